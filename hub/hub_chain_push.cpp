#include "hub/hub_chain_push.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "common/wire/uuid_text.h"
#include "hub/entry_rules.h"
#include "hub/hub_config.h"
#include "hub/store_bounds.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

std::string prefixed(const std::string& group, const std::string& inner) { return "__g_" + group + "_" + inner; }

EffectEdge plain_edge(const std::string& from, const std::string& to) {
    EffectEdge e;
    e.from = from;
    e.to = to;
    return e;
}

struct Flattening {
    std::set<std::string> groups;
    std::map<std::string, std::vector<std::string>> entries, exits, successors;

    bool is_group(const std::string& id) const { return groups.count(id) != 0; }
    // A group is passable when something enters it and something leaves it.
    bool passable(const std::string& id) const {
        auto en = entries.find(id);
        auto ex = exits.find(id);
        return en != entries.end() && !en->second.empty() && ex != exits.end() && !ex->second.empty();
    }
    std::vector<std::string> targets(const std::string& id) const {
        if (is_group(id) && passable(id)) return entries.at(id);
        return {id};
    }
};

void inline_group(const EffectNode& group, Flattening& f, std::vector<EffectNode>& nodes,
                  std::vector<EffectEdge>& inner_edges) {
    const std::string& g = group.node_id;
    f.groups.insert(g);
    const json& inner = group.chain_group.inner;
    if (!inner.is_object()) return;
    if (auto it = inner.find("nodes"); it != inner.end() && it->is_array()) {
        for (const json& jn : *it) {
            EffectNode n;
            std::string error;
            if (!parse_effect_node(jn, n, error) || n.type == effect_type::chain_group) continue;
            n.node_id = prefixed(g, n.node_id);
            nodes.push_back(std::move(n));
        }
    }
    if (auto it = inner.find("edges"); it != inner.end() && it->is_array()) {
        for (const json& je : *it) {
            EffectEdge e;
            if (!e.from_json(je)) continue;
            if (e.from == kChainInput)
                f.entries[g].push_back(prefixed(g, e.to));
            else if (e.to == kChainOutput)
                f.exits[g].push_back(prefixed(g, e.from));
            else
                inner_edges.push_back(plain_edge(prefixed(g, e.from), prefixed(g, e.to)));
        }
    }
}

// Bridges a group that cannot be entered or left: its predecessors feed its successors.
void pass_through(const std::string& source, const std::string& x, const Flattening& f, std::set<std::string>& visited,
                  std::vector<EffectEdge>& out) {
    if (!visited.insert(x).second) return;
    if (!f.is_group(x) || f.passable(x)) {
        for (const auto& t : f.targets(x))
            if (t != source) out.push_back(plain_edge(source, t));
        return;
    }
    auto it = f.successors.find(x);
    if (it == f.successors.end()) return;
    for (const auto& y : it->second) pass_through(source, y, f, visited, out);
}

}  // namespace

EffectChain inline_chain_groups(const EffectChain& chain) {
    Flattening f;
    EffectChain out;
    std::vector<EffectEdge> inner_edges;
    for (const EffectNode& n : chain.nodes) {
        if (n.type == effect_type::chain_group)
            inline_group(n, f, out.nodes, inner_edges);
        else
            out.nodes.push_back(n);
    }
    for (const EffectEdge& e : chain.edges) f.successors[e.from].push_back(e.to);

    std::vector<EffectEdge> rewired;
    for (const EffectEdge& e : chain.edges) {
        std::vector<std::string> sources;
        if (f.is_group(e.from)) {
            if (!f.passable(e.from)) continue;
            sources = f.exits.at(e.from);
        } else {
            sources = {e.from};
        }
        for (const auto& s : sources) {
            if (!f.is_group(e.to) || f.passable(e.to)) {
                for (const auto& t : f.targets(e.to)) rewired.push_back(plain_edge(s, t));
            } else {
                std::set<std::string> visited;
                pass_through(s, e.to, f, visited, rewired);
            }
        }
    }
    out.edges = std::move(inner_edges);
    out.edges.insert(out.edges.end(), rewired.begin(), rewired.end());
    return out;
}

