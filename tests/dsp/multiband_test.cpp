// Multiband compressor: bands summing back to the input, solo and bypass, crossover limits,
// output limiter, count changes.

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/multiband.h"
#include "tests/dsp/dsp_test_util.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;

// Builds an effect with one default band more than there are crossovers: {137, 1147, 8910} gives
// four bands. The list is stored exactly as given, so unsorted or out-of-range lists reach the
// processor unchanged.
MultibandCompressorEffect with_crossovers(std::vector<float> hz) {
    MultibandCompressorEffect p;
    p.crossover_hz = std::move(hz);
    p.bands.assign(p.crossover_hz.size() + 1, MultibandBand{});
    return p;
}

// Takes the block by value and processes that copy in place. The caller's state carries filter
// histories and envelopes from one call to the next.
Stereo run(const MultibandCompressorEffect& p, Stereo b, MultibandState& s, uint32_t rate = kRate) {
    process_multiband(p, b.l.data(), b.r.data(), b.frames(), rate, s);
    return b;
}

// Prepares a new state for p, so each call starts from empty histories and envelopes.
Stereo run_fresh(const MultibandCompressorEffect& p, const Stereo& b, uint32_t rate = kRate) {
    MultibandState s;
    s.prepare(p);
    return run(p, b, s, rate);
}

TEST(Multiband, BypassedBandsSumBackToTheInput) {
    // The lists include the empty list, an unsorted one and values outside the allowed range.
    // Every one must still split into bands that add back up to the input.
    const std::vector<std::vector<float>> lists = {
        {137, 1147, 8910}, {}, {1000}, {8000, 200, 3000}, {5, 30000}, {100, 300, 900, 2700, 8100, 16000}};
    const Stereo in = test::noise(kRate / 2, 0.9f);
    for (const auto& hz : lists) {
        MultibandCompressorEffect p = with_crossovers(hz);
        p.limiter_on = false;
        // With every band bypassed and the limiter off, only the band split and the sum remain to
        // be measured.
        for (auto& band : p.bands) band.bypass = true;
        const Stereo out = run_fresh(p, in);
        for (int i = 0; i < in.frames(); ++i) {
            ASSERT_NEAR(out.l[i], in.l[i], 2e-6f) << hz.size() << " crossovers, frame " << i;
            ASSERT_NEAR(out.r[i], in.r[i], 2e-6f) << hz.size() << " crossovers, frame " << i;
        }
    }
}

TEST(Multiband, QuietInputThroughTheDefaultBlockComesOutUnchanged) {
    // Band levels stay below -24 dB: no band compresses, the limiter stays at 1.
    const MultibandCompressorEffect p;
    const Stereo in = test::noise(kRate / 2, 0.02f);
    const Stereo out = run_fresh(p, in);
    for (int i = 0; i < in.frames(); ++i) ASSERT_NEAR(out.l[i], in.l[i], 2e-6f) << i;
}

TEST(Multiband, NoCrossoversMakesOneBandOfEverything) {
    MultibandCompressorEffect p = with_crossovers({});
    p.limiter_on = false;
    // An attack of 0 lets the envelope reach the constant level within the 100 frames.
    p.bands[0].attack_ms = 0.0f;
    MultibandState s;
    s.prepare(p);
    const Stereo out = run(p, Stereo(100, 0.5f), s);
    // Level -6.02 dB, 18 dB over -24 at ratio 3: 12 dB off.
    EXPECT_NEAR(s.band_env[0].env_db, -6.0193f, 1e-3f);
    // At ratio 3 the 17.98 dB excess is cut by two thirds, about 11.99 dB, so 0.5 times 0.2516
    // gives about 0.126.
    EXPECT_NEAR(out.l.back(), 0.5f * std::pow(10.0f, -(2.0f / 3.0f) * (24.0f - 6.0193f) / 20.0f), 1e-4f);
}

