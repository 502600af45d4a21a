/*
 * Tests the sidecar reader: parse_sidecar_json on text built by the sidecar helper, parse_sidecar
 * on real files in a temporary folder, and basename_of. A refused sidecar still carries its path.
 * It stays silent when the text is no usable sidecar and prints exactly one line naming the file
 * and member when a member is wrong. Whole-number members accept a fraction and cut it off, while
 * negatives, out-of-range values and wrong types are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/align/align_track.h"

namespace {

using ks::AlignTrack;
using ks::test::TempDir;
using ks::test::write_file;

// A sidecar as the recorder writes it, with members replaced (raw JSON text) or left out
// (an empty replacement).
std::string sidecar(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    // The members the recorder writes; measured_sample_rate 48000.5 differs from the nominal rate
    // so tests can tell when the parser replaced it.
    std::vector<std::pair<std::string, std::string>> members = {
        {"session", "\"Take 1\""},
        {"node", "\"stage\""},
        {"tap", "\"mix\""},
        {"file", "\"/rec/take1/stage.wav\""},
        {"format", "\"wav_float32\""},
        {"channels", "2"},
        {"nominal_sample_rate", "48000"},
        {"measured_sample_rate", "48000.5000"},
        {"start_unix_ns", "1700000000123456789"},
        {"total_frames", "96000"},
        {"duration_seconds", "1.9999"},
        {"dropped_frames", "3"},
    };
    for (const auto& [key, value] : changes) {
        bool found = false;
        // A change to an existing key replaces its value in place, keeping member order; an
        // unknown key is appended at the end.
        for (auto& m : members)
            if (m.first == key) m.second = value, found = true;
        if (!found) members.push_back({key, value});
    }
    std::string text = "{\n";
    bool first = true;
    for (const auto& [key, value] : members) {
        // An empty value drops the member, and first decides whether a comma precedes the next
        // one, so no leading or trailing comma appears even when the first member is dropped.
        if (value.empty()) continue;
        text += (first ? "  \"" : ",\n  \"") + key + "\": " + value;
        first = false;
    }
    return text + "\n}\n";
}

AlignTrack parse(const std::string& text, std::string* message = nullptr) {
    // stderr is captured around the parse so tests can require silence or exactly one message; the
    // sidecar path is fixed, and messages and t.path are checked against it.
    testing::internal::CaptureStderr();
    AlignTrack track = ks::parse_sidecar_json(text, "/rec/take1/stage.wav.json");
    std::string err = testing::internal::GetCapturedStderr();
    if (message != nullptr) *message = err;
    return track;
}

// A complete sidecar fills every field, the measured rate and duration as doubles, and prints
// nothing.
TEST(ParseSidecar, ReadsEveryMemberTheRecorderWrites) {
    std::string message;
    const AlignTrack t = parse(sidecar(), &message);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(message, "");
    EXPECT_EQ(t.path, "/rec/take1/stage.wav.json");
    EXPECT_EQ(t.file, "/rec/take1/stage.wav");
    EXPECT_EQ(t.session, "Take 1");
    EXPECT_EQ(t.node, "stage");
    EXPECT_EQ(t.tap, "mix");
    EXPECT_EQ(t.channels, 2u);
    EXPECT_EQ(t.nominal_sample_rate, 48000u);
    EXPECT_DOUBLE_EQ(t.measured_sample_rate, 48000.5);
    EXPECT_EQ(t.start_unix_ns, 1700000000123456789ull);
    EXPECT_EQ(t.total_frames, 96000u);
    EXPECT_EQ(t.dropped_frames, 3u);
    EXPECT_DOUBLE_EQ(t.duration_seconds, 1.9999);
}

struct QuietCase {
    const char* what;
    std::string text;
};

// Files that are not sidecars at all, or sidecars without a start or a rate: not tracks, and
// nothing said about them, since a session folder may hold any other JSON file.
TEST(ParseSidecar, QuietlyRefusesWhatIsNoUsableSidecar) {
    // "-0" is a rate of zero and 1e400 overflows a double; both are refused silently, like
    // comments, a second value after the object, or an array holding a valid sidecar.
    const std::vector<QuietCase> cases = {
        {"start at zero", sidecar({{"start_unix_ns", "0"}})},
        {"rate zero", sidecar({{"nominal_sample_rate", "-0"}})},
        {"no start", sidecar({{"start_unix_ns", ""}})},
        {"no nominal rate", sidecar({{"nominal_sample_rate", ""}})},
        {"trailing comment", sidecar() + "// written by hand\n"},
        {"comment inside", "{ /* x */ \"start_unix_ns\": 1, \"nominal_sample_rate\": 48000 }"},
        {"second value", sidecar() + "{}\n"},
        {"not JSON", "start_unix_ns=1"},
        {"empty", ""},
        {"an array", "[" + sidecar() + "]"},
        {"a number beyond double", sidecar({{"duration_seconds", "1e400"}})},
        {"other JSON", "{\"title\": \"notes\"}"},
    };
    for (const auto& c : cases) {
        std::string message;
        const AlignTrack t = parse(c.text, &message);
        EXPECT_FALSE(t.valid) << c.what;
        // A refused track still keeps the path it was read from.
        EXPECT_EQ(t.path, "/rec/take1/stage.wav.json") << c.what;
        EXPECT_EQ(message, "") << c.what;
    }
}

