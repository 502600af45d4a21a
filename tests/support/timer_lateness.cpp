#include "tests/support/timer_lateness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace ks::test {

namespace {
constexpr std::chrono::milliseconds kProbe{100};
constexpr size_t kKept = 10000;  // the last 16 minutes of a busy machine's late sleeps
}  // namespace

TimerLateness::TimerLateness() : asleep_since_(Clock::now()) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            std::this_thread::sleep_for(kProbe);  // the probe's pace
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mu_);
            const Clock::duration late = now - asleep_since_ - kProbe;
            if (late > std::chrono::milliseconds(5)) {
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
    Clock::duration most = std::max(Clock::duration::zero(), Clock::now() - asleep_since_ - kProbe);
    for (const auto& [at, late] : late_)
        if (at >= since) most = std::max(most, late);
    return std::chrono::duration_cast<std::chrono::milliseconds>(most);
}

void TimerLateness::expect_within(Clock::time_point since, Clock::duration took, Clock::duration bound,
                                  const std::string& what, std::chrono::milliseconds quiet) const {
    if (took <= bound) return;
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const std::chrono::milliseconds late = late_since(since);
    const std::string measured = what + ": " + std::to_string(ms(took)) + " ms, where a quiet machine takes at most " +
                                 std::to_string(ms(bound)) + " ms; timers ran up to " + std::to_string(late.count()) +
                                 " ms late meanwhile";
    if (late <= quiet)
        ADD_FAILURE() << measured;
    else
        std::printf("note: %s: the machine was too busy for this to tell\n", measured.c_str());
}

}  // namespace ks::test
