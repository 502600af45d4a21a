// "/api/status": the hub, every node it has heard with its last report (a node whose reports
// stopped kReportingMs ago is shown "not_reporting", with no levels: what it last said no longer
// holds), placeholders for the
// nodes that routes name but that have not been heard, and the configuration's labels, layout,
// the levels the operator set of the nodes (node_levels), floating effects and record nodes. Built from copies (one inventory snapshot, one copy of each
// configuration section), never holding two locks at once, and written member by member in
// ascending key order.
#include "hub/api/status_document.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/json_text.h"
#include "hub/hub_addresses.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/hub_replica.h"
#include "hub/level_values.h"
#include "hub/node_convergence.h"

namespace ks {

namespace {

const char* state_text(uint8_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "connecting";
        case 2: return "streaming";
        case 3: return "error";
        default: return "unknown";
    }
}

const char* source_state_text(uint16_t state) {
    switch (state) {
        case 1: return "rejected";
        case 2: return "stale";
        case 3: return "warning";
        default: return "active";
    }
}

// The state of a node, and of a receiver's sources, once the node's reports have stopped.
constexpr const char* kNotReporting = "not_reporting";

const char* role_word(uint8_t role) { return is_role(role, KSRole::SENDER) ? "sender" : "receiver"; }

// The members of one JSON object, given in ascending key order.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    // Starts the member `key` (a plain name, needing no escapes); its value follows.
    std::string& key(std::string_view key) {
        next_member();
        out_ += '"';
        out_ += key;
        out_ += "\":";
        return out_;
    }
    // Starts a member whose key is any text.
    std::string& any_key(std::string_view key) {
        next_member();
        append_json_string(out_, key);
        out_ += ':';
        return out_;
    }
    void text(std::string_view k, std::string_view value) { append_json_string(key(k), value); }
    void integer(std::string_view k, int64_t value) { append_json_int(key(k), value); }
    void unsigned_integer(std::string_view k, uint64_t value) { append_json_uint(key(k), value); }
    void number(std::string_view k, double value) { append_json_double(key(k), value); }
    void boolean(std::string_view k, bool value) { append_json_bool(key(k), value); }
    void raw(std::string_view k, std::string_view json) { key(k) += json; }
    void close() { out_ += '}'; }

private:
    void next_member() {
        if (!first_) out_ += ',';
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
};

// The compact text of a value the JSON library builds (effect chains and nodes, record nodes):
// these change only with the configuration, so they are written once per change of it.
template <typename Fill>
std::string library_text(Fill fill) {
    nlohmann::json value;
    fill(value);
    return compact_json(value);
}

}  // namespace

// What StatusCache::Parts holds, in a namespace of its own rather than a file-local one: the
// parts are the cache's type, which every source compiled in one batch with this one sees, and
// such a type must not hold one that only this file can name.
namespace status_parts {

// A document's text with gaps filled at each request: the age of a node's last report, which
// moves with the clock, and loopback addresses, which a viewer on another machine sees as the
// hub's address.
class SplicedText {
public:
    std::string text;

    void age_since(int64_t last_seen_ns) { slots_.push_back({text.size(), last_seen_ns, {}}); }
    // A loopback address as a slot, any other address as it is (JSON string content, without
    // its quotes, either way).
    void address(const std::string& ip) {
        if (!is_loopback_ip(ip)) {
            content(ip);
            return;
        }
        std::string quoted;
        append_json_string(quoted, ip);
        slots_.push_back({text.size(), 0, quoted.substr(1, quoted.size() - 2)});
    }
    // `s` as JSON string content, without its quotes.
    void content(std::string_view s) {
        const size_t at = text.size();
        append_json_string(text, s);
        text.erase(at, 1);
        text.pop_back();
    }

    // Another text with its gaps, after this one.
    void append(const SplicedText& piece) {
        const size_t base = text.size();
        text += piece.text;
        for (const Slot& slot : piece.slots_) slots_.push_back({base + slot.at, slot.last_seen_ns, slot.address});
    }

    size_t size_hint() const { return text.size() + slots_.size() * 24; }

