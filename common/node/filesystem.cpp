#include "common/node/filesystem.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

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
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

uint64_t recording_free_bytes(const std::string& folder) {
    if (!folder.empty()) return filesystem_free_bytes(folder);
    const char* home = std::getenv("HOME");
    return filesystem_free_bytes(home != nullptr && *home != '\0' ? home : ".");
}

}  // namespace ks
