#pragma once
// The render call's engine: drains every source's ring, converts its rate by linear interpolation
// when needed, runs each placement's chain, applies gain and pan, mixes into the output channels,
// keeps the meters, applies the master gain and mute. It runs on the playback thread: after the
// first blocks of a steady size it allocates nothing, and no exception leaves `render`.

#include <cstdint>
#include <vector>

#include "receiver/channel_chain.h"
#include "receiver/source_buffers.h"

namespace ks {

// Left and right factors of a source with gain `gain` (Q2.14) and pan `pan` (0x8000 = centre):
// only the side away from the pan loses level.
struct PanGains {
    float left;
    float right;
};
PanGains pan_gains(uint16_t gain, uint16_t pan);

// The output channel a placement's `out_channel` lands on in a mix of `mix_channels`: -1 stays the
// main mix, a channel beyond the mix goes to the last one.
int placement_output(int out_channel, int mix_channels);

// The sender channel a placement's `channel` (>= 0) reads from a source of `source_channels`.
int placement_input(int channel, int source_channels);

// Linear-interpolation read of a source at `source_rate` into frames at `mix_rate`. Peeks at the
// ring, writes up to `frames` output frames of `channels` interleaved samples to `out`, then removes
// exactly the source frames advanced over. `phase` is the fractional read position in units of
// 1/`mix_rate` source frames, `prev_frame` the last frame consumed before; both carry over between
// blocks. `tmp` is working space that only grows.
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
    // The mix format; set before the first render.
    void configure(uint32_t mix_rate, uint8_t mix_channels);
    uint32_t mix_rate() const { return mix_rate_; }
    uint8_t mix_channels() const { return mix_channels_; }

    // Grows the working buffers for blocks of `frames` and sources of up to `source_channels`, so
    // that the first blocks need not allocate either.
    void reserve(uint32_t frames, uint32_t source_channels);

    // Fills `out` with `frames` frames of the mix. True when at least one source delivered audio
    // in this block; false when the block is silence that nothing should be fed with.
    bool render(float* out, uint32_t frames, SourceTable& table, StreamStats& stats, uint16_t master_gain,
                bool master_muted) noexcept;

private:
    bool render_unsafe(float* out, uint32_t frames, SourceTable& table, StreamStats& stats, uint16_t master_gain,
                       bool master_muted);
    void mix_source(Source& src, uint32_t n, uint32_t frames);

    uint32_t mix_rate_ = 48000;
    uint8_t mix_channels_ = 2;
    std::vector<float> mix_;
    std::vector<float> scratch_;
    std::vector<float> resample_tmp_;
    std::vector<float> bus_l_;
    std::vector<float> bus_r_;
    std::vector<ChannelBus> buses_;
    std::vector<Source::Placement> placements_;
};

}  // namespace ks
