/*
 * Confines recording writes to a set of root folders. open turns folder texts into absolute, real
 * and deduplicated roots, creating only the first. place splits a network path into parts, refuses
 * bad ones and picks a root. open_folder then walks those parts with openat from the root's
 * descriptor, optionally creating folders, and checks each opened folder's kernel-reported real
 * path with holds before going further. Every step works on '/'-separated parts, never on the raw
 * text.
 */
#include "common/node/record_roots.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/base/utf8_text.h"
#include "common/node/identity.h"

namespace ks {

namespace {

std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // `<=` lets the text after the last '/' be read as a part. Empty and "." parts are dropped, so
    // "a//./b/" gives {"a","b"}; ".." is kept for the callers to judge.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

// The parts of `path` after those of `root`, when `root`'s parts lead it.
bool strip_root(const std::vector<std::string>& path, const std::string& root, std::vector<std::string>& rest) {
    // The root is split the same way and compared part by part, so "/a/b/" leads like "/a/b", and
    // "/rec" does not lead "/records".
    const std::vector<std::string> lead = split_parts(root);
    if (lead.size() > path.size()) return false;
    for (size_t i = 0; i < lead.size(); ++i)
        if (lead[i] != path[i]) return false;
    rest.assign(path.begin() + static_cast<long>(lead.size()), path.end());
    return true;
}

std::string join_below(const std::string& root, const std::vector<std::string>& parts) {
    std::string out = root;
    for (const std::string& part : parts) {
        // A '/' is added only when `out` does not already end in one, so join_below("/",
        // {"a","b"}) gives "/a/b", and no parts leave the root as it is.
        if (out.empty() || out.back() != '/') out += '/';
        out += part;
    }
    return out;
}

// The real path of an open folder, as the kernel names it; empty when it cannot be read (or the
// folder was removed).
std::string real_path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the length `n` bounds the string. A target not
    // starting with '/' is treated as unreadable.
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/') return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool make_folders(const std::string& absolute) {
    std::string at;
    for (const std::string& part : split_parts(absolute)) {
        at += "/" + part;
        // Each prefix is made in turn; an existing one is accepted, so a second run succeeds. On
        // failure errno is left for the caller's strerror.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

RecordPlace refused(std::string why) {
    RecordPlace place;
    place.why = std::move(why);
    return place;
}

}  // namespace

bool lexical_absolute_path(const std::string& path, std::string& out) {
    // A zero byte would silently cut the path short at the C calls made with it later.
    if (path.find('\0') != std::string::npos) return false;
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd) || cwd[0] != '/') return false;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    for (std::string& part : split_parts(full)) {
        // ".." drops the part before it and is ignored at the top, so "/../a" gives "/a" and
        // "/a/../b" gives "/b".
        if (part != "..") parts.push_back(std::move(part));
        else if (!parts.empty()) parts.pop_back();
    }
    std::string result = join_below("/", parts);
    if (result.size() >= PATH_MAX) return false;
    out = std::move(result);
    return true;
}

std::string default_recording_root() { return config_dir() + "recordings"; }

RecordRoots open_node_record_roots(const std::vector<std::string>& named, const char* tag) {
    // The default folder goes first, so it becomes root 0: the only one created and the one
    // relative paths go to.
    std::vector<std::string> folders{default_recording_root()};
    folders.insert(folders.end(), named.begin(), named.end());
    std::vector<std::string> problems;
    RecordRoots roots = RecordRoots::open(folders, &problems);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s %s\n", tag, problem.c_str());
    return roots;
}

std::string record_roots_text(const RecordRoots& roots) {
    if (roots.empty()) return "none (recording is off)";
    std::string text;
    for (const std::string& folder : roots.folders()) text += (text.empty() ? "" : ", ") + folder;
    return text;
}