struct BadCase {
    const char* member;
    const char* value;
};

// A sidecar whose numbers or types are wrong is refused, with one line naming the file and the
// member, never a crash or a silently wrapped value.
TEST(ParseSidecar, RefusesBadMembersWithAMessage) {
    // Channels and the nominal rate must fit uint32, 4294967296 being one past; a start must fit
    // uint64 whether written as an integer or as 1.8446744073709552e19; even -1e-300 counts as
    // negative; and text members must be strings.
    const std::vector<BadCase> cases = {
        {"channels", "-2"},
        {"channels", "-0.5"},
        {"channels", "4294967296"},
        {"channels", "4294967296.0"},
        {"nominal_sample_rate", "-48000"},
        {"nominal_sample_rate", "-48000.5"},
        {"nominal_sample_rate", "\"48000\""},
        {"nominal_sample_rate", "1e10"},
        {"start_unix_ns", "-1"},
        {"start_unix_ns", "18446744073709551616"},
        {"start_unix_ns", "1.8446744073709552e19"},
        {"start_unix_ns", "null"},
        {"total_frames", "-96000"},
        {"total_frames", "-1e-300"},
        {"total_frames", "[1]"},
        {"dropped_frames", "-1"},
        {"dropped_frames", "true"},
        {"measured_sample_rate", "\"fast\""},
        {"duration_seconds", "-1.0"},
        {"duration_seconds", "{}"},
        {"file", "42"},
        {"node", "null"},
        {"tap", "[\"mix\"]"},
        {"session", "false"},
    };
    for (const auto& c : cases) {
        std::string message;
        const AlignTrack t = parse(sidecar({{c.member, c.value}}), &message);
        const std::string what = std::string(c.member) + " = " + c.value;
        EXPECT_FALSE(t.valid) << what;
        // rfind at position 0 checks that the message begins with the program name, the sidecar
        // path and the quoted member; the newline count checks that it is one line.
        EXPECT_EQ(message.rfind("ks_align: /rec/take1/stage.wav.json: \"" + std::string(c.member) + "\"", 0), 0u)
            << what << ": " << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << what << ": " << message;
    }
}

struct GoodCase {
    const char* what;
    std::string text;
    uint64_t start;
    uint32_t nominal;
    double measured;
    std::string file;
};

TEST(ParseSidecar, AcceptsEdgeValuesAndFillsDefaults) {
    // Only start_unix_ns and nominal_sample_rate are required. An absent, zero or negative
    // measured rate takes the nominal value, 1.7e18 counts as a whole number, and UINT64_MAX
    // written in full is kept exactly, although as a double it would round to 2^64, which is
    // refused.
    const std::vector<GoodCase> cases = {
        {"largest start", sidecar({{"start_unix_ns", "18446744073709551615"}}), 18446744073709551615ull, 48000,
         48000.5, "/rec/take1/stage.wav"},
        {"whole numbers written with a fraction", sidecar({{"nominal_sample_rate", "44100.0"},
                                                           {"start_unix_ns", "1.7e18"}}),
         1700000000000000000ull, 44100, 48000.5, "/rec/take1/stage.wav"},
        {"no measured rate", sidecar({{"measured_sample_rate", ""}}), 1700000000123456789ull, 48000, 48000,
         "/rec/take1/stage.wav"},
        {"measured rate zero", sidecar({{"measured_sample_rate", "0"}}), 1700000000123456789ull, 48000, 48000,
         "/rec/take1/stage.wav"},
        {"measured rate negative", sidecar({{"measured_sample_rate", "-3.5"}}), 1700000000123456789ull, 48000, 48000,
         "/rec/take1/stage.wav"},
        {"no file", sidecar({{"file", ""}}), 1700000000123456789ull, 48000, 48000.5, ""},
        {"largest rate", sidecar({{"nominal_sample_rate", "4294967295"}, {"measured_sample_rate", ""}}),
         1700000000123456789ull, 4294967295u, 4294967295.0, "/rec/take1/stage.wav"},
        {"only the two keys", "{\"start_unix_ns\": 5, \"nominal_sample_rate\": 8000}", 5, 8000, 8000, ""},
    };
    for (const auto& c : cases) {
        std::string message;
        const AlignTrack t = parse(c.text, &message);
        EXPECT_TRUE(t.valid) << c.what;
        EXPECT_EQ(message, "") << c.what;
        EXPECT_EQ(t.start_unix_ns, c.start) << c.what;
        EXPECT_EQ(t.nominal_sample_rate, c.nominal) << c.what;
        EXPECT_DOUBLE_EQ(t.measured_sample_rate, c.measured) << c.what;
        EXPECT_EQ(t.file, c.file) << c.what;
    }
}

