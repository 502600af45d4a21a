#pragma once
// Tone, time and utility processors: gain, pan, mono, saturator, parametric EQ, delay and
// de-click. Each rewrites one stereo block (`left`, `right`, `frames` samples each) in place.
//
// Threads: records that hold memory (`EqState`, `DelayState`) get it from `prepare` on a control
// thread; the process functions run on the audio thread, never allocate and never throw. Filters
// and lines count a non-finite input sample as 0, keep filter frequencies below 0.49 x the rate
// and count a rate of 0 as 48000 Hz.

#include <cstdint>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/delay_line.h"
#include "effects/effect_blocks.h"

namespace ks {

// Histories of the EQ's band sections per channel, and the coefficients of one block.
struct EqState {
    std::vector<BiquadState> left, right;
    std::vector<BiquadCoeffs> coeffs;

    // Control thread: room for the node's bands. Existing histories are kept.
    void prepare(const ParametricEQEffect& p);
    bool fits(const ParametricEQEffect& p) const noexcept;
};

struct DelayState {
    DelayLine line_l, line_r;

    // Control thread: two seconds (plus four samples) of line per channel at `rate`.
    void prepare(uint32_t rate);
    bool fits(uint32_t rate) const noexcept;
};

// Both channels x lin(`gain_db`).
void process_gain(float gain_db, float* left, float* right, int frames) noexcept;

// Constant-power pan, `pan` limited to -1..1: left x cos, right x sin of (pan + 1) x pi / 4.
void process_pan(float pan, float* left, float* right, int frames) noexcept;

// Blends each side toward the mid signal by `amount` (limited to 1; 0 or below: no change).
void process_mono(float amount, float* left, float* right, int frames) noexcept;

void process_saturator(const SaturatorEffect& p, float* left, float* right, int frames) noexcept;

// The bands in list order per channel. Bands beyond the histories the state holds are skipped
// (the engine prepares a state that fits).
void process_parametric_eq(const ParametricEQEffect& p, float* left, float* right, int frames, uint32_t rate,
                           EqState& state) noexcept;

// Delay of 1 ms to 2 s with feedback (straight or crossed between the channels). A delay longer
// than the lines hold is cut to their length; a record never prepared leaves audio unchanged.
void process_delay(const DelayEffect& p, float* left, float* right, int frames, uint32_t rate,
                   DelayState& state) noexcept;

// `deClickChannel` on each channel when `strength` is above 0.
void process_de_click(const DeClickEffect& p, float* left, float* right, int frames) noexcept;

// Replaces single-sample clicks (outliers from the median of their seven-sample neighbourhood)
// by the mean of their neighbours, blended by `strength`. Decisions read the block as it came;
// the first and last three samples, and blocks shorter than 7, stay as they are.
void deClickChannel(float* samples, int count, float sensitivity, float strength) noexcept;

}  // namespace ks
