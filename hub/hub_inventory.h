#pragma once
// The hub's table of the senders and receivers it has heard from, keyed by node UUID. The UDP
// control loop writes it from the nodes' reports; pushes, routes and MIDI threads read copies.
// A node enters by registering; reports for unknown UUIDs are ignored (the control loop asks such
// a node to register); 60 s of silence removes it.
//
// A node's address follows the node's own reports: a status from another address moves the record
// only once the address it holds has been silent for kAddressHoldMs (at once when that address has
// never sent a status); while the node keeps reporting, a datagram from elsewhere under its UUID
// changes nothing. A register from another address moves nothing by itself: it is held until a
// status from that address moves the record, and then gives it its ports and name; a status from
// the address the record holds drops it. A status that moves the record back to the address it
// held before brings back what was registered from there. So one datagram from a stranger never
// redirects what is pushed to a node or where receivers are sent to play it.
//
// Two addresses under one UUID are a collision (two endpoints sharing one identity, said on
// standard error and flagged in the record) only once both are heard at once: the record's own
// address speaks again after the other was first heard, while the other still speaks. A node that
// takes over its own identity at a new address (a program ended and started again beside the hub,
// now reporting on loopback) is heard there only after its old address fell silent, however
// shortly before: that is no collision, and the record follows it once the hold has passed. A flag
// clears once the other address has been silent for the hold (the reaper's pass looks), or the
// record has moved to it.
//
// A record's address is confirmed once both a register and a status came from it: until then the
// control loop sends the node neither its assignment, chains nor levels, and no receiver is sent
// to play a sender there. An address that only registered has not reported; one that a status
// moved the record to has not said its ports and name (the control loop asks the node to register
// there).
//
// Anyone on the network can register under ever new UUIDs, so the table is bounded at kMaxNodes.
// When it is full, a new UUID takes the place of the record heard least recently among those that
// no route names and that have sent no status for kReportingMs (a register alone is not
// reporting); when there is none, the new UUID is ignored. Either is said on standard error once
// a minute. So a flood of registers cannot keep a real node out, and never pushes out a node that
// reports or that a route names.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"

namespace ks {

// What the hub that compares a node's HUB_APPLIED with what it holds (NodeConvergence) makes of it:
// the hub whose pushes the node takes, when that is another, and the kinds it applies otherwise
// than this hub holds, once that has outlived the wait for an edit's own push and a first send.
struct AppliedState {
    KSPackedUuid follows_other{};  // zero: the node takes this hub's pushes (or every hub's)
    uint8_t differs = 0;           // NodeConvergence::Kind bits
    bool operator==(const AppliedState&) const = default;
};

struct EndpointRecord {
    struct DeviceEntry {
        std::string name;
        uint8_t channels = 0;
        bool is_default = false;
    };
    struct SourceEntry {
        std::string source_uuid;  // 36-character lower-case text
        uint16_t gain = 0;        // Q2.14
        bool muted = false;
        float peak_l = 0.0f, peak_r = 0.0f;
        uint16_t state = 0;       // 1 rejected, 2 stale, 3 warning, else active
        uint16_t pan = 0x8000;
    };
    struct ChannelEntry {
        uint8_t index = 0;
        std::string label;
        float level = 0.0f;
        bool is_output = false;
    };

