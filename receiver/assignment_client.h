#pragma once
// The receiver's side of the hub's assignments: the client keeps the latest assignment addressed
// to this receiver, with a generation that moves only when the assignment really changes; the
// instance's applier thread polls it and turns a new generation into subscriptions and placements.
//
//     ks::HubAssignmentClient client;
//     client.set_id(uuid);                            // before the reporter starts
//     client.feed_packet(header, body, len);          // reporter thread, every hub push it is given
//     uint64_t g = client.generation();               // applier thread, every 150 ms
//     ks::AppliedAssignment a = ks::plan_assignment(client.targets());  // subscriptions, placements
//
// All members are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/wire/packet_header.h"
#include "receiver/source_buffers.h"

namespace ks {

struct HubAssignmentTarget {
    std::string ip;        // the sender's dotted IPv4 address
    uint16_t port = 0;     // the sender's control port
    int32_t channel = -1;  // the tapped input channel, -1 = the whole sender
    int32_t out_channel = -1;  // the output channel, -1 = the main mix
    bool operator==(const HubAssignmentTarget&) const = default;
};

class HubAssignmentClient {
public:
    void set_id(const std::string& id);

    // True when the message is an assignment addressed to this receiver (taken, changed or not).
    // While the client has no id, every assignment is taken.
    bool feed_packet(const KSPacketHeader& header, const uint8_t* body, unsigned body_len);

    std::vector<HubAssignmentTarget> targets() const;
    // False without targets; otherwise true, with the first target copied when `out` is not null.
    bool current_target(HubAssignmentTarget* out) const;
    bool enabled() const;
    // 0 before the first assignment, then raised by one for every assignment that differs.
    uint64_t generation() const;
    // assignment_digest of the last assignment taken; 0 before the first.
    uint64_t digest() const;
    // -1 before the first assignment; else milliseconds since one was last taken.
    int64_t last_seen_ms_ago() const;

private:
    mutable std::mutex mutex_;
    std::string id_;
    std::vector<HubAssignmentTarget> target_list_;
    bool seen_ = false;
    bool enabled_ = false;
    uint64_t generation_ = 0;
    uint64_t digest_ = 0;
    std::chrono::steady_clock::time_point last_seen_{};
};

// What a set of targets means for the instance: the senders to subscribe to (distinct address and
// port pairs, in order) and, for each of them, its distinct placements in target order. Targets
// whose address is not dotted IPv4 are left out of both.
struct AppliedAssignment {
    std::vector<std::pair<std::string, uint16_t>> dests;
    std::vector<AssignedSender> senders;  // in the order of `dests`
};
AppliedAssignment plan_assignment(const std::vector<HubAssignmentTarget>& targets);

// One register sent to a hub, then waiting up to `timeout_ms` for the first assignment addressed
// to `uuid`; its first target when it has one.
struct HubBootstrapResult {
    bool ok = false;
    std::string ip;
    uint16_t port = 0;
};
HubBootstrapResult hub_bootstrap_query(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid,
                                       const std::string& hostname, const std::string& name, int timeout_ms);

}  // namespace ks
