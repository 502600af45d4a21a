#pragma once
// A standby's intake of the leader's configuration. A sync is taken only from the hub this hub
// ranks as leader, at that hub's address (or, while this hub ranks first and does not claim the
// lead yet, from the hub that holds the configuration edited last: HubHA::takes_sync_from), and
// only when its generation is above the last one taken from that hub: a sync that arrives late or again (held up on the way, or replayed) never
// brings an older configuration back. The document is applied by the store's replica rules
// (entries that name a node by a non-UUID are left out) and saved. A standby pushes nothing to the
// nodes: the leader does, and this hub does once it comes to lead (see push_on_taking_the_lead).
//
// A sync without a document (the leader's configuration does not fit one datagram) has it fetched
// from the leader's HTTP port, named in its hellos, on a thread of this object's own, so neither
// the control loop nor the election thread ever waits for the network. One fetch runs at a time,
// bounded in time and size, and a document whose parsed form would take more memory than a
// client's import may is not read; a newer sync that comes meanwhile replaces a fetch still waiting. A
// fetch that fails is said once and tried again at the leader's next sync (every 4 s). The fetched
// document passes the same checks when it is applied, against the leadership as it is then.
//
// A configuration of the leader that this hub could not take (not fetched, or refused) is not said
// only once on standard error: `refusal` holds it until a configuration of the leader is taken,
// for /api/status, and the election state has this hub's hellos say so, so that the leader shows
// it too.
//
// A hub that has led since it last took a replica gives way with a configuration of its own, and
// so may a hub at the first replica it takes after it started: the file it started with may hold
// edits this leader never got (it led until it was killed, or led its half of a split network,
// and its file records no replica of this leader's that it still holds unchanged). Then
// HubConfig::apply_leader_replica keeps that configuration beside the file when it differs from
// the leader's in what an operator edits.
//
//   ReplicaIntake intake(config, ha);
//   intake.on_sync(sync, from);  // the control loop, for each HUB_SYNC

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/net/http_client.h"
#include "common/net/http_server.h"
#include "common/net/udp_socket.h"
#include "common/wire/hub_peer_messages.h"
#include "hub/hub_config.h"

namespace ks {

class HubConfig;
class HubHA;

// How long a fetch of the leader's configuration may take, how large the document may be, and
// how much memory reading a document (fetched or from a datagram) may take, text and parsed form
// together: as much as one client's import may take of the HTTP server's budget.
struct ReplicaFetchLimits {
    int connect_ms = 2000;
    int deadline_ms = 5000;
    size_t max_bytes = kMaxConfigDocumentBytes;
    size_t max_memory = HttpServerLimits{}.room_bytes / 2;
};

class ReplicaIntake {
public:
    ReplicaIntake(HubConfig& config, HubHA& ha, ReplicaFetchLimits limits = {});
    // Ends the fetch thread; a fetch in progress ends within its deadline first.
    ~ReplicaIntake();
    ReplicaIntake(const ReplicaIntake&) = delete;
    ReplicaIntake& operator=(const ReplicaIntake&) = delete;

    // One HUB_SYNC that arrived from `from`.
    void on_sync(const KSHubSyncBody& sync, const sockaddr_in& from);

    // The newest configuration of a leader this hub could not take, while it takes none since.
    struct Refusal {
        std::string leader;
        uint32_t generation = 0;
        ReplicaFault fault = ReplicaFault::none;
        std::string why;
        int64_t since = 0;  // seconds since 1970: the first configuration of this run of refusals
    };
    std::optional<Refusal> refusal() const;

private:
    // Which configuration of which leader, and where it came from.
    struct Origin {
        std::string uuid;
        uint32_t gen = 0;
        sockaddr_in from{};
    };
    struct Fetch {
        Origin origin;
        sockaddr_in http{};
    };

    // Whether a configuration from `origin` is still one to take (mu_ held).
    bool wanted_locked(const Origin& origin) const;
    void apply(const Origin& origin, const std::string& text);
    void ask_for_fetch(const Origin& origin);
    void fetch_loop();
    // Said once per generation of a leader: why its configuration was not taken. Kept as the
    // refusal unless a configuration of that leader as new or newer was taken meanwhile.
    void report_locked(const Origin& origin, ReplicaFault fault, const std::string& why);

    HubConfig& config_;
    HubHA& ha_;
    const ReplicaFetchLimits limits_;

    mutable std::mutex mu_;
    std::optional<Refusal> refusal_;
    // Per leader, the generation last applied. Bounded: a new leader beyond the bound forgets the rest.
    std::map<std::string, uint32_t> applied_;
    // HubHA::lead_terms when a replica was last applied: when it has grown since, this hub has led.
    uint64_t applied_at_lead_terms_ = 0;
    Origin reported_;
    std::optional<Fetch> waiting_;  // the next fetch
    std::optional<Origin> fetching_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread fetcher_;  // started with the first fetch
};

}  // namespace ks
