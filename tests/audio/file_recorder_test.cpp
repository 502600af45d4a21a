#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_virtual.h"
#include "audio/file_recorder.h"
#include "common/base/clock.h"
#include "common/node/record_failures.h"
#include "common/node/record_roots.h"
#include "tests/support/process.h"

extern char** environ;
#include "tests/support/temp_dir.h"

namespace {

using ks::test::read_file;
using ks::test::TempDir;

// 2024-01-02 03:04:05 UTC, in the past, so a recording scheduled then starts at once.
constexpr uint64_t kStartNs = 1704164645ull * 1'000'000'000ull + 123456789ull;

class FileRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    ks::RecorderConfig config(const std::string& name, unsigned channels) const {
        ks::RecorderConfig c;
        c.path = dir.file(name);
        c.sample_rate = 48000;
        c.channels = static_cast<uint8_t>(channels);
        c.session = "Session A";
        c.node = "host / in";
        c.tap = "mix";
        c.start_unix_ns = kStartNs;
        c.roots = &roots;
        c.failures = &failures;
        return c;
    }

    TempDir dir;
    ks::RecordRoots roots = ks::RecordRoots::open({dir.path()}, nullptr);
    mutable ks::RecordFailureLog failures;
};

uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::vector<float> samples_of(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The header as the format defines it, written out field by field.
std::string expected_header(unsigned channels, uint32_t data_bytes, const std::string& description,
                            const std::string& node) {
    std::string h;
    auto u16 = [&](uint32_t v) { h += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto text = [&](const std::string& s, size_t field) {
        std::string f = s.substr(0, field);
        f.resize(field, '\0');
        h += f;
    };
    const bool ext = channels > 2;
    h += "RIFF";
    u32(data_bytes + (ext ? 670 : 646));
    h += "WAVEfmt ";
    u32(ext ? 40 : 16);
    u16(ext ? 0xFFFE : 3);
    u16(channels);
    u32(48000);
    u32(48000 * channels * 4);
    u16(channels * 4);
    u16(32);
    if (ext) {
        u16(22);
        u16(32);
        u32(0);
        h += std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    }
    h += "bext";
    u32(602);
    text(description, 256);
    text("Kestrune", 32);
    text(node, 32);
    h += "2024-01-02";
    h += "03:04:05";
    u32((3 * 3600 + 4 * 60 + 5) * 48000u);
    u32(0);
    u16(1);
    h += std::string(64 + 190, '\0');
    h += "data";
    u32(data_bytes);
    return h;
}

TEST_F(FileRecorderTest, HeaderIsByteExactAndDataReadsBackBitExact) {
    for (unsigned channels : {1u, 2u, 3u, 8u}) {
        auto cfg = config("take_" + std::to_string(channels) + ".wav", channels);
        // Every bit pattern must survive: signed zero, denormals, NaN payloads, infinities.
        std::vector<float> data(static_cast<size_t>(1000) * channels);
        std::mt19937 rng(channels);
        for (auto& v : data) {
            uint32_t bits = rng();
            std::memcpy(&v, &bits, 4);
        }
        {
            ks::FileRecorder rec;
            ASSERT_TRUE(rec.start(cfg));
            EXPECT_TRUE(rec.is_recording());
            for (size_t at = 0; at < 1000; at += 250) rec.feed_pcm(data.data() + at * channels, 250);
            rec.stop();
            EXPECT_FALSE(rec.is_recording());
            EXPECT_EQ(rec.frames_written(), 1000u);
            EXPECT_EQ(rec.dropped_frames(), 0u);
        }
        std::string file = read_file(cfg.path);
        const uint32_t data_bytes = 1000 * channels * 4;
        std::string want = expected_header(channels, data_bytes, "Session A / host / in / mix", "host / in");
        ASSERT_EQ(want.size(), channels <= 2 ? 654u : 678u);
        ASSERT_EQ(file.size(), want.size() + data_bytes);
        EXPECT_EQ(file.substr(0, want.size()), want) << channels << " channels";
        EXPECT_EQ(std::memcmp(file.data() + want.size(), data.data(), data_bytes), 0) << channels << " channels";
        EXPECT_EQ(ks::build_wav_header(cfg, data_bytes, kStartNs / 1'000'000'000ull),
                  std::vector<uint8_t>(want.begin(), want.end()));
    }
}

TEST_F(FileRecorderTest, DescriptionAndOriginatorFields) {
    struct Case {
        std::string session, node, tap, description;
    };
    std::string long_node(40, 'n');
    for (const Case& c : {Case{"", "n", "ch 3", "Kestrune ch 3"}, Case{"S", "", "", "S /  / "},
                          Case{std::string(300, 's'), long_node, "t", std::string(256, 's')}}) {
        ks::RecorderConfig cfg = config("x.wav", 2);
        cfg.session = c.session;
        cfg.node = c.node;
        cfg.tap = c.tap;
        auto h = ks::build_wav_header(cfg, 0, kStartNs / 1'000'000'000ull);
        std::string got(h.begin(), h.end());
        EXPECT_EQ(got, expected_header(2, 0, c.description, c.node.substr(0, 32))) << c.description;
    }
}

TEST_F(FileRecorderTest, ThreeChannelsOverManyChunksStayFrameAligned) {
    auto cfg = config("three.wav", 3);
    cfg.start_unix_ns = 0;
    const uint32_t frames = 50000;  // 600000 bytes: many 64 KiB chunks, 12-byte frames
    std::vector<float> data(static_cast<size_t>(frames) * 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    uint32_t at = 0;
    for (uint32_t step = 1; at < frames; step = step * 7 % 997 + 1) {
        uint32_t n = std::min(step, frames - at);
        rec.feed_pcm(data.data() + static_cast<size_t>(at) * 3, n);
        at += n;
    }
    rec.stop();
    EXPECT_EQ(rec.frames_written(), frames);
    EXPECT_EQ(rec.dropped_frames(), 0u);
    std::string file = read_file(cfg.path);
    ASSERT_EQ(file.size(), 678u + frames * 12u);
    EXPECT_EQ(u32_at(file, 674), frames * 12u);
    EXPECT_EQ(u32_at(file, 4), frames * 12u + 670u);
    EXPECT_EQ(samples_of(file.substr(678)), data);
}

TEST_F(FileRecorderTest, SidecarTextIsExact) {
    auto cfg = config("side/car.wav", 2);
    cfg.session = std::string("Take \"1\"\x01\tB\\") + "\xc3\xa9";
    cfg.node = "Studio\nA";
    cfg.tap = "";
    {
        ks::FileRecorder rec;
        ASSERT_TRUE(rec.start(cfg));
        rec.stop();
    }
    // Control characters in names are replaced by spaces: no line of the text comes from a name.
    std::string want = "{\n"
                       "  \"session\": \"Take \\\"1\\\"  B\\\\\xc3\xa9\",\n"
                       "  \"node\": \"Studio A\",\n"
                       "  \"tap\": \"\",\n"
                       "  \"file\": \"" + dir.path() + "/side/car.wav\",\n"
                       "  \"format\": \"wav_float32\",\n"
                       "  \"channels\": 2,\n"
                       "  \"nominal_sample_rate\": 48000,\n"
                       "  \"measured_sample_rate\": 48000.0000,\n"
                       "  \"start_unix_ns\": 1704164645123456789,\n"
                       "  \"total_frames\": 0,\n"
                       "  \"duration_seconds\": 0.0000,\n"
                       "  \"dropped_frames\": 0\n"
                       "}\n";
    EXPECT_EQ(read_file(cfg.path + ".json"), want);
}

TEST_F(FileRecorderTest, SidecarAfterAudioAgreesWithTheFile) {
    auto cfg = config("audio.wav", 1);
    std::vector<float> block(4800, 0.25f);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    for (int i = 0; i < 10; ++i) rec.feed_pcm(block.data(), 4800);
    rec.stop();
    std::string side = read_file(cfg.path + ".json");
    EXPECT_NE(side.find("  \"start_unix_ns\": 1704164645123456789,\n"), std::string::npos) << side;
    EXPECT_NE(side.find("  \"total_frames\": 48000,\n"), std::string::npos) << side;
    EXPECT_NE(side.find("  \"dropped_frames\": 0\n}\n"), std::string::npos) << side;
    // The measured rate depends on how long the writer ran; duration is frames over that rate.
    auto number_after = [&](const std::string& key) {
        size_t at = side.find("\"" + key + "\": ");
        EXPECT_NE(at, std::string::npos) << key;
        return std::strtod(side.c_str() + at + key.size() + 4, nullptr);
    };
    double rate = number_after("measured_sample_rate");
    EXPECT_GT(rate, 0);
    EXPECT_NEAR(number_after("duration_seconds"), 48000 / rate, 1e-3);
}

TEST_F(FileRecorderTest, StopBeforeAnyAudio) {
    for (unsigned channels : {2u, 8u}) {
        auto cfg = config("empty" + std::to_string(channels) + ".wav", channels);
        ks::FileRecorder rec;
        ASSERT_TRUE(rec.start(cfg));
        rec.stop();
        rec.stop();  // a second stop does nothing
        std::string file = read_file(cfg.path);
        size_t header = channels <= 2 ? 654 : 678;
        ASSERT_EQ(file.size(), header);
        EXPECT_EQ(u32_at(file, header - 4), 0u);
        EXPECT_EQ(u32_at(file, 4), header - 8);
        std::string side = read_file(cfg.path + ".json");
        EXPECT_NE(side.find("\"total_frames\": 0,"), std::string::npos);
        EXPECT_NE(side.find("\"measured_sample_rate\": 48000.0000,"), std::string::npos);
        EXPECT_NE(side.find("\"duration_seconds\": 0.0000,"), std::string::npos);
    }
}

TEST_F(FileRecorderTest, ExistingFilesAreNeverReplaced) {
    auto cfg = config("exists.wav", 2);
    ks::test::write_file(cfg.path, "keep me");
    // A link to a file elsewhere is not followed either.
    auto linked = config("link.wav", 2);
    ks::test::write_file(dir.file("victim"), "victim");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), linked.path.c_str()), 0);
    for (const auto& c : {cfg, linked}) {
        ks::FileRecorder rec;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(rec.start(c));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("FileRecorder: cannot open " + c.path + ": ", 0), 0u) << err;
        EXPECT_FALSE(rec.is_recording());
        float f[2] = {1, 1};
        rec.feed_pcm(f, 1);
        rec.stop();
        EXPECT_FALSE(ks::test::file_exists(c.path + ".json"));
    }
    EXPECT_EQ(read_file(cfg.path), "keep me");
    EXPECT_EQ(read_file(dir.file("victim")), "victim");

    // A sidecar that is already there stays as it is, and the take does not start: without its
    // own sidecar it could not be aligned. Its WAV is removed again.
    auto fresh = config("fresh.wav", 2);
    ks::test::write_file(fresh.path + ".json", "old");
    ks::FileRecorder rec;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rec.start(fresh));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "FileRecorder: cannot create the sidecar of " + fresh.path + ": File exists\n");
    EXPECT_EQ(read_file(fresh.path + ".json"), "old");
    EXPECT_FALSE(ks::test::file_exists(fresh.path));
}

