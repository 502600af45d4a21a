/*
 * Builds and reads the bodies of the messages that pass between nodes and hubs, each in a fixed
 * big-endian layout whose offsets and limits come from the matching hub_wire namespace. Encoders
 * fill a zeroed body at those offsets and pass it to finish, which adds the header, or return an
 * empty vector when the message cannot be sent. Parsers check that the fixed part and every
 * counted entry fit in len, fill a local struct and move it into out only on success, so a failed
 * parse leaves out as it was. The make_*_body functions turn local snapshots into these bodies,
 * capping each list to its wire maximum. Only the status body has variable-length tails: a
 * failures tail, then a recordings tail, whose texts go through the TailText helpers.
 */
#include "common/wire/hub_messages.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/wire/byte_order.h"
#include "common/base/utf8_text.h"

namespace ks {

namespace w = hub_wire;
using wire::get_text;
using wire::get_u16;
using wire::get_u32;
using wire::get_u64;
using wire::get_u8;
using wire::put_text;
using wire::put_u16;
using wire::put_u32;
using wire::put_u64;
using wire::put_u8;

namespace {

// An empty result means header plus body would exceed kMaxDatagram. Every encoder returns this
// value unchanged, so callers must treat an empty vector as nothing to send.
std::vector<uint8_t> finish(KSPacketType type, const std::vector<uint8_t>& body) {
    if (kPacketHeaderSize + body.size() > w::kMaxDatagram) return {};
    return build_message(make_header(type), body.data(), body.size());
}

// A display text from the wire: up to its first zero byte or the field's width, cleaned.
std::string get_clean_text(const uint8_t* p, size_t width) { return clean_utf8(get_text(p, width)); }

// Writes all u.size() bytes of the packed id, so the field at p must have that many bytes free.
void put_packed(uint8_t* p, const KSPackedUuid& u) { std::copy(u.begin(), u.end(), p); }

// Reads exactly as many bytes as a KSPackedUuid holds; callers have already checked that they lie
// inside the body.
KSPackedUuid get_packed(const uint8_t* p) {
    KSPackedUuid u{};
    std::copy(p, p + u.size(), u.begin());
    return u;
}

// One text of a tail entry: where its length field lies in the entry, whether that field has two
// bytes (else one), and the most bytes it may hold.
struct TailText {
    // The string read from when encoding and written to when parsing; it points into a local entry
    // copy, never into the caller's data.
    std::string* text;
    // Offset of the length field, counted from the start of the entry's fixed part rather than
    // from the start of the body.
    size_t length_at;
    // Two-byte length field when true, one byte otherwise. A one-byte field can only hold widths
    // up to 255.
    bool wide;
    // Most bytes the text may take on the wire. Both encoder and parser enforce it.
    size_t width;
};

// Writes the entry's text lengths into its fixed part (already in `body` from `entry`) and appends
// the texts, each cut to its width.
void put_tail_texts(std::vector<uint8_t>& body, size_t entry, std::initializer_list<TailText> texts) {
    for (const TailText& t : texts) {
        // The length field stores the size of the cut text, not of the original, so the stored
        // length always matches the bytes appended after it.
        const std::string text = utf8_prefix(*t.text, t.width);
        if (t.wide) put_u16(&body[entry + t.length_at], static_cast<uint16_t>(text.size()));
        else put_u8(&body[entry + t.length_at], static_cast<uint8_t>(text.size()));
        // Texts follow the fixed part in list order, so the parser must list the same fields in
        // the same order.
        body.insert(body.end(), text.begin(), text.end());
    }
}

// Reads the texts of the entry whose fixed part (whole in the body) starts at `entry`, from `at` on
// (moved past them), cleaned. False when a length exceeds its width or the body ends first.
bool get_tail_texts(const uint8_t* body, size_t len, size_t entry, size_t& at, std::initializer_list<TailText> texts) {
    for (const TailText& t : texts) {
        // Despite its name, this holds the stored length of this text, not the field's limit.
        const size_t width = t.wide ? get_u16(body + entry + t.length_at) : get_u8(body + entry + t.length_at);
        // The length is checked against the limit first, and the end check is written as len - at
        // so it cannot overflow; this relies on at never passing len. For example, with len 100,
        // at 90 and a length of 12, the text would end 2 bytes past the body, so the parse fails.
        if (width > t.width || len - at < width) return false;
        *t.text = clean_utf8(std::string_view(reinterpret_cast<const char*>(body + at), width));
        // Moves at past this text, so the next text, or the next entry's fixed part, starts right
        // after it.
        at += width;
    }
    // An entry with no texts, or with all lengths zero, still succeeds and leaves the strings
    // empty.
    return true;
}

// The status body's failures tail: its count byte, then the entries.
void put_record_failures(std::vector<uint8_t>& body, const std::vector<KSRecordFailure>& list) {
    using namespace w::status;
    // Failures beyond max_failures are dropped without notice. The count byte records how many
    // were kept, not the list size.
    const size_t n = std::min(list.size(), max_failures);
    body.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        // A copy is taken because TailText holds non-const string pointers, even though encoding
        // only reads them.
        KSRecordFailure f = list[i];
        const size_t at = body.size();
        // Resizing zero-fills the fixed part. put_tail_texts then writes the length fields into it
        // and appends the texts after it.
        body.resize(at + f_texts);
        put_tail_texts(body, at, {{&f.path, f_path_len, true, failure_path_width}, {&f.tap, f_tap_len, false, failure_tap_width},
                                  {&f.reason, f_reason_len, false, failure_reason_width}});
    }
}

// Reads the failures tail; `at` ends past it.
bool get_record_failures(const uint8_t* body, size_t len, std::vector<KSRecordFailure>& out, size_t& at) {
    using namespace w::status;
    // The count is read at the fixed offset failure_count and the entries start at the fixed
    // offset failures; the at passed in is overwritten, not used.
    const size_t n = get_u8(body + failure_count);
    if (n > max_failures) return false;
    at = failures;
    for (size_t i = 0; i < n; ++i) {
        // The fixed part of the entry must fit before its length fields can be read.
        if (len - at < f_texts) return false;
        const size_t entry = at;
        at += f_texts;
        KSRecordFailure f;
        if (!get_tail_texts(body, len, entry, at, {{&f.path, f_path_len, true, failure_path_width},
                                                   {&f.tap, f_tap_len, false, failure_tap_width},
                                                   {&f.reason, f_reason_len, false, failure_reason_width}}))
            return false;
        // Entries are appended to out as they are read, but only into the caller's local struct,
        // so a later failure discards them.
        out.push_back(std::move(f));
    }
    return true;
}

// The status body's recordings tail (after the failures tail).
void put_recordings(std::vector<uint8_t>& body, const std::vector<KSRecording>& list, bool more) {
    using namespace w::status;
    // A count byte and a flags byte come before the entries.
    const size_t n = std::min(list.size(), max_recordings);
    body.push_back(static_cast<uint8_t>(n));
    // The more flag is set when the caller asks for it or when entries were cut here. For example,
    // 40 recordings with a cap of 32 send 32 entries with the flag set.
    body.push_back(more || list.size() > n ? flag_more_recordings : 0);
    for (size_t i = 0; i < n; ++i) {
        // The entry is copied for the same reason as in put_record_failures: the TailText pointers
        // are non-const.
        KSRecording r = list[i];
        const size_t at = body.size();
        body.resize(at + e_texts);
        put_u64(&body[at + e_start_ns], r.start_unix_ns);
        put_u16(&body[at + e_channel], r.channel);
        put_u16(&body[at + e_out_channel], r.out_channel);
        put_u8(&body[at + e_fx_tap], r.fx_tap ? 1 : 0);
        put_packed(&body[at + e_source], r.source);
        put_tail_texts(body, at, {{&r.path, e_path_len, true, recording_path_width},
                                  {&r.session, e_session_len, false, recording_session_width},
                                  {&r.tap, e_tap_len, false, recording_tap_width},
                                  {&r.node_id, e_node_id_len, false, recording_node_id_width}});
    }
}

// Reads the recordings tail that starts at `at`.
bool get_recordings(const uint8_t* body, size_t len, size_t at, KSHubStatusBody& out) {
    using namespace w::status;
    // The count and flags bytes must both lie inside the body before either is read.
    if (len - at < r_entries) return false;
    const size_t n = get_u8(body + at + r_count);
    if (n > max_recordings) return false;
    // Only the flag bit is tested; other bits of the flags byte are ignored.
    out.more_recordings = (get_u8(body + at + r_flags) & flag_more_recordings) != 0;
    at += r_entries;
    for (size_t i = 0; i < n; ++i) {
        // The fixed numeric fields come before the texts, so each entry's fixed part is checked
        // before it is read.
        if (len - at < e_texts) return false;
        const size_t entry = at;
        at += e_texts;
        KSRecording r;
        r.start_unix_ns = get_u64(body + entry + e_start_ns);
        r.channel = get_u16(body + entry + e_channel);
        r.out_channel = get_u16(body + entry + e_out_channel);
        r.fx_tap = get_u8(body + entry + e_fx_tap) != 0;
        r.source = get_packed(body + entry + e_source);
        if (!get_tail_texts(body, len, entry, at, {{&r.path, e_path_len, true, recording_path_width},
                                                   {&r.session, e_session_len, false, recording_session_width},
                                                   {&r.tap, e_tap_len, false, recording_tap_width},
                                                   {&r.node_id, e_node_id_len, false, recording_node_id_width}}))
            return false;
        // Recordings keep the order they have on the wire.
        out.recordings.push_back(std::move(r));
    }
    return true;
}

}  // namespace

