#pragma once
// What the hub keeps of an effect node or chain, by the same rules whichever way it comes in: a
// route that takes a chain, a group or a node refuses it (400), an imported document is refused,
// the file at load and a leader's replica leave it out with a line. Every node has a node_id of at
// most kMaxNodeIdBytes, a type of effect, a canvas position within range and parameters within
// their ranges, and so has every node of the groups it holds, however deep they nest, whose members
// are each of the kind the hub writes them with (effect_kinds.h; a chain or node as posted is held
// to that before it is read, the groups' inner chains here); groups nest
// at most kMaxGroupDepth deep, and a chain holds at most kMaxChainNodes nodes, its groups' nodes
// included.
//
//   if (std::optional<std::string> fault = ks::effect_chain_fault(chain)) return error_answer(400, *fault);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "effects/effect_chain.h"

namespace ks {

// A group in a group in a group in a group: deeper than any chain preset a dashboard makes.
inline constexpr size_t kMaxGroupDepth = 4;
// Far more than one receiver's chain can be sent with (a datagram of some two kilobytes).
inline constexpr size_t kMaxChainNodes = 1024;
// The longest label of a node, in bytes: a label is cut to it on a character boundary.
inline constexpr size_t kMaxLabelBytes = 64;

// The text for a canvas position out of range: "<what> must be finite and within -100000..100000".
std::string canvas_limit_text(std::string_view what);
// Why a record or effect node id may not be kept (longer than kMaxNodeIdBytes: the layout keeps
// positions under such ids); nothing for one that may.
std::optional<std::string> node_id_length_fault(const std::string& node_id);

// Whether a node must name its type. The routes refuse a node without one; a file written by an
// older hub may hold one, which is kept as it was. A type that is named must be known either way.
enum class TypeRule { required, known_when_named };

// The first fault of the node (of a group: of its inner chain too), as the text that names it and
// the groups it lies in ("\"gain_db\" must be within -24..24 (node \"x\") in group \"g\"");
// nothing when there is none. A node read without its JSON form counts as naming no type.
std::optional<std::string> effect_node_fault(const EffectNode& node, TypeRule rule = TypeRule::required);
std::optional<std::string> effect_chain_fault(const EffectChain& chain, TypeRule rule = TypeRule::required);

}  // namespace ks
