/*
 * Checks that the WAV header encoder and parser agree, what header sizes and data limits they
 * report, and that the parser refuses files that are not this format or are cut short.
 * `sample_header` builds one fully filled header that most tests start from. The round-trip test
 * encodes it for several channel counts and parses it back field by field. The held-frames test
 * decides how much audio a file holds from its header and its length. The last test parses a float
 * file that sox writes, which has no bext text, to show the parser also accepts files from other
 * writers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/wav_format.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Every text field and the 64-bit time reference are set, so a round trip shows each one survives.
// data_bytes is 4000 frames of 4-byte samples, for example 32000 bytes at 2 channels.
ks::WavHeader sample_header(uint16_t channels) {
    ks::WavHeader h;
    h.sample_rate = 44100;
    h.channels = channels;
    h.data_bytes = 4000u * channels * 4;
    h.description = "Session / node / tap";
    h.originator = "Kestrune";
    h.originator_reference = "node";
    h.origination_date = "2024-01-02";
    h.origination_time = "03:04:05";
    // 03:04:05 at 44100 Hz is 11045 s × 44100 = 487,084,500 samples. Adding 2^33 pushes the value
    // past 32 bits, so a reader that keeps only one 32-bit half fails the comparison.
    h.time_reference = (3 * 3600 + 4 * 60 + 5) * 44100ull + (1ull << 33);
    return h;
}

TEST(WavFormat, ReaderReadsBackWhatTheWriterWrites) {
    for (uint16_t channels : {1, 2, 3, 8}) {
        const ks::WavHeader h = sample_header(channels);
        const std::vector<uint8_t> bytes = ks::encode_wav_header(h);
        // The header's length depends on the channel count, and the encoder's output must match
        // what `wav_header_size` predicts.
        ASSERT_EQ(bytes.size(), ks::wav_header_size(channels));
        ks::WavHeader back;
        ASSERT_TRUE(ks::parse_wav_header(bytes.data(), bytes.size(), back)) << channels;
        EXPECT_EQ(back.sample_rate, h.sample_rate);
        EXPECT_EQ(back.channels, channels);
        EXPECT_EQ(back.data_bytes, h.data_bytes);
        // The audio starts right after the encoded header, so the parsed offset must equal the
        // header's length.
        EXPECT_EQ(back.data_offset, bytes.size());
        EXPECT_EQ(back.description, h.description);
        EXPECT_EQ(back.originator, h.originator);
        EXPECT_EQ(back.originator_reference, h.originator_reference);
        EXPECT_EQ(back.origination_date, h.origination_date);
        EXPECT_EQ(back.origination_time, h.origination_time);
        EXPECT_EQ(back.time_reference, h.time_reference);
    }
}

TEST(WavFormat, SizesAndLimits) {
    // Going from 2 to 3 channels adds 24 bytes to the header.
    EXPECT_EQ(ks::wav_header_size(2), 654u);
    EXPECT_EQ(ks::wav_header_size(3), 678u);
    // No channels allow no data. For 2 channels the limit is a whole number of 8-byte frames, and
    // the limit plus the header, less the 8-byte RIFF preamble, still fits the 32-bit RIFF size
    // field.
    EXPECT_EQ(ks::wav_max_data_bytes(0), 0u);
    EXPECT_EQ(ks::wav_max_data_bytes(2) % 8, 0u);
    EXPECT_LE(ks::wav_max_data_bytes(2) + ks::wav_header_size(2) - 8, 0xFFFFFFFFull);
}

TEST(WavFormat, ReaderRefusesOtherFilesAndCutHeaders) {
    const std::vector<uint8_t> good = ks::encode_wav_header(sample_header(2));
    ks::WavHeader out;
    EXPECT_FALSE(ks::parse_wav_header(good.data(), good.size() - 1, out)) << "data chunk cut";
    // Eleven bytes is shorter than the 12-byte "RIFF", size, "WAVE" preamble.
    EXPECT_FALSE(ks::parse_wav_header(good.data(), 11, out));
    std::vector<uint8_t> pcm16 = good;
    pcm16[20] = 1;  // integer PCM
    EXPECT_FALSE(ks::parse_wav_header(pcm16.data(), pcm16.size(), out));
    std::vector<uint8_t> not_riff = good;
    not_riff[0] = 'X';
    EXPECT_FALSE(ks::parse_wav_header(not_riff.data(), not_riff.size(), out));
    std::vector<uint8_t> huge_chunk = good;
    huge_chunk[40] = 0xFF;  // the bext chunk's size runs past the end
    huge_chunk[41] = 0xFF;
    huge_chunk[42] = 0xFF;
    huge_chunk[43] = 0xFF;
    EXPECT_FALSE(ks::parse_wav_header(huge_chunk.data(), huge_chunk.size(), out));
}

struct HeldCase {
    const char* what;
    uint16_t channels;
    uint32_t header_frames;  // what the header's data and RIFF sizes say
    int64_t past_header;     // bytes the file holds past the header (negative: it ends inside it)
    uint64_t held;           // whole frames the file holds
};

// The audio a file holds: what an up-to-date header says, else what lies past the header, in
// whole frames.
TEST(WavFormat, FramesHeldByTheHeaderWhenUpToDateElseByTheFile) {
    // A header is up to date when its sizes match the file's length, and only then is
    // `header_frames` used. "Torn frame": 8 channels × 4 bytes is 32 bytes per frame, and 150 × 32
    // + 17 bytes gives 150 whole frames. The lagging header says 2400 frames, but the file's 4800
    // frames count.
    const std::vector<HeldCase> cases = {
        {"completed", 2, 4800, 4800 * 8, 4800},
        {"lagging header of a take cut short", 2, 2400, 4800 * 8, 4800},
        {"sizes never brought up to date", 1, 0, 1200 * 4, 1200},
        {"torn frame at the end", 8, 100, 150 * 32 + 17, 150},
        {"header claims more than the file holds", 2, 4800, 1000 * 8, 1000},
        {"header only", 3, 0, 0, 0},
        {"cut inside the header", 2, 0, -100, 0},
    };
    for (const HeldCase& c : cases) {
        ks::WavHeader h = sample_header(c.channels);
        h.data_bytes = c.header_frames * c.channels * 4u;
        const std::vector<uint8_t> bytes = ks::encode_wav_header(h);
        ks::WavHeader back;
        ASSERT_TRUE(ks::parse_wav_header(bytes.data(), bytes.size(), back)) << c.what;
        // The RIFF size counts everything after its 8-byte preamble, including the announced
        // audio. At 2 channels and 4800 frames that is 654 − 8 + 38400 = 39046.
        EXPECT_EQ(back.riff_bytes, bytes.size() - 8 + h.data_bytes) << c.what;
        // Going through int64 lets a negative `past_header` give a file length shorter than the
        // header.
        EXPECT_EQ(ks::wav_frames_held(back, static_cast<uint64_t>(static_cast<int64_t>(bytes.size()) + c.past_header)),
                  c.held)
            << c.what;
    }
    // A chunk after the audio, in a file whose header is up to date, is no audio.
    ks::WavHeader h = sample_header(2);
    h.data_bytes = 4800 * 8;
    ks::WavHeader back;
    std::vector<uint8_t> bytes = ks::encode_wav_header(h);
    const uint32_t riff_with_list = static_cast<uint32_t>(bytes.size() - 8 + h.data_bytes + 8 + 26);
    std::memcpy(bytes.data() + 4, &riff_with_list, 4);  // little-endian machine
    ASSERT_TRUE(ks::parse_wav_header(bytes.data(), bytes.size(), back));
    EXPECT_EQ(ks::wav_frames_held(back, bytes.size() + h.data_bytes + 8 + 26), 4800u);
}

// A float WAV written by sox (no "bext" chunk) reads as well.
TEST(WavFormat, ReadsAFloatFileSoxWrote) {
    ks::test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    // 0.1 s at 22050 Hz is 2205 frames of 3 channels of 4-byte floats, which is 26460 data bytes.
    ks::test::Process sox({"/usr/bin/sox", "-n", "-r", "22050", "-c", "3", "-b", "32", "-e", "floating-point", path,
                           "synth", "0.1", "sine", "440"});
    ASSERT_EQ(sox.wait(), 0) << sox.err();
    const std::string file = ks::test::read_file(path);
    ks::WavHeader h;
    ASSERT_TRUE(ks::parse_wav_header(reinterpret_cast<const uint8_t*>(file.data()), file.size(), h));
    EXPECT_EQ(h.sample_rate, 22050u);
    EXPECT_EQ(h.channels, 3);
    EXPECT_EQ(h.data_bytes, 2205u * 3 * 4);
    // The data chunk runs to the end of sox's file, so its offset plus its size must equal the
    // file's length.
    EXPECT_EQ(h.data_offset + h.data_bytes, file.size());
    EXPECT_TRUE(h.description.empty());
}

}  // namespace
