#include "common/wire/packet_header.h"

#include <arpa/inet.h>

#include "common/wire/byte_order.h"

namespace ks {

KSPacketHeader make_header(KSPacketType type) {
    KSPacketHeader h;
    h.magic = kPacketMagic;
    h.version = kPacketVersion;
    h.type = static_cast<uint8_t>(type);
    return h;
}

void write_packet_header(uint8_t* out, const KSPacketHeader& h) {
    using namespace header_offset;
    wire::put_u32(out + magic, h.magic);
    wire::put_u8(out + version, h.version);
    wire::put_u8(out + type, h.type);
    wire::put_u8(out + sample_type, h.sample_type);
    wire::put_u8(out + channels, h.channels);
    wire::put_u32(out + sample_rate, h.sample_rate);
    wire::put_u32(out + sequence, h.sequence);
    wire::put_u16(out + frames, h.frames);
    wire::put_u16(out + payload_len, h.payload_len);
    for (size_t i = 0; i < 16; ++i) out[sender_uuid + i] = h.sender_uuid[i];
}

bool read_packet_header(const uint8_t* data, size_t len, KSPacketHeader& out) {
    using namespace header_offset;
    if (data == nullptr || len < kPacketHeaderSize) return false;
    if (wire::get_u32(data + magic) != kPacketMagic) return false;
    out.magic = kPacketMagic;
    out.version = data[version];
    out.type = data[type];
    out.sample_type = data[sample_type];
    out.channels = data[channels];
    out.sample_rate = wire::get_u32(data + sample_rate);
    out.sequence = wire::get_u32(data + sequence);
    out.frames = wire::get_u16(data + frames);
    out.payload_len = wire::get_u16(data + payload_len);
    for (size_t i = 0; i < 16; ++i) out.sender_uuid[i] = data[sender_uuid + i];
    return true;
}

std::vector<uint8_t> build_message(KSPacketHeader h, const uint8_t* body, size_t body_len) {
    if (body_len > 0xFFFF) return {};
    h.payload_len = static_cast<uint16_t>(body_len);
    std::vector<uint8_t> out(kPacketHeaderSize + body_len, 0);
    write_packet_header(out.data(), h);
    if (body_len > 0) std::copy(body, body + body_len, out.begin() + kPacketHeaderSize);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dash_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

KSPackedUuid pack_uuid(std::string_view text) {
    KSPackedUuid out{};
    KSPackedUuid zero{};
    if (text.size() < 36) return zero;
    size_t nibble = 0;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (is_dash_position(i)) {
            if (c != '-') return zero;
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return zero;
        if (nibble % 2 == 0)
            out[nibble / 2] = static_cast<uint8_t>(v << 4);
        else
            out[nibble / 2] |= static_cast<uint8_t>(v);
        ++nibble;
    }
    if (text.size() > 36 && text[36] != '\r' && text[36] != '\n' && text[36] != '\0') return zero;
    return out;
}

uint64_t hton64(uint64_t v) {
    uint32_t hi = htonl(static_cast<uint32_t>(v >> 32));
    uint32_t lo = htonl(static_cast<uint32_t>(v));
    return (static_cast<uint64_t>(lo) << 32) | hi;
}

}  // namespace ks
