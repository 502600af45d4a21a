// Writes the seed corpus of every fuzz target: real messages as the programs' own encoders make
// them. Usage: fuzz_seeds <folder>; each target gets <folder>/<target>/.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/wav_format.h"
#include "common/net/mdns_wire.h"
#include "common/wire/hub_messages.h"
#include "common/wire/hub_peer_messages.h"
#include "common/wire/uuid_text.h"
#include "common/wire/stream_messages.h"
#include "effects/effect_chain.h"
#include "fuzz/fuzz_hub.h"
#include "fuzz/round_trip.h"
#include "hub/hub_config.h"

namespace {

// UUID texts that the encoded hub messages carry. kNode is the node that registers, reports status
// and is addressed by the pushes.
const std::string kNode = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSender = "bbbbbbbb-0000-4000-8000-000000000001";
// The other hub's UUID. Hello and sync send it as their own UUID, and applied and lead send it
// packed as the hub followed.
const std::string kPeerHub = "00000000-0000-4000-8000-000000000003";

using Bytes = std::vector<uint8_t>;

// Writes one seed file at folder/target/name. The mkdir result is not checked, so an existing
// target folder just takes more files. The ofstream truncates, so a second run replaces seeds of
// the same name. The top folder must already exist, which is why main creates it first.
void write(const std::string& folder, const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = folder + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
}

// Copies the string's characters with no terminating zero, so a seed holds exactly the text.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The same full configuration text that round_trip.h builds. It serves as the sync message's JSON
// and as the config_document seed.
std::string sample_config() { return ks::fuzz::sample_config_text(); }

// One of each hub message, made by the wire encoders themselves. Each pair's name becomes a file
// name in wire_messages and in hub_datagram.
std::vector<std::pair<std::string, Bytes>> hub_messages() {
    ks::KSHubRegisterBody reg;
    reg.uuid = kNode;
    reg.role = 2;
    reg.name = "stage";
    reg.node_port = 4464;
    ks::KSHubStatusBody status;
    status.uuid = kNode;
    // Starts from the plain status, so it differs from it only by its two failures.
    ks::KSHubStatusBody failed = status;
    failed.record_failures = {{"/rec/a.wav", "mix", "stopped: No space left on device"}, {"b.wav", "ch1", "x"}};
    // Copies failed rather than status, so the recordings seed also carries both failures.
    ks::KSHubStatusBody recording = failed;
    recording.recordings = {{1'700'000'000'000'000'000ull, 0, 3, false, {}, "./gig/stage_out3_1.wav", "gig", "out3", ""},
                            {1'700'000'000'000'000'000ull, 0, 0, true, ks::pack_uuid(kNode), "./gig/fx.wav", "gig", "fx", "eq1"}};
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
    effects.json = ks::fuzz::sample_chain().dump();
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
    ks::KSHubAppliedBody applied;
    applied.uuid = kNode;
    applied.follows = ks::pack_uuid(kPeerHub);
    applied.assignment = 1;
    applied.levels = 2;
    applied.chains = 3;
    ks::KSHubLevelsBody levels;
    levels.target = kNode;
    // The node's own levels plus one per-source entry, keyed by the packed node UUID.
    levels.levels.own = {0x2000, ks::kCentrePan, true};
    levels.levels.sources[ks::pack_uuid(kNode)] = {0x1000, 0x9000, false};
    // The order of this list is only the order in which main writes the files.
    return {
        {"register", ks::encode_hub_register(reg)},
        {"status", ks::encode_hub_status(status)},
        {"status_failures", ks::encode_hub_status(failed)},
        {"status_recordings", ks::encode_hub_status(recording)},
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
        {"applied", ks::encode_hub_applied(applied)},
        {"lead", ks::encode_hub_lead({kNode, ks::pack_uuid(kPeerHub), true, true, 1, 1'700'000'000'000ull})},
        {"levels", ks::encode_hub_levels(levels)},
        {"chain_keys", ks::encode_hub_chain_keys({kNode, {{ks::pack_uuid(kNode), 2, 0}}})},
        {"subscribe", ks::encode_subscribe({4470})},
        {"subscribe_ack", ks::encode_subscribe_ack({2, 48000, 1, "Test Tone"})},
    };
}

// A whole discovery answer: a question for the service, a PTR answer, and SRV, TXT and A records
// in the additional section, ending in finish().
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
    // The first byte is passed as given (FIN and opcode). The second byte sets the mask bit and
    // holds the length, so payloads must be under 126 bytes. The mask key is 1, 2, 3, 4, and byte
    // i is XORed with 1 + i % 4; for "ping", 'p'^1, 'i'^2, 'n'^3, 'g'^4.
    Bytes out{first, static_cast<uint8_t>(0x80 | payload.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<uint8_t>(payload[i] ^ (1 + i % 4)));
    return out;
}


// A fuzz input built step by step, as fuzz/fuzz_input.h reads it.
struct Steps {
    // The bytes so far. Each method appends and returns *this, so steps chain.
    Bytes bytes;
    Steps& byte(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    // Low byte first: u16(480) appends 0xE0 then 0x01. u32 is two such halves, the low half first.
    Steps& u16(uint16_t v) { return byte(static_cast<uint8_t>(v)).byte(static_cast<uint8_t>(v >> 8)); }
    Steps& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Steps& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A two-byte length, then the bytes, as the targets' piece() reads a datagram or a JSON.
    Steps& piece(const Bytes& b) { return u16(static_cast<uint16_t>(b.size())).raw(b); }
};

// Floats of a sine, little-endian, `frames` x `channels`.
Bytes sine(uint32_t frames, uint8_t channels, uint32_t first_frame) {
    Bytes out;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint8_t c = 0; c < channels; ++c) {
            // Amplitude 0.5, 0.05 radian per frame, and channel c shifted by c radians, so
            // channels differ. first_frame continues the wave from one packet to the next.
            const float v = 0.5f * static_cast<float>(std::sin(0.05 * (first_frame + f) + c));
            uint8_t b[4];
            std::memcpy(b, &v, 4);
            out.insert(out.end(), b, b + 4);
        }
    }
    return out;
}

