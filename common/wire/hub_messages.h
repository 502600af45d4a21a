#pragma once
// Bodies of the messages between nodes and the hub, one plain struct per message with an encoder
// and a parser over offset constants defined once here.
//
// Node to hub: HUB_REGISTER, HUB_STATUS, HUB_DEVICES, HUB_SOURCES, HUB_CHANNELS, HUB_APPLIED (the
// reporter encodes them, the hub's control loop parses them). Hub to node: HUB_ASSIGNMENT,
// HUB_CONTROL, HUB_EFFECTS, HUB_RECORD, HUB_LIST, HUB_ASK_REGISTER, HUB_LEAD, HUB_LEVELS,
// HUB_CHAIN_KEYS (the hub encodes them, nodes parse them). A program reads the types it knows and
// drops the others, so a newer peer's messages never trouble an older one.
//
//   std::vector<uint8_t> dgram = ks::encode_hub_control(body);   // header + body, ready to send
//   KSPacketHeader h; ks::read_packet_header(p, n, h);           // receiving side
//   KSHubControlBody c;
//   if (ks::parse_hub_control(p + 36, h.payload_len, c)) ...
//
// Body structs hold the wire values (levels as 0..32767, channels as value + 1, UUIDs packed where
// the wire packs them). The make_* functions turn the reporter's records into bodies (clamping,
// scaling, the count limits). Encoders return the whole datagram (header with magic, version 2,
// type and payload length, every other header field zero), or an empty vector when the message
// would not fit one datagram. Parsers take the body (datagram byte 36 on) and the payload length,
// return false for a body shorter than its minimum, a count over its limit or a body shorter than
// its count needs, and clean every display text (names, labels) to valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/packet_header.h"

