#pragma once
// What every node applies converges on what the hub that leads holds, whatever path a change took
// (an edit, a split network and its healing, a failover, a promotion, an import, a restart of a hub
// or of the node): level-triggered, not by remembering what was sent. Each node reports with every
// status what it applies of what hubs set on it, as digests (HUB_APPLIED: its assignment, its
// levels, its effect chains; common/wire/applied_digest.h), and which hub's pushes it follows. The
// hub that knows it leads computes the same digests of what it holds for that node; where one
// differs for longer than an edit's own push and the node's next report take (kGraceMs), it sends
// that kind again, whole: the assignment; every level at once (HUB_LEVELS: the ones it holds, and
// every other back to its default); or the effect chains (HUB_CHAIN_KEYS, which makes the receiver
// drop every chain it does not hold, then each chain). While the node still differs it is sent
// again after kFirstRetryMs, then twice as long each time up to kLongestRetryMs: a node that
// cannot apply something is asked again now and then, never in a storm. A node that follows
// another hub (it heard that one claim the lead and ranks it first, see
// common/node/hub_lead_choice.h) is left alone; one that comes to follow this hub is sent what
// differs at once.
//
// What the hub holds for a node is read from the store's sections without copying them
// (HubConfig::node_settings), and the levels and chains it comes to are kept per node until their
// section changes; the assignment, which follows the senders' addresses, is built afresh at each
// look (at most every kLookEveryMs per node). All levels are sent while no single level edit can
// come between (LevelEditOrder::send_all_levels), so a fader moved meanwhile is never undone.
//
// What it makes of each node is said on the node's inventory record (`said`, AppliedState): the
// hub the node follows when that is another, and the kinds that still differ once the wait and a
// first send are over (kSayAfterMs), so that the status never names a node whose edit is merely on
// its way. The UDP control loop's own: no lock; readers on other threads read the record.
//
//   ks::NodeConvergence convergence(sock, config, inventory, hub_uuid);
//   convergence.on_applied(applied_body, loop_knows_it_leads, now_ms);  // each HUB_APPLIED
//   inventory.note_applied(applied_body.uuid, convergence.said(applied_body.uuid, now_ms));

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"

namespace ks {

class LevelEditOrder;

class NodeConvergence {
public:
    static constexpr int64_t kLookEveryMs = 200;
    static constexpr int64_t kGraceMs = 500;
    static constexpr int64_t kFirstRetryMs = 1000;
    static constexpr int64_t kLongestRetryMs = 4000;
    // A difference this old has outlived the wait and a first send: it is said (see above).
    static constexpr int64_t kSayAfterMs = kGraceMs + kFirstRetryMs;
    // A node whose reports stopped this long ago is forgotten.
    static constexpr int64_t kForgetMs = 60000;

    // What a node applies otherwise than this hub holds, as bits.
    enum Kind : uint8_t { assignment = 1, levels = 2, chains = 4 };

    // The words the status names `kinds` by, in the order of the bits: "routes", "levels",
    // "effect chains".
    static std::vector<std::string_view> kind_words(uint8_t kinds);

    NodeConvergence(const UdpSocket& sock, const HubConfig& config, const HubInventory& inventory,
                    const std::string& hub_uuid);
    // Levels are sent under `order` (see above); without one, as they come.
    void set_level_order(LevelEditOrder* order) { order_ = order; }

    // A node's HUB_APPLIED, taken from the address it reports from. `leads`: this hub knows it
    // leads (only then is anything sent); `now_ms`: the steady clock.
    void on_applied(const KSHubAppliedBody& applied, bool leads, int64_t now_ms);

    // The kinds that differed at the node's last look (0 when it applied what this hub holds, or
    // was not looked at); for tests and diagnosis.
    uint8_t differs(const std::string& node_uuid) const;
    // What is said of the node at `now_ms` (see above): nothing for one never reported.
    AppliedState said(const std::string& node_uuid, int64_t now_ms) const;
    size_t tracked() const { return nodes_.size(); }

private:
    // What this hub holds for one node, as far as it was worked out, with the sections' stamps it
    // was worked out from.
    struct Node {
        int64_t last_report_ms = 0;
        int64_t last_look_ms = -kLookEveryMs;
        KSPackedUuid follows{};
        uint64_t levels_stamp = 0;
        uint8_t levels_role = 0xFF;
        KSLevels levels;
        uint64_t levels_digest = 0;
        uint64_t chains_stamp = 0;
        uint64_t chains_digest = 0;
        std::vector<KSChainSlot> chain_slots;  // the placements whose chains a receiver keeps
        std::vector<std::string> chain_keys;   // the keys of the chains sent, in the route's order
        // The difference being waited out or sent again: its kinds, what the hub held when it
        // began (held elsewhere, it begins again), since when, when it is sent next and after how
        // long it is sent once more.
        uint8_t differs = 0;
        uint64_t differs_of = 0;
        int64_t differs_since_ms = 0;
        int64_t next_send_ms = 0;
        int64_t retry_ms = kFirstRetryMs;
    };

    // Brings the node's levels and chains up to the sections' stamps.
    void work_out(Node& node, const EndpointRecord& record, const HubConfig::NodeSettings& held) const;
    // The kinds the node applies otherwise; `held_key` gets a digest of what this hub holds.
    uint8_t compare(const Node& node, const EndpointRecord& record, const HubConfig::NodeSettings& held,
                    const KSHubAppliedBody& applied, uint64_t& held_key) const;
    void send_again(const Node& node, const std::string& uuid, uint8_t kinds, const HubConfig::NodeSettings& held);
    void forget_silent(int64_t now_ms);

    const UdpSocket& sock_;
    const HubConfig& config_;
    const HubInventory& inventory_;
    const KSPackedUuid hub_;
    LevelEditOrder* order_ = nullptr;
    std::map<std::string, Node> nodes_;
    int64_t next_forget_ms_ = 0;
};

}  // namespace ks