// An AUDIO datagram of the sender whose packed UUID ends in `id`.
Bytes audio_packet(uint8_t id, uint32_t seq, uint8_t channels, uint32_t rate, uint16_t frames) {
    // Only the last UUID byte is set. receiver_audio's sender_uuid builds the same shape from id %
    // 4, so id 1 here is the sender 1 of its steps.
    ks::KSPackedUuid uuid{};
    uuid[15] = id;
    // seq * frames makes packet seq start where packet seq - 1 ended: with 175 frames, packet 2
    // starts at frame 350.
    const Bytes samples = sine(frames, channels, seq * frames);
    return ks::build_message(ks::make_audio_header(channels, rate, seq, frames, uuid), samples.data(), samples.size());
}

// The receiver target: the mix format, then a stream with pushes and renders between its packets.
void seed_receiver_audio(const std::string& out) {
    const std::string kReceiver = "cccccccc-0000-4000-8000-000000000001";
    ks::KSHubControlBody gain;
    gain.target = kReceiver;
    gain.op = static_cast<uint8_t>(ks::KSHubControlOp::SET_INPUT_GAIN);
    gain.value = 0x3000;
    struct Stream {
        const char* name;
        // The target takes kMixRates[format % 4] and 1 + (format >> 2) % 8 channels. Format 4
        // gives rate index 0 and 2 channels, format 1 gives index 1 and 1 channel, and format 30
        // gives index 2 and 1 + 7 = 8 channels.
        uint8_t format;  // 48 kHz stereo, 44.1 kHz mono, 96 kHz 8 channels
        uint8_t channels;
        uint32_t rate;
        uint16_t frames;
    } streams[] = {{"stereo", 4, 2, 48000, 175}, {"resampled", 1, 1, 44100, 240}, {"wide", 30, 6, 96000, 40}};
    for (const Stream& st : streams) {
        Steps steps;
        steps.byte(st.format);
        // Six packets from the subscribed sender, sequences 0 to 5.
        for (uint32_t seq = 0; seq < 6; ++seq) {
            steps.byte(0).piece(audio_packet(1, seq, st.channels, st.rate, st.frames));
            // After the third packet, a render step. The target reads u16 % 4096 + 1, so 480
            // renders 481 frames.
            if (seq == 2) steps.byte(3).u16(480);
        }
        // Framed by the target: sender 1, channels, rate as given, sequence 6, two frames.
        steps.byte(1).byte(1).byte(st.channels).byte(1).u32(st.rate).u16(6).piece(sine(2, st.channels, 0));
        // Step 5: op byte, value, then sender id 1 for the source.
        steps.byte(5).byte(gain.op).u16(gain.value).byte(1);
        // Step 6: sender 1, channel 0, output channel 0, then the chain JSON as a piece.
        steps.byte(6).byte(1).byte(0).byte(0).piece(text(ks::fuzz::sample_chain().dump()));
        steps.byte(3).u16(960);
        // Step 7: enabled byte 1 (1 % 4 != 0), count 2. The first entry has pick 0, so the
        // subscribed address on port 4470 with fields 1 and 2. The second has pick 2, so the same
        // address on port 4470 + 2 % 3 = 4472 with fields 0 and 0. The last byte makes sender 1
        // the identity.
        steps.byte(7).byte(1).byte(2).byte(0).byte(1).byte(2).byte(2).byte(0).byte(0).byte(1);  // two placements
        steps.byte(2).piece(audio_packet(2, 0, st.channels, st.rate, st.frames));  // a stranger
        // Sequence 7 follows the framed packet's 6.
        steps.byte(0).piece(audio_packet(1, 7, st.channels, st.rate, st.frames));
        // Renders 961 frames, lets 2000 ms pass so idle sources expire, then renders 65. With 481
        // and 961 earlier, that is 2468 frames, below the target's 4096 cap.
        steps.byte(3).u16(960).byte(4).u16(2000).byte(3).u16(64);
        write(out, "receiver_audio", st.name, steps.bytes);
    }
}