    void render(std::string& out, int64_t now_ns, const std::string& this_machine) const {
        size_t from = 0;
        for (const Slot& slot : slots_) {
            out.append(text, from, slot.at - from);
            from = slot.at;
            if (slot.address.empty()) append_json_int(out, (now_ns - slot.last_seen_ns) / 1'000'000);
            else out += this_machine.empty() ? slot.address : this_machine;
        }
        out.append(text, from, std::string::npos);
    }

private:
    struct Slot {
        size_t at;
        int64_t last_seen_ns;
        std::string address;  // empty: an age slot
    };
    std::vector<Slot> slots_;
};

// The members a receiver's route gives it, written once per change of the configuration.
struct RouteText {
    const Route* route = nullptr;
    std::string fallbacks;  // the JSON array
    std::string taps;       // the JSON array; empty when the route has no taps
    std::string chains;     // the JSON object; empty when the route has no chains
};

// What the configuration holds for the document: each section copied once, and the texts that
// depend on nothing else written once.
struct ConfigPart {
    uint64_t changes = 0;
    std::map<std::string, std::string> labels;
    std::vector<Route> routes;
    std::vector<RouteText> route_texts;                    // one per route, in order
    std::unordered_map<std::string, size_t> route_of;      // receiver UUID -> its first route
    // What the operator set of the nodes' levels: a control shows what the hub holds, beside what
    // the node's report says it applies.
    std::string floating_fx, labels_text, layout_text, node_levels_text, record_nodes_text;

    std::string label(const std::string& uuid) const {
        auto it = labels.find(uuid);
        return it == labels.end() ? std::string() : it->second;
    }
    const RouteText* route(const std::string& receiver_uuid) const {
        auto it = route_of.find(receiver_uuid);
        return it == route_of.end() ? nullptr : &route_texts[it->second];
    }
};

// One heard node's text, as written for the record's change count and one ConfigPart.
struct NodeText {
    std::string uuid;
    uint64_t changed = 0;
    bool sender = false;  // listed among the senders (else the receivers)
    SplicedText text;
};

}  // namespace status_parts

namespace {

using status_parts::ConfigPart;
using status_parts::NodeText;
using status_parts::RouteText;
using status_parts::SplicedText;

RouteText route_text(const Route& route) {
    RouteText t;
    t.route = &route;
    t.fallbacks = "[";
    for (const std::string& uuid : route.fallback_sender_uuids) {
        if (t.fallbacks.size() > 1) t.fallbacks += ',';
        append_json_string(t.fallbacks, uuid);
    }
    t.fallbacks += ']';
    if (!route.taps.empty()) {
        t.taps = "[";
        for (const ChannelTap& tap : route.taps) {
            if (t.taps.size() > 1) t.taps += ',';
            ObjectText o(t.taps);
            o.integer("channel", tap.channel);
            o.integer("out_channel", tap.out_channel);
            o.text("sender", tap.sender);
            o.close();
        }
        t.taps += ']';
    }
    if (!route.effect_chains.empty()) {
        t.chains = library_text([&](nlohmann::json& out) {
            out = nlohmann::json::object();
            for (const auto& [key, chain] : route.effect_chains) chain.to_json(out[key]);
        });
    }
    return t;
}

}  // namespace

struct StatusCache::Parts {
    std::shared_ptr<const ConfigPart> config;
    uint64_t inventory_changes = 0;
    uint64_t covers_requests = 0;  // every request up to this count came before the build began
    // Each heard node's text, in ascending UUID order: a later build with the same ConfigPart
    // keeps those of the nodes that have not changed since, so that a report rewrites only its
    // own node.
    std::vector<std::shared_ptr<const NodeText>> nodes;
    SplicedText senders, receivers;
};

namespace {

std::shared_ptr<const ConfigPart> build_config_part(const HubConfig& config, uint64_t changes) {
    auto part = std::make_shared<ConfigPart>();
    part->changes = changes;
    part->labels = config.all_labels();
    part->routes = config.all_routes();
    part->route_texts.reserve(part->routes.size());
    for (size_t i = 0; i < part->routes.size(); ++i) {
        part->route_texts.push_back(route_text(part->routes[i]));
        part->route_of.emplace(part->routes[i].receiver_uuid, i);
    }

    ObjectText labels(part->labels_text);
    for (const auto& [uuid, text] : part->labels) append_json_string(labels.any_key(uuid), text);
    labels.close();

    ObjectText layout(part->layout_text);
    for (const auto& [id, pos] : config.all_layout()) {
        ObjectText xy(layout.any_key(id));
        xy.number("x", pos.x);
        xy.number("y", pos.y);
        xy.close();
    }
    layout.close();

    part->node_levels_text = compact_json(node_levels_to_json(*config.node_settings().levels));
    part->floating_fx = library_text([&](nlohmann::json& out) {
        out = nlohmann::json::array();
        for (const EffectNode& n : config.all_floating_fx()) n.to_json(out.emplace_back());
    });
    part->record_nodes_text = library_text([&](nlohmann::json& out) {
        out = nlohmann::json::array();
        for (const auto& n : config.all_record_nodes()) out.push_back(record_node_to_json(n));
    });
    return part;
}

// The member `key`: an array with one object per item, each written by `write_item`.
template <typename Item, typename WriteItem>
void array_member(ObjectText& o, std::string_view key, const std::vector<Item>& items, WriteItem write_item) {
    std::string& out = o.key(key);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        ObjectText item(out);
        write_item(item, items[i]);
        item.close();
    }
    out += ']';
}

