#pragma once
// What happens to a sender's audio between the socket and the mix: the per-sender record `Source`
// with its sample ring, the sequence and loss bookkeeping, and the receive loop that creates
// sources and retires idle ones.
//
// Threads: the receive thread is the only writer of a ring and of the sequence state, and the
// only one that creates or retires sources (through MixControl, which hands them to the render
// thread in its next mix plan). The render thread is the only reader of a ring. Hub commands set
// a source's gain, pan and mute as atomics.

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

namespace ks {

class UdpSocket;
class MixControl;

// One sender's interleaved float samples, held in whole frames, shared by exactly one writer
// (the receive thread) and one reader (the render thread) through two atomic byte counters: no
// lock on either side. The capacity is a multiple of the frame size and every write and read moves
// whole frames, so a short write can never shift the channels of everything that follows it.
// Beyond its capacity the ring keeps `rewind_bytes` of the audio last read, which the writer never
// reaches even when the ring is full: the reader may move back over them (`repeat_faded`).
class SourceRing {
public:
    // `capacity_bytes` and `rewind_bytes` are rounded down to whole frames of `frame_bytes` (at
    // least 1).
    SourceRing(uint32_t capacity_bytes, uint32_t frame_bytes, uint32_t rewind_bytes = 0);

    uint32_t capacity() const { return capacity_; }
    uint32_t frame_bytes() const { return frame_bytes_; }
    uint32_t fill() const;

    // Writer: appends the whole frames of `len` bytes that fit; the tail that does not fit is
    // dropped (the oldest audio is kept). Returns the bytes written.
    uint32_t write(const uint8_t* data, uint32_t len);
    // Reader: moves up to `max_bytes` (whole frames) into `dst`; returns the bytes moved.
    uint32_t read(uint8_t* dst, uint32_t max_bytes);
    // Reader: copies up to `max_bytes` (whole frames) from the front without removing them.
    uint32_t peek(uint8_t* dst, uint32_t max_bytes) const;
    // Reader: removes up to `bytes` (whole frames) from the front; returns the bytes removed.
    uint32_t discard(uint32_t bytes);
    // Reader: sample `channel` of the `frame`-th frame held (0 = the front, -1 the frame last read);
    // the caller keeps both in range: -rewind_room() <= frame < fill() / frame_bytes().
    float sample(int64_t frame, uint32_t channel) const;
    // Reader: frames already read that the reader may move back over (at most the rewind room).
    uint32_t rewind_room() const;
    // Reader: removes `drop_frames` frames from the front, the `fade_frames` frames after them
    // fading in from the frames removed (weights `curve`, rising to 1) so that nothing jumps. The
    // frames removed are copied to `scratch` (`fade_frames` whole frames of floats) on the way.
    // Fewer frames fade when fewer are held after the drop; nothing happens when fewer than
    // `drop_frames` are held. Returns the frames removed.
    uint32_t drop_faded(uint32_t drop_frames, const float* curve, uint32_t fade_frames, float* scratch);
    // Reader: moves back over the `repeat_frames` frames last read, so that they play again, the
    // first `fade_frames` of them fading in over the frames that were at the front (weights
    // `curve`, rising to 1; those frames are copied to `scratch` on the way), so that nothing
    // jumps. Nothing happens beyond the rewind room. Returns the frames added.
    uint32_t repeat_faded(uint32_t repeat_frames, const float* curve, uint32_t fade_frames, float* scratch);

private:
    uint32_t readable(uint32_t max_bytes) const;
    void copy_out(uint8_t* dst, uint64_t from, uint32_t take) const;
    void fade_in_place(uint64_t at, const float* from, const float* curve, uint32_t fade_frames);

    std::vector<uint8_t> data_;  // capacity_ + rewind_ bytes
    uint32_t capacity_ = 0;
    uint32_t rewind_ = 0;
    uint32_t frame_bytes_ = 1;
    alignas(64) std::atomic<uint64_t> written_{0};  // bytes ever written
    alignas(64) std::atomic<uint64_t> read_{0};     // bytes ever read or discarded
};

// Ring window of a source: max(5 x prefill, 100) ms of audio, in bytes, rounded down to whole
// frames; 0 when the format has no channels or no rate.
uint32_t source_ring_bytes(uint8_t channels, uint32_t sample_rate, unsigned prefill_ms);

// Holds a source's delay where it started: a source starts playing once it holds the prefill (the
// cushion that rides out packets coming late: a busy machine, a network that delivers in bursts),
// from the newest prefill of what it holds, and starts over so when it has run dry. From then on
// its level (the frames it holds just before a block is read, plus the frames the sender captures
// from the arrival of its newest packet until the block plays: the delay of the source's audio
// on this side, in frames) is watched over each kWindowMs of playing: the lowest and the highest
// level of a window are held within kToleranceUs of those of the first window it played (also
// after it ran dry and started again). Packets that come
// late lower the lowest level, a device that asks for a block late or asks for several at once
// can move the highest, and neither changes the delay; both move with audio that piles up (a
// stall of the receiver, a sender whose clock runs fast) or goes missing (a sender's capture that
// overran, a sender whose clock runs slow). A window above drops the excess; two windows in a row below play
// audio just played again, at most kRepeatMs at a time. The cut, or the join, lands within kAimUs
// of the amount where the audio after it best matches the audio before it, and is crossfaded over
// kFadeMs. Render thread only; everything it uses is sized at construction.
class LatencyHold {
public:
    static constexpr uint32_t kWindowMs = 100;
    static constexpr uint32_t kToleranceUs = 2000;
    static constexpr uint32_t kAimUs = 1500;  // below the tolerance, so a correction never calls for another
    static constexpr uint32_t kRepeatMs = 20;
    static constexpr uint32_t kFadeMs = 5;
    static constexpr uint32_t kMatchMs = 2;