// The API target: one request body for each route the hub has, found by its method and path.
void seed_hub_api_routes(const std::string& out) {
    // A FuzzHub is built only for its route list. Each seed's first byte is a route's index in it.
    const std::map<std::string, std::string> bodies = ks::fuzz::sample_request_bodies();
    ks::fuzz::FuzzHub hub(false);
    // /api/restart is dropped before indexing, so no seed names it and the indices count the
    // remaining routes.
    std::erase_if(hub.routes, [](const ks::HubRoute& r) { return r.path == "/api/restart"; });
    for (size_t i = 0; i < hub.routes.size(); ++i) {
        const ks::HubRoute& route = hub.routes[i];
        // An empty method is keyed as GET, which is how the "GET *" body is found.
        const std::string key = (route.method.empty() ? "GET" : route.method) + " " + route.path;
        auto body = bodies.find(key);
        // The name is index, method and path. substr(5) drops the path's first five characters, so
        // "/api/label" gives "label"; "/" becomes "root" and "*" becomes "web".
        const std::string name = std::to_string(i) + "_" + key.substr(0, key.find(' ')) + "_" +
                                 (route.path == "/" ? "root" : route.path == "*" ? "web" : route.path.substr(5));
        // The second byte is the standby flag. Both values are written only for routes that have a
        // sample body.
        for (uint8_t standby : {0, 1}) {
            if (standby == 1 && body == bodies.end()) continue;  // a request without a body reads alike on both
            Steps steps;
            steps.byte(static_cast<uint8_t>(i)).byte(standby);
            if (body != bodies.end()) steps.raw(text(body->second));
            std::string file = name + (standby == 1 ? "_standby" : "");
            for (char& c : file)
                if (c == '/') c = '_';
            write(out, "hub_api_routes", file, steps.bytes);
        }
    }
}

