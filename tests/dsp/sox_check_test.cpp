// An independent check: sox applies the same gain, peaking EQ band and delay to the same noise
// as our processors, and the results agree: gain and delay to 1e-6 (sox keeps 32-bit integer
// samples), the EQ band to -80 dB of the signal (see there). sox's equalizer is the same
// cookbook peaking biquad in double precision; its delay is a plain sample shift.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/tone_processors.h"
#include "tests/dsp/dsp_test_util.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;
constexpr char kSox[] = "/usr/bin/sox";

std::string interleaved_bytes(const Stereo& s) {
    std::vector<float> v;
    for (int i = 0; i < s.frames(); ++i) {
        v.push_back(s.l[i]);
        v.push_back(s.r[i]);
    }
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

Stereo from_interleaved(const std::string& bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    Stereo s(v.size() / 2);
    for (size_t i = 0; i < v.size() / 2; ++i) {
        s.l[i] = v[2 * i];
        s.r[i] = v[2 * i + 1];
    }
    return s;
}

// `in` through sox with the given effect arguments: raw 32-bit float stereo both ways, no dither.
Stereo through_sox(const Stereo& in, const std::vector<std::string>& effect) {
    test::TempDir dir;
    test::write_file(dir.file("in.f32"), interleaved_bytes(in));
    const std::vector<std::string> format = {"-t", "raw", "-e", "floating-point", "-b", "32", "-c", "2",
                                             "-r", std::to_string(kRate)};
    std::vector<std::string> argv = {kSox, "-D", "-q"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(dir.file("in.f32"));
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(dir.file("out.f32"));
    argv.insert(argv.end(), effect.begin(), effect.end());
    test::Process sox(argv);
    const auto status = sox.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << sox.err();
    return from_interleaved(test::read_file(dir.file("out.f32")));
}

float max_difference(const Stereo& a, const Stereo& b, int frames) {
    float d = 0.0f;
    for (int i = 0; i < frames; ++i) d = std::max({d, std::fabs(a.l[i] - b.l[i]), std::fabs(a.r[i] - b.r[i])});
    return d;
}

double error_rms(const Stereo& a, const Stereo& b) {
    double sum = 0;
    for (int i = 0; i < a.frames(); ++i) {
        sum += double(a.l[i] - b.l[i]) * (a.l[i] - b.l[i]);
        sum += double(a.r[i] - b.r[i]) * (a.r[i] - b.r[i]);
    }
    return std::sqrt(sum / (2.0 * a.frames()));
}

// Noise at a level that leaves headroom for a 6 dB boost: sox's integer samples clip at 1.
const Stereo& noise() {
    static const Stereo n = test::noise(kRate, 0.25f, 42);
    return n;
}

TEST(SoxCheck, GainAgrees) {
    Stereo ours = noise();
    process_gain(-6.0f, ours.l.data(), ours.r.data(), ours.frames());
    const Stereo theirs = through_sox(noise(), {"gain", "-6"});
    ASSERT_EQ(theirs.frames(), ours.frames());
    EXPECT_LT(max_difference(ours, theirs, ours.frames()), 1e-6f);
}

TEST(SoxCheck, PeakingBandAgrees) {
    // Our sections keep single-precision histories, sox's double ones. The difference grows as
    // the poles near the unit circle (low, narrow bands): at 120 Hz, q 2 it is about -84 dB of
    // the signal, at 1 kHz about -115 dB. Bound: the error's RMS at most -80 dB of the signal's,
    // and no sample off by more than 1e-4.
    struct Case {
        float hz, q, gain_db;
    } cases[] = {{1000, 0.7f, 6}, {120, 2.0f, -9}, {9000, 1.0f, 4}};
    for (const auto& c : cases) {
        ParametricEQEffect p;
        p.bands = {EQBand{eq_band_type::peak, c.hz, c.gain_db, c.q}};
        EqState s;
        s.prepare(p);
        Stereo ours = noise();
        process_parametric_eq(p, ours.l.data(), ours.r.data(), ours.frames(), kRate, s);
        const Stereo theirs = through_sox(noise(), {"equalizer", std::to_string(c.hz), std::to_string(c.q) + "q",
                                                    std::to_string(c.gain_db)});
        ASSERT_EQ(theirs.frames(), ours.frames());
        EXPECT_LT(max_difference(ours, theirs, ours.frames()), 1e-4f) << c.hz << " Hz";
        EXPECT_LT(error_rms(ours, theirs) / test::rms_of(ours.l), 1e-4) << c.hz << " Hz";
    }
}

TEST(SoxCheck, DelayAgrees) {
    DelayEffect p;
    p.time_ms = 10.0f;
    p.feedback = 0.0f;
    p.mix = 1.0f;
    DelayState s;
    s.prepare(kRate);
    Stereo ours = noise();
    process_delay(p, ours.l.data(), ours.r.data(), ours.frames(), kRate, s);
    const Stereo theirs = through_sox(noise(), {"delay", "0.010", "0.010"});
    ASSERT_EQ(theirs.frames(), ours.frames() + 480);  // sox also plays out the delayed tail
    EXPECT_LT(max_difference(ours, theirs, ours.frames()), 1e-6f);
}

}  // namespace
}  // namespace ks
