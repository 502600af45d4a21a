/*
 * Runs the dynamics processors sample by sample over a stereo pair of blocks, each keeping its
 * running values in a caller-owned state object between calls. The compressor and the curve
 * dynamics share LevelDetector, a one-pole follower of the stereo level in decibels. The gate
 * ramps a linear gain between a floor and 1. The lookahead limiter delays audio through buffers
 * that only prepare allocates; until it has run, process_limiter leaves the audio untouched. The
 * de-esser watches a band-pass of each channel and deepens a peaking cut as that band's power
 * rises.
 */
#include "dsp/dynamics.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "dsp/dsp_math.h"

namespace ks {
namespace {

// Samples in `ms` at `rate`, truncated; negative times count as 0, long ones stop at `limit`.
int32_t samples_in(float ms, uint32_t rate, double limit) noexcept {
    const double n = static_cast<double>(rate) * static_cast<double>(ms) / 1000.0;
    // NaN fails this test as well, giving 0 samples; capping in double before the cast keeps the
    // conversion in range.
    if (!(n > 0.0)) return 0;
    return static_cast<int32_t>(std::min(n, limit));
}

int32_t lookahead_samples(float lookahead_ms, uint32_t rate) noexcept {
    return samples_in(std::min(lookahead_ms, kMaxLookaheadMs), rate, INT32_MAX);
}

}  // namespace

LevelDetector LevelDetector::for_times(float attack_ms, float release_ms, uint32_t rate) noexcept {
    const uint32_t r = effective_rate(rate);
    // A 10 ms time at 48000 Hz gives 1 / 481, about 0.0021 per sample.
    return {time_coeff(attack_ms, r), time_coeff(release_ms, r)};
}

float LevelDetector::follow(float l, float r, float& env_db) const noexcept {
    // Dividing by 1.414 puts a full-scale sample on both channels at about 0 dB; the 1e-8 floor
    // (about -160 dB) keeps the logarithm finite on silence.
    const float level = std::max(std::sqrt(l * l + r * r) / 1.414f, 1e-8f);
    const float x_db = db_of(level);
    const float c = x_db > env_db ? attack : release;
    env_db += c * (x_db - env_db);
    return env_db;
}

// A ratio of 4 gives 0.75, so an envelope 10 dB over threshold is turned down 7.5 dB; a ratio of 0
// or NaN gives 0, which means no compression.
float compression_slope(float ratio) noexcept { return ratio > 0.0f ? 1.0f - 1.0f / ratio : 0.0f; }

float dynamics_curve_level(const std::vector<DynamicsPoint>& points, float e) noexcept {
    // Needs a non-empty curve sorted by rising in. With points (-40, -40) and (-20, -30), an e of
    // -30 gives -35; a gap of 0 between two inputs is held to 1e-6 so the division stays finite.
    if (e <= points.front().in) return points.front().out;
    if (e >= points.back().in) return points.back().out;
    for (size_t j = 1; j < points.size(); ++j) {
        const DynamicsPoint& lo = points[j - 1];
        const DynamicsPoint& hi = points[j];
        if (hi.in >= e) return lo.out + (e - lo.in) / std::max(hi.in - lo.in, 1e-6f) * (hi.out - lo.out);
    }
    return points.back().out;
}

void process_compressor(const CompressorEffect& p, float* left, float* right, int frames, uint32_t rate,
                        CompressorState& state) noexcept {
    const LevelDetector detector = LevelDetector::for_times(p.attack_ms, p.release_ms, rate);
    const float makeup = lin_db(p.makeup_gain_db);
    const float slope = compression_slope(p.ratio);
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        const float env = detector.follow(l, r, state.env_db);
        const float gain = env > p.threshold_db ? lin_db(-slope * (env - p.threshold_db)) : 1.0f;
        left[i] = l * gain * makeup;
        right[i] = r * gain * makeup;
    }
}