struct CutCase {
    const char* member;
    const char* value;
    uint64_t read_as;
};

// A number with a fraction in a whole-number member is read with the fraction cut off.
TEST(ParseSidecar, CutsFractionsOffWholeNumbers) {
    // Fractions are cut toward zero, so 0.999 channels reads as 0 without a refusal and -0.0 is
    // zero, not negative. A number with a fraction goes through a double: 1700000000123456789.0
    // becomes 1700000000123456768.
    const std::vector<CutCase> cases = {
        {"nominal_sample_rate", "96000.9", 96000},
        {"nominal_sample_rate", "4294967295.75", 4294967295u},
        {"channels", "2.7", 2},
        {"channels", "0.999", 0},
        {"start_unix_ns", "1.5", 1},
        {"start_unix_ns", "1700000000123456789.0", 1700000000123456768ull},  // as near as a double gets
        {"total_frames", "0.5", 0},
        {"total_frames", "96000.99", 96000},
        {"dropped_frames", "3.2", 3},
        {"dropped_frames", "-0.0", 0},
    };
    for (const auto& c : cases) {
        std::string message;
        const AlignTrack t = parse(sidecar({{c.member, c.value}}), &message);
        const std::string what = std::string(c.member) + " = " + c.value;
        EXPECT_TRUE(t.valid) << what;
        EXPECT_EQ(message, "") << what;
        const std::string member = c.member;
        // The member name picks the field to compare; each of them fits in uint64_t.
        const uint64_t got = member == "nominal_sample_rate" ? t.nominal_sample_rate
                             : member == "channels"          ? t.channels
                             : member == "start_unix_ns"     ? t.start_unix_ns
                             : member == "total_frames"      ? t.total_frames
                                                             : t.dropped_frames;
        EXPECT_EQ(got, c.read_as) << what;
    }
}

TEST(ParseSidecar, ReadsTheFileWhole) {
    TempDir dir;
    // Longer than one read, so the pieces must join.
    const std::string text = sidecar({{"node", "\"" + std::string(10000, 'n') + "\""}});
    // parse_sidecar reads the file from disk and records the given path in the track.
    write_file(dir.file("a.wav.json"), text);
    const AlignTrack t = ks::parse_sidecar(dir.file("a.wav.json"));
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.path, dir.file("a.wav.json"));
    EXPECT_EQ(t.node, std::string(10000, 'n'));
}

TEST(ParseSidecar, FilesThatCannotBeReadAreNoTracks) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.json").c_str(), 0644), 0);  // nobody writes: reading must not wait
    // A missing file, a FIFO with no writer and a directory each give an invalid track that keeps
    // its path.
    for (const std::string& path : {dir.file("missing.json"), dir.file("pipe.json"), dir.path()}) {
        const AlignTrack t = ks::parse_sidecar(path);
        EXPECT_FALSE(t.valid) << path;
        EXPECT_EQ(t.path, path);
    }
}

TEST(ParseSidecar, RefusesAHugeFileWithAMessage) {
    TempDir dir;
    // 2 << 20 puts 2,097,152 bytes of 'n' in the node, so the reader refuses the file and says it
    // is larger than its limit.
    write_file(dir.file("big.json"), sidecar({{"node", "\"" + std::string(2 << 20, 'n') + "\""}}));
    testing::internal::CaptureStderr();
    const AlignTrack t = ks::parse_sidecar(dir.file("big.json"));
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.valid);
    EXPECT_NE(message.find("big.json: larger than"), std::string::npos) << message;
}

TEST(BasenameOf, TakesWhatFollowsTheLastForwardSlash) {
    // Only '/' separates: a path with backslashes comes back whole, and a path ending in '/' gives
    // an empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"D:/rec/s1/mix.wav", "mix.wav"}, {"mix.wav", "mix.wav"}, {"D:\\rec\\mix.wav", "D:\\rec\\mix.wav"},
        {"D:/rec/", ""},                  {"", ""},               {"/a", "a"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(ks::basename_of(path), name) << path;
}

}  // namespace
