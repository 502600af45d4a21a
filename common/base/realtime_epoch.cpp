/*
 * Waits for and frees what the real-time thread may still hold: wait polls the epoch every 200 µs,
 * while RetireList stamps each object with the ticket taken at retire and releases it on a reclaim
 * that finds the epoch past that ticket.
 */
#include "common/base/realtime_epoch.h"

#include <chrono>
#include <thread>

namespace ks {

void RealtimeEpoch::wait() const {
    const uint64_t t = ticket();
    while (!passed(t)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

RetireList::~RetireList() {
    // Waiting first lets everything retired before destruction be freed here whatever its ticket.
    epoch_.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

void RetireList::retire(std::shared_ptr<const void> garbage) {
    if (!garbage) return;
    const uint64_t t = epoch_.ticket();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(t, std::move(garbage));
}

void RetireList::reclaim() {
    std::vector<std::shared_ptr<const void>> freed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<uint64_t, std::shared_ptr<const void>>> waiting;
        for (auto& item : items_) {
            if (epoch_.passed(item.first))
                freed.push_back(std::move(item.second));
            else
                waiting.push_back(std::move(item));
        }
        items_ = std::move(waiting);
    }
    // Destructors run outside the lock: they may stop recorders or free large buffers.
}

size_t RetireList::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

}  // namespace ks
