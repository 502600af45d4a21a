#include "common/node/identity.h"

#include "common/base/number_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace ks {

namespace {

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_writable_dir(const std::string& path) {
    return is_directory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Creates every missing folder of `path`; true when it exists as a folder afterwards.
bool make_dirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i < path.size(); ++i) {
        partial += path[i];
        if ((path[i] == '/' && i > 0) || i + 1 == path.size()) ::mkdir(partial.c_str(), 0755);
    }
    return is_directory(path);
}

std::string user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return {};
        base = std::string(home) + "/.config";
    }
    if (base.back() != '/') base += '/';
    return base + "kestrune/";
}

struct IdentityFile {
    std::string uuid;
    std::string host;
    int error = 0;  // errno when the file is there but can not be read
};

bool is_trailing_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::string trim_trailing_blanks(std::string s) {
    while (!s.empty() && is_trailing_blank(s.back())) s.pop_back();
    return s;
}

// Reads at most 255 bytes; a CR before a line feed is dropped, as a text-mode read would.
IdentityFile read_identity_file(const std::string& path) {
    IdentityFile out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno != ENOENT) out.error = errno;
        return out;
    }
    char buf[256] = {};
    size_t n = std::fread(buf, 1, 255, f);
    if (std::ferror(f)) out.error = EIO;
    std::fclose(f);
    if (out.error != 0) return out;
    std::string raw(buf, n);
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += raw[i];
    }
    size_t lf = text.find('\n');
    if (lf == std::string::npos) {
        out.uuid = trim_trailing_blanks(text);
    } else {
        out.uuid = text.substr(0, lf);
        out.host = trim_trailing_blanks(text.substr(lf + 1));
    }
    return out;
}

// True once the file holds the text on disk. Written over in place and only then cut to length:
// emptied first, a file cut short by a full disk or a power cut would read as no identity, and
// the node would come back as another. (Not replaced through a new file either: the lock that
// keeps a second instance out is held on this file.) A rewrite keeps the UUID, so a rewrite cut
// short still begins with it.
bool write_identity_file(const std::string& path, const std::string& uuid, const std::string& host) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const std::string text = uuid + "\n" + host + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool stored_host_matches(const std::string& stored, const std::string& host) {
    return stored.empty() || stored == host;
}

// An identity file that is there but can not be read holds a UUID all the same: a fresh one in its
// place would make the node report as another, so the program stops instead.
IdentityFile read_identity_file_or_stop(const std::string& path) {
    IdentityFile file = read_identity_file(path);
    if (file.error == 0) return file;
    std::fprintf(stderr,
                 "\n[identity] %s can not be read (%s).\n"
                 "           The UUID it holds would be lost and this node would report as another.\n"
                 "           Make it readable, then retry.\n\n",
                 path.c_str(), std::strerror(file.error));
    std::exit(1);
}

}  // namespace

