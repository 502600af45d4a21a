// The pool of floating effect nodes: nodes the dashboard has placed on the canvas but not yet wired
// into a chain. One route adds, deletes and resolves them, and moves a node between the pool and
// one receiver's chain (the chain is then saved and sent to the receiver). Leader only.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/effect_kinds.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"

namespace ks {

namespace {

using json = nlohmann::json;

bool chain_holds(const EffectChain& chain, const std::string& node_id) {
    return std::any_of(chain.nodes.begin(), chain.nodes.end(),
                       [&](const EffectNode& n) { return n.node_id == node_id; });
}

bool has_edge(const EffectChain& chain, const std::string& from, const std::string& to) {
    return std::any_of(chain.edges.begin(), chain.edges.end(),
                       [&](const EffectEdge& e) { return e.from == from && e.to == to; });
}

// The node hangs off `source` as an extra branch: the source keeps feeding what it fed.
void branch_into(EffectChain& chain, const EffectNode& node, const std::string& source) {
    chain.nodes.push_back(node);
    if (!has_edge(chain, source, node.node_id)) chain.edges.push_back({source, node.node_id, -1});
}

// The node goes in at position `insert_at` (anything outside the list appends), in series before
// the node that held that position (before the receiver's end when appended). It takes over the
// edge from its neighbour before it in the list when there is one, else every edge into the next
// node (into the main mix, at the receiver's end), so that nothing the chain played reaches the
// receiver twice. An output channel stays on the edge into the receiver's end.
void insert_into(EffectChain& chain, const EffectNode& node, double insert_at) {
    const double at = std::trunc(insert_at);
    const size_t n = chain.nodes.size();
    const size_t p = at >= 0 && at < static_cast<double>(n) ? static_cast<size_t>(at) : n;
    const std::string prev = p == 0 ? kChainInput : chain.nodes[p - 1].node_id;
    const std::string next = p == n ? kChainOutput : chain.nodes[p].node_id;
    const std::string& id = node.node_id;
    chain.nodes.insert(chain.nodes.begin() + static_cast<std::ptrdiff_t>(p), node);
    const auto between = std::find_if(chain.edges.begin(), chain.edges.end(),
                                      [&](const EffectEdge& e) { return e.from == prev && e.to == next; });
    auto into_next = [&](const EffectEdge& e) { return e.to == next && (next != kChainOutput || e.to_channel < 0); };
    if (between != chain.edges.end()) {
        const int to_channel = between->to_channel;
        between->to = id;
        between->to_channel = -1;
        chain.edges.push_back({id, next, to_channel});
    } else if (std::any_of(chain.edges.begin(), chain.edges.end(), into_next)) {
        for (EffectEdge& e : chain.edges) {
            if (!into_next(e)) continue;
            e.to = id;
            e.to_channel = -1;
        }
        chain.edges.push_back({id, next, -1});
    } else {
        chain.edges.push_back({id, next, -1});
        chain.edges.push_back({prev, id, -1});
    }
}

// Takes the node out with every edge that touches it; its neighbours stay unconnected.
EffectNode take_out(EffectChain& chain, std::vector<EffectNode>::iterator at) {
    EffectNode node = std::move(*at);
    chain.nodes.erase(at);
    std::erase_if(chain.edges, [&](const EffectEdge& e) { return e.from == node.node_id || e.to == node.node_id; });
    return node;
}

class FloatingFx {
public:
    FloatingFx(HubConfig& config, const UdpSocket& control, const HubInventory& inventory)
        : config_(config), control_(control), inventory_(inventory) {}

    HttpResponse add(const json& body) {
        const json* value = find_member(body, "node");
        if (value == nullptr || !value->is_object()) return error_answer(400, "expected { node: {...} }");
        if (auto fault = effect_node_kind_fault(*value)) return error_answer(400, *fault);
        EffectNode node;
        std::string error;
        if (!parse_effect_node(*value, node, error)) return error_answer(400, "invalid node: " + error);
        if (node.node_id.empty()) return error_answer(400, "invalid node");
        if (auto refusal = effect_node_refusal(node)) return *refusal;
        // Replaces a node with that id.
        std::optional<HttpResponse> refusal;
        const HubConfig::Commit done = config_.edit([&](HubConfig::Content& c) {
            StoreGrowth growth(c);
            growth.put_floating(node);
            if ((refusal = growth_refusal(growth))) return HubConfig::Drafted::refused;
            c.put_floating_fx(node);
            return HubConfig::Drafted::changed;
        });
        if (auto answer = commit_refusal(done, refusal)) return *answer;
        return ok();
    }

    HttpResponse resolve() {
        const ResolvedRuns resolved = resolve_pending_chains(control_, config_, inventory_);
        if (auto refusal = commit_refusal(resolved.commit)) return *refusal;
        if (resolved.left.empty()) return ok();
        // A complete run its route cannot take stays in the pool: the answer says why, as a
        // refusal when it made nothing.
        if (resolved.made == 0) {
            const RunLeft& first = resolved.left.front();
            return error_answer(first.past_bound ? 413 : 400, "floating effects from " + first.sender_uuid + " to " +
                                                                   first.receiver_uuid + " stay in the pool: " + first.why);
        }
        json left = json::array();
        for (const RunLeft& run : resolved.left)
            left.push_back({{"receiver_uuid", run.receiver_uuid}, {"sender_uuid", run.sender_uuid}, {"why", run.why}});
        return json_answer(200, {{"left_in_pool", std::move(left)}, {"ok", true}});
    }

    HttpResponse remove(const json& body) {
        const auto node_id = string_member(body, "node_id");
        if (!node_id.ok()) return error_answer(400, "expected { node_id }");
        return answer(config_.edit([&](HubConfig::Content& c) {
            return c.remove_floating_fx(node_id.value) ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
        }));
    }

