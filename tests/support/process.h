#pragma once
// Child processes for process-level tests: the shared helper, and where the programs under test
// are built.

#include <cstddef>
#include <string>

#include "common/proc/process.h"

namespace ks::test {

using ks::Process;
using ks::ProcessOptions;
using ks::wait_until;

// Threads of this process now. A thread just joined may still be listed for a moment (the kernel
// reaps it after join has returned), so checks that threads have gone wait for the count.
size_t thread_count();

// Path of a program built by this project ("ks_sender", "test_helper_x", ...).
std::string bin_path(const std::string& program);

}  // namespace ks::test
