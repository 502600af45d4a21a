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

// Threads the race detector may run beside the program's own (a background thread, started with
// the program's first thread): counts of threads allow for them. None in other builds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_TEST_RACE_DETECTOR 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(KS_TEST_RACE_DETECTOR)
inline constexpr size_t kRaceDetectorThreads = 1;
#else
inline constexpr size_t kRaceDetectorThreads = 0;
#endif

// Path of a program built by this project ("ks_sender", "test_helper_x", ...).
std::string bin_path(const std::string& program);

}  // namespace ks::test
