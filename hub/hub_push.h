#pragma once
// The hub's pushes to its nodes: control values, assignments, record commands and effect chains.
// Each looks the node up in the inventory and sends one datagram from the control socket to the
// node's reporter address (the source of its latest reports). Fire and forget: true (or the entry
// count) means the datagram was handed to the socket.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"
#include "common/net/udp_socket.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"

namespace ks {

bool push_control_full(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, KSHubControlOp op,
                       uint16_t value, const std::string& source_uuid);
bool push_select_device(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, uint16_t index);
bool push_set_mute(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, bool muted);
bool push_set_gain(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, uint16_t gain);
bool push_set_input_gain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                         const std::string& source_uuid, uint16_t gain);
bool push_set_input_mute(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                         const std::string& source_uuid, bool muted);
bool push_set_input_pan(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                        const std::string& source_uuid, uint16_t pan);

// The record command JSON: "node", "path", "session", "tap" always, "node_id" when not empty.
std::string record_command_json(const std::string& path, const std::string& session, const std::string& node,
                                const std::string& tap, const std::string& node_id);

bool push_record(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, int channel,
                 int out_channel, uint8_t op, uint64_t start_unix_ns, const std::string& path,
                 const std::string& session, const std::string& node, const std::string& tap, uint8_t fx_tap_flag,
                 const std::string& source_uuid, const std::string& node_id);

// The node's push address: known, with a dotted IPv4 `ip` and a non-zero `push_port`.
bool push_address(const HubInventory& inv, const std::string& node_uuid, EndpointRecord& record, sockaddr_in& to);

// Whether a node of the wire role `role` acts on the control `op`: a sender on its device, gain
// and mute, a receiver on every control (a source's levels are a receiver's); no other node on any.
// The control pushes send nothing else, and a level is kept only for a node that acts on it.
bool takes_control(uint8_t role, KSHubControlOp op);

}  // namespace ks

namespace ks {

// The assignment of the receiver at `to` from its route (null: it has none): channel taps first,
// then the primary sender, then the further senders; duplicates and unreachable senders skipped; a
// sender the inventory does not hold is given at the address the configuration kept for it; at
// most 8 entries. Nothing when the route names senders and none can be reached: the receiver then
// keeps what it plays rather than going silent.
std::optional<KSHubAssignmentBody> assignment_for(const HubConfig& config, const HubInventory& inv,
                                                  const std::string& receiver_uuid, const Route* route,
                                                  const sockaddr_in& to);
// Sends the receiver its assignment_for. Returns the number of entries sent (0 also when nothing
// was sent).
int push_assignment(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv,
                    const std::string& receiver_uuid);
// push_assignment for every receiver of the inventory.
void push_assignments_to_all(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv);

// A level the hub sent to a node (an empty `source` for the node's own), kept in memory under the
// UUIDs in their stored form, so the node's next register sends it again. Every path that sends a
// level keeps it through here. True when the store changed; the caller writes the file (at once,
// or coalesced when levels come as fast as a fader moves). Text that is not a UUID is not kept.
bool keep_level(HubConfig& config, const std::string& node_uuid, const std::string& source_uuid,
                HubConfig::Level level, uint16_t value);

// Sends the node every level the configuration holds for it (output gain and mute, each source's
// gain, pan and mute): a node that restarted, or a hub that took over, plays at the levels the
// operator left. How many controls were sent.
int push_node_levels(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv,
                     const std::string& node_uuid);

// The levels the configuration holds for a node, as HUB_LEVELS carries them: a level it holds no
// value for at its default; a receiver's sources, none for any other node (it takes no source's
// control, see takes_control).
KSLevels held_levels(const HubConfig::NodeLevels* levels, uint8_t role);
// Sends the node all its levels at once (HUB_LEVELS): those not listed go back to their default.
bool push_levels(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, const KSLevels& levels);
// Tells a receiver which placements' chains it keeps (HUB_CHAIN_KEYS): it drops every other.
bool push_chain_keys(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                     std::vector<KSChainSlot> slots);
// Tells the node at `to` whether this hub leads (HUB_LEAD).
void push_lead(const UdpSocket& sock, const sockaddr_in& to, const KSHubLeadBody& lead);

}  // namespace ks
