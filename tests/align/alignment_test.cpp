/*
 * Checks the text the align tool makes from parsed tracks: the CSV, the fixed-width table, the
 * stable sort by start, the drift-length rule and the REAPER project with its NAME and FILE lines.
 * Each test builds valid tracks with the track helper and runs a formatter. It then compares whole
 * strings, or picks single fields out with split. Offsets are measured against the anchor, the
 * earliest start after sort_by_start.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/align/align_output.h"
#include "tools/align/alignment.h"

namespace {

using ks::AlignTrack;

// Start time in unix nanoseconds for tracks that are their own anchor; the table prints it as T0.
constexpr uint64_t kT0 = 1700000000000000000ull;

// Builds a track the formatters accept: valid is set, and the sidecar path is the recording's name
// plus ".json", so the recording lies beside its sidecar; node "node" and tap "mix" reappear in
// the expected CSV and project text.
AlignTrack track(const std::string& file, uint64_t start, uint32_t nominal, double measured) {
    AlignTrack t;
    t.path = file + ".json";
    t.file = file;
    t.node = "node";
    t.tap = "mix";
    t.channels = 2;
    t.nominal_sample_rate = nominal;
    t.measured_sample_rate = measured;
    t.start_unix_ns = start;
    t.valid = true;
    return t;
}

// std::getline yields no empty last piece after a trailing separator, so output ending in '\n'
// splits into exactly its lines, and empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The lines of a project holding `t` alone: its NAME is line 4, its FILE line 9.
std::vector<std::string> project_lines(const AlignTrack& t, const std::string& project) {
    // One track makes three header lines, the TRACK with NAME, ITEM, POSITION, LENGTH, SOURCE and
    // FILE, and four closing brackets: 14 lines.
    const auto lines = split(ks::format_reaper_project({t}, project), '\n');
    EXPECT_EQ(lines.size(), 14u) << ::testing::PrintToString(lines);
    // Returning 14 empty lines on a wrong count keeps the callers' fixed indexes in bounds after
    // the failed expectation.
    return lines.size() == 14 ? lines : std::vector<std::string>(14);
}

// The values one track gets against an anchor that starts `offset_ns` earlier, as the CSV and
// the table print them.
struct Example {
    const char* what;
    uint64_t offset_ns;
    uint32_t nominal;
    double measured;  // as the record holds it (the parser puts the nominal rate in when absent)
    const char* offset_samples;
    const char* offset_seconds_csv;
    const char* offset_seconds_table;
    const char* drift_table;
    const char* resample_ratio_csv;
};

// Worked values from the rows: offset samples are offset seconds times the nominal rate rounded
// half up (0.01 s × 48000 = 480; 0.5 s × 44101 = 22050.5 → 22051; 10,416 ns gives 0.499968 → 0,
// 10,417 ns gives 0.500016 → 1). Drift is (measured − nominal) / nominal in ppm, 1 / 48000 →
// +20.8ppm, and the resample ratio is nominal / measured, 48000 / 48001 = 0.999979167.
TEST(Alignment, NumericExamples) {
    const std::vector<Example> examples = {
        {"the anchor itself", 0, 48000, 48000, "0", "0.000000", "0.0000", "+0.0ppm", "1.000000000"},
        {"10 ms later at 48 kHz", 10'000'000, 48000, 48000, "480", "0.010000", "0.0100", "+0.0ppm", "1.000000000"},
        {"fast clock", 0, 48000, 48001.0, "0", "0.000000", "0.0000", "+20.8ppm", "0.999979167"},
        {"slow clock", 0, 48000, 47999.0, "0", "0.000000", "0.0000", "-20.8ppm", "1.000020834"},
        {"1.5 s at 44.1 kHz", 1'500'000'000, 44100, 44100, "66150", "1.500000", "1.5000", "+0.0ppm", "1.000000000"},
        {"half a sample rounds up", 500'000'000, 44101, 44101, "22051", "0.500000", "0.5000", "+0.0ppm",
         "1.000000000"},
        {"just under half a sample", 10'416, 48000, 48000, "0", "0.000010", "0.0000", "+0.0ppm", "1.000000000"},
        {"just over half a sample", 10'417, 48000, 48000, "1", "0.000010", "0.0000", "+0.0ppm", "1.000000000"},
        {"an hour at 96 kHz", 3'600'000'000'000, 96000, 96000.0384, "345600000", "3600.000000", "3600.0000",
         "+0.4ppm", "0.999999600"},
        {"a tiny drift rounds to minus zero", 0, 48000, 47999.999, "0", "0.000000", "0.0000", "-0.0ppm",
         "1.000000021"},
        {"offsets beyond int64 saturate", std::numeric_limits<uint64_t>::max() - 1, 4294967295u, 4294967295.0,
         "9223372036854775807", "18446744073.709553", "18446744073.7096", "+0.0ppm", "1.000000000"},
    };
    for (const auto& e : examples) {
        std::vector<AlignTrack> tracks;
        // A nonzero offset needs an earlier anchor, starting at 1 ns with measured equal to
        // nominal, and the subject starts offset_ns later; with offset 0 the subject alone is the
        // anchor. In the saturating row offset times rate far exceeds int64, so the samples print
        // as INT64_MAX.
        if (e.offset_ns != 0) tracks.push_back(track("/rec/anchor.wav", 1, e.nominal, e.nominal));
        const uint64_t start = e.offset_ns != 0 ? 1 + e.offset_ns : kT0;
        tracks.push_back(track("/rec/subject.wav", start, e.nominal, e.measured));
        // Sorting puts the anchor first, so the subject is the last CSV line, after the header.
        ks::sort_by_start(tracks);

        const auto csv_lines = split(ks::format_csv(tracks), '\n');
        ASSERT_EQ(csv_lines.size(), tracks.size() + 1) << e.what;
        // Splitting on commas works only because neither file name here holds a comma; fields 6, 7
        // and 8 are offset_samples, offset_seconds and resample_ratio in header order.
        const auto fields = split(csv_lines.back(), ',');
        ASSERT_EQ(fields.size(), 11u) << e.what << ": " << csv_lines.back();
        EXPECT_EQ(fields[0], "\"/rec/subject.wav\"") << e.what;
        EXPECT_EQ(fields[6], e.offset_samples) << e.what;
        EXPECT_EQ(fields[7], e.offset_seconds_csv) << e.what;
        EXPECT_EQ(fields[8], e.resample_ratio_csv) << e.what;

        const auto table_lines = split(ks::format_table(tracks), '\n');
        std::string row;
        // If no line names the subject, row stays empty and the word-count assertion stops this
        // example.
        for (const auto& line : table_lines)
            if (line.find("subject.wav") != std::string::npos) row = line;
        const auto cells = split(row, ' ');
        std::vector<std::string> words;
        // Columns are padded with runs of spaces, so dropping empty cells leaves the seven words
        // file, ch, offset(smp), offset(s), meas.rate, drift and drops.
        for (const auto& c : cells)
            if (!c.empty()) words.push_back(c);
        ASSERT_EQ(words.size(), 7u) << e.what << ": " << row;
        EXPECT_EQ(words[2], e.offset_samples) << e.what;
        EXPECT_EQ(words[3], e.offset_seconds_table) << e.what;
        EXPECT_EQ(words[5], e.drift_table) << e.what;
    }
}

struct LengthCase {
    const char* what;
    double duration_seconds;
    uint64_t total_frames;
    bool measurable;
};

// The recorder's start-up and packet granularity put tens of milliseconds of doubt into a take's
// length; the drift it gives is known to 50 ppm only from 500 s on.
TEST(Alignment, DriftIsMeasurableOnlyInLongTakes) {
    const std::vector<LengthCase> cases = {
        {"4 s", 4.0, 192'000, false},
        {"30 s", 30.0, 1'440'000, false},
        {"just under 500 s", 499.99, 23'999'520, false},
        {"500 s", 500.0, 24'000'000, true},
        {"an hour", 3600.0, 172'800'000, true},
        {"no duration, 600 s of frames", 0.0, 28'800'000, true},
        {"no duration, 60 s of frames", 0.0, 2'880'000, false},
        {"no length at all", 0.0, 0, false},
    };
    for (const auto& c : cases) {
        AlignTrack t = track("/rec/a.wav", kT0, 48000, 48000.5);
        t.duration_seconds = c.duration_seconds;
        t.total_frames = c.total_frames;
        EXPECT_EQ(ks::drift_measurable(t), c.measurable) << c.what;
    }
}

// a1, a2 and a3 share start 10 and must keep their input order, so the sort must be stable; a
// start of UINT64_MAX still sorts last.
TEST(Alignment, SortKeepsTheOrderOfTracksThatStartTogether) {
    std::vector<AlignTrack> tracks = {track("c", 30, 48000, 48000), track("a1", 10, 48000, 48000),
                                      track("b", 20, 48000, 48000), track("a2", 10, 48000, 48000),
                                      track("a3", 10, 48000, 48000), track("max", UINT64_MAX, 48000, 48000)};
    ks::sort_by_start(tracks);
    std::vector<std::string> order;
    for (const auto& t : tracks) order.push_back(t.file);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3", "b", "c", "max"}));
}

// Decimal commas from a C++ locale (and any stream imbued with it) must not reach the output.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(AlignOutput, TableHasItsFixedLayout) {
    AlignTrack a = track("/rec/s1/stage-left.wav", kT0, 48000, 48001.0);
    a.channels = 2;
    a.dropped_frames = 12;
    AlignTrack b = track("/rec/s1/a-name-longer-than-thirty-four-bytes.wav", kT0 + 10'000'000, 44100, 44100);
    b.channels = 16;
    // The comma locale is global only around format_table and the previous one is restored right
    // after, so later tests do not inherit it; std::locale owns and deletes the new facet.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const std::string table = ks::format_table({a, b});
    std::locale::global(before);
    // File names print without their folder, a name longer than its column pushes the rest of its
    // row right instead of being cut, numbers keep '.' without grouping despite the locale, and
    // b's 10 ms at 44100 Hz give 441 samples.
    EXPECT_EQ(table,
              "\nKestrune session alignment\n"
              "  anchor T0 = 1700000000000000000 (unix ns) \u2014 earliest start\n\n"
              "  file                                     ch  offset(smp)    offset(s)   meas.rate   drift  drops\n"
              "  ----------------------------------------------------------------------------------------------\n"
              "  stage-left.wav                            2            0       0.0000    48001.00  +20.8ppm     12\n"
              "  a-name-longer-than-thirty-four-bytes.wav       16          441       0.0100    44100.00   +0.0ppm      0\n"
              "\n  To align in a DAW: import each file, then nudge it later by the\n"
              "  listed offset. Resample-correct drift by stretching each track by\n"
              "  (nominal / measured) if your concert is long enough to matter\n"
              "  (~1 ppm = ~3.6 ms per hour).\n\n");
}

// Every text field is quoted with inner quotes doubled and a newline kept raw inside them; the
// measured rate prints with four decimals, and 48000 / 48000.25 gives the ratio 0.999994792. A
// track with an empty file is listed by its sidecar path.
TEST(AlignOutput, CsvQuotesEveryTextAndDoublesQuotesInside) {
    AlignTrack a = track("/rec/say \"hi\", twice.wav", kT0, 48000, 48000.25);
    a.node = "Stage \"L\", 2";
    a.tap = "line one\nline two";
    a.total_frames = 96000;
    a.dropped_frames = 7;
    AlignTrack no_file = track("", kT0 + 1, 48000, 48000);
    no_file.path = "/rec/lost.wav.json";
    EXPECT_EQ(ks::format_csv({a, no_file}),
              "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,resample_ratio,"
              "total_frames,dropped\n"
              "\"/rec/say \"\"hi\"\", twice.wav\",\"Stage \"\"L\"\", 2\",\"line one\nline two\",2,48000,48000.2500,0,"
              "0.000000,0.999994792,96000,7\n"
              "\"/rec/lost.wav.json\",\"node\",\"mix\",2,48000,48000.0000,0,0.000000,1.000000000,0,0\n");
}

struct PathCase {
    const char* what;
    std::string sidecar;  // as the walk found it
    std::string file;     // as the recorder wrote it
    std::string project;
    std::string written;  // the FILE text; "{cwd}" stands for the working folder
};

// The project finds each recording beside its sidecar: relative to the project's folder when the
// recording lies below it, else by its absolute path. What the recorder wrote as "file" (relative
// to the node's working folder, or where the session once was) only names it.
TEST(AlignOutput, ReaperProjectFindsRecordingsBesideTheirSidecars) {
    // A relative sidecar path under a project kept elsewhere is written absolute, joined to the
    // process's working folder.
    const std::string cwd = std::filesystem::current_path().string();
    // "/rec/s1x" does not contain "/rec/s1", so folders must match whole; the moved-session and
    // notes.json cases put the basename of file in the sidecar's folder, and an empty file gives
    // an empty FILE.
    const std::vector<PathCase> cases = {
        {"project beside the recording", "/rec/s1/a.wav.json", "s1/a.wav", "/rec/s1/p.rpp", "a.wav"},
        {"project above it", "/rec/s1/a.wav.json", "s1/a.wav", "/rec/p.rpp", "s1/a.wav"},
        {"project elsewhere", "/rec/s1/a.wav.json", "s1/a.wav", "/projects/p.rpp", "/rec/s1/a.wav"},
        {"a folder that only begins alike", "/rec/s1/a.wav.json", "a.wav", "/rec/s1x/p.rpp", "/rec/s1/a.wav"},
        {"session moved since", "/new/place/take.wav.json", "/old/place/take.wav", "/new/p.rpp", "place/take.wav"},
        {"relative to the working folder", "Gig/bass/in1.wav.json", "rec/Gig/bass/in1.wav", "Gig/gig.rpp",
         "bass/in1.wav"},
        {"relative walk, project elsewhere", "Gig/in1.wav.json", "in1.wav", "/projects/p.rpp", "{cwd}/Gig/in1.wav"},
        {"dots in the walk's path", "/rec/s1/../s2/./b.wav.json", "b.wav", "/rec/p.rpp", "s2/b.wav"},
        {"no file named", "/rec/s1/lost.wav.json", "", "/rec/p.rpp", ""},
        {"a sidecar not named after its recording", "/rec/s1/notes.json", "/x/take.wav", "/rec/p.rpp",
         "s1/take.wav"},
    };
    for (const auto& c : cases) {
        AlignTrack t = track(c.file, kT0, 48000, 48000);
        t.path = c.sidecar;
        std::string expected = c.written;
        // rfind at position 0 tests only for the prefix; substr(5) drops the five characters of
        // "{cwd}".
        if (expected.rfind("{cwd}", 0) == 0) expected = cwd + expected.substr(5);
        EXPECT_EQ(ks::project_file_path(t, c.project), expected) << c.what;
        EXPECT_EQ(project_lines(t, c.project)[9], "        FILE \"" + expected + "\"") << c.what;
    }
}

struct NameCase {
    const char* node;
    const char* tap;
    const char* file;
    const char* name_line;
    const char* file_line;
};

// NAME joins node and tap with " / " even when one is empty and falls back to the file's name when
// both are; quotes become apostrophes and each CR or LF a space, so "a\r\nb" becomes "a  b", and
// FILE gets the same replacements.
TEST(AlignOutput, ReaperProjectNamesEveryTrackSafely) {
    const std::vector<NameCase> cases = {
        {"stage", "mix", "/rec/a.wav", "    NAME \"stage / mix\"", "        FILE \"/rec/a.wav\""},
        {"", "", "/rec/s1/b.wav", "    NAME \"b.wav\"", "        FILE \"/rec/s1/b.wav\""},
        {"mix", "", "/rec/c.wav", "    NAME \"mix / \"", "        FILE \"/rec/c.wav\""},
        {"", "in 1", "/rec/d.wav", "    NAME \" / in 1\"", "        FILE \"/rec/d.wav\""},
        {"", "", "", "    NAME \"\"", "        FILE \"\""},
        {"say \"hi\"", "a\r\nb", "/rec/\"q\"\n.wav", "    NAME \"say 'hi' / a  b\"", "        FILE \"/rec/'q' .wav\""},
    };
    for (const auto& c : cases) {
        AlignTrack t = track(c.file, kT0, 48000, 48000);
        t.node = c.node;
        t.tap = c.tap;
        const auto lines = project_lines(t, "/projects/p.rpp");
        EXPECT_EQ(lines[4], c.name_line);
        EXPECT_EQ(lines[9], c.file_line);
        // fits_reaper_text is true exactly when the file has none of the characters the project
        // text replaces.
        EXPECT_EQ(ks::fits_reaper_text(c.file), std::string(c.file).find_first_of("\"\r\n") == std::string::npos);
    }
}

// Each track becomes one TRACK with one ITEM. POSITION is the start offset in seconds to six
// decimals, 1,234,567,891 ns → 1.234568, and LENGTH is duration_seconds to six decimals, 0.0001 →
// 0.000100; b's drift does not appear.
TEST(AlignOutput, ReaperProjectPlacesEachItemAtItsOffset) {
    AlignTrack a = track("/rec/a.wav", kT0, 48000, 48000);
    a.duration_seconds = 62.5;
    AlignTrack b = track("/rec/b.wav", kT0 + 1'234'567'891, 44100, 44100.5);
    b.node = "bass";
    b.tap = "in 1";
    b.duration_seconds = 0.0001;
    EXPECT_EQ(ks::format_reaper_project({a, b}, "/projects/gig.rpp"),
              "<REAPER_PROJECT 0.1 \"6.0\" 0\n  RIPPLE 0\n  TEMPO 120 4 4\n"
              "  <TRACK\n    NAME \"node / mix\"\n"
              "    <ITEM\n      POSITION 0.000000\n      LENGTH 62.500000\n"
              "      <SOURCE WAVE\n        FILE \"/rec/a.wav\"\n      >\n    >\n  >\n"
              "  <TRACK\n    NAME \"bass / in 1\"\n"
              "    <ITEM\n      POSITION 1.234568\n      LENGTH 0.000100\n"
              "      <SOURCE WAVE\n        FILE \"/rec/b.wav\"\n      >\n    >\n  >\n"
              ">\n");
}

}  // namespace
