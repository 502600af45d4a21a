#pragma once
// A gate that handlers wait on until the test opens it; `waiting` counts those waiting now.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ks::test {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};

    void wait() {
        ++waiting;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return open; });
        --waiting;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    // Later waiters wait again.
    void close() {
        std::lock_guard<std::mutex> lock(mu);
        open = false;
    }
};

}  // namespace ks::test