// The round-trip target: the body of each storing route, by its place in storing_routes.
void seed_hub_round_trip(const std::string& out) {
    const std::map<std::string, std::string> bodies = ks::fuzz::sample_request_bodies();
    const auto& routes = ks::fuzz::storing_routes();
    for (size_t i = 0; i < routes.size(); ++i) {
        const std::string key = std::string(routes[i].method) + " " + routes[i].path;
        auto body = bodies.find(key);
        Steps steps;
        steps.byte(static_cast<uint8_t>(i));
        if (body != bodies.end()) steps.raw(text(body->second));
        // Slashes and spaces become underscores: route 3 is written as "3_POST__api_promote".
        std::string file = std::to_string(i) + "_" + key;
        for (char& c : file)
            if (c == '/' || c == ' ') c = '_';
        write(out, "hub_round_trip", file, steps.bytes);
    }
}

// The MIDI target: a fader, a pad pressed and released, a pitch bend; a binding; the ignore list.
void seed_midi_settings(const std::string& out) {
    const std::string target = "/receiver/" + ks::fuzz::kReceiverUuid;
    const struct {
        const char* name;
        std::string binding;
    } bindings[] = {
        {"gain_range", R"({"port":"Desk","channel":1,"type":"cc","number":7,"target":")" + target +
                           R"(/gain","range":[0.25,1.75]})"},
        {"pan", R"({"port":"Desk","channel":2,"type":"pitchbend","number":0,"target":")" + target + R"(/pan"})"},
        {"mute_toggle", R"({"port":"Desk","channel":1,"type":"note_on","number":36,"target":")" + target +
                            R"(/mute","mode":"toggle"})"},
    };
    for (const auto& b : bindings) {
        Steps steps;
        // The count byte 4 gives 4 % 9 = 4 events of three bytes each: a CC, a note on, a note off
        // of the same note, and a pitch bend.
        steps.byte(4).byte(0xB0).byte(7).byte(100).byte(0x90).byte(36).byte(127).byte(0x80).byte(36).byte(0);
        steps.byte(0xE1).byte(0x10).byte(0x50);
        // The binding and the ignore route's body each end at a zero byte. The rest is a stored
        // ignore list, non-empty, so the target checks it and dispatches a second time.
        steps.raw(text(b.binding)).byte(0).raw(text(R"({"list":"cc1; note 60"})")).byte(0).raw(text("pb, prog5\ncc64"));
        write(out, "midi_settings", b.name, steps.bytes);
    }
}

