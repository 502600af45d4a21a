#pragma once
// Effect chains on their way to receivers: chain-group nodes are flattened into their inner nodes
// (the receiver only ever runs plain effect nodes) and each chain goes out as one HUB_EFFECTS.

#include <optional>
#include <string>
#include <vector>

#include "common/net/udp_socket.h"
#include "effects/effect_chain.h"
#include "hub/chain_key.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"

namespace ks {


// The chain with every group node replaced by its inner nodes ("__g_<group>_<inner>") and the
// edges rewired through them; every edge loses its output channel.
EffectChain inline_chain_groups(const EffectChain& chain);

// What became of one chain push.
enum class ChainPush {
    sent,           // handed to the socket
    not_reachable,  // no known receiver with a push address by that UUID
    too_large,      // does not fit one datagram (reported on standard error); never sent to anyone
    bad_key,        // the chain key cannot be addressed (reported on standard error); never sent
};

// A chain as HUB_EFFECTS carries it: the placement of its key, its text with the groups inlined,
// whether the receiver runs it (a chain without nodes is taken as removing the placement's), and
// `fault` bad_key or too_large when it cannot be sent (else `sent`).
struct ChainWire {
    KSChainSlot slot;
    std::string json;
    bool runs = false;
    ChainPush fault = ChainPush::sent;
};
ChainWire chain_wire(const std::string& key, const EffectChain& chain);

// Sends the flattened chain to a known receiver.
ChainPush send_effect_chain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                            const std::string& key, const EffectChain& chain);
// send_effect_chain(...) == ChainPush::sent.
bool push_effect_chain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                       const std::string& key, const EffectChain& chain);

// A chain that no receiver can be sent: it does not fit one datagram or its key is malformed.
struct UnsentChain {
    std::string receiver_uuid;
    std::string key;
    ChainPush why = ChainPush::too_large;
    bool operator==(const UnsentChain&) const = default;
};
// Adds the chain to `unsent` when `result` is too_large or bad_key.
void note_unsent(ChainPush result, const std::string& receiver_uuid, const std::string& key,
                 std::vector<UnsentChain>& unsent);

// Every chain of every route, routes in store order, chains in key order; returns those too large
// to send.
std::vector<UnsentChain> push_all_effect_chains(const UdpSocket& sock, const HubConfig& config,
                                                const HubInventory& inv);

// One complete run of floating effect nodes: from a node with a sender hint and no previous
// node, along the "next" hints, to a node with a receiver hint. The nodes have their hints cleared.
struct PendingChainJob {
    std::string receiver;
    std::string sender;
    std::vector<EffectNode> nodes;
};
// The complete runs of the floating pool, in the order of their first nodes. Runs that break off,
// loop or never name a receiver are left out.
std::vector<PendingChainJob> complete_pending_runs(const std::vector<EffectNode>& pool);

// Turns every complete run into the chain of its receiver under its sender's key (the sender
// becomes the route's primary, the former primary a further sender) and takes its nodes out of
// the pool, as one edit (HubConfig::edit); once the file holds it, pushes every assignment and the
// new chains. Nothing changes when no run is complete.
struct ResolvedChains {
    HubConfig::Commit commit;
    std::vector<UnsentChain> unsent;  // the new chains that were too large to send
};
ResolvedChains resolve_pending_chains(const UdpSocket& sock, HubConfig& config, const HubInventory& inv);

}  // namespace ks
