/*
 * Keeps failures in a mutex-guarded deque, each tagged with its take's start time, oldest at the
 * front and capped at kMaxKept. begin_take prunes earlier takes with a strict < so failures of the
 * same take stay, and list copies them out newest first.
 */
#include "common/node/record_failures.h"

#include <algorithm>

namespace ks {

void RecordFailureLog::begin_take(uint64_t take_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [take_ns](const Entry& e) { return e.take_ns < take_ns; });
}

void RecordFailureLog::note(uint64_t take_ns, KSRecordFailure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({take_ns, std::move(failure)});
    while (entries_.size() > kMaxKept) entries_.pop_front();
}

std::vector<KSRecordFailure> RecordFailureLog::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KSRecordFailure> out;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out.push_back(it->failure);
    return out;
}

}  // namespace ks