    std::string uuid;
    uint8_t role = 0;  // KSRole
    std::string hostname;
    std::string name;
    std::string ip;          // where the node's reports come from (loopback rule applies)
    uint16_t node_port = 0;  // sender: control port; receiver: audio port
    bool aac = false;
    uint16_t fs_port = 0;
    uint16_t push_port = 0;  // source port of the node's reports: where pushes go
    uint8_t state = 0;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    std::string peer_ip;
    uint16_t peer_port = 0;
    float peak_l = 0.0f, peak_r = 0.0f;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
    uint64_t free_disk_bytes = 0;
    std::vector<KSRecordFailure> record_failures;  // as the latest status listed them
    std::vector<KSRecording> recordings;           // what the latest status listed as recording
    bool more_recordings = false;                  // it records more than it listed
    int64_t first_seen = 0;  // steady clock, ns
    int64_t last_seen = 0;
    int64_t address_heard = 0;  // the last register or status from `ip`
    int64_t last_status = 0;    // the last status from `ip`; 0: none yet
    // No status for kReportingMs (noted by note_silent_nodes, cleared by the next status): what it
    // last said of its state and levels no longer holds.
    bool silent = false;
    bool registered_at_ip = false;  // the ports, names and flags are what a register from `ip` said
    // What a register from `ip` said.
    struct AddressRegister {
        KSHubRegisterBody body;
        std::string ip;
    };
    // A register from another address while `ip` was silent, held until that address reports.
    std::optional<AddressRegister> held_register;
    // The address the record held before a status moved it, with what was registered from there:
    // when the node's own reports take the record back, its ports and name come back too.
    std::optional<AddressRegister> previous_register;
    // Another address heard under this UUID while `ip` reports: its datagrams are not taken.
    std::string contender_ip;     // empty: none
    int64_t contender_since = 0;  // steady clock, ns: when it was first heard
    int64_t contender_heard = 0;  // when it was last heard
    // Both addresses heard at once (see above); `uuid_collision_other_ip` is the contender's.
    bool uuid_collision = false;
    std::string uuid_collision_other_ip;
    std::vector<DeviceEntry> devices;
    int32_t selected_device_index = -1;
    bool muted = false;
    bool device_lost = false;
    uint16_t gain = 0;
    bool gain_reported = false;
    std::vector<SourceEntry> sources;
    std::vector<ChannelEntry> channels_detail;
    // None until the node reports what it applies (a node older than HUB_APPLIED never does).
    std::optional<AppliedState> applied;
    // The table's change count (HubInventory::changes) when this record last changed.
    uint64_t changed = 0;
};

// True once a register and a status came from the record's address (see above).
inline bool address_confirmed(const EndpointRecord& record) {
    return record.last_status != 0 && record.registered_at_ip;
}

// What a status did to the record of its UUID.
enum class StatusTaken {
    unknown,            // no record: the node has not registered (or was reaped)
    refused,            // from another address while the node reports from its own
    taken,
    address_confirmed,  // taken, and with it the record's address is confirmed (was not before)
    register_wanted,    // taken at an address from which no register is known
};

// True when the record has been silent for more than `ms` milliseconds at `now_ns`.
bool is_stale(const EndpointRecord& record, int64_t ms, int64_t now_ns);
bool is_stale(const EndpointRecord& record, int64_t ms);

// True for "127.0.0.1", "::1" and any text starting with "127.".
bool is_loopback_ip(const std::string& ip);

class HubInventory {
public:
    using Clock = std::function<int64_t()>;

    // Well above the thousand nodes a network of hubs is built for.
    static constexpr size_t kMaxNodes = 4096;
    static constexpr int64_t kFullReportEveryMs = 60000;
    // Nodes report every 50 to 70 ms: this long without a word from its address, a node may have
    // moved.
    static constexpr int64_t kAddressHoldMs = 500;
    static constexpr int64_t kReportingMs = 5000;
    // Whether a route names the node (the control loop asks the store).
    using Routed = std::function<bool(const std::string& uuid)>;

    explicit HubInventory(int64_t reap_timeout_ms = 60000, Clock clock = steady_now_ns);

    // Creates or refreshes the record of the body's UUID; nothing when the UUID is not a whole UUID
    // text (an empty one included), since no push could ever reach such a node, when it comes from
    // another address (held while that address has been silent, else ignored), or when it is new
    // and the table is full of nodes that report or that `routed` names (null: none is routed).
    std::optional<EndpointRecord> upsert_register(const KSHubRegisterBody& body, const std::string& ip,
                                                  uint16_t port, const Routed& routed = nullptr);
    // True when a register of `uuid` would need a place made for it.
    bool full_for(const std::string& uuid) const;
    StatusTaken update_status(const KSHubStatusBody& body, const std::string& ip, uint16_t port);
    // Whether `uuid` is known and its reports come from `ip`: the reports that name no address
    // (devices, sources, channels) count only from there.
    bool reports_from(const std::string& uuid, const std::string& ip) const;
    void update_devices(const std::string& uuid, std::vector<EndpointRecord::DeviceEntry> devices, int selected);
    void update_sources(const std::string& uuid, std::vector<EndpointRecord::SourceEntry> sources);
    void update_channels(const std::string& uuid, std::vector<EndpointRecord::ChannelEntry> channels);
    // The control loop's judgement of what the node applies; a change of the table only when it
    // moved (nodes say it with every status).
    void note_applied(const std::string& uuid, const AppliedState& state);