TEST(Multiband, SoloKeepsOnlyThatBandAndFreezesTheOthers) {
    MultibandCompressorEffect p;
    p.limiter_on = false;
    for (auto& band : p.bands) band.bypass = true;
    // Band 1 is soloed while still bypassed, so it passes its band unprocessed and the other bands
    // are muted. No envelope leaves -80 dB.
    p.bands[1].solo = true;
    MultibandState s;
    s.prepare(p);
    // 500 Hz lies in band 2 (137..1147 Hz); 5000 Hz in band 3.
    Stereo mid = run(p, test::sine(kRate, 500, 0.5f, kRate), s);
    Stereo high = run(p, test::sine(kRate, 5000, 0.5f, kRate), s);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(test::rms_of(mid.l, kRate / 2), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_LT(test::rms_of(high.l, kRate / 2), 0.02);
    for (const auto& env : s.band_env) EXPECT_EQ(env.env_db, -80.0f);

    // A soloed band that compresses moves only its own envelope.
    p.bands[1].bypass = false;
    run(p, test::sine(1000, 500, 0.5f, kRate), s);
    EXPECT_GT(s.band_env[1].env_db, -80.0f);
    EXPECT_EQ(s.band_env[0].env_db, -80.0f);
    EXPECT_EQ(s.band_env[2].env_db, -80.0f);
}

TEST(Multiband, CrossoversAreKeptBetween20HzAnd049OfTheRate) {
    const Stereo in = test::noise(4800, 0.5f);
    struct Case {
        float asked, used;
    } cases[] = {{5, 20}, {-100, 20}, {30000, 23520}};
    for (const auto& c : cases) {
        MultibandCompressorEffect asked = with_crossovers({c.asked});
        MultibandCompressorEffect used = with_crossovers({c.used});
        asked.bands[0].threshold_db = used.bands[0].threshold_db = -60.0f;  // so the split matters
        // The outputs must match exactly, not just closely.
        EXPECT_EQ(run_fresh(asked, in).l, run_fresh(used, in).l) << c.asked;
    }
}

TEST(Multiband, RatioBelowOneActsAsOneAndMakeupStillApplies) {
    MultibandCompressorEffect half = with_crossovers({});
    half.limiter_on = false;
    // A ratio of 0.5 must give the same output as a ratio of 1, while the 6 dB makeup still
    // multiplies the signal by about 1.995.
    half.bands[0].ratio = 0.5f;
    half.bands[0].makeup_db = 6.0f;
    MultibandCompressorEffect one = half;
    one.bands[0].ratio = 1.0f;
    const Stereo in = test::noise(4800, 0.9f);
    const Stereo a = run_fresh(half, in);
    EXPECT_EQ(a.l, run_fresh(one, in).l);
    EXPECT_NEAR(a.l[100], in.l[100] * std::pow(10.0f, 6.0f / 20.0f), 1e-5f);
}

TEST(Multiband, LimiterKeepsEveryOutputBelowItsCeiling) {
    MultibandCompressorEffect p;
    p.output_gain_db = 12.0f;
    // The +12 dB output gain drives full-scale noise past the ceiling of -0.3 dB, which is a
    // factor of about 0.966.
    test::expect_limited_to(run_fresh(p, test::noise(kRate, 1.0f)), std::pow(10.0f, -0.3f / 20.0f));
}

TEST(Multiband, ChangingTheCountsStartsFreshHistoriesAndEnvelopes) {
    MultibandCompressorEffect p;
    MultibandState s;
    s.prepare(p);
    run(p, test::noise(4800, 0.9f), s);
    const float limiter_gain = s.limiter_gain;
    p.crossover_hz = {200, 2000};
    p.bands.resize(3);
    // Two crossovers and three bands fit into a state prepared for the larger default count.
    EXPECT_TRUE(s.fits(p));
    run(p, Stereo(0), s);  // the reset happens at the start of a call
    for (size_t j = 0; j < 2; ++j) EXPECT_EQ(s.crossovers[j].left1.y1, 0.0f);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(s.band_env[k].env_db, -80.0f);
    // The limiter gain is not part of the reset and keeps its value from the earlier block.
    EXPECT_EQ(s.limiter_gain, limiter_gain);

    p.crossover_hz = {100, 1000, 5000, 12000};
    p.bands.resize(5);
    // Four crossovers and five bands need more than the state holds.
    EXPECT_FALSE(s.fits(p));
}

TEST(Multiband, NoBandsOrNoPreparedStatePassesAudio) {
    MultibandCompressorEffect none;
    none.crossover_hz.clear();
    none.bands.clear();
    const Stereo in = test::noise(100, 0.9f);
    EXPECT_EQ(run_fresh(none, in).l, in.l);
    MultibandState unprepared;
    // An effect with the default bands but a state that was never prepared also leaves the audio
    // as it was.
    EXPECT_EQ(run(MultibandCompressorEffect{}, in, unprepared).l, in.l);
}

}  // namespace
}  // namespace ks
