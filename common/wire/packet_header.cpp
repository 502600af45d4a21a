/*
 * Converts between the host-order KSPacketHeader and its 36 wire bytes, and frames a header and a
 * body into one message. Each field is stored at its header_offset position through the wire put
 * helpers, and read back the same way after a length and magic check. build_message sets
 * payload_len from the body before writing, so the header it produces announces exactly the bytes
 * that follow it.
 */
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
    // The UUID bytes are copied in order with no byte swap, unlike the numeric fields.
    for (size_t i = 0; i < 16; ++i) out[sender_uuid + i] = h.sender_uuid[i];
}

bool read_packet_header(const uint8_t* data, size_t len, KSPacketHeader& out) {
    using namespace header_offset;
    if (data == nullptr || len < kPacketHeaderSize) return false;
    if (wire::get_u32(data + magic) != kPacketMagic) return false;
    // Only the magic is checked; the remaining fields are taken as they stand, so callers compare
    // the type (and the version, if it matters) themselves.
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
    // Zero-filled so that an empty body leaves exactly the 36 header bytes; a 10-byte body gives a
    // 46-byte vector.
    std::vector<uint8_t> out(kPacketHeaderSize + body_len, 0);
    write_packet_header(out.data(), h);
    if (body_len > 0) std::copy(body, body + body_len, out.begin() + kPacketHeaderSize);
    return out;
}

uint64_t hton64(uint64_t v) {
    uint32_t hi = htonl(static_cast<uint32_t>(v >> 32));
    uint32_t lo = htonl(static_cast<uint32_t>(v));
    return (static_cast<uint64_t>(lo) << 32) | hi;
}

}  // namespace ks