uint16_t level_to_wire(float v) {
    if (std::isnan(v) || v < 0.0f) return 0;
    float clamped = std::min(v, 1.0f);
    return static_cast<uint16_t>(clamped * 32767.0f);
}

// --- records to bodies -----------------------------------------------------------------------

KSHubStatusBody make_status_body(const std::string& uuid, const HubStatusSnapshot& s,
                                 std::optional<int> selected_index) {
    // Both lists are capped here with the same limits that put_record_failures and put_recordings
    // apply, so the body already matches what goes on the wire.
    KSHubStatusBody b;
    b.uuid = uuid;
    b.role = static_cast<uint8_t>(s.role);
    b.state = s.state;
    b.gain = s.gain;
    b.gain_reported = true;  // a node always knows its gain, 0 at the bottom of the fader included
    b.sample_rate = s.sample_rate;
    b.channels = s.channels;
    b.peer_port = s.current_peer_port;
    b.peer_ip = s.current_peer_ip;
    b.peak_l = level_to_wire(s.peak_l);
    b.peak_r = level_to_wire(s.peak_r);
    // An absent index, or one outside 0..0xFFFE, is sent as no_device. For example, -1 and 70000
    // both map to no_device, and 3 is sent as 3.
    b.selected_device = (selected_index && *selected_index >= 0 && *selected_index <= 0xFFFE)
                            ? static_cast<uint16_t>(*selected_index)
                            : w::status::no_device;
    b.muted = s.muted;
    b.device_lost = s.device_lost;
    b.packets_rx = s.packets_rx;
    b.packets_lost = s.packets_lost;
    b.free_disk_bytes = s.free_disk_bytes;
    const size_t failures = std::min(s.record_failures.size(), w::status::max_failures);
    b.record_failures.assign(s.record_failures.begin(), s.record_failures.begin() + static_cast<long>(failures));
    const size_t recordings = std::min(s.recordings.size(), w::status::max_recordings);
    b.recordings.assign(s.recordings.begin(), s.recordings.begin() + static_cast<long>(recordings));
    // The more flag is set only when recordings were cut; put_recordings applies the same rule
    // again when the body is encoded.
    b.more_recordings = s.recordings.size() > recordings;
    return b;
}