TEST_F(FileRecorderTest, InvalidConfigurationsCreateNothing) {
    struct Case {
        const char* what;
        ks::RecorderConfig cfg;
    };
    ks::RecorderConfig no_path = config("a.wav", 2), no_rate = config("b.wav", 2), no_channels = config("c.wav", 2);
    no_path.path.clear();
    no_rate.sample_rate = 0;
    no_channels.channels = 0;
    for (const Case& c : {Case{"path", no_path}, Case{"rate", no_rate}, Case{"channels", no_channels}}) {
        ks::FileRecorder rec;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(rec.start(c.cfg)) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    }
    EXPECT_FALSE(ks::test::file_exists(dir.file("b.wav")));
    EXPECT_FALSE(ks::test::file_exists(dir.file("c.wav")));

    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(config("d.wav", 2)));
    EXPECT_FALSE(rec.start(config("e.wav", 2)));  // already recording
    rec.stop();
    EXPECT_FALSE(ks::test::file_exists(dir.file("e.wav")));
}

TEST_F(FileRecorderTest, MissingFoldersAreCreated) {
    auto cfg = config("a/b/c/take.wav", 1);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    rec.stop();
    EXPECT_EQ(read_file(cfg.path).size(), 654u);
}

TEST_F(FileRecorderTest, ScheduledStartIgnoresEarlierAudio) {
    auto cfg = config("later.wav", 1);
    const uint64_t now_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    cfg.start_unix_ns = now_ns + 3600ull * 1'000'000'000ull;
    std::vector<float> block(480, 0.5f);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    for (int i = 0; i < 20; ++i) rec.feed_pcm(block.data(), 480);
    rec.stop();
    EXPECT_EQ(rec.frames_written(), 0u);
    EXPECT_EQ(rec.dropped_frames(), 0u);
    EXPECT_EQ(read_file(cfg.path).size(), 654u);
    std::string side = read_file(cfg.path + ".json");
    EXPECT_NE(side.find("\"start_unix_ns\": " + std::to_string(cfg.start_unix_ns) + ","), std::string::npos) << side;
}

