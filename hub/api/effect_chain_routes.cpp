// Effect chains as the dashboard edits them: a whole chain replaced at once, or a few parameters of
// one node patched in every chain that holds it (mirrored chains share node ids) or in the pool of
// floating nodes. Leader only; every changed chain is saved and sent to its receiver.
#include <map>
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

bool has_inner_nodes(const json& inner) {
    if (!inner.is_object()) return false;
    const auto nodes = inner.find("nodes");
    return nodes != inner.end() && nodes->is_array() && !nodes->empty();
}

// A client that posts a group node without its inner chain (a collapsed group it never opened)
// must not erase the group's contents: the stored inner chain, and the name when none is posted,
// stay unless non-empty inner nodes are posted.
void keep_group_contents(EffectChain& posted, const EffectChain& stored) {
    std::map<std::string, const EffectNode*> stored_by_id;
    for (const EffectNode& n : stored.nodes) stored_by_id[n.node_id] = &n;  // a later node wins
    for (EffectNode& n : posted.nodes) {
        if (n.type != effect_type::chain_group) continue;
        const auto it = stored_by_id.find(n.node_id);
        if (it == stored_by_id.end()) continue;
        const ChainGroupEffect& old = it->second->chain_group;
        if (!has_inner_nodes(old.inner) || has_inner_nodes(n.chain_group.inner)) continue;
        n.chain_group.inner = old.inner;
        if (n.chain_group.name.empty()) n.chain_group.name = old.name;
    }
}

const EffectNode* find_node(const std::vector<EffectNode>& nodes, const std::string& node_id) {
    for (const EffectNode& n : nodes)
        if (n.node_id == node_id) return &n;
    return nullptr;
}

EffectNode* find_node(std::vector<EffectNode>& nodes, const std::string& node_id) {
    for (EffectNode& n : nodes)
        if (n.node_id == node_id) return &n;
    return nullptr;
}

HttpResponse invalid_patch(const std::string& reason) { return error_answer(400, "invalid patch: " + reason); }

HttpResponse patch_floating_node(HubConfig& config, const std::string& node_id, const json& patch) {
    const std::vector<EffectNode> pool = config.all_floating_fx();
    const EffectNode* found = find_node(pool, node_id);
    if (found == nullptr) return error_answer(404, "node_id not in floating pool");
    EffectNode node = *found;
    if (auto fault = effect_patch_kind_fault(patch, node)) return error_answer(400, *fault);
    std::string error;
    if (!apply_effect_node_patch(node, patch, error)) return invalid_patch(error);
    if (auto refusal = effect_node_refusal(node)) return *refusal;
    StoreGrowth growth(config);
    growth.put_floating(node);
    if (auto refusal = growth_refusal(growth)) return *refusal;
    config.put_floating_fx(node);  // saves
    if (auto refusal = unsaved_refusal(config)) return *refusal;
    return json_answer(200, {{"ok", true}});
}

// One chain that holds the node, patched.
struct PatchedChain {
    std::string receiver_uuid;
    std::string key;
    EffectChain chain;
};

HttpResponse patch_chain_nodes(HubConfig& config, const UdpSocket& control, const HubInventory& inventory,
                               const std::string& node_id, const json& patch) {
    // Every chain is patched before any is stored, so a patch that one of them refuses changes none.
    std::vector<PatchedChain> patched;
    for (const Route& route : config.all_routes()) {
        for (const auto& [key, listed] : route.effect_chains) {
            if (find_node(listed.nodes, node_id) == nullptr) continue;
            PatchedChain hit{route.receiver_uuid, key, config.get_effect_chain(route.receiver_uuid, key)};
            EffectNode* node = find_node(hit.chain.nodes, node_id);
            if (node == nullptr) continue;  // changed since the routes were listed
            if (auto fault = effect_patch_kind_fault(patch, *node)) return error_answer(400, *fault);
            std::string error;
            if (!apply_effect_node_patch(*node, patch, error)) return invalid_patch(error);
            if (auto refusal = effect_node_refusal(*node)) return *refusal;
            // A group patched with an inner chain may take the chain past the nodes it may hold.
            if (auto refusal = joined_chain_refusal(hit.chain)) return *refusal;
            patched.push_back(std::move(hit));
        }
    }
    if (patched.empty()) return error_answer(404, "node_id not in any chain");
    StoreGrowth growth(config);
    for (const PatchedChain& p : patched) growth.set_chain(p.receiver_uuid, p.key, p.chain);
    if (auto refusal = growth_refusal(growth)) return *refusal;
    for (const PatchedChain& p : patched) config.set_effect_chain(p.receiver_uuid, p.key, p.chain);
    // Receivers are told only what the file holds.
    if (auto refusal = save_refusal(config)) return *refusal;
    std::vector<UnsentChain> unsent;
    for (const PatchedChain& p : patched)
        note_unsent(send_effect_chain(control, inventory, p.receiver_uuid, p.key, p.chain), p.receiver_uuid, p.key,
                    unsent);
    if (auto refusal = unsent_chains_answer(unsent)) return *refusal;
    return json_answer(200, {{"mirrors", patched.size()}, {"ok", true}});
}

}  // namespace

