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

std::string bin_path(const std::string& program) {
    // Built up in place: GCC 12 at -O2 takes the concatenation of temporaries for an overflow.
    std::string path = KS_BIN_DIR;
    path += '/';
    path += program;
    return path;
}

}  // namespace ks::test
