#pragma once
// What happens to a sender's audio between the socket and the mix: the per-sender record `Source`
// with its sample ring, sequence and loss bookkeeping, the source table and the receive loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/wire/packet_header.h"
#include "receiver/channel_chain.h"

namespace ks {

class UdpSocket;

// One sender's interleaved float samples, held in whole frames: the capacity is a multiple of the
// frame size and every write and read moves whole frames, so a short write can never shift the
// channels of everything that follows it.
class SourceRing {
public:
    // `capacity_bytes` is rounded down to whole frames of `frame_bytes` (at least 1).
    SourceRing(uint32_t capacity_bytes, uint32_t frame_bytes);

    uint32_t capacity() const { return capacity_; }
    uint32_t frame_bytes() const { return frame_bytes_; }
    uint32_t fill() const;

    // Appends the whole frames of `len` bytes that fit; the tail that does not fit is dropped
    // (the oldest audio is kept). Returns the bytes written.
    uint32_t write(const uint8_t* data, uint32_t len);
    // Moves up to `max_bytes` (whole frames) into `dst`; returns the bytes moved.
    uint32_t read(uint8_t* dst, uint32_t max_bytes);
    // Copies up to `max_bytes` (whole frames) from the front without removing them.
    uint32_t peek(uint8_t* dst, uint32_t max_bytes) const;
    // Removes up to `bytes` (whole frames) from the front; returns the bytes removed.
    uint32_t discard(uint32_t bytes);

private:
    uint32_t copy_out(uint8_t* dst, uint32_t take) const;

    mutable std::mutex mutex_;
    std::vector<uint8_t> data_;
    uint32_t capacity_ = 0;
    uint32_t frame_bytes_ = 1;
    uint32_t write_pos_ = 0;
    uint32_t read_pos_ = 0;
    uint32_t fill_ = 0;
};

// Ring window of a source: max(5 x prefill, 100) ms of audio, in bytes, rounded down to whole
// frames; 0 when the format has no channels or no rate.
uint32_t source_ring_bytes(uint8_t channels, uint32_t sample_rate, unsigned prefill_ms);

constexpr uint32_t kNoSequence = 0xFFFFFFFFu;
constexpr uint32_t kSettlePackets = 200;
constexpr size_t kMaxReceiveDatagram = 1436;

struct Source {
    struct Placement {
        int channel = -1;      // sender input channel from 0; -1 = the whole sender
        int out_channel = -1;  // receiver output channel from 0; -1 = the main mix
        bool operator==(const Placement&) const = default;
    };

    std::unique_ptr<SourceRing> ring;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint32_t last_seq = kNoSequence;
    uint32_t settle = kSettlePackets;
    std::atomic<int64_t> last_seen{0};  // steady-clock nanoseconds
    float level_l = 0.0f;
    float level_r = 0.0f;
    uint16_t gain = 0x4000;
    uint16_t pan = 0x8000;
    std::mutex placements_mutex;
    std::vector<Placement> placements = std::vector<Placement>(1);
    bool muted = false;
    std::string rate_note;
    bool resample = false;
    // Fractional read position carried between resampled blocks, in 1/mix-rate source frames
    // (kept as an integer so that whole seconds of blocks consume whole seconds of source exactly).
    uint64_t resample_phase = 0;
    std::vector<float> prev_frame;
    std::mutex chains_mutex;
    std::map<int64_t, ChannelChain> chains;
};

// Key of a placement's effect chain: (channel + 1) << 32 | (out_channel + 1) as unsigned 32 bits.
inline int64_t placement_key(int channel, int out_channel) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(channel + 1)) << 32) |
                                static_cast<uint32_t>(out_channel + 1));
}

// The instance's sources by packed sender UUID (ascending bytes). Sources are never removed while
// the table lives, so a pointer taken under `mutex` stays valid.
struct SourceTable {
    std::mutex mutex;
    std::map<KSPackedUuid, std::unique_ptr<Source>> sources;
};

struct StreamStats {
    std::atomic<float> out_peak_l{0.0f};
    std::atomic<float> out_peak_r{0.0f};
    std::atomic<uint64_t> packets_rx{0};
    std::atomic<uint64_t> packets_lost{0};
};

// The receive thread's view of its instance.
struct UDPState {
    UdpSocket* sock = nullptr;
    SourceTable* table = nullptr;
    StreamStats* stats = nullptr;
    uint32_t mix_rate = 0;  // 0 = unknown: no rate note then
    const std::atomic<bool>* running = nullptr;  // the loop's running flag; null = g_running
    std::mutex placements_mutex;
    std::vector<Source::Placement> placements = std::vector<Source::Placement>(1);
};

// "sample-rate conversion: ..." note for a source at `source_rate` mixed at `mix_rate`.
std::string rate_conversion_note(uint32_t source_rate, uint32_t mix_rate);

enum class AudioDatagramResult {
    dropped,        // malformed, foreign, not AUDIO, or from a source that cannot take audio
    accepted,       // written into an existing source's ring
    new_source,     // created a source and wrote the packet
};

// Handles one received datagram (what the receive loop does per packet). `data` is modified:
// samples that are not finite become 0 before they enter the ring.
AudioDatagramResult accept_audio_datagram(UDPState& state, uint8_t* data, size_t len, unsigned prefill_ms,
                                          int64_t now_ns);


// The receive thread: receives datagrams on `state->sock` until `g_running` clears or the socket
// fails.
void udp_recv_loop(UDPState* state, unsigned prefill_ms);

}  // namespace ks