std::string executable_dir() {
    char buf[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) return "./";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

namespace {

// Why a folder can not be written; empty when it can.
std::string write_error(const std::string& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? std::string() : std::strerror(errno);
}

enum class Listing { empty, holds_entries, unreadable };

Listing list_folder(const std::string& folder, int& error) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        error = errno;
        return Listing::unreadable;
    }
    Listing found = Listing::empty;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = Listing::holds_entries;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// True when the folder holds files of these programs (identities, the hub's configuration).
bool holds_program_files(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
        found = found || std::strncmp(entry->d_name, "kestrune_", 9) == 0;
    ::closedir(dir);
    return found;
}

// Why "config" (`beside`) could not be made, from mkdir's errno.
std::string make_error_text(const std::string& beside, int error) {
    struct stat st{};
    if (error == EEXIST && ::lstat(beside.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "a link to no folder";
    if (error == EEXIST) return "something that is not a folder has that name";
    return std::strerror(error);
}

}  // namespace

ConfigFolder choose_config_folder(const std::string& exe, const std::string& user, bool make) {
    const std::string beside = exe + "config";
    const std::string shown = beside + "/";
    if (make && ::mkdir(beside.c_str(), 0755) == 0) {
        ConfigFolder made{shown, {}};
        // A program that could not make it before kept its files in the user's folder.
        if (!user.empty() && holds_program_files(user))
            made.notice = shown + " was made: the identities and settings in " + user + " are not used";
        return made;
    }
    const int make_error = errno;
    std::string why_not;  // why "config" is not used
    if (is_directory(beside)) {
        const std::string unwritable = write_error(beside);
        if (unwritable.empty()) return {shown, {}};
        int list_error = 0;
        switch (list_folder(beside, list_error)) {
        case Listing::unreadable:
            return {shown,
                    shown + " can not be read (" + std::strerror(list_error) +
                        "): the identities and settings it holds would be lost",
                    true};
        case Listing::holds_entries:
            return {shown, shown + " can not be written (" + unwritable +
                               "): identities and settings are read from it, and changes to them can not be kept"};
        case Listing::empty:
            why_not = shown + " can not be written (" + unwritable + ") and holds nothing";
            break;
        }
    } else if (!make) {
        if (::access(beside.c_str(), F_OK) != 0 && is_writable_dir(exe)) return {shown, {}};  // would be made
        why_not = beside + " can not be made";
    } else {
        why_not = beside + " can not be made (" + make_error_text(beside, make_error) + ")";
    }
    if (is_writable_dir(exe)) return {exe, why_not + ": using the program's folder " + exe};
    if (!user.empty() && (!make || (make_dirs(user.substr(0, user.size() - 1)) && write_error(user).empty())))
        return {user, why_not + ": using " + user};
    return {is_directory(beside) ? shown : exe,
            why_not + ", and no other folder can be written: identities and settings are not kept"};
}

namespace {

const ConfigFolder& this_process_config_folder() {
    // Chosen once: every file of the process lies in the folder it started with.
    static const ConfigFolder chosen = [] {
        ConfigFolder folder = choose_config_folder(executable_dir(), user_config_dir(), true);
        if (folder.unusable) {
            std::fprintf(stderr, "\n[config] %s.\n         Make it readable, then retry.\n\n", folder.notice.c_str());
            std::exit(1);
        }
        if (!folder.notice.empty()) std::fprintf(stderr, "[config] %s\n", folder.notice.c_str());
        return folder;
    }();
    return chosen;
}

}  // namespace

std::string config_dir() { return this_process_config_folder().path; }

std::string config_dir_notice() { return this_process_config_folder().notice; }

std::string planned_config_dir() { return choose_config_folder(executable_dir(), user_config_dir(), false).path; }

std::string raw_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, 255) != 0) return {};
    return std::string(buf);
}

std::string default_hostname() {
    std::string name = raw_hostname();
    const std::string suffix = ".local";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name.empty() ? "unknown-host" : name;
}

std::string generate_uuid_v4() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        return std::mt19937_64(static_cast<std::mt19937_64::result_type>(device()));
    }();
    uint8_t b[16];
    for (int half = 0; half < 2; ++half) {
        uint64_t v = engine();
        for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

bool is_valid_uuid_text(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

namespace {

// The command line of process `pid`, its arguments joined by blanks; empty when it can not be read.
std::string command_line_of(long pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
    if (f == nullptr) return {};
    char buf[161] = {};
    const size_t n = std::fread(buf, 1, 160, f);
    std::fclose(f);
    std::string text(buf, n);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

}  // namespace

std::string identity_holder(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return {};
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1311 0 EOF": the holder's id, then the file's device
    // (major and minor in hexadecimal) and inode; a line with "->" is a process waiting for it.
    char line[256];
    long holder = -1;
    bool held = false;
    while (!held && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {}, arrow[4] = {};
        long pid = 0;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*s %3s", arrow) == 1 && std::strcmp(arrow, "->") == 0) continue;
        if (std::sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &dev_major, &dev_minor, &inode) != 5)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || dev_major != major(st.st_dev) ||
            dev_minor != minor(st.st_dev))
            continue;
        held = true;
        holder = pid;
    }
    std::fclose(locks);
    if (!held) return {};
    const std::string command = holder > 0 ? command_line_of(holder) : std::string();
    if (command.empty()) return "another process";
    return "process " + std::to_string(holder) + " (" + command + ")";
}

bool acquire_identity_lock(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, int> held;
    std::lock_guard<std::mutex> lock(mu);
    if (held.count(path) != 0) return true;
    // Created here when missing, so that two processes starting together cannot both miss the
    // lock; a folder that cannot take the file leaves nothing to hold.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    // flock belongs to the open file description, so it survives other descriptors of the same
    // file being opened and closed (as the identity rewrite does) and ends with the process.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return false;
    }
    held.emplace(path, fd);
    return true;
}

