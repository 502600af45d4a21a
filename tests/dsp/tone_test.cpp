// Gain, pan, mono, saturator, parametric EQ (including its response against the analytic biquad
// response), delay and de-click.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <numbers>

#include "dsp/tone_processors.h"
#include "tests/dsp/dsp_test_util.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;

// Each case applies one processor to a single stereo frame in place through a capture-free lambda,
// then compares the result with the expected pair.
struct StatelessCase {
    const char* name;
    void (*run)(float*, float*);
    float in_l, in_r, out_l, out_r;
};

TEST(StatelessProcessors, KnownValues) {
    // +6 dB multiplies by 1.9953. Pan 0 gives equal-power 0.70711 on both sides. Pans of -2 and 2
    // act as -1 and 1, and a mono amount of 3 acts as 1. Mono 0.5 moves each side halfway to the
    // mid value 0.5, giving 0.75 and 0.25. A saturator mix of 0 returns the dry input even at 40
    // dB of drive.
    const StatelessCase cases[] = {
        {"gain +6 dB", [](float* l, float* r) { process_gain(6.0f, l, r, 1); }, 1, -0.5f, 1.9953f, -0.99763f},
        {"gain 0 dB", [](float* l, float* r) { process_gain(0.0f, l, r, 1); }, 0.3f, -0.7f, 0.3f, -0.7f},
        {"pan 0", [](float* l, float* r) { process_pan(0.0f, l, r, 1); }, 1, 1, 0.70711f, 0.70711f},
        {"pan -1", [](float* l, float* r) { process_pan(-1.0f, l, r, 1); }, 1, 1, 1, 0},
        {"pan -2", [](float* l, float* r) { process_pan(-2.0f, l, r, 1); }, 0.4f, 1, 0.4f, 0},
        {"pan 2", [](float* l, float* r) { process_pan(2.0f, l, r, 1); }, 1, 0.6f, 0, 0.6f},
        {"mono 0.5", [](float* l, float* r) { process_mono(0.5f, l, r, 1); }, 1, 0, 0.75f, 0.25f},
        {"mono 3", [](float* l, float* r) { process_mono(3.0f, l, r, 1); }, 1, 0, 0.5f, 0.5f},
        {"mono 0", [](float* l, float* r) { process_mono(0.0f, l, r, 1); }, 1, 0, 1, 0},
        {"saturator default", [](float* l, float* r) { process_saturator(SaturatorEffect{}, l, r, 1); }, 1, -1,
         0.9637f, -0.9637f},
        {"saturator mix 0",
         [](float* l, float* r) {
             SaturatorEffect p;
             p.mix = 0.0f;
             p.drive_db = 40.0f;
             process_saturator(p, l, r, 1);
         },
         0.3f, -0.2f, 0.3f, -0.2f},
    };
    for (const auto& c : cases) {
        float l = c.in_l, r = c.in_r;
        c.run(&l, &r);
        EXPECT_NEAR(l, c.out_l, 1e-4f) << c.name;
        EXPECT_NEAR(r, c.out_r, 1e-4f) << c.name;
    }
}

// ---- Parametric EQ ----

EqState prepared_eq(const ParametricEQEffect& p) {
    EqState s;
    s.prepare(p);
    return s;
}