void devices_member(ObjectText& o, std::string_view key, const std::vector<EndpointRecord::DeviceEntry>& devices) {
    array_member(o, key, devices, [](ObjectText& d, const EndpointRecord::DeviceEntry& device) {
        d.unsigned_integer("channels", device.channels);
        d.boolean("is_default", device.is_default);
        d.text("name", device.name);
    });
}

// A level of a node that has stopped reporting is not known: none is shown.
double shown_level(float level, bool silent) { return silent ? 0.0 : static_cast<double>(level); }

void sources_member(ObjectText& o, const std::vector<EndpointRecord::SourceEntry>& sources, bool silent) {
    array_member(o, "sources", sources, [silent](ObjectText& src, const EndpointRecord::SourceEntry& s) {
        src.number("gain", gain_of_q14(s.gain));
        src.boolean("muted", s.muted);
        src.number("pan", pan_of_wire(s.pan));
        src.number("peak_l", shown_level(s.peak_l, silent));
        src.number("peak_r", shown_level(s.peak_r, silent));
        src.text("source_uuid", s.source_uuid);
        src.text("state", silent ? kNotReporting : source_state_text(s.state));
    });
}

void channels_detail_member(ObjectText& o, const std::vector<EndpointRecord::ChannelEntry>& channels, bool silent) {
    array_member(o, "channels_detail", channels, [silent](ObjectText& ch, const EndpointRecord::ChannelEntry& c) {
        ch.unsigned_integer("index", c.index);
        ch.boolean("is_output", c.is_output);
        ch.text("label", c.label);
        ch.number("peak", shown_level(c.level, silent));
    });
}

// Recordings that failed on the node: which track and why.
void record_failures_member(ObjectText& o, const std::vector<KSRecordFailure>& failures) {
    array_member(o, "record_failures", failures, [](ObjectText& f, const KSRecordFailure& failure) {
        f.text("path", failure.path);
        f.text("reason", failure.reason);
        f.text("tap", failure.tap);
    });
}

// What the node applies otherwise than this hub holds, and the hub whose pushes it takes when that
// is another (see NodeConvergence).
void applies_member(ObjectText& o, const AppliedState& applied) {
    ObjectText a(o.key("applies"));
    std::string& differs = a.key("differs");
    differs += '[';
    const std::vector<std::string_view> words = NodeConvergence::kind_words(applied.differs);
    for (size_t i = 0; i < words.size(); ++i) {
        if (i != 0) differs += ',';
        append_json_string(differs, words[i]);
    }
    differs += ']';
    if (applied.follows_other != KSPackedUuid{}) a.text("follows_other_hub", uuid_text_from_packed(applied.follows_other));
    a.close();
}

