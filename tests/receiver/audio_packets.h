#pragma once
// AUDIO datagrams as a sender writes them, for the receiver's tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/wire/stream_messages.h"

namespace ks::test {

// An AUDIO datagram from the sender whose packed UUID ends in `id`, carrying `samples` as
// little-endian floats.
inline std::vector<uint8_t> audio_packet_with(uint8_t id, uint32_t seq, uint8_t channels, uint32_t rate,
                                              const std::vector<float>& samples) {
    KSPackedUuid uuid{};
    uuid[15] = id;
    KSPacketHeader h = make_audio_header(channels, rate, seq,
                                         static_cast<uint16_t>(channels ? samples.size() / channels : 0), uuid);
    std::vector<uint8_t> body(samples.size() * 4);
    if (!samples.empty()) std::memcpy(body.data(), samples.data(), body.size());
    return ks::build_message(h, body.data(), body.size());
}

// The same with `count` samples of a small ramp.
inline std::vector<uint8_t> audio_packet(uint8_t id, uint32_t seq, uint8_t channels, uint32_t rate, size_t count) {
    std::vector<float> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<float>(i) / 1024.0f;
    return audio_packet_with(id, seq, channels, rate, s);
}

}  // namespace ks::test
