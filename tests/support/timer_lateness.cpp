/*
 * A background probe thread sleeps 100 ms at a time and, under mu_, records each overrun above 5
 * ms with the time it ended; late_since takes the worst of those records, and both expect_within
 * overloads turn it into a verdict through judge and fault_where_quiet, failing the test only when
 * the machine was quiet and otherwise printing a note.
 */
#include "tests/support/timer_lateness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace ks::test {

namespace {
constexpr std::chrono::milliseconds kProbe{100};
constexpr size_t kKept = 10000;  // the last 16 minutes of a busy machine's late sleeps
}  // namespace

// asleep_since_ is set before the thread starts because the probe's first measurement subtracts
// it.
TimerLateness::TimerLateness() : asleep_since_(Clock::now()) {
    thread_ = std::thread([this] {
        // stop_ is read only between sleeps, so the destructor's join can wait up to one probe
        // period.
        while (!stop_.load()) {
            std::this_thread::sleep_for(kProbe);  // the probe's pace
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mu_);
            // Overrun of the sleep just ended: waking 130 ms after the previous wake gives 30 ms;
            // overruns of 5 ms or less are not kept.
            const Clock::duration late = now - asleep_since_ - kProbe;
            if (late > std::chrono::milliseconds(5)) {
                // Once full, each new entry erases the oldest, shifting the whole vector while the
                // lock is held.
                if (late_.size() == kKept) late_.erase(late_.begin());
                late_.emplace_back(now, late);
            }
            asleep_since_ = now;
        }
    });
}

TimerLateness::~TimerLateness() {
    stop_ = true;
    thread_.join();
}

std::chrono::milliseconds TimerLateness::late_since(Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(mu_);
    // The sleep in progress counts too: a probe that last woke 400 ms ago is already 300 ms late;
    // within its first 100 ms the difference is negative and clamped to zero.
    Clock::duration most = std::max(Clock::duration::zero(), Clock::now() - asleep_since_ - kProbe);
    for (const auto& [at, late] : late_)
        if (at >= since) most = std::max(most, late);
    return std::chrono::duration_cast<std::chrono::milliseconds>(most);
}

namespace {
long long ms(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A bound that failed: a fault where the machine was quiet, else a note.
void judge(std::chrono::steady_clock::duration took, std::chrono::steady_clock::duration bound, const std::string& what,
           bool quiet, const std::string& how_busy) {
    // Within the bound nothing is reported, however late the timers ran.
    if (took <= bound) return;
    const std::string measured = what + ": " + std::to_string(ms(took)) + " ms, where a quiet machine takes at most " +
                                 std::to_string(ms(bound)) + " ms; " + how_busy + " meanwhile";
    fault_where_quiet(quiet, measured);
}
}  // namespace

void fault_where_quiet(bool quiet, const std::string& measured) {
    if (quiet)
        ADD_FAILURE() << measured;
    else
        std::printf("note: %s: the machine was too busy for this to tell\n", measured.c_str());
}

void TimerLateness::expect_within(Clock::time_point since, Clock::duration took, Clock::duration bound,
                                  const std::string& what, std::chrono::milliseconds quiet) const {
    const std::chrono::milliseconds late = late_since(since);
    judge(took, bound, what, late <= quiet, "timers ran up to " + std::to_string(late.count()) + " ms late");
}

void TimerLateness::expect_within(Clock::time_point since, Clock::duration took, Clock::duration bound,
                                  const std::string& what, std::chrono::milliseconds quiet, const CoreWaits& waits,
                                  std::chrono::milliseconds held) const {
    const std::chrono::milliseconds late = late_since(since);
    const std::optional<std::chrono::milliseconds> waited = waits.longest();
    // With no known wait for a core, the machine is judged by the probe alone.
    judge(took, bound, what, late <= quiet && (!waited || *waited <= held),
          "timers ran up to " + std::to_string(late.count()) + " ms late, a thread of the programs waited " +
              (waited ? std::to_string(waited->count()) + " ms" : std::string("an unknown time")) + " for a core");
}

}  // namespace ks::test
