#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/base/realtime_epoch.h"

namespace {

// Counts its own destruction.
struct Tracked {
    explicit Tracked(std::atomic<int>* counter) : freed(counter) {}
    Tracked(const Tracked&) = delete;
    ~Tracked() { freed->fetch_add(1); }
    std::atomic<int>* freed;
};

TEST(RetireList, KeepsWhatASectionMayStillHoldUntilItEnds) {
    ks::RealtimeEpoch epoch;
    ks::RetireList list(epoch);
    std::atomic<int> freed{0};

    list.retire(std::make_shared<Tracked>(&freed));
    list.reclaim();
    EXPECT_EQ(freed.load(), 1) << "no section was running: freed at once";

    epoch.enter();
    list.retire(std::make_shared<Tracked>(&freed));
    list.reclaim();
    EXPECT_EQ(freed.load(), 1) << "the running section may hold it";
    EXPECT_EQ(list.pending(), 1u);
    epoch.leave();
    epoch.enter();  // a later section began after the swap: it cannot hold the old value
    list.reclaim();
    EXPECT_EQ(freed.load(), 2);
    EXPECT_EQ(list.pending(), 0u);
    epoch.leave();
}

TEST(RealtimeEpoch, WaitReturnsOnceTheRunningSectionHasEnded) {
    ks::RealtimeEpoch epoch;
    epoch.wait();  // outside: at once
    std::atomic<bool> inside{false}, release{false}, waited{false};
    std::thread audio([&] {
        ks::RealtimeEpoch::Section section(epoch);
        inside = true;
        while (!release.load()) std::this_thread::yield();
    });
    while (!inside.load()) std::this_thread::yield();
    std::thread control([&] {
        epoch.wait();
        waited = true;
    });
    // The waiter cannot finish while the section runs; it must once the section ends.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(waited.load());
    release = true;
    audio.join();
    control.join();
    EXPECT_TRUE(waited.load());
}

}  // namespace