// Default bands must leave noise within 1e-5 of the input.
TEST(ParametricEq, DefaultBandsAreTheIdentity) {
    ParametricEQEffect p;
    EqState s = prepared_eq(p);
    Stereo b = test::noise(4800, 0.5f);
    const Stereo in = b;
    process_parametric_eq(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    for (int i = 0; i < b.frames(); ++i) ASSERT_NEAR(b.l[i], in.l[i], 1e-5f) << i;
}

TEST(ParametricEq, LowPassSettlesAtUnityForDcAndCodeZeroPasses) {
    ParametricEQEffect p;
    p.bands = {EQBand{eq_band_type::low_pass, 1000.0f, 0.0f, 0.7071f}};
    EqState s = prepared_eq(p);
    Stereo b(4800, 0.25f);
    process_parametric_eq(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // After 4800 samples a constant 0.25 has settled, showing a gain of 1 at 0 Hz.
    EXPECT_NEAR(b.l.back(), 0.25f, 1e-5f);

    p.bands = {EQBand{eq_band_type::none, 1000.0f, 12.0f, 0.7f}};
    EqState z = prepared_eq(p);
    Stereo n = test::noise(100, 0.5f);
    const Stereo in = n;
    // A band of type none passes audio exactly even with a gain of 12 dB.
    process_parametric_eq(p, n.l.data(), n.r.data(), n.frames(), kRate, z);
    EXPECT_EQ(n.l, in.l);
}

// |H(e^jw)| in dB of the cookbook section for a band, in double precision.
double analytic_response_db(const EQBand& band, double hz, double rate) {
    // Builds cookbook coefficients in double precision, with A = 10^(gain/40) and alpha = sin(w0)
    // / (2q). Any type not listed takes the high-pass branch.
    const double w0 = 2 * std::numbers::pi * band.frequency / rate;
    const double cs = std::cos(w0), sn = std::sin(w0), alpha = sn / (2 * band.q);
    const double A = std::pow(10.0, band.gain_db / 40.0), sq = 2 * std::sqrt(A) * alpha;
    double b0, b1, b2, a0, a1, a2;
    switch (band.type) {
        case eq_band_type::low_shelf:
            b0 = A * ((A + 1) - (A - 1) * cs + sq), b1 = 2 * A * ((A - 1) - (A + 1) * cs);
            b2 = A * ((A + 1) - (A - 1) * cs - sq), a0 = (A + 1) + (A - 1) * cs + sq;
            a1 = -2 * ((A - 1) + (A + 1) * cs), a2 = (A + 1) + (A - 1) * cs - sq;
            break;
        case eq_band_type::high_shelf:
            b0 = A * ((A + 1) + (A - 1) * cs + sq), b1 = -2 * A * ((A - 1) + (A + 1) * cs);
            b2 = A * ((A + 1) + (A - 1) * cs - sq), a0 = (A + 1) - (A - 1) * cs + sq;
            a1 = 2 * ((A - 1) - (A + 1) * cs), a2 = (A + 1) - (A - 1) * cs - sq;
            break;
        case eq_band_type::peak:
            b0 = 1 + alpha * A, b1 = -2 * cs, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * cs, a2 = 1 - alpha / A;
            break;
        case eq_band_type::low_pass:
            b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
            break;
        default:
            b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
            break;
    }
    // z1 is e^(-jw) at the test frequency, so the ratio of the two polynomials is the response of
    // the section at hz.
    const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * hz / rate), z2 = z1 * z1;
    return 20 * std::log10(std::abs((b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2)));
}

// Magnitude in dB of the processed impulse response at `hz`.
double measured_response_db(const std::vector<float>& h, double hz, double rate) {
    std::complex<double> sum = 0;
    // A single-frequency DFT of the impulse response. It matches the true response only when h is
    // long enough for the response to have decayed, which is why 1 << 15 samples are used.
    for (size_t n = 0; n < h.size(); ++n) sum += double(h[n]) * std::polar(1.0, -2 * std::numbers::pi * hz * n / rate);
    return 20 * std::log10(std::abs(sum));
}

struct ResponseCase {
    EQBand band;
    double anchor_hz;   // where the shape has a known value
    double anchor_db;
};

TEST(ParametricEq, BandResponsesMatchTheAnalyticBiquads) {
    // A low-pass or high-pass at its own frequency has |H| = Q. Q 0.7071 gives -3.0103 dB and Q 2
    // gives 6.0206 dB.
    const ResponseCase cases[] = {
        {{eq_band_type::peak, 1000, 6, 0.7f}, 1000, 6},            // peak gain at the centre
        {{eq_band_type::peak, 3000, -9, 2.0f}, 3000, -9},
        {{eq_band_type::low_shelf, 200, 4, 0.7071f}, 5, 4},         // shelf gain far below
        {{eq_band_type::high_shelf, 4000, -5, 0.7071f}, 23500, -5}, // ... and near half the rate
        {{eq_band_type::low_pass, 2000, 0, 0.7071f}, 2000, -3.0103}, // |H(f0)| = Q
        {{eq_band_type::high_pass, 500, 0, 2.0f}, 500, 6.0206},
    };
    const double freqs[] = {30, 100, 250, 700, 1000, 1500, 3000, 6000, 10000, 16000, 22000};
    for (const auto& c : cases) {
        ParametricEQEffect p;
        p.bands = {c.band};
        EqState s = prepared_eq(p);
        Stereo b = test::impulse(1 << 15);
        process_parametric_eq(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
        const std::string name = std::string(eq_band_type_name(c.band.type)) + " " + std::to_string(c.band.frequency);
        // The anchor point is checked within 0.05 dB, and the other frequencies must match the
        // analytic curve within 0.02 dB.
        EXPECT_NEAR(measured_response_db(b.l, c.anchor_hz, kRate), c.anchor_db, 0.05) << name;
        for (double f : freqs)
            EXPECT_NEAR(measured_response_db(b.l, f, kRate), analytic_response_db(c.band, f, kRate), 0.02)
                << name << " at " << f << " Hz";
    }
}

TEST(ParametricEq, FrequencyAboveTheLimitIsKeptStable) {
    // 30 kHz at 48 kHz would put the section's poles outside the unit circle.
    ParametricEQEffect p;
    // A second band with a negative frequency and q 0 must also be kept from producing non-finite
    // values.
    p.bands = {EQBand{eq_band_type::peak, 30000, 12, 0.7f}, EQBand{eq_band_type::low_pass, -50, 0, 0.0f}};
    EqState s = prepared_eq(p);
    Stereo b = test::noise(kRate, 0.5f);
    process_parametric_eq(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_LT(test::peak_of(b.l), 10.0f);
    // Checks the history of both sections, not only the output.
    EXPECT_TRUE(std::isfinite(s.left[0].y1) && std::isfinite(s.left[1].y1));
}

TEST(ParametricEq, BandsBeyondTheStateAreSkipped) {
    ParametricEQEffect p;
    p.bands = {EQBand{eq_band_type::peak, 1000, 6, 0.7f}};
    EqState s = prepared_eq(p);
    // The state was prepared for one band, so the added band no longer fits and processing must
    // skip it.
    p.bands.push_back(EQBand{eq_band_type::low_pass, 100, 0, 0.7f});
    EXPECT_FALSE(s.fits(p));
    Stereo b = test::sine(4800, 10000, 0.5f, kRate);
    process_parametric_eq(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // A 100 Hz low-pass would remove most of the 10 kHz sine.
    EXPECT_GT(test::peak_of(b.l, 2400), 0.45f);  // the 100 Hz low-pass did not run
}

// ---- Delay ----

DelayState prepared_delay(uint32_t rate) {
    DelayState s;
    s.prepare(rate);
    return s;
}

struct DelayCase {
    const char* name;
    float time_ms, feedback;
    long first_echo;    // index of the first echo of an impulse at 0
    float second_echo;  // its level at twice that index
};

TEST(Delay, TimeAndFeedbackAreLimited) {
    const DelayCase cases[] = {
        {"250 ms", 250, 0.5f, 12000, 0.5f},      {"0 ms reads at 1 ms", 0, 0.0f, 48, 0.0f},
        {"negative", -20, 0.0f, 48, 0.0f},       {"5000 ms reads at 2000 ms", 5000, 0.0f, 96000, 0.0f},
        {"feedback 1.2 acts as 0.95", 1, 1.2f, 48, 0.95f}, {"negative feedback", 1, -0.5f, 48, 0.0f},
    };
    for (const auto& c : cases) {
        DelayEffect p;
        p.time_ms = c.time_ms;
        p.feedback = c.feedback;
        p.mix = 1.0f;
        DelayState s = prepared_delay(kRate);
        // 2 * 96000 + 10 frames leave room for the second echo of the longest case.
        Stereo b = test::impulse(2 * 96000 + 10);
        process_delay(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
        EXPECT_EQ(test::first_above(b.l, 0.0f), c.first_echo) << c.name;
        EXPECT_FLOAT_EQ(b.l[c.first_echo], 1.0f) << c.name;
        // The second echo is checked only when it falls inside the block.
        if (2 * c.first_echo < b.frames()) {
            EXPECT_NEAR(b.l[2 * c.first_echo], c.second_echo, 1e-6f) << c.name;
        }
    }
}

TEST(Delay, PingPongTapsAlternateBetweenTheChannels) {
    DelayEffect p;
    p.time_ms = 10;
    p.feedback = 0.5f;
    p.mix = 1.0f;
    p.ping_pong = true;
    DelayState s = prepared_delay(kRate);
    Stereo b = test::impulse(2000, 1.0f, 0.0f);
    process_delay(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    const int d = 480;
    struct Tap {
        int at;
        float left, right;
    } taps[] = {{0, 0, 0}, {d, 1, 0}, {2 * d, 0, 0.5f}, {3 * d, 0.25f, 0}, {4 * d, 0, 0.125f}};
    for (const auto& t : taps) {
        EXPECT_FLOAT_EQ(b.l[t.at], t.left) << t.at;
        EXPECT_FLOAT_EQ(b.r[t.at], t.right) << t.at;
    }
    // Nothing between the taps.
    EXPECT_EQ(test::first_above(std::vector<float>(b.l.begin() + 1, b.l.begin() + d), 0.0f), -1);
}

TEST(Delay, DryMixAndFractionalTime) {
    DelayEffect p;
    p.time_ms = 10.0104166f;  // 480.5 samples: the echo is split over two samples
    p.feedback = 0.0f;
    p.mix = 0.25f;
    DelayState s = prepared_delay(kRate);
    Stereo b = test::impulse(1000);
    process_delay(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // With mix 0.25 the dry impulse keeps 0.75. The 0.25 of wet signal is shared between frames
    // 480 and 481, giving 0.125 each.
    EXPECT_FLOAT_EQ(b.l[0], 0.75f);
    EXPECT_NEAR(b.l[480], 0.125f, 1e-4f);
    EXPECT_NEAR(b.l[481], 0.125f, 1e-4f);
}

TEST(Delay, DelayLongerThanTheLinesIsCutToTheirLength) {
    DelayEffect p;
    p.time_ms = 1000;
    p.feedback = 0.0f;
    p.mix = 1.0f;
    // Lines sized at 8000 Hz are too short for 1000 ms at kRate, which would be 48000 samples.
    DelayState s = prepared_delay(8000);  // lines of 16384 samples
    EXPECT_FALSE(s.fits(kRate));
    Stereo b = test::impulse(40000);
    process_delay(p, b.l.data(), b.r.data(), b.frames(), kRate, s);
    // The echo lands at the line length of 16384 instead of at 48000.
    EXPECT_EQ(test::first_above(b.l, 0.0f), 16384);
}

TEST(Delay, UnpreparedStatePassesAudio) {
    DelayState s;
    Stereo b = test::noise(100, 0.5f);
    const Stereo in = b;
    // A state that was never prepared leaves the audio as it was.
    process_delay(DelayEffect{}, b.l.data(), b.r.data(), b.frames(), kRate, s);
    EXPECT_EQ(b.l, in.l);
}

// ---- De-click ----

struct ClickCase {
    const char* name;
    float click;
    float sensitivity, strength;
    float repaired;  // the click's value afterwards
};

TEST(DeClick, Thresholds) {
    // A lone sample in silence: median 0, mad 0, so it is a click when above 0.02.
    const ClickCase cases[] = {
        {"0.9 at strength 1", 0.9f, 5, 1, 0.0f},      {"0.9 at strength 0.5", 0.9f, 5, 0.5f, 0.45f},
        {"0.025 is above 0.02", 0.025f, 5, 1, 0.0f}, {"0.015 is below 0.02", 0.015f, 5, 1, 0.015f},
        {"strength 3 acts as 1", 0.9f, 5, 3, 0.0f},   {"sensitivity 20 acts as 10", 0.9f, 20, 1, 0.0f},
    };
    for (const auto& c : cases) {
        std::vector<float> x(32, 0.0f);
        x[10] = c.click;
        deClickChannel(x.data(), static_cast<int>(x.size()), c.sensitivity, c.strength);
        EXPECT_FLOAT_EQ(x[10], c.repaired) << c.name;
        for (size_t i = 0; i < x.size(); ++i)
            if (i != 10) {
                EXPECT_EQ(x[i], 0.0f) << c.name << " at " << i;
            }
    }
}

// At frame 11 the window holds 0.9, so its median is 0, its mad is 0.9 / 6 = 0.15 and 0.5 stays
// below 0.56. At frame 10 the mad is 0.5 / 6, so 0.9 is well above the threshold of about 0.32.
TEST(DeClick, NeighboursOfAClickStayAndDecisionsReadTheInput) {
    // Next to 0.9 the neighbourhood's mad is 0.15, so the threshold is 0.56 at sensitivity 5:
    // 0.5 beside the click is no click, while 0.9 is.
    std::vector<float> x(32, 0.0f);
    x[10] = 0.9f;
    x[11] = 0.5f;
    deClickChannel(x.data(), 32, 5, 1);
    EXPECT_FLOAT_EQ(x[10], 0.25f);  // mean of its neighbours 0 and 0.5
    // Frame 11 is judged from the input, where frame 10 is still 0.9, not from the repaired 0.25.
    EXPECT_FLOAT_EQ(x[11], 0.5f);
}

// The repair as first described: a copy of the block, and a median by sorting seven copies.
void reference_de_click(std::vector<float>& x, float sensitivity, float strength) {
    const int n = static_cast<int>(x.size());
    // Blocks shorter than the seven-sample window are left as they are.
    if (n < 7) return;
    const std::vector<float> copy = x;
    const float k = std::max((11.0f - std::clamp(sensitivity, 0.0f, 10.0f)) * 0.6f, 0.4f);
    const float st = std::clamp(strength, 0.0f, 1.0f);
    // Only frames with three neighbours on each side are checked, so the first three and last
    // three frames never change.
    for (int i = 3; i <= n - 4; ++i) {
        std::vector<float> w(copy.begin() + i - 3, copy.begin() + i + 4);
        std::sort(w.begin(), w.end());
        const float med = w[3];
        float mad = 0.0f;
        for (int t : {-3, -2, -1, 1, 2, 3}) mad += std::fabs(copy[i + t] - med);
        mad /= 6.0f;
        // The threshold floors the mad at 1e-6 and adds 0.02, so flat silence does not mark every
        // tiny sample. The repair blends the neighbours' mean with the input by strength, reading
        // both from the copy.
        if (std::fabs(copy[i] - med) > std::max(mad, 1e-6f) * k + 0.02f)
            x[i] = st * (copy[i - 1] + copy[i + 1]) / 2.0f + (1.0f - st) * copy[i];
    }
}

TEST(DeClick, MatchesTheRepairOfACopiedBlock) {
    // Noise with clicks, some of them side by side, at several sensitivities and strengths.
    for (float sensitivity : {0.0f, 5.0f, 10.0f}) {
        for (float strength : {1.0f, 0.4f}) {
            Stereo b = test::noise(3000, 0.1f, 11);
            // Clicks every 97 frames alternate between 0.8 and -0.7. Starting at frame 50 and
            // every 301 frames after, a frame is copied to the next one to make pairs of clicks
            // side by side.
            for (int i = 5; i < 3000; i += 97) b.l[i] = (i % 2 ? 0.8f : -0.7f);
            for (int i = 50; i < 3000; i += 301) b.l[i + 1] = b.l[i];
            const std::vector<float> input = b.l;
            std::vector<float> expected = b.l;
            reference_de_click(expected, sensitivity, strength);
            deClickChannel(b.l.data(), b.frames(), sensitivity, strength);
            // The result must equal the reference exactly, not just closely.
            EXPECT_EQ(b.l, expected) << sensitivity << " " << strength;
            EXPECT_NE(b.l, input) << "nothing was repaired";
        }
    }
}

TEST(DeClick, EdgesShortBlocksAndZeroStrengthStay) {
    // Six samples are fewer than the window needs, so the click stays.
    std::vector<float> six = {0, 0, 0.9f, 0, 0, 0};
    deClickChannel(six.data(), 6, 5, 1);
    EXPECT_FLOAT_EQ(six[2], 0.9f);

    std::vector<float> edge(16, 0.0f);
    edge[2] = 0.9f;
    // Frames 2 and 13 lie in the three-frame margins of a 16-frame block, so neither is checked.
    edge[13] = 0.9f;
    deClickChannel(edge.data(), 16, 5, 1);
    EXPECT_FLOAT_EQ(edge[2], 0.9f);
    EXPECT_FLOAT_EQ(edge[13], 0.9f);

    DeClickEffect off;
    // Strength 0 blends none of the neighbours' mean into the click, so 0.9 stays.
    off.strength = 0.0f;
    Stereo b(16);
    b.l[8] = 0.9f;
    process_de_click(off, b.l.data(), b.r.data(), b.frames());
    EXPECT_FLOAT_EQ(b.l[8], 0.9f);
}

}  // namespace
}  // namespace ks