namespace {

std::string flat_chain_text(const EffectChain& flat) {
    json j;
    flat.to_json(j);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string chain_push_text(const EffectChain& chain) { return flat_chain_text(inline_chain_groups(chain)); }

std::optional<std::string> chain_push_fault(const std::string& receiver_uuid, const std::string& key,
                                            const EffectChain& chain) {
    if (chain.nodes.empty()) return std::nullopt;  // sent as the empty list that clears it
    const size_t bytes = chain_push_text(chain).size();
    if (bytes <= kMaxChainPushBytes) return std::nullopt;
    return "effect chain " + key + " of " + receiver_uuid + " would take " + std::to_string(bytes) +
           " bytes as its receiver is sent it (its groups' nodes included); one message to a receiver carries " +
           std::to_string(kMaxChainPushBytes) + " at most";
}

ChainWire chain_wire(const std::string& key, const EffectChain& chain) {
    ChainWire wire;
    const std::optional<ChainKeyParts> parts = parse_chain_key(key);
    if (!parts) {
        wire.fault = ChainPush::bad_key;
        return wire;
    }
    wire.slot.sender = pack_uuid_prefix(parts->sender);
    wire.slot.channel = parts->channel < 0 ? 0 : static_cast<uint16_t>(parts->channel + 1);
    wire.slot.out_channel = parts->output < 0 ? 0 : static_cast<uint16_t>(parts->output + 1);
    const EffectChain flat = inline_chain_groups(chain);
    wire.json = flat_chain_text(flat);
    wire.runs = !flat.nodes.empty();
    // The size is judged against the whole message: what does not fit is never sent.
    if (encode_hub_effects({"", wire.slot.sender, wire.slot.channel, wire.slot.out_channel, wire.json}).empty())
        wire.fault = ChainPush::too_large;
    return wire;
}

ChainPush send_effect_chain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                            const std::string& key, const EffectChain& chain) {
    // The size is judged before the receiver is looked up: a chain that can never be delivered is
    // worth reporting even while its receiver is away.
    const ChainWire wire = chain_wire(key, chain);
    if (wire.fault == ChainPush::bad_key) {
        std::fprintf(stderr, "[hub] effect chain key \"%s\" for %s is malformed (expected SENDER[#channel][@output]); not sent\n",
                     key.c_str(), receiver_uuid.c_str());
        return ChainPush::bad_key;
    }
    if (wire.fault == ChainPush::too_large) {
        std::fprintf(stderr, "[hub] effect chain %s for %s is too large for one datagram (%zu bytes); not sent\n",
                     key.c_str(), receiver_uuid.c_str(), wire.json.size());
        return ChainPush::too_large;
    }
    EndpointRecord r;
    sockaddr_in to{};
    if (!push_address(inv, receiver_uuid, r, to) || !is_role(r.role, KSRole::RECEIVER)) return ChainPush::not_reachable;
    const auto datagram =
        encode_hub_effects({receiver_uuid, wire.slot.sender, wire.slot.channel, wire.slot.out_channel, wire.json});
    sock.send_to(to, datagram.data(), datagram.size());
    return ChainPush::sent;
}

bool push_effect_chain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                       const std::string& key, const EffectChain& chain) {
    return send_effect_chain(sock, inv, receiver_uuid, key, chain) == ChainPush::sent;
}

std::vector<UnsentChain> push_all_effect_chains(const UdpSocket& sock, const HubConfig& config,
                                                const HubInventory& inv) {
    std::vector<UnsentChain> unsent;
    for (const Route& route : config.all_routes()) {
        for (const auto& [key, chain] : route.effect_chains) {
            const ChainPush result = send_effect_chain(sock, inv, route.receiver_uuid, key, chain);
            if (result == ChainPush::too_large || result == ChainPush::bad_key)
                unsent.push_back({route.receiver_uuid, key, result});
        }
    }
    return unsent;
}

