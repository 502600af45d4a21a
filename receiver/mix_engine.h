#pragma once
// The render call's engine: for every source of the mix plan it drains the ring, converts the rate
// by linear interpolation when needed, runs each placement's chain, applies gain and pan, mixes
// into the output channels and keeps the meters; then it applies the master gain and mute. It runs
// on the playback thread on blocks of at most kRenderChunkFrames: every buffer it uses is sized by
// `configure` or belongs to the plan, so it never allocates, takes no lock and throws nothing.

#include <cstdint>
#include <vector>

#include "receiver/chain_engine.h"
#include "receiver/mix_plan.h"
#include "receiver/source_buffers.h"

namespace ks {

// Left and right factors of a source with gain `gain` (Q2.14) and pan `pan` (0x8000 = centre):
// only the side away from the pan loses level.
struct PanGains {
    float left;
    float right;
};
PanGains pan_gains(uint16_t gain, uint16_t pan);

// Linear-interpolation read of a source at `source_rate` into frames at `mix_rate`. Peeks at the
// ring, writes up to `frames` output frames of `channels` interleaved samples to `out`, then removes
// exactly the source frames advanced over. `phase` is the fractional read position in units of
// 1/`mix_rate` source frames, `prev_frame` (`channels` values) the last frame consumed before; both
// carry over between blocks. `tmp` is working space that is never grown: a block reaches no
// further into the source than it holds.
struct ResampleResult {
    uint32_t frames_out = 0;    // output frames produced (0: the source gives nothing this block)
    uint32_t bytes_read = 0;    // bytes looked at in the ring
    uint32_t frames_taken = 0;  // source frames removed from the ring
};
ResampleResult resample_read(SourceRing& ring, uint32_t channels, uint32_t source_rate, uint32_t mix_rate,
                             uint32_t frames, uint64_t& phase, std::vector<float>& prev_frame,
                             std::vector<float>& tmp, float* out);

class MixEngine {
public:
    // The mix format; sizes every working buffer. Before the first render.
    void configure(uint32_t mix_rate, uint8_t mix_channels);
    uint32_t mix_rate() const { return mix_rate_; }
    uint8_t mix_channels() const { return mix_channels_; }

    // Once per device block of `frames` mix frames, which the device plays after
    // `device_delay_frames`, before it is rendered: holds every source's delay where it started,
    // and says which sources hold enough of their prefill to play (LatencyHold); `render` leaves
    // the others unread.
    void hold_latency(const MixPlan* plan, uint32_t frames, int32_t device_delay_frames = 0) noexcept;

    // Fills `out` with `frames` (<= kRenderChunkFrames) frames of the mix of `plan` (may be null).
    // A muted source, or one placed nowhere, is read all the same and not heard, so that it plays
    // live audio when it is heard again. True when at least one heard source delivered audio in
    // this block; false when the block is silence that nothing should be fed with.
    bool render(const MixPlan* plan, float* out, uint32_t frames, StreamStats& stats, uint16_t master_gain,
                bool master_muted) noexcept;

private:
    // Feeds the recorders of a placement's effect taps, interleaving each node's output.
    class RecorderTap final : public ChainTap {
    public:
        void bind(const std::vector<FileRecorder*>* recorders, float* scratch) {
            recorders_ = recorders;
            scratch_ = scratch;
        }
        void node_output(size_t step, const EffectNode& node, const float* left, const float* right,
                         int frames) noexcept override;

    private:
        const std::vector<FileRecorder*>* recorders_ = nullptr;
        float* scratch_ = nullptr;
    };

    uint32_t read_source(Source& src, uint32_t frames, uint32_t& taken);
    void mix_source(const PlannedSource& planned, uint32_t n);

    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    std::vector<float> mix_;
    std::vector<float> scratch_;
    std::vector<float> bus_l_;
    std::vector<float> bus_r_;
    std::vector<float> fx_scratch_;
    RecorderTap recorder_tap_;
};

}  // namespace ks