// Devices beyond max_entries are dropped. The selection is kept only when it points to one of the
// kept entries.
KSHubDevicesBody make_devices_body(const std::string& uuid, const std::vector<HubDeviceInfo>& devices,
                                   std::optional<int> selected_index) {
    KSHubDevicesBody b;
    b.uuid = uuid;
    size_t n = std::min(devices.size(), w::devices::max_entries);
    for (size_t i = 0; i < n; ++i) b.entries.push_back({devices[i].name, devices[i].channels, devices[i].is_default});
    // For example, with 3 kept entries an index of 5 gives no_selection, while an index of 2 is
    // kept.
    if (selected_index && *selected_index >= 0 && static_cast<size_t>(*selected_index) < n)
        b.selected = static_cast<uint8_t>(*selected_index);
    else
        b.selected = w::devices::no_selection;
    return b;
}

// Peak levels are converted with level_to_wire; the other fields are copied as they are, and
// sources beyond max_entries are dropped.
KSHubSourcesBody make_sources_body(const std::string& uuid, const std::vector<HubSourceInfo>& sources) {
    KSHubSourcesBody b;
    b.uuid = uuid;
    size_t n = std::min(sources.size(), w::sources::max_entries);
    for (size_t i = 0; i < n; ++i) {
        const HubSourceInfo& s = sources[i];
        b.entries.push_back(
            {s.source_uuid, s.gain, s.muted, level_to_wire(s.peak_l), level_to_wire(s.peak_r), s.state, s.pan});
    }
    return b;
}

// Inputs are taken first, up to max_entries. Outputs then fill only the room that remains, so a
// node with max_entries inputs sends no outputs. Each group keeps the order it has in channels.
KSHubChannelsBody make_channels_body(const std::string& uuid, const std::vector<HubChannelInfo>& channels) {
    KSHubChannelsBody b;
    b.uuid = uuid;
    for (const HubChannelInfo& c : channels)
        if (!c.is_output && b.inputs.size() < w::channels::max_entries)
            b.inputs.push_back({level_to_wire(c.level), c.index, c.label});
    for (const HubChannelInfo& c : channels)
        if (c.is_output && b.inputs.size() + b.outputs.size() < w::channels::max_entries)
            b.outputs.push_back({0, c.index, c.label});
    return b;
}

// --- node to hub -----------------------------------------------------------------------------

