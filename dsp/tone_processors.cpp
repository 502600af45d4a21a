/*
 * Holds the tone and time processors: gain, pan, mono, saturator and de-click rewrite the block
 * from parameters alone, while the parametric EQ and the delay keep biquad histories and delay
 * lines in records that prepare sizes on the control thread and fits checks before reuse.
 */
#include "dsp/tone_processors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "dsp/dsp_math.h"

namespace ks {
namespace {

constexpr float kMaxDelayMs = 2000.0f;
constexpr float kMinDelayMs = 1.0f;
constexpr float kMaxFeedback = 0.95f;

// Two seconds of line at the effective rate plus four samples, matching kMaxDelayMs; 48000 Hz
// gives 96004.
uint32_t delay_line_length(uint32_t rate) { return 2 * effective_rate(rate) + 4; }

// Partial selection by a fixed network of compare-exchanges (the part of a 7-element sorting
// network that decides the middle place).
float median_of_seven(std::array<float, 7> w) noexcept {
    // After these 14 compare-exchanges the fourth place holds the median, though the other places
    // need not be sorted.
    constexpr int kPairs[][2] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1},
                                 {2, 5}, {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {3, 4}};
    for (const auto& [i, j] : kPairs) {
        const float lo = std::min(w[i], w[j]);
        w[j] = std::max(w[i], w[j]);
        w[i] = lo;
    }
    return w[3];
}

}  // namespace

void process_gain(float gain_db, float* left, float* right, int frames) noexcept {
    const float g = lin_db(gain_db);
    for (int i = 0; i < frames; ++i) {
        left[i] *= g;
        right[i] *= g;
    }
}

void process_pan(float pan, float* left, float* right, int frames) noexcept {
    const float p = std::clamp(pan, -1.0f, 1.0f);
    // Constant-power law: pan -1, 0 and 1 map to angles 0, pi/4 and pi/2, so centre gives about
    // 0.707 on each side, and hard left silences the right channel instead of moving it.
    const float angle = (p + 1.0f) * 3.1415927f / 4.0f;
    const float gl = std::cos(angle);
    const float gr = std::sin(angle);
    for (int i = 0; i < frames; ++i) {
        left[i] *= gl;
        right[i] *= gr;
    }
}

void process_mono(float amount, float* left, float* right, int frames) noexcept {
    if (!(amount > 0.0f)) return;
    const float a = std::min(amount, 1.0f);
    for (int i = 0; i < frames; ++i) {
        const float m = (left[i] + right[i]) * 0.5f;
        left[i] = a * m + (1.0f - a) * left[i];
        right[i] = a * m + (1.0f - a) * right[i];
    }
}

void process_saturator(const SaturatorEffect& p, float* left, float* right, int frames) noexcept {
    const float drive = lin_db(p.drive_db);
    const float out = lin_db(p.output_db);
    const float wet = unit_clamp(p.mix);
    const float dry = 1.0f - wet;
    // With drive 0 dB and full mix, a sample of 1 becomes tanh(1), about 0.76, times the output
    // gain.
    auto shape = [&](float s) { return std::tanh(s * drive) * out * wet + s * dry; };
    for (int i = 0; i < frames; ++i) {
        left[i] = shape(left[i]);
        right[i] = shape(right[i]);
    }
}

void EqState::prepare(const ParametricEQEffect& p) {
    // Never shrinks, and resize keeps existing entries, so the histories of bands that stay carry
    // over.
    const size_t n = std::max(p.bands.size(), left.size());
    left.resize(n);
    right.resize(n);
    coeffs.resize(n);
}

bool EqState::fits(const ParametricEQEffect& p) const noexcept {
    return left.size() >= p.bands.size() && right.size() >= p.bands.size() && coeffs.size() >= p.bands.size();
}

void process_parametric_eq(const ParametricEQEffect& p, float* left, float* right, int frames, uint32_t rate,
                           EqState& state) noexcept {
    // Coefficients are worked out again each block for the bands the record has room for; the
    // bands then run in series on each channel.
    const size_t n = std::min({p.bands.size(), state.left.size(), state.right.size(), state.coeffs.size()});
    if (n == 0) return;
    for (size_t b = 0; b < n; ++b) {
        const EQBand& band = p.bands[b];
        state.coeffs[b] = eq_band_coeffs(band.type, band.frequency, band.gain_db, band.q, rate);
    }
    const BiquadCoeffs* c = state.coeffs.data();
    BiquadState* hl = state.left.data();
    BiquadState* hr = state.right.data();
    for (int i = 0; i < frames; ++i) {
        float l = finite_or_zero(left[i]);
        float r = finite_or_zero(right[i]);
        for (size_t b = 0; b < n; ++b) {
            l = run_biquad(c[b], hl[b], l);
            r = run_biquad(c[b], hr[b], r);
        }
        left[i] = l;
        right[i] = r;
    }
}

