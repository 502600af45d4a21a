/*
 * Runs one program of the system by replacing this process with it. Reaching the message means the
 * file is missing, is a directory, or execv failed.
 */
#include "launcher/pass_through.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace ks {

int run_pass_through(const std::string& folder, const std::string& word, const std::vector<std::string>& args) {
    const std::string program = "ks_" + word;
    const std::string path = folder + program;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Output still buffered in stdio would be lost once execv replaces the process image.
        std::fflush(nullptr);
        ::execv(path.c_str(), argv.data());
    }
    std::fprintf(stderr,
                 "Kestrune: cannot start %s\n"
                 "              expected it next to this program, at:\n"
                 "                %s\n",
                 program.c_str(), path.c_str());
    return 1;
}

}  // namespace ks
