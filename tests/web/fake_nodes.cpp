// ks_fake_nodes: plays any number of senders and receivers towards a hub, for tests that need a
// populated hub without audio. Each node is a test FakeNode (its own UDP socket on loopback) that
// registers and reports like a real node (status, sources and channels every 50 ms; register and devices at once, every 2 s for the
// first 30 s, then every 30 s), with names, levels and devices the test scripts, and records every
// datagram the hub sends it. A node serves a real node's folder browser: its own on the
// "record_roots" of its "add", else one shared on the --record-root folders, else none. As a real
// node, it lists in its status the recordings the hub's record commands started and did not stop,
// but for those whose path its "record_failures" name as refused at their start; one that stopped
// mid-take ("mid_take":true, a full disk) it lists until a stop closes it.
//
//   ks_fake_nodes --hub 127.0.0.1:4465 [--record-root DIR ...]
//
// Commands arrive on standard input, one JSON object a line; events leave on standard output, one
// JSON object a line. End of input ends the program.
//
//   {"cmd":"add","role":"sender","uuid":"…","name":"Desk","levels":[0.5,0.25],
//    "devices":[{"name":"USB","channels":2,"default":true}],"selected":0,
//    "channels_detail":[{"index":0,"label":"Kick","level":0.3}],
//    "record_roots":["/tmp/a","/tmp/b"],                                  only in "add"
//    "address":"10.77.0.2",   the address it reports from (default 127.0.0.1), only in "add"
//    "record_failures":[{"path":"…","tap":"mix","reason":"No space left on device","mid_take":true}],
//    "names_browser":false,   whether its register names its folder browser (default true), as a
//                             node just started does not yet
//    "applies":{"takes_pushes":false,"follows":"<hub uuid>"}}   says with every status what it
//                             applies (HUB_APPLIED): the digests of the assignment and chains the
//                             hub pushed it, or (takes_pushes false) of others; the hub it follows
//                             (default none named). null: it says nothing of it, as an older node
//   {"cmd":"set","uuid":"…","levels":[0.9,0.1]}        any field of "add"; a new name re-registers
//   {"cmd":"silent","uuid":"…"}  {"cmd":"resume","uuid":"…"}   without "uuid": every node
//   {"cmd":"register"}          every node registers again at once (after a hub restart)
//   {"cmd":"remove","uuid":"…"}  {"cmd":"quit"}
//
// Every text field can be given as raw bytes instead, in hexadecimal, under its name + "_hex"
// ("name_hex":"3cff3e"), so names that are not valid UTF-8 can be sent. A command with an "id"
// is answered {"event":"done","id":…} once it has taken effect. Events:
//   {"event":"ready"}   {"event":"added","uuid":…,"port":local port}   {"event":"error","message":…}
//   {"event":"push","uuid":receiving node,"type":"assignment"|"control"|"effects"|"record"|"list"|"lead"|
//    "unknown","code":type byte,"body":{…parsed with the node's own parsers…}}
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/net/http_server.h"
#include "common/net/udp_socket.h"
#include "common/node/fs_browser.h"
#include "common/node/record_command.h"
#include "common/node/running_recordings.h"
#include "common/node/record_roots.h"
#include "common/wire/applied_digest.h"
#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"
#include "tests/support/fake_node.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStatusInterval = std::chrono::milliseconds(50);
constexpr auto kRegisterFast = std::chrono::seconds(2);
constexpr auto kFastPhase = std::chrono::seconds(30);
constexpr auto kRegisterSlow = std::chrono::seconds(30);