// The pushes target: every push a node takes, a record command's JSON, and one with its fields.
void seed_node_pushes(const std::string& out) {
    // The same UUID node_pushes uses for both nodes, so each push reaches the receiver and the
    // sender.
    const std::string node = "dddddddd-0000-4000-8000-000000000001";
    ks::KSPackedUuid sender{};
    sender[15] = 1;
    const std::string record_json = R"({"path":"take1/drums.wav","session":"take1","tap":"kick","node":"stage","node_id":"n1"})";
    ks::KSHubControlBody control;
    control.target = node;
    control.op = static_cast<uint8_t>(ks::KSHubControlOp::SET_INPUT_PAN);
    control.value = 0x6000;
    control.source = sender;
    ks::KSHubEffectsBody effects;
    effects.target = node;
    effects.sender = sender;
    effects.channel = 2;
    effects.json = ks::fuzz::sample_chain().dump();
    ks::KSHubRecordBody record;
    record.target = node;
    record.op = 1;
    record.channel = 2;
    record.json = record_json;
    ks::KSHubAssignmentBody assignment;
    assignment.target = node;
    assignment.enabled = true;
    // Three placements over two addresses, two of them at the same address and port.
    assignment.entries = {{"127.0.0.2", 4470, 0, 0}, {"127.0.0.2", 4470, 2, 1}, {"127.0.0.3", 4471, 1, 2}};
    ks::KSHubLevelsBody levels;
    levels.target = node;
    levels.levels.own = {0x7FFF, ks::kCentrePan, true};
    levels.levels.sources[sender] = {0x1000, 0x9000, true};
    const std::pair<const char*, Bytes> pushes[] = {{"control", ks::encode_hub_control(control)},
                                                    {"effects", ks::encode_hub_effects(effects)},
                                                    {"record", ks::encode_hub_record(record)},
                                                    {"assignment", ks::encode_hub_assignment(assignment)},
                                                    {"levels", ks::encode_hub_levels(levels)},
                                                    {"chain_keys", ks::encode_hub_chain_keys({node, {{sender, 2, 0}}})}};
    // Mode byte 0: the rest is the whole datagram.
    for (const auto& [name, datagram] : pushes) write(out, "node_pushes", name, Steps().byte(0).raw(datagram).bytes);
    // Mode byte 1: the JSON is read both with and without the node id.
    write(out, "node_pushes", "record_json", Steps().byte(1).raw(text(record_json)).bytes);
    // Mode 2 (2 % 3), op 2, fx tap 1, channel 0 (which the target treats as the whole input),
    // output channel 3, then the JSON.
    write(out, "node_pushes", "fx_tap_stop", Steps().byte(2).byte(2).byte(1).byte(0).byte(3).raw(text(record_json)).bytes);
}

// The folder browser target ("%R" in a body stands for the first recording folder).
void seed_fs_browser(const std::string& out) {
    const std::pair<const char*, Bytes> requests[] = {
        {"list_roots", Steps().byte(0).raw(text(R"({"path":""})")).bytes},
        {"list_relative", Steps().byte(0).raw(text(R"({"path":"takes"})")).bytes},
        {"list_absolute", Steps().byte(0).raw(text(R"({"path":"%R/takes/../takes/."})")).bytes},
        {"list_through_link", Steps().byte(0).raw(text(R"({"path":"%R/out"})")).bytes},
        {"mkdir", Steps().byte(1).raw(text(R"({"path":"%R/takes/new"})")).bytes},
        {"mkdir_get", Steps().byte(3).raw(text(R"({"path":"%R/x"})")).bytes},
    };
    for (const auto& [name, bytes] : requests) write(out, "fs_browser", name, bytes);
}

// The folder browser answer target: a listing as a node answers it, an error, a refusal.
void seed_fs_answer(const std::string& out) {
    const std::string listing =
        R"({"path":"/rec","parent":"","writable":true,"free_bytes":1000,"entries":[{"name":"takes","path":"/rec/takes","is_dir":true}]})";
    // Builds a whole HTTP answer. With length false, no Content-Length is sent, and the body runs
    // until the connection closes.
    auto answer = [](const std::string& status, const std::string& body, bool length) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
               (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "Connection: close\r\n\r\n" +
               body;
    };
    write(out, "fs_answer", "listing", Steps().byte(16).raw(text(answer("200 OK", listing, true))).bytes);
    write(out, "fs_answer", "until_close", Steps().byte(3).raw(text(answer("200 OK", listing, false))).bytes);
    write(out, "fs_answer", "error", Steps().byte(0).raw(text(answer("200 OK", R"({"error":"not a directory"})", true))).bytes);
    write(out, "fs_answer", "refused", Steps().byte(7).raw(text(answer("405 Method Not Allowed", "use PUT", true))).bytes);
}

