/*
 * Tests the 16-bit sample conversion and the peak meter helpers. float_to_pcm16 scales by 32767
 * and truncates toward zero, saturates to 32767 and -32768, and turns NaN into 0. raise_peak only
 * ever moves an atomic peak upward. fold_held_peak takes the period's peak, resetting it to zero,
 * and returns the larger of that peak and 0.6 times the previous held value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/peak_meter.h"
#include "audio/pcm16.h"

namespace {

// 0.5 gives 16383 rather than 16384, so the scaled 16383.5 is truncated. -1.0 gives -32767, but
// anything past it clamps to -32768.
TEST(Pcm16, SaturatesTruncatesAndSilencesNotANumber) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, int16_t> cases[] = {
        {0.0f, 0},      {1.0f, 32767},  {-1.0f, -32767}, {2.0f, 32767},  {-2.0f, -32768}, {0.5f, 16383},
        {-0.5f, -16383}, {NAN, 0},      {-NAN, 0},       {inf, 32767},   {-inf, -32768},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ks::float_to_pcm16(in), out) << in;

    const float block[] = {0.5f, NAN, -1.0f};
    int16_t out[3];
    // The fourth argument scales each sample before conversion: 0.5 x 2 = 1.0 gives 32767, and
    // -1.0 x 2 = -2.0 saturates to -32768.
    ks::floats_to_pcm16(block, out, 3, 2.0f);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], -32768);
}

TEST(PeakMeter, RaisesOnlyUpward) {
    std::atomic<float> peak{0.25f};
    ks::raise_peak(peak, 0.125f);
    EXPECT_EQ(peak.load(), 0.25f);
    ks::raise_peak(peak, 0.5f);
    EXPECT_EQ(peak.load(), 0.5f);
    // A NaN compares false against the stored peak, so it never replaces it.
    ks::raise_peak(peak, NAN);
    EXPECT_EQ(peak.load(), 0.5f);
}

TEST(PeakMeter, HeldValueTakesNewPeaksAndFallsBackByPointSix) {
    std::atomic<float> peak{0.5f};
    std::atomic<float> held{0.0f};
    EXPECT_EQ(ks::fold_held_peak(peak, held), 0.5f);
    EXPECT_EQ(peak.load(), 0.0f) << "the period's peak is taken";
    // The first fold left the period peak at 0, so the held 0.5 decays to 0.6 x 0.5 = 0.3.
    EXPECT_FLOAT_EQ(ks::fold_held_peak(peak, held), 0.3f);
    peak = 0.1f;
    // The decayed 0.6 x 0.3 = 0.18 beats the new peak 0.1.
    EXPECT_FLOAT_EQ(ks::fold_held_peak(peak, held), 0.18f);
    peak = 0.9f;
    EXPECT_EQ(ks::fold_held_peak(peak, held), 0.9f);
    EXPECT_EQ(held.load(), 0.9f);
}

TEST(PeakMeter, HeldValueIsTheLargerOfTheNewPeakAndTheDecayedOne) {
    // Periods of a steady tone, a slightly lower peak, silence: {new peak, held value after}.
    const std::pair<float, float> periods[] = {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f},   // holds still
                                               {0.4f, 0.4f},                               // above 0.6 x 0.5
                                               {0.0f, 0.24f}, {0.2f, 0.2f}, {0.1f, 0.12f}};
    std::atomic<float> peak{0.0f};
    std::atomic<float> held{0.0f};
    for (const auto& [now, expected] : periods) {
        peak = now;
        EXPECT_FLOAT_EQ(ks::fold_held_peak(peak, held), expected) << "new peak " << now;
    }
}

}  // namespace