// One node of the inventory. The members differ by role; the addresses of a node heard on
// loopback are slots (a viewer elsewhere sees the hub's address), and so is the age.
void write_endpoint(SplicedText& doc, const EndpointRecord& r, const ConfigPart& config) {
    const bool receiver = is_role(r.role, KSRole::RECEIVER);
    const bool sender = is_role(r.role, KSRole::SENDER);
    const RouteText* route = receiver ? config.route(r.uuid) : nullptr;
    const bool on_loopback = is_loopback_ip(r.ip);
    ObjectText o(doc.text);
    if (r.aac && r.node_port != 0 && !r.ip.empty()) {
        o.key("aac_url") += "\"http://";
        doc.address(r.ip);
        doc.text += ':' + std::to_string(r.node_port + 1000) + "/stream.aac\"";
    }
    if (r.applied) applies_member(o, *r.applied);
    if (receiver) {
        o.raw("assigned_fallbacks", route != nullptr ? std::string_view(route->fallbacks) : "[]");
        o.text("assigned_primary_uuid", route != nullptr ? route->route->primary_sender_uuid : std::string());
    }
    o.unsigned_integer("channels", r.channels);
    if (!r.channels_detail.empty()) channels_detail_member(o, r.channels_detail, r.silent);
    o.key("current_peer_ip") += '"';
    // The node's peer as the node names it: its loopback is the hub's machine only when the node
    // itself runs there.
    if (on_loopback) doc.address(r.peer_ip);
    else doc.content(r.peer_ip);
    doc.text += '"';
    o.unsigned_integer("current_peer_port", r.peer_port);
    if (receiver) o.boolean("device_lost", r.device_lost);
    if (route != nullptr && !route->chains.empty()) o.raw("effect_chains", route->chains);
    o.boolean("file_browser", r.fs_port != 0);  // named by its register: "/api/fs" can reach it
    o.unsigned_integer("free_disk_bytes", r.free_disk_bytes);
    o.number("gain", r.gain_reported ? gain_of_q14(r.gain) : 1.0);
    o.text("hostname", r.hostname);
    if (sender) devices_member(o, "input_devices", r.devices);
    o.key("ip") += '"';
    doc.address(r.ip);
    doc.text += '"';
    const std::string label = config.label(r.uuid);
    if (!label.empty()) o.text("label", label);
    o.key("last_seen_ms_ago");
    doc.age_since(r.last_seen);
    o.boolean("muted", r.muted);
    o.text("name", r.name.empty() ? r.hostname : r.name);
    if (receiver && !r.silent && r.state == 1 && !r.peer_ip.empty()) {
        // The receiver subscribes to this sender and gets no audio from it (its state 1).
        o.key("no_audio_from") += '"';
        if (on_loopback) doc.address(r.peer_ip);
        else doc.content(r.peer_ip);
        doc.text += ':' + std::to_string(r.peer_port) + '"';
    }
    if (receiver) devices_member(o, "output_devices", r.devices);
    o.unsigned_integer("packets_lost", r.packets_lost);
    o.unsigned_integer("packets_rx", r.packets_rx);
    o.number("peak_l", shown_level(r.peak_l, r.silent));
    o.number("peak_r", shown_level(r.peak_r, r.silent));
    o.unsigned_integer("port", r.node_port);
    if (!r.record_failures.empty()) record_failures_member(o, r.record_failures);
    o.text("role", role_word(r.role));
    o.unsigned_integer("sample_rate", r.sample_rate);
    if (receiver || sender) o.integer("selected_device_index", r.selected_device_index);
    if (receiver) sources_member(o, r.sources, r.silent);
    o.text("state", r.silent ? kNotReporting : state_text(r.state));
    if (route != nullptr && !route->taps.empty()) o.raw("taps", route->taps);
    o.text("uuid", r.uuid);
    o.boolean("uuid_collision", r.uuid_collision);
    o.text("uuid_collision_other_ip", r.uuid_collision_other_ip);
    o.close();
}

// A node that a route names but that has not been heard (or not in this role); a receiver's
// placeholder shows its route. Its last known name is read now, with the inventory: names change
// as nodes register.
void write_placeholder(std::string& out, const std::string& uuid, const char* role, const RouteText* route,
                       const ConfigPart& config, const HubConfig& store) {
    const std::string label = config.label(uuid);
    std::string name = label;
    if (name.empty()) name = store.last_known_name(uuid);
    if (name.empty()) name = std::string("(unknown ") + role + ")";
    ObjectText o(out);
    if (route != nullptr) {
        o.raw("assigned_fallbacks", route->fallbacks);
        o.text("assigned_primary_uuid", route->route->primary_sender_uuid);
    }
    o.integer("channels", 0);
    if (route != nullptr && !route->chains.empty()) o.raw("effect_chains", route->chains);
    if (route != nullptr) o.number("gain", 1.0);
    o.text("hostname", "");
    o.text("ip", "");
    o.text("label", label);
    o.integer("last_seen_ms_ago", -1);
    o.boolean("muted", false);
    o.text("name", name);
    if (route != nullptr) o.raw("output_devices", "[]");
    o.integer("packets_lost", 0);
    o.integer("packets_rx", 0);
    o.number("peak_l", 0.0);
    o.number("peak_r", 0.0);
    o.boolean("placeholder", true);
    o.integer("port", 0);
    o.text("role", role);
    o.integer("sample_rate", 0);
    if (route != nullptr) {
        o.integer("selected_device_index", -1);
        o.raw("sources", "[]");
    }
    o.text("state", "absent");
    o.text("uuid", uuid);
    o.boolean("uuid_collision", false);
    o.text("uuid_collision_other_ip", "");
    o.close();
}