std::string load_or_create_uuid_in(const std::string& role, const std::string& config,
                                   const std::string& exe, const std::string& host) {
    const std::string name = role.empty() ? "kestrune_id" : "kestrune_id_" + role;
    const std::string primary = config + name;
    const std::string beside_program = exe + name;
    const std::string roleless = config + "kestrune_id";

    if (!acquire_identity_lock(primary)) {
        const std::string holder = identity_holder(primary);
        std::fprintf(stderr,
                     "\n[identity] %s is already held by another running process.\n%s"
                     "           Only one instance per device is allowed.\n"
                     "           Quit the existing process first, then retry.\n\n",
                     primary.c_str(),
                     holder.empty() || holder == "another process"
                         ? ""
                         : ("           It is " + holder + ".\n").c_str());
        std::exit(1);
    }

    IdentityFile current = read_identity_file_or_stop(primary);
    bool host_mismatch = false;
    if (is_valid_uuid_text(current.uuid)) {
        if (current.host == host) return current.uuid;
        if (current.host.empty()) {
            write_identity_file(primary, current.uuid, host);
            return current.uuid;
        }
        std::fprintf(stderr,
                     "[identity] %s was written on '%s', running on '%s' \xE2\x80\x94 regenerating UUID so this "
                     "machine gets its own identity.\n",
                     primary.c_str(), current.host.c_str(), host.c_str());
        host_mismatch = true;
    }

    if (!host_mismatch) {
        IdentityFile older = read_identity_file_or_stop(beside_program);
        if (is_valid_uuid_text(older.uuid) && stored_host_matches(older.host, host)) {
            write_identity_file(primary, older.uuid, host);
            return older.uuid;
        }
        if (!current.uuid.empty()) std::fprintf(stderr, "[identity] %s is malformed; regenerating\n", primary.c_str());
        if (!role.empty()) {
            IdentityFile shared = read_identity_file_or_stop(roleless);
            if (is_valid_uuid_text(shared.uuid) && stored_host_matches(shared.host, host)) {
                write_identity_file(primary, shared.uuid, host);
                return shared.uuid;
            }
        }
    }

    std::string fresh = generate_uuid_v4();
    if (!write_identity_file(primary, fresh, host))
        std::fprintf(stderr, "[identity] warning: could not write %s; running with non-persistent UUID\n",
                     primary.c_str());
    return fresh;
}

std::string load_or_create_uuid(const std::string& role) {
    return load_or_create_uuid_in(role, config_dir(), executable_dir(), raw_hostname());
}

std::string hub_dashboard_url(const std::string& hubs) {
    // Of several hubs given, the first.
    const std::string hub = hubs.substr(0, hubs.find(','));
    if (hub.empty()) return {};
    size_t colon = hub.rfind(':');
    std::string host = hub;
    long port = 4466;
    if (colon != std::string::npos) {
        host = hub.substr(0, colon);
        // The dashboard listens one above the hub's control port; without a usable control port
        // there is no address to show rather than a wrong one.
        auto control_port = parse_decimal(std::string_view(hub).substr(colon + 1), 1, 65534);
        if (!control_port) return {};
        port = static_cast<long>(*control_port) + 1;
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace ks