namespace ks {

enum class KSRole : uint8_t {
    SENDER = 0,
    RECEIVER = 1,
};

// True when a role byte from the wire names `role`.
constexpr bool is_role(uint8_t wire_role, KSRole role) { return wire_role == static_cast<uint8_t>(role); }

enum class KSHubControlOp : uint8_t {
    SELECT_DEVICE = 1,
    SET_MUTE = 2,
    SET_GAIN = 3,
    SET_INPUT_GAIN = 4,
    SET_INPUT_MUTE = 5,
    SET_INPUT_PAN = 6,
};

// ---------------------------------------------------------------------------------------------
// Wire layouts. Offsets count from the first body byte.
namespace hub_wire {

// Largest UDP payload an IPv4 datagram can carry; longer messages are never built.
constexpr size_t kMaxDatagram = 65507;
constexpr size_t kUuidTextWidth = 36;

namespace reg {
constexpr size_t role = 0, flags = 1, node_port = 2, uuid = 4, hostname = 40, name = 88, fs_port = 184;
constexpr size_t hostname_width = 48, name_width = 96;
constexpr size_t size = 188;
}  // namespace reg

namespace status {
constexpr size_t uuid = 0, role = 36, state = 37, gain = 38, sample_rate = 40, channels = 44,
                 peer_port = 46, peer_ip = 48, peak_l = 64, peak_r = 66, selected_device = 68, flags = 70,
                 packets_rx = 72, packets_lost = 80, free_disk_bytes = 88;
constexpr size_t peer_ip_width = 16;
constexpr size_t size = 96;
// flag_gain_reported: the gain field is the node's gain even when it is 0 (a fader at the bottom);
// without it a gain of 0 means that the node reports none.
constexpr uint16_t flag_muted = 0x1, flag_device_lost = 0x2, flag_gain_reported = 0x4;
constexpr uint16_t no_device = 0xFFFF;
// Optional tail, sent only while recordings have failed: a count byte, then that many entries,
// each a 2-byte path length, a 1-byte tap length and a 1-byte reason length followed by the path,
// tap and reason texts. A body of `size` bytes has no failures.
constexpr size_t failure_count = 96, failures = 97;
constexpr size_t f_path_len = 0, f_tap_len = 2, f_reason_len = 3, f_texts = 4;
constexpr size_t max_failures = 4;
constexpr size_t failure_path_width = 1024, failure_tap_width = 64, failure_reason_width = 160;
// Optional tail after the failures (whose count byte, 0 when none failed, then comes first), sent
// only while the node records: a count byte, a flags byte (flag_more_recordings: it runs more than
// are listed), then per recording the start time, the command's channel and output channel (+1,
// 0 none), effect tap flag and source as its start command named them, four text lengths and the
// path, session, tap and effect node id texts. Offsets of an entry count from its first byte.
constexpr size_t r_count = 0, r_flags = 1, r_entries = 2;
constexpr size_t e_start_ns = 0, e_channel = 8, e_out_channel = 10, e_fx_tap = 12, e_source = 13, e_path_len = 29,
                 e_session_len = 31, e_tap_len = 32, e_node_id_len = 33, e_texts = 34;
constexpr uint8_t flag_more_recordings = 0x1;
constexpr size_t recording_path_width = 1024, recording_session_width = 255, recording_tap_width = 64,
                 recording_node_id_width = 64;
// With four failures of the longest texts, forty recordings of the longest texts still fit one datagram.
constexpr size_t max_recordings = 40;
}  // namespace status

namespace devices {
constexpr size_t uuid = 0, count = 36, selected = 37, entries = 40;
constexpr size_t entry_size = 66, e_name = 0, e_channels = 64, e_default = 65, name_width = 64;
constexpr size_t max_entries = 16;
constexpr uint8_t no_selection = 255;
}  // namespace devices

namespace sources {
constexpr size_t uuid = 0, count = 36, entries = 40;
constexpr size_t entry_size = 28, e_uuid = 0, e_gain = 16, e_muted = 18, e_peak_l = 20, e_peak_r = 22,
                 e_state = 24, e_pan = 26;
constexpr size_t max_entries = 8;
}  // namespace sources

namespace channels {
constexpr size_t uuid = 0, inputs = 36, outputs = 37, entries = 40;
constexpr size_t entry_size = 8, e_level = 0, e_index = 2, e_label = 4, label_width = 4;
constexpr size_t max_entries = 32;
}  // namespace channels

namespace assignment {
constexpr size_t target = 0, count = 36, enabled = 37, entries = 40;
constexpr size_t entry_size = 22, e_ip = 0, e_port = 16, e_channel = 18, e_out = 20, ip_width = 16;
constexpr size_t max_entries = 8;
}  // namespace assignment

namespace control {
constexpr size_t target = 0, op = 36, value = 38, source = 40;
constexpr size_t size = 56;
constexpr uint16_t max_gain = 0x7FFF;
}  // namespace control

namespace effects {
constexpr size_t target = 0, sender = 36, json_len = 52, channel = 56, output = 58, json = 60;
constexpr size_t header_size = 60;
// The longest chain text one message carries: what a hub may keep of a receiver's chain.
constexpr size_t max_json = kMaxDatagram - kPacketHeaderSize - header_size;
}  // namespace effects

namespace record {
constexpr size_t target = 0, source = 36, op = 52, fx_tap = 55, channel = 56, output = 58, start_ns = 68,
                 json_len = 76, json = 84;
constexpr size_t header_size = 84;
constexpr uint8_t op_start = 1, op_stop = 2;
}  // namespace record

namespace hub_list {
constexpr size_t count = 0, entries = 4;
constexpr size_t entry_size = 18, e_ip = 0, e_port = 16, ip_width = 16;
constexpr size_t max_entries = 8;
}  // namespace hub_list

// A hub that hears reports from a node it does not know (it has just started), or from an address
// the node never registered from, asks it to register.
namespace ask_register {
constexpr size_t target = 0;
constexpr size_t size = 36;
}  // namespace ask_register

// What a node applies of what hubs set on it, as digests (common/wire/applied_digest.h), and the
// hub whose pushes it follows (zero: every hub it reports to); sent with every status. The flags
// say which digests the node keeps: a sender keeps its levels only.
namespace applied {
constexpr size_t uuid = 0, flags = 36, follows = 40, assignment = 56, levels = 64, chains = 72;
constexpr size_t size = 80;
constexpr uint8_t flag_assignment = 0x1, flag_levels = 0x2, flag_chains = 0x4;
}  // namespace applied

// A hub tells each node it knows that it leads (about once a second, and before what it pushes
// when it comes to lead), or that it no longer does: with what a node that hears two hubs claim the
// lead ranks them by (see common/node/hub_lead_choice.h). `edited_at`: when an operator last edited
// the hub's configuration, milliseconds since 1970 (0 never).
namespace lead {
constexpr size_t target = 0, hub = 36, flags = 52, followers = 53, edited_at = 56;
constexpr size_t size = 64;
constexpr uint8_t flag_leads = 0x1, flag_hears_you = 0x2;
}  // namespace lead

// Every level a hub holds for a node, in one message: its own gain and mute, and, for a receiver,
// each source's gain, pan and mute. A level the message does not list is at its default.
namespace levels {
constexpr size_t target = 0, gain = 36, muted = 38, count = 40, entries = 42;
constexpr size_t entry_size = 22, e_source = 0, e_gain = 16, e_pan = 18, e_muted = 20;
constexpr size_t max_entries = 256;
}  // namespace levels

// The placements whose effect chains a hub holds for a receiver: the receiver keeps those and
// drops every other chain. The chains themselves follow as HUB_EFFECTS.
namespace chain_keys {
constexpr size_t target = 0, count = 36, entries = 40;
constexpr size_t entry_size = 20, e_sender = 0, e_channel = 16, e_output = 18;
constexpr size_t max_entries = 2048;
}  // namespace chain_keys

}  // namespace hub_wire

// ---------------------------------------------------------------------------------------------
// Body structs (wire values, host order).

struct KSHubRegisterBody {
    uint8_t role = 0;             // KSRole
    bool aac_available = false;   // flags bit 0
    uint16_t node_port = 0;       // sender: control port, receiver: audio port
    std::string uuid;             // text, at most 36 bytes on the wire
    std::string hostname;         // at most 48 bytes
    std::string name;             // at most 96 bytes
    uint16_t fs_port = 0;         // folder-browser HTTP port, 0 while none
};

// A recording that could not start or that stopped on an error: which file, which track and why.
struct KSRecordFailure {
    std::string path;    // at most 1024 bytes on the wire
    std::string tap;     // at most 64 bytes
    std::string reason;  // at most 160 bytes
    bool operator==(const KSRecordFailure&) const = default;
};

// A recording a node runs, named as the hub's start command named it: what a stop names, the
// take it belongs to and its file.
struct KSRecording {
    uint64_t start_unix_ns = 0;   // the take's start as commanded
    uint16_t channel = 0;         // input channel + 1, 0 = none
    uint16_t out_channel = 0;     // output channel + 1, 0 = none
    bool fx_tap = false;
    KSPackedUuid source{};        // effect taps: the sender whose chain holds the node
    std::string path;             // as commanded; at most 1024 bytes on the wire
    std::string session;          // at most 255 bytes
    std::string tap;              // at most 64 bytes
    std::string node_id;          // effect taps: the effect node; at most 64 bytes
    bool operator==(const KSRecording&) const = default;
};

struct KSHubStatusBody {
    std::string uuid;
    uint8_t role = 0;
    uint8_t state = 0;            // 0 idle, 1 connecting, 2 streaming, 3 error
    uint16_t gain = 0;            // Q2.14
    bool gain_reported = false;   // sent as flag_gain_reported; also true for any gain but 0
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint16_t peer_port = 0;
    std::string peer_ip;          // at most 16 bytes
    uint16_t peak_l = 0;          // level x 32767
    uint16_t peak_r = 0;
    uint16_t selected_device = hub_wire::status::no_device;
    bool muted = false;
    bool device_lost = false;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
    uint64_t free_disk_bytes = 0;
    std::vector<KSRecordFailure> record_failures;  // at most 4
    std::vector<KSRecording> recordings;           // at most 40
    bool more_recordings = false;                  // the node runs more than `recordings` lists
};

struct KSHubDevicesBody {
    struct Entry {
        std::string name;         // at most 64 bytes
        uint8_t channels = 0;
        bool is_default = false;
    };
    std::string uuid;
    uint8_t selected = hub_wire::devices::no_selection;  // 255 = none
    std::vector<Entry> entries;   // at most 16
};

struct KSHubSourcesBody {
    struct Entry {
        KSPackedUuid source_uuid{};
        uint16_t gain = 0;        // Q2.14
        bool muted = false;       // bit 0 of the mute word
        uint16_t peak_l = 0;      // level x 32767
        uint16_t peak_r = 0;
        uint16_t state = 0;       // 0 active, 1 rejected, 2 stale, 3 warning
        uint16_t pan = 0x8000;    // 0x8000 = centre
    };
    std::string uuid;
    std::vector<Entry> entries;   // at most 8
};

struct KSHubChannelsBody {
    struct Entry {
        uint16_t level = 0;       // level x 32767; 0 for outputs
        uint16_t index = 0;       // channel number from 0
        std::string label;        // at most 4 bytes
    };
    std::string uuid;
    std::vector<Entry> inputs;    // inputs + outputs at most 32
    std::vector<Entry> outputs;
};

struct KSHubAssignmentBody {
    struct Entry {
        std::string ip;           // dotted IPv4, at most 16 bytes
        uint16_t port = 0;        // the sender's control port
        uint16_t channel = 0;     // input channel + 1, 0 = the whole sender
        uint16_t out_channel = 0; // output channel + 1, 0 = the main mix
    };
    std::string target;           // receiver UUID text
    bool enabled = false;         // byte 37 non-zero
    std::vector<Entry> entries;   // at most 8; the parser keeps entries with empty ip or port 0
};

struct KSHubControlBody {
    std::string target;
    uint8_t op = 0;               // KSHubControlOp
    uint16_t value = 0;
    KSPackedUuid source{};        // operations 4 to 6, else zero
};

struct KSHubEffectsBody {
    std::string target;           // receiver UUID text
    KSPackedUuid sender{};
    uint16_t channel = 0;         // input channel + 1, 0 = the whole sender
    uint16_t out_channel = 0;     // output channel + 1, 0 = the main mix
    std::string json;             // compact effect chain
};

struct KSHubRecordBody {
    std::string target;
    KSPackedUuid source{};        // effect-tap tracks, else zero
    uint8_t op = 0;               // 1 start, 2 stop
    uint8_t fx_tap = 0;           // 1 = record one effect node's output
    uint16_t channel = 0;         // channel + 1, 0 = none
    uint16_t out_channel = 0;     // output channel + 1, 0 = none
    uint64_t start_unix_ns = 0;   // 0 = at once
    std::string json;             // record command JSON
};

struct KSHubListBody {
    struct Entry {
        std::string ip;           // dotted IPv4
        uint16_t port = 0;        // the hub's UDP control port
    };
    std::vector<Entry> entries;   // 1 to 8
};

struct KSHubAskRegisterBody {
    std::string target;           // the node's UUID text
};

// A Q2.14 gain of 1 and a centred pan, in the values of the wire.
inline constexpr uint16_t kUnityGain = 0x4000;
inline constexpr uint16_t kCentrePan = 0x8000;

// One level a hub sets: a node's own (its pan unused) or one of a receiver's sources in its mix.
struct KSLevel {
    uint16_t gain = kUnityGain;   // Q2.14, at most hub_wire::control::max_gain
    uint16_t pan = kCentrePan;    // 0x8000 = centre
    bool muted = false;
    bool is_default() const { return gain == kUnityGain && pan == kCentrePan && !muted; }
    bool operator==(const KSLevel&) const = default;
};

// Every level a hub sets on a node. A source not listed is at its default.
struct KSLevels {
    KSLevel own;
    std::map<KSPackedUuid, KSLevel> sources;
    bool operator==(const KSLevels&) const = default;
};

// The placement of one effect chain, in the fields of HUB_EFFECTS.
struct KSChainSlot {
    KSPackedUuid sender{};
    uint16_t channel = 0;      // input channel + 1, 0 = the whole sender
    uint16_t out_channel = 0;  // output channel + 1, 0 = the main mix
    auto operator<=>(const KSChainSlot&) const = default;
};

struct KSHubAppliedBody {
    std::string uuid;
    KSPackedUuid follows{};  // the hub whose pushes the node takes; zero: every hub's it reports to
    std::optional<uint64_t> assignment;  // each only when the node keeps it
    std::optional<uint64_t> levels;
    std::optional<uint64_t> chains;
};

struct KSHubLeadBody {
    std::string target;       // the node's UUID text
    KSPackedUuid hub{};       // the hub that sends it
    bool leads = false;       // false: it no longer leads
    bool hears_you = false;   // it has had the node's reports in the last seconds
    uint8_t followers = 0;    // other hubs it hears that stand by and hear it
    uint64_t edited_at = 0;   // when an operator last edited its configuration (ms since 1970)
};

struct KSHubLevelsBody {
    std::string target;
    KSLevels levels;          // at most 256 sources
};

struct KSHubChainKeysBody {
    std::string target;
    std::vector<KSChainSlot> slots;  // at most 2048
};

// ---------------------------------------------------------------------------------------------
// The reporter's records.

// What a node's status provider returns each time the reporter asks.
struct HubStatusSnapshot {
    KSRole role = KSRole::SENDER;
    uint8_t state = 0;            // 0 idle, 1 connecting, 2 streaming, 3 error
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    std::string current_peer_ip;
    uint16_t current_peer_port = 0;
    float peak_l = 0.0f;          // 0..1
    float peak_r = 0.0f;
    uint64_t packets_rx = 0;
    uint64_t packets_lost = 0;
    bool muted = false;
    uint16_t gain = 0x4000;       // Q2.14
    bool device_lost = false;
    uint64_t free_disk_bytes = 0;
    std::vector<KSRecordFailure> record_failures;  // the latest first 4 travel
    std::vector<KSRecording> recordings;           // what the node records now; the first 40 travel
};

struct HubDeviceInfo {
    std::string name;
    uint8_t channels = 0;
    bool is_default = false;
};

struct HubSourceInfo {
    KSPackedUuid source_uuid{};
    uint16_t gain = 0x4000;
    bool muted = false;
    float peak_l = 0.0f;
    float peak_r = 0.0f;
    uint16_t state = 0;
    uint16_t pan = 0x8000;
};

struct HubChannelInfo {
    uint16_t index = 0;
    std::string label;
    float level = 0.0f;
    bool is_output = false;
};

// A level or peak on the wire: below 0 (or not a number) 0, else min(v, 1) x 32767 truncated.
uint16_t level_to_wire(float v);
// A level from the wire: v / 32767.
inline double level_from_wire(uint16_t v) { return v / 32767.0; }

// Bodies from the reporter's records.
// The selected device travels as 0xFFFF when there is none or it lies outside 0..65534.
KSHubStatusBody make_status_body(const std::string& uuid, const HubStatusSnapshot& s,
                                 std::optional<int> selected_index);
// First 16 devices; the selected index is kept when 0 <= index < count, else 255.
KSHubDevicesBody make_devices_body(const std::string& uuid, const std::vector<HubDeviceInfo>& devices,
                                   std::optional<int> selected_index);
// First 8 sources.
KSHubSourcesBody make_sources_body(const std::string& uuid, const std::vector<HubSourceInfo>& sources);
// Inputs first (at most 32), then outputs up to 32 entries in all; outputs carry level 0.
KSHubChannelsBody make_channels_body(const std::string& uuid, const std::vector<HubChannelInfo>& channels);

// ---------------------------------------------------------------------------------------------
// Encoders (whole datagram) and parsers (body and payload length).

std::vector<uint8_t> encode_hub_register(const KSHubRegisterBody& b);
bool parse_hub_register(const uint8_t* body, size_t len, KSHubRegisterBody& out);

// The failures tail is written only when there are failures or recordings, the recordings tail
// only when there are recordings (at most 4 and 40, texts cut to their widths).
std::vector<uint8_t> encode_hub_status(const KSHubStatusBody& b);
bool parse_hub_status(const uint8_t* body, size_t len, KSHubStatusBody& out);

// At most 16 entries are written.
std::vector<uint8_t> encode_hub_devices(const KSHubDevicesBody& b);
bool parse_hub_devices(const uint8_t* body, size_t len, KSHubDevicesBody& out);

// At most 8 entries are written.
std::vector<uint8_t> encode_hub_sources(const KSHubSourcesBody& b);
bool parse_hub_sources(const uint8_t* body, size_t len, KSHubSourcesBody& out);

// At most 32 entries are written, inputs first.
std::vector<uint8_t> encode_hub_channels(const KSHubChannelsBody& b);
bool parse_hub_channels(const uint8_t* body, size_t len, KSHubChannelsBody& out);

// At most 8 entries are written.
std::vector<uint8_t> encode_hub_assignment(const KSHubAssignmentBody& b);
bool parse_hub_assignment(const uint8_t* body, size_t len, KSHubAssignmentBody& out);

std::vector<uint8_t> encode_hub_control(const KSHubControlBody& b);
bool parse_hub_control(const uint8_t* body, size_t len, KSHubControlBody& out);

// Empty when the JSON does not fit one datagram. The parser also fails when the JSON length field
// exceeds the bytes that follow.
std::vector<uint8_t> encode_hub_effects(const KSHubEffectsBody& b);
bool parse_hub_effects(const uint8_t* body, size_t len, KSHubEffectsBody& out);

std::vector<uint8_t> encode_hub_record(const KSHubRecordBody& b);
bool parse_hub_record(const uint8_t* body, size_t len, KSHubRecordBody& out);

// At most 8 entries are written; an empty list gives an empty vector (no list is ever sent empty).
std::vector<uint8_t> encode_hub_list(const KSHubListBody& b);
// Fails for a count over 8 or a body too short for its count.
bool parse_hub_list(const uint8_t* body, size_t len, KSHubListBody& out);

std::vector<uint8_t> encode_hub_ask_register(const KSHubAskRegisterBody& b);
bool parse_hub_ask_register(const uint8_t* body, size_t len, KSHubAskRegisterBody& out);

// Digests the body leaves out are written as zero with their flag clear.
std::vector<uint8_t> encode_hub_applied(const KSHubAppliedBody& b);
bool parse_hub_applied(const uint8_t* body, size_t len, KSHubAppliedBody& out);

std::vector<uint8_t> encode_hub_lead(const KSHubLeadBody& b);
bool parse_hub_lead(const uint8_t* body, size_t len, KSHubLeadBody& out);

// Empty when there are more than 256 sources. Gains are written at most max_gain.
std::vector<uint8_t> encode_hub_levels(const KSHubLevelsBody& b);
// Fails for a count over 256 or a body too short for its count.
bool parse_hub_levels(const uint8_t* body, size_t len, KSHubLevelsBody& out);

// Empty when there are more than 2048 slots.
std::vector<uint8_t> encode_hub_chain_keys(const KSHubChainKeysBody& b);
bool parse_hub_chain_keys(const uint8_t* body, size_t len, KSHubChainKeysBody& out);

// Whether a datagram a hub sent tells the node what to play (its assignment, effect chains or
// levels), which a node takes only from the hub it follows; a device selection, a record command,
// a hub list and the rest are taken from every hub it reports to.
bool is_setting_push(const KSPacketHeader& header, const uint8_t* body, size_t len);

// The target of a push (body bytes 0-35 up to the first zero byte), without cleaning: compared
// byte for byte with the node's UUID.
std::string hub_push_target(const uint8_t* body, size_t len);

}  // namespace ks
