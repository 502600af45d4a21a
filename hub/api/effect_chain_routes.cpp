// Effect chains as the dashboard edits them: a whole chain replaced at once, or a few parameters of
// one node patched in every chain that holds it (mirrored chains share node ids) or in the pool of
// floating nodes. Leader only; every changed chain is saved and then sent to its receiver. A chain
// that one message to its receiver cannot carry is refused (413) before anything is saved, so an
// edit answered 200 is one the receiver is sent.
#include <functional>
#include <map>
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
    std::optional<HttpResponse> refusal;
    const HubConfig::Commit done = config.edit([&](HubConfig::Content& c) {
        const EffectNode* found = find_node(c.floating_fx(), node_id);
        if (found == nullptr) refusal = error_answer(404, "node_id not in floating pool");
        EffectNode node = found != nullptr ? *found : EffectNode{};
        if (!refusal)
            if (auto fault = effect_patch_kind_fault(patch, node)) refusal = error_answer(400, *fault);
        std::string error;
        if (!refusal && !apply_effect_node_patch(node, patch, error)) refusal = invalid_patch(error);
        if (!refusal) refusal = effect_node_refusal(node);
        if (!refusal) {
            StoreGrowth growth(c);
            growth.put_floating(node);
            refusal = growth_refusal(growth);
        }
        if (refusal) return HubConfig::Drafted::refused;
        c.put_floating_fx(node);
        return HubConfig::Drafted::changed;
    });
    if (auto answer = commit_refusal(done, refusal)) return *answer;
    return json_answer(200, {{"ok", true}});
}

// One chain that holds the node, patched.
struct PatchedChain {
    std::string receiver_uuid;
    std::string key;
    EffectChain chain;
};

// Every chain of `content` that holds the node, patched; nothing, with `refusal` set, when a
// patch that one of them refuses (so it changes none).
std::vector<PatchedChain> patched_chains(const HubConfig::Content& content, const std::string& node_id,
                                         const json& patch, std::optional<HttpResponse>& refusal) {
    std::vector<PatchedChain> patched;
    for (const Route& route : content.routes()) {
        for (const auto& [key, listed] : route.effect_chains) {
            PatchedChain hit{route.receiver_uuid, key, listed};
            EffectNode* node = find_node(hit.chain.nodes, node_id);
            if (node == nullptr) continue;
            if (auto fault = effect_patch_kind_fault(patch, *node)) {
                refusal = error_answer(400, *fault);
                return {};
            }
            std::string error;
            if (!apply_effect_node_patch(*node, patch, error)) refusal = invalid_patch(error);
            if (!refusal) refusal = effect_node_refusal(*node);
            // A group patched with an inner chain may take the chain past the nodes it may hold.
            if (!refusal) refusal = joined_chain_refusal(hit.chain);
            if (refusal) return {};
            patched.push_back(std::move(hit));
        }
    }
    if (patched.empty()) refusal = error_answer(404, "node_id not in any chain");
    if (refusal) return {};
    StoreGrowth growth(content);
    for (const PatchedChain& p : patched) growth.set_chain(p.receiver_uuid, p.key, p.chain);
    if ((refusal = growth_refusal(growth))) return {};
    return patched;
}

HttpResponse patch_chain_nodes(HubConfig& config, const UdpSocket& control, const HubInventory& inventory,
                               const std::string& node_id, const json& patch) {
    std::optional<HttpResponse> refusal;
    std::vector<PatchedChain> patched;
    const HubConfig::Commit done = config.edit(
        [&](HubConfig::Content& c) {
            patched = patched_chains(c, node_id, patch, refusal);
            if (refusal) return HubConfig::Drafted::refused;
            for (const PatchedChain& p : patched) c.set_effect_chain(p.receiver_uuid, p.key, p.chain);
            return HubConfig::Drafted::changed;
        },
        // Receivers are told only what the file holds.
        [&](const std::function<void()>& hold) {
            hold();
            for (const PatchedChain& p : patched) send_effect_chain(control, inventory, p.receiver_uuid, p.key, p.chain);
        });
    if (auto answer = commit_refusal(done, refusal)) return *answer;
    return json_answer(200, {{"mirrors", patched.size()}, {"ok", true}});
}

}  // namespace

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

        std::optional<HttpResponse> refusal;
        EffectChain stored;
        const HubConfig::Commit done = config.edit(
            [&](HubConfig::Content& c) {
                stored = chain;
                keep_group_contents(stored, c.effect_chain(receiver.value, key.value));
                // The contents kept may take the chain past the nodes it may hold.
                refusal = joined_chain_refusal(stored);
                if (!refusal) {
                    StoreGrowth growth(c);
                    growth.set_chain(receiver.value, key.value, stored);
                    refusal = growth_refusal(growth);
                }
                if (refusal) return HubConfig::Drafted::refused;
                if (stored.nodes.empty()) c.remove_effect_chain(receiver.value, key.value);
                else c.set_effect_chain(receiver.value, key.value, stored);
                return HubConfig::Drafted::changed;
            },
            [&](const std::function<void()>& hold) {
                hold();
                // Such a key was never sent, so the receiver holds nothing to clear. An empty
                // chain is sent too: it clears the receiver's chain for that key.
                if (!bad_key) send_effect_chain(control, inventory, receiver.value, key.value, stored);
            });
        if (auto answer = commit_refusal(done, refusal)) return *answer;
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
        // The pair only tells the pool from the chains: a chain node is patched wherever it is mirrored.
        if (receiver.value.empty() && key.value.empty()) return patch_floating_node(config, node_id.value, *patch);
        return patch_chain_nodes(config, control, inventory, node_id.value, *patch);
    };
}

}  // namespace ks
