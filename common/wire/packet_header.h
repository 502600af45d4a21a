#pragma once
// The 36-byte header that starts every UDP message between the programs (mDNS aside).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ks {

enum class KSPacketType : uint8_t {
    AUDIO = 1,
    SUBSCRIBE = 2,
    SUBSCRIBE_ACK = 3,
    HUB_REGISTER = 0x10,
    HUB_STATUS = 0x11,
    HUB_ASSIGNMENT = 0x12,
    HUB_DEVICES = 0x14,
    HUB_CONTROL = 0x15,
    HUB_SOURCES = 0x16,
    HUB_EFFECTS = 0x17,
    HUB_CHANNELS = 0x18,
    HUB_RECORD = 0x19,
    HUB_HELLO = 0x20,
    HUB_SYNC = 0x21,
    HUB_LIST = 0x22,
    HUB_ASK_REGISTER = 0x23,
    HUB_APPLIED = 0x24,
    HUB_LEAD = 0x25,
    HUB_LEVELS = 0x26,
    HUB_CHAIN_KEYS = 0x27,
};

using KSPackedUuid = std::array<uint8_t, 16>;

// Header fields in host order; `write_packet_header` and `read_packet_header` convert.
struct KSPacketHeader {
    uint32_t magic = 0;
    uint8_t version = 0;
    uint8_t type = 0;
    uint8_t sample_type = 0;
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t sequence = 0;
    uint16_t frames = 0;
    uint16_t payload_len = 0;
    KSPackedUuid sender_uuid{};
};

constexpr uint32_t kPacketMagic = 0x4B535247;  // "KSRG"
constexpr uint8_t kPacketVersion = 2;
constexpr uint8_t kSampleTypeFloat32 = 3;
constexpr size_t kPacketHeaderSize = 36;

// Byte offsets of the header fields; each field follows the previous one without padding.
namespace header_offset {
constexpr size_t magic = 0;
constexpr size_t version = 4;
constexpr size_t type = 5;
constexpr size_t sample_type = 6;
constexpr size_t channels = 7;
constexpr size_t sample_rate = 8;
constexpr size_t sequence = 12;
constexpr size_t frames = 16;
constexpr size_t payload_len = 18;
constexpr size_t sender_uuid = 20;
static_assert(version == magic + 4 && type == version + 1 && sample_type == type + 1);
static_assert(channels == sample_type + 1 && sample_rate == channels + 1);
static_assert(sequence == sample_rate + 4 && frames == sequence + 4);
static_assert(payload_len == frames + 2 && sender_uuid == payload_len + 2);
static_assert(sender_uuid + 16 == kPacketHeaderSize);
}  // namespace header_offset

// A header with magic and version set, every other field zero.
KSPacketHeader make_header(KSPacketType type);

// Writes the 36 header bytes at `out`, big-endian.
void write_packet_header(uint8_t* out, const KSPacketHeader& h);

// Reads a datagram's header. False (datagram to drop) when it is shorter than the header or the
// magic is wrong. The version is not checked.
bool read_packet_header(const uint8_t* data, size_t len, KSPacketHeader& out);

// True when the datagram holds the whole body that `payload_len` announces.
inline bool has_full_body(const KSPacketHeader& h, size_t datagram_len) {
    return datagram_len >= kPacketHeaderSize + h.payload_len;
}

// A whole message: header (with `payload_len` set to the body size) followed by the body.
// Bodies larger than 65535 bytes cannot be described by the header; the result is then empty.
std::vector<uint8_t> build_message(KSPacketHeader h, const uint8_t* body, size_t body_len);

// Host order to big-endian for 64-bit values.
uint64_t hton64(uint64_t v);

}  // namespace ks