RecordRoots RecordRoots::open(const std::vector<std::string>& folders, std::vector<std::string>* problems) {
    RecordRoots roots;
    auto problem = [problems](const std::string& folder, const std::string& why) {
        if (problems) problems->push_back("recording folder " + replace_control_chars(folder, '?') + ": " + why);
    };
    for (size_t i = 0; i < folders.size(); ++i) {
        std::string given;
        // Empty text is refused here because lexical_absolute_path would turn it into the current
        // folder.
        if (folders[i].empty() || !lexical_absolute_path(folders[i], given)) {
            problem(folders[i], "not a usable path (left out)");
            continue;
        }
        // Only the first root is created when missing; the others must already exist.
        if (i == 0 && !make_folders(given)) {
            problem(given, std::string("cannot be created: ") + std::strerror(errno) + " (left out)");
            continue;
        }
        char resolved[PATH_MAX];
        struct stat st{};
        // realpath resolves links, so roots are compared and held by their real paths. stat then
        // makes sure the result is a folder.
        if (::realpath(given.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
            problem(given, "no such folder (left out)");
            continue;
        }
        bool known = false;
        // Duplicates are found by real path, so two texts reaching one folder through a link count
        // once, and the first text given is kept. real_ and given_ stay index-aligned.
        for (const std::string& r : roots.real_) known = known || r == resolved;
        if (known) continue;
        roots.real_.emplace_back(resolved);
        roots.given_.push_back(std::move(given));
    }
    return roots;
}

bool RecordRoots::holds(const std::string& real_path) const {
    for (const std::string& root : real_) {
        // A root of "/" holds every path.
        if (root == "/" || real_path == root) return true;
        // The character after the prefix must be '/', so root "/rec" holds "/rec/a" but not
        // "/records".
        if (real_path.size() > root.size() && real_path.compare(0, root.size(), root) == 0 &&
            real_path[root.size()] == '/')
            return true;
    }
    return false;
}

RecordPlace RecordRoots::place(const std::string& path) const {
    if (real_.empty()) return refused("no recording folder is set up");
    if (path.empty()) return refused("no path given");
    for (char c : path)
        if (is_control_char(c)) return refused("control characters in the path");
    if (path.size() >= PATH_MAX) return refused("the path is too long");
    const std::vector<std::string> parts = split_parts(path);
    for (const std::string& part : parts)
        if (part == "..") return refused("'..' in the path");

    RecordPlace place;

    // A relative path goes to root 0, the default value of place.root.
    if (path[0] != '/') {
        place.parts = parts;
    } else {
        bool found = false;
        for (size_t i = 0; i < real_.size() && !found; ++i) {
            // Each root is tried by its real path and then by the text it was given as, so a path
            // written through a link to a root still matches.
            found = strip_root(parts, real_[i], place.parts) || strip_root(parts, given_[i], place.parts);
            if (found) place.root = i;
        }
        if (!found) return refused("outside the recording folders (" + record_roots_text(*this) + ")");
    }
    // The path is built on the real root, whichever form of it matched.
    place.path = join_below(real_[place.root], place.parts);
    place.ok = true;
    return place;
}

bool RecordRoots::holds_open_folder(int fd) const {
    const std::string real = real_path_of(fd);
    return !real.empty() && holds(real);
}

int RecordRoots::open_folder(const RecordPlace& place, size_t depth, bool create, std::string& why,
                             bool* missing) const {
    if (missing) *missing = false;
    // A depth beyond the parts is refused, and a refused place passes its own reason on.
    if (!place.ok || place.root >= real_.size() || depth > place.parts.size()) {
        why = place.ok ? "no such place" : place.why;
        return -1;
    }
    std::string at = real_[place.root];
    // O_PATH opens the folder only as an anchor for the *at calls.
    int fd = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0;; ++i) {
        if (fd < 0) {
            // `missing` comes from the errno of the failed open or openat, so ENOENT or ENOTDIR at
            // any step sets it.
            if (missing) *missing = errno == ENOENT || errno == ENOTDIR;
            why = "cannot open the folder " + at + ": " + std::strerror(errno);
            return -1;
        }
        // Every descriptor is checked, the root's too, before anything is created in it or opened
        // below it.
        if (!holds_open_folder(fd)) {
            ::close(fd);
            why = "a link leads outside the recording folders at " + at;
            return -1;
        }
        // Depth 0 returns the root itself. For parts {"take1","mix.wav"} with depth 1, the loop
        // checks the root, creates and opens take1, checks it, and returns it.
        if (i == depth) return fd;
        const std::string& part = place.parts[i];
        at = join_below(at, {part});
        if (create && ::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot create the folder " + at + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // errno is saved because close may overwrite it, while the next pass reports a failed
        // openat from errno.
        const int saved = errno;
        ::close(fd);
        fd = next;
        errno = saved;
    }
}

}  // namespace ks
