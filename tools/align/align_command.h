#pragma once
// The program `ks_align`: reads the sidecars below a session folder and prints where each
// recording starts against the earliest one (table or CSV), or writes a Reaper project.

#include <optional>
#include <string>
#include <vector>

namespace ks {

struct AlignOptions {
    std::string folder;
    bool csv = false;
    std::string reaper_path;  // empty: no project
};

// Reads the arguments in order (`args[0]` is the program's name); the first error or help request
// ends the reading. A value when the program ends here with that status (the usage text or the
// error already printed to standard error); nothing when `options` are complete.
std::optional<int> parse_align_arguments(const std::vector<std::string>& args, AlignOptions& options);

// The whole program; its exit status: 0 done, 1 no recording found or the output cannot be
// written, 2 usage error.
int run_align(const std::vector<std::string>& args);

}  // namespace ks