    LatencyHold(uint32_t channels, uint32_t sample_rate, uint32_t prefill_frames);

    // The rewind room the ring of the source needs, in frames.
    static uint32_t repeat_frames(uint32_t sample_rate);

    // Once per device block of `block_frames` source frames, before the block is read;
    // `wait_frames` is the time from the arrival of the source's newest packet until the block
    // plays, in its frames. Returns the frames dropped (positive) or played again (negative).
    int32_t update(SourceRing& ring, uint32_t block_frames, int32_t wait_frames) noexcept;
    // Whether the source plays in this block; false while it fills up to its prefill.
    bool playing() const { return playing_; }
    uint32_t prefill_frames() const { return prefill_frames_; }

private:
    // The amount from `low` to `high` frames after which the audio looks most like what is at the
    // front now: `sign` 1 for a drop (the frames ahead), -1 for a repeat (the frames behind).
    uint32_t best_amount(const SourceRing& ring, uint32_t low, uint32_t high, int sign, uint32_t held) noexcept;
    int32_t correct(SourceRing& ring, int64_t error, uint32_t held, uint32_t block_frames) noexcept;

    uint32_t prefill_frames_;
    uint32_t window_frames_;
    uint32_t tolerance_frames_;
    uint32_t aim_frames_;
    uint32_t repeat_frames_;
    uint32_t match_frames_;
    uint32_t compared_channels_;
    bool fresh_ = true;     // not updated yet: plays what it holds until the first update
    bool playing_ = true;
    bool anchored_ = false;     // the first window's levels are known
    int64_t anchor_low_ = 0;    // the lowest and highest level of the first window
    int64_t anchor_high_ = 0;
    uint64_t window_ = 0;       // source frames rendered in this window
    int64_t lowest_ = 0;        // the lowest and highest level in it
    int64_t highest_ = 0;
    uint32_t short_windows_ = 0;  // windows in a row below the start's level
    std::vector<float> curve_;  // the fade-in weights
    std::vector<float> faded_;  // the frames faded out
    std::vector<float> front_;  // the frames compared against, of the compared channels
    std::vector<float> later_;  // the candidate frames, of the compared channels
};

constexpr uint32_t kSettlePackets = 200;
constexpr size_t kMaxReceiveDatagram = 1436;

// Stream formats a receiver takes; AUDIO outside them is refused.
constexpr uint8_t kMaxSourceChannels = 32;
constexpr uint32_t kMinSourceRate = 8000;
constexpr uint32_t kMaxSourceRate = 192000;
// Sources an instance mixes at most, and how long a silent one is kept.
constexpr size_t kMaxSources = 64;
constexpr int64_t kSourceIdleExpiryNs = 60'000'000'000;  // the default; an instance may set another
// A stream silent this long starts its sequence afresh (a restarted sender counts no loss).
constexpr int64_t kSequenceRestartNs = 1'000'000'000;
// The largest block the mix renders in one go; a larger device block is rendered in pieces.
constexpr uint32_t kRenderChunkFrames = 512;

// Loss and order bookkeeping of one stream's sequence numbers (32-bit, wrapping). A forward gap
// counts its missing packets as lost at once (after the settling period); a packet that then
// arrives late takes its loss back and is not played (its place in the ring has passed), so a
// reordered stream counts no loss. A repeat is not played either.
class SequenceTracker {
public:
    struct Step {
        bool play = true;        // in order: its audio goes into the ring
        uint64_t lost = 0;       // packets newly counted as lost
        bool recovered = false;  // a packet counted as lost arrived late: one loss less
    };
    Step take(uint32_t seq);
    // Forgets the position (a sender that restarted); the settling state is kept.
    void restart() { started_ = false; }

    bool started() const { return started_; }
    uint32_t last_seq() const { return last_; }
    uint32_t settle() const { return settle_; }

    // Packets further back than this are taken as a restarted stream.
    static constexpr uint32_t kLateWindow = 64;

private:
    bool started_ = false;
    uint32_t last_ = 0;
    uint32_t settle_ = kSettlePackets;
    uint64_t missing_ = 0;  // bit i: packet last_ - 1 - i was counted lost and has not arrived
};

struct Source {
    struct Placement {
        int channel = -1;      // sender input channel from 0; -1 = the whole sender
        int out_channel = -1;  // receiver output channel from 0; -1 = the main mix
        bool operator==(const Placement&) const = default;
    };

