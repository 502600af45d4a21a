#pragma once
// "Kestrune hub ...": runs one program of the system in the launcher's place.

#include <string>
#include <vector>

namespace ks {

// Replaces this process with "ks_<word>" from `folder` (ending in '/') and `args`, so the program
// keeps the launcher's terminal, signals and process id and its exit status is the launcher's.
// Returns only when that program cannot be started, after saying so on standard error: status 1.
int run_pass_through(const std::string& folder, const std::string& word, const std::vector<std::string>& args);

}  // namespace ks
