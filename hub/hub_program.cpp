/*
 * Start-up helpers for the hub program. They resolve the configuration path and move an older
 * configuration file from the program folder with an exclusive, fsynced copy. They also turn peer
 * texts into IPv4 socket addresses, check the web folder for an index page, build the coloured
 * banner and reapply stored MIDI port activations.
 */
#include "hub/hub_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/net/net_addresses.h"
#include "common/net/tcp_listener.h"
#include "common/net/udp_socket.h"
#include "hub/hub_config.h"
#include "midi/midi_input.h"

namespace ks {

namespace {

// 0 when the file can be opened for reading; why not otherwise (ENOENT for a missing one).
int read_error(const std::string& path) {
    // Opening the file tests read permission for this process, which F_OK alone would not.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Copies the bytes of `from` into a new file `to`; a file already at `to` is never touched. The
// errno of the step that failed; 0 once the copy is on disk.
int copy_new_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes the open fail with EEXIST when `to` already exists, so a file that appeared
    // after the caller's checks is left alone.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    char buf[4096];
    int error = 0;
    for (;;) {
        // EINTR is retried; 0 is end of file and ends the copy cleanly; any other error keeps its
        // errno.
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        // Short writes are resumed from `done`; a write of 0 counts as ENOSPC so the loop cannot
        // spin.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = w < 0 ? errno : ENOSPC;
                break;
            }
            done += w;
        }
        if (error != 0) break;
    }
    // Failing fsync also counts as failure, so a copy is only reported as done once flushed.
    if (error == 0 && ::fsync(out) != 0) error = errno;
    ::close(out);
    ::close(in);
    // A half copy would be taken for the configuration: without it the next start copies again.
    if (error != 0) ::unlink(to.c_str());
    return error;
}

}  // namespace

std::string default_hub_config_path(const std::string& config_dir) { return config_dir + "kestrune_hub.json"; }

std::string resolve_hub_config_path(const std::string& config_dir, const std::string& exe_dir, std::string* problem) {
    const std::string path = default_hub_config_path(config_dir);
    const std::string legacy = exe_dir + "kestrune_hub.json";
    // A file at `path` that exists but can not be read is still returned as is, with no copy and
    // no problem set.
    if (path == legacy || read_error(path) == 0 || ::access(path.c_str(), F_OK) == 0) return path;
    const int legacy_error = read_error(legacy);
    // No older file at all is an ordinary first start: the default path with no problem.
    if (legacy_error == ENOENT) return path;
    // The message has two lines, the second indented; nothing is written when the caller passed no
    // pointer.
    auto say = [&](const std::string& what, const std::string& remedy) {
        if (problem != nullptr) *problem = what + ".\n  " + remedy;
    };
    if (legacy_error != 0) {
        // Held there, the show's configuration would be left behind: the hub would lead without it.
        say("the configuration " + legacy + " can not be read (" + std::strerror(legacy_error) + ")",
            "Make it readable, then start again.");
        return path;
    }
    const int error = copy_new_file(legacy, path);
    if (error != 0)
        say("the configuration " + legacy + " could not be copied to " + path + " (" + std::strerror(error) + ")",
            "Start again once the folder can be written, or with --config " + legacy + ".");
    return path;
}

std::vector<sockaddr_in> parse_peer_addresses(const std::vector<std::string>& texts, uint16_t own_udp_port) {
    std::vector<sockaddr_in> out;
    for (const auto& text : texts) {
        std::string ip;
        uint16_t port = own_udp_port;
        // A text without ":PORT" keeps own_udp_port, which `port` was preset to.
        split_host_port(text, own_udp_port, ip, port);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // Texts inet_pton rejects are skipped silently, so the result can be shorter than `texts`
        // and positions do not line up.
        if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) continue;
        out.push_back(addr);
    }
    return out;
}

bool web_dir_has_index(const std::string& web_dir) {
    // The name is appended directly, so `web_dir` must already end with a separator.
    int fd = ::open((web_dir + "index.html").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c;
    ssize_t n;
    // One byte is enough. An empty file reads 0 and counts as missing, and EINTR is retried.
    do {
        n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 1;
}

std::string hub_banner(const HubBannerInfo& i) {
    const std::string udp = i.address + ":" + std::to_string(i.udp_port);
    const std::string http = (binds_every_interface(i.http_bind) ? i.address : i.http_bind) + ":" + std::to_string(i.http_port);
    std::string out;
    // The escapes are ANSI SGR codes: 1 bold, 2 dim, 1;36 bold cyan, 0 reset.
    out += "\n\x1b[1mKestrune Hub\x1b[0m \x1b[2mv" + std::string(kHubVersion) + "\x1b[0m  (\x1b[1m" + i.host +
           "\x1b[0m)\n";
    out += "  Identity   : \x1b[2m" + i.uuid + "\x1b[0m\n";
    out += "  UDP listen : \x1b[1;36m" + udp + "\x1b[0m\n";
    out += "  HTTP listen: \x1b[1;36m" + http + "\x1b[0m\n";
    out += "  Config     : \x1b[2m" + i.config_path + "\x1b[0m\n";
    out += "  Web dir    : \x1b[2m" + i.web_dir + "\x1b[0m  " +
           (i.web_files ? "(using files)" : "(using embedded fallback)") + "\n";
    return out;
}

void activate_stored_midi_ports(MidiInput& input, const HubConfig& config) {
    // Only activations stored as on are applied; ports stored as off are not deactivated.
    for (const auto& [port, on] : config.all_midi_port_activations())
        if (on) input.set_activated(port, true);
}

}  // namespace ks
