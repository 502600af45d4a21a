// The status document as the hub first built it: a JSON tree of the library, dumped whole. Kept
// as the reference the direct writer is compared with, byte for byte.
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/udp_socket.h"
#include "hub/api/api_conventions.h"
#include "hub/api/hub_routes.h"
#include "tests/hub/api/status_reference.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/node_convergence.h"

namespace ks::test {

namespace {

using json = nlohmann::json;

// Gains are divided by 16384, so a raw 16384 reads 1.0 and a raw 8192 reads 0.5.
constexpr double kQ14 = 16384.0;
// Room reserved for the text: about what a receiver with sources and an effect chain takes.
constexpr size_t kBytesPerNode = 2048;
// Reserve for the serializer: 2048 bytes per node plus this fixed part. For 3 nodes that is 3 *
// 2048 + 16384 = 22528 bytes.
constexpr size_t kBytesBesideNodes = 16384;

// Node state codes outside 0..3 read "unknown" instead of failing.
const char* state_text(uint8_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "connecting";
        case 2: return "streaming";
        case 3: return "error";
        default: return "unknown";
    }
}

// Code 0 and every code above 3 read "active".
const char* source_state_text(uint16_t state) {
    switch (state) {
        case 1: return "rejected";
        case 2: return "stale";
        case 3: return "warning";
        default: return "active";
    }
}

// Any role for which is_role reports no sender reads "receiver".
const char* role_word(uint8_t role) { return is_role(role, KSRole::SENDER) ? "sender" : "receiver"; }

// What the configuration holds for the document, each section copied once.
struct ConfigView {
    std::map<std::string, std::string> labels;
    std::vector<Route> routes;
    std::map<std::string, const Route*> route_of;  // receiver UUID -> its first route

