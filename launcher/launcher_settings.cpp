/*
 * Reads and writes the launcher's settings file. Reading takes at most 511 bytes and finds each
 * value by searching for its quoted key, so stray text or a missing key gives the default. Writing
 * fills a fixed template into a temporary file, syncs it and renames it over the old one.
 * LauncherSettings::save writes the current values that way under a mutex.
 */
#include "launcher/launcher_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/node/identity.h"

namespace ks {

namespace {

constexpr size_t kReadLimit = 511;

// The text after the first ':' that follows `key`, or nullopt when the key is absent. An empty
// text when no ':' follows.
std::optional<std::string> text_after_key(const std::string& text, const char* key) {
    // The first occurrence anywhere counts, and the result runs to the end of the text, so callers
    // read only its start.
    size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t colon = text.find(':', at + std::strlen(key));
    if (colon == std::string::npos) return std::string();
    return text.substr(colon + 1);
}

uint16_t port_value(const std::string& text, const char* key, uint16_t fallback) {
    std::optional<std::string> value = text_after_key(text, key);
    if (!value) return fallback;
    long long n = std::strtoll(value->c_str(), nullptr, 10);  // as atoi reads it
    // '"http_port": 8080,' yields " 8080,...", read as 8080 once the blank is skipped. A text such
    // as "abc", a key without a colon (empty text, so 0) or 70000 all give `fallback`.
    return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : fallback;
}

std::optional<bool> browser_value(const std::string& text) {
    size_t at = text.find("\"open_browser\"");
    if (at == std::string::npos) return std::nullopt;
    size_t pos = text.find(':', at);
    if (pos == std::string::npos) return std::nullopt;
    while (pos < text.size() && (text[pos] == ':' || text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // Only a value starting with "false" after the colon and blanks turns it off; "true", "0" or
    // anything else reads as true. A key without a colon reads as unset.
    return text.compare(pos, 5, "false") != 0;
}

bool exists_unreadable(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A short write carries on from where it stopped and an interrupted one is tried again;
        // any other error, or a count of zero, fails.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void sync_folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    // "a/b/launcher.json" gives "a/b/" and a bare name gives ".". Syncing that folder makes the
    // rename lasting; a folder that cannot be opened is skipped.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string launcher_settings_path() { return config_dir() + "launcher.json"; }

SavedSettings parse_launcher_settings(const std::string& text) {
    std::string head = text.substr(0, kReadLimit);
    // Without a NUL, find gives npos and substr keeps the whole head.
    head = head.substr(0, head.find('\0'));
    SavedSettings s;
    s.http_port = port_value(head, "\"http_port\"", kDefaultDashboardPort);
    s.udp_port = port_value(head, "\"udp_port\"", kDefaultControlPort);
    s.open_browser = browser_value(head);
    return s;
}

std::string launcher_settings_text(uint16_t http_port, uint16_t udp_port, bool open_browser) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\n  \"http_port\": %u,\n  \"udp_port\": %u,\n  \"open_browser\": %s\n}\n",
                  static_cast<unsigned>(http_port), static_cast<unsigned>(udp_port), open_browser ? "true" : "false");
    return buf;
}

SavedSettings read_launcher_settings(const std::string& path) {
    SavedSettings unread;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // Only a missing file counts as having no settings. Any other open error is kept, so main
        // refuses to start.
        if (errno != ENOENT) unread.unreadable = std::strerror(errno);
        return unread;
    }
    char buf[kReadLimit + 1] = {};
    size_t n = std::fread(buf, 1, kReadLimit, f);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) unread.unreadable = std::strerror(err);
    if (failed || n == 0) return unread;
    return parse_launcher_settings(std::string(buf, n));
}

bool write_launcher_settings(const std::string& path, uint16_t http_port, uint16_t udp_port, bool open_browser) {
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "Kestrune: cannot save the settings in %s: %s\n", path.c_str(), what);
        return false;
    };
    // Checked first, so a file the launcher cannot read is never replaced by one holding other
    // values.
    if (exists_unreadable(path)) return fail("the existing file cannot be read, so it is kept");
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    bool ok = write_all(fd, launcher_settings_text(http_port, udp_port, open_browser)) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // When the write and sync succeeded, the failure is the rename's, so its errno is
        // reported. The temporary file is removed either way.
        if (ok) err = errno;
        ::unlink(tmp.c_str());
        return fail(std::strerror(err));
    }
    sync_folder_of(path);
    return true;
}

bool LauncherSettings::save() {
    // Every save uses the same ".tmp" path, so only one may write it at a time.
    std::lock_guard<std::mutex> lock(save_mu_);
    return write_launcher_settings(path_, http_port(), udp_port(), open_browser());
}

}  // namespace ks
