#pragma once
// The hub's UDP control loop: every datagram on the control port. Node reports feed the
// inventory and become live-meter frames; a register is answered with the list of other hubs and,
// by the hub that knows it leads, with the node's assignment, effect chains and levels (which
// repairs any lost push); a status from a node the hub does not know asks it to register; what a
// node says it applies (HUB_APPLIED) goes to the convergence, which sends again what differs from
// what this hub holds (NodeConvergence), and what the convergence makes of it goes on the node's
// inventory record, for the status; hellos and syncs from other hubs go to the election state
// and the configuration store. The hub that knows it leads tells every node it knows so about once
// a second (HUB_LEAD), and once, as it lets go, that it no longer does.
//
// handle_control_datagram takes one datagram with its source address, so it can be tested with
// made-up addresses; run_control_loop is the thread body around it.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"
#include "common/net/udp_socket.h"
#include "hub/hub_replica.h"
#include "hub/meter_board.h"
#include "hub/node_convergence.h"

namespace ks {

class HubConfig;
class HubHA;
class HubInventory;
class WsHub;
struct EndpointRecord;

struct ControlLoop {
    ControlLoop(const UdpSocket& sock, HubInventory& inventory, HubConfig& config, HubHA& ha, WsHub& ws);

    const UdpSocket& sock;
    HubInventory& inventory;
    HubConfig& config;
    HubHA& ha;
    WsHub& ws;
    // The latest meter readings, published to the browsers by the meters thread.
    MeterBoard meters;
    // The leader's configuration, taken in by a standby.
    ReplicaIntake replica;
    // What each node applies, brought to what this hub holds while it leads.
    NodeConvergence convergence;
    // The nodes the routes name, as of the store's change count `routed_at` (the control loop's
    // own: it asks only when the node table is full).
    std::set<std::string> routed;
    uint64_t routed_at = ~uint64_t{0};
    // Whether this hub knew it leads at the last look: only then does it push to nodes.
    bool pushing = false;
    // When the nodes are told next that this hub leads.
    std::chrono::steady_clock::time_point next_lead_told{};
    // The other hubs as of the last look, which the nodes have been told of.
    std::vector<sockaddr_in> hubs_told;
    // When a failed save is tried again next.
    std::chrono::steady_clock::time_point next_save_try{};
};

// How often a configuration that could not be saved is tried again.
inline constexpr std::chrono::seconds kSaveRetryInterval{2};
// How often the hub that leads tells its nodes so (HUB_LEAD), well within the time a node keeps
// a claim (HubLeadChoice::kClaimLifetime).
inline constexpr std::chrono::milliseconds kLeadToldEvery{1000};
// A node whose status came within this long counts as heard (HUB_LEAD's hears_you).
inline constexpr int64_t kHearsNodeMs = 2000;

void handle_control_datagram(ControlLoop& loop, const uint8_t* data, size_t len, const sockaddr_in& from);
// Between batches: when this hub has just come to know it leads (its start-up listening, or the
// one after it was held up, is over and no other hub leads, or the leader fell silent), every
// node it knows is told so and then sent what it plays, its effect chains and its levels, as this
// hub's configuration holds them; when it has just let go, every node it knows is told that it no
// longer leads, so that they follow the hub that does at once.
void push_on_taking_the_lead(ControlLoop& loop);
// Between batches, while this hub knows it leads: every kLeadToldEvery, every node it knows is
// told so (HUB_LEAD, with whether this hub hears it, how many hubs stand by for this one and when
// its configuration was last edited).
void tell_nodes_this_hub_leads(ControlLoop& loop);
// The HUB_LEAD for one node.
KSHubLeadBody lead_for_node(const ControlLoop& loop, const EndpointRecord& node, bool leads);

// Between batches: when another hub has come to be known since the last look, every node this hub
// knows is sent the hub list at once, so that it reports to that hub too (and registers with it
// when asked) before this one may fail, rather than at its next register, up to 30 s away.
void tell_nodes_of_new_hubs(ControlLoop& loop);
// Between batches: while the configuration is not all on disk (a save failed), one more save
// every kSaveRetryInterval, so that it is written once the disk takes it again, edits or none.
void save_again_after_a_failure(ControlLoop& loop);

// Receives until `running` is cleared (250 ms receive time-out), taking a burst of waiting
// datagrams with one call.
void run_control_loop(ControlLoop& loop, const std::atomic<bool>& running);

// The HUB_LIST for a node at `node`: the first eight peers. A node that is not on loopback never
// gets a loopback address: a peer heard there runs on this machine and is listed at this
// machine's address toward the node (left out when there is none).
KSHubListBody hub_list_for_node(const std::vector<sockaddr_in>& peers, const sockaddr_in& node);

}  // namespace ks