    HttpResponse to_chain(const json& body) {
        const auto node_id = string_member(body, "node_id");
        auto receiver = string_member(body, "receiver_uuid");
        auto key = string_member(body, "sender_uuid");
        if (!node_id.ok() || !receiver.ok() || !key.ok())
            return error_answer(400, "expected { node_id, receiver_uuid, sender_uuid, insert_at? }");
        if (auto refusal = node_uuid_refusal(receiver.value, "receiver_uuid")) return *refusal;
        if (auto refusal = chain_key_refusal(key.value)) return *refusal;
        const auto insert_at = number_member(body, "insert_at");
        if (auto refusal = wrong_type_refusal(insert_at, "insert_at", "a number")) return *refusal;
        const auto branch_from = string_member(body, "branch_from");
        if (auto refusal = wrong_type_refusal(branch_from, "branch_from", "a string")) return *refusal;
        const std::string source = branch_from.or_default("");

        std::optional<HttpResponse> refusal;
        EffectChain chain;
        return store_and_push(receiver.value, key.value, chain, refusal, [&](HubConfig::Content& c) {
            const auto found = std::find_if(c.floating_fx().begin(), c.floating_fx().end(),
                                            [&](const EffectNode& n) { return n.node_id == node_id.value; });
            if (found == c.floating_fx().end()) refusal = error_answer(404, "node not in floating pool");
            chain = c.effect_chain(receiver.value, key.value);
            if (!refusal && !source.empty() && !chain_holds(chain, source))
                refusal = error_answer(409, "branch_from node not in this chain");
            // Two nodes with one id in a chain would make every later patch or removal ambiguous.
            if (!refusal && chain_holds(chain, node_id.value))
                refusal = error_answer(400, "node_id already in this chain");
            if (refusal) return HubConfig::Drafted::refused;
            if (source.empty())
                insert_into(chain, *found, insert_at.or_default(-1));
            else
                branch_into(chain, *found, source);
            refusal = joined_chain_refusal(chain);  // the nodes a chain may hold
            if (!refusal) {
                StoreGrowth growth(c);
                growth.set_chain(receiver.value, key.value, chain);
                growth.remove_floating(node_id.value);
                refusal = growth_refusal(growth);
            }
            if (refusal) return HubConfig::Drafted::refused;
            // Into the chain before out of the pool: the node, and so its canvas position, never goes.
            c.set_effect_chain(receiver.value, key.value, chain);
            c.remove_floating_fx(node_id.value);
            return HubConfig::Drafted::changed;
        });
    }

    HttpResponse from_chain(const json& body) {
        const auto node_id = string_member(body, "node_id");
        auto receiver = string_member(body, "receiver_uuid");
        auto key = string_member(body, "sender_uuid");
        if (!node_id.ok() || !receiver.ok() || !key.ok())
            return error_answer(400, "expected { node_id, receiver_uuid, sender_uuid }");
        // Only a chain that is held is changed: the texts are looked up in their stored form.
        receiver.value = canonical_uuid(receiver.value).value_or(receiver.value);
        key.value = canonical_chain_key(key.value).value_or(key.value);

        std::optional<HttpResponse> refusal;
        EffectChain chain;
        return store_and_push(receiver.value, key.value, chain, refusal, [&](HubConfig::Content& c) {
            chain = c.effect_chain(receiver.value, key.value);
            const auto at = std::find_if(chain.nodes.begin(), chain.nodes.end(),
                                         [&](const EffectNode& n) { return n.node_id == node_id.value; });
            if (at == chain.nodes.end()) {
                refusal = error_answer(404, "node not in chain");
                return HubConfig::Drafted::refused;
            }
            const EffectNode node = take_out(chain, at);
            StoreGrowth growth(c);
            growth.put_floating(node);
            growth.set_chain(receiver.value, key.value, chain);
            if ((refusal = growth_refusal(growth))) return HubConfig::Drafted::refused;
            // Into the pool before out of the chain, as in to_chain.
            c.put_floating_fx(node);
            c.set_effect_chain(receiver.value, key.value, chain);  // no nodes left: the key goes
            return HubConfig::Drafted::changed;
        });
    }

private:
    static HttpResponse ok() { return json_answer(200, {{"ok", true}}); }
    static HttpResponse answer(const HubConfig::Commit& done) {
        if (auto refusal = commit_refusal(done)) return *refusal;
        return ok();
    }

    // The edit, and once the file holds it, the chain (as `edit` leaves it in `chain`) sent to
    // the receiver, also when it is now empty.
    HttpResponse store_and_push(const std::string& receiver, const std::string& key, const EffectChain& chain,
                                const std::optional<HttpResponse>& refusal, const HubConfig::Edit& edit) {
        const HubConfig::Commit done = config_.edit(edit, [&](const std::function<void()>& hold) {
            hold();
            send_effect_chain(control_, inventory_, receiver, key, chain);
        });
        if (auto answer = commit_refusal(done, refusal)) return *answer;
        return ok();
    }

    HubConfig& config_;
    const UdpSocket& control_;
    const HubInventory& inventory_;
};

}  // namespace

HttpHandler make_floating_fx_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                     const HubInventory& inventory) {
    return [&ha, &config, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        const auto action = string_member(body.value, "action");
        if (!action.ok()) return error_answer(400, "expected { action: ... }");
        FloatingFx pool(config, control, inventory);
        if (action.value == "add") return pool.add(body.value);
        if (action.value == "resolve") return pool.resolve();
        if (action.value == "delete") return pool.remove(body.value);
        if (action.value == "to_chain") return pool.to_chain(body.value);
        if (action.value == "from_chain") return pool.from_chain(body.value);
        return error_answer(400, "unknown action");
    };
}

}  // namespace ks
