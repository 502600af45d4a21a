/*
 * Writes the live-meter JSON frames by appending fixed pieces of text, with keys already in
 * ascending order, straight into a caller's buffer. Levels go through level_from_wire and then the
 * JSON library's own double writer. Strings take a fast path when they need no escaping and fall
 * back to the library otherwise. Source UUIDs arrive packed and are written by write_uuid_text.
 * The three whole-frame functions each build one report into a fresh string with these same append
 * functions.
 */
#include "hub/meter_frames.h"

#include <nlohmann/json.hpp>

#include "common/wire/uuid_text.h"

namespace ks {

namespace {

// The JSON library's own shortest round-trip writer, so numbers read exactly as it writes them.
void append_level(std::string& out, uint16_t wire_level) {
    char buf[32];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, level_from_wire(wire_level));
    out.append(buf, static_cast<size_t>(end - buf));
}

void append_unsigned(std::string& out, unsigned value) {
    char buf[12];
    char* p = buf + sizeof buf;
    // Digits are written backwards from the buffer's end, and the do-while makes 0 come out as
    // "0". For 205 it fills '5', '0', '2' from the end, then appends them as "205".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

bool plain_text(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return true;
}

// A quoted JSON string. Node UUIDs and labels are nearly always plain ASCII; anything else is
// left to the JSON library, which escapes and replaces exactly as everywhere else in the hub.
void append_string(std::string& out, std::string_view text) {
    if (plain_text(text)) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    // The dump is compact with ensure_ascii off, and invalid UTF-8 is replaced rather than thrown
    // on.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_packed_uuid(std::string& out, const KSPackedUuid& packed) {
    // The UUID text sits between two quotes and is appended with its length, so no terminating NUL
    // is needed.
    char text[kUuidTextLength + 2];
    text[0] = '"';
    write_uuid_text(packed, text + 1);
    text[kUuidTextLength + 1] = '"';
    out.append(text, sizeof text);
}

}  // namespace

void append_status_meter(std::string& out, std::string_view node_uuid, uint16_t peak_l, uint16_t peak_r) {
    out += "{\"pl\":";
    append_level(out, peak_l);
    out += ",\"pr\":";
    append_level(out, peak_r);
    out += ",\"u\":";
    append_string(out, node_uuid);
    out += '}';
}

void append_sources_meter(std::string& out, std::string_view receiver_uuid,
                          const std::vector<KSHubSourcesBody::Entry>& entries) {
    out += "{\"s\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += i == 0 ? "{\"pl\":" : ",{\"pl\":";
        append_level(out, entries[i].peak_l);
        out += ",\"pr\":";
        append_level(out, entries[i].peak_r);
        out += ",\"u\":";
        append_packed_uuid(out, entries[i].source_uuid);
        out += '}';
    }
    out += "],\"u\":";
    append_string(out, receiver_uuid);
    out += '}';
}

void append_channels_meter(std::string& out, std::string_view node_uuid,
                           const std::vector<KSHubChannelsBody::Entry>& inputs) {
    out += "{\"c\":[";
    for (size_t i = 0; i < inputs.size(); ++i) {
        out += i == 0 ? "{\"idx\":" : ",{\"idx\":";
        // Only the low byte of the index is written, so it reads 0 to 255.
        append_unsigned(out, inputs[i].index & 0xFFu);
        out += ",\"lbl\":";
        append_string(out, inputs[i].label);
        out += ",\"p\":";
        append_level(out, inputs[i].level);
        out += '}';
    }
    out += "],\"u\":";
    append_string(out, node_uuid);
    out += '}';
}

std::string status_meter_frame(const KSHubStatusBody& status) {
    std::string out;
    append_status_meter(out, status.uuid, status.peak_l, status.peak_r);
    return out;
}

std::string sources_meter_frame(const KSHubSourcesBody& sources) {
    std::string out;
    append_sources_meter(out, sources.uuid, sources.entries);
    return out;
}

std::string channels_meter_frame(const KSHubChannelsBody& channels) {
    std::string out;
    append_channels_meter(out, channels.uuid, channels.inputs);
    return out;
}

}  // namespace ks
