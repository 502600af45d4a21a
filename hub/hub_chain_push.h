#pragma once
// Effect chains on their way to receivers: chain-group nodes are flattened into their inner nodes
// (the receiver only ever runs plain effect nodes) and each chain goes out as one HUB_EFFECTS.

#include <optional>
#include <string>
#include <vector>

#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "effects/effect_chain.h"
#include "hub/chain_key.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"

namespace ks {


// The chain with every group node replaced by its inner nodes ("__g_<group>_<inner>") and the
// edges rewired through them; every edge loses its output channel.
EffectChain inline_chain_groups(const EffectChain& chain);

// The chain's text as a receiver is sent it: its groups flattened, compact JSON.
std::string chain_push_text(const EffectChain& chain);
// A receiver is sent each chain in one message (HUB_EFFECTS), which carries at most this much of
// its text: the store keeps no chain longer than that (see store_bounds.h).
inline constexpr size_t kMaxChainPushBytes = hub_wire::effects::max_json;
// Why the store may not keep `chain` as the chain `key` of `receiver_uuid`: one message to the
// receiver cannot carry it (the text names the chain, its size and what a message carries);
// nothing when one can.
std::optional<std::string> chain_push_fault(const std::string& receiver_uuid, const std::string& key,
                                            const EffectChain& chain);

// What became of one chain push.
enum class ChainPush {
    sent,           // handed to the socket
    not_reachable,  // no known receiver with a push address by that UUID
    too_large,      // does not fit one datagram (reported on standard error); never sent to anyone.
                    // The store keeps no such chain (chain_push_fault), so only a fault of the hub's
                    // own gets this
    bad_key,        // the chain key cannot be addressed (reported on standard error); never sent.
                    // The store keeps no such key either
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

// Every chain of every route, routes in store order, chains in key order; returns those that could
// not be sent (none, for what the store keeps; each is also said on standard error).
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

// A complete run that stays in the pool, since its route cannot take it.
struct RunLeft {
    std::string receiver_uuid;
    std::string sender_uuid;
    std::string why;
    bool past_bound = false;  // a section's bound, or what one message to the receiver carries
};
// Turns every complete run into the chain of its receiver under its sender's key (the sender
// becomes the route's primary, the former primary a further sender) and takes its nodes out of
// the pool, as one edit (HubConfig::edit); once the file holds it, pushes every assignment and the
// new chains. Nothing changes when no run is complete; a run its route cannot take (a hint that is
// not a UUID, an eighth further sender, a chain the rules or the bounds refuse, one that one
// message to the receiver would not carry: store_bounds.h) stays in the pool, said in `left`.
struct ResolvedRuns {
    HubConfig::Commit commit;
    size_t made = 0;  // runs that became chains
    std::vector<RunLeft> left;
};
ResolvedRuns resolve_pending_chains(const UdpSocket& sock, HubConfig& config, const HubInventory& inv);

}  // namespace ks