    // True when known; the record is copied to `out` when it is not null.
    bool find(const std::string& uuid, EndpointRecord* out) const;
    // Copies of all records: senders first, then by name.
    std::vector<EndpointRecord> snapshot() const;
    // What a reader that keeps what it wrote of each record needs to bring that up to date.
    // `held` names, in ascending UUID order, the records it wrote and the change count of each as
    // written (the views need to last only for the call).
    struct Changes {
        static constexpr size_t kCopied = static_cast<size_t>(-1);
        // Every record in ascending UUID order: the index into `held` of one whose change count is
        // the one held, else kCopied (its copy is then the next of `records`).
        std::vector<size_t> held_index;
        std::vector<EndpointRecord> records;
        // Indices into `held_index`: the records in the order of `snapshot`.
        std::vector<size_t> order;
    };
    Changes changes_since(const std::vector<std::pair<std::string_view, uint64_t>>& held) const;
    // What every node said it records and which of its tracks failed, with when its last status came.
    struct NodeRecordings {
        std::string uuid;
        uint8_t role = 0;  // KSRole
        int64_t last_status = 0;  // steady clock, ns; 0: no status yet
        std::vector<KSRecording> recordings;
        bool more = false;
        std::vector<KSRecordFailure> failures;  // the tracks it says could not start or stopped
    };
    std::vector<NodeRecordings> recordings() const;
    // Removes records silent for longer than the reap time-out; how many went.
    size_t reap();
    // Marks the records whose statuses stopped kReportingMs ago as silent, as a change of the
    // table (readers that show their state rebuild), and ends the collisions whose other address
    // has fallen silent; how many records were newly marked silent.
    size_t note_silent_nodes();
    size_t size() const;
    // Counts the changes of the table (every report, register and reap that changed it): readers
    // that keep what they built from it know by this whether it is still current.
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

    int64_t now_ns() const { return clock_(); }
    int64_t reap_timeout_ms() const { return reap_timeout_ms_; }

private:
    // Whether a new UUID may have a record, making a place when the table is full; says once a
    // minute what it did.
    bool has_room_locked(const std::string& uuid, int64_t now, const Routed& routed);
    // The record a new node may replace, or the end; takes it from the list of candidates, found
    // anew when that list runs out.
    std::map<std::string, EndpointRecord>::iterator take_place_locked(int64_t now, const Routed& routed);
    // A datagram under `r`'s UUID from `ip`, another address, while the node's own still speaks:
    // noted as the contender, a collision once both are heard at once.
    void note_contender_locked(EndpointRecord& r, const std::string& ip, int64_t now);
    // A datagram from the record's own address: a collision when the contender still speaks.
    void note_own_address_locked(EndpointRecord& r, int64_t now);
    // Flags `r` as collided with its contender, saying so once per flag.
    void flag_collision_locked(EndpointRecord& r);
    // Forgets the contender and the flag (said when flagged): `why` ends the line.
    void end_collision_locked(EndpointRecord& r, const char* why);
    void report_full_locked(int64_t now);
    // Counts a change of `r`, with mu_ held.
    void count_change_locked(EndpointRecord& r);

    mutable std::mutex mu_;
    std::map<std::string, EndpointRecord> records_;
    int64_t full_reported_ns_ = 0;
    bool full_reported_ = false;
    uint64_t turned_away_ = 0;  // new UUIDs ignored since the last line
    uint64_t replaced_ = 0;     // records given up for new UUIDs since the last line
    // Candidates to give up, least recently heard first, each with the time it was heard then.
    std::vector<std::pair<int64_t, std::string>> places_;
    int64_t places_searched_ns_ = 0;  // a search that found none, when it was made; 0: none
    std::atomic<uint64_t> changes_{0};  // raised under mu_, after the change
    const int64_t reap_timeout_ms_;
    const Clock clock_;
};

// The reaper thread's body: every second notes the nodes whose reports stopped and reaps those
// silent for the reap time-out, until `running` is cleared (once more on the way out).
void run_inventory_reaper(HubInventory& inventory, const std::atomic<bool>& running);

}  // namespace ks
