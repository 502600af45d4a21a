/*
 * Tests ks::AACEncoder and its ADTS helpers: the sampling-index lookup, the seven-byte header
 * written before each packet, the refusal of formats ADTS cannot carry, and how encode keeps
 * partial 1024-sample frames until the rest arrives. It also covers round trips through ffmpeg at
 * several channel counts. Tests that encode first load the ffmpeg libraries from the default
 * places. Output is checked by walking the ADTS length fields with adts_frame_offsets, then by
 * probing and decoding with the ffmpeg tools and measuring the tones that come back.
 */
#include "audio/aac_encoder.h"

#include <gtest/gtest.h>

#include "audio/ffmpeg_loader.h"
#include "tests/audio/aac/aac_test_util.h"

namespace {

using ks::test::adts_frame_offsets;

// An empty folder means the default search places; the loader's error text is shown when none of
// them works.
void load_ffmpeg() {
    std::string error;
    ASSERT_TRUE(ks::ffmpeg::ffmpeg_load("", &error)) << error;
}

TEST(AdtsHeader, SamplingIndexFollowsTheAdtsTable) {
    // The thirteen rates are listed in table order, so index i is the expected value. Any other
    // rate, even one close to a listed rate, gives -1.
    const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(ks::adts_sampling_index(rates[i]), i) << rates[i];
    for (uint32_t bad : {0u, 50000u, 192000u, 44000u}) EXPECT_EQ(ks::adts_sampling_index(bad), -1) << bad;
}

TEST(AdtsHeader, Bytes) {
    struct Case {
        size_t packet;
        uint32_t rate;
        uint8_t channel_config;
        std::array<uint8_t, 7> bytes;
    };
    // Per the trailing comments, the frame length is the packet size plus the seven header bytes:
    // 100 gives 107, and 8184 gives 8191, the largest the length field holds.
    const Case cases[] = {
        {371, 48000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},
        {100, 44100, 1, {0xFF, 0xF1, 0x50, 0x40, 0x0D, 0x7F, 0xFC}},   // L = 107
        {8184, 48000, 2, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},  // L = 8191, the largest
        {0, 7350, 6, {0xFF, 0xF1, 0x71, 0x80, 0x00, 0xFF, 0xFC}},      // L = 7, channel config 6
        {2041, 96000, 7, {0xFF, 0xF1, 0x41, 0xC1, 0x00, 0x1F, 0xFC}},  // L = 2048, config bit 2 in byte 2
        {200, 48000, 0, {0xFF, 0xF1, 0x4C, 0x00, 0x19, 0xFF, 0xFC}},   // config 0: the frame describes itself
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 7> out{};
        // The index comes from adts_sampling_index, so this also checks that the two helpers agree
        // for these rates.
        ks::write_adts_header(out.data(), c.packet, ks::adts_sampling_index(c.rate), c.channel_config);
        EXPECT_EQ(out, c.bytes) << c.packet << " bytes at " << c.rate << " Hz, configuration " << int{c.channel_config};
    }
}

TEST(AacEncoder, InitRefusesRatesAndChannelCountsAdtsCannotCarry) {
    struct Case {
        uint32_t rate;
        uint8_t channels;
        std::string message;
    };
    // The messages are compared whole, trailing newline included, because init writes them to
    // stderr.
    const Case cases[] = {
        {50000, 2, "AAC encoder: unsupported sample rate 50000 Hz (must be one of 7350..96000)\n"},
        {48000, 0, "AAC encoder: unsupported channel count 0 (must be 1..7)\n"},
        {48000, 8, "AAC encoder: unsupported channel count 8 (must be 1..7)\n"},
    };
    for (const Case& c : cases) {
        ks::AACEncoder enc;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(enc.init(c.rate, c.channels));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // After a failed init, encode still accepts input and returns nothing rather than failing.
        EXPECT_FALSE(enc.initialised());
        std::vector<int16_t> pcm(4096 * 2);
        EXPECT_TRUE(enc.encode(pcm.data(), 4096).empty());
    }
}

TEST(AacEncoder, PartialFramesWaitForTheRest) {
    load_ffmpeg();
    ks::AACEncoder enc;
    ASSERT_TRUE(enc.init(48000, 2));
    ASSERT_EQ(enc.frame_size(), 1024);
    // One second of 1000 Hz stereo at half scale. 1000 frames are fewer than the 1024-frame frame
    // size, so nothing comes out and all 1000 are held.
    auto pcm = ks::test::make_tones(48000, {1000, 1000}, {0.5, 0.5}, 48000);
    EXPECT_TRUE(enc.encode(pcm.data(), 1000).empty());
    EXPECT_EQ(enc.pending_frames(), 1000u);
    std::vector<uint8_t> all;
    size_t fed = 1000;
    auto feed = [&](size_t frames) {
        auto out = enc.encode(pcm.data() + fed * 2, static_cast<uint32_t>(frames));
        all.insert(all.end(), out.begin(), out.end());
        fed += frames;
    };
    // 24 more frames complete the first 1024-frame frame, leaving none pending, though the encoder
    // may still hold that frame back as look-ahead.
    feed(24);
    EXPECT_EQ(enc.pending_frames(), 0u);
    while (fed + 300 <= 48000 && all.empty()) feed(300);
    ASSERT_FALSE(all.empty()) << "no packet after " << fed << " frames";
    EXPECT_FALSE(adts_frame_offsets(all).empty());
    // Whole frames go to the encoder and only the remainder waits: after 1024 + 300k frames, fed %
    // 1024 are pending.
    EXPECT_EQ(enc.pending_frames(), fed % 1024);
}

TEST(AacEncoder, OneCallReturnsEveryReleasedPacketInOrder) {
    load_ffmpeg();
    ks::AACEncoder enc;
    ASSERT_TRUE(enc.init(48000, 2));
    // Ten whole frames plus 100; the 100 must stay pending.
    auto pcm = ks::test::make_tones(48000, {1000, 1000}, {0.5, 0.5}, 10 * 1024 + 100);
    auto out = enc.encode(pcm.data(), 10 * 1024 + 100);
    auto frames = adts_frame_offsets(out);
    // The encoder holds back a frame or two of look-ahead; the rest comes out now.
    EXPECT_GE(frames.size(), 8u);
    EXPECT_LE(frames.size(), 10u);
    EXPECT_EQ(enc.pending_frames(), 100u);
    for (size_t off : frames) {
        // Compared with the values the Bytes test expects for 48000 Hz, channel configuration 2:
        // byte 3's top two bits carry the low bits of that configuration.
        EXPECT_EQ(out[off + 2], 0x4C);  // AAC LC, 48000 Hz
        EXPECT_EQ(out[off + 3] >> 6, 2);
        EXPECT_EQ(out[off + 6], 0xFC);
    }
    // flush drains the frames the look-ahead held back.
    auto rest = enc.flush();
    EXPECT_FALSE(adts_frame_offsets(rest).empty()) << "the drained packets come framed too";
}

struct Format {
    uint32_t rate;
    uint8_t channels;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.rate << " Hz, " << int{f.channels} << " ch"; }

class AacRoundTrip : public testing::TestWithParam<Format> {};

// Each channel its own tone; the stream is decoded from a frame in the middle, as a client that
// joins a running stream reads it.
TEST_P(AacRoundTrip, ToneComesBackAtItsFrequencyAndLevelFromTheMiddleOfTheStream) {
    load_ffmpeg();
    const Format f = GetParam();
    // Seven distinct frequencies and levels; each run takes the first `channels` of them, so every
    // channel can be told apart.
    const std::vector<double> freqs{1000, 2500, 700, 1900, 1300, 3100, 550}, amps{0.5, 0.25, 0.4, 0.3, 0.45, 0.2, 0.35};
    std::vector<double> fq(freqs.begin(), freqs.begin() + f.channels), am(amps.begin(), amps.begin() + f.channels);
    ks::AACEncoder enc;
    ASSERT_TRUE(enc.init(f.rate, f.channels));
    const size_t total = f.rate * 4;
    auto pcm = ks::test::make_tones(f.rate, fq, am, total);
    std::vector<uint8_t> adts;
    // Blocks of 441 frames are not a multiple of 1024, so frames cross call boundaries.
    for (size_t at = 0; at < total; at += 441) {
        size_t n = std::min<size_t>(441, total - at);
        auto out = enc.encode(pcm.data() + at * f.channels, static_cast<uint32_t>(n));
        adts.insert(adts.end(), out.begin(), out.end());
    }
    const std::vector<size_t> frames = adts_frame_offsets(adts);
    ASSERT_GT(frames.size(), 100u);
    // Cuts off the first 50 frames so that decoding starts mid-stream, which needs each header to
    // carry the whole format.
    const std::vector<uint8_t> joined(adts.begin() + static_cast<long>(frames[50]), adts.end());

    std::string info = ks::test::probe_stream(joined);
    EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
    EXPECT_NE(info.find("sample_rate=" + std::to_string(f.rate)), std::string::npos) << info;
    EXPECT_NE(info.find("channels=" + std::to_string(f.channels)), std::string::npos) << info;

    auto decoded = ks::test::decode_adts(joined);  // fails on any error ffmpeg reports
    // measure reads from rate/2 for rate frames, so at least a second and a half of decoded audio
    // must remain; two seconds are required.
    ASSERT_GE(decoded.size(), f.rate * 2u * f.channels);
    // More than two channels get a looser level tolerance: 1 dB instead of 0.5.
    const double tolerance_db = f.channels <= 2 ? 0.5 : 1.0;
    for (size_t c = 0; c < f.channels; ++c) {
        auto m = ks::test::measure(decoded, f.channels, c, f.rate, f.rate / 2, f.rate);
        EXPECT_NEAR(m.frequency, fq[c], 2.0) << "channel " << c;
        // A sine of peak a has an RMS of a/√2; for example, 0.5 gives about 0.354.
        double expected_rms = am[c] / std::sqrt(2.0);
        EXPECT_NEAR(20 * std::log10(m.rms / expected_rms), 0.0, tolerance_db) << "channel " << c;
        EXPECT_GT(m.purity, 0.98) << "channel " << c;
    }
}

// Mono at 44100 and every count from 2 to 7 at 48000; the name lambda gives test names such as
// 48000Hz_2ch.
INSTANTIATE_TEST_SUITE_P(Formats, AacRoundTrip,
                         testing::Values(Format{48000, 2}, Format{44100, 1}, Format{48000, 3}, Format{48000, 4},
                                         Format{48000, 5}, Format{48000, 6}, Format{48000, 7}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(AacEncoder, ChannelConfigurationIsWhatTheEncoderOpened) {
    load_ffmpeg();
    // 1 to 5 channels have an ADTS configuration of their own; 6 and 7 full-range channels do not.
    const uint8_t expected[] = {0, 1, 2, 3, 4, 5, 0, 0};
    for (uint8_t channels = 1; channels <= 7; ++channels) {
        ks::AACEncoder enc;
        ASSERT_TRUE(enc.init(48000, channels));
        EXPECT_EQ(enc.channel_config(), expected[channels]) << int{channels} << " channels";
        // Four frames' worth of silence, enough that the encoder releases packets despite its
        // look-ahead.
        std::vector<int16_t> pcm(4096 * channels);
        auto out = enc.encode(pcm.data(), 4096);
        auto frames = adts_frame_offsets(out);
        ASSERT_FALSE(frames.empty());
        for (size_t off : frames) {
            // The three-bit channel configuration spans two header bytes: its high bit is the low
            // bit of byte 2, and its two low bits are the top of byte 3.
            const int config = ((out[off + 2] & 1) << 2) | (out[off + 3] >> 6);
            EXPECT_EQ(config, expected[channels]) << int{channels} << " channels";
        }
    }
}

}  // namespace
