/*
 * Builds and parses the subscription datagrams and the audio header on top of the generic header
 * code. Each parser goes through read_header_of, which accepts a datagram only when the header
 * reads and its type byte matches. It then copies values back out of the header slots the encoder
 * borrowed for them: the port in payload_len, the listener slot in frames and the input's UUID in
 * the sender field.
 */
#include "common/wire/stream_messages.h"

#include <algorithm>

#include "common/base/utf8_text.h"

namespace ks {

namespace {

// A header of `type`, or nothing for a datagram that is not one.
bool read_header_of(const uint8_t* data, size_t len, KSPacketType type, KSPacketHeader& h) {
    return read_packet_header(data, len, h) && h.type == static_cast<uint8_t>(type);
}

}  // namespace

std::vector<uint8_t> encode_subscribe(const KSSubscribe& s) {
    KSPacketHeader h = make_header(KSPacketType::SUBSCRIBE);
    // The port rides in payload_len, so this datagram is the header alone, with no body to match
    // that length.
    h.payload_len = s.audio_port;
    std::vector<uint8_t> out(kPacketHeaderSize);
    write_packet_header(out.data(), h);
    return out;
}

bool parse_subscribe(const uint8_t* data, size_t len, KSSubscribe& out) {
    KSPacketHeader h;
    if (!read_header_of(data, len, KSPacketType::SUBSCRIBE, h)) return false;
    out.audio_port = h.payload_len;
    return true;
}

std::vector<uint8_t> encode_subscribe_ack(const KSSubscribeAck& a) {
    const size_t name_len = std::min(a.name.size(), kSubscribeAckMaxName);
    KSPacketHeader h = make_header(KSPacketType::SUBSCRIBE_ACK);
    h.sample_type = kSampleTypeFloat32;
    h.channels = a.channels;
    h.sample_rate = a.sample_rate;
    h.frames = a.slot;
    h.sender_uuid = a.sender;
    return build_message(h, reinterpret_cast<const uint8_t*>(a.name.data()), name_len);
}

bool parse_subscribe_ack(const uint8_t* data, size_t len, KSSubscribeAck& out) {
    KSPacketHeader h;
    if (!read_header_of(data, len, KSPacketType::SUBSCRIBE_ACK, h)) return false;
    out.channels = h.channels;
    out.sample_rate = h.sample_rate;
    out.slot = h.frames;
    out.sender = h.sender_uuid;
    // payload_len may announce more than arrived, so only the bytes actually present are read;
    // read_header_of already guaranteed len is at least the header size, so this subtraction
    // cannot wrap.
    const size_t name_len = std::min<size_t>(h.payload_len, len - kPacketHeaderSize);
    out.name = clean_utf8(std::string(reinterpret_cast<const char*>(data + kPacketHeaderSize), name_len));
    return true;
}

KSPacketHeader make_audio_header(uint8_t channels, uint32_t sample_rate, uint32_t sequence, uint16_t frames,
                                 const KSPackedUuid& sender_uuid) {
    KSPacketHeader h = make_header(KSPacketType::AUDIO);
    h.sample_type = kSampleTypeFloat32;
    h.channels = channels;
    h.sample_rate = sample_rate;
    h.sequence = sequence;
    h.frames = frames;
    // Four bytes per float sample: 2 channels of 128 frames give a payload of 1024 bytes.
    h.payload_len = static_cast<uint16_t>(static_cast<size_t>(frames) * channels * 4);
    h.sender_uuid = sender_uuid;
    return h;
}

}  // namespace ks
