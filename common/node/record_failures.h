#pragma once
// The recordings of a node that could not start or that stopped on an error, for the node's
// status: the hub shows which track failed and why. Recorders note failures (command and writer
// threads); the status provider lists them (reporter thread).
//
//   ks::RecordFailureLog log;
//   log.begin_take(start_ns);                            // a start drops the failures of earlier takes
//   log.note(start_ns, {path, tap, "No space left on device"});
//   status.record_failures = log.list();                 // latest first

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

class RecordFailureLog {
public:
    static constexpr size_t kMaxKept = hub_wire::status::max_failures;  // what one status carries

    // A recording of the take starting at `take_ns` begins: failures of takes that started
    // earlier are dropped, those of this take (its other tracks) stay.
    void begin_take(uint64_t take_ns);
    // Keeps the failure, the oldest going once more than kMaxKept are kept.
    void note(uint64_t take_ns, KSRecordFailure failure);
    // The failures kept, latest first.
    std::vector<KSRecordFailure> list() const;

private:
    struct Entry {
        uint64_t take_ns;
        KSRecordFailure failure;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace ks
