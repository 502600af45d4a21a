// Compressor, dynamics curve, gate, hard and ceiling limiter, de-esser.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/dynamics.h"
#include "tests/dsp/dsp_test_util.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;

TEST(Compressor, SettlesOnTheExpectedGainForAConstantHalf) {
    // Level 0.50008 (-6.02 dB), 13.98 dB over -20 dB at ratio 4: 10.49 dB off, 0.5 -> 0.1495.
    CompressorEffect p;
    // One second of constant input (kRate frames) lets the default attack settle fully.
    CompressorState s;
    Stereo b(kRate, 0.5f);
    process_compressor(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_NEAR(s.env_db, -6.0193f, 1e-3f);
    EXPECT_NEAR(b.l.back(), 0.1495f, 1e-4f);
    EXPECT_NEAR(b.r.back(), 0.1495f, 1e-4f);
}

TEST(Compressor, FreshEnvelopeRisesWithTheAttack) {
    CompressorEffect p;
    CompressorState s;
    // A fresh state starts at −80 dB, well below any threshold, so the first frames pass
    // unchanged.
    EXPECT_EQ(s.env_db, -80.0f);
    Stereo b(10, 0.5f);
    process_compressor(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // One frame of attack from -80 dB: c = 1 / 481 of the way to -6 dB, still far below -20 dB.
    EXPECT_FLOAT_EQ(b.l[0], 0.5f);
    EXPECT_LT(s.env_db, -78.0f);
}

TEST(Compressor, ZeroAndNegativeTimesFollowTheLevelExactly) {
    // A zero or negative attack or release makes the envelope jump to each frame's level. The
    // sequence rises, falls, then rises again, so both the attack and the release paths are
    // tested.
    for (float ms : {0.0f, -5.0f}) {
        CompressorEffect p;
        p.attack_ms = ms;
        p.release_ms = ms;
        CompressorState s;
        for (float v : {0.5f, 0.01f, 0.2f}) {
            Stereo b(1, v);
            process_compressor(p, b.l.data(), b.r.data(), 1, kRate, s);
            // The level is sqrt(l² + r²) / 1.414. For 0.5 that is 0.70711 / 1.414 = 0.50008, or
            // −6.0193 dB. For 0.01 it is −39.999 dB.
            const float x_db = 20.0f * std::log10(std::sqrt(2.0f * v * v) / 1.414f);
            EXPECT_NEAR(s.env_db, x_db, 1e-4f) << "time " << ms << " level " << v;
        }
    }
}

TEST(Compressor, RatioOfZeroOrBelowLeavesTheLevelAlone) {
    // With a ratio of 1, 0 or below, the output after 100 frames is still the unchanged 0.5.
    for (float ratio : {0.0f, -2.0f, 1.0f}) {
        CompressorEffect p;
        p.ratio = ratio;
        p.attack_ms = 0.0f;
        CompressorState s;
        Stereo b(100, 0.5f);
        process_compressor(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
        EXPECT_FLOAT_EQ(b.l.back(), 0.5f) << "ratio " << ratio;
    }
    // Between 0 and 1 the level above the threshold rises.
    CompressorEffect p;
    p.ratio = 0.5f;
    p.attack_ms = 0.0f;
    CompressorState s;
    Stereo b(10, 0.5f);
    process_compressor(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_GT(b.l.back(), 0.5f);
}

struct CurveCase {
    float level_db;
    float expected_db;
};

TEST(DynamicsCurve, LooksUpTheTransferCurve) {
    // Two points share input -40: the first one rules at exactly -40.
    const std::vector<DynamicsPoint> curve = {{-40, -40}, {-40, -20}, {0, 0}};
    // −20 lies halfway between (−40, −20) and (0, 0), which gives −10. −60 lies below the first
    // input and takes −40. +6 lies past the last point and takes 0. −10 is three quarters of the
    // way along and gives −5.
    const CurveCase cases[] = {
        {-40.0f, -40.0f}, {-20.0f, -10.0f}, {-60.0f, -40.0f}, {6.0f, 0.0f}, {0.0f, 0.0f}, {-10.0f, -5.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(dynamics_curve_level(curve, c.level_db), c.expected_db, 1e-5f) << "level " << c.level_db;
}

TEST(DynamicsCurve, LevelWithNoPointAtOrAboveItUsesTheLastPoint) {
    const std::vector<DynamicsPoint> curve = {{-60, -50}, {-10, -12}, {0, -3}};
    // NaN compares false against every point's input, so the lookup falls through to the last
    // point's output, −3.
    EXPECT_EQ(dynamics_curve_level(curve, std::numeric_limits<float>::quiet_NaN()), -3.0f);
}

TEST(Dynamics, GainFollowsTheCurvePlusMakeup) {
    DynamicsEffect p;
    p.points = {{-40, -40}, {-40, -20}, {0, 0}};
    p.attack_ms = 0.0f;
    p.release_ms = 0.0f;
    p.makeup_gain_db = 2.0f;
    DynamicsState s;
    // A level of exactly -20 dB: the curve gives -10, so +10 dB and the 2 dB of makeup.
    const float a = 0.1f * 1.414f / std::sqrt(2.0f);
    Stereo b(4, a);
    process_dynamics(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_NEAR(s.env_db, -20.0f, 1e-4f);
    EXPECT_NEAR(b.l[3], a * std::pow(10.0f, 12.0f / 20.0f), 1e-5f);
}

TEST(Dynamics, FewerThanTwoPointsPassesAndKeepsTheEnvelope) {
    for (size_t n : {0u, 1u}) {
        DynamicsEffect p;
        // With 0 or 1 points there is no curve to follow. The block must come out bit-identical,
        // and the envelope must stay at its starting −80 dB.
        p.points.resize(n);
        DynamicsState s;
        Stereo b = test::noise(64, 0.5f);
        const Stereo in = b;
        process_dynamics(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
        EXPECT_EQ(b.l, in.l);
        EXPECT_EQ(s.env_db, -80.0f);
    }
}

TEST(NoiseGate, HoldsOpenForExactlyTheHoldLength) {
    NoiseGateEffect p;  // threshold -40 dB, hold 50 ms
    GateState s;
    const int loud = 1000;
    // The quiet tail, at −60 dB, is below the −40 dB threshold. While the gate stays open it
    // passes through at unit gain, so it equals 0.001f exactly.
    Stereo b(loud + 4000, 0.001f);  // below the threshold: shows the gate's gain
    for (int i = 0; i < loud; ++i) b.l[i] = b.r[i] = 0.5f;
    process_noise_gate(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    int held = 0;
    while (b.l[loud + held] == 0.001f) ++held;
    // 50 ms at 48000 Hz is 2400 frames of hold after the last loud frame.
    EXPECT_EQ(held, 2400);
    EXPECT_LT(b.l[loud + held], 0.001f);
}

TEST(NoiseGate, ZeroAttackOpensInOneFrameAndClosedGateKeepsTheRange) {
    NoiseGateEffect p;
    p.attack_ms = 0.0f;
    GateState s;
    Stereo b(2, 0.5f);
    process_noise_gate(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_EQ(s.gain, 1.0f);
    EXPECT_EQ(b.l[0], 0.5f);

    GateState closed;
    Stereo q(1, 0.001f);
    // A fresh state starts closed, so the quiet frame gets the full range: 0.001 × 0.001.
    process_noise_gate(p, q.l.data(), q.r.data(), 1, kRate, closed);
    EXPECT_NEAR(q.l[0], 0.001f * 0.001f, 1e-9f);  // range -60 dB
}

TEST(NoiseGate, NegativeOrHugeHoldIsClamped) {
    NoiseGateEffect p;
    // A negative hold becomes 0, so the quiet second frame is attenuated right away.
    p.hold_ms = -50.0f;
    GateState s;
    Stereo b(2, 0.5f);
    b.l[1] = b.r[1] = 0.001f;
    process_noise_gate(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_EQ(s.hold_left, 0);
    EXPECT_LT(b.l[1], 0.001f);  // released at once

    // 1e30 ms × 48000 overflows int32, so the hold count stops at INT32_MAX.
    p.hold_ms = 1e30f;
    GateState h;
    Stereo c(1, 0.5f);
    process_noise_gate(p, c.l.data(), c.r.data(), 1, kRate, h);
    EXPECT_EQ(h.hold_left, std::numeric_limits<int32_t>::max());
}

// The index where an impulse below the ceiling comes out of the limiter.
int limiter_delay(const HardLimiterEffect& p, LimiterState& s, uint32_t rate) {
    // A lone 0.1 impulse stays under the ceiling, so the first nonzero output index is the
    // look-ahead delay alone.
    Stereo b = test::impulse(2000, 0.1f, 0.1f);
    process_limiter(p, b.l.data(), b.r.data(), b.frames(), rate, s);
    return static_cast<int>(test::first_above(b.l, 0.0f));
}

TEST(HardLimiter, OutputIsDelayedByTheLookAhead) {
    struct Case {
        float lookahead_ms;
        uint32_t rate;
        int delay;
    } cases[] = {{7.0f, 0, 336}, {7.0f, 48000, 336}, {1.0f, 44100, 44}, {0.0f, 48000, 1}, {-3.0f, 48000, 1}};
    for (const auto& c : cases) {
        HardLimiterEffect p;
        p.lookahead_ms = c.lookahead_ms;
        LimiterState s;
        s.prepare(p, c.rate);
        EXPECT_EQ(limiter_delay(p, s, c.rate), c.delay) << c.lookahead_ms << " ms at " << c.rate;
    }
}

TEST(HardLimiter, LookAheadLongerThanTheLinesIsCutToFit) {
    HardLimiterEffect p;
    p.lookahead_ms = 1.0f;
    LimiterState s;
    // `prepare` sizes the delay lines from the effect and rate it is given. A later larger
    // look-ahead no longer fits, and the delay stays at the 48 samples that were prepared.
    s.prepare(p, kRate);  // room for 48 samples of look-ahead
    p.lookahead_ms = 7.0f;
    EXPECT_FALSE(s.fits(p, kRate));
    EXPECT_EQ(limiter_delay(p, s, kRate), 48);
}

TEST(HardLimiter, UnpreparedStatePassesAudio) {
    HardLimiterEffect p;
    LimiterState s;
    // Noise up to ±2 comes out untouched, because an unprepared state does no limiting.
    Stereo b = test::noise(100, 2.0f);
    const Stereo in = b;
    process_limiter(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_EQ(b.l, in.l);
}

TEST(HardLimiter, NoOutputAboveTheCeiling) {
    HardLimiterEffect p;
    p.input_boost_db = 12.0f;
    LimiterState s;
    s.prepare(p, kRate);
    Stereo b = test::noise(kRate, 1.0f);
    process_limiter(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // With +12 dB of boost the noise reaches about ±4. The −3 dB ceiling (0.708) must hold on both
    // channels, while the left peak still climbs above 0.637.
    test::expect_limited_to(b, std::pow(10.0f, -3.0f / 20.0f));
}

TEST(HardLimiter, EmptyBlockAfterALookAheadChangeClearsTheLinesAndKeepsTheGain) {
    HardLimiterEffect p;
    LimiterState s;
    s.prepare(p, kRate);
    Stereo b(100, 0.9f);
    process_limiter(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    const float gain = s.gain;
    ASSERT_LT(gain, 1.0f);
    p.lookahead_ms = 2.0f;
    // An empty block with null buffers applies the new 2 ms look-ahead: 96 samples, with the
    // position reset. Entries 0 through 96 of the line must be zeroed.
    process_limiter(p, nullptr, nullptr, 0, kRate, s);
    EXPECT_EQ(s.lookahead, 96);
    EXPECT_EQ(s.pos, 0);
    EXPECT_EQ(s.gain, gain);
    for (int i = 0; i <= 96; ++i) ASSERT_EQ(s.delay_l[i], 0.0f);
}

TEST(CeilingLimiter, ScalesAFrameDownToTheCeiling) {
    float l = 1.5f, r = -0.75f;
    // At a 0 dB ceiling the frame is scaled by 1/1.5 on both channels, which keeps their ratio:
    // 1.0 and −0.5. A frame already under the ceiling is left as it is.
    process_limiter(0.0f, &l, &r, 1);
    EXPECT_FLOAT_EQ(l, 1.0f);
    EXPECT_FLOAT_EQ(r, -0.5f);
    float ql = 0.5f, qr = -0.25f;
    process_limiter(0.0f, &ql, &qr, 1);
    EXPECT_EQ(ql, 0.5f);
}

TEST(DeEsser, BelowTheThresholdTheSignalPasses) {
    DeEsserEffect p;
    DeEsserState s;
    Stereo b = test::noise(4800, 0.001f);
    const Stereo in = b;
    process_de_esser(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    for (int i = 0; i < b.frames(); ++i) ASSERT_NEAR(b.l[i], in.l[i], 1e-7f) << i;
}

TEST(DeEsser, LoudSibilanceIsCutByTheReduction) {
    // A 6500 Hz tone 30 dB and more above the threshold gets the full -8 dB at its frequency.
    DeEsserEffect p;
    p.threshold_db = -50.0f;
    DeEsserState s;
    Stereo b = test::sine(kRate, 6500.0, 0.5f, kRate);
    process_de_esser(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // RMS is taken over the second half only, to skip the attack. It is compared with 0.5/√2, the
    // RMS of an unchanged 0.5 sine.
    const double gain_db = 20.0 * std::log10(test::rms_of(b.l, kRate / 2) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(gain_db, -8.0, 0.3);
}

TEST(DeEsser, DefaultFrequencyAtLowRateStaysStable) {
    // 6500 Hz lies above half of 11025 Hz; the filters run at 0.49 x the rate instead.
    DeEsserEffect p;
    DeEsserState s;
    // Two seconds of loud noise at 11025 Hz. A finite envelope and peaks below 4 show that the
    // filters did not blow up.
    Stereo b = test::noise(11025 * 2, 0.9f);
    process_de_esser(p, b.l.data(), b.r.data(), b.frames(), 11025, s);
    EXPECT_TRUE(std::isfinite(s.env));
    EXPECT_LT(test::peak_of(b.l), 4.0f);
    EXPECT_LT(test::peak_of(b.r), 4.0f);
}

}  // namespace
}  // namespace ks
