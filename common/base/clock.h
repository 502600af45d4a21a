#pragma once
// Time stamps. Steady-clock nanoseconds time everything inside one program; Unix nanoseconds on
// the system clock stamp what crosses programs (recording start times). The boot clock runs on
// while the machine sleeps, which the steady clock does not: what must count a sleep as time
// passed (how long another machine has not heard this one) reads it.

#include <time.h>

#include <chrono>
#include <cstdint>

namespace ks {

inline int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t steady_now_ms() { return steady_now_ns() / 1'000'000; }

inline int64_t boot_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline uint64_t unix_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace ks
