#include "hub/hub_control_loop.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/realtime_priority.h"
#include "common/wire/hub_peer_messages.h"
#include "hub/chain_key.h"
#include "hub/hub_addresses.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

constexpr size_t kReceiveBuffer = 65536;  // per datagram: a sync may fill a whole one
constexpr size_t kBurstDatagrams = 32;
constexpr auto kGatherPause = std::chrono::microseconds(500);

float level_as_float(uint16_t v) { return static_cast<float>(level_from_wire(v)); }

// Every node reports every 50 ms and the socket holds only a fraction of a second of that: when
// other programs keep the machine busy, waiting for a turn on a core can cost reports. The loop
// therefore asks for the lowest real-time priority (below the audio threads'): it then runs as
// soon as datagrams wait.
void raise_this_threads_priority() { (void)ask_realtime_priority(network_thread_priority()); }

// What a full node table needs to know to keep routed nodes: the store is asked outside the
// inventory's lock, and again only after the configuration changed.
HubInventory::Routed routed_nodes(ControlLoop& loop, const std::string& uuid) {
    if (!loop.inventory.full_for(uuid)) return nullptr;
    const uint64_t changes = loop.config.changes();
    if (changes != loop.routed_at) {
        loop.routed.clear();
        for (const Route& route : loop.config.all_routes()) {
            loop.routed.insert(route.receiver_uuid);
            loop.routed.insert(route.primary_sender_uuid);
            loop.routed.insert(route.fallback_sender_uuids.begin(), route.fallback_sender_uuids.end());
            for (const ChannelTap& tap : route.taps) loop.routed.insert(tap.sender);
        }
        loop.routed_at = changes;
    }
    return [&loop](const std::string& u) { return loop.routed.count(u) != 0; };
}

// Whether the route plays the sender anywhere: as its primary or a further sender, in a tap, or
// through a chain.
bool route_names_sender(const Route& route, const std::string& sender) {
    if (route.primary_sender_uuid == sender) return true;
    const auto& fallbacks = route.fallback_sender_uuids;
    if (std::find(fallbacks.begin(), fallbacks.end(), sender) != fallbacks.end()) return true;
    for (const ChannelTap& tap : route.taps)
        if (tap.sender == sender) return true;
    for (const auto& [key, chain] : route.effect_chains)
        if (chain_key_sender(key) == sender) return true;
    return false;
}

void push_route_chains(ControlLoop& loop, const Route& route, const std::string& only_sender) {
    for (const auto& [key, chain] : route.effect_chains)
        if (only_sender.empty() || chain_key_sender(key) == only_sender)
            push_effect_chain(loop.sock, loop.inventory, route.receiver_uuid, key, chain);
}

// Tells the node whether this hub leads.
void tell_node(const ControlLoop& loop, const EndpointRecord& record, bool leads) {
    sockaddr_in to{};
    if (record.push_port == 0 || !make_ipv4_address(record.ip, record.push_port, to)) return;
    push_lead(loop.sock, to, lead_for_node(loop, record, leads));
}

void tell_every_node(const ControlLoop& loop, bool leads) {
    for (const EndpointRecord& node : loop.inventory.snapshot())
        if (is_role(node.role, KSRole::SENDER) || is_role(node.role, KSRole::RECEIVER)) tell_node(loop, node, leads);
}

// What a node is sent, and sent for it, once the hub knows where it reports from: a receiver its
// assignment and chains, the receivers that play a sender theirs (and the file keeps the
// sender's address), either its levels. Only the hub that knows it leads tells nodes what to
// play: a standby, a hub still listening for a leader after its start, or one that was held up and
// has not heard the others since (another may have come to lead meanwhile, and the reports that
// waited on its socket are old), may hold an old or empty configuration, and the nodes take
// pushes from every hub they know.
void serve_node(ControlLoop& loop, const EndpointRecord& record) {
    const bool leads = loop.ha.knows_it_leads();
    // Told first, so that a node that hears another hub claim the lead knows whose pushes these are.
    if (leads) tell_node(loop, record, true);
    if (is_role(record.role, KSRole::RECEIVER)) {
        if (!leads) return;
        push_assignment(loop.sock, loop.config, loop.inventory, record.uuid);
        if (auto route = loop.config.find_route(record.uuid)) push_route_chains(loop, *route, "");
    } else if (is_role(record.role, KSRole::SENDER)) {
        // Rare (a sender's first report, or from a new address): the file then holds where to
        // reach it after a restart.
        if (loop.config.touch_sender_address(record.uuid, {record.ip, record.node_port})) loop.config.save();
        if (!leads) return;
        for (const Route& route : loop.config.all_routes()) {
            if (!route_names_sender(route, record.uuid)) continue;
            push_assignment(loop.sock, loop.config, loop.inventory, route.receiver_uuid);
            push_route_chains(loop, route, record.uuid);
        }
    } else {
        return;
    }
    push_node_levels(loop.sock, loop.config, loop.inventory, record.uuid);
}