// A start command that reaches the node after the take's start (a loaded machine, a slow
// network) still gives a file that begins at the take's start: what played before the command
// came is not known, so the file holds silence there, and the sidecar's start stays the take's.
TEST_F(FileRecorderTest, LateStartBeginsTheFileWithSilenceFromTheTakesStart) {
    auto cfg = config("late.wav", 2);
    const uint64_t late_ns = 1'500'000'000;
    cfg.start_unix_ns = ks::unix_now_ns() - late_ns;
    const uint32_t lead_min = static_cast<uint32_t>(late_ns * 48000 / 1'000'000'000ull);
    std::vector<float> block(480 * 2, 0.5f);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    rec.feed_pcm(block.data(), 480);
    rec.stop();
    const uint64_t frames = rec.frames_written();
    EXPECT_GE(frames, lead_min + 480u);
    EXPECT_LE(frames, lead_min + 480u + 30u * 48000u);  // however slow this machine, far less late than that
    EXPECT_EQ(rec.dropped_frames(), 0u);
    const std::vector<float> samples = samples_of(read_file(cfg.path).substr(654));
    ASSERT_EQ(samples.size(), frames * 2);
    const size_t lead_samples = (frames - 480) * 2;
    EXPECT_EQ(std::count(samples.begin(), samples.begin() + lead_samples, 0.0f), static_cast<ptrdiff_t>(lead_samples));
    EXPECT_EQ(std::vector<float>(samples.begin() + lead_samples, samples.end()), block);
    const auto side = nlohmann::json::parse(read_file(cfg.path + ".json"));
    EXPECT_EQ(side["start_unix_ns"], cfg.start_unix_ns) << side.dump();
    EXPECT_EQ(side["total_frames"], frames) << side.dump();
    EXPECT_EQ(side["measured_sample_rate"], 48000.0) << side.dump();
}

// A take given an end time takes the blocks fed before it and none after, and its writer
// completes the files without a stop: a node ends many recordings at one time without waiting for
// each. An earlier end stays; a clock that steps back after the end brings no audio in again.
TEST_F(FileRecorderTest, EndTimeEndsTheTakeAndCompletesTheFilesOnTheirOwn) {
    auto cfg = config("ended.wav", 1);
    // The blocks' times lie ahead: however slow this machine, no second passes after the end
    // before the blocks come.
    const uint64_t t0 = ks::unix_now_ns() + 3600ull * 1'000'000'000ull;
    constexpr uint64_t kBlockNs = 10'000'000;
    std::vector<float> block(480);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    EXPECT_FALSE(rec.ending());
    rec.end_at(t0 + 25'000'000);
    rec.end_at(t0 + 60'000'000);
    EXPECT_TRUE(rec.ending());
    for (uint64_t i = 0; i < 6; ++i) {
        std::fill(block.begin(), block.end(), static_cast<float>(i + 1));
        rec.feed_pcm(block.data(), 480, {t0 + i * kBlockNs, 480 * i, nullptr});
    }
    rec.feed_pcm(block.data(), 480, {t0, 480 * 6, nullptr});  // the clock stepped back
    ASSERT_TRUE(ks::test::wait_until([&] { return rec.completed(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(rec.is_recording()) << "completed without a stop";
    std::vector<float> expected;
    for (float value : {1.0f, 2.0f, 3.0f}) expected.insert(expected.end(), 480, value);
    const std::string file = read_file(cfg.path);
    EXPECT_EQ(samples_of(file.substr(654)), expected);
    EXPECT_EQ(u32_at(file, 650), 3 * 480 * 4u) << "the final header";
    EXPECT_EQ(nlohmann::json::parse(read_file(cfg.path + ".json"))["total_frames"], 3 * 480);
    rec.stop();
    EXPECT_EQ(rec.frames_written(), 3 * 480u);

    // Should no audio come after the end (a device that stalled), the take is completed a
    // second after its end all the same.
    auto stalled_cfg = config("stalled.wav", 1);
    ks::FileRecorder stalled;
    ASSERT_TRUE(stalled.start(stalled_cfg));
    stalled.feed_pcm(block.data(), 480);
    stalled.end_at(ks::unix_now_ns());
    ASSERT_TRUE(ks::test::wait_until([&] { return stalled.completed(); }, std::chrono::seconds(30)));
    EXPECT_EQ(nlohmann::json::parse(read_file(stalled_cfg.path + ".json"))["total_frames"], 480);
}

// Two recordings of one stream and one take, the second started late: the clock read at its
// first block (a busy machine wakes the audio thread some milliseconds off) would put it off the
// first; it starts on the frame of the stream the first started on, and the two end on one frame.
TEST_F(FileRecorderTest, ARecordingThatStartsLateLinesUpWithItsTakesFirst) {
    const uint64_t start = ks::unix_now_ns() + 3600ull * 1'000'000'000ull;
    constexpr uint64_t kMs = 1'000'000;
    auto first_cfg = config("first.wav", 1), late_cfg = config("late.wav", 1);
    first_cfg.start_unix_ns = late_cfg.start_unix_ns = start;
    ks::TakeStarts starts;
    ks::FileRecorder first, late;
    ASSERT_TRUE(first.start(first_cfg));
    ASSERT_TRUE(late.start(late_cfg));
    std::vector<float> block(480);
    for (uint64_t i = 0; i < 20; ++i) {
        // Block i is stream frames 480 i on; the clock, read for it, runs 3 ms late from block 10 on.
        const ks::StreamBlock at{start - 5 * kMs + i * 10 * kMs + (i >= 10 ? 3 * kMs : 0), 480 * i, &starts};
        std::fill(block.begin(), block.end(), static_cast<float>(i));
        first.feed_pcm(block.data(), 480, at);
        if (i >= 12) late.feed_pcm(block.data(), 480, at);
    }
    first.end_at(start + 200 * kMs);
    late.end_at(start + 200 * kMs);
    first.feed_pcm(block.data(), 480, {start + 200 * kMs, 480 * 20, &starts});
    late.feed_pcm(block.data(), 480, {start + 200 * kMs, 480 * 20, &starts});
    ASSERT_TRUE(ks::test::wait_until([&] { return first.completed() && late.completed(); }, std::chrono::seconds(30)));
    // The first took blocks 1 to 19 after 240 frames of silence (block 1 came 5 ms after the start).
    const std::vector<float> a = samples_of(read_file(first_cfg.path).substr(654));
    const std::vector<float> b = samples_of(read_file(late_cfg.path).substr(654));
    ASSERT_EQ(a.size(), 240u + 19 * 480);
    EXPECT_EQ(b.size(), a.size()) << "the late one is " << static_cast<int64_t>(b.size() - a.size()) << " frames off";
    const size_t from = 240 + 11 * 480;  // where block 12 lies in the first
    ASSERT_GE(b.size(), from);
    EXPECT_EQ(std::count(b.begin(), b.begin() + from, 0.0f), static_cast<ptrdiff_t>(from));
    EXPECT_EQ(std::vector<float>(b.begin() + from, b.end()), std::vector<float>(a.begin() + from, a.end()));
}

struct StopCase {
    uint64_t at_ms;   // when the stop comes, after the first
    uint64_t end_ms;  // the end it is given
};

// Stops that come one after another share the first one's end, half a second after it, as long
// as that is at least half that time ahead; a later stop begins the next run.
TEST(StopSchedule, StopsThatComeTogetherShareOneEnd) {
    const std::vector<StopCase> cases = {{0, 500}, {1, 500}, {250, 500}, {251, 751}, {400, 751}, {900, 1400}, {900, 1400}};
    constexpr uint64_t kT0 = 1'700'000'000'000'000'000ull, kMs = 1'000'000;
    ks::StopSchedule schedule;
    for (const StopCase& c : cases)
        EXPECT_EQ(schedule.end_for(kT0 + c.at_ms * kMs), kT0 + c.end_ms * kMs) << "a stop at " << c.at_ms << " ms";
}

TEST_F(FileRecorderTest, FullRingKeepsWhatFitsAndCountsTheRest) {
    auto cfg = config("full.wav", 2);
    cfg.sample_rate = 8000;  // ring: four seconds, 32000 frames
    std::vector<float> five_seconds(40000 * 2);
    for (size_t i = 0; i < five_seconds.size(); ++i) five_seconds[i] = static_cast<float>(i);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    rec.feed_pcm(five_seconds.data(), 40000);
    EXPECT_EQ(rec.dropped_frames(), 8000u);
    rec.stop();
    EXPECT_EQ(rec.frames_written(), 32000u);
    std::string file = read_file(cfg.path);
    five_seconds.resize(32000 * 2);
    EXPECT_EQ(samples_of(file.substr(654)), five_seconds);
    EXPECT_NE(read_file(cfg.path + ".json").find("\"dropped_frames\": 8000\n"), std::string::npos);
}

TEST_F(FileRecorderTest, FileStopsTakingAudioAtItsSizeLimit) {
    for (unsigned channels : {1u, 2u, 3u, 8u}) {
        uint64_t max = ks::wav_max_data_bytes(channels);
        uint64_t frame = channels * 4ull;
        uint64_t overhead = channels <= 2 ? 646 : 670;
        EXPECT_EQ(max % frame, 0u);
        EXPECT_LE(max + overhead, 0xFFFFFFFFull);
        EXPECT_GT(max + frame + overhead, 0xFFFFFFFFull);
    }
    // The same rule with a small limit, so the test need not write 4 GiB.
    auto cfg = config("capped.wav", 3);
    std::vector<float> block(300 * 3, 0.125f);
    ks::FileRecorder rec(1000 * 12 + 5);  // not a whole number of frames
    ASSERT_TRUE(rec.start(cfg));
    for (int i = 0; i < 5; ++i) rec.feed_pcm(block.data(), 300);
    rec.stop();
    EXPECT_EQ(rec.frames_written(), 1000u);
    EXPECT_EQ(rec.dropped_frames(), 500u);
    std::string file = read_file(cfg.path);
    EXPECT_EQ(file.size(), 678u + 12000u);
    EXPECT_EQ(u32_at(file, 674), 12000u);
}

// Names in the sidecar are JSON strings: control characters replaced by spaces, quotes and
// backslashes escaped, bytes that are not UTF-8 replaced, and the file reads back as the names.
TEST_F(FileRecorderTest, SidecarNamesAreEscapedAndReadBack) {
    struct Case {
        std::string in, text, parsed;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"\b\t\n\f\r", "\"     \"", "     "},
        {"\"q\" \\", "\"\\\"q\\\" \\\\\"", "\"q\" \\"},
        {std::string("\x00\x1f", 2), "\"  \"", "  "},
        {"\x7f\xc3\xa9", "\" \xc3\xa9\"", " \xc3\xa9"},
        {"a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\"", "a\xef\xbf\xbd\xef\xbf\xbd"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto cfg = config("names" + std::to_string(n++) + ".wav", 1);
        cfg.session = c.in;
        {
            ks::FileRecorder rec;
            ASSERT_TRUE(rec.start(cfg));
            rec.stop();
        }
        const std::string side = read_file(cfg.path + ".json");
        EXPECT_NE(side.find("\n  \"session\": " + c.text + ",\n"), std::string::npos) << side;
        EXPECT_EQ(nlohmann::json::parse(side)["session"].get<std::string>(), c.parsed) << c.text;
    }
}

TEST_F(FileRecorderTest, ControlCharactersNeverReachTheHeader) {
    auto cfg = config("x.wav", 2);
    cfg.session = "Take\n1";
    cfg.node = "host\r\x1b[2J";
    cfg.tap = "t\x01";
    const auto h = ks::build_wav_header(cfg, 0, kStartNs / 1'000'000'000ull);
    const std::string got(h.begin(), h.end());
    EXPECT_EQ(got, expected_header(2, 0, "Take 1 / host  [2J / t ", "host  [2J"));
}

// The recorder writes only below its recording folders: each refusal is one line on standard
// error, noted for the node's status, and leaves nothing behind, in the folders or outside them.
TEST_F(FileRecorderTest, PathsThatLeaveTheRecordingFoldersAreRefused) {
    TempDir outside;
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("out").c_str()), 0);
    struct Case {
        std::string path, why;
    };
    const Case cases[] = {
        {outside.file("abs.wav"), "outside the recording folders (" + dir.path() + ")"},
        {"/etc/ks-record-test.wav", "outside the recording folders (" + dir.path() + ")"},
        {"../escape.wav", "'..' in the path"},
        {dir.path() + "/s/../../escape.wav", "'..' in the path"},
        {"out/take.wav", "a link leads outside the recording folders at " + dir.path() + "/out"},
        {"out/deeper/take.wav", "a link leads outside the recording folders at " + dir.path() + "/out"},
        {"s\n/take.wav", "control characters in the path"},
        {dir.path(), "names a folder, not a file"},
    };
    for (const Case& c : cases) {
        auto cfg = config("", 2);
        cfg.path = c.path;
        ks::FileRecorder rec;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(rec.start(cfg)) << c.path;
        const std::string printed = c.path.find('\n') == std::string::npos ? c.path : "s?/take.wav";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FileRecorder: refused " + printed + ": " + c.why + "\n");
        ASSERT_FALSE(failures.list().empty());
        EXPECT_EQ(failures.list().front(), (ks::KSRecordFailure{printed, "mix", c.why}));
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_FALSE(ks::test::file_exists("/etc/ks-record-test.wav"));
    EXPECT_FALSE(ks::test::file_exists(dir.file("s")));
    ks::RecorderConfig no_roots = config("none.wav", 2);
    no_roots.roots = nullptr;
    ks::FileRecorder rec;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rec.start(no_roots));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "FileRecorder: refused " + dir.file("none.wav") + ": no recording folder is set up\n");

    // A relative path lies in the (first) recording folder.
    auto relative = config("", 1);
    relative.path = "take2/rel.wav";
    ASSERT_TRUE(rec.start(relative));
    rec.stop();
    EXPECT_EQ(rec.config().path, dir.file("take2/rel.wav"));
    EXPECT_EQ(read_file(dir.file("take2/rel.wav")).size(), 654u);
}

// What a crash leaves is readable: the sidecar is there from the start, and the header's sizes
// follow the audio on disk while the recording runs.
TEST_F(FileRecorderTest, SidecarFromTheStartAndSizesKeptCurrent) {
    auto cfg = config("live.wav", 2);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    const std::string first = read_file(cfg.path + ".json");
    EXPECT_NE(first.find("  \"start_unix_ns\": 1704164645123456789,\n"), std::string::npos) << first;
    EXPECT_NE(first.find("  \"total_frames\": 0,\n"), std::string::npos) << first;
    EXPECT_EQ(nlohmann::json::parse(first)["file"], cfg.path);

    std::vector<float> block(4800 * 2, 0.5f);
    for (int i = 0; i < 10; ++i) rec.feed_pcm(block.data(), 4800);
    const uint32_t bytes = 48000 * 2 * 4;
    EXPECT_TRUE(ks::test::wait_until(
        [&] {
            const std::string file = read_file(cfg.path);
            return file.size() >= 654 && u32_at(file, 650) == bytes && u32_at(file, 4) == bytes + 646;
        },
        std::chrono::seconds(30)))
        << "the sizes in the header of a running recording";
    rec.stop();
    EXPECT_NE(read_file(cfg.path + ".json").find("  \"total_frames\": 48000,\n"), std::string::npos);
}

// A writer that falls behind (a busy machine) and catches up writes seconds of audio within half a
// second: the header's sizes follow that audio too, not only the clock, so that a crash then leaves
// a header that counts all but the last half second and chunk of what the file holds.
TEST_F(FileRecorderTest, SizesFollowAWriterThatCatchesUp) {
    auto cfg = config("backlog.wav", 1);
    ks::FileRecorder rec;
    ASSERT_TRUE(rec.start(cfg));
    const std::vector<float> backlog(3 * 48000, 0.5f);
    rec.feed_pcm(backlog.data(), 3 * 48000);
    ASSERT_TRUE(ks::test::wait_until([&] { return rec.frames_written() == 3 * 48000; }, std::chrono::seconds(30)));
    const uint32_t header_frames = u32_at(read_file(cfg.path), 650) / 4;
    constexpr uint32_t kChunkFrames = 65536 / 4;
    EXPECT_GE(header_frames + 48000 / 2 + kChunkFrames, 3u * 48000) << "the header counts " << header_frames;
    rec.stop();
}

// A write that fails (here: past the file size limit, as a full disk would) ends the file at its
// last whole frame with a header that says so; the rest counts as dropped, the sidecar is
// complete, and the failure is noted for the node's status.
TEST_F(FileRecorderTest, AFailedWriteEndsTheFileCleanly) {
    auto cfg = config("limited.wav", 3);
    std::vector<float> block(1000 * 3, 0.25f);
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ks::FileRecorder rec;
    ::testing::internal::CaptureStderr();
    const bool started = rec.start(cfg);
    for (int i = 0; started && i < 20; ++i) rec.feed_pcm(block.data(), 1000);  // 240 kB
    const bool failed = ks::test::wait_until([&] { return rec.failed(); }, std::chrono::seconds(30));
    rec.stop();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    ASSERT_TRUE(failed);
    EXPECT_EQ(err, "FileRecorder: " + cfg.path + " stopped: File too large\n");
    const uint64_t frames = (100'000 - 678) / 12;
    EXPECT_EQ(rec.frames_written(), frames);
    EXPECT_EQ(rec.dropped_frames(), 20'000 - frames);
    const std::string file = read_file(cfg.path);
    EXPECT_EQ(file.size(), 678 + frames * 12);
    EXPECT_EQ(u32_at(file, 674), frames * 12);
    const auto side = nlohmann::json::parse(read_file(cfg.path + ".json"));
    EXPECT_EQ(side["total_frames"], frames);
    EXPECT_EQ(side["dropped_frames"], 20'000 - frames);
    EXPECT_EQ(failures.list(), (std::vector<ks::KSRecordFailure>{{cfg.path, "mix", "stopped: File too large"}}));
}

// ---- an independent reader: the recording opens in sox and ffprobe ----

// Runs a tool to its end and returns its standard output, read to the end before the exit status
// is taken; standard error goes to `err_file`.
std::string run_tool(const std::vector<std::string>& argv, const std::string& err_file) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::strerror(rc);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << ks::test::read_file(err_file);
    return out;
}

TEST_F(FileRecorderTest, StandardToolsReadTheRecording) {
    for (unsigned channels : {2u, 3u}) {
        auto cfg = config("tools" + std::to_string(channels) + ".wav", channels);
        cfg.sample_rate = 44100;
        const std::string err = dir.file("tool.err");
        std::vector<float> second(44100 * channels);
        ks::fill_test_tone(second.data(), 44100, channels, 44100, 0);
        {
            ks::FileRecorder rec;
            ASSERT_TRUE(rec.start(cfg));
            for (int s = 0; s < 2; ++s)
                for (uint32_t at = 0; at < 44100; at += 441) rec.feed_pcm(second.data() + at * channels, 441);
            rec.stop();
            ASSERT_EQ(rec.frames_written(), 88200u);
        }
        EXPECT_EQ(run_tool({"/usr/bin/soxi", "-r", cfg.path}, err), "44100\n");
        EXPECT_EQ(run_tool({"/usr/bin/soxi", "-c", cfg.path}, err), std::to_string(channels) + "\n");
        EXPECT_EQ(run_tool({"/usr/bin/soxi", "-s", cfg.path}, err), "88200\n");
        EXPECT_EQ(run_tool({"/usr/bin/soxi", "-b", cfg.path}, err), "32\n");
        EXPECT_EQ(run_tool({"/usr/bin/soxi", "-e", cfg.path}, err), "Floating Point PCM\n");
        // sox decodes the samples: channel 0's peak is the tone's.
        run_tool({"/usr/bin/sox", cfg.path, "-n", "remix", "1", "stat"}, err);
        std::string stat = ks::test::read_file(err);
        size_t at = stat.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos) << stat;
        EXPECT_NEAR(std::strtod(stat.c_str() + at + 18, nullptr), ks::kTestTonePeaks[0], 1e-3);

        std::string probe = run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                      "default=noprint_wrappers=1", cfg.path},
                                     err);
        EXPECT_EQ(probe, "codec_name=pcm_f32le\nsample_rate=44100\nchannels=" + std::to_string(channels) +
                             "\nduration_ts=88200\n");
    }
}

}  // namespace