// The WAV target: headers the recorder writes, for one, two and six channels, with their samples.
void seed_wav_header(const std::string& out) {
    for (uint16_t channels : {1, 2, 6}) {
        ks::WavHeader h;
        h.sample_rate = channels == 6 ? 96000 : 48000;
        h.channels = channels;
        // Eight frames of 4-byte samples: 64 bytes for two channels and 192 for six.
        h.data_bytes = 4u * channels * 8;
        h.description = "take1 drums";
        h.originator = "Kestrune";
        h.originator_reference = "node-1";
        h.origination_date = "2024-05-01";
        h.origination_time = "20:15:00";
        h.time_reference = 3456000000ull;
        Bytes bytes = ks::encode_wav_header(h);
        // Appends zero bytes for the data, so the file is as long as the header says.
        bytes.resize(bytes.size() + h.data_bytes);
        write(out, "wav_header", std::to_string(channels) + "ch", bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Returns 2 on a wrong argument count, before anything is created.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    ::mkdir(out.c_str(), 0755);

    // Each message goes raw to wire_messages and twice to hub_datagram, behind a source byte of
    // 0x00 or 0x10. The 0x10 copy gets the _from_peer suffix.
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
    // Content-Length 12 is exactly the length of {"labels":1}.
    write(out, "http_request", "length_body",
          text("PUT /api/config HTTP/1.1\r\nHost: studio:4466\r\nContent-Length: 12\r\n\r\n{\"labels\":1}"));
    write(out, "http_request", "chunked_body",
          text("POST /api/routes HTTP/1.1\r\nHost: studio:4466\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4;ext=1\r\n{\"a\"\r\n9\r\n:[1,2,3]}\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    // Heads the server refuses, so that mutations start from either side of each rule.
    write(out, "http_request", "refused_space_before_colon",
          text("POST /api/routes HTTP/1.1\r\nHost: studio\r\nContent-Length : 2\r\n\r\n{}"));
    // The second header line starts with a tab, which makes it a folded continuation of X-A.
    write(out, "http_request", "refused_folded_line", text("GET /api/status HTTP/1.1\r\nHost: studio\r\nX-A: 1\r\n\t2\r\n\r\n"));
    // The length 52 keeps the NUL and the bytes after it, which the const char* constructor alone
    // would cut off.
    write(out, "http_request", "refused_nul_in_value",
          text(std::string("GET /api/status HTTP/1.1\r\nHost: studio\r\nX-A: a\0b\r\n\r\n", 52)));
    write(out, "http_request", "refused_two_hosts", text("GET /api/status HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
    write(out, "http_request", "refused_version", text("GET /api/status HTTP/9.9\r\nHost: studio\r\n\r\n"));
    // Three masked client frames in one seed: a ping, a text frame and a close frame carrying a
    // two-byte status code, each with FIN set.
    write(out, "ws_frames", "ping_text_close",
          [] {
              Bytes all = client_frame(0x89, "ping");
              for (const Bytes& b : {client_frame(0x81, "{\"a\":1}"), client_frame(0x88, "\x03\xe8")})
                  all.insert(all.end(), b.begin(), b.end());
              return all;
          }());
    write(out, "effect_chain", "every_type", text(ks::fuzz::sample_chain().dump()));
    write(out, "config_document", "routes_chains_labels", text(sample_config()));
    write(out, "align_sidecar", "take",
          text(R"({"channels":2,"dropped_frames":3,"duration_seconds":1.9999,"measured_sample_rate":48000.5,)"
               R"("nominal_sample_rate":48000,"start_unix_ns":1700000000123456789,"total_frames":96000})"));
    // Each seed function writes into its own target folder below out.
    seed_receiver_audio(out);
    seed_hub_api_routes(out);
    seed_hub_round_trip(out);
    seed_midi_settings(out);
    seed_node_pushes(out);
    seed_fs_browser(out);
    seed_fs_answer(out);
    seed_wav_header(out);
    return 0;
}