std::optional<HttpResponse> unsent_chains_answer(const std::vector<UnsentChain>& unsent) {
    if (unsent.empty()) return std::nullopt;
    auto listed = [&unsent](ChainPush why, const std::string& heading) {
        std::string text;
        for (const UnsentChain& u : unsent) {
            if (u.why != why) continue;
            text += (text.empty() ? heading + " " : ", ") + ("chain " + u.key + " of " + u.receiver_uuid);
        }
        return text;
    };
    std::string text = listed(ChainPush::too_large, "saved, but too large to send to the receiver:");
    const std::string malformed = listed(ChainPush::bad_key, "saved, but the chain key is malformed, so not sent:");
    if (!malformed.empty()) text += (text.empty() ? "" : "; ") + malformed;
    return error_answer(500, text);
}

HttpHandler make_effect_chain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                      const HubInventory& inventory) {
    return [&ha, &config, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        auto key = string_member(body.value, "sender_uuid");
        const json* posted = find_member(body.value, "chain");
        if (!receiver.ok() || !key.ok() || posted == nullptr || !(posted->is_array() || posted->is_object()))
            return error_answer(400, "expected { receiver_uuid, sender_uuid, chain }");
        if (auto fault = effect_chain_kind_fault(*posted)) return error_answer(400, *fault);
        EffectChain chain;
        std::string error;
        if (!parse_effect_chain(*posted, chain, error)) return error_answer(400, "invalid effect chain: " + error);
        if (auto refusal = effect_chain_refusal(chain)) return *refusal;
        if (auto refusal = node_uuid_refusal(receiver.value, "receiver_uuid")) return *refusal;
        // A chain without nodes stores nothing: it also clears a key that breaks the rule (as an
        // older hub may have stored one).
        const std::optional<HttpResponse> bad_key = chain_key_refusal(key.value);
        if (bad_key && !chain.nodes.empty()) return *bad_key;

        if (auto refusal = refuse_while_unsaved(config)) return *refusal;
        keep_group_contents(chain, config.get_effect_chain(receiver.value, key.value));
        // The contents kept may take the chain past the nodes it may hold.
        if (auto refusal = joined_chain_refusal(chain)) return *refusal;
        StoreGrowth growth(config);
        growth.set_chain(receiver.value, key.value, chain);
        if (auto refusal = growth_refusal(growth)) return *refusal;
        if (chain.nodes.empty())
            config.remove_effect_chain(receiver.value, key.value);
        else
            config.set_effect_chain(receiver.value, key.value, chain);
        if (auto refusal = save_refusal(config)) return *refusal;
        // Such a key was never sent, so the receiver holds nothing to clear.
        if (bad_key) return json_answer(200, {{"ok", true}});
        // An empty chain is sent too: it clears the receiver's chain for that key.
        const ChainPush pushed = send_effect_chain(control, inventory, receiver.value, key.value, chain);
        std::vector<UnsentChain> unsent;
        note_unsent(pushed, receiver.value, key.value, unsent);
        if (auto refusal = unsent_chains_answer(unsent)) return *refusal;
        return json_answer(200, {{"ok", true}});
    };
}

HttpHandler make_effect_node_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                     const HubInventory& inventory) {
    return [&ha, &config, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        const auto receiver = string_member(body.value, "receiver_uuid");
        const auto key = string_member(body.value, "sender_uuid");
        const auto node_id = string_member(body.value, "node_id");
        const json* patch = find_member(body.value, "patch");
        if (!receiver.ok() || !key.ok() || !node_id.ok() || patch == nullptr || !patch->is_object())
            return error_answer(400, "expected { receiver_uuid, sender_uuid, node_id, patch }");
        if (auto refusal = refuse_while_unsaved(config)) return *refusal;
        // The pair only tells the pool from the chains: a chain node is patched wherever it is mirrored.
        if (receiver.value.empty() && key.value.empty()) return patch_floating_node(config, node_id.value, *patch);
        return patch_chain_nodes(config, control, inventory, node_id.value, *patch);
    };
}

}  // namespace ks
