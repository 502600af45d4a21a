#pragma once
// Multiband compressor: Linkwitz-Riley splits at the crossover frequencies (each split takes the
// low part off the remainder, so bands passed unchanged add up to the input exactly), one
// compressor per band with bypass and solo, output gain and an optional output peak limiter.
//
// Threads: `prepare` (control thread) makes room for the node's crossovers and bands; processing
// (audio thread) never allocates or throws. A non-finite input sample counts as 0, a crossover
// is kept within 20 Hz .. 0.49 x the rate, negative times count as 0.

#include <cstdint>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/dynamics.h"
#include "effects/effect_blocks.h"

namespace ks {

// One crossover's histories: two cascaded low-pass stages per channel.
struct CrossoverState {
    BiquadState left1, left2, right1, right2;
};

// Per-block settings of one band, worked out once per call.
struct MultibandBandPlan {
    enum class Mode : uint8_t { silent, pass, compress };
    Mode mode = Mode::compress;
    LevelDetector detector;
    float threshold_db = 0.0f;
    float slope = 0.0f;
    float makeup_db = 0.0f;
    float makeup = 1.0f;
};

struct MultibandState {
    std::vector<CrossoverState> crossovers;  // the first `crossover_count` are live
    std::vector<CompressorState> band_env;   // the first `band_count` are live
    float limiter_gain = 1.0f;
    size_t crossover_count = 0;
    size_t band_count = 0;
    // Scratch of one call.
    std::vector<BiquadCoeffs> split;
    std::vector<MultibandBandPlan> plans;

    // Control thread: room for the node's crossovers and bands, fresh histories and envelopes.
    void prepare(const MultibandCompressorEffect& p);
    bool fits(const MultibandCompressorEffect& p) const noexcept;
};

// A change in the number of crossovers (bands) clears every crossover history (band envelope)
// at the start of the call; the limiter gain carries on. With no band at all the audio passes
// unchanged, as it does through a record never prepared.
void process_multiband(const MultibandCompressorEffect& p, float* left, float* right, int frames, uint32_t rate,
                       MultibandState& state) noexcept;

}  // namespace ks
