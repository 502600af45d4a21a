// Reverb: timing of the first reflection, mix, width, limits of the parameters, line sizes.

#include <gtest/gtest.h>

#include "dsp/reverb.h"
#include "tests/dsp/dsp_test_util.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;

// A mix of 1 leaves only the wet signal, so the first non-zero sample marks the reverb's delay.
ReverbEffect wet_only() {
    ReverbEffect p;
    p.mix = 1.0f;
    return p;
}

// The state is prepared at one rate and processed at another, which lets tests give the two
// different values.
Stereo run(const ReverbEffect& p, Stereo b, uint32_t prepare_rate = kRate, uint32_t rate = kRate) {
    ReverbState s;
    s.prepare(prepare_rate);
    process_reverb(p, b.l.data(), b.r.data(), b.frames(), rate, s);
    return b;
}

TEST(Reverb, FirstOutputComesAfterPreDelayPlusTheShortestComb) {
    // Pre-delay 20 ms = 960 samples (959 as read after the write); combs 29.7 ms (1425.6
    // samples) left and 30.5 ms (1464) right. The all-pass stages pass -0.5 and then +0.25 of
    // their input at once, and the comb bank is averaged over four: 0.25 x 0.25 = 1/16.
    const Stereo out = run(wet_only(), test::impulse(4000));
    // The first output sample is at frame 959 + 1425 = 2384.
    EXPECT_EQ(test::first_above(out.l, 1e-4f), 959 + 1425);
    EXPECT_NEAR(out.l[959 + 1425], 0.4f / 16, 1e-4f);  // 0.4 of the impulse: fractional read
    EXPECT_NEAR(out.l[959 + 1426], 0.6f / 16, 1e-3f);
    EXPECT_EQ(test::first_above(out.r, 1e-4f), 959 + 1464);
    EXPECT_NEAR(out.r[959 + 1464], 1.0f / 16, 1e-3f);
}

TEST(Reverb, PreDelayIsLimitedTo200MsAndBelowOneSampleGivesNone) {
    struct Case {
        float pre_delay_ms;
        long first;
    } cases[] = {{500, 9599 + 1425}, {200, 9599 + 1425}, {0, 1425}, {-10, 1425}, {0.01f, 1425}};
    for (const auto& c : cases) {
        ReverbEffect p = wet_only();
        p.pre_delay_ms = c.pre_delay_ms;
        EXPECT_EQ(test::first_above(run(p, test::impulse(12000)).l, 1e-4f), c.first) << c.pre_delay_ms;
    }
}

TEST(Reverb, MixZeroPassesTheDryInput) {
    ReverbEffect p;
    p.mix = 0.0f;
    const Stereo in = test::noise(4800, 0.5f);
    // A mix of 0 must return the dry input exactly.
    EXPECT_EQ(run(p, in).l, in.l);
}

TEST(Reverb, WidthZeroGivesBothSidesTheSameSignal) {
    ReverbEffect p = wet_only();
    p.width = 0.0f;
    const Stereo out = run(p, test::noise(6000, 0.5f));
    EXPECT_EQ(out.l, out.r);
    // The peak check shows the wet signal is present, so the equal channels are not just silence.
    EXPECT_GT(test::peak_of(out.l), 0.01f);
}

TEST(Reverb, RoomSizeAndDampingAreLimited) {
    const Stereo in = test::noise(8000, 0.5f);
    struct Case {
        const char* name;
        ReverbEffect asked, same;
    };
    ReverbEffect room2, room1, room_neg, room0, damp5, damp1;
    room2.room_size = 2.0f;
    room1.room_size = 1.0f;
    room_neg.room_size = -1.0f;
    room0.room_size = 0.0f;
    damp5.damping = 5.0f;
    damp1.damping = 1.0f;
    // Room size is kept within 0 to 1 and damping is kept at 1 or below. The check after the loop
    // shows that room sizes 1 and 0 do differ.
    const Case cases[] = {{"room 2", room2, room1}, {"room -1", room_neg, room0}, {"damping 5", damp5, damp1}};
    for (const auto& c : cases) EXPECT_EQ(run(c.asked, in).l, run(c.same, in).l) << c.name;
    EXPECT_NE(run(room1, in).l, run(room0, in).l);
}

TEST(Reverb, LinesKeepTheirLengthsAtALaterRate) {
    ReverbState s;
    s.prepare(kRate);
    const uint32_t comb0 = s.comb_l[0].length();
    // 2048 is the next power of two above the 1477.6 samples the comment gives.
    EXPECT_EQ(comb0, 2048u);  // 30.7 ms + 4 samples at 48 kHz
    Stereo b = test::noise(4800, 0.5f);
    // Processing at 96000 Hz with lines sized for 48000 Hz must not change their length and must
    // keep the output bounded.
    process_reverb(ReverbEffect{}, b.l.data(), b.r.data(), b.frames(), 96000, s);
    EXPECT_EQ(s.comb_l[0].length(), comb0);
    EXPECT_LT(test::peak_of(b.l), 2.0f);
}

TEST(Reverb, UnpreparedStatePassesAudio) {
    ReverbState s;
    Stereo b = test::noise(100, 0.5f);
    const Stereo in = b;
    // A state that was never prepared leaves the audio as it was, even at full wet mix.
    process_reverb(wet_only(), b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_EQ(b.l, in.l);
}

}  // namespace
}  // namespace ks