    // Sizes everything the render thread will use for this source.
    Source(const KSPackedUuid& uuid, uint8_t channels, uint32_t sample_rate, unsigned prefill_ms, uint32_t mix_rate);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const KSPackedUuid uuid;
    const uint32_t sample_rate;  // of the first packet
    const uint8_t channels;      // of the first packet
    const std::string rate_note;  // set when the source is resampled into the mix
    const bool resample;
    const std::unique_ptr<SourceRing> ring;
    uint32_t address = 0;  // IPv4 the audio comes from (network byte order); set before it is mixed

    // Receive thread.
    SequenceTracker sequence;
    std::atomic<int64_t> last_seen{0};  // steady-clock nanoseconds

    // Hub controls, read by the render thread.
    std::atomic<uint16_t> gain{0x4000};
    std::atomic<uint16_t> pan{0x8000};
    std::atomic<bool> muted{false};

    // Meters, written by the render thread.
    std::atomic<float> level_l{0.0f};
    std::atomic<float> level_r{0.0f};

    // Render thread only. The read position between resampled blocks, in 1/mix-rate source
    // frames (an integer, so whole seconds of blocks consume whole seconds of source exactly).
    uint64_t resample_phase = 0;
    std::vector<float> prev_frame;    // `channels` values
    std::vector<float> resample_tmp;  // room for one chunk's source frames
    LatencyHold hold;
};

// A sender's control address, where it is subscribed to: IPv4 (network byte order) and port.
struct SenderAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
    auto operator<=>(const SenderAddress&) const = default;
};

// The placements an assignment gives the sender at one control address.
struct AssignedSender {
    SenderAddress address;
    std::vector<Source::Placement> placements;
    bool operator==(const AssignedSender&) const = default;
};

// Which sender streams from a control address, as its SUBSCRIBE_ACK says.
struct SenderIdentity {
    SenderAddress address;
    KSPackedUuid uuid{};
    bool operator==(const SenderIdentity&) const = default;
};

// Key of a placement's effect chain: (channel + 1) << 32 | (out_channel + 1) as unsigned 32 bits.
inline int64_t placement_key(int channel, int out_channel) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(channel + 1)) << 32) |
                                static_cast<uint32_t>(out_channel + 1));
}

struct StreamStats {
    std::atomic<float> out_peak_l{0.0f};
    std::atomic<float> out_peak_r{0.0f};
    std::atomic<uint64_t> packets_rx{0};
    std::atomic<uint64_t> packets_lost{0};
    std::atomic<uint64_t> packets_late{0};     // arrived out of order or twice; not played
    std::atomic<uint64_t> packets_refused{0};  // AUDIO from an address, in a format or beyond a
                                               // source count the receiver does not take
};

// The IPv4 addresses of the senders an instance subscribes to: AUDIO is taken only from them.
class SubscribedSenders {
public:
    void set(std::vector<uint32_t> addresses);  // network byte order
    bool contains(uint32_t address) const;

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> addresses_;
};

// The receive thread's view of its instance, and the sources it has created.
struct UDPState {
    UdpSocket* sock = nullptr;
    MixControl* mix = nullptr;
    StreamStats* stats = nullptr;
    const SubscribedSenders* senders = nullptr;
    uint32_t mix_rate = 0;  // 0 = unknown: no rate note then
    const std::atomic<bool>* running = nullptr;  // the loop's running flag; null = g_running
    int64_t idle_expiry_ns = kSourceIdleExpiryNs;  // a source silent this long leaves the mix
    // Receive thread only.
    std::map<KSPackedUuid, std::shared_ptr<Source>> sources;
    int64_t next_expiry_check_ns = 0;
};

// "sample-rate conversion: ..." note for a source at `source_rate` mixed at `mix_rate`.
std::string rate_conversion_note(uint32_t source_rate, uint32_t mix_rate);

enum class AudioDatagramResult {
    dropped,     // malformed, foreign or not AUDIO: not counted
    refused,     // AUDIO the receiver does not take (address, format, too many sources): counted
    late,        // out of order or repeated: counted, not played
    accepted,    // written into an existing source's ring
    new_source,  // created a source and wrote the packet
};

// Handles one received datagram from IPv4 address `from_address` (network byte order). `data` is
// modified: samples that are not finite become 0 and the others are held within kMaxSampleLevel
// (dsp/dsp_math.h) before they enter the ring.
AudioDatagramResult accept_audio_datagram(UDPState& state, uint8_t* data, size_t len, uint32_t from_address,
                                          unsigned prefill_ms, int64_t now_ns);

// Retires the sources that have been silent for longer than `state.idle_expiry_ns`; what the hub
// set for their senders stays (MixControl).
void expire_idle_sources(UDPState& state, int64_t now_ns);

// The receive thread: receives datagrams on `state->sock` until the running flag clears or the
// socket fails.
void udp_recv_loop(UDPState* state, unsigned prefill_ms);

}  // namespace ks