void emit(const json& event) {
    std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void emit_error(const std::string& message) { emit({{"event", "error"}, {"message", message}}); }

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd number of hexadecimal digits");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A text member, or its raw bytes from member + "_hex"; `fallback` when neither is present.
std::string text_member(const json& j, const std::string& key, const std::string& fallback) {
    if (j.contains(key + "_hex")) return from_hex(j.at(key + "_hex").get<std::string>());
    if (j.contains(key)) return j.at(key).get<std::string>();
    return fallback;
}

template <typename T>
T number_member(const json& j, const char* key, T fallback) {
    return j.contains(key) ? j.at(key).get<T>() : fallback;
}

// A level 0..1 as it travels.
uint16_t level(double v) { return ks::level_to_wire(static_cast<float>(v)); }

// A node's folder browser on its recording folders, as a real node serves it.
struct FolderBrowser {
    ks::RecordRoots roots;
    ks::HttpServer server;
    uint16_t port = 0;

    explicit FolderBrowser(const std::vector<std::string>& folders) {
        std::vector<std::string> problems;
        roots = ks::RecordRoots::open(folders, &problems);
        if (!problems.empty()) throw std::runtime_error("recording folders: " + problems.front());
        port = ks::fs_start_http(server, roots);
        if (port == 0) throw std::runtime_error("the folder browser did not start");
    }
};

struct FakeNode {
    std::string uuid;
    ks::KSRole role = ks::KSRole::SENDER;
    ks::KSHubRegisterBody reg;
    ks::KSHubStatusBody status;
    ks::KSHubDevicesBody devices;
    bool has_devices = false;
    ks::KSHubChannelsBody channels;
    bool has_channels = false;
    ks::KSHubSourcesBody sources;
    bool has_sources = false;
    bool silent = false;
    std::unique_ptr<ks::test::FakeNode> link;  // the socket: sends reports, keeps the hub's pushes
    std::unique_ptr<FolderBrowser> browser;    // its own, from "record_roots"
    uint16_t browser_port = 0;                 // its folder browser's, own or shared; 0: none
    size_t pushes_seen = 0;
    std::vector<ks::KSRecording> recording;  // what its record commands started and did not stop
    std::vector<std::string> refused;        // the paths of its failures that never started
    // What it says it applies (see "applies"): said only when `says_applied`.
    bool says_applied = false;
    bool takes_pushes = true;
    ks::KSPackedUuid follows{};
    uint64_t assignment_taken = 0;              // the digest of the last assignment pushed
    std::map<ks::KSChainSlot, uint64_t> chains;  // the chains pushed, as their texts' hashes
    Clock::time_point started{};
    Clock::time_point last_status{};
    Clock::time_point last_register{};
};

// Applies the fields of an "add" or "set" command; true when the register message changed.
bool apply_fields(FakeNode& n, const json& c) {
    const ks::KSHubRegisterBody before = n.reg;
    n.reg.role = static_cast<uint8_t>(n.role);
    n.reg.uuid = n.uuid;
    n.reg.name = text_member(c, "name", n.reg.name);
    n.reg.hostname = text_member(c, "hostname", n.reg.hostname);
    n.reg.node_port = number_member<uint16_t>(c, "port", n.reg.node_port);
    n.reg.aac_available = number_member<bool>(c, "aac", n.reg.aac_available);
    n.reg.fs_port = number_member<uint16_t>(c, "fs_port", n.reg.fs_port);
    if (c.contains("names_browser")) n.reg.fs_port = c.at("names_browser").get<bool>() ? n.browser_port : 0;

    ks::KSHubStatusBody& s = n.status;
    s.uuid = n.uuid;
    s.role = static_cast<uint8_t>(n.role);
    s.state = number_member<uint8_t>(c, "state", s.state);
    s.sample_rate = number_member<uint32_t>(c, "sample_rate", s.sample_rate);
    s.channels = number_member<uint8_t>(c, "channels", s.channels);
    s.peer_ip = text_member(c, "peer_ip", s.peer_ip);
    s.peer_port = number_member<uint16_t>(c, "peer_port", s.peer_port);
    if (c.contains("levels")) {
        s.peak_l = level(c.at("levels").at(0).get<double>());
        s.peak_r = level(c.at("levels").at(1).get<double>());
    }
    if (c.contains("gain")) {
        s.gain = static_cast<uint16_t>(c.at("gain").get<double>() * 16384.0 + 0.5);
        s.gain_reported = true;  // as a real node reports its gain, a fader at the bottom too
    }
    s.muted = number_member<bool>(c, "muted", s.muted);
    s.device_lost = number_member<bool>(c, "device_lost", s.device_lost);
    s.packets_rx = number_member<uint64_t>(c, "packets_rx", s.packets_rx);
    s.packets_lost = number_member<uint64_t>(c, "packets_lost", s.packets_lost);
    s.free_disk_bytes = number_member<uint64_t>(c, "free_disk_bytes", s.free_disk_bytes);
    if (c.contains("record_failures")) {
        s.record_failures.clear();
        n.refused.clear();
        for (const json& f : c.at("record_failures")) {
            s.record_failures.push_back(
                {text_member(f, "path", ""), text_member(f, "tap", ""), text_member(f, "reason", "")});
            if (!number_member<bool>(f, "mid_take", false)) n.refused.push_back(s.record_failures.back().path);
        }
    }

    if (c.contains("devices")) {
        std::vector<ks::HubDeviceInfo> list;
        for (const json& d : c.at("devices"))
            list.push_back({text_member(d, "name", ""), number_member<uint8_t>(d, "channels", 2),
                            number_member<bool>(d, "default", false)});
        n.devices = ks::make_devices_body(n.uuid, list, number_member<int>(c, "selected", -1));
        n.has_devices = true;
    } else if (c.contains("selected") && n.has_devices) {
        const int selected = c.at("selected").get<int>();
        n.devices.selected = selected >= 0 && selected < static_cast<int>(n.devices.entries.size())
                                 ? static_cast<uint8_t>(selected)
                                 : ks::hub_wire::devices::no_selection;
    }
    if (n.has_devices) {
        s.selected_device = n.devices.selected == ks::hub_wire::devices::no_selection ? ks::hub_wire::status::no_device
                                                                                       : n.devices.selected;
    }
    if (c.contains("channels_detail")) {
        std::vector<ks::HubChannelInfo> list;
        for (const json& e : c.at("channels_detail"))
            list.push_back({number_member<uint16_t>(e, "index", 0), text_member(e, "label", ""),
                            number_member<float>(e, "level", 0.0f), number_member<bool>(e, "output", false)});
        n.channels = ks::make_channels_body(n.uuid, list);
        n.has_channels = true;
    }
    if (c.contains("applies")) {
        const json& a = c.at("applies");
        n.says_applied = a.is_object();
        n.takes_pushes = n.says_applied ? a.value("takes_pushes", true) : true;
        n.follows = n.says_applied && a.contains("follows") ? ks::pack_uuid(a.at("follows").get<std::string>())
                                                             : ks::KSPackedUuid{};
    }
    if (c.contains("sources")) {
        std::vector<ks::HubSourceInfo> list;
        for (const json& e : c.at("sources")) {
            ks::HubSourceInfo info;
            info.source_uuid = ks::pack_uuid(e.at("uuid").get<std::string>());
            info.gain = static_cast<uint16_t>(number_member<double>(e, "gain", 1.0) * 16384.0 + 0.5);
            info.muted = number_member<bool>(e, "muted", false);
            info.peak_l = number_member<float>(e, "pl", 0.0f);
            info.peak_r = number_member<float>(e, "pr", 0.0f);
            info.state = number_member<uint16_t>(e, "state", 0);
            info.pan = static_cast<uint16_t>((number_member<double>(e, "pan", 0.0) + 1.0) * 32768.0);
            list.push_back(info);
        }
        n.sources = ks::make_sources_body(n.uuid, list);
        n.has_sources = true;
    }
    return before.name != n.reg.name || before.hostname != n.reg.hostname || before.node_port != n.reg.node_port ||
           before.aac_available != n.reg.aac_available || before.fs_port != n.reg.fs_port;
}

json uuid_json(const ks::KSPackedUuid& packed) { return ks::uuid_text_from_packed(packed); }

// The embedded JSON of a push, parsed when it parses, else as text.
json embedded_json(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? json(text) : j;
}

// A datagram from the hub as an event, read with the parsers the nodes use.
json push_event(const std::string& node_uuid, const ks::test::FakeNode::Push& push) {
    json ev = {{"event", "push"}, {"uuid", node_uuid}};
    const ks::KSPacketHeader& h = push.header;
    const uint8_t* body = push.body.data();
    const size_t n = push.body.size();
    ev["code"] = h.type;
    json b = json::object();
    switch (static_cast<ks::KSPacketType>(h.type)) {
        case ks::KSPacketType::HUB_ASSIGNMENT: {
            ks::KSHubAssignmentBody a;
            if (!ks::parse_hub_assignment(body, n, a)) break;
            json entries = json::array();
            for (const auto& e : a.entries)
                entries.push_back({{"ip", e.ip}, {"port", e.port}, {"channel", e.channel}, {"out_channel", e.out_channel}});
            b = {{"target", a.target}, {"enabled", a.enabled}, {"entries", entries}};
            ev["type"] = "assignment";
            break;
        }
        case ks::KSPacketType::HUB_CONTROL: {
            ks::KSHubControlBody c;
            if (!ks::parse_hub_control(body, n, c)) break;
            b = {{"target", c.target}, {"op", c.op}, {"value", c.value}, {"source", uuid_json(c.source)}};
            ev["type"] = "control";
            break;
        }
        case ks::KSPacketType::HUB_EFFECTS: {
            ks::KSHubEffectsBody e;
            if (!ks::parse_hub_effects(body, n, e)) break;
            b = {{"target", e.target}, {"sender", uuid_json(e.sender)}, {"channel", e.channel},
                 {"out_channel", e.out_channel}, {"chain", embedded_json(e.json)}};
            ev["type"] = "effects";
            break;
        }
        case ks::KSPacketType::HUB_LEAD: {
            ks::KSHubLeadBody l;
            if (!ks::parse_hub_lead(body, n, l)) break;
            b = {{"target", l.target}, {"hub", uuid_json(l.hub)}, {"leads", l.leads}, {"hears_you", l.hears_you}};
            ev["type"] = "lead";
            break;
        }
        case ks::KSPacketType::HUB_RECORD: {
            ks::KSHubRecordBody r;
            if (!ks::parse_hub_record(body, n, r)) break;
            b = {{"target", r.target}, {"source", uuid_json(r.source)}, {"op", r.op}, {"fx_tap", r.fx_tap},
                 {"channel", r.channel}, {"out_channel", r.out_channel}, {"start_unix_ns", r.start_unix_ns},
                 {"command", embedded_json(r.json)}};
            ev["type"] = "record";
            break;
        }
        case ks::KSPacketType::HUB_LIST: {
            ks::KSHubListBody l;
            if (!ks::parse_hub_list(body, n, l)) break;
            json entries = json::array();
            for (const auto& e : l.entries) entries.push_back({{"ip", e.ip}, {"port", e.port}});
            b = {{"entries", entries}};
            ev["type"] = "list";
            break;
        }
        default:
            break;
    }
    if (!ev.contains("type")) ev["type"] = "unknown";
    ev["body"] = std::move(b);
    return ev;
}

class FakeNodes {
public:
    FakeNodes(std::string hub_ip, uint16_t hub_port, const std::vector<std::string>& record_roots)
        : hub_ip_(std::move(hub_ip)), hub_port_(hub_port) {
        if (!record_roots.empty()) browser_ = std::make_unique<FolderBrowser>(record_roots);
    }

    // Handles one command line; false once the program should end.
    bool command(const std::string& line) {
        json c = json::parse(line, nullptr, false);
        if (!c.is_object() || !c.contains("cmd") || !c["cmd"].is_string()) {
            emit_error("not a command: " + line);
            return true;
        }
        const std::string cmd = c["cmd"];
        if (cmd == "quit") return false;
        try {
            if (cmd == "add") add(c);
            else if (cmd == "set") set(c);
            else if (cmd == "silent" || cmd == "resume") set_silent(c, cmd == "silent");
            else if (cmd == "register") register_all();
            else if (cmd == "remove") nodes_.erase(c.at("uuid").get<std::string>());
            else throw std::runtime_error("unknown command " + cmd);
            if (c.contains("id")) emit({{"event", "done"}, {"id", c["id"]}});
        } catch (const std::exception& e) {
            emit_error(cmd + ": " + e.what());
        }
        return true;
    }

    // Sends what is due; returns how long the loop may wait before the next report.
    int report_due(Clock::time_point now) {
        for (auto& [uuid, n] : nodes_) {
            if (n->silent) continue;
            if (now - n->last_status >= kStatusInterval) {
                n->status.recordings.clear();
                for (const ks::KSRecording& r : n->recording)
                    if (std::find(n->refused.begin(), n->refused.end(), r.path) == n->refused.end())
                        n->status.recordings.push_back(r);
                n->link->send_status(n->status);
                if (n->has_sources) n->link->send_sources(n->sources);
                if (n->has_channels) n->link->send_channels(n->channels);
                if (n->says_applied) send_applied(*n);
                n->last_status = now;
            }
            const auto interval = now - n->started < kFastPhase ? kRegisterFast : kRegisterSlow;
            if (now - n->last_register >= interval) send_register(*n, now);
        }
        return static_cast<int>(kStatusInterval.count()) / 2;
    }

    // The hub's datagrams that arrived since the last call, as push events.
    void emit_pushes() {
        for (auto& [uuid, n] : nodes_) {
            const std::vector<ks::test::FakeNode::Push> all = n->link->pushes();
            for (size_t i = n->pushes_seen; i < all.size(); ++i) {
                note_recording(*n, all[i]);
                note_applied(*n, all[i]);
                emit(push_event(uuid, all[i]));
            }
            n->pushes_seen = all.size();
        }
    }

private:
    // A record command starts or stops one of the node's recordings, named as a node names them.
    static void note_recording(FakeNode& n, const ks::test::FakeNode::Push& push) {
        ks::KSHubRecordBody command;
        if (push.header.type != static_cast<uint8_t>(ks::KSPacketType::HUB_RECORD) ||
            !ks::parse_hub_record(push.body.data(), push.body.size(), command))
            return;
        ks::RecordCommandText text;
        if (!ks::read_record_command_json(command.json, text, true)) return;
        const ks::KSRecording r = ks::recording_named_by(command, text);
        // A stop that names a file ends only the recording of that file.
        std::erase_if(n.recording, [&](const ks::KSRecording& x) {
            return ks::same_track(x, r) && (command.op == ks::hub_wire::record::op_start || r.path.empty() || x.path == r.path);
        });
        if (command.op == ks::hub_wire::record::op_start) n.recording.push_back(r);
    }

    // An assignment or chain the hub pushed, as the node takes it.
    static void note_applied(FakeNode& n, const ks::test::FakeNode::Push& push) {
        const uint8_t* body = push.body.data();
        const size_t size = push.body.size();
        switch (static_cast<ks::KSPacketType>(push.header.type)) {
            case ks::KSPacketType::HUB_ASSIGNMENT: {
                ks::KSHubAssignmentBody a;
                if (ks::parse_hub_assignment(body, size, a)) n.assignment_taken = ks::assignment_digest(a);
                break;
            }
            case ks::KSPacketType::HUB_CHAIN_KEYS: {
                ks::KSHubChainKeysBody k;
                if (!ks::parse_hub_chain_keys(body, size, k)) break;
                std::erase_if(n.chains, [&](const auto& chain) {
                    return std::find(k.slots.begin(), k.slots.end(), chain.first) == k.slots.end();
                });
                break;
            }
            case ks::KSPacketType::HUB_EFFECTS: {
                ks::KSHubEffectsBody e;
                if (ks::parse_hub_effects(body, size, e))
                    n.chains[{e.sender, e.channel, e.out_channel}] = ks::chain_text_hash(e.json);
                break;
            }
            default:
                break;
        }
    }

    // What the node applies, as a node says it with every status; one that does not take the
    // hub's pushes applies others, which no digest of the hub's matches.
    static void send_applied(FakeNode& n) {
        ks::KSHubAppliedBody applied;
        applied.uuid = n.uuid;
        applied.follows = n.follows;
        constexpr uint64_t kOthers = 1;
        if (n.role == ks::KSRole::RECEIVER) {
            applied.assignment = n.takes_pushes ? n.assignment_taken : kOthers;
            applied.chains = n.takes_pushes ? ks::chains_digest(n.chains) : kOthers;
        }
        n.link->send_datagram(ks::encode_hub_applied(applied));
    }

    void add(const json& c) {
        auto n = std::make_unique<FakeNode>();
        n->uuid = c.at("uuid").get<std::string>();
        if (nodes_.count(n->uuid)) throw std::runtime_error("node " + n->uuid + " exists");
        const std::string role = c.value("role", "sender");
        if (role != "sender" && role != "receiver") throw std::runtime_error("role must be sender or receiver");
        n->role = role == "sender" ? ks::KSRole::SENDER : ks::KSRole::RECEIVER;
        n->link = std::make_unique<ks::test::FakeNode>(n->uuid, n->role, "", c.value("address", "127.0.0.1"));
        if (!n->link->ok()) throw std::runtime_error("cannot open a socket");
        n->link->report_to(hub_ip_, hub_port_);
        // Defaults of a healthy node streaming stereo at 48 kHz.
        n->reg.hostname = "fakehost";
        n->reg.node_port = n->link->port();
        n->status.state = 2;
        n->status.sample_rate = 48000;
        n->status.channels = 2;
        n->status.gain = 0x4000;
        if (c.contains("record_roots"))
            n->browser = std::make_unique<FolderBrowser>(c.at("record_roots").get<std::vector<std::string>>());
        const FolderBrowser* browser = n->browser ? n->browser.get() : browser_.get();
        if (browser != nullptr) n->reg.fs_port = n->browser_port = browser->port;
        apply_fields(*n, c);
        const Clock::time_point now = Clock::now();
        n->started = now;
        n->last_status = now - kStatusInterval;
        send_register(*n, now);
        const uint16_t port = n->link->port();
        const std::string uuid = n->uuid;
        nodes_[uuid] = std::move(n);
        emit({{"event", "added"}, {"uuid", uuid}, {"port", port}});
    }

    void set(const json& c) {
        FakeNode& n = find(c.at("uuid").get<std::string>());
        const bool reregister = apply_fields(n, c);
        if (n.silent) return;
        if (reregister) send_register(n, Clock::now());
        else if (c.contains("devices") || c.contains("selected")) send_devices(n);
        // Fresh levels are sent at once rather than at the next tick.
        n.last_status = Clock::now() - kStatusInterval;
    }

    void set_silent(const json& c, bool silent) {
        if (!c.contains("uuid")) {
            for (auto& [uuid, n] : nodes_) n->silent = silent;
            return;
        }
        find(c.at("uuid").get<std::string>()).silent = silent;
    }

    void register_all() {
        const Clock::time_point now = Clock::now();
        for (auto& [uuid, n] : nodes_)
            if (!n->silent) send_register(*n, now);
    }

    FakeNode& find(const std::string& uuid) {
        auto it = nodes_.find(uuid);
        if (it == nodes_.end()) throw std::runtime_error("no node " + uuid);
        return *it->second;
    }

    static void send_register(FakeNode& n, Clock::time_point now) {
        n.link->registration() = n.reg;
        n.link->send_register();
        send_devices(n);
        n.last_register = now;
    }

    static void send_devices(FakeNode& n) {
        if (n.has_devices) n.link->send_devices(n.devices);
    }

    std::string hub_ip_;
    uint16_t hub_port_;
    std::unique_ptr<FolderBrowser> browser_;  // every node's but those with their own
    std::map<std::string, std::unique_ptr<FakeNode>> nodes_;
};

int usage() {
    std::fputs("usage: ks_fake_nodes --hub IP:PORT [--record-root DIR ...]   (commands on standard input, events on "
               "standard output)\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string hub_text;
    std::vector<std::string> record_roots;
    if (argc % 2 != 1) return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--hub") hub_text = argv[i + 1];
        else if (option == "--record-root") record_roots.emplace_back(argv[i + 1]);
        else return usage();
    }
    if (hub_text.empty()) return usage();
    std::string hub_ip;
    uint16_t hub_port = 0;
    ks::split_host_port(hub_text, 0, hub_ip, hub_port);
    sockaddr_in hub{};
    if (hub_port == 0 || !ks::make_ipv4_address(hub_ip, hub_port, hub)) {
        std::fprintf(stderr, "ks_fake_nodes: bad hub address '%s'\n", hub_text.c_str());
        return 2;
    }

    std::unique_ptr<FakeNodes> made;
    try {
        made = std::make_unique<FakeNodes>(hub_ip, hub_port, record_roots);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ks_fake_nodes: %s\n", e.what());
        return 1;
    }
    FakeNodes& nodes = *made;
    emit({{"event", "ready"}});
    std::string input;
    for (;;) {
        nodes.emit_pushes();
        const int wait_ms = nodes.report_due(Clock::now());
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&in, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        input.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, eol);
            input.erase(0, eol + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            if (!nodes.command(line)) return 0;
        }
    }
}