namespace {

constexpr size_t kMaxFurtherSenders = 7;

void clear_pending_hints(EffectNode& n) {
    n.pending_sender_uuid.clear();
    n.pending_receiver_uuid.clear();
    n.pending_prev_node_id.clear();
    n.pending_next_node_id.clear();
}

// The run that starts at pool[head], following the "next" hints; empty unless it reaches a node
// that names a receiver without breaking off or looping.
std::vector<EffectNode> complete_run(const std::vector<EffectNode>& pool, size_t head,
                                     const std::map<std::string, size_t>& by_id, std::string& receiver) {
    std::vector<EffectNode> run;
    std::set<std::string> seen;
    const EffectNode* node = &pool[head];
    for (;;) {
        if (!seen.insert(node->node_id).second) return {};
        run.push_back(*node);
        if (!node->pending_receiver_uuid.empty()) {
            receiver = node->pending_receiver_uuid;
            return run;
        }
        auto next = by_id.find(node->pending_next_node_id);
        if (node->pending_next_node_id.empty() || next == by_id.end()) return {};
        node = &pool[next->second];
    }
}

// The receiver's route with the job's sender as its primary (the former primary joins the
// further senders) and the job's nodes as the chain under the sender's key. Why not, when the route
// could no longer be read back (a hint that is not a UUID, more further senders than a route may
// hold, a chain beyond the nodes it may hold or one message to the receiver carries): such a job is
// left alone rather than saved into a file that would then be refused.
std::optional<RunLeft> route_for_job(const HubConfig::Content& content, const PendingChainJob& job, Route& route) {
    auto left = [&job](std::string why, bool past_bound = false) {
        return std::optional<RunLeft>(RunLeft{job.receiver, job.sender, std::move(why), past_bound});
    };
    if (!is_valid_uuid(job.receiver) || !is_valid_uuid(job.sender))
        return left("its first node's sender or its last node's receiver is not a UUID");
    const Route* held = content.find_route(job.receiver);
    route = held != nullptr ? *held : Route{};
    route.receiver_uuid = job.receiver;
    if (route.primary_sender_uuid != job.sender) {
        auto& further = route.fallback_sender_uuids;
        const std::string old_primary = route.primary_sender_uuid;
        further.erase(std::remove(further.begin(), further.end(), job.sender), further.end());
        if (!old_primary.empty() && std::find(further.begin(), further.end(), old_primary) == further.end())
            further.push_back(old_primary);
        if (further.size() > kMaxFurtherSenders)
            return left("a route plays at most " + std::to_string(kMaxFurtherSenders) + " further senders");
        route.primary_sender_uuid = job.sender;
    }
    EffectChain chain;
    chain.nodes = job.nodes;
    if (auto fault = effect_chain_fault(chain, TypeRule::known_when_named)) return left(*fault);
    // Moved out of the pool into a chain: a new route or chain may take the store past its bounds.
    StoreGrowth growth(content);
    for (const EffectNode& n : job.nodes) growth.remove_floating(n.node_id);
    growth.set_chain(job.receiver, job.sender, chain);
    if (auto fault = growth.fault()) return left(*fault, true);
    route.effect_chains[job.sender] = std::move(chain);
    return std::nullopt;
}

// Moves every complete run of the pool into its route; the jobs moved. `left` (when given) gets
// the runs left in the pool, each also said on standard error.
std::vector<PendingChainJob> resolve_runs(HubConfig::Content& content, std::vector<RunLeft>* left) {
    std::vector<PendingChainJob> jobs;
    for (PendingChainJob& job : complete_pending_runs(content.floating_fx())) {
        Route route;
        if (std::optional<RunLeft> refused = route_for_job(content, job, route)) {
            if (left != nullptr) {
                std::fprintf(stderr, "[hub] floating effects for receiver %s left in the pool: %s\n",
                             job.receiver.c_str(), refused->why.c_str());
                left->push_back(std::move(*refused));
            }
            continue;
        }
        content.put_route(route);
        jobs.push_back(std::move(job));
    }
    for (const PendingChainJob& job : jobs)
        for (const EffectNode& n : job.nodes) content.remove_floating_fx(n.node_id);
    return jobs;
}

}  // namespace

std::vector<PendingChainJob> complete_pending_runs(const std::vector<EffectNode>& pool) {
    std::map<std::string, size_t> by_id;
    for (size_t i = 0; i < pool.size(); ++i) by_id[pool[i].node_id] = i;  // the later node wins
    std::vector<PendingChainJob> jobs;
    for (size_t i = 0; i < pool.size(); ++i) {
        const EffectNode& head = pool[i];
        if (head.pending_sender_uuid.empty() || !head.pending_prev_node_id.empty()) continue;
        PendingChainJob job;
        job.nodes = complete_run(pool, i, by_id, job.receiver);
        if (job.nodes.empty()) continue;
        job.sender = head.pending_sender_uuid;
        for (EffectNode& n : job.nodes) clear_pending_hints(n);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

ResolvedRuns resolve_pending_chains(const UdpSocket& sock, HubConfig& config, const HubInventory& inv) {
    ResolvedRuns resolved;
    std::vector<PendingChainJob> jobs;
    bool drafted = false;
    resolved.commit = config.edit(
        [&](HubConfig::Content& c) {
            // Decided on the draft: the store makes the same edit.
            jobs = resolve_runs(c, drafted ? nullptr : &resolved.left);
            drafted = true;
            return jobs.empty() ? HubConfig::Drafted::unchanged : HubConfig::Drafted::changed;
        },
        // Nodes are told only what the file holds.
        [&](const std::function<void()>& hold) {
            hold();
            if (jobs.empty()) return;
            push_assignments_to_all(sock, config, inv);
            for (const PendingChainJob& job : jobs)
                send_effect_chain(sock, inv, job.receiver, job.sender, config.get_effect_chain(job.receiver, job.sender));
        });
    if (resolved.commit.held()) resolved.made = jobs.size();
    return resolved;
}

}  // namespace ks
