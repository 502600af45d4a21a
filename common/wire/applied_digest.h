#pragma once
// Digests of what hubs set on a node, computed the same way on both sides: a node reports the
// digests of what it applies (HUB_APPLIED), and the hub that leads computes them of what it holds
// for that node, so that it knows, without either listing it all, whether the node plays what it
// holds (hub/node_convergence.h). One digest per kind, so that only what differs is sent again:
//
//   assignment   the last HUB_ASSIGNMENT the node took, as the hub builds it (target left out)
//   levels       its own gain and mute, and each source's gain, pan and mute that is not at its
//                default (a level at its default counts as not set)
//   chains       each placement's effect chain, as the hash of the chain's text in HUB_EFFECTS
//
// A digest is never 0: a node that has taken no assignment yet reports 0, which no assignment
// matches.
//
//   const uint64_t d = ks::levels_digest(levels);

#include <cstdint>
#include <map>
#include <string_view>

#include "common/wire/hub_messages.h"

namespace ks {

uint64_t assignment_digest(const KSHubAssignmentBody& assignment);
uint64_t levels_digest(const KSLevels& levels);
// The hash of a chain's text as HUB_EFFECTS carries it.
uint64_t chain_text_hash(std::string_view json);
// `chains`: the hash of each placement's chain text (a placement without a chain is not listed).
uint64_t chains_digest(const std::map<KSChainSlot, uint64_t>& chains);

}  // namespace ks
