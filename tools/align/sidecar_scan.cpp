#include "tools/align/sidecar_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace ks {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN ...
};

// One folder's entries, read whole and closed at once, so a deep tree never holds more than one
// descriptor open.
struct Listing {
    std::string folder;
    std::vector<Entry> entries;
    size_t next = 0;
};

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// False when the folder cannot be read or was walked before.
bool list_folder(const std::string& folder, std::set<FolderId>& walked, Listing& out) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !walked.insert({st.st_dev, st.st_ino}).second) {
        ::close(fd);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    out.folder = folder;
    // A read error ends this folder's listing with what came before it.
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.entries.push_back({e->d_name, e->d_type});
    }
    ::closedir(dir);
    return true;
}

bool is_folder(const Entry& entry, const std::string& full_path) {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    struct stat st{};
    return ::stat(full_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with_json(const std::string& name) {
    static constexpr char kSuffix[] = ".json";
    constexpr size_t n = sizeof kSuffix - 1;
    return name.size() >= n && name.compare(name.size() - n, n, kSuffix) == 0;
}

}  // namespace

void find_sidecars(const std::string& folder, std::vector<std::string>& paths) {
    std::set<FolderId> walked;
    std::vector<Listing> stack(1);
    if (!list_folder(folder, walked, stack.back())) return;
    while (!stack.empty()) {
        Listing& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry& entry = top.entries[top.next++];
        std::string full_path = join(top.folder, entry.name);
        if (is_folder(entry, full_path)) {
            Listing sub;
            if (list_folder(full_path, walked, sub)) stack.push_back(std::move(sub));  // `top` is stale now
        } else if (ends_with_json(entry.name)) {
            paths.push_back(std::move(full_path));
        }
    }
}

}  // namespace ks
