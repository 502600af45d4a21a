/*
 * Sends the hub's UDP control datagrams to nodes. Each push finds the node in the inventory and
 * needs an IP and a non-zero push port. It checks that the node's role takes the message, then
 * encodes the body and sends one datagram. Levels are kept canonically in HubConfig by keep_level.
 * They are either replayed one control at a time by push_node_levels, or packed by held_levels and
 * sent whole by push_levels.
 */
#include "hub/hub_push.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/wire/uuid_text.h"
#include "hub/hub_config.h"

namespace ks {

namespace {

// A negative channel means none and is sent as 0; others go one-based: -1 gives 0, 0 gives 1, 3
// gives 4.
uint16_t channel_field(int channel) { return channel < 0 ? 0 : static_cast<uint16_t>(channel + 1); }

bool send_datagram(const UdpSocket& sock, const sockaddr_in& to, const std::vector<uint8_t>& datagram) {
    // An empty encoding is reported as false without sending; send_to's outcome is not looked at,
    // so true only means the datagram was handed to the socket.
    if (datagram.empty()) return false;
    sock.send_to(to, datagram.data(), datagram.size());
    return true;
}

}  // namespace

bool push_address(const HubInventory& inv, const std::string& node_uuid, EndpointRecord& record, sockaddr_in& to) {
    if (!inv.find(node_uuid, &record)) return false;
    // An unknown node, an empty IP or push port 0 all give false before any address is built.
    if (record.ip.empty() || record.push_port == 0) return false;
    return make_ipv4_address(record.ip, record.push_port, to);
}

bool takes_control(uint8_t role, KSHubControlOp op) {
    // Receivers take every op; senders only SELECT_DEVICE, SET_MUTE and SET_GAIN; any other role
    // takes none, so per-input ops to a sender return false.
    if (is_role(role, KSRole::RECEIVER)) return true;
    if (!is_role(role, KSRole::SENDER)) return false;
    return op == KSHubControlOp::SELECT_DEVICE || op == KSHubControlOp::SET_MUTE || op == KSHubControlOp::SET_GAIN;
}

bool push_control_full(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, KSHubControlOp op,
                       uint16_t value, const std::string& source_uuid) {
    EndpointRecord r;
    sockaddr_in to{};
    if (!push_address(inv, node_uuid, r, to) || !takes_control(r.role, op)) return false;
    KSHubControlBody b;
    b.target = node_uuid;
    b.op = static_cast<uint8_t>(op);
    b.value = value;
    // An empty source leaves b.source at its default.
    if (!source_uuid.empty()) b.source = pack_uuid_prefix(source_uuid);
    return send_datagram(sock, to, encode_hub_control(b));
}

bool push_select_device(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, uint16_t index) {
    return push_control_full(sock, inv, node_uuid, KSHubControlOp::SELECT_DEVICE, index, "");
}

bool push_set_mute(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, bool muted) {
    return push_control_full(sock, inv, node_uuid, KSHubControlOp::SET_MUTE, muted ? 1 : 0, "");
}

bool push_set_gain(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, uint16_t gain) {
    // Gain is clamped to the wire maximum before sending; pan below is passed through as given.
    return push_control_full(sock, inv, node_uuid, KSHubControlOp::SET_GAIN,
                             std::min<uint16_t>(gain, hub_wire::control::max_gain), "");
}

bool push_set_input_gain(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                         const std::string& source_uuid, uint16_t gain) {
    return push_control_full(sock, inv, receiver_uuid, KSHubControlOp::SET_INPUT_GAIN,
                             std::min<uint16_t>(gain, hub_wire::control::max_gain), source_uuid);
}

bool push_set_input_mute(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                         const std::string& source_uuid, bool muted) {
    return push_control_full(sock, inv, receiver_uuid, KSHubControlOp::SET_INPUT_MUTE, muted ? 1 : 0, source_uuid);
}

bool push_set_input_pan(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                        const std::string& source_uuid, uint16_t pan) {
    return push_control_full(sock, inv, receiver_uuid, KSHubControlOp::SET_INPUT_PAN, pan, source_uuid);
}

bool keep_level(HubConfig& config, const std::string& node_uuid, const std::string& source_uuid,
                HubConfig::Level level, uint16_t value) {
    // Both UUIDs are canonicalised so different spellings share one stored entry; either failing
    // returns false with the configuration untouched.
    const std::optional<std::string> node = canonical_uuid(node_uuid);
    if (!node) return false;
    std::string source;
    if (!source_uuid.empty()) {
        const std::optional<std::string> stored = canonical_uuid(source_uuid);
        if (!stored) return false;
        source = *stored;
    }
    return config.set_level(*node, source, level, value);
}

int push_node_levels(const UdpSocket& sock, const HubConfig& config, const HubInventory& inv,
                     const std::string& node_uuid) {
    const std::optional<HubConfig::NodeLevels> levels = config.node_levels(node_uuid);
    if (!levels) return 0;
    int sent = 0;
    // Only values that are set and actually sent are counted. The order is own gain then mute,
    // then for each source gain, pan and mute.
    auto send = [&](KSHubControlOp op, const std::optional<uint16_t>& value, const std::string& source) {
        if (value && push_control_full(sock, inv, node_uuid, op, *value, source)) ++sent;
    };
    send(KSHubControlOp::SET_GAIN, levels->own.gain, "");
    send(KSHubControlOp::SET_MUTE, levels->own.mute, "");
    for (const auto& [source, l] : levels->sources) {
        send(KSHubControlOp::SET_INPUT_GAIN, l.gain, source);
        send(KSHubControlOp::SET_INPUT_PAN, l.pan, source);
        send(KSHubControlOp::SET_INPUT_MUTE, l.mute, source);
    }
    return sent;
}

KSLevels held_levels(const HubConfig::NodeLevels* levels, uint8_t role) {
    KSLevels held;
    if (levels == nullptr) return held;
    auto level = [](const HubConfig::Levels& l) {
        KSLevel out;
        // Missing values fall back to unity gain, centre pan and unmuted; stored gains above the
        // wire maximum are clamped.
        out.gain = std::min<uint16_t>(l.gain.value_or(kUnityGain), hub_wire::control::max_gain);
        out.pan = l.pan.value_or(kCentrePan);
        out.muted = l.mute.value_or(0) != 0;
        return out;
    };
    held.own = level(levels->own);
    // Own pan is always sent as centre, whatever the store holds.
    held.own.pan = kCentrePan;
    // Non-receivers get only their own levels; for receivers, sources left at defaults are
    // dropped, and the rest are keyed by packed UUID prefix.
    if (!is_role(role, KSRole::RECEIVER)) return held;
    for (const auto& [source, l] : levels->sources) {
        const KSLevel kept = level(l);
        if (!kept.is_default()) held.sources[pack_uuid_prefix(source)] = kept;
    }
    return held;
}

bool push_levels(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, const KSLevels& levels) {
    EndpointRecord r;
    sockaddr_in to{};
    // The role gate reuses SET_GAIN, so both senders and receivers accept a levels message.
    if (!push_address(inv, node_uuid, r, to) || !takes_control(r.role, KSHubControlOp::SET_GAIN)) return false;
    return send_datagram(sock, to, encode_hub_levels({node_uuid, levels}));
}

bool push_chain_keys(const UdpSocket& sock, const HubInventory& inv, const std::string& receiver_uuid,
                     std::vector<KSChainSlot> slots) {
    EndpointRecord r;
    sockaddr_in to{};
    // Chain keys go to receivers only.
    if (!push_address(inv, receiver_uuid, r, to) || !is_role(r.role, KSRole::RECEIVER)) return false;
    return send_datagram(sock, to, encode_hub_chain_keys({receiver_uuid, std::move(slots)}));
}

void push_lead(const UdpSocket& sock, const sockaddr_in& to, const KSHubLeadBody& lead) {
    // Sent straight to the given address with no inventory lookup; whether it was sent is not
    // reported.
    send_datagram(sock, to, encode_hub_lead(lead));
}

std::string record_command_json(const std::string& path, const std::string& session, const std::string& node,
                                const std::string& tap, const std::string& node_id) {
    nlohmann::json j = nlohmann::json::object();
    j["node"] = node;
    j["path"] = path;
    j["session"] = session;
    j["tap"] = tap;
    if (!node_id.empty()) j["node_id"] = node_id;
    // The dump is compact. Invalid UTF-8 is replaced instead of throwing. node_id is omitted when
    // empty.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool push_record(const UdpSocket& sock, const HubInventory& inv, const std::string& node_uuid, int channel,
                 int out_channel, uint8_t op, uint64_t start_unix_ns, const std::string& path,
                 const std::string& session, const std::string& node, const std::string& tap, uint8_t fx_tap_flag,
                 const std::string& source_uuid, const std::string& node_id) {
    EndpointRecord r;
    sockaddr_in to{};
    // Only senders and receivers record: a command to any other node would be answered as sent.
    if (!push_address(inv, node_uuid, r, to) || !(is_role(r.role, KSRole::SENDER) || is_role(r.role, KSRole::RECEIVER)))
        return false;
    KSHubRecordBody b;
    b.target = node_uuid;
    if (!source_uuid.empty()) b.source = pack_uuid_prefix(source_uuid);
    b.op = op;
    b.fx_tap = fx_tap_flag;
    b.channel = channel_field(channel);
    b.out_channel = channel_field(out_channel);
    b.start_unix_ns = start_unix_ns;
    b.json = record_command_json(path, session, node, tap, node_id);
    return send_datagram(sock, to, encode_hub_record(b));
}

}  // namespace ks