void DelayState::prepare(uint32_t rate) {
    line_l.size_for(delay_line_length(rate));
    line_r.size_for(delay_line_length(rate));
}

bool DelayState::fits(uint32_t rate) const noexcept {
    // The check asks for the next power of two of the wanted length: 48000 Hz wants 96004, so each
    // line must hold 131072.
    const uint32_t wanted = std::bit_ceil(delay_line_length(rate));
    return line_l.length() >= wanted && line_r.length() >= wanted;
}

void process_delay(const DelayEffect& p, float* left, float* right, int frames, uint32_t rate,
                   DelayState& state) noexcept {
    if (state.line_l.length() == 0 || state.line_r.length() == 0) return;
    const float fb = std::min(unit_clamp(p.feedback), kMaxFeedback);
    const float wet = unit_clamp(p.mix);
    const float dry = 1.0f - wet;
    // Times are held to 1 .. 2000 ms, and 500 ms at 48000 Hz reads 24000 samples back. Feedback
    // stops at 0.95 so the echoes die away.
    const float time_ms = std::min(std::max(p.time_ms, kMinDelayMs), kMaxDelayMs);
    const float d = static_cast<float>(effective_rate(rate)) * time_ms / 1000.0f;
    const DelayLine::Tap tap_l = state.line_l.tap(d), tap_r = state.line_r.tap(d);
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        // Reads come before this frame's write; in ping-pong each line's feedback comes from the
        // other side's delayed output.
        const float dl = state.line_l.read(tap_l);
        const float dr = state.line_r.read(tap_r);
        if (p.ping_pong) {
            state.line_l.write(l + fb * dr);
            state.line_r.write(r + fb * dl);
        } else {
            state.line_l.write(l + fb * dl);
            state.line_r.write(r + fb * dr);
        }
        left[i] = l * dry + wet * dl;
        right[i] = r * dry + wet * dr;
    }
}

void process_de_click(const DeClickEffect& p, float* left, float* right, int frames) noexcept {
    if (!(p.strength > 0.0f)) return;
    deClickChannel(left, frames, p.sensitivity, p.strength);
    deClickChannel(right, frames, p.sensitivity, p.strength);
}

void deClickChannel(float* x, int n, float sensitivity, float strength) noexcept {
    // Fewer than seven samples make no full window; otherwise only samples 3 .. n-4 are tested, so
    // the first and last three are never changed.
    if (n < 7) return;
    zero_non_finite(x, n);
    const float s = std::clamp(sensitivity, 0.0f, 10.0f);
    // Sensitivity 0 gives a threshold factor of 6.6 and sensitivity 10 gives 0.6, so higher
    // sensitivity repairs smaller spikes.
    const float k = std::max((11.0f - s) * 0.6f, 0.4f);
    const float st = std::clamp(strength, 0.0f, 1.0f);
    // Samples after i are still as they came; the three before i may have been repaired, so
    // their originals ride along here.
    std::array<float, 3> before = {x[0], x[1], x[2]};
    for (int i = 3; i <= n - 4; ++i) {
        const std::array<float, 7> w = {before[0], before[1], before[2], x[i], x[i + 1], x[i + 2], x[i + 3]};
        const float med = median_of_seven(w);
        float mad = 0.0f;
        for (int t = 0; t < 7; ++t)
            if (t != 3) mad += std::fabs(w[t] - med);
        mad /= 6.0f;
        // A sample is repaired when its distance from the median exceeds k times the mean absolute
        // deviation of its six neighbours, plus 0.02. With silent neighbours, a sample of 0.5
        // passes the test, and strength 1 sets it to the neighbours' average, 0.
        if (std::fabs(w[3] - med) > std::max(mad, 1e-6f) * k + 0.02f)
            x[i] = st * (w[2] + w[4]) / 2.0f + (1.0f - st) * w[3];
        before = {before[1], before[2], w[3]};
    }
}

}  // namespace ks
