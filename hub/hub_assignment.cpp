#include <algorithm>
#include <tuple>

#include "hub/hub_addresses.h"
#include "hub/hub_config.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

// The entries of one receiver's assignment. A sender the hub has not heard report since it started
// (a restart, a standby taking over) is given at the address the configuration kept for it: a
// receiver playing it goes on doing so. Senders at a loopback address run on the hub's machine:
// a receiver elsewhere is given the hub's address toward it instead (the sender's sockets listen
// on every interface), or none when the hub has no such address.
class AssignmentBuilder {
public:
    AssignmentBuilder(const HubConfig& config, const HubInventory& inv, const sockaddr_in& receiver)
        : config_(config), inv_(inv), receiver_(receiver) {}

    void add(const std::string& sender, int channel, int output) {
        if (body.entries.size() >= hub_wire::assignment::max_entries) return;
        auto key = std::make_tuple(sender, channel, output);
        if (std::find(added_.begin(), added_.end(), key) != added_.end()) return;
        HubConfig::SenderAddress at;
        if (!address_of(sender, at)) return;
        std::string ip = at.ip;
        if (is_loopback_ip(ip) && !is_loopback_ip(ipv4_text(receiver_))) {
            ip = this_machine();
            if (ip.empty()) return;
        }
        body.entries.push_back({ip, at.port, field(channel), field(output)});
        added_.push_back(key);
    }

    KSHubAssignmentBody body;

private:
    // A sender goes by the address it registers and reports from; one whose address is not
    // confirmed yet (it has only registered there: a node that has just started, or anyone who sent
    // a register under its UUID; or its reports moved there and its register is still to come) is
    // not played there, and meanwhile stays where the configuration kept it, if anywhere.
    bool address_of(const std::string& sender, HubConfig::SenderAddress& at) const {
        EndpointRecord s;
        if (inv_.find(sender, &s) && address_confirmed(s)) {
            if (!is_role(s.role, KSRole::SENDER) || s.ip.empty() || s.node_port == 0) return false;
            at = {s.ip, s.node_port};
            return true;
        }
        const std::optional<HubConfig::SenderAddress> kept = config_.sender_address(sender);
        if (!kept) return false;
        at = *kept;
        return true;
    }

    static uint16_t field(int v) { return v < 0 ? 0 : static_cast<uint16_t>(v + 1); }

    // Looked up once, when a sender on loopback first needs it.
    const std::string& this_machine() {
        if (!looked_up_) this_machine_ = this_machine_toward(receiver_);
        looked_up_ = true;
        return this_machine_;
    }

    const HubConfig& config_;
    const HubInventory& inv_;
    const sockaddr_in receiver_;
    std::string this_machine_;
    bool looked_up_ = false;
    std::vector<std::tuple<std::string, int, int>> added_;
};

bool names_a_source(const Route& r) {
    return !r.primary_sender_uuid.empty() || !r.fallback_sender_uuids.empty() || !r.taps.empty();
}

}  // namespace

std::optional<KSHubAssignmentBody> assignment_for(const HubConfig& config, const HubInventory& inv,
                                                  const std::string& receiver_uuid, const Route* route,
                                                  const sockaddr_in& to) {
    AssignmentBuilder builder(config, inv, to);
    builder.body.target = receiver_uuid;
    if (route != nullptr) {
        for (const ChannelTap& tap : route->taps) builder.add(tap.sender, tap.channel, tap.out_channel);
        if (!route->primary_sender_uuid.empty()) builder.add(route->primary_sender_uuid, -1, -1);
        for (const std::string& s : route->fallback_sender_uuids) builder.add(s, -1, -1);
    }
    const bool has_sources = route != nullptr && names_a_source(*route);
    // Sources named but none reachable: the receiver keeps what it plays rather than going silent.
    if (has_sources && builder.body.entries.empty()) return std::nullopt;
    builder.body.enabled = has_sources;
    return std::move(builder.body);
}

int push_assignment(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv,
                    const std::string& receiver_uuid) {
    EndpointRecord receiver;
    sockaddr_in to{};
    if (!push_address(inv, receiver_uuid, receiver, to) || !is_role(receiver.role, KSRole::RECEIVER)) return 0;
    const std::optional<Route> route = config.find_route(receiver_uuid);
    const std::optional<KSHubAssignmentBody> body =
        assignment_for(config, inv, receiver_uuid, route ? &*route : nullptr, to);
    if (!body) return 0;
    const auto datagram = encode_hub_assignment(*body);
    sock.send_to(to, datagram.data(), datagram.size());
    return static_cast<int>(body->entries.size());
}

void push_assignments_to_all(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv) {
    for (const EndpointRecord& r : inv.snapshot())
        if (is_role(r.role, KSRole::RECEIVER)) push_assignment(sock, config, inv, r.uuid);
}

}  // namespace ks