void on_register(ControlLoop& loop, const KSHubRegisterBody& body, const std::string& ip, const sockaddr_in& from) {
    const std::optional<EndpointRecord> registered =
        loop.inventory.upsert_register(body, ip, ntohs(from.sin_port), routed_nodes(loop, body.uuid));
    if (registered) {
        const EndpointRecord& record = *registered;
        const std::string display = record.name.empty() ? record.hostname : record.name;
        if (!display.empty()) loop.config.touch_last_known_name(record.uuid, display);
        if (is_role(record.role, KSRole::RECEIVER)) loop.config.touch_receiver_name(record.uuid, record.name);
        // Each register repairs a lost push. An address that has only registered is served at
        // its first status: a register alone redirects nothing.
        if (address_confirmed(record)) serve_node(loop, record);
    }

    // Whoever registers learns the other hubs, a node whose register waits for its reports too.
    const KSHubListBody list = hub_list_for_node(loop.ha.peer_addrs(), from);
    if (list.entries.empty()) return;
    const auto datagram = encode_hub_list(list);
    loop.sock.send_to(from, datagram.data(), datagram.size());
}

// Asks the node that reported from `from` to register with this hub now rather than at its next
// turn: this hub does not know it (it has just started, or took over from a hub the node
// registered with), or it reports from an address it never registered from.
void ask_to_register(ControlLoop& loop, const std::string& uuid, const sockaddr_in& from) {
    if (pack_uuid(uuid) == KSPackedUuid{}) return;  // nothing could ever register as that
    const auto datagram = encode_hub_ask_register({uuid});
    loop.sock.send_to(from, datagram.data(), datagram.size());
}

void on_status(ControlLoop& loop, const KSHubStatusBody& body, const std::string& ip, const sockaddr_in& from) {
    switch (loop.inventory.update_status(body, ip, ntohs(from.sin_port))) {
        case StatusTaken::unknown:
            ask_to_register(loop, body.uuid, from);
            return;
        case StatusTaken::refused:
            return;
        case StatusTaken::register_wanted:
            ask_to_register(loop, body.uuid, from);
            break;
        case StatusTaken::address_confirmed: {
            EndpointRecord record;
            if (loop.inventory.find(body.uuid, &record)) serve_node(loop, record);
            break;
        }
        case StatusTaken::taken:
            break;
    }
    loop.meters.put_status(body);
}

void on_devices(ControlLoop& loop, const KSHubDevicesBody& body) {
    std::vector<EndpointRecord::DeviceEntry> devices;
    devices.reserve(body.entries.size());
    for (const auto& e : body.entries) devices.push_back({e.name, e.channels, e.is_default});
    const int selected = body.selected == hub_wire::devices::no_selection ? -1 : body.selected;
    loop.inventory.update_devices(body.uuid, std::move(devices), selected);
}

void on_sources(ControlLoop& loop, const KSHubSourcesBody& body) {
    std::vector<EndpointRecord::SourceEntry> sources;
    sources.reserve(body.entries.size());
    for (const auto& e : body.entries)
        sources.push_back({uuid_text_from_packed(e.source_uuid), e.gain, e.muted, level_as_float(e.peak_l),
                           level_as_float(e.peak_r), e.state, e.pan});
    loop.inventory.update_sources(body.uuid, std::move(sources));
    loop.meters.put_sources(body);
}