void process_dynamics(const DynamicsEffect& p, float* left, float* right, int frames, uint32_t rate,
                      DynamicsState& state) noexcept {
    if (p.points.size() < 2) return;
    const LevelDetector detector = LevelDetector::for_times(p.attack_ms, p.release_ms, rate);
    const float makeup = lin_db(p.makeup_gain_db);
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        const float e = detector.follow(l, r, state.env_db);
        // The gain moves the level onto the curve: a curve output of -35 dB for a -30 dB envelope
        // gives -5 dB, then makeup is applied.
        const float gain = lin_db(dynamics_curve_level(p.points, e) - e) * makeup;
        left[i] = l * gain;
        right[i] = r * gain;
    }
}

void process_noise_gate(const NoiseGateEffect& p, float* left, float* right, int frames, uint32_t rate,
                        GateState& state) noexcept {
    const uint32_t R = effective_rate(rate);
    const float threshold = lin_db(p.threshold_db);
    const float floor = lin_db(p.range_db);
    // These are linear ramps: a 1 ms attack at 48000 Hz opens a closed gate in 48 samples, and the
    // floor of 1 keeps every ramp at least one sample long.
    const float attack_step = 1.0f / std::max(static_cast<float>(R) * p.attack_ms / 1000.0f, 1.0f);
    const float release_step = 1.0f / std::max(static_cast<float>(R) * p.release_ms / 1000.0f, 1.0f);
    const int32_t hold = samples_in(p.hold_ms, R, INT32_MAX);
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        const float peak = std::max(std::fabs(l), std::fabs(r));
        if (peak >= threshold) {
            state.gain = std::min(state.gain + attack_step, 1.0f);
            // Every sample at or above threshold restarts the hold, so release begins only after
            // hold samples in a row fall below it.
            state.hold_left = hold;
        } else if (state.hold_left > 0) {
            --state.hold_left;
        } else {
            state.gain = std::max(state.gain - release_step, 0.0f);
        }
        // A closed gate scales by the floor rather than muting: a range of -40 dB leaves 0.01.
        const float g = floor + (1.0f - floor) * state.gain;
        left[i] = l * g;
        right[i] = r * g;
    }
}

void LimiterState::prepare(const HardLimiterEffect& p, uint32_t rate) {
    const int32_t la = lookahead_samples(p.lookahead_ms, effective_rate(rate));
    // One slot more than the lookahead, so even a lookahead of 0 has a slot to read.
    delay_l.assign(static_cast<size_t>(la) + 1, 0.0f);
    delay_r.assign(static_cast<size_t>(la) + 1, 0.0f);
    pos = 0;
    lookahead = la;
}

bool LimiterState::fits(const HardLimiterEffect& p, uint32_t rate) const noexcept {
    const int32_t la = lookahead_samples(p.lookahead_ms, effective_rate(rate));
    // A new setting that passes this check can run on the present buffers without another prepare,
    // which would allocate.
    return delay_l.size() > static_cast<size_t>(la) && delay_r.size() == delay_l.size();
}

