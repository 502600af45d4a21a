/*
 * Tracks a node's running recordings in a map from slot name to KSRecording under one mutex.
 * started replaces whatever the slot held, stopped and stopped_all remove by exact name or by
 * prefix, and list hands out a copy ordered by take start.
 */
#include "common/node/running_recordings.h"

#include <algorithm>

namespace ks {

// Start time and path are left out, so recordings of different takes on one track compare equal.
bool same_track(const KSRecording& a, const KSRecording& b) {
    return a.channel == b.channel && a.out_channel == b.out_channel && a.fx_tap == b.fx_tap && a.source == b.source &&
           a.node_id == b.node_id;
}

void RunningRecordings::started(const std::string& slot, KSRecording recording) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot] = std::move(recording);
}

void RunningRecordings::stopped(const std::string& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.erase(slot);
}

void RunningRecordings::stopped_all(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(slots_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

std::optional<KSRecording> RunningRecordings::in(const std::string& slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(slot);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
}

bool RunningRecordings::stop_ends(const std::string& slot, const std::string& path) const {
    // A stop naming no file ends whatever records in the slot, even an empty slot.
    if (path.empty()) return true;
    const std::optional<KSRecording> running = in(slot);
    return running && running->path == path;
}

std::vector<KSRecording> RunningRecordings::list() const {
    std::vector<KSRecording> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [slot, recording] : slots_) out.push_back(recording);
    }
    // The map yields slot-name order; a stable sort by start keeps that order among the tracks of
    // one take. The copy is made under the lock and sorted after releasing it.
    std::stable_sort(out.begin(), out.end(),
                     [](const KSRecording& a, const KSRecording& b) { return a.start_unix_ns < b.start_unix_ns; });
    return out;
}

}  // namespace ks