void on_channels(ControlLoop& loop, const KSHubChannelsBody& body) {
    std::vector<EndpointRecord::ChannelEntry> channels;
    channels.reserve(body.inputs.size() + body.outputs.size());
    for (const auto& e : body.inputs)
        channels.push_back({static_cast<uint8_t>(e.index), e.label, level_as_float(e.level), false});
    for (const auto& e : body.outputs)
        channels.push_back({static_cast<uint8_t>(e.index), e.label, level_as_float(e.level), true});
    loop.inventory.update_channels(body.uuid, std::move(channels));
    loop.meters.put_channels(body);
}

// A hub is known by the address and port its datagrams come from (its control socket); the port
// a hello names is not taken, or a hello could point this hub's hellos anywhere.
void on_hello(ControlLoop& loop, const KSHubHelloBody& hello, const sockaddr_in& from) {
    loop.ha.note_peer(hello, from);
}

}  // namespace

KSHubListBody hub_list_for_node(const std::vector<sockaddr_in>& peers, const sockaddr_in& node) {
    const bool node_on_loopback = is_loopback_ip(ipv4_text(node));
    std::string this_machine;  // this hub's address toward the node, looked up once when needed
    KSHubListBody list;
    for (const sockaddr_in& peer : peers) {
        if (list.entries.size() == hub_wire::hub_list::max_entries) break;
        std::string ip = ipv4_text(peer);
        if (is_loopback_ip(ip) && !node_on_loopback) {
            // A hub heard on loopback runs on this machine; for the node a loopback address would
            // name the node's own machine.
            if (this_machine.empty()) this_machine = this_machine_toward(node);
            if (this_machine.empty()) continue;
            ip = this_machine;
        }
        list.entries.push_back({ip, ntohs(peer.sin_port)});
    }
    return list;
}

void handle_control_datagram(ControlLoop& loop, const uint8_t* data, size_t len, const sockaddr_in& from) {
    KSPacketHeader h;
    if (!read_packet_header(data, len, h) || !has_full_body(h, len)) return;
    const uint8_t* body = data + kPacketHeaderSize;
    const size_t body_len = h.payload_len;
    const std::string ip = ipv4_text(from);

    switch (static_cast<KSPacketType>(h.type)) {
        case KSPacketType::HUB_REGISTER: {
            KSHubRegisterBody b;
            if (parse_hub_register(body, body_len, b)) on_register(loop, b, ip, from);
            break;
        }
        case KSPacketType::HUB_STATUS: {
            KSHubStatusBody b;
            if (parse_hub_status(body, body_len, b)) on_status(loop, b, ip, from);
            break;
        }
        case KSPacketType::HUB_DEVICES: {
            KSHubDevicesBody b;
            if (parse_hub_devices(body, body_len, b) && loop.inventory.reports_from(b.uuid, ip)) on_devices(loop, b);
            break;
        }
        case KSPacketType::HUB_SOURCES: {
            KSHubSourcesBody b;
            if (parse_hub_sources(body, body_len, b) && loop.inventory.reports_from(b.uuid, ip)) on_sources(loop, b);
            break;
        }
        case KSPacketType::HUB_CHANNELS: {
            KSHubChannelsBody b;
            if (parse_hub_channels(body, body_len, b) && loop.inventory.reports_from(b.uuid, ip)) on_channels(loop, b);
            break;
        }
        case KSPacketType::HUB_APPLIED: {
            KSHubAppliedBody b;
            if (parse_hub_applied(body, body_len, b) && loop.inventory.reports_from(b.uuid, ip)) {
                const int64_t now_ms = steady_now_ns() / 1'000'000;
                loop.convergence.on_applied(b, loop.pushing, now_ms);
                loop.inventory.note_applied(b.uuid, loop.convergence.said(b.uuid, now_ms));
            }
            break;
        }
        case KSPacketType::HUB_HELLO: {
            KSHubHelloBody b;
            if (parse_hub_hello(body, body_len, b)) on_hello(loop, b, from);
            break;
        }
        case KSPacketType::HUB_SYNC: {
            KSHubSyncBody b;
            if (parse_hub_sync(body, body_len, b)) loop.replica.on_sync(b, from);
            break;
        }
        default:
            break;
    }
}

ControlLoop::ControlLoop(const UdpSocket& sock, HubInventory& inventory, HubConfig& config, HubHA& ha, WsHub& ws)
    : sock(sock), inventory(inventory), config(config), ha(ha), ws(ws), replica(config, ha),
      convergence(sock, config, inventory, ha.my_uuid()) {}

