/*
 * Tracks, for each node that reports what it applied, whether its assignment, levels and effect
 * chains match what this hub holds, and sends the kinds that differ again. on_applied is the entry
 * point: it records the report and the hub the node follows, acts only while this hub leads and
 * the node follows no other hub, looks at most once per kLookEveryMs, refreshes the node's cached
 * held digests with work_out, and finds differences with compare. A difference is resent after
 * kGraceMs, then with a retry interval that doubles up to kLongestRetryMs. differs and said read
 * the per-node state for status. Nodes that stay silent longer than kForgetMs are dropped.
 */
#include "hub/node_convergence.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/applied_digest.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_push.h"
#include "hub/level_edit_order.h"

namespace ks {

namespace {

// The pointer points into `routes` and stays valid only while that vector is unchanged.
const Route* route_of(const std::vector<Route>& routes, const std::string& receiver) {
    auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.receiver_uuid == receiver; });
    return it == routes.end() ? nullptr : &*it;
}

// A digest of digests, to tell whether what the hub holds moved.
uint64_t combined(std::initializer_list<uint64_t> parts) {
    // Each part is folded in with xor, then multiply, so order matters and a zero part still
    // changes the result; only equality of results is used.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint64_t p : parts) h = (h ^ p) * 0x100000001b3ULL;
    return h;
}

// Words come in a fixed order, joined by ", "; with no kind set the text is empty.
std::string kinds_text(uint8_t kinds) {
    std::string text;
    auto add = [&](uint8_t kind, const char* word) {
        if (!(kinds & kind)) return;
        if (!text.empty()) text += ", ";
        text += word;
    };
    add(NodeConvergence::assignment, "what it plays");
    add(NodeConvergence::levels, "levels");
    add(NodeConvergence::chains, "effect chains");
    return text;
}

}  // namespace

// Same order as kinds_text, but with "routes" for the assignment.
std::vector<std::string_view> NodeConvergence::kind_words(uint8_t kinds) {
    std::vector<std::string_view> words;
    if (kinds & assignment) words.push_back("routes");
    if (kinds & levels) words.push_back("levels");
    if (kinds & chains) words.push_back("effect chains");
    return words;
}

NodeConvergence::NodeConvergence(const UdpSocket& sock, const HubConfig& config, const HubInventory& inventory,
                                 const std::string& hub_uuid)
    : sock_(sock), config_(config), inventory_(inventory), hub_(pack_uuid_prefix(hub_uuid)) {}

void NodeConvergence::work_out(Node& node, const EndpointRecord& record, const HubConfig::NodeSettings& held) const {
    // Levels are worked out again only when the configuration's levels stamp or the record's role
    // differs from what this node cached.
    if (node.levels_stamp != held.levels_stamp || node.levels_role != record.role) {
        auto it = held.levels->find(record.uuid);
        // A node without an entry in the configuration passes nullptr, so held_levels decides from
        // the role alone.
        node.levels = held_levels(it == held.levels->end() ? nullptr : &it->second, record.role);
        node.levels_digest = levels_digest(node.levels);
        node.levels_stamp = held.levels_stamp;
        node.levels_role = record.role;
    }
    if (node.chains_stamp != held.routes_stamp) {
        std::map<KSChainSlot, uint64_t> texts;
        node.chain_keys.clear();
        if (const Route* route = route_of(*held.routes, record.uuid)) {
            for (const auto& [key, chain] : route->effect_chains) {
                const ChainWire wire = chain_wire(key, chain);
                // One that cannot be sent never reaches the receiver: it has none there.
                if (wire.fault != ChainPush::sent) continue;
                node.chain_keys.push_back(key);
                // A chain that is sent but does not run is still in chain_keys, so it is resent,
                // but it adds no slot or hash to the digest.
                if (wire.runs) texts[wire.slot] = chain_text_hash(wire.json);
            }
        }
        node.chain_slots.clear();
        // `texts` is keyed by slot, so chain_slots comes out in ascending slot order, and a later
        // chain in the same slot replaces the earlier hash.
        for (const auto& [slot, text] : texts) node.chain_slots.push_back(slot);
        node.chains_digest = chains_digest(texts);
        node.chains_stamp = held.routes_stamp;
    }
}

uint8_t NodeConvergence::compare(const Node& node, const EndpointRecord& record, const HubConfig::NodeSettings& held,
                                 const KSHubAppliedBody& applied, uint64_t& held_key) const {
    uint8_t kinds = 0;
    uint64_t assignment_held = 0;
    const bool receiver = is_role(record.role, KSRole::RECEIVER);
    // The assignment is compared only for receivers that reported one.
    if (receiver && applied.assignment) {
        sockaddr_in to{};
        if (make_ipv4_address(record.ip, record.push_port, to)) {
            const std::optional<KSHubAssignmentBody> body =
                assignment_for(config_, inventory_, record.uuid, route_of(*held.routes, record.uuid), to);
            // None to send: the receiver keeps what it plays (see assignment_for).
            if (body) assignment_held = assignment_digest(*body);
        }
        // When nothing can be sent (bad address or no body), assignment_held stays 0 and no
        // assignment difference is flagged.
        if (assignment_held != 0 && assignment_held != *applied.assignment) kinds |= assignment;
    }
    if (applied.levels && *applied.levels != node.levels_digest) kinds |= levels;
    if (receiver && applied.chains && *applied.chains != node.chains_digest) kinds |= chains;
    // Senders add 0 for chains; any move in what the hub holds changes the key, which restarts the
    // grace period in on_applied.
    held_key = combined({assignment_held, node.levels_digest, receiver ? node.chains_digest : 0});
    return kinds;
}

