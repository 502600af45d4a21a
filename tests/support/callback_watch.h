#pragma once
// Watches an audio device's callback across the device's destruction. A callback that starts after
// the destructor returned, or is still running when it returns, would reach freed state in a real
// program; both are counted as late.
//
// Share it with the callback through a shared_ptr, so that a late callback touches only the watch.

#include <atomic>
#include <chrono>
#include <functional>

#include "common/proc/process.h"

namespace ks::test {

class CallbackWatch {
public:
    // Call first thing in the device's callback.
    void on_callback() {
        if (destroyed_.load()) {
            late_.fetch_add(1);
            return;
        }
        if (calls_.fetch_add(1) == 0) outlast_the_destructor();
    }

    // Waits for the device's first callback, destroys the device with `destroy`, and lets
    // `clock_ticks` (the callbacks of another running device) advance by five before it returns the
    // late callbacks; -1 when the device never called back or the clock stood still.
    int late_calls_around(const std::function<void()>& destroy, const std::function<int()>& clock_ticks) {
        if (!ks::wait_until([this] { return calls_.load() > 0; })) return -1;
        destroying_.store(true);
        destroy();
        destroyed_.store(true);
        const int now = clock_ticks();
        if (!ks::wait_until([&] { return clock_ticks() >= now + 5; })) return -1;
        return late_.load();
    }

private:
    // The first callback stays inside until the device is being destroyed, and a little longer: a
    // destructor that returns without waiting for its callback does so while this one still runs.
    void outlast_the_destructor() {
        ks::wait_until([this] { return destroying_.load(); });
        if (ks::wait_until([this] { return destroyed_.load(); }, std::chrono::milliseconds(200))) late_.fetch_add(1);
    }

    std::atomic<int> calls_{0};
    std::atomic<int> late_{0};
    std::atomic<bool> destroying_{false};
    std::atomic<bool> destroyed_{false};
};

}  // namespace ks::test