KSHubLeadBody lead_for_node(const ControlLoop& loop, const EndpointRecord& node, bool leads) {
    KSHubLeadBody lead;
    lead.target = node.uuid;
    lead.hub = pack_uuid_prefix(loop.ha.my_uuid());
    lead.leads = leads;
    lead.hears_you = node.last_status != 0 && !node.silent &&
                     loop.inventory.now_ns() - node.last_status <= kHearsNodeMs * 1'000'000;
    lead.followers = static_cast<uint8_t>(std::min<size_t>(loop.ha.followers(), 255));
    lead.edited_at = loop.ha.my_edited_at();
    return lead;
}

void tell_nodes_this_hub_leads(ControlLoop& loop) {
    if (!loop.pushing) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < loop.next_lead_told) return;
    loop.next_lead_told = now + kLeadToldEvery;
    tell_every_node(loop, true);
}

void push_on_taking_the_lead(ControlLoop& loop) {
    const bool leads = loop.ha.knows_it_leads();
    const bool took = leads && !loop.pushing;
    const bool let_go = !leads && loop.pushing;
    loop.pushing = leads;
    if (let_go) tell_every_node(loop, false);
    if (!took) return;
    // Before what it pushes, so that a node that weighs two claims of the lead weighs this one.
    tell_every_node(loop, true);
    loop.next_lead_told = std::chrono::steady_clock::now() + kLeadToldEvery;
    push_assignments_to_all(loop.sock, loop.config, loop.inventory);
    push_all_effect_chains(loop.sock, loop.config, loop.inventory);
    for (const EndpointRecord& node : loop.inventory.snapshot())
        push_node_levels(loop.sock, loop.config, loop.inventory, node.uuid);
}

void tell_nodes_of_new_hubs(ControlLoop& loop) {
    std::vector<sockaddr_in> hubs = loop.ha.peer_addrs();
    bool gained = false;
    for (const sockaddr_in& hub : hubs) {
        gained = gained || std::none_of(loop.hubs_told.begin(), loop.hubs_told.end(), [&](const sockaddr_in& told) {
                     return told.sin_addr.s_addr == hub.sin_addr.s_addr && told.sin_port == hub.sin_port;
                 });
    }
    loop.hubs_told = std::move(hubs);
    if (!gained) return;
    for (const EndpointRecord& node : loop.inventory.snapshot()) {
        sockaddr_in to{};
        if (node.push_port == 0 || !make_ipv4_address(node.ip, node.push_port, to)) continue;
        const auto datagram = encode_hub_list(hub_list_for_node(loop.hubs_told, to));
        if (!datagram.empty()) loop.sock.send_to(to, datagram.data(), datagram.size());
    }
}

void save_again_after_a_failure(ControlLoop& loop) {
    if (!loop.config.save_failure()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < loop.next_save_try) return;
    loop.next_save_try = now + kSaveRetryInterval;
    loop.config.save_if_failed();
}

void run_control_loop(ControlLoop& loop, const std::atomic<bool>& running) {
    raise_this_threads_priority();
    DatagramBatch batch(kBurstDatagrams, kReceiveBuffer);
    while (running.load()) {
        const size_t count = batch.receive(loop.sock, 250);
        for (size_t i = 0; i < count; ++i) {
            const ReceivedDatagram d = batch[i];
            try {
                handle_control_datagram(loop, d.data, d.size, d.from);
            } catch (const std::exception& e) {
                // One bad datagram never stops the loop.
                std::fprintf(stderr, "[hub] control datagram dropped: %s\n", e.what());
            }
        }
        // After a partial batch, a short pause lets the next reports gather: a busy hub then wakes
        // about once per pause rather than once per datagram, and the socket's buffer holds far
        // more than arrives meanwhile.
        if (count > 0 && count < kBurstDatagrams) std::this_thread::sleep_for(kGatherPause);
        push_on_taking_the_lead(loop);
        tell_nodes_this_hub_leads(loop);
        tell_nodes_of_new_hubs(loop);
        save_again_after_a_failure(loop);
    }
    // A hub that stops leads no more: its nodes follow the one that takes over as soon as it says so.
    if (loop.pushing) tell_every_node(loop, false);
}

}  // namespace ks
