#pragma once
// Child processes for process-level tests: the shared helper, and where the programs under test
// are built.

#include <string>

#include "common/proc/process.h"

namespace ks::test {

using ks::Process;
using ks::ProcessOptions;
using ks::wait_until;

// Path of a program built by this project ("ks_sender", "test_helper_x", ...).
std::string bin_path(const std::string& program);

}  // namespace ks::test
