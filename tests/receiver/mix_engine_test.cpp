/*
 * Checks the receiver's mixing path: the pan and gain law, how channel placements are clamped, how
 * MixEngine renders the sources registered in a MixControl into interleaved output, and how
 * resample_read converts a ring's rate in fixed blocks. The Mix fixture wires one RealtimeEpoch,
 * MixControl, StreamStats and MixEngine, all set to the same rate and channel count. A test adds
 * sources to the control and writes float samples into each source's ring as raw bytes. It then
 * renders a plan taken from the control inside an epoch section. Rendering starts from a buffer
 * filled with 123.0f, so any sample the engine leaves unwritten shows up in the comparisons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "receiver/mix_engine.h"

namespace {

struct Mix {
    ks::RealtimeEpoch epoch;
    // Members are built in declaration order, so epoch must stay above control, which takes it in
    // its constructor.
    ks::MixControl control{epoch};
    ks::StreamStats stats;
    ks::MixEngine engine;
    // Engine and control get the same rate and channel count, so the plans the control hands out
    // match the layout the engine renders.
    explicit Mix(uint8_t channels, uint32_t rate = 48000) {
        engine.configure(rate, channels);
        control.configure(rate, channels);
    }

    // The source UUID is all zero except its last byte, so id alone tells sources apart; prefill
    // defaults to 500 ms, and the source is given the engine's mix rate alongside its own rate.
    ks::Source& add(uint8_t id, uint8_t channels, uint32_t rate = 48000, unsigned prefill_ms = 500) {
        ks::KSPackedUuid u{};
        u[15] = id;
        auto s = std::make_shared<ks::Source>(u, channels, rate, prefill_ms, engine.mix_rate());
        EXPECT_TRUE(control.add_source(s));
        return *s;
    }
    // Samples go in at 4 bytes per float; the assertion fails the test if the ring took fewer
    // bytes than offered.
    static void push(ks::Source& s, const std::vector<float>& samples) {
        ASSERT_EQ(s.ring->write(reinterpret_cast<const uint8_t*>(samples.data()),
                                static_cast<uint32_t>(samples.size() * 4)),
                  samples.size() * 4);
    }
    // Master gain 0x4000 is unity, as the PanGains table shows, and delivered, when given,
    // receives the engine's return value; the plan is taken and rendered while an epoch Section is
    // held.
    std::vector<float> render(uint32_t frames, uint16_t master_gain = 0x4000, bool muted = false,
                              bool* delivered = nullptr) {
        std::vector<float> out(frames * engine.mix_channels(), 123.0f);
        ks::RealtimeEpoch::Section section(epoch);
        bool d = engine.render(control.plan(), out.data(), frames, stats, master_gain, muted);
        if (delivered) *delivered = d;
        return out;
    }
};

// Interleaved stereo frames whose left sample is (f + 1) / 64 and right sample -(f + 1) / 128.
std::vector<float> stereo_block(uint32_t frames) {
    std::vector<float> v;
    for (uint32_t f = 0; f < frames; ++f) {
        v.push_back(static_cast<float>(f + 1) / 64.0f);
        v.push_back(-static_cast<float>(f + 1) / 128.0f);
    }
    return v;
}

// In these rows each side is gain / 0x4000, and pan lowers at most one side: below centre 0x8000
// the right is scaled by pan / 0x8000 (0x4000 gives 0.5), above it the left by (0xFFFF - pan) /
// 0x8000 (0xC000 gives 0x3FFF / 0x8000 = 16383 / 32768); gain 0x8000 gives 2.0, so gains above
// unity pass through.
TEST(PanGains, Table) {
    struct Case {
        uint16_t gain, pan;
        float left, right;
    } cases[] = {
        {0x4000, 0x8000, 1.0f, 1.0f},
        {0x4000, 0x0000, 1.0f, 0.0f},
        {0x4000, 0xFFFF, 0.0f, 1.0f},
        {0x4000, 0x4000, 1.0f, 0.5f},
        {0x4000, 0xC000, 16383.0f / 32768.0f, 1.0f},
        {0x4000, 0x7FFF, 1.0f, 32767.0f / 32768.0f},
        {0x2000, 0x8000, 0.5f, 0.5f},
        {0x7FFF, 0x8000, 32767.0f / 16384.0f, 32767.0f / 16384.0f},
        {0x0000, 0x0000, 0.0f, 0.0f},
        {0x8000, 0x4000, 2.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ks::PanGains g = ks::pan_gains(c.gain, c.pan);
        EXPECT_FLOAT_EQ(g.left, c.left) << std::hex << c.gain << " " << c.pan;
        EXPECT_FLOAT_EQ(g.right, c.right) << std::hex << c.gain << " " << c.pan;
    }
}

// An output of -1 stays -1, and any other output index is clamped to mix_channels - 1 (7 in a
// stereo mix becomes 1, 3 in a mono mix becomes 0); a source channel is likewise clamped to
// source_channels - 1.
TEST(PlacementClamps, Table) {
    struct Out {
        int out_channel, mix_channels, expected;
    } outs[] = {{-1, 2, -1}, {0, 2, 0}, {1, 2, 1}, {2, 2, 1}, {7, 2, 1}, {5, 8, 5}, {0, 1, 0}, {3, 1, 0}, {-1, 1, -1}};
    for (const Out& c : outs) EXPECT_EQ(ks::placement_output(c.out_channel, c.mix_channels), c.expected);
    struct In {
        int channel, source_channels, expected;
    } ins[] = {{0, 2, 0}, {1, 2, 1}, {5, 2, 1}, {0, 1, 0}, {3, 1, 0}, {6, 8, 6}};
    for (const In& c : ins) EXPECT_EQ(ks::placement_input(c.channel, c.source_channels), c.expected);
}

// At unity gain and centre pan the output equals the input bit for bit. Meters hold the largest
// magnitude per side, and the last frame is the loudest: 480 / 64 = 7.5 on the left and |-480 /
// 128| = 3.75 on the right, so negative samples are metered by absolute value.
TEST(MixEngine, UnityStereoSourceIsCopiedExactly) {
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    auto in = stereo_block(480);
    m.push(s, in);
    bool delivered = false;
    auto out = m.render(480, 0x4000, false, &delivered);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(out, in);
    EXPECT_FLOAT_EQ(s.level_l.load(), 480.0f / 64.0f);
    EXPECT_FLOAT_EQ(s.level_r.load(), 480.0f / 128.0f);
    EXPECT_FLOAT_EQ(m.stats.out_peak_l.load(), 480.0f / 64.0f);
    EXPECT_FLOAT_EQ(m.stats.out_peak_r.load(), 480.0f / 128.0f);
}

// Each placement is {source channel, output channel}. Per these cases, -1 as the source channel
// takes the whole sender, down-mixed to (l + r) / 2 when it lands on one output, and -1 as the
// output uses the panned main mix. A case's expect function maps one input frame to the wanted
// output frame.
TEST(MixEngine, PlacementsPansAndMixLayouts) {
    struct Case {
        const char* what;
        uint8_t mix_channels;
        uint16_t pan;
        std::vector<ks::Source::Placement> placements;
        // expected output for an input frame (l, r), per output channel
        std::vector<float> (*expect)(float l, float r);
    } cases[] = {
        {"pan fully left", 2, 0x0000, {{-1, -1}}, [](float l, float) { return std::vector<float>{l, 0.0f}; }},
        {"pan fully right", 2, 0xFFFF, {{-1, -1}}, [](float, float r) { return std::vector<float>{0.0f, r}; }},
        {"channel 1 to output 0", 2, 0x8000, {{1, 0}}, [](float, float r) { return std::vector<float>{r, 0.0f}; }},
        {"channel 5 to output 7, both clamped", 2, 0x8000, {{5, 7}},
         [](float, float r) { return std::vector<float>{0.0f, r}; }},
        {"mono mix", 1, 0x8000, {{-1, -1}}, [](float l, float r) { return std::vector<float>{(l + r) * 0.5f}; }},
        {"whole sender to one output", 4, 0x8000, {{-1, 2}},
         [](float l, float r) { return std::vector<float>{0.0f, 0.0f, (l + r) * 0.5f, 0.0f}; }},
        {"two placements", 4, 0x8000, {{0, 3}, {-1, -1}},
         [](float l, float r) { return std::vector<float>{l, r, 0.0f, l}; }},
        {"no assignment means the main mix", 2, 0x8000, {}, [](float l, float r) { return std::vector<float>{l, r}; }},
    };
    for (const Case& c : cases) {
        Mix m(c.mix_channels);
        ks::Source& s = m.add(1, 2);
        s.pan = c.pan;
        // An empty list leaves the source without an assignment, which the last case shows plays
        // into the main mix like {-1, -1}.
        if (!c.placements.empty()) m.control.set_assignment({{{0, 4464}, c.placements}});
        auto in = stereo_block(64);
        m.push(s, in);
        auto out = m.render(64);
        for (uint32_t f = 0; f < 64; ++f) {
            auto want = c.expect(in[f * 2], in[f * 2 + 1]);
            for (uint32_t ch = 0; ch < c.mix_channels; ++ch) {
                ASSERT_FLOAT_EQ(out[f * c.mix_channels + ch], want[ch]) << c.what << " frame " << f << " ch " << ch;
            }
        }
    }
}

// The mono source at unity feeds both sides, and the stereo one is halved by gain 0x2000. Frame 0
// is 0.25 + 0.5 x 0.5 = 0.5 on the left and 0.25 - 0.5 x 0.5 = 0 on the right; frame 1 is 0.5 +
// 1.0 x 0.5 = 1.0 on both.
TEST(MixEngine, MonoSourceFeedsBothSidesAndSourcesAdd) {
    Mix m(2);
    ks::Source& mono = m.add(1, 1);
    ks::Source& stereo = m.add(2, 2);
    stereo.gain = 0x2000;
    m.push(mono, {0.25f, 0.5f});
    m.push(stereo, {0.5f, -0.5f, 1.0f, 1.0f});
    auto out = m.render(2);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 1.0f, 1.0f}));
}

TEST(MixEngine, MasterGainMuteAndMeters) {
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    m.push(s, {0.5f, -1.0f, 0.25f, 0.5f});
    EXPECT_EQ(m.render(2, 0x2000), (std::vector<float>{0.25f, -0.5f, 0.125f, 0.25f}));
    // Output peaks follow master gain: 0x2000 halves -1.0 to -0.5, so the right peak is 0.5;
    // exchange clears both peaks so the next render's values stand alone.
    EXPECT_FLOAT_EQ(m.stats.out_peak_l.exchange(0.0f), 0.25f);
    EXPECT_FLOAT_EQ(m.stats.out_peak_r.exchange(0.0f), 0.5f);

    // Mute zeroes the output but still counts as delivered, and the peaks are those of the signal
    // at master gain 0x4000, not of the silence.
    m.push(s, {0.5f, -1.0f});
    bool delivered = false;
    EXPECT_EQ(m.render(1, 0x4000, true, &delivered), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(delivered);
    EXPECT_FLOAT_EQ(m.stats.out_peak_l.load(), 0.5f);  // the meters still see the signal
    EXPECT_FLOAT_EQ(m.stats.out_peak_r.load(), 1.0f);
}

TEST(MixEngine, EmptyRingsGiveSilenceAndLeaveMetersAlone) {
    Mix none(2);
    bool delivered = true;
    // With no sources the engine returns false, yet it still writes zeros over the 123.0f fill.
    EXPECT_EQ(none.render(4, 0x4000, false, &delivered), std::vector<float>(8, 0.0f));
    EXPECT_FALSE(delivered);

    // A registered source with an empty ring also gives silence and false, and neither the output
    // peak nor the source level is touched, so the preset values survive.
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    m.stats.out_peak_l = 0.7f;
    s.level_l = 0.5f;
    EXPECT_EQ(m.render(4, 0x4000, false, &delivered), std::vector<float>(8, 0.0f));
    EXPECT_FALSE(delivered);
    EXPECT_FLOAT_EQ(m.stats.out_peak_l.load(), 0.7f);
    EXPECT_FLOAT_EQ(s.level_l.load(), 0.5f);
}

TEST(MixEngine, UnderrunContributesWhatArrivedFromTheFirstFrame) {
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    m.push(s, {0.5f, 0.5f, 0.25f, 0.25f});
    // Two frames arrive for a four-frame request: they play at the start of the block, and the
    // remaining frames are zero rather than the padding coming first.
    EXPECT_EQ(m.render(4), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0, 0, 0, 0}));
    // Held meter decays by 0.8 per block when the source brings less.
    m.push(s, {0.1f, 0.1f});
    m.render(1);
    // After the first render level_l is 0.5; the new block's 0.1 is below 0.5 x 0.8 = 0.4, so the
    // decayed value wins.
    EXPECT_FLOAT_EQ(s.level_l.load(), 0.4f);
}

// A muted source is drained as if it played, so unmuting plays what arrives then, not what
// arrived while it was muted.
TEST(MixEngine, MutedSourceIsDrainedAndUnmutesLive) {
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    s.muted = true;
    m.push(s, stereo_block(8));
    bool delivered = true;
    EXPECT_EQ(m.render(8, 0x4000, false, &delivered), std::vector<float>(16, 0.0f));
    EXPECT_FALSE(delivered) << "nothing heard: recordings and the stream are not fed";
    // The eight muted frames leave the ring empty; doubling the next block tells live samples
    // apart from any that could have been held back.
    EXPECT_EQ(s.ring->fill(), 0u);
    s.muted = false;
    std::vector<float> live = stereo_block(8);
    for (float& v : live) v *= 2.0f;
    m.push(s, live);
    EXPECT_EQ(m.render(8), live);
}

// Source samples equal their frame index (negated on the right), so each output sample reads back
// as the fractional source position it was interpolated at. At 44100 to 48000, one 480-frame block
// covers 480 x 44100 / 48000 = 441 source frames exactly, so the phase returns to 0 after every
// block; tmp has room for 446 stereo frames.
TEST(Resample, TakesExactly441FramesPer480FrameBlockFrom44100To48000) {
    ks::SourceRing ring(44100 * 2 * 4 * 2, 8);
    std::vector<float> src;
    for (int f = 0; f < 44100 + 1000; ++f) {
        src.push_back(static_cast<float>(f));
        src.push_back(-static_cast<float>(f));
    }
    ring.write(reinterpret_cast<uint8_t*>(src.data()), static_cast<uint32_t>(src.size() * 4));
    uint64_t phase = 0;
    std::vector<float> prev(2), tmp(446 * 2), out(480 * 2);
    uint32_t taken = 0;
    for (int block = 0; block < 100; ++block) {
        ks::ResampleResult r = ks::resample_read(ring, 2, 44100, 48000, 480, phase, prev, tmp, out.data());
        ASSERT_EQ(r.frames_out, 480u);
        ASSERT_EQ(r.frames_taken, 441u);
        ASSERT_GE(r.bytes_read, 443u * 8);
        ASSERT_EQ(phase, 0u);
        // Output frame i sits at source position i x 0.91875 - 1 (one frame of lag).
        const double base = taken;
        for (int i = 0; i < 480; i += 37) {
            double expect = base + i * 44100.0 / 48000.0 - 1.0;
            // Positions before frame 0 read as silence, and the tolerance grows with the expected
            // value as indices get large.
            ASSERT_NEAR(out[i * 2], expect < 0 ? 0.0 : expect, 1e-3 * (1 + expect)) << block << " " << i;
            ASSERT_NEAR(out[i * 2 + 1], expect < 0 ? 0.0 : -expect, 1e-3 * (1 + expect));
        }
        taken += r.frames_taken;
    }
    // 100 blocks x 441 = 44100 frames taken, which leaves the extra 1000 frames, at 8 bytes each,
    // in the ring.
    EXPECT_EQ(taken, 44100u);  // one second of blocks takes one second of the source
    EXPECT_EQ(ring.fill(), 1000u * 8);
}

// 256 output frames cover 235.2 source frames: the fraction carries into the next block, and the
// blocks join without a step.
TEST(Resample, PhaseCarriesAcrossBlocksThatEndBetweenSourceFrames) {
    // 256 x 44100 / 48000 = 235.2, so blocks end between source frames. The running total taken
    // must equal the floor of produced x 44100 / 48000 after every block: 235 after one block,
    // 1176 after five, where the fraction comes back to a whole frame. The phase must also be
    // nonzero at least once.
    const int source_frames = 44100 * 2;
    ks::SourceRing ring(static_cast<uint32_t>(source_frames) * 4 * 2, 4);
    std::vector<float> src(source_frames);
    for (int f = 0; f < source_frames; ++f) src[f] = static_cast<float>(f);
    ASSERT_EQ(ring.write(reinterpret_cast<uint8_t*>(src.data()), static_cast<uint32_t>(src.size() * 4)),
              src.size() * 4);
    uint64_t phase = 0;
    std::vector<float> prev(1), tmp(240), out(256);
    uint64_t produced = 0, taken = 0;
    bool phase_carried = false;
    for (int block = 0; block < 300; ++block) {
        ks::ResampleResult r = ks::resample_read(ring, 1, 44100, 48000, 256, phase, prev, tmp, out.data());
        ASSERT_EQ(r.frames_out, 256u) << block;
        phase_carried = phase_carried || phase != 0;
        for (uint64_t i = 0; i < 256; ++i) {
            // Output frame j sits at source position j x 44100/48000 - 1 (one frame of lag).
            double expect = static_cast<double>(produced + i) * 44100.0 / 48000.0 - 1.0;
            ASSERT_NEAR(out[i], expect < 0 ? 0.0 : expect, 1e-2) << "block " << block << " frame " << i;
        }
        produced += 256;
        taken += r.frames_taken;
        ASSERT_EQ(taken, produced * 44100 / 48000) << block;
    }
    EXPECT_TRUE(phase_carried);
}

TEST(Resample, DownsamplingAndUnderrun) {
    ks::SourceRing ring(1 << 16, 4);
    std::vector<float> src(2000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    ring.write(reinterpret_cast<uint8_t*>(src.data()), 2000 * 4);
    uint64_t phase = 0;
    std::vector<float> prev(1), tmp(484), out(441);
    uint32_t total = 0;
    // Going down, 441 output frames cover 480 source frames, so four blocks take 1920 of the 2000
    // written and leave the phase at 0.
    for (int block = 0; block < 4; ++block) {
        ks::ResampleResult r = ks::resample_read(ring, 1, 48000, 44100, 441, phase, prev, tmp, out.data());
        ASSERT_EQ(r.frames_out, 441u);
        total += r.frames_taken;
    }
    EXPECT_EQ(total, 1920u);
    EXPECT_EQ(phase, 0u);
    // 80 frames left: a block produces what they cover and gives up no more than the ring held.
    ks::ResampleResult r = ks::resample_read(ring, 1, 48000, 44100, 441, phase, prev, tmp, out.data());
    EXPECT_GT(r.frames_out, 0u);
    EXPECT_LT(r.frames_out, 441u);
    EXPECT_EQ(r.frames_taken, 80u);
    EXPECT_EQ(ring.fill(), 0u);
    // prev keeps the last source sample read, 1999, which is the final value written.
    EXPECT_FLOAT_EQ(prev[0], 1999.0f);
    // With the ring empty, a call produces nothing and reads nothing.
    r = ks::resample_read(ring, 1, 48000, 44100, 441, phase, prev, tmp, out.data());
    EXPECT_EQ(r.frames_out, 0u);
    EXPECT_EQ(r.bytes_read, 0u);
}

// Working space smaller than a block reaches caps what a block takes; it never grows.
TEST(Resample, NeverGrowsItsWorkingSpace) {
    ks::SourceRing ring(1 << 16, 4);
    std::vector<float> src(2000, 0.5f);
    ring.write(reinterpret_cast<uint8_t*>(src.data()), 2000 * 4);
    uint64_t phase = 0;
    // tmp holds 100 mono samples, so one call reads at most 100 frames (400 bytes) and can produce
    // only part of the 441 frames asked, while tmp keeps the size it was given.
    std::vector<float> prev(1), tmp(100), out(441);
    ks::ResampleResult r = ks::resample_read(ring, 1, 48000, 44100, 441, phase, prev, tmp, out.data());
    EXPECT_EQ(tmp.size(), 100u);
    EXPECT_EQ(r.bytes_read, 400u);
    EXPECT_LE(r.frames_taken, 100u);
    EXPECT_GT(r.frames_out, 0u);
    EXPECT_LT(r.frames_out, 441u);
}

// Blocks are rendered in pieces of at most kRenderChunkFrames; a longer request is the caller's
// to split, and the engine never writes past the piece.
TEST(MixEngine, RendersAtMostOneChunk) {
    Mix m(2);
    ks::Source& s = m.add(1, 2);
    m.push(s, stereo_block(ks::kRenderChunkFrames + 10));
    std::vector<float> out((ks::kRenderChunkFrames + 10) * 2, 7.0f);
    ks::RealtimeEpoch::Section section(m.epoch);
    // Asked for kRenderChunkFrames + 10 frames, the engine still reports delivery but renders only
    // the first chunk. The last written frame, index kRenderChunkFrames - 1, holds (f + 1) / 64,
    // and the next one keeps the 7.0f fill. The 10 unread frames (80 bytes) stay in the ring.
    EXPECT_TRUE(m.engine.render(m.control.plan(), out.data(), ks::kRenderChunkFrames + 10, m.stats, 0x4000, false));
    EXPECT_EQ(out[(ks::kRenderChunkFrames - 1) * 2], static_cast<float>(ks::kRenderChunkFrames) / 64.0f);
    EXPECT_EQ(out[ks::kRenderChunkFrames * 2], 7.0f);
    EXPECT_EQ(s.ring->fill(), 10u * 8);
}

TEST(MixEngine, ResampledSourceIsMixedAtTheMixRate) {
    // 882 source frames at 44100 are exactly two 480-frame blocks at 48000, 441 frames each. The
    // first output frame sits one source frame before the stream, so it reads silence, while the
    // end of the block is the full constant value. The second block must hold only the constant
    // values, so the one-frame lag does not reappear at the join.
    Mix m(2, 48000);
    ks::Source& s = m.add(1, 2, 44100);
    std::vector<float> in;
    for (int f = 0; f < 882; ++f) {
        in.push_back(0.5f);
        in.push_back(0.25f);
    }
    m.push(s, in);
    auto out = m.render(480);
    EXPECT_FLOAT_EQ(out[0], 0.0f);  // frame -1 is the silence before the stream
    EXPECT_FLOAT_EQ(out[2 * 479], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 479 + 1], 0.25f);
    EXPECT_EQ(s.ring->fill(), (882u - 441u) * 8);
    out = m.render(480);
    for (float v : out) ASSERT_TRUE(v == 0.5f || v == 0.25f);
}

}  // namespace