void NodeConvergence::send_again(const Node& node, const std::string& uuid, uint8_t kinds,
                                 const HubConfig::NodeSettings& held) {
    if (kinds & assignment) push_assignment(sock_, config_, inventory_, uuid);
    if (kinds & levels) {
        // Read again under the order of level edits: one taken meanwhile is in it, or comes after.
        auto send = [&] {
            const std::optional<HubConfig::NodeLevels> now = config_.node_levels(uuid);
            push_levels(sock_, inventory_, uuid, held_levels(now ? &*now : nullptr, node.levels_role));
        };
        // With no order_, the levels are read and pushed directly.
        if (order_ != nullptr) order_->send_all_levels(send);
        else send();
    }
    if (kinds & chains) {
        // The slot list goes first, then each chain still present in the current route; keys no
        // longer there are skipped.
        push_chain_keys(sock_, inventory_, uuid, node.chain_slots);
        if (const Route* route = route_of(*held.routes, uuid))
            for (const std::string& key : node.chain_keys)
                if (auto chain = route->effect_chains.find(key); chain != route->effect_chains.end())
                    send_effect_chain(sock_, inventory_, uuid, key, chain->second);
    }
}

void NodeConvergence::on_applied(const KSHubAppliedBody& applied, bool leads, int64_t now_ms) {
    forget_silent(now_ms);
    auto [it, added] = nodes_.try_emplace(applied.uuid);
    Node& node = it->second;
    node.last_report_ms = now_ms;
    const KSPackedUuid before = node.follows;
    node.follows = applied.follows;
    const bool follows_other = applied.follows != KSPackedUuid{} && applied.follows != hub_;
    if (!leads || follows_other) {
        // Cleared so that neither differs nor said report a difference this hub is not acting on.
        node.differs = 0;
        return;
    }
    // It has just come to follow this hub after another: what it applies is that one's.
    const bool came_over = !added && before != KSPackedUuid{} && before != hub_;
    // A node that came over skips the throttle and is looked at at once.
    if (!came_over && now_ms - node.last_look_ms < kLookEveryMs) return;
    node.last_look_ms = now_ms;

    EndpointRecord record;
    // last_look_ms is already set, so an unknown or unconfirmed node is looked at again only after
    // kLookEveryMs.
    if (!inventory_.find(applied.uuid, &record) || !address_confirmed(record)) return;
    const HubConfig::NodeSettings held = config_.node_settings();
    work_out(node, record, held);
    uint64_t held_key = 0;
    const uint8_t kinds = compare(node, record, held, applied, held_key);
    if (kinds == 0) {
        node.differs = 0;
        node.retry_ms = kFirstRetryMs;
        return;
    }
    if (node.differs == 0 || held_key != node.differs_of || came_over) {
        // A new difference, or what this hub holds moved (an edit, whose own push is on its way).
        node.differs_of = held_key;
        // Backdating by kGraceMs makes next_send_ms equal now_ms, so a node that came over is sent
        // to at once; otherwise the first send waits kGraceMs.
        node.differs_since_ms = came_over ? now_ms - kGraceMs : now_ms;
        node.next_send_ms = node.differs_since_ms + kGraceMs;
        node.retry_ms = kFirstRetryMs;
    }
    node.differs = kinds;
    if (now_ms < node.next_send_ms) return;
    // Only the first send of a run of differences is logged; later retries have a larger retry_ms.
    if (node.retry_ms == kFirstRetryMs)
        std::fprintf(stderr, "[hub] %s %.8s applies other %s than this hub holds: sent again\n",
                     is_role(record.role, KSRole::RECEIVER) ? "receiver" : "sender", applied.uuid.c_str(),
                     kinds_text(kinds).c_str());
    send_again(node, applied.uuid, kinds, held);
    node.next_send_ms = now_ms + node.retry_ms;
    // Example: with first retry R, sends follow at +R, +2R, +4R and so on, each interval capped at
    // kLongestRetryMs.
    node.retry_ms = std::min(node.retry_ms * 2, kLongestRetryMs);
}

uint8_t NodeConvergence::differs(const std::string& node_uuid) const {
    auto it = nodes_.find(node_uuid);
    return it == nodes_.end() ? 0 : it->second.differs;
}

AppliedState NodeConvergence::said(const std::string& node_uuid, int64_t now_ms) const {
    AppliedState state;
    auto it = nodes_.find(node_uuid);
    if (it == nodes_.end()) return state;
    const Node& node = it->second;
    if (node.follows != KSPackedUuid{} && node.follows != hub_) state.follows_other = node.follows;
    // A difference is reported only after it has lasted kSayAfterMs, so short ones that the grace
    // period covers stay quiet.
    if (node.differs != 0 && now_ms - node.differs_since_ms >= kSayAfterMs) state.differs = node.differs;
    return state;
}

void NodeConvergence::forget_silent(int64_t now_ms) {
    if (now_ms < next_forget_ms_) return;
    // The sweep runs at most six times per kForgetMs.
    next_forget_ms_ = now_ms + kForgetMs / 6;
    std::erase_if(nodes_, [&](const auto& entry) { return now_ms - entry.second.last_report_ms > kForgetMs; });
}

}  // namespace ks
