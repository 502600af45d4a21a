/*
 * Measures the free space where a path lives or would live, and reads regular files whole.
 * filesystem_free_bytes walks up from the path to its nearest existing folder before asking
 * statvfs. recording_free_bytes falls back to $HOME or the working folder when no folder is given.
 * read_file refuses anything that is not a regular file.
 */
#include "common/node/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ks {

namespace {

bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint64_t filesystem_free_bytes(const std::string& path) {
    if (path.empty()) return 0;
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Walks up one path part at a time until a folder exists. For example, "/data/rec/new/" loses
    // its trailing slash, then becomes "/data/rec" if "new" is missing. A bare "rec" with no slash
    // becomes ".", and "/x" becomes "/".
    while (!is_folder(dir)) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            dir = ".";
            break;
        }
        if (slash == 0) {
            dir = "/";
            break;
        }
        dir.erase(slash);
    }
    struct statvfs vfs{};
    if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
    // f_bavail counts the blocks open to unprivileged users; multiplying by the fragment size
    // gives bytes.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

uint64_t recording_free_bytes(const std::string& folder) {
    if (!folder.empty()) return filesystem_free_bytes(folder);
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, just as a missing one does.
    return filesystem_free_bytes(home != nullptr && *home != '\0' ? home : ".");
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string content;
    struct stat st{};
    // A folder, a pipe or a device is no file to serve (a pipe could block the reader for ever).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The size only reserves space; the loop reads until read returns 0.
        content.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A failed read drops what was read so far, so the caller sees an empty result, that
            // is, no file.
            if (n < 0) {
                content.clear();
                break;
            }
            if (n == 0) break;
            content.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return content;
}

}  // namespace ks
