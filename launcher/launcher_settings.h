#pragma once
// The launcher's settings file "launcher.json": the dashboard and control ports and whether the
// dashboard opens at launch. Written from a fixed template and read back by plain text search, so
// a hand-edited or damaged file still gives usable values.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ks {

inline constexpr uint16_t kDefaultDashboardPort = 4466;
inline constexpr uint16_t kDefaultControlPort = 4465;

struct SavedSettings {
    uint16_t http_port = kDefaultDashboardPort;
    uint16_t udp_port = kDefaultControlPort;
    std::optional<bool> open_browser;  // empty: the file does not say
    std::string unreadable;            // why a file that exists could not be read; empty when it was
};

// "launcher.json" in the configuration folder (the one beside the program when it can be made).
std::string launcher_settings_path();

// The values a settings text gives. Only its first 511 bytes count, up to a NUL byte; a port that
// is missing or not 1-65535 takes its default.
SavedSettings parse_launcher_settings(const std::string& text);

// The file's whole text, from the template.
std::string launcher_settings_text(uint16_t http_port, uint16_t udp_port, bool open_browser);

// The file's values; defaults when it is missing or empty, and when it exists but can not be read
// (`unreadable` then says why: the launcher does not start with ports other than the show's).
SavedSettings read_launcher_settings(const std::string& path);

// Replaces the file with the template's text through a temporary file, so it is never left half
// written. False on failure, reported on standard error; an existing file that cannot be read is
// left alone.
bool write_launcher_settings(const std::string& path, uint16_t http_port, uint16_t udp_port, bool open_browser);

// The ports in use and the browser preference, shared by the launcher's threads; `save` writes them
// to the settings file.
class LauncherSettings {
public:
    LauncherSettings(std::string path, uint16_t http_port, uint16_t udp_port, bool open_browser)
        : path_(std::move(path)), http_port_(http_port), udp_port_(udp_port), open_browser_(open_browser) {}

    uint16_t http_port() const { return http_port_.load(); }
    uint16_t udp_port() const { return udp_port_.load(); }
    bool open_browser() const { return open_browser_.load(); }
    const std::string& path() const { return path_; }

    void set_ports(uint16_t http_port, uint16_t udp_port) {
        http_port_.exchange(http_port);
        udp_port_.exchange(udp_port);
    }
    void set_open_browser(bool on) { open_browser_.exchange(on); }

    // Writes the current ports and preference; false when the file could not be written.
    bool save();

private:
    const std::string path_;
    std::atomic<uint16_t> http_port_;
    std::atomic<uint16_t> udp_port_;
    std::atomic<bool> open_browser_;
    std::mutex save_mu_;  // one writer of the temporary file at a time
};

}  // namespace ks
