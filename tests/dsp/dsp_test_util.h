#pragma once
// Stereo blocks and signals for the processor tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace ks::test {

// The sample rate the processor tests run at.
inline constexpr uint32_t kRate = 48000;

struct Stereo {
    std::vector<float> l, r;
    explicit Stereo(size_t frames = 0, float value = 0.0f) : l(frames, value), r(frames, value) {}
    int frames() const { return static_cast<int>(l.size()); }
};

// Uniform noise in -amplitude..amplitude, the same for every run with the same seed.
inline Stereo noise(size_t frames, float amplitude, uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Stereo s(frames);
    for (size_t i = 0; i < frames; ++i) {
        s.l[i] = dist(gen);
        s.r[i] = dist(gen);
    }
    return s;
}

inline Stereo sine(size_t frames, double hz, float amplitude, uint32_t rate) {
    Stereo s(frames);
    for (size_t i = 0; i < frames; ++i) {
        const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
        s.l[i] = v;
        s.r[i] = v;
    }
    return s;
}

inline Stereo impulse(size_t frames, float left = 1.0f, float right = 1.0f) {
    Stereo s(frames);
    s.l[0] = left;
    s.r[0] = right;
    return s;
}

inline float peak_of(const std::vector<float>& v, size_t from = 0) {
    float p = 0.0f;
    for (size_t i = from; i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

inline double rms_of(const std::vector<float>& v, size_t from = 0) {
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

// No sample of either channel above `ceiling`, and the left one reaching close to it (so the
// limit was actually at work).
inline void expect_limited_to(const Stereo& s, float ceiling) {
    EXPECT_LE(peak_of(s.l), ceiling);
    EXPECT_LE(peak_of(s.r), ceiling);
    EXPECT_GT(peak_of(s.l), 0.9f * ceiling);
}

// Index of the first sample whose magnitude is above `threshold`, or -1.
inline long first_above(const std::vector<float>& v, float threshold) {
    for (size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > threshold) return static_cast<long>(i);
    return -1;
}

}  // namespace ks::test
