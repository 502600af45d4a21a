/*
 * Splits each frame into bands by taking successive low-pass parts off a remainder, compresses
 * each band with its own envelope, sums the bands, then applies output gain and an optional peak
 * limiter. Each call first caps the counts at what the record holds, clears histories whose count
 * changed, and fills the split coefficients and band plans from the node, so the frame loop only
 * reads them.
 */
#include "dsp/multiband.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp_math.h"

namespace ks {
namespace {

constexpr float kMinCrossoverHz = 20.0f;

using Mode = MultibandBandPlan::Mode;

// Solo wins over bypass: while any band is soloed, every other band is silent even if bypassed. A
// ratio below 1 counts as 1 here, giving slope 0, and ratio 4 gives 0.75. Makeup is kept in dB for
// the above-threshold sum and linear for the plain case.
MultibandBandPlan plan_band(const MultibandBand& band, bool any_solo, uint32_t rate) noexcept {
    MultibandBandPlan plan;
    if (any_solo && !band.solo) {
        plan.mode = Mode::silent;
    } else if (band.bypass) {
        plan.mode = Mode::pass;
    } else {
        plan.detector = LevelDetector::for_times(band.attack_ms, band.release_ms, rate);
        plan.threshold_db = band.threshold_db;
        plan.slope = 1.0f - 1.0f / std::max(band.ratio, 1.0f);
        plan.makeup_db = band.makeup_db;
        plan.makeup = lin_db(band.makeup_db);
    }
    return plan;
}

// Adds the band's share of (l, r) to (acc_l, acc_r).
inline void add_band(const MultibandBandPlan& plan, CompressorState& env, float l, float r, float& acc_l,
                     float& acc_r) noexcept {
    switch (plan.mode) {
        case Mode::silent: return;
        case Mode::pass: break;
        case Mode::compress: {
            const float e = plan.detector.follow(l, r, env.env_db);
            // Above the threshold, reduction and makeup combine in dB: threshold -20, slope 0.75,
            // makeup 2 and level -12 give 2 - 0.75 x 8 = -4 dB. Silent and pass bands never reach
            // the detector, so their envelopes stay where they were.
            const float gain = e > plan.threshold_db ? lin_db(plan.makeup_db - plan.slope * (e - plan.threshold_db))
                                                     : plan.makeup;
            l *= gain;
            r *= gain;
            break;
        }
    }
    acc_l += l;
    acc_r += r;
}

// Starts fresh histories (envelopes) when the count of crossovers (bands) changed.
void follow_counts(MultibandState& s, size_t nx, size_t nb) noexcept {
    if (nx != s.crossover_count) {
        // Only the first nx entries are cleared, and process_multiband caps nx at the vector
        // sizes, so fill_n stays in range.
        std::fill_n(s.crossovers.begin(), nx, CrossoverState{});
        s.crossover_count = nx;
    }
    if (nb != s.band_count) {
        std::fill_n(s.band_env.begin(), nb, CompressorState{});
        s.band_count = nb;
    }
}

}  // namespace

void MultibandState::prepare(const MultibandCompressorEffect& p) {
    crossovers.assign(p.crossover_hz.size(), CrossoverState{});
    band_env.assign(p.bands.size(), CompressorState{});
    crossover_count = p.crossover_hz.size();
    band_count = p.bands.size();
    split.assign(p.crossover_hz.size(), BiquadCoeffs{});
    plans.assign(p.bands.size(), MultibandBandPlan{});
}

bool MultibandState::fits(const MultibandCompressorEffect& p) const noexcept {
    const size_t nx = p.crossover_hz.size();
    const size_t nb = p.bands.size();
    return crossovers.size() >= nx && split.size() >= nx && band_env.size() >= nb && plans.size() >= nb;
}

void process_multiband(const MultibandCompressorEffect& p, float* left, float* right, int frames, uint32_t rate,
                       MultibandState& s) noexcept {
    const size_t nx = std::min({p.crossover_hz.size(), s.crossovers.size(), s.split.size()});
    const size_t nb = std::min({p.bands.size(), s.band_env.size(), s.plans.size()});
    // The counts are capped by the record's vectors, so a record never prepared gives nb 0 and the
    // block is left untouched.
    if (nb == 0) return;
    follow_counts(s, nx, nb);
    const uint32_t R = effective_rate(rate);
    for (size_t j = 0; j < nx; ++j)
        s.split[j] = butterworth_low_pass_coeffs(std::max(p.crossover_hz[j], kMinCrossoverHz), R);
    const bool any_solo = std::any_of(p.bands.begin(), p.bands.begin() + nb, [](const auto& b) { return b.solo; });
    for (size_t k = 0; k < nb; ++k) s.plans[k] = plan_band(p.bands[k], any_solo, R);

    const float og = lin_db(p.output_gain_db);
    const float ceiling = lin_db(p.limiter_db);
    const float release = time_coeff(p.limiter_release_ms, R);
    const size_t top = std::min(nb - 1, nx);
    for (int i = 0; i < frames; ++i) {
        float rem_l = finite_or_zero(left[i]);
        float rem_r = finite_or_zero(right[i]);
        float acc_l = 0.0f, acc_r = 0.0f;
        for (size_t j = 0; j < nx; ++j) {
            CrossoverState& x = s.crossovers[j];
            const BiquadCoeffs& c = s.split[j];
            const float low_l = run_biquad(c, x.left2, run_biquad(c, x.left1, rem_l));
            const float low_r = run_biquad(c, x.right2, run_biquad(c, x.right1, rem_r));
            // Crossovers beyond the bands fold their low parts into the last band: with two bands
            // and three crossovers, the second and third low parts both go to band 1, and top is
            // 1.
            const size_t k = std::min(j, nb - 1);
            add_band(s.plans[k], s.band_env[k], low_l, low_r, acc_l, acc_r);
            rem_l -= low_l;
            rem_r -= low_r;
        }
        add_band(s.plans[top], s.band_env[top], rem_l, rem_r, acc_l, acc_r);
        float out_l = og * acc_l;
        float out_r = og * acc_r;
        if (p.limiter_on) {
            const float peak = std::max(std::fabs(out_l), std::fabs(out_r));
            // The gain drops at once to the needed target and climbs back by the release
            // coefficient; a ceiling of 0.5 and a peak of 0.8 give a target of 0.625. The 1e-9
            // test keeps a near-zero ceiling from dividing by a near-zero peak.
            const float target = (peak > ceiling && peak > 1e-9f) ? ceiling / peak : 1.0f;
            s.limiter_gain = target < s.limiter_gain ? target : s.limiter_gain + release * (target - s.limiter_gain);
            out_l *= s.limiter_gain;
            out_r *= s.limiter_gain;
        }
        left[i] = out_l;
        right[i] = out_r;
    }
}

}  // namespace ks
