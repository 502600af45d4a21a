#pragma once
// The messages between a receiver and a sender input: SUBSCRIBE (receiver to sender's control
// port, also the keep-alive), SUBSCRIBE_ACK (the answer) and AUDIO (sender to receiver).
//
// SUBSCRIBE is a bare header whose payload-length field carries the port the audio should go to
// (0 = the sender's control port). SUBSCRIBE_ACK carries the
// input's format in the header (channels, sample rate, the listener slot in the frames field, the
// input's UUID in the sender field, so that a receiver knows which of its sources the control
// address it subscribes to streams) and the input's name as its body. AUDIO carries interleaved 32-bit floats, little-endian, after the
// header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wire/packet_header.h"

namespace ks {

// Longest name a SUBSCRIBE_ACK carries.
constexpr size_t kSubscribeAckMaxName = 127;

struct KSSubscribe {
    uint16_t audio_port = 0;  // 0 = the sender's control port
};

struct KSSubscribeAck {
    uint8_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t slot = 0;  // 1-based listener slot; 0 = not added (the sender's table is full)
    std::string name;   // the input's name, at most kSubscribeAckMaxName bytes
    KSPackedUuid sender{};  // the input's UUID; all zero from a sender that does not say
};

std::vector<uint8_t> encode_subscribe(const KSSubscribe& s);
// The whole datagram: false unless it is at least a header with the magic and type SUBSCRIBE. The
// version is not checked.
bool parse_subscribe(const uint8_t* data, size_t len, KSSubscribe& out);

// The name is cut to kSubscribeAckMaxName bytes.
std::vector<uint8_t> encode_subscribe_ack(const KSSubscribeAck& a);
// The whole datagram: false unless it is a header with the magic and type SUBSCRIBE_ACK. The name
// is what the datagram holds of the announced body, cleaned to valid UTF-8.
bool parse_subscribe_ack(const uint8_t* data, size_t len, KSSubscribeAck& out);

// The header of an AUDIO datagram; `payload_len` is set for `frames` x `channels` samples.
KSPacketHeader make_audio_header(uint8_t channels, uint32_t sample_rate, uint32_t sequence, uint16_t frames,
                                 const KSPackedUuid& sender_uuid);

}  // namespace ks