// One array of nodes being written: the heard ones first, then placeholders, each UUID once.
struct NodeList {
    SplicedText doc;
    std::unordered_set<std::string_view> placeholders;  // views of the routes' UUIDs

    void begin() { doc.text += '['; }
    void next() {
        if (doc.text.size() > 1) doc.text += ',';
    }
    void end() { doc.text += ']'; }
};

// The nodes' texts of `previous` that may still hold (the same ConfigPart), in ascending UUID
// order, each with the change count it was written for.
std::vector<std::pair<std::string_view, uint64_t>> texts_written(const StatusCache::Parts* previous,
                                                                 const std::shared_ptr<const ConfigPart>& config) {
    std::vector<std::pair<std::string_view, uint64_t>> held;
    if (previous == nullptr || previous->config != config) return held;
    held.reserve(previous->nodes.size());
    for (const auto& node : previous->nodes) held.emplace_back(node->uuid, node->changed);
    return held;
}

std::shared_ptr<StatusCache::Parts> build_parts(const HubInventory& inventory, const HubConfig& store,
                                                std::shared_ptr<const ConfigPart> config,
                                                const StatusCache::Parts* previous) {
    auto parts = std::make_shared<StatusCache::Parts>();
    const HubInventory::Changes changes = inventory.changes_since(texts_written(previous, config));
    parts->nodes.reserve(changes.held_index.size());
    size_t copied = 0;
    for (const size_t held : changes.held_index) {
        if (held != HubInventory::Changes::kCopied) {
            parts->nodes.push_back(previous->nodes[held]);
            continue;
        }
        const EndpointRecord& r = changes.records[copied++];
        auto node = std::make_shared<NodeText>();
        node->uuid = r.uuid;
        node->changed = r.changed;
        node->sender = is_role(r.role, KSRole::SENDER);
        write_endpoint(node->text, r, *config);
        parts->nodes.push_back(std::move(node));
    }
    NodeList senders, receivers;
    // About what a receiver with sources and an effect chain takes.
    senders.doc.text.reserve(768 * changes.order.size() + 64);
    receivers.doc.text.reserve(1536 * changes.order.size() / 2 + 64);
    senders.begin();
    receivers.begin();
    for (const size_t i : changes.order) {
        const NodeText& node = *parts->nodes[i];
        NodeList& list = node.sender ? senders : receivers;
        list.next();
        list.doc.append(node.text);
    }
    // A node a route names gets a placeholder unless it is heard in that role (once per list).
    auto wants_placeholder = [&](NodeList& list, const std::string& uuid, bool sender) {
        if (uuid.empty()) return false;
        const auto heard = std::lower_bound(parts->nodes.begin(), parts->nodes.end(), uuid,
                                            [](const auto& node, const std::string& u) { return node->uuid < u; });
        if (heard != parts->nodes.end() && (*heard)->uuid == uuid && (*heard)->sender == sender) return false;
        return list.placeholders.insert(uuid).second;
    };
    auto add_sender = [&](const std::string& uuid) {
        if (!wants_placeholder(senders, uuid, true)) return;
        senders.next();
        write_placeholder(senders.doc.text, uuid, "sender", nullptr, *config, store);
    };
    for (size_t i = 0; i < config->routes.size(); ++i) {
        const Route& route = config->routes[i];
        if (wants_placeholder(receivers, route.receiver_uuid, false)) {
            receivers.next();
            write_placeholder(receivers.doc.text, route.receiver_uuid, "receiver", &config->route_texts[i], *config,
                              store);
        }
        add_sender(route.primary_sender_uuid);
        for (const auto& uuid : route.fallback_sender_uuids) add_sender(uuid);
    }
    senders.end();
    receivers.end();

    parts->config = std::move(config);
    parts->senders = std::move(senders.doc);
    parts->receivers = std::move(receivers.doc);
    return parts;
}

// How a standby's hellos and its intake say why it does not hold its leader's configuration.
const char* replica_fault_text(ReplicaFault fault) {
    return fault == ReplicaFault::not_fetched ? "not_fetched" : "refused";
}

