#pragma once
// Handing state to one real-time thread without locks: control threads publish through atomic
// pointers, and free what they replaced only after the real-time thread can no longer hold it.
//
// The real-time thread brackets every section in which it loads and uses published pointers:
//
//     ks::RealtimeEpoch::Section section(epoch);    // audio thread, once per block
//     const Plan* plan = published.load();          // seq_cst (the default)
//     ...
//
// A control thread swaps the pointer (seq_cst), then either waits until the sections that may
// have seen the old value have ended (`wait`), or hands the old value to a RetireList, which frees
// it on a later `reclaim` once the epoch has moved past it:
//
//     Plan* old = published.exchange(fresh);
//     retired.retire(std::shared_ptr<const void>(old_owner));   // never blocks
//     retired.reclaim();                                          // frees what is safe now
//
// One epoch serves exactly one real-time thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ks {

class RealtimeEpoch {
public:
    // The counter is odd while the real-time thread is inside a section.
    void enter() noexcept { counter_.fetch_add(1, std::memory_order_seq_cst); }
    void leave() noexcept { counter_.fetch_add(1, std::memory_order_seq_cst); }

    class Section {
    public:
        explicit Section(RealtimeEpoch& epoch) noexcept : epoch_(epoch) { epoch_.enter(); }
        ~Section() { epoch_.leave(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        RealtimeEpoch& epoch_;
    };

    // Taken after a pointer was replaced: `passed` turns true once no section that could have
    // loaded the old value is still running.
    uint64_t ticket() const noexcept { return counter_.load(std::memory_order_seq_cst); }
    bool passed(uint64_t ticket) const noexcept {
        return (ticket & 1) == 0 || counter_.load(std::memory_order_seq_cst) != ticket;
    }
    // Returns once `passed(ticket())` holds; at once when the real-time thread is outside.
    void wait() const;

private:
    std::atomic<uint64_t> counter_{0};
};

// Objects the real-time thread may still be using, freed once the epoch has moved past them.
class RetireList {
public:
    explicit RetireList(const RealtimeEpoch& epoch) : epoch_(epoch) {}
    ~RetireList();  // waits for the epoch, then frees everything
    RetireList(const RetireList&) = delete;
    RetireList& operator=(const RetireList&) = delete;

    // Keeps `garbage` until the sections running now have ended. Call after the swap.
    void retire(std::shared_ptr<const void> garbage);
    // Frees what the real-time thread can no longer reach; never blocks on it.
    void reclaim();
    size_t pending() const;

private:
    const RealtimeEpoch& epoch_;
    mutable std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::shared_ptr<const void>>> items_;
};

}  // namespace ks
