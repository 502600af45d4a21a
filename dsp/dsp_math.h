#pragma once
// Conversions and guards that every processor shares.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ks {

// The rate a processor assumes when it is handed 0 Hz.
inline constexpr uint32_t kFallbackRate = 48000;

// Filter frequencies stay below this fraction of the rate; above it a section goes unstable.
inline constexpr double kMaxFilterFraction = 0.49;
// ... and at or above this, where a section's poles would sit on the unit circle.
inline constexpr float kMinFilterFrequency = 1.0f;

inline uint32_t effective_rate(uint32_t rate) noexcept { return rate ? rate : kFallbackRate; }

// Decibels to linear amplitude, 10^(dB / 20), in single precision (as e^(dB x ln 10 / 20):
// the same value, at a fraction of the cost of a general power).
inline float lin_db(float db) noexcept { return std::exp(db * 0.11512925f); }

// Linear amplitude to decibels, 20 x log10(level) (through log2, which is much cheaper here).
inline float db_of(float level) noexcept { return 6.0205999f * std::log2(level); }

// One-pole smoothing coefficient for a time in milliseconds; a negative time counts as 0, which
// gives 1 (the smoothed value jumps to its target).
inline float time_coeff(float ms, uint32_t rate) noexcept {
    return 1.0f / (static_cast<float>(rate) * std::max(ms, 0.0f) / 1000.0f + 1.0f);
}

// NaN and infinities become silence before they reach a filter or an envelope, where one bad
// sample would otherwise poison the state for good.
inline float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// The largest sample level audio may carry into a mix (+36 dBFS): far beyond any real signal, and
// small enough that every gain, pan and sum after it stays finite.
inline constexpr float kMaxSampleLevel = 64.0f;

// A sample from outside (the network, a chain's output): NaN and infinities become silence, the
// rest is held within kMaxSampleLevel.
inline float bounded_sample(float x) noexcept {
    return std::isfinite(x) ? std::clamp(x, -kMaxSampleLevel, kMaxSampleLevel) : 0.0f;
}

// bounded_sample on every sample of a block.
inline void bound_samples(float* samples, int count) noexcept {
    for (int i = 0; i < count; ++i) samples[i] = bounded_sample(samples[i]);
}

// Zeroes every non-finite sample of a block (for the point where audio enters a chain).
inline void zero_non_finite(float* samples, int count) noexcept {
    for (int i = 0; i < count; ++i) samples[i] = finite_or_zero(samples[i]);
}

// A filter frequency kept where a second-order section stays stable at `rate`.
inline double stable_filter_frequency(double hz, uint32_t rate) noexcept {
    const double top = kMaxFilterFraction * rate;
    if (!(hz >= kMinFilterFrequency)) return kMinFilterFrequency;  // NaN included
    return std::min(hz, top);
}

// A wet share limited to 0..1.
inline float unit_clamp(float x) noexcept {
    if (!(x > 0.0f)) return 0.0f;
    return std::min(x, 1.0f);
}

}  // namespace ks
