#pragma once
// A thread of a test body that is ended and joined however the body is left. A failed ASSERT_*
// returns from the body early, and a std::thread still joinable then ends the whole program
// ("terminate called without an active exception") in place of failing the one test.
//
//   std::atomic<bool> running{true};
//   ks::test::JoinedThread loop([&] { ctrl_loop(st, running); }, [&] { running = false; });
//   ASSERT_TRUE(...);          // a failure returns: `running` is cleared and the loop joined
//   running = false;
//   loop.join();
//
// `end` is what makes the thread finish when the body is left before its join (clears its
// running flag, opens the gate its handler waits on); a thread that ends on its own needs none
// (std::jthread does the same there). Threads are ended in the reverse order of their making.

#include <functional>
#include <thread>
#include <utility>

namespace ks::test {

class JoinedThread {
public:
    template <typename Body>
    explicit JoinedThread(Body&& body, std::function<void()> end = {})
        : end_(std::move(end)), thread_(std::forward<Body>(body)) {}
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        if (end_) end_();
        thread_.join();
    }
    JoinedThread(JoinedThread&&) = default;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    JoinedThread& operator=(JoinedThread&&) = delete;

    // Waits for the thread, which the test has told to finish or which ends on its own.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> end_;
    std::thread thread_;
};

}  // namespace ks::test
