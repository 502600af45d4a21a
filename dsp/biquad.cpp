/*
 * Computes biquad coefficients for each filter shape from three shared terms: the cosine and sine
 * of the section's angle, and alpha, which is the sine over 2q. angle_of fixes the rate and
 * frequency into range, and the shape helpers combine these terms with the amplitude factor A into
 * six raw coefficients. normalised then divides five of them by a0, giving the form that
 * run_biquad uses.
 */
#include "dsp/biquad.h"

#include <cmath>
#include <numbers>

#include "dsp/dsp_math.h"
#include "effects/effect_blocks.h"

namespace ks {
namespace {

constexpr double kMinQ = 1e-3;

// NaN and any q below 1e-3 fail the comparison and take the floor, which keeps alpha = sin / (2q)
// finite.
double usable_q(float q) noexcept { return q >= kMinQ ? q : kMinQ; }

SectionAngle angle_of(float frequency, double q, uint32_t rate) noexcept {
    const uint32_t r = effective_rate(rate);
    // For 1000 Hz at 48000 Hz, w0 is about 0.1309, cs about 0.9914 and sn about 0.1305; at q =
    // 0.707 that makes alpha about 0.0923.
    const double w0 = 2.0 * std::numbers::pi * stable_filter_frequency(frequency, r) / r;
    const double sn = std::sin(w0);
    return {std::cos(w0), sn, sn / (2.0 * q)};
}

BiquadCoeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

BiquadCoeffs low_shelf(double A, const SectionAngle& w) noexcept {
    const double s = 2.0 * std::sqrt(A) * w.alpha;
    return normalised(A * ((A + 1) - (A - 1) * w.cs + s), 2 * A * ((A - 1) - (A + 1) * w.cs),
                      A * ((A + 1) - (A - 1) * w.cs - s), (A + 1) + (A - 1) * w.cs + s,
                      -2 * ((A - 1) + (A + 1) * w.cs), (A + 1) + (A - 1) * w.cs - s);
}

BiquadCoeffs high_shelf(double A, const SectionAngle& w) noexcept {
    const double s = 2.0 * std::sqrt(A) * w.alpha;
    return normalised(A * ((A + 1) + (A - 1) * w.cs + s), -2 * A * ((A - 1) + (A + 1) * w.cs),
                      A * ((A + 1) + (A - 1) * w.cs - s), (A + 1) - (A - 1) * w.cs + s,
                      2 * ((A - 1) - (A + 1) * w.cs), (A + 1) - (A - 1) * w.cs - s);
}

BiquadCoeffs peak(double A, const SectionAngle& w) noexcept {
    // With A = 1 the numerator and denominator are equal, so the section passes its input
    // unchanged; the de-esser uses this as its idle filter.
    return normalised(1 + w.alpha * A, -2 * w.cs, 1 - w.alpha * A, 1 + w.alpha / A, -2 * w.cs, 1 - w.alpha / A);
}

BiquadCoeffs low_pass(const SectionAngle& w) noexcept {
    return normalised((1 - w.cs) / 2, 1 - w.cs, (1 - w.cs) / 2, 1 + w.alpha, -2 * w.cs, 1 - w.alpha);
}

BiquadCoeffs high_pass(const SectionAngle& w) noexcept {
    return normalised((1 + w.cs) / 2, -(1 + w.cs), (1 + w.cs) / 2, 1 + w.alpha, -2 * w.cs, 1 - w.alpha);
}

}  // namespace

SectionAngle section_angle(float frequency, float q, uint32_t rate) noexcept {
    return angle_of(frequency, usable_q(q), rate);
}

BiquadCoeffs eq_band_coeffs(uint8_t type, float frequency, float gain_db, float q, uint32_t rate) noexcept {
    const SectionAngle w = section_angle(frequency, q, rate);
    // A is the square root of the linear gain: +6 dB gives A of about 1.41. The low-pass and
    // high-pass shapes ignore it.
    const double A = std::pow(10.0, gain_db / 40.0);
    switch (type) {
        case eq_band_type::low_shelf: return low_shelf(A, w);
        case eq_band_type::high_shelf: return high_shelf(A, w);
        case eq_band_type::peak: return peak(A, w);
        case eq_band_type::low_pass: return low_pass(w);
        case eq_band_type::high_pass: return high_pass(w);
        default: return {};
    }
}

BiquadCoeffs peaking_coeffs(const SectionAngle& w, double a) noexcept { return peak(a, w); }

BiquadCoeffs band_pass_coeffs(float frequency, float q, uint32_t rate) noexcept {
    const SectionAngle w = section_angle(frequency, q, rate);
    return normalised(w.alpha, 0.0, -w.alpha, 1 + w.alpha, -2 * w.cs, 1 - w.alpha);
}

BiquadCoeffs butterworth_low_pass_coeffs(float frequency, uint32_t rate) noexcept {
    // Calls angle_of directly because sqrt2 / 2 is already above the q floor.
    return low_pass(angle_of(frequency, std::numbers::sqrt2 / 2.0, rate));
}

}  // namespace ks
