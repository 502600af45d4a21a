#pragma once
// Dynamics processors: compressor, transfer-curve dynamics, noise gate, look-ahead hard limiter,
// stateless ceiling limiter and de-esser. Each rewrites one stereo block (`left`, `right`,
// `frames` samples each, full scale 1.0) in place, frame by frame, and keeps its memory in the
// state record it is given. A count of 0 or less leaves buffers and state alone unless noted.
//
// Threads: records that hold memory (`LimiterState`) get it from `prepare` on a control thread;
// the process functions run on the audio thread, never allocate, never throw, and read nothing
// but their arguments. One record serves one node; it must not be used by two calls at once.
//
// Guards common to all: a non-finite input sample counts as 0; a rate of 0 counts as 48000 Hz;
// a negative time counts as 0.

#include <cstdint>
#include <vector>

#include "dsp/biquad.h"
#include "effects/effect_blocks.h"

namespace ks {

// Look-ahead and other lengths a record is prepared for never exceed this, whatever a node asks.
inline constexpr float kMaxLookaheadMs = 1000.0f;

struct CompressorState {
    float env_db = -80.0f;  // smoothed detector level
};

struct DynamicsState {
    float env_db = -80.0f;
};

struct GateState {
    float gain = 0.0f;      // 0 closed .. 1 open
    int32_t hold_left = 0;  // samples still to hold open
};

struct LimiterState {
    std::vector<float> delay_l, delay_r;  // look-ahead lines; their size is the capacity
    int32_t pos = 0;                      // write index
    int32_t lookahead = 0;                // look-ahead in samples the lines are laid out for
    float gain = 1.0f;

    // Control thread: lines for the node's look-ahead at `rate` (at most kMaxLookaheadMs).
    void prepare(const HardLimiterEffect& p, uint32_t rate);
    // True when the lines hold the node's look-ahead at `rate`.
    bool fits(const HardLimiterEffect& p, uint32_t rate) const noexcept;
};

struct DeEsserState {
    BiquadState det_l, det_r;  // detector band-pass histories
    BiquadState eq_l, eq_r;    // reduction filter histories
    float env = 0.0f;          // smoothed detector power
};

// The stereo-linked level detector of the compressor, the dynamics processor and the multiband
// bands: the frame's level in dB, smoothed into `env_db` with the attack coefficient while it
// rises and the release coefficient otherwise.
struct LevelDetector {
    float attack = 1.0f;
    float release = 1.0f;

    static LevelDetector for_times(float attack_ms, float release_ms, uint32_t rate) noexcept;
    // Updates and returns `env_db`.
    float follow(float l, float r, float& env_db) const noexcept;
};

// Decibels of reduction per decibel above the threshold, 1 - 1 / `ratio`; a ratio of 0 or below
// (which has no meaning) counts as 1, no reduction. Ratios between 0 and 1 raise the level.
float compression_slope(float ratio) noexcept;

// Output level of the transfer curve for an input level `e` (dB); `points` sorted by `in`, at
// least two. Outside the curve the end points' outputs hold; when no point lies at or above `e`
// (a NaN level) the last point's output.
float dynamics_curve_level(const std::vector<DynamicsPoint>& points, float e) noexcept;

void process_compressor(const CompressorEffect& p, float* left, float* right, int frames, uint32_t rate,
                        CompressorState& state) noexcept;

// Does nothing when the curve holds fewer than two points.
void process_dynamics(const DynamicsEffect& p, float* left, float* right, int frames, uint32_t rate,
                      DynamicsState& state) noexcept;

void process_noise_gate(const NoiseGateEffect& p, float* left, float* right, int frames, uint32_t rate,
                        GateState& state) noexcept;

// Output delayed by the look-ahead (one frame when it is 0). A look-ahead change clears the lines
// even for a block of 0 frames; a look-ahead longer than the lines hold is cut to fit; a record
// that was never prepared leaves the audio unchanged.
void process_limiter(const HardLimiterEffect& p, float* left, float* right, int frames, uint32_t rate,
                     LimiterState& state) noexcept;

// Stateless ceiling: a frame whose peak exceeds lin(`ceiling_db`) is scaled down to it.
void process_limiter(float ceiling_db, float* left, float* right, int frames) noexcept;

void process_de_esser(const DeEsserEffect& p, float* left, float* right, int frames, uint32_t rate,
                      DeEsserState& state) noexcept;

}  // namespace ks