// A hub's address and UDP port as a viewer that reaches this hub at `this_machine` sees them.
std::string hub_address(const sockaddr_in& addr, const std::string& this_machine) {
    return named_toward(ipv4_text(addr), this_machine) + ":" + std::to_string(ntohs(addr.sin_port));
}

// {"labels":1,...}: how many entries of each section a copy kept aside holds that the
// configuration now held lacks (sections without any left out).
void write_holds(std::string& out, const std::map<std::string, size_t>& holds) {
    ObjectText counts(out);
    for (const auto& [section, count] : holds) counts.unsigned_integer(section, count);
    counts.close();
}

// The other hubs this one knows, heard or fallen silent, with what their hellos said last that
// an operator on this hub's page needs to know of what becomes of an edit.
void write_other_hubs(std::string& out, const HubHA& ha, const std::string& this_machine) {
    const std::vector<HubHA::OtherHub> hubs = ha.other_hubs();
    out += '[';
    for (size_t i = 0; i < hubs.size(); ++i) {
        const HubHA::OtherHub& h = hubs[i];
        if (i != 0) out += ',';
        ObjectText hub(out);
        hub.text("address", hub_address(h.addr, this_machine));
        hub.boolean("claim_discounted", h.claim_discounted);
        hub.boolean("claims_lead", h.claims_lead);
        if (h.set_aside_at != 0) {
            ObjectText kept(hub.key("gave_way"));
            kept.unsigned_integer("at", h.set_aside_at);
            std::map<std::string, size_t> holds;
            for (size_t s = 0; s < kOperatorSections.size(); ++s)
                if (h.set_aside_holds[s] != 0) holds[kOperatorSections[s]] = h.set_aside_holds[s];
            write_holds(kept.key("holds"), holds);
            kept.close();
        }
        hub.boolean("heard", h.heard);
        hub.boolean("hears_this_hub", h.hears_me);
        if (h.replica_fault != ReplicaFault::none) hub.text("replica_refused", replica_fault_text(h.replica_fault));
        if (h.save_failed_since != 0) hub.unsigned_integer("save_failed_since", h.save_failed_since);
        if (!h.heard) hub.integer("silent_since", h.last_heard);
        if (h.unheard_claim_since != 0) hub.integer("unheard_claim_since", h.unheard_claim_since);
        if (h.http_port != 0)
            hub.text("url", "http://" + named_toward(ipv4_text(h.addr), this_machine) + ":" + std::to_string(h.http_port));
        hub.text("uuid", h.uuid);
        hub.close();
    }
    out += ']';
}