std::vector<uint8_t> encode_hub_register(const KSHubRegisterBody& b) {
    using namespace w::reg;
    // The zero-filled body of fixed size leaves the unused bytes of every text field as zeros.
    std::vector<uint8_t> body(size, 0);
    put_u8(&body[role], b.role);
    // Only bit 0 of the flags byte is used, and the parser reads only that bit.
    put_u8(&body[flags], b.aac_available ? 1 : 0);
    put_u16(&body[node_port], b.node_port);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    put_text(&body[hostname], hostname_width, b.hostname);
    put_text(&body[name], name_width, b.name);
    put_u16(&body[fs_port], b.fs_port);
    return finish(KSPacketType::HUB_REGISTER, body);
}

bool parse_hub_register(const uint8_t* body, size_t len, KSHubRegisterBody& out) {
    using namespace w::reg;
    // Bytes past size are ignored, so a longer body still parses.
    if (body == nullptr || len < size) return false;
    KSHubRegisterBody b;
    b.role = get_u8(body + role);
    b.aac_available = (get_u8(body + flags) & 1) != 0;
    b.node_port = get_u16(body + node_port);
    // Texts are cut at the first zero byte or at the field width, then cleaned.
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    b.hostname = get_clean_text(body + hostname, hostname_width);
    b.name = get_clean_text(body + name, name_width);
    b.fs_port = get_u16(body + fs_port);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_status(const KSHubStatusBody& b) {
    using namespace w::status;
    // The fixed part comes first; the optional tails, when present, are appended after size bytes.
    std::vector<uint8_t> body(size, 0);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    put_u8(&body[role], b.role);
    put_u8(&body[state], b.state);
    put_u16(&body[gain], b.gain);
    put_u32(&body[sample_rate], b.sample_rate);
    put_u8(&body[channels], b.channels);
    put_u16(&body[peer_port], b.peer_port);
    put_text(&body[peer_ip], peer_ip_width, b.peer_ip);
    put_u16(&body[peak_l], b.peak_l);
    put_u16(&body[peak_r], b.peak_r);
    put_u16(&body[selected_device], b.selected_device);
    // Each state is its own bit in a 16-bit flags field.
    put_u16(&body[flags], static_cast<uint16_t>((b.muted ? flag_muted : 0) | (b.device_lost ? flag_device_lost : 0) |
                                                (b.gain_reported ? flag_gain_reported : 0)));
    put_u64(&body[packets_rx], b.packets_rx);
    put_u64(&body[packets_lost], b.packets_lost);
    put_u64(&body[free_disk_bytes], b.free_disk_bytes);
    // The failures tail is written whenever there are recordings, even with no failures, because
    // the recordings tail comes after it and the parser reads failures first. In that case the
    // count byte is 0.
    if (!b.record_failures.empty() || !b.recordings.empty()) put_record_failures(body, b.record_failures);
    // A body with failures but no recordings ends after the failures tail, and the parser then
    // reads no recordings.
    if (!b.recordings.empty()) put_recordings(body, b.recordings, b.more_recordings);
    return finish(KSPacketType::HUB_STATUS, body);
}

bool parse_hub_status(const uint8_t* body, size_t len, KSHubStatusBody& out) {
    using namespace w::status;
    // A body of exactly size bytes is a complete status with empty lists.
    if (body == nullptr || len < size) return false;
    KSHubStatusBody b;
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    b.role = get_u8(body + role);
    b.state = get_u8(body + state);
    b.gain = get_u16(body + gain);
    b.sample_rate = get_u32(body + sample_rate);
    b.channels = get_u8(body + channels);
    b.peer_port = get_u16(body + peer_port);
    b.peer_ip = get_clean_text(body + peer_ip, peer_ip_width);
    b.peak_l = get_u16(body + peak_l);
    b.peak_r = get_u16(body + peak_r);
    b.selected_device = get_u16(body + selected_device);
    uint16_t f = get_u16(body + flags);
    b.muted = (f & flag_muted) != 0;
    b.device_lost = (f & flag_device_lost) != 0;
    // Gain counts as reported when the flag is set or the gain is non-zero, so a body without the
    // flag but with a gain of 1000 still reports its gain.
    b.gain_reported = (f & flag_gain_reported) != 0 || b.gain != 0;
    b.packets_rx = get_u64(body + packets_rx);
    b.packets_lost = get_u64(body + packets_lost);
    b.free_disk_bytes = get_u64(body + free_disk_bytes);
    // Tails are read only when bytes remain after the fixed part. A malformed tail fails the whole
    // parse, not only the list.
    if (len > size) {
        size_t at = size;
        if (!get_record_failures(body, len, b.record_failures, at)) return false;
        // The recordings tail is read only when bytes remain after the failures tail.
        if (at < len && !get_recordings(body, len, at, b)) return false;
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_devices(const KSHubDevicesBody& b) {
    using namespace w::devices;
    // The count byte records the number of entries kept, so it always matches the size of the
    // body.
    size_t n = std::min(b.entries.size(), max_entries);
    // Each entry sits at entries + entry_size * i; all entries have the same size.
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    put_u8(&body[count], static_cast<uint8_t>(n));
    put_u8(&body[selected], b.selected);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = &body[entries + entry_size * i];
        put_text(e + e_name, name_width, b.entries[i].name);
        put_u8(e + e_channels, b.entries[i].channels);
        put_u8(e + e_default, b.entries[i].is_default ? 1 : 0);
    }
    return finish(KSPacketType::HUB_DEVICES, body);
}

bool parse_hub_devices(const uint8_t* body, size_t len, KSHubDevicesBody& out) {
    using namespace w::devices;
    // Checking len against the entries offset first makes sure the count and selected bytes lie
    // inside the body.
    if (body == nullptr || len < entries) return false;
    size_t n = get_u8(body + count);
    // Every counted entry must lie inside the body. For example, with entry_size 40, a count of 3
    // needs len of at least entries + 120, or the parse fails.
    if (n > max_entries || len < entries + entry_size * n) return false;
    KSHubDevicesBody b;
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    // The selection is not checked against the entry count; it is returned as sent.
    b.selected = get_u8(body + selected);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        // Only bit-level zero or non-zero matters for the default flag byte.
        b.entries.push_back({get_clean_text(e + e_name, name_width), get_u8(e + e_channels), get_u8(e + e_default) != 0});
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_sources(const KSHubSourcesBody& b) {
    using namespace w::sources;
    // Sources beyond max_entries are dropped, as in encode_hub_devices.
    size_t n = std::min(b.entries.size(), max_entries);
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    put_u8(&body[count], static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const KSHubSourcesBody::Entry& s = b.entries[i];
        uint8_t* e = &body[entries + entry_size * i];
        put_packed(e + e_uuid, s.source_uuid);
        put_u16(e + e_gain, s.gain);
        // Mute is sent as a 16-bit 0 or 1; the parser reads only bit 0.
        put_u16(e + e_muted, s.muted ? 1 : 0);
        put_u16(e + e_peak_l, s.peak_l);
        put_u16(e + e_peak_r, s.peak_r);
        put_u16(e + e_state, s.state);
        put_u16(e + e_pan, s.pan);
    }
    return finish(KSPacketType::HUB_SOURCES, body);
}

bool parse_hub_sources(const uint8_t* body, size_t len, KSHubSourcesBody& out) {
    using namespace w::sources;
    if (body == nullptr || len < entries) return false;
    // The same count and length checks apply as for devices.
    size_t n = get_u8(body + count);
    if (n > max_entries || len < entries + entry_size * n) return false;
    KSHubSourcesBody b;
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        KSHubSourcesBody::Entry s;
        s.source_uuid = get_packed(e + e_uuid);
        s.gain = get_u16(e + e_gain);
        // Only bit 0 of the mute field is read.
        s.muted = (get_u16(e + e_muted) & 1) != 0;
        s.peak_l = get_u16(e + e_peak_l);
        s.peak_r = get_u16(e + e_peak_r);
        s.state = get_u16(e + e_state);
        s.pan = get_u16(e + e_pan);
        b.entries.push_back(s);
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_channels(const KSHubChannelsBody& b) {
    using namespace w::channels;
    // Inputs take priority; outputs get only the room max_entries leaves. The parser rejects a
    // body where the two counts together exceed that limit.
    size_t a = std::min(b.inputs.size(), max_entries);
    size_t o = std::min(b.outputs.size(), max_entries - a);
    std::vector<uint8_t> body(entries + entry_size * (a + o), 0);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    put_u8(&body[inputs], static_cast<uint8_t>(a));
    put_u8(&body[outputs], static_cast<uint8_t>(o));
    auto put_entry = [&](size_t i, const KSHubChannelsBody::Entry& c) {
        uint8_t* e = &body[entries + entry_size * i];
        put_u16(e + e_level, c.level);
        put_u16(e + e_index, c.index);
        put_text(e + e_label, label_width, c.label);
    };
    // Outputs follow all inputs in one run of entries, starting at index a.
    for (size_t i = 0; i < a; ++i) put_entry(i, b.inputs[i]);
    for (size_t i = 0; i < o; ++i) put_entry(a + i, b.outputs[i]);
    return finish(KSPacketType::HUB_CHANNELS, body);
}

bool parse_hub_channels(const uint8_t* body, size_t len, KSHubChannelsBody& out) {
    using namespace w::channels;
    if (body == nullptr || len < entries) return false;
    size_t a = get_u8(body + inputs);
    size_t o = get_u8(body + outputs);
    // a + o is at most 510, so the sum cannot overflow before it is compared.
    if (a + o > max_entries || len < entries + entry_size * (a + o)) return false;
    KSHubChannelsBody b;
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    for (size_t i = 0; i < a + o; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        KSHubChannelsBody::Entry c{get_u16(e + e_level), get_u16(e + e_index), get_clean_text(e + e_label, label_width)};
        (i < a ? b.inputs : b.outputs).push_back(std::move(c));
    }
    out = std::move(b);
    return true;
}

// --- hub to node -----------------------------------------------------------------------------

std::string hub_push_target(const uint8_t* body, size_t len) {
    // Reads the text at the very start of the body, limited to len so that a short body is not
    // read past its end. The parsers call it for their target field, so the target must sit at
    // offset 0.
    if (body == nullptr) return {};
    // The target is not cleaned, unlike the other texts read here.
    return get_text(body, std::min(len, w::kUuidTextWidth));
}

std::vector<uint8_t> encode_hub_assignment(const KSHubAssignmentBody& b) {
    using namespace w::assignment;
    // Entries beyond max_entries are dropped, and the enabled flag is sent even when there are no
    // entries.
    size_t n = std::min(b.entries.size(), max_entries);
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_u8(&body[count], static_cast<uint8_t>(n));
    put_u8(&body[enabled], b.enabled ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        const KSHubAssignmentBody::Entry& a = b.entries[i];
        uint8_t* e = &body[entries + entry_size * i];
        put_text(e + e_ip, ip_width, a.ip);
        put_u16(e + e_port, a.port);
        put_u16(e + e_channel, a.channel);
        put_u16(e + e_out, a.out_channel);
    }
    return finish(KSPacketType::HUB_ASSIGNMENT, body);
}

bool parse_hub_assignment(const uint8_t* body, size_t len, KSHubAssignmentBody& out) {
    using namespace w::assignment;
    // The same count and length checks apply as for the other counted bodies.
    if (body == nullptr || len < entries) return false;
    size_t n = get_u8(body + count);
    if (n > max_entries || len < entries + entry_size * n) return false;
    KSHubAssignmentBody b;
    b.target = hub_push_target(body, len);
    b.enabled = get_u8(body + enabled) != 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        b.entries.push_back(
            {get_clean_text(e + e_ip, ip_width), get_u16(e + e_port), get_u16(e + e_channel), get_u16(e + e_out)});
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_control(const KSHubControlBody& b) {
    using namespace w::control;
    // Fixed size: target, op, value and source id.
    std::vector<uint8_t> body(size, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_u8(&body[op], b.op);
    put_u16(&body[value], b.value);
    put_packed(&body[source], b.source);
    return finish(KSPacketType::HUB_CONTROL, body);
}

bool parse_hub_control(const uint8_t* body, size_t len, KSHubControlBody& out) {
    using namespace w::control;
    // Bytes past size are ignored.
    if (body == nullptr || len < size) return false;
    KSHubControlBody b;
    b.target = hub_push_target(body, len);
    b.op = get_u8(body + op);
    b.value = get_u16(body + value);
    b.source = get_packed(body + source);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_effects(const KSHubEffectsBody& b) {
    using namespace w::effects;
    // JSON over max_json gives an empty vector instead of a cut text, the same result finish gives
    // for an oversized datagram.
    if (b.json.size() > max_json) return {};
    std::vector<uint8_t> body(header_size + b.json.size(), 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_packed(&body[sender], b.sender);
    // The length field holds the exact JSON size, so the JSON needs no terminator.
    put_u32(&body[json_len], static_cast<uint32_t>(b.json.size()));
    put_u16(&body[channel], b.channel);
    put_u16(&body[output], b.out_channel);
    // The JSON follows the fixed header, starting at offset json.
    std::copy(b.json.begin(), b.json.end(), body.begin() + json);
    return finish(KSPacketType::HUB_EFFECTS, body);
}

bool parse_hub_effects(const uint8_t* body, size_t len, KSHubEffectsBody& out) {
    using namespace w::effects;
    if (body == nullptr || len < header_size) return false;
    uint32_t n = get_u32(body + json_len);
    // len - header_size cannot underflow after the check above. Bytes after the JSON are ignored.
    if (len - header_size < n) return false;
    KSHubEffectsBody b;
    b.target = hub_push_target(body, len);
    b.sender = get_packed(body + sender);
    b.channel = get_u16(body + channel);
    b.out_channel = get_u16(body + output);
    // The JSON is taken as it stands, without the cleaning applied to display texts.
    b.json.assign(reinterpret_cast<const char*>(body + json), n);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_record(const KSHubRecordBody& b) {
    using namespace w::record;
    // This check only guards the JSON alone; finish still rejects a body whose header and JSON
    // together exceed kMaxDatagram.
    if (b.json.size() > w::kMaxDatagram) return {};
    std::vector<uint8_t> body(header_size + b.json.size(), 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_packed(&body[source], b.source);
    put_u8(&body[op], b.op);
    put_u8(&body[fx_tap], b.fx_tap);
    put_u16(&body[channel], b.channel);
    put_u16(&body[output], b.out_channel);
    put_u64(&body[start_ns], b.start_unix_ns);
    put_u32(&body[json_len], static_cast<uint32_t>(b.json.size()));
    std::copy(b.json.begin(), b.json.end(), body.begin() + json);
    return finish(KSPacketType::HUB_RECORD, body);
}

bool parse_hub_record(const uint8_t* body, size_t len, KSHubRecordBody& out) {
    using namespace w::record;
    if (body == nullptr || len < header_size) return false;
    uint32_t n = get_u32(body + json_len);
    // Same length rule as parse_hub_effects: the header must be complete and the counted JSON must
    // fit in what remains.
    if (len - header_size < n) return false;
    KSHubRecordBody b;
    b.target = hub_push_target(body, len);
    b.source = get_packed(body + source);
    b.op = get_u8(body + op);
    b.fx_tap = get_u8(body + fx_tap);
    b.channel = get_u16(body + channel);
    b.out_channel = get_u16(body + output);
    b.start_unix_ns = get_u64(body + start_ns);
    b.json.assign(reinterpret_cast<const char*>(body + json), n);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_list(const KSHubListBody& b) {
    using namespace w::hub_list;
    size_t n = std::min(b.entries.size(), max_entries);
    // An empty list gives an empty vector, so no message is built for it.
    if (n == 0) return {};
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_u8(&body[count], static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = &body[entries + entry_size * i];
        // Dotted IPv4 has at most 15 characters, so the field always keeps a terminating zero.
        put_text(e + e_ip, ip_width - 1, b.entries[i].ip);
        put_u16(e + e_port, b.entries[i].port);
    }
    return finish(KSPacketType::HUB_LIST, body);
}

bool parse_hub_list(const uint8_t* body, size_t len, KSHubListBody& out) {
    using namespace w::hub_list;
    if (body == nullptr || len < entries) return false;
    size_t n = get_u8(body + count);
    // The count and length checks are the same as for devices.
    if (n > max_entries || len < entries + entry_size * n) return false;
    KSHubListBody b;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        // The parser reads the full field width, while the encoder wrote at most ip_width - 1
        // bytes.
        b.entries.push_back({get_clean_text(e + e_ip, ip_width), get_u16(e + e_port)});
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_ask_register(const KSHubAskRegisterBody& b) {
    using namespace w::ask_register;
    // The body holds only the target field.
    std::vector<uint8_t> body(size, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    return finish(KSPacketType::HUB_ASK_REGISTER, body);
}

bool parse_hub_ask_register(const uint8_t* body, size_t len, KSHubAskRegisterBody& out) {
    using namespace w::ask_register;
    // Only the target is read, and it is written straight into out after the length check.
    if (body == nullptr || len < size) return false;
    out.target = hub_push_target(body, len);
    return true;
}

}  // namespace ks

namespace ks {

// --- what a node applies, and what hubs tell it to -------------------------------------------

std::vector<uint8_t> encode_hub_applied(const KSHubAppliedBody& b) {
    using namespace w::applied;
    // Each optional value gets its own flag bit. An absent value is sent as 0, and the flag, not
    // the 0, tells the parser it is absent.
    std::vector<uint8_t> body(size, 0);
    put_text(&body[uuid], w::kUuidTextWidth, b.uuid);
    uint8_t f = 0;
    if (b.assignment) f |= flag_assignment;
    if (b.levels) f |= flag_levels;
    if (b.chains) f |= flag_chains;
    put_u8(&body[flags], f);
    put_packed(&body[follows], b.follows);
    put_u64(&body[assignment], b.assignment.value_or(0));
    put_u64(&body[levels], b.levels.value_or(0));
    put_u64(&body[chains], b.chains.value_or(0));
    return finish(KSPacketType::HUB_APPLIED, body);
}

bool parse_hub_applied(const uint8_t* body, size_t len, KSHubAppliedBody& out) {
    using namespace w::applied;
    if (body == nullptr || len < size) return false;
    KSHubAppliedBody b;
    b.uuid = get_clean_text(body + uuid, w::kUuidTextWidth);
    const uint8_t f = get_u8(body + flags);
    b.follows = get_packed(body + follows);
    // Values whose flag is clear stay empty even when their bytes are non-zero.
    if (f & flag_assignment) b.assignment = get_u64(body + assignment);
    if (f & flag_levels) b.levels = get_u64(body + levels);
    if (f & flag_chains) b.chains = get_u64(body + chains);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_lead(const KSHubLeadBody& b) {
    using namespace w::lead;
    std::vector<uint8_t> body(size, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_packed(&body[hub], b.hub);
    // Both booleans share one flags byte, as separate bits.
    put_u8(&body[flags], static_cast<uint8_t>((b.leads ? flag_leads : 0) | (b.hears_you ? flag_hears_you : 0)));
    put_u8(&body[followers], b.followers);
    put_u64(&body[edited_at], b.edited_at);
    return finish(KSPacketType::HUB_LEAD, body);
}

bool parse_hub_lead(const uint8_t* body, size_t len, KSHubLeadBody& out) {
    using namespace w::lead;
    if (body == nullptr || len < size) return false;
    KSHubLeadBody b;
    b.target = hub_push_target(body, len);
    b.hub = get_packed(body + hub);
    const uint8_t f = get_u8(body + flags);
    b.leads = (f & flag_leads) != 0;
    b.hears_you = (f & flag_hears_you) != 0;
    b.followers = get_u8(body + followers);
    b.edited_at = get_u64(body + edited_at);
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_levels(const KSHubLevelsBody& b) {
    using namespace w::levels;
    const size_t n = b.levels.sources.size();
    // Too many sources gives an empty vector instead of a cut list, unlike the capped lists above.
    if (n > max_entries) return {};
    // Gains above control::max_gain are clamped, both here and in the parser.
    auto gain_of = [](const KSLevel& l) { return std::min<uint16_t>(l.gain, w::control::max_gain); };
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_u16(&body[gain], gain_of(b.levels.own));
    put_u16(&body[muted], b.levels.own.muted ? 1 : 0);
    put_u16(&body[count], static_cast<uint16_t>(n));
    size_t i = 0;
    // Sources are written in the container's iteration order. i counts the slots, so the entries
    // stay contiguous.
    for (const auto& [source, level] : b.levels.sources) {
        uint8_t* e = &body[entries + entry_size * i++];
        put_packed(e + e_source, source);
        put_u16(e + e_gain, gain_of(level));
        put_u16(e + e_pan, level.pan);
        put_u16(e + e_muted, level.muted ? 1 : 0);
    }
    return finish(KSPacketType::HUB_LEVELS, body);
}

bool parse_hub_levels(const uint8_t* body, size_t len, KSHubLevelsBody& out) {
    using namespace w::levels;
    if (body == nullptr || len < entries) return false;
    const size_t n = get_u16(body + count);
    // The count is 16 bits here, unlike the one-byte counts of the other lists.
    if (n > max_entries || len < entries + entry_size * n) return false;
    auto gain_of = [](const uint8_t* p) { return std::min<uint16_t>(get_u16(p), w::control::max_gain); };
    KSHubLevelsBody b;
    b.target = hub_push_target(body, len);
    b.levels.own.gain = gain_of(body + gain);
    b.levels.own.muted = get_u16(body + muted) != 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        // Sources are keyed by their packed id, so if an id appears twice in the body the later
        // entry replaces the earlier one.
        b.levels.sources[get_packed(e + e_source)] = {gain_of(e + e_gain), get_u16(e + e_pan), get_u16(e + e_muted) != 0};
    }
    out = std::move(b);
    return true;
}

std::vector<uint8_t> encode_hub_chain_keys(const KSHubChainKeysBody& b) {
    using namespace w::chain_keys;
    const size_t n = b.slots.size();
    // Too many slots gives an empty vector instead of a cut list.
    if (n > max_entries) return {};
    std::vector<uint8_t> body(entries + entry_size * n, 0);
    put_text(&body[target], w::kUuidTextWidth, b.target);
    put_u16(&body[count], static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = &body[entries + entry_size * i];
        put_packed(e + e_sender, b.slots[i].sender);
        put_u16(e + e_channel, b.slots[i].channel);
        put_u16(e + e_output, b.slots[i].out_channel);
    }
    return finish(KSPacketType::HUB_CHAIN_KEYS, body);
}

bool parse_hub_chain_keys(const uint8_t* body, size_t len, KSHubChainKeysBody& out) {
    using namespace w::chain_keys;
    if (body == nullptr || len < entries) return false;
    const size_t n = get_u16(body + count);
    if (n > max_entries || len < entries + entry_size * n) return false;
    KSHubChainKeysBody b;
    b.target = hub_push_target(body, len);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = body + entries + entry_size * i;
        // Slots keep the order they have on the wire.
        b.slots.push_back({get_packed(e + e_sender), get_u16(e + e_channel), get_u16(e + e_output)});
    }
    out = std::move(b);
    return true;
}

// Tells whether a received message pushes a setting. Assignment, effects, levels and chain-key
// messages always do. A control message does only when its body parses and its op is not
// SELECT_DEVICE, so a control body that is too short counts as no push. Every other type returns
// false.
bool is_setting_push(const KSPacketHeader& header, const uint8_t* body, size_t len) {
    switch (static_cast<KSPacketType>(header.type)) {
        case KSPacketType::HUB_ASSIGNMENT:
        case KSPacketType::HUB_EFFECTS:
        case KSPacketType::HUB_LEVELS:
        case KSPacketType::HUB_CHAIN_KEYS:
            return true;
        case KSPacketType::HUB_CONTROL: {
            KSHubControlBody c;
            return parse_hub_control(body, len, c) && c.op != static_cast<uint8_t>(KSHubControlOp::SELECT_DEVICE);
        }
        default:
            return false;
    }
}

}  // namespace ks
