#include "tests/support/process.h"

#include <dirent.h>

namespace ks::test {

size_t thread_count() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::string bin_path(const std::string& program) { return std::string(KS_BIN_DIR) + "/" + program; }

}  // namespace ks::test