void write_hub_block(std::string& out, const HubApi& api, int64_t now_ns, const std::string& this_machine) {
    const HubHA& ha = *api.ha;
    const HubHA::Standing standing = ha.standing();
    const bool leads = standing == HubHA::Standing::leading;
    ObjectText hub(out);
    if (!api.config_dir_notice.empty()) hub.text("config_folder_notice", api.config_dir_notice);
    hub.text("config_path", api.config->path());
    ObjectText election(hub.key("ha"));
    election.unsigned_integer("config_gen", api.config->generation());
    if (const auto gave_way = api.config->last_set_aside()) {
        ObjectText kept(election.key("gave_way"));
        kept.integer("at", gave_way->at);
        kept.text("file", gave_way->file);
        write_holds(kept.key("holds"), gave_way->holds);
        kept.text("leader", gave_way->leader);
        kept.close();
    }
    write_other_hubs(election.key("hubs"), ha, this_machine);
    election.text("leader", ha.leader_uuid());
    const int64_t leads_since = leads ? ha.leads_since() : 0;
    if (const auto silent = ha.leader_silent(); silent && leads) {
        ObjectText lost(election.key("leader_silent"));
        lost.text("address", hub_address(silent->addr, this_machine));
        lost.integer("last_heard", silent->last_heard);
        // When this hub began to lead, which it does because that hub fell silent.
        lost.integer("since", leads_since);
        lost.text("uuid", silent->uuid);
        lost.close();
    }
    if (!leads) {
        uint16_t http_port = 0;
        const std::string ip = ha.leader_http_address(&http_port);
        if (!ip.empty())
            election.text("leader_url", "http://" + named_toward(ip, this_machine) + ":" + std::to_string(http_port));
    }
    if (leads) election.integer("leads_since", leads_since);
    election.integer("peers", static_cast<int64_t>(ha.peer_count()));
    if (standing == HubHA::Standing::standby && api.replica != nullptr)
        if (const auto refusal = api.replica->refusal(); refusal && refusal->leader == ha.leader_uuid()) {
            ObjectText refused(election.key("replica_refused"));
            refused.unsigned_integer("generation", refusal->generation);
            refused.text("leader", refusal->leader);
            refused.text("reason", replica_fault_text(refusal->fault));
            refused.integer("since", refusal->since);
            refused.text("why", refusal->why);
            refused.close();
        }
    // A hub that takes over from one that has not let go yet takes no edit, as one starting.
    election.text("role", leads ? "leader" : standing == HubHA::Standing::standby ? "standby" : "starting");
    if (leads) {
        const std::vector<HubHA::PeerWithoutReplica> behind = ha.peers_without_replica();
        if (!behind.empty()) {
            std::string& list = election.key("standbys_refusing");
            list += '[';
            for (size_t i = 0; i < behind.size(); ++i) {
                if (i != 0) list += ',';
                ObjectText standby(list);
                standby.text("address", hub_address(behind[i].addr, this_machine));
                standby.text("reason", replica_fault_text(behind[i].fault));
                standby.text("uuid", behind[i].uuid);
                standby.close();
            }
            list += ']';
        }
    }
    if (standing == HubHA::Standing::taking_over)
        if (const std::string from = ha.taking_over_from(); !from.empty()) election.text("taking_over_from", from);
    election.close();
    hub.text("hostname", api.host);
    if (const auto failed = api.config->save_failure()) {
        ObjectText unsaved(hub.key("save_failed"));
        unsaved.text("error", failed->why);
        unsaved.integer("since", failed->since);
        unsaved.close();
    }
    hub.integer("uptime_s", (now_ns - api.start_ns) / 1'000'000'000);
    hub.text("uuid", api.hub_uuid);
    hub.close();
}

}  // namespace

StatusCache::StatusCache(HubApi api) : api_(std::move(api)) {}

StatusCache::~StatusCache() = default;

std::shared_ptr<const StatusCache::Parts> StatusCache::current() {
    const uint64_t ticket = asked_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(build_mu_);
    // A build that began after this request came is as new as this request can ask for.
    if (parts_ && parts_->covers_requests >= ticket) return parts_;
    const uint64_t inventory_changes = api_.inventory->changes();
    const uint64_t config_changes = api_.config->changes();
    if (parts_ && parts_->inventory_changes == inventory_changes && parts_->config->changes == config_changes)
        return parts_;
    const uint64_t covers = asked_.load();
    std::shared_ptr<const ConfigPart> config = parts_ && parts_->config->changes == config_changes
                                                   ? parts_->config
                                                   : build_config_part(*api_.config, config_changes);
    auto parts = build_parts(*api_.inventory, *api_.config, std::move(config), parts_.get());
    parts->inventory_changes = inventory_changes;
    parts->covers_requests = covers;
    parts_ = std::move(parts);
    return parts_;
}

std::string StatusCache::document(const std::string& this_machine) {
    const std::shared_ptr<const Parts> parts = current();
    const ConfigPart& config = *parts->config;
    // Read after the inventory was copied, as every age in the document counts to it.
    const int64_t now_ns = api_.inventory->now_ns();
    std::string out;
    out.reserve(parts->senders.size_hint() + parts->receivers.size_hint() + config.floating_fx.size() +
                config.labels_text.size() + config.layout_text.size() + config.node_levels_text.size() +
                config.record_nodes_text.size() + 1024);
    out += "{\"floating_fx\":";
    out += config.floating_fx;
    out += ",\"hub\":";
    write_hub_block(out, api_, now_ns, this_machine);
    out += ",\"labels\":";
    out += config.labels_text;
    out += ",\"layout\":";
    out += config.layout_text;
    out += ",\"node_levels\":";
    out += config.node_levels_text;
    out += ",\"receivers\":";
    parts->receivers.render(out, now_ns, this_machine);
    out += ",\"record_nodes\":";
    out += config.record_nodes_text;
    out += ",\"senders\":";
    parts->senders.render(out, now_ns, this_machine);
    out += '}';
    last_size_.store(out.size(), std::memory_order_relaxed);
    return out;
}

std::string status_document(const HubApi& api) { return StatusCache(api).document(); }

}  // namespace ks
