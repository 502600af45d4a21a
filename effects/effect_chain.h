#pragma once
// The effect chain model shared by the hub and the receiver: a graph of effect nodes joined by
// directed edges from "__sender__" (the chain's input) to "__receiver__" (its output), and its
// JSON form. Plain data: no threads, locks or audio state, and no check of ids or wiring.
//
// Usage:
//     ks::EffectChain chain;
//     std::string error;
//     if (!ks::parse_effect_chain(nlohmann::json::parse(text), chain, error))
//         reject(error);                       // wrong shape or a wrongly typed parameter
//     nlohmann::json out;
//     chain.to_json(out);                      // {"edges":[...],"nodes":[...]}
//     std::string wire = out.dump();           // keys ascending, floats as exact float values
//
// Reading is lenient (unknown keys ignored) and writing complete (every key of the live block,
// defaults included). Each key is read in one of three forms:
// - guarded: used only when present and of the expected kind (a number excludes booleans);
//   otherwise the member keeps its value, silently;
// - defaulted: absent sets the block's fixed default; present is converted, where numbers
//   take any number or a boolean (1/0), floats truncate toward zero into integers, negatives
//   wrap into unsigned members; any other kind throws nlohmann::json::type_error 302;
// - strict: absent leaves the member; present is converted as in the defaulted form.
// The throwing members (`EffectChain::from_json`, `EffectNode::from_json`) leave their target
// partly filled on a type error; the `parse_*` functions below catch it, leave the target as
// it was and return the message, so a wrongly typed value can be rejected as invalid input.

#include <cstdint>
#include <string>
#include <vector>

#include "effects/effect_blocks.h"

namespace ks {

inline constexpr const char* kChainInput = "__sender__";
inline constexpr const char* kChainOutput = "__receiver__";

struct EffectEdge {
    std::string from;      // a node_id or "__sender__"
    std::string to;        // a node_id or "__receiver__"
    int32_t to_channel = -1;  // into "__receiver__": -1 the main mix, >= 0 that output channel

    // Fills the edge from an edge object ("from", "to", "to_channel", or the older "to_pair"
    // counting stereo pairs); true when both ends are non-empty. Never throws.
    bool from_json(const json& j);
    bool operator==(const EffectEdge&) const = default;
};

struct EffectNode {
    std::string node_id;
    uint8_t type = effect_type::none;
    bool bypassed = false;
    double pos_x = 0.0;  // editor canvas position
    double pos_y = 0.0;
    GainEffect gain;
    PanEffect pan;
    HardLimiterEffect hard_limiter;
    CompressorEffect compressor;
    ParametricEQEffect parametric_eq;
    NoiseGateEffect noise_gate;
    DeEsserEffect de_esser;
    DelayEffect delay;
    ReverbEffect reverb;
    SaturatorEffect saturator;
    DynamicsEffect dynamics;
    MultibandCompressorEffect multiband;
    PatchPointEffect patch_point;
    ChainGroupEffect chain_group;
    AuHostEffect au_host;
    NormalizeEffect normalize;
    DeClickEffect de_click;
    NoiseRemovalEffect noise_removal;
    MonoEffect mono;
    // Wiring hints of a floating node; stored, read and written only.
    std::string pending_sender_uuid;
    std::string pending_receiver_uuid;
    std::string pending_prev_node_id;
    std::string pending_next_node_id;

    // Updates the node in place from one flat node object. A non-object or empty object
    // changes nothing. "node_id", "bypassed" and "type" are strict; an unknown type name keeps
    // the type. Throws nlohmann::json::type_error for wrongly typed strict or defaulted keys.
    void from_json(const json& j);
    // Adds the node's keys to `j` (null becomes an object); the live block's keys for types 1-19.
    void to_json(json& j) const;
    // Reads the live type's block from `j` (as `from_json` does after matching "type").
    void read_block(const json& j);
    bool operator==(const EffectNode&) const = default;
};

struct EffectChain {
    std::vector<EffectNode> nodes;
    std::vector<EffectEdge> edges;

    // Replaces the content. A bare array is a linear chain of nodes; an object gives "nodes"
    // and "edges" (an object without an "edges" array is linear too). False, with an empty
    // chain, when the value is neither an array nor an object. Throws like EffectNode::from_json.
    bool from_json(const json& j);
    // Replaces `j` by {"edges": [...], "nodes": [...]}.
    void to_json(json& j) const;
    // Replaces the edges by "__sender__" -> each node in list order -> "__receiver__".
    void materialize_array_edges();
    bool operator==(const EffectChain&) const = default;
};

// Non-throwing readers: true with `out` replaced on success; false with `out` untouched and
// `error` set (the library's type error text, or the shape problem) otherwise. A chain must be
// an array or an object; a node value that is not an object reads as a default node, as with
// `EffectNode::from_json` on a fresh node.
bool parse_effect_chain(const json& j, EffectChain& out, std::string& error);
bool parse_effect_node(const json& j, EffectNode& out, std::string& error);

// Applies an editor's patch to one node: "bypassed", "pos_x", "pos_y" and the four pending
// hints when present with the right kind (else ignored), then the keys of the node's own type
// as its block reader takes them. Never changes "node_id" or "type". For the hosted plug-in and
// noise removal, keys absent from the patch keep their values (the parameter list and the
// noise profile are replaced only by an array). Throws nlohmann::json::type_error like the
// block readers; the second form catches it, leaves the node as it was and returns false.
void apply_effect_node_patch(EffectNode& node, const json& patch);
bool apply_effect_node_patch(EffectNode& node, const json& patch, std::string& error);

}  // namespace ks