    // route_of points into `routes`, so `routes` must not change after this loop. Because emplace
    // keeps the first entry, a later route for the same receiver is ignored in lookups.
    explicit ConfigView(const HubConfig& config) : labels(config.all_labels()), routes(config.all_routes()) {
        for (const Route& r : routes) route_of.emplace(r.receiver_uuid, &r);
    }
    // An empty string means "no label", and callers test for that.
    std::string label(const std::string& uuid) const {
        auto it = labels.find(uuid);
        return it == labels.end() ? std::string() : it->second;
    }
    // Returns nullptr when the receiver has no route, and the receiver helpers then fill in empty
    // defaults.
    const Route* route(const std::string& receiver_uuid) const {
        auto it = route_of.find(receiver_uuid);
        return it == route_of.end() ? nullptr : it->second;
    }
};

// The role text follows standing. leads_since appears only while leading. gave_way appears only
// when the configuration reports a set-aside file. Each other hub's port is converted from network
// order before it is printed.
json hub_block(const HubApi& api, int64_t now_ns) {
    const HubHA& ha = *api.ha;
    json ha_block = json::object();
    const HubHA::Standing standing = ha.standing();
    ha_block["role"] = standing == HubHA::Standing::leading   ? "leader"
                       : standing == HubHA::Standing::standby ? "standby"
                                                              : "starting";
    ha_block["leader"] = ha.leader_uuid();
    if (standing == HubHA::Standing::leading) ha_block["leads_since"] = ha.leads_since();
    ha_block["peers"] = static_cast<int64_t>(ha.peer_count());
    ha_block["config_gen"] = api.config->generation();
    if (const auto gave_way = api.config->last_set_aside())
        ha_block["gave_way"] = {{"at", gave_way->at},
                                {"file", gave_way->file},
                                {"holds", gave_way->holds},
                                {"leader", gave_way->leader}};
    json hubs = json::array();
    for (const HubHA::OtherHub& other : ha.other_hubs()) {
        json h = {{"address", ipv4_text(other.addr) + ":" + std::to_string(ntohs(other.addr.sin_port))},
                  {"claim_discounted", other.claim_discounted},
                  {"claims_lead", other.claims_lead},
                  {"heard", other.heard},
                  {"hears_this_hub", other.hears_me},
                  {"uuid", other.uuid}};
        // A url is given only for hubs whose HTTP port is known (non-zero).
        if (other.http_port != 0) h["url"] = "http://" + ipv4_text(other.addr) + ":" + std::to_string(other.http_port);
        hubs.push_back(std::move(h));
    }
    ha_block["hubs"] = std::move(hubs);
    if (standing != HubHA::Standing::leading) {
        uint16_t port = 0;
        const std::string ip = ha.leader_ip(&port);
        // The leader's HTTP server listens one port above its UDP control port.
        if (!ip.empty()) ha_block["leader_url"] = "http://" + ip + ":" + std::to_string(port + 1);
    }
    json hub = json::object();
    // Integer division truncates, so 2.9 s of uptime reads 2.
    hub["uptime_s"] = (now_ns - api.start_ns) / 1'000'000'000;
    hub["uuid"] = api.hub_uuid;
    hub["hostname"] = api.host;
    hub["config_path"] = api.config->path();
    if (!api.config_dir_notice.empty()) hub["config_folder_notice"] = api.config_dir_notice;
    if (const auto failed = api.config->save_failure())
        hub["save_failed"] = {{"error", failed->why}, {"since", failed->since}};
    hub["ha"] = std::move(ha_block);
    return hub;
}

json devices_json(const std::vector<EndpointRecord::DeviceEntry>& devices) {
    json list = json::array();
    for (const auto& d : devices)
        list.push_back({{"channels", static_cast<unsigned>(d.channels)}, {"is_default", d.is_default}, {"name", d.name}});
    return list;
}

json chains_json(const std::map<std::string, EffectChain>& chains) {
    json out = json::object();
    for (const auto& [key, chain] : chains) {
        json j;
        chain.to_json(j);
        out[key] = std::move(j);
    }
    return out;
}

// Without a route the list is empty, so assigned_fallbacks is always present.
json fallbacks_json(const Route* route) {
    json list = json::array();
    if (route != nullptr)
        for (const auto& uuid : route->fallback_sender_uuids) list.push_back(uuid);
    return list;
}

void add_receiver_members(json& node, const EndpointRecord& r, const Route* route) {
    // A receiver without a route still has assigned_primary_uuid, set to an empty string.
    node["assigned_primary_uuid"] = route != nullptr ? route->primary_sender_uuid : std::string();
    node["assigned_fallbacks"] = fallbacks_json(route);
    if (route != nullptr && !route->taps.empty()) {
        json taps = json::array();
        for (const ChannelTap& t : route->taps)
            taps.push_back({{"channel", t.channel}, {"out_channel", t.out_channel}, {"sender", t.sender}});
        node["taps"] = std::move(taps);
    }
    node["output_devices"] = devices_json(r.devices);
    node["selected_device_index"] = r.selected_device_index;
    node["device_lost"] = r.device_lost;
    // Reported only when the node is reporting, is in state 1 ("connecting") and has a peer
    // address.
    if (!r.silent && r.state == 1 && !r.peer_ip.empty()) node["no_audio_from"] = r.peer_ip + ":" + std::to_string(r.peer_port);
    json sources = json::array();
    // A silent node keeps its gain and mute but shows zero peaks and "not_reporting". Pan maps
    // 0..65535 to -1..about 1: 0 reads -1.0, 32768 reads 0.0, and 65535 reads about 0.99997.
    for (const auto& s : r.sources) {
        sources.push_back({{"source_uuid", s.source_uuid},
                           {"gain", s.gain / kQ14},
                           {"muted", s.muted},
                           {"peak_l", r.silent ? 0.0 : static_cast<double>(s.peak_l)},
                           {"peak_r", r.silent ? 0.0 : static_cast<double>(s.peak_r)},
                           {"state", r.silent ? "not_reporting" : source_state_text(s.state)},
                           {"pan", (static_cast<int>(s.pan) - 32768) / 32768.0}});
    }
    node["sources"] = std::move(sources);
    if (route != nullptr && !route->effect_chains.empty()) node["effect_chains"] = chains_json(route->effect_chains);
}

// Builds one heard node. The name falls back to the hostname, and label appears only when set. A
// node that never reported gain reads 1.0.
json endpoint_json(const EndpointRecord& r, const ConfigView& view, int64_t now_ns) {
    json node = json::object();
    node["uuid"] = r.uuid;
    node["name"] = r.name.empty() ? r.hostname : r.name;
    const std::string label = view.label(r.uuid);
    if (!label.empty()) node["label"] = label;
    node["hostname"] = r.hostname;
    node["ip"] = r.ip;
    node["port"] = r.node_port;
    node["sample_rate"] = r.sample_rate;
    node["channels"] = static_cast<unsigned>(r.channels);
    node["state"] = r.silent ? "not_reporting" : state_text(r.state);
    node["current_peer_ip"] = r.peer_ip;
    node["current_peer_port"] = r.peer_port;
    node["peak_l"] = r.silent ? 0.0 : static_cast<double>(r.peak_l);
    node["peak_r"] = r.silent ? 0.0 : static_cast<double>(r.peak_r);
    node["muted"] = r.muted;
    node["gain"] = r.gain_reported ? r.gain / kQ14 : 1.0;
    node["packets_rx"] = r.packets_rx;
    node["packets_lost"] = r.packets_lost;
    node["free_disk_bytes"] = r.free_disk_bytes;
    node["file_browser"] = r.fs_port != 0;
    // push_back on the absent member creates the array, so record_failures exists only when there
    // is at least one failure.
    for (const KSRecordFailure& f : r.record_failures)  // recordings that failed: which and why
        node["record_failures"].push_back({{"path", f.path}, {"reason", f.reason}, {"tap", f.tap}});
    // For example, a last_seen 1.5e9 ns before now reads 1500.
    node["last_seen_ms_ago"] = (now_ns - r.last_seen) / 1'000'000;
    node["role"] = role_word(r.role);
    node["uuid_collision"] = r.uuid_collision;
    node["uuid_collision_other_ip"] = r.uuid_collision_other_ip;
    if (r.applied) {
        json applies = {{"differs", json::array()}};
        for (std::string_view word : NodeConvergence::kind_words(r.applied->differs)) applies["differs"].push_back(word);
        // follows_other_hub appears only when the value differs from a default-constructed
        // KSPackedUuid.
        if (r.applied->follows_other != KSPackedUuid{})
            applies["follows_other_hub"] = uuid_text_from_packed(r.applied->follows_other);
        node["applies"] = std::move(applies);
    }

    // The receiver test comes first, so a record that passes both tests gets the receiver members.
    if (is_role(r.role, KSRole::RECEIVER)) {
        add_receiver_members(node, r, view.route(r.uuid));
    } else if (is_role(r.role, KSRole::SENDER)) {
        node["input_devices"] = devices_json(r.devices);
        node["selected_device_index"] = r.selected_device_index;
    }
    if (!r.channels_detail.empty()) {
        json detail = json::array();
        for (const auto& c : r.channels_detail)
            detail.push_back({{"index", static_cast<unsigned>(c.index)},
                              {"is_output", c.is_output},
                              {"label", c.label},
                              {"peak", r.silent ? 0.0 : static_cast<double>(c.level)}});
        node["channels_detail"] = std::move(detail);
    }
    // The stream port is node_port + 1000, so node port 5000 gives 6000.
    if (r.aac && r.node_port != 0 && !r.ip.empty())
        node["aac_url"] = "http://" + r.ip + ":" + std::to_string(r.node_port + 1000) + "/stream.aac";
    return node;
}

// A node that a route names but that has not been heard (or not in this role).
json placeholder_json(const std::string& uuid, const char* role, const ConfigView& view, const HubConfig& config) {
    // The name comes from the label, then from the last known name, then from "(unknown sender)"
    // or "(unknown receiver)". Unlike a heard node, a placeholder always carries label, even when
    // it is empty.
    const std::string label = view.label(uuid);
    std::string name = label;
    if (name.empty()) name = config.last_known_name(uuid);
    if (name.empty()) name = std::string("(unknown ") + role + ")";
    json node = json::object();
    node["uuid"] = uuid;
    node["name"] = name;
    node["label"] = label;
    node["hostname"] = "";
    node["ip"] = "";
    node["port"] = 0;
    node["sample_rate"] = 0;
    node["channels"] = 0;
    node["state"] = "absent";
    node["placeholder"] = true;
    node["peak_l"] = 0.0;
    node["peak_r"] = 0.0;
    node["muted"] = false;
    node["packets_rx"] = 0;
    node["packets_lost"] = 0;
    // -1 marks a node that was never heard, since real ages are never negative.
    node["last_seen_ms_ago"] = -1;
    node["role"] = role;
    node["uuid_collision"] = false;
    node["uuid_collision_other_ip"] = "";
    return node;
}

// Adds the receiver members from the route itself, with no devices, no sources, device index -1
// and unity gain, because nothing was reported.
json receiver_placeholder_json(const Route& route, const ConfigView& view, const HubConfig& config) {
    json node = placeholder_json(route.receiver_uuid, "receiver", view, config);
    node["assigned_primary_uuid"] = route.primary_sender_uuid;
    node["assigned_fallbacks"] = fallbacks_json(&route);
    node["output_devices"] = json::array();
    node["selected_device_index"] = -1;
    node["sources"] = json::array();
    node["gain"] = 1.0;
    if (!route.effect_chains.empty()) node["effect_chains"] = chains_json(route.effect_chains);
    return node;
}

// Appends placeholders for every UUID the routes name that `senders` / `receivers` lack, in route
// order, each UUID once per list.
void add_placeholders(json& senders, json& receivers, const ConfigView& view, const HubConfig& config) {
    // The sets are seeded from the heard nodes, so a UUID already listed gets no placeholder.
    // insert().second lets each new UUID through once, and empty UUIDs are skipped.
    std::set<std::string> sender_set, receiver_set;
    for (const auto& s : senders) sender_set.insert(s["uuid"].get<std::string>());
    for (const auto& r : receivers) receiver_set.insert(r["uuid"].get<std::string>());
    auto add_sender = [&](const std::string& uuid) {
        if (!uuid.empty() && sender_set.insert(uuid).second)
            senders.push_back(placeholder_json(uuid, "sender", view, config));
    };
    for (const Route& route : view.routes) {
        if (!route.receiver_uuid.empty() && receiver_set.insert(route.receiver_uuid).second)
            receivers.push_back(receiver_placeholder_json(route, view, config));
        add_sender(route.primary_sender_uuid);
        for (const auto& uuid : route.fallback_sender_uuids) add_sender(uuid);
    }
}

}  // namespace

