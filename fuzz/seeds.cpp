// Writes the seed corpus of every fuzz target: real messages as the programs' own encoders make
// them. Usage: fuzz_seeds <folder>; each target gets <folder>/<target>/.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/mdns_wire.h"
#include "common/wire/hub_messages.h"
#include "common/wire/hub_peer_messages.h"
#include "common/wire/stream_messages.h"
#include "effects/effect_chain.h"
#include "hub/hub_config.h"

namespace {

const std::string kNode = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSender = "bbbbbbbb-0000-4000-8000-000000000001";
const std::string kPeerHub = "00000000-0000-4000-8000-000000000003";

using Bytes = std::vector<uint8_t>;

void write(const std::string& folder, const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = folder + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

nlohmann::json sample_chain() {
    ks::EffectChain chain;
    for (uint8_t type = 1; type <= ks::effect_type::last; ++type) {
        ks::EffectNode node;
        node.node_id = "n" + std::to_string(type);
        node.type = type;
        chain.nodes.push_back(node);
    }
    chain.materialize_array_edges();
    nlohmann::json j;
    chain.to_json(j);
    return j;
}

std::string sample_config() {
    ks::HubConfig config;
    ks::Route route;
    route.receiver_uuid = kNode;
    route.receiver_name = "stage";
    route.primary_sender_uuid = kSender;
    route.taps.push_back({kSender, 1, 0});
    config.put_route(route);
    ks::EffectChain chain;
    (void)chain.from_json(sample_chain());
    config.set_effect_chain(kNode, kSender, chain);
    config.set_label(kSender, "drums");
    config.set_layout(kSender, 10, 20);
    config.touch_last_known_name(kNode, "stage");
    return ks::config_document_text(config.to_json());
}

std::vector<std::pair<std::string, Bytes>> hub_messages() {
    ks::KSHubRegisterBody reg;
    reg.uuid = kNode;
    reg.role = 2;
    reg.name = "stage";
    reg.node_port = 4464;
    ks::KSHubStatusBody status;
    status.uuid = kNode;
    ks::KSHubStatusBody failed = status;
    failed.record_failures = {{"/rec/a.wav", "mix", "stopped: No space left on device"}, {"b.wav", "ch1", "x"}};
    ks::KSHubSourcesBody sources;
    sources.uuid = kNode;
    ks::KSHubChannelsBody channels;
    channels.uuid = kNode;
    ks::KSHubDevicesBody devices;
    devices.uuid = kNode;
    ks::KSHubAssignmentBody assignment;
    assignment.target = kNode;
    assignment.entries.push_back({"127.0.0.1", 4464, 1, 0});
    ks::KSHubControlBody control;
    control.target = kNode;
    control.op = 1;
    control.value = 0x4000;
    ks::KSHubEffectsBody effects;
    effects.target = kNode;
    effects.json = sample_chain().dump();
    ks::KSHubRecordBody record;
    record.target = kNode;
    record.op = 1;
    ks::KSHubListBody list;
    list.entries.push_back({"127.0.0.3", 4465});
    ks::KSHubHelloBody hello;
    hello.uuid = kPeerHub;
    hello.leader = true;
    hello.config_gen = 7;
    ks::KSHubSyncBody sync;
    sync.uuid = kPeerHub;
    sync.config_gen = 7;
    sync.json = sample_config();
    return {
        {"register", ks::encode_hub_register(reg)},
        {"status", ks::encode_hub_status(status)},
        {"status_failures", ks::encode_hub_status(failed)},
        {"sources", ks::encode_hub_sources(sources)},
        {"channels", ks::encode_hub_channels(channels)},
        {"devices", ks::encode_hub_devices(devices)},
        {"assignment", ks::encode_hub_assignment(assignment)},
        {"control", ks::encode_hub_control(control)},
        {"effects", ks::encode_hub_effects(effects)},
        {"record", ks::encode_hub_record(record)},
        {"list", ks::encode_hub_list(list)},
        {"hello", ks::encode_hub_hello(hello)},
        {"sync", ks::encode_hub_sync(sync)},
        {"subscribe", ks::encode_subscribe({4470})},
        {"subscribe_ack", ks::encode_subscribe_ack({2, 48000, 1, "Test Tone"})},
    };
}

Bytes mdns_answer() {
    ks::mdns::DnsWriter w(0, ks::mdns::kFlagsResponse);
    w.add_question("_kestrune._udp.local.", ks::mdns::kTypePTR, ks::mdns::kClassIN);
    w.add_ptr(ks::mdns::Section::answer, "_kestrune._udp.local.", 120, "hub._kestrune._udp.local.");
    w.add_srv(ks::mdns::Section::additional, "hub._kestrune._udp.local.", 120, 0, 0, 4465, "studio.local.");
    w.add_txt(ks::mdns::Section::additional, "hub._kestrune._udp.local.", 120, {"role=hub", "v=1"});
    w.add_a(ks::mdns::Section::additional, "studio.local.", 120, 0x7F000001);
    return w.finish();
}

// A frame as a client sends it: masked.
Bytes client_frame(uint8_t first, const std::string& payload) {
    Bytes out{first, static_cast<uint8_t>(0x80 | payload.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<uint8_t>(payload[i] ^ (1 + i % 4)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    ::mkdir(out.c_str(), 0755);

    for (const auto& [name, bytes] : hub_messages()) {
        write(out, "wire_messages", name, bytes);
        for (uint8_t source : {uint8_t{0x00}, uint8_t{0x10}}) {
            Bytes prefixed{source};
            prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
            write(out, "hub_datagram", name + (source != 0 ? "_from_peer" : ""), prefixed);
        }
    }
    write(out, "dns_reader", "answer", mdns_answer());
    write(out, "http_request", "health", text("GET /api/health HTTP/1.1\r\nHost: studio:4466\r\nContent-Length: 0"));
    write(out, "http_request", "upgrade",
          text("GET /ws/meters HTTP/1.1\r\nHost: studio:4466\r\nOrigin: http://studio.local:4466\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13"));
    write(out, "http_request", "length_body",
          text("PUT /api/config HTTP/1.1\r\nHost: studio:4466\r\nContent-Length: 12\r\n\r\n{\"labels\":1}"));
    write(out, "http_request", "chunked_body",
          text("POST /api/routes HTTP/1.1\r\nHost: studio:4466\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4;ext=1\r\n{\"a\"\r\n9\r\n:[1,2,3]}\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    write(out, "ws_frames", "ping_text_close",
          [] {
              Bytes all = client_frame(0x89, "ping");
              for (const Bytes& b : {client_frame(0x81, "{\"a\":1}"), client_frame(0x88, "\x03\xe8")})
                  all.insert(all.end(), b.begin(), b.end());
              return all;
          }());
    write(out, "effect_chain", "every_type", text(sample_chain().dump()));
    write(out, "config_document", "routes_chains_labels", text(sample_config()));
    write(out, "align_sidecar", "take",
          text(R"({"channels":2,"dropped_frames":3,"duration_seconds":1.9999,"measured_sample_rate":48000.5,)"
               R"("nominal_sample_rate":48000,"start_unix_ns":1700000000123456789,"total_frames":96000})"));
    return 0;
}
