#pragma once
// One second-order filter section (direct form I) and the coefficient recipes the processors use:
// the five EQ band shapes, the detector band-pass, and the Butterworth low-pass of the crossovers.
// Every recipe keeps its frequency where the section is stable (`stable_filter_frequency`).

#include <cstdint>

namespace ks {

// History of one section: the last two inputs and outputs.
struct BiquadState {
    float x1 = 0.0f, x2 = 0.0f;
    float y1 = 0.0f, y2 = 0.0f;
};

// Coefficients already divided by a0. The default passes its input.
struct BiquadCoeffs {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
};

inline float run_biquad(const BiquadCoeffs& c, BiquadState& s, float x) noexcept {
    const float y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// An EQ band of `eq_band_type` code `type`; an unknown code gives the pass-through section.
// A `q` of 0 or below (or NaN) counts as the smallest q with finite coefficients.
BiquadCoeffs eq_band_coeffs(uint8_t type, float frequency, float gain_db, float q, uint32_t rate) noexcept;

// The angle terms of a section at `frequency` with quality `q`, for recipes that are rebuilt
// often at one frequency (the de-esser's cut changes its depth every frame).
struct SectionAngle {
    double cs = 1.0, sn = 0.0, alpha = 0.0;
};
SectionAngle section_angle(float frequency, float q, uint32_t rate) noexcept;

// Peaking section with amplitude factor `a` (A of the shape, 10^(dB / 40)).
BiquadCoeffs peaking_coeffs(const SectionAngle& w, double a) noexcept;

// Band-pass with 0 dB peak gain.
BiquadCoeffs band_pass_coeffs(float frequency, float q, uint32_t rate) noexcept;

// Butterworth low-pass (Q = 1/sqrt 2), the crossover's section.
BiquadCoeffs butterworth_low_pass_coeffs(float frequency, uint32_t rate) noexcept;

}  // namespace ks
