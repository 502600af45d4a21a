#pragma once
// What one sender input shares between its capture thread, its control thread, its reporter
// thread and the hub command handler, and the per-block routine of the capture thread.
//
// The capture thread touches only memory allocated before the device starts: fixed working
// buffers, the listener table (copied under a short lock), atomics, and the recording and stream
// taps, which it reaches through atomic pointers guarded by a grace period (see `withdraw_tap`).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/file_recorder.h"
#include "common/base/realtime_epoch.h"
#include "common/wire/packet_header.h"
#include "common/net/udp_socket.h"
#include "sender/listener_table.h"

namespace ks {

constexpr int kMaxPacketSamples = 350;
constexpr size_t kMaxAudioDatagram = kPacketHeaderSize + kMaxPacketSamples * 4;
constexpr int kChannelSlots = 32;
constexpr int kWholeInputSlot = 32;
constexpr int kRecorderSlots = 33;
constexpr uint16_t kUnityGainQ14 = 0x4000;
constexpr uint16_t kMaxGainQ14 = 0x7fff;

// Receives interleaved float frames on the capture thread (a recording), each block with the
// system-clock time the capture thread read for it and its place in the input's stream, the same
// for every tap of the block.
class FloatTap {
public:
    virtual ~FloatTap() = default;
    virtual void feed_pcm(const float* interleaved, uint32_t frames, const StreamBlock& block) = 0;
};

// Receives interleaved 16-bit frames on the capture thread (the compressed stream).
class Pcm16Tap {
public:
    virtual ~Pcm16Tap() = default;
    virtual void feed_pcm(const int16_t* interleaved, uint32_t frames) = 0;
    // Whether anything takes the frames now; the capture thread converts none while not.
    virtual bool wanted() const { return true; }
};

struct SenderMeter {
    std::atomic<float> peak_l{0.0f};
    std::atomic<float> peak_r{0.0f};
    std::atomic<uint64_t> blocks{0};
    char input_name[128] = {};
    std::atomic<bool> started{false};
};

struct SenderState {
    SenderState();
    ~SenderState();
    SenderState(const SenderState&) = delete;
    SenderState& operator=(const SenderState&) = delete;

    UdpSocket ctrl_sock;
    UdpSocket audio_sock;
    uint16_t ctrl_port = 0;

    ListenerTable listeners;

    std::atomic<uint32_t> seq{0};
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    std::atomic<bool> muted{false};
    int64_t last_keepalive_ms = 0;
    std::atomic<uint16_t> gain_q14{kUnityGainQ14};
    KSPackedUuid uuid_bytes{};

    std::mutex meter_mutex;  // guards meter->input_name
    SenderMeter* meter = nullptr;

    // Per-channel peaks since the channel list was last read; sized by `set_channels`.
    std::unique_ptr<std::atomic<float>[]> channel_peaks;
    size_t channel_peak_count = 0;
    std::vector<std::string> channel_names;

    // Recording slots 0..31 (one channel each) and 32 (the whole input). `recorders` own them and
    // are changed only under `recorders_mutex`; `recorder_taps` is what the capture thread sees.
    std::mutex recorders_mutex;
    std::array<std::unique_ptr<FloatTap>, kRecorderSlots> recorders;
    std::array<std::atomic<FloatTap*>, kRecorderSlots> recorder_taps{};

    // The compressed stream's feed, when the stream runs.
    std::atomic<Pcm16Tap*> aac_tap{nullptr};

    std::mutex record_dir_mutex;
    std::string last_record_dir;

    // Clock of the keep-alive pacing; tests replace it.
    int64_t (*clock_ms)() = steady_now_ms;

    // Sets the channel count and sizes the per-channel tables. Only before the capture starts.
    void set_channels(uint8_t count);

    // Takes the tap of `slot` away from the capture thread and returns once the capture thread
    // can no longer be inside it, so the caller may stop and free it.
    void withdraw_tap(int slot);
    // Waits until a capture block that may have seen an old tap pointer has finished.
    void wait_capture_grace();

    // Capture-thread working memory (fixed size, never reallocated while capturing).
    static constexpr size_t kWorkFrames = 1024;
    std::array<float, 256> pending{};
    int pending_count = 0;
    std::array<float, kWorkFrames> deint_buf{};
    std::array<int16_t, kWorkFrames * 2> pcm16_buf{};
    std::array<uint8_t, kMaxAudioDatagram> packet_buf{};
    uint64_t captured_frames = 0;  // frames the capture thread has had since the device started
    TakeStarts take_starts;        // of the recordings' takes, for the capture thread
    // Brackets the capture thread's use of the tap pointers.
    RealtimeEpoch tap_epoch;
};

// The capture thread's routine for one block of `n` interleaved samples (frames x channels):
// meters, recorders (unscaled), mute and gain, the compressed stream and the audio packets.
void process_captured(SenderState& state, const float* data, int n);

// Largest number of samples of whole frames in one audio packet.
inline int max_packet_samples(int channels) { return kMaxPacketSamples - kMaxPacketSamples % channels; }

}  // namespace ks
