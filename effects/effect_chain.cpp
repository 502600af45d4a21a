/*
 * Reads and writes the effect chain model as JSON: edges, single nodes, whole chains, and the
 * editor's patches. A node keeps one parameter block per effect type, and with_live_block picks
 * the block that matches the node's type code, so reading, writing and patching touch only that
 * block. A chain comes either from a bare array of nodes, whose edges are then rebuilt as a
 * straight line from the input to the output, or from an object with "nodes" and "edges". The
 * non-throwing wrappers work on a fresh node or chain, or on a copy of the patched node, and
 * assign it to the caller's target only when no json exception was thrown.
 */
#include "effects/effect_chain.h"

#include "effects/block_readers.h"
#include "effects/json_read.h"

namespace ks {

using jr::find;
using jr::guarded;

// ---- edge ----

bool EffectEdge::from_json(const json& j) {
    if (!j.is_object()) return false;
    guarded(j, "from", from);
    guarded(j, "to", to);
    // "to_channel" wins over "to_pair". When neither is an integer, to_channel keeps its prior
    // value, which is -1 on a fresh edge. Any negative channel becomes -1, the main mix.
    if (const json* v = find(j, "to_channel"); v && v->is_number_integer()) {
        int32_t ch = jr::to_int32(*v);
        to_channel = ch < 0 ? -1 : ch;
    } else if (const json* p = find(j, "to_pair"); p && p->is_number_integer()) {
        // Older form counting stereo pairs: the pair's first channel.
        int32_t pair = jr::to_int32(*p);
        // The doubling is done unsigned so it cannot overflow signed arithmetic; a result above
        // the int32 maximum converts to a negative number and is caught by ch < 0. Example: pair 3
        // gives channel 6; pair 2^30 gives 2^31, which turns negative and ends as -1.
        int32_t ch = static_cast<int32_t>(static_cast<uint32_t>(pair) * 2u);
        to_channel = (pair < 0 || ch < 0) ? -1 : ch;
    }
    // A false result makes EffectChain::from_json drop the edge.
    return !from.empty() && !to.empty();
}

// ---- node ----

namespace {

// Calls `f` with the live block of `node` (const or not); nothing for type 0 or above 19.
template <class Node, class F>
void with_live_block(Node& n, F&& f) {
    // Type codes with no case, none and unknown codes, get no call, so such nodes read and write
    // no parameters at all.
    switch (n.type) {
        case effect_type::gain: f(n.gain); break;
        case effect_type::pan: f(n.pan); break;
        case effect_type::hard_limiter: f(n.hard_limiter); break;
        case effect_type::compressor: f(n.compressor); break;
        case effect_type::parametric_eq: f(n.parametric_eq); break;
        case effect_type::noise_gate: f(n.noise_gate); break;
        case effect_type::de_esser: f(n.de_esser); break;
        case effect_type::delay: f(n.delay); break;
        case effect_type::reverb: f(n.reverb); break;
        case effect_type::saturator: f(n.saturator); break;
        case effect_type::patch_point: f(n.patch_point); break;
        case effect_type::chain_group: f(n.chain_group); break;
        case effect_type::dynamics: f(n.dynamics); break;
        case effect_type::multiband_compressor: f(n.multiband); break;
        case effect_type::au_host: f(n.au_host); break;
        case effect_type::normalize: f(n.normalize); break;
        case effect_type::de_click: f(n.de_click); break;
        case effect_type::noise_removal: f(n.noise_removal); break;
        case effect_type::mono: f(n.mono); break;
        default: break;
    }
}

}  // namespace

void EffectNode::read_block(const json& j) {
    // The generic lambda is instantiated for every block type, so each block type must offer
    // from_json(const json&).
    with_live_block(*this, [&](auto& block) { block.from_json(j); });
}

void EffectNode::from_json(const json& j) {
    // The empty object returns before anything is read, so even node_id stays as it was.
    if (!j.is_object() || j.empty()) return;
    jr::strict(j, "node_id", node_id);
    jr::strict(j, "bypassed", bypassed);
    guarded(j, "pos_x", pos_x);
    guarded(j, "pos_y", pos_y);
    guarded(j, "pending_sender_uuid", pending_sender_uuid);
    guarded(j, "pending_receiver_uuid", pending_receiver_uuid);
    guarded(j, "pending_prev_node_id", pending_prev_node_id);
    guarded(j, "pending_next_node_id", pending_next_node_id);
    // An absent or unknown "type" returns before any block is read, keeping the previous type and
    // parameters. type is set before read_block, so the block read is the new type's block.
    const json* t = find(j, "type");
    if (t == nullptr) return;
    uint8_t code = effect_type_code(jr::to_string(*t));
    if (code == effect_type::none) return;
    type = code;
    read_block(j);
}

void EffectNode::to_json(json& j) const {
    j["node_id"] = node_id;
    j["bypassed"] = bypassed;
    j["pos_x"] = pos_x;
    j["pos_y"] = pos_y;
    // Empty hints write no key, and reading an absent key leaves the member unchanged, so empty
    // hints round-trip.
    if (!pending_sender_uuid.empty()) j["pending_sender_uuid"] = pending_sender_uuid;
    if (!pending_receiver_uuid.empty()) j["pending_receiver_uuid"] = pending_receiver_uuid;
    if (!pending_prev_node_id.empty()) j["pending_prev_node_id"] = pending_prev_node_id;
    if (!pending_next_node_id.empty()) j["pending_next_node_id"] = pending_next_node_id;
    with_live_block(*this, [&](const auto& block) { block.to_json(j); });
}

// ---- chain ----

void EffectChain::materialize_array_edges() {
    // Ids are copied as they stand. Example: nodes a and b give __sender__→a, a→b, b→__receiver__,
    // while zero nodes give the single edge __sender__→__receiver__.
    edges.clear();
    std::string prev = kChainInput;
    for (const EffectNode& n : nodes) {
        edges.push_back({prev, n.node_id, -1});
        prev = n.node_id;
    }
    edges.push_back({prev, kChainOutput, -1});
}

bool EffectChain::from_json(const json& j) {
    // Clearing first means a false return leaves an empty chain, and a throw midway leaves only
    // the nodes read so far.
    nodes.clear();
    edges.clear();
    auto read_nodes = [this](const json& arr) {
        for (const json& el : arr) {
            EffectNode n;
            // Every element is appended, even one that is not an object and reads as a default
            // node, so the node count equals the array length.
            n.from_json(el);
            nodes.push_back(std::move(n));
        }
    };
    if (j.is_array()) {
        read_nodes(j);
        materialize_array_edges();
        return true;
    }
    if (!j.is_object()) return false;
    if (const json* arr = find(j, "nodes"); arr && arr->is_array()) read_nodes(*arr);
    const json* arr = find(j, "edges");
    // Only a missing or non-array "edges" gives the linear wiring; a present but empty array
    // leaves the chain with no edges.
    if (arr == nullptr || !arr->is_array()) {
        // Written before chains had edges: a linear chain.
        materialize_array_edges();
        return true;
    }
    for (const json& el : *arr) {
        EffectEdge e;
        // Edges are not checked against the node ids; only edges with an empty or missing end are
        // dropped.
        if (e.from_json(el)) edges.push_back(std::move(e));
    }
    return true;
}

void EffectChain::to_json(json& j) const {
    j = json::object();
    json n = json::array();
    for (const EffectNode& node : nodes) {
        json o;
        node.to_json(o);
        n.push_back(std::move(o));
    }
    json e = json::array();
    for (const EffectEdge& edge : edges) {
        json o = {{"from", edge.from}, {"to", edge.to}};
        // -1 is left out, so reading the edge back restores the default -1; the older "to_pair" is
        // never written.
        if (edge.to_channel >= 0) o["to_channel"] = static_cast<int64_t>(edge.to_channel);
        e.push_back(std::move(o));
    }
    j["nodes"] = std::move(n);
    j["edges"] = std::move(e);
}

// ---- non-throwing readers and patches ----

bool parse_effect_chain(const json& j, EffectChain& out, std::string& error) {
    // Checked up front because from_json would otherwise return false with no message.
    if (!j.is_array() && !j.is_object()) {
        error = std::string("effect chain must be an array or an object, not ") + j.type_name();
        return false;
    }
    EffectChain chain;
    try {
        chain.from_json(j);
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    out = std::move(chain);
    return true;
}

bool parse_effect_node(const json& j, EffectNode& out, std::string& error) {
    EffectNode node;
    try {
        // A fresh node means keys the reader leaves alone fall back to defaults, not to the values
        // already in out.
        node.from_json(j);
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    out = std::move(node);
    return true;
}

void apply_effect_node_patch(EffectNode& node, const json& patch) {
    if (!patch.is_object()) return;
    // node_id and type are never taken from a patch.
    guarded(patch, "bypassed", node.bypassed);
    guarded(patch, "pos_x", node.pos_x);
    guarded(patch, "pos_y", node.pos_y);
    guarded(patch, "pending_sender_uuid", node.pending_sender_uuid);
    guarded(patch, "pending_receiver_uuid", node.pending_receiver_uuid);
    guarded(patch, "pending_prev_node_id", node.pending_prev_node_id);
    guarded(patch, "pending_next_node_id", node.pending_next_node_id);
    switch (node.type) {
        // The hosted plug-in and noise removal use dedicated patch readers; every other type goes
        // through its block's full reader, as on a node read.
        case effect_type::au_host: detail::patch_au_host(node.au_host, patch); break;
        case effect_type::noise_removal: detail::patch_noise_removal(node.noise_removal, patch); break;
        default: node.read_block(patch); break;
    }
}

bool apply_effect_node_patch(EffectNode& node, const json& patch, std::string& error) {
    // Patching a copy keeps a throw midway from leaving node half changed, at the cost of copying
    // every block.
    EffectNode copy = node;
    try {
        apply_effect_node_patch(copy, patch);
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    node = std::move(copy);
    return true;
}

}  // namespace ks
