#pragma once
// The JSON kind of every member of an effect node and chain, as the hub takes them: a member the
// node's writer gives (or leaves out only while it holds nothing) must come with the kind the
// writer gives it. The model's readers are lenient: a member of another kind keeps the member's
// value, or a boolean counts as 1 or 0, so "gain_db": "-inf" would be stored and played as the
// default gain. Numbers of every form are one kind; a boolean, a text or null is no number. A
// member the node keeps in an integer (a hosted plug-in's codes, a noise profile's FFT size, an
// edge's output channel) must be a JSON integer, no fraction or exponent, within what it can keep:
// 2.5 or 1e19 would be kept as another number. Keys the node's type does not read are not looked at.
//
//   if (std::optional<std::string> fault = ks::effect_chain_kind_fault(posted))
//       return error_answer(400, *fault);       // "\"gain_db\" must be a number (node \"n1\")"
//
// Each names the first member of the wrong kind, list members as "bands[2].q", the node as range
// faults name it. The inner chain of a group is looked at only to be an object: its nodes are
// checked as nodes of that inner chain, by whoever walks the groups.

#include <optional>
#include <string>

#include "effects/effect_chain.h"

namespace ks {

// A node object as posted; nothing for a value that is no object (the reader makes it a node
// without an id, refused as such).
std::optional<std::string> effect_node_kind_fault(const json& node);
// A patch of `node` (see apply_effect_node_patch): its members against the kinds of the node's type.
std::optional<std::string> effect_patch_kind_fault(const json& patch, const EffectNode& node);
// A chain as posted, a list of nodes or an object with "nodes" and "edges" lists: each node as
// above, each edge's "from" and "to" texts and its "to_channel" (-1..31) or older "to_pair"
// (-1..15) integers. Nothing for a value that is neither (the chain reader refuses it).
std::optional<std::string> effect_chain_kind_fault(const json& chain);

}  // namespace ks