void process_limiter(const HardLimiterEffect& p, float* left, float* right, int frames, uint32_t rate,
                     LimiterState& state) noexcept {
    const size_t capacity = std::min(state.delay_l.size(), state.delay_r.size());
    if (capacity == 0) return;
    const uint32_t R = effective_rate(rate);
    // Held to what the buffers hold, so a setting that outgrew them is shortened instead of
    // reading past their end.
    const int32_t la = std::min(lookahead_samples(p.lookahead_ms, R), static_cast<int32_t>(capacity - 1));
    const int32_t n = la + 1;
    // The old contents do not match a ring of a new length, so only the n slots now in use are
    // cleared.
    if (la != state.lookahead) {
        std::fill_n(state.delay_l.begin(), n, 0.0f);
        std::fill_n(state.delay_r.begin(), n, 0.0f);
        state.lookahead = la;
        state.pos = 0;
    }
    const float ceiling = lin_db(p.threshold_db);
    const float boost = lin_db(p.input_boost_db);
    // This is the per-sample recovery factor: a 50 ms release at 48000 Hz gives exp(-1 / 2400),
    // about 0.99958.
    const float rel = std::exp(-1.0f / std::max(static_cast<float>(R) * p.release_ms * 0.001f, 1.0f));
    for (int i = 0; i < frames; ++i) {
        const float xl = boost * finite_or_zero(left[i]);
        const float xr = boost * finite_or_zero(right[i]);
        const float peak = std::max(std::fabs(xl), std::fabs(xr));
        const float target = (peak > ceiling && peak > 1e-9f) ? ceiling / peak : 1.0f;
        state.gain = target < state.gain ? target : target + rel * (state.gain - target);
        const int32_t next = state.pos + 1 == n ? 0 : state.pos + 1;
        // The gain follows the newest input while the output comes from the oldest slot, so the
        // gain reduction starts before the peak leaves the line. The clamp holds to the ceiling
        // any sample that the recovering gain would still let past.
        left[i] = std::clamp(state.gain * state.delay_l[next], -ceiling, ceiling);
        right[i] = std::clamp(state.gain * state.delay_r[next], -ceiling, ceiling);
        state.delay_l[state.pos] = xl;
        state.delay_r[state.pos] = xr;
        state.pos = next;
    }
}

void process_limiter(float ceiling_db, float* left, float* right, int frames) noexcept {
    const float ceiling = lin_db(ceiling_db);
    for (int i = 0; i < frames; ++i) {
        const float peak = std::max(std::fabs(left[i]), std::fabs(right[i]));
        if (peak > ceiling) {
            // A -1 dB ceiling is about 0.891, so a peak of 1.2 scales both channels by about 0.74
            // and keeps their balance.
            left[i] *= ceiling / peak;
            right[i] *= ceiling / peak;
        }
    }
}

void process_de_esser(const DeEsserEffect& p, float* left, float* right, int frames, uint32_t rate,
                      DeEsserState& state) noexcept {
    if (frames <= 0) return;
    const uint32_t R = effective_rate(rate);
    const SectionAngle angle = section_angle(p.frequency, p.q, R);
    const BiquadCoeffs detect = band_pass_coeffs(p.frequency, p.q, R);
    // Computed once per block; for each sample only A changes, through peaking_coeffs on the same
    // angle.
    const BiquadCoeffs unity = peaking_coeffs(angle, 1.0);
    const float attack = 1.0f / std::max(static_cast<float>(R) * 0.003f, 1.0f);
    const float release = 1.0f / std::max(static_cast<float>(R) * 0.05f, 1.0f);
    const float thr = lin_db(p.threshold_db);
    const float thr2 = thr * thr;
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        const float dl = run_biquad(detect, state.det_l, l);
        const float dr = run_biquad(detect, state.det_r, r);
        const float power = std::max(dl * dl, dr * dr);
        // The envelope follows the band's power rather than its amplitude, which is why the
        // threshold is squared; it attacks over 3 ms and releases over 50 ms.
        state.env += (power > state.env ? attack : release) * (power - state.env);
        const float over = state.env > thr2 ? state.env / std::max(thr2, 1e-12f) : 1.0f;
        // 10 x log10(over) / 30 dB of the way to the full cut, and A = 10^(cut dB / 40).
        const float amount = over > 1.0f ? std::min(db_of(over) / 60.0f, 1.0f) : 0.0f;
        // Power 10 dB over threshold gives db_of = 20 and an amount of 1/3, so a third of
        // reduction_db is applied; lin_db of half that dB value equals A.
        const BiquadCoeffs cut = amount > 0.0f ? peaking_coeffs(angle, lin_db(amount * p.reduction_db / 2.0f)) : unity;
        // Both channels share one cut, which keeps the stereo image; the cut filters the input
        // itself, not the detector's output.
        left[i] = run_biquad(cut, state.eq_l, l);
        right[i] = run_biquad(cut, state.eq_r, r);
    }
}

}  // namespace ks
