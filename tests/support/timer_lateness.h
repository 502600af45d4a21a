#pragma once
// How late this process's timers run: a thread that sleeps 100 ms at a time and notes by how much
// each sleep overran. How soon the programs under test do something is set by their own timers
// when those run on time; on a loaded machine they get a fraction of a core, and a bound a quiet
// machine meets says nothing but that. So such a bound fails a test only where the probe ran on
// time meanwhile, and is measured and printed otherwise.
//
//   ks::test::TimerLateness lateness;  // from the start of the test
//   const auto answered = Clock::now();
//   ... wait for the state ...
//   lateness.expect_within(answered, Clock::now() - answered, 2s, "nodes listed after the hub answered");

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/core_time.h"

namespace ks::test {

// What a test measured against what a quiet machine does: a failure of the test where `quiet`,
// else printed as saying nothing on a machine this busy.
void fault_where_quiet(bool quiet, const std::string& measured);

class TimerLateness {
public:
    using Clock = std::chrono::steady_clock;
    // Timers that ran at most this late: the machine was quiet.
    static constexpr std::chrono::milliseconds kQuiet{50};

    TimerLateness();
    ~TimerLateness();
    TimerLateness(const TimerLateness&) = delete;
    TimerLateness& operator=(const TimerLateness&) = delete;

    // The most the probe ran late since `since`, the sleep it is in included.
    std::chrono::milliseconds late_since(Clock::time_point since) const;
    // What took `took` where a quiet machine takes at most `bound`: a failure of the test when the
    // probe ran on time since `since`, else printed as saying nothing on a machine this busy.
    // `quiet`: the most the probe may have run late for the machine to count as quiet for this
    // bound (a bound that any program held up for a moment breaks asks for less than kQuiet).
    void expect_within(Clock::time_point since, Clock::duration took, Clock::duration bound, const std::string& what,
                       std::chrono::milliseconds quiet = kQuiet) const;
    // As above, where the machine counts as quiet only if also no thread of the programs `waits`
    // watches waited more than `held` for a core meanwhile.
    void expect_within(Clock::time_point since, Clock::duration took, Clock::duration bound, const std::string& what,
                       std::chrono::milliseconds quiet, const CoreWaits& waits, std::chrono::milliseconds held) const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<Clock::time_point, Clock::duration>> late_;  // when a sleep ended, by how much late
    Clock::time_point asleep_since_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ks::test