// Takes one snapshot and one now_ns, so every age and the uptime are measured from the same
// instant.
std::string reference_status_document(const HubApi& api) {
    const HubInventory& inventory = *api.inventory;
    const HubConfig& config = *api.config;
    const std::vector<EndpointRecord> records = inventory.snapshot();
    const int64_t now_ns = inventory.now_ns();

    json doc = json::object();
    doc["hub"] = hub_block(api, now_ns);

    const ConfigView view(config);
    json labels = json::object();
    for (const auto& [uuid, text] : view.labels) labels[uuid] = text;
    doc["labels"] = std::move(labels);
    json layout = json::object();
    for (const auto& [id, pos] : config.all_layout()) layout[id] = {{"x", pos.x}, {"y", pos.y}};
    doc["layout"] = std::move(layout);
    doc["node_levels"] = node_levels_to_json(*config.node_settings().levels);
    json floating = json::array();
    for (const EffectNode& n : config.all_floating_fx()) {
        json j;
        n.to_json(j);
        floating.push_back(std::move(j));
    }
    doc["floating_fx"] = std::move(floating);
    json record_nodes = json::array();
    for (const auto& n : config.all_record_nodes()) record_nodes.push_back(record_node_to_json(n));
    doc["record_nodes"] = std::move(record_nodes);

    json senders = json::array();
    json receivers = json::array();
    for (const EndpointRecord& r : records)
        (is_role(r.role, KSRole::SENDER) ? senders : receivers).push_back(endpoint_json(r, view, now_ns));
    // Placeholders come after the heard nodes, in route order.
    add_placeholders(senders, receivers, view, config);
    // Counted after the placeholders, so the byte reserve covers them too.
    const size_t nodes = senders.size() + receivers.size();
    doc["senders"] = std::move(senders);
    doc["receivers"] = std::move(receivers);
    // The reserve computed from kBytesPerNode and kBytesBesideNodes is passed to compact_json with
    // the whole tree.
    return compact_json(doc, kBytesPerNode * nodes + kBytesBesideNodes);
}

}  // namespace ks::test
