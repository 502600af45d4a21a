#pragma once
// An in-process hub for the fuzz targets of its HTTP routes: the long-lived objects as ks_hub
// builds them, a configuration holding one of everything (a route with taps and a chain, labels,
// layout, a floating effect node, a recording profile and record node, a MIDI binding), a sender
// and a receiver in the inventory (whose folder browser port is closed) and every route of
// hub_routes, called directly. The store is never loaded from a file, so nothing is saved. A
// fuzz target builds one per input, so that every input starts from the same hub.

#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "effects/effect_chain.h"
#include "hub/api/hub_routes.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/level_edit_order.h"
#include "hub/midi_dispatcher.h"
#include "hub/midi_feedback.h"
#include "hub/ws_server.h"
#include "midi/midi_input.h"
#include "midi/midi_output.h"
#include "midi/midi_virtual.h"

namespace ks::fuzz {

inline const std::string kHubUuid = "0f0f0f0f-1111-4222-8333-444444444444";
inline const std::string kReceiverUuid = "aaaaaaaa-0000-4000-8000-000000000001";
inline const std::string kSenderUuid = "bbbbbbbb-0000-4000-8000-000000000001";
inline const std::string kLeaderUuid = "00000000-aaaa-4bbb-8ccc-dddddddddddd";
inline const std::string kMidiPort = "Desk";

// An effect chain with one node of every type (or of the types up to `last_type`).
inline nlohmann::json sample_chain(uint8_t last_type = effect_type::last) {
    EffectChain chain;
    for (uint8_t type = 1; type <= last_type; ++type) {
        EffectNode node;
        node.node_id = "n" + std::to_string(type);
        node.type = type;
        chain.nodes.push_back(node);
    }
    chain.materialize_array_edges();
    nlohmann::json j;
    chain.to_json(j);
    return j;
}

// A short chain: what the hub's routes do with a chain does not depend on its node types.
inline const nlohmann::json& short_chain() {
    static const nlohmann::json chain = nlohmann::json::parse(
        R"([{"node_id":"n1","type":"gain","gain_db":-6},{"node_id":"n2","type":"compressor"}])");
    return chain;
}

// One of everything the store keeps, with `chain` as the route's effect chain.
inline void fill_sample_config(HubConfig& config, const nlohmann::json& chain_json) {
    Route route;
    route.receiver_uuid = kReceiverUuid;
    route.receiver_name = "stage";
    route.primary_sender_uuid = kSenderUuid;
    route.taps.push_back({kSenderUuid, 1, 0});
    config.put_route(route);
    EffectChain chain;
    (void)chain.from_json(chain_json);
    config.set_effect_chain(kReceiverUuid, kSenderUuid, chain);
    config.set_label(kSenderUuid, "drums");
    config.set_layout(kSenderUuid, 10, 20);
    config.touch_last_known_name(kReceiverUuid, "stage");
    EffectNode floating;
    floating.node_id = "float1";
    floating.type = effect_type::last;
    config.put_floating_fx(floating);
    config.put_record_profile({"gig", "/rec", "take"});
    HubConfig::RecordNode node;
    node.node_id = "r1";
    node.taps.push_back({kSenderUuid, 0, -1, "", "", "", ""});
    config.put_record_node(node);
    HubConfig::MidiBinding binding;
    binding.port = kMidiPort;
    binding.number = 7;
    binding.target = "/receiver/" + kReceiverUuid + "/gain";
    config.put_midi_binding(binding);
    config.set_midi_ignore_list("cc1, note60");
}

// A folder of the process's own for the files a route reads (the web folder, the configuration
// folder), removed at exit.
class FuzzFolder {
public:
    FuzzFolder() {
        char name[] = "/tmp/ks-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) __builtin_trap();
        path_ = name;
        std::filesystem::create_directory(path_ + "/web");
        std::ofstream(path_ + "/web/app.js") << "console.log(1);\n";
        std::ofstream(path_ + "/web/index.html") << "<!doctype html><title>hub</title>\n";
        std::ofstream(path_ + "/hub_uuid") << kHubUuid << "\n";
    }
    ~FuzzFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline const FuzzFolder& fuzz_folder() {
    static const FuzzFolder folder;
    return folder;
}

struct FuzzHub {
    HubInventory inventory;
    WsHub ws;
    HubConfig config;
    // Started long ago, so it takes edits from the first input (its clock stands at 0 when it
    // starts and an hour later from then on).
    HubHA ha{kHubUuid, [first = std::make_shared<std::atomic<bool>>(true)] {
                   return first->exchange(false) ? int64_t{0} : int64_t{3600'000'000'000};
               }};
    UdpSocket control;
    std::shared_ptr<VirtualMidiSystem> midi = std::make_shared<VirtualMidiSystem>();
    MidiInput midi_input{midi, [] { return int64_t{1'000'000'000'000}; }};
    MidiOutput midi_output{midi};
    MidiTakeover midi_takeover;
    MidiFeedback midi_feedback{midi_output, config, inventory};
    LevelEditOrder level_order;
    MidiDispatcher midi_dispatcher{midi_input, config, ha, inventory, control,
                                   midi_takeover, midi_feedback, level_order};
    HubApi api;
    std::vector<HubRoute> routes;

    // `standby`: a peer hub leads, so the routes that edit refuse.
    explicit FuzzHub(bool standby) {
        if (!control.open_on("127.0.0.1", 0, false)) __builtin_trap();
        fill_sample_config(config, short_chain());
        add_nodes();
        midi->plug(kMidiPort);
        if (standby) make_standby();
        api.hub_uuid = kHubUuid;
        api.host = "fuzzhub";
        api.ws = &ws;
        api.inventory = &inventory;
        api.config = &config;
        api.ha = &ha;
        api.control = &control;
        api.level_order = &level_order;
        api.midi_input = &midi_input;
        api.midi_feedback = &midi_feedback;
        api.config_dir = fuzz_folder().path() + "/";
        api.web_dir = fuzz_folder().path() + "/web/";
        api.builtin_dashboard = "<!doctype html>";
        routes = hub_routes(api);
    }
    ~FuzzHub() { ws.stop(); }

    // The answer of the route registered for `method` and `path`; 404 when none is.
    HttpResponse call(const std::string& method, const std::string& path, std::string body = {}) const {
        for (const HubRoute& r : routes)
            if (r.path == path && (r.method == method || r.method.empty()))
                return r.handler(request(method, path, std::move(body)));
        return HttpResponse{404, "text/plain", "not found", {}};
    }

    static HttpRequest request(std::string method, std::string path, std::string body) {
        HttpRequest req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.body = std::move(body);
        req.headers["content-type"] = "application/json";
        req.peer_ip = "127.0.0.1";
        return req;
    }

private:
    void add_nodes() {
        KSHubRegisterBody rx;
        rx.uuid = kReceiverUuid;
        rx.role = static_cast<uint8_t>(KSRole::RECEIVER);
        rx.name = "stage";
        rx.node_port = 4464;
        rx.fs_port = 9;  // nothing listens there: a relayed request is refused at once
        (void)inventory.upsert_register(rx, "127.0.0.1", 4464);
        KSHubRegisterBody tx = rx;
        tx.uuid = kSenderUuid;
        tx.role = static_cast<uint8_t>(KSRole::SENDER);
        tx.name = "drums";
        (void)inventory.upsert_register(tx, "127.0.0.2", 4470);
        // Both report, as nodes do: routes resolve to the sender's address.
        for (const KSHubRegisterBody* node : {&rx, &tx}) {
            KSHubStatusBody status;
            status.uuid = node->uuid;
            status.role = node->role;
            (void)inventory.update_status(status, node == &rx ? "127.0.0.1" : "127.0.0.2", node == &rx ? 4464 : 4470);
        }
        EndpointRecord::SourceEntry source;
        source.source_uuid = kSenderUuid;
        source.gain = 0x4000;
        inventory.update_sources(kReceiverUuid, {source});
        inventory.update_devices(kReceiverUuid, {{"Speakers", 2, true}, {"Headphones", 2, false}}, 0);
        inventory.update_channels(kSenderUuid, {{0, "Kick", 0.5f, false}, {1, "Snare", 0.25f, false}});
    }

    void make_standby() {
        sockaddr_in addr{};
        if (!make_ipv4_address("127.0.0.9", 4465, addr)) __builtin_trap();
        ha.add_configured_hub(addr);
        (void)ha.note_peer(kLeaderUuid, true, config.generation() + 100, addr, false);
    }
};

}  // namespace ks::fuzz
