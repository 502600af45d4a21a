// The program as a user runs it: on a session recorded by the real file recorder, and on the
// command lines and folders that must fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/file_recorder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/align/align_track.h"

namespace {

using ks::test::bin_path;
using ks::test::Process;
using ks::test::read_file;
using ks::test::TempDir;
using ks::test::write_file;

// 2023-11-14, in the past, so recordings scheduled then start at once.
constexpr uint64_t kT0 = 1700000000000000000ull;

struct AlignRun {
    int status = -1;
    std::string out, err;
};

AlignRun run_align(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin_path("ks_align")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    AlignRun r;
    auto status = p.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "ks_align did not end";
    r.status = status.value_or(-1);
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string usage(const std::string& program) {
    return "ks-align \u2014 align an Kestrune multitrack recording session.\n"
           "\n"
           "Usage: " + program + " <session-dir> [options]\n"
           "\n"
           "  <session-dir>      folder containing recorded .wav + .wav.json files\n"
           "                     (searched recursively)\n"
           "\n"
           "Options:\n"
           "  --csv              emit machine-readable CSV instead of a table\n"
           "  --reaper <file>    write a Reaper .RPP with items pre-placed at offsets\n"
           "  -h, --help         this help\n"
           "\n"
           "With no options it prints a human-readable alignment table.\n";
}

struct Recording {
    std::string file;  // below the session folder
    std::string node, tap;
    unsigned channels;
    uint32_t rate;
    uint64_t start_unix_ns;
    uint32_t frames;
};

void record(const std::string& session_folder, const Recording& r) {
    const ks::RecordRoots roots = ks::RecordRoots::open({session_folder}, nullptr);
    ks::RecorderConfig cfg;
    cfg.roots = &roots;
    cfg.path = session_folder + "/" + r.file;
    cfg.sample_rate = r.rate;
    cfg.channels = static_cast<uint8_t>(r.channels);
    cfg.session = "Gig";
    cfg.node = r.node;
    cfg.tap = r.tap;
    cfg.start_unix_ns = r.start_unix_ns;
    std::vector<float> audio(static_cast<size_t>(r.frames) * r.channels, 0.25f);
    ks::FileRecorder recorder;
    ASSERT_TRUE(recorder.start(cfg)) << cfg.path;
    recorder.feed_pcm(audio.data(), r.frames);
    recorder.stop();
    const ks::AlignTrack sidecar = ks::parse_sidecar(cfg.path + ".json");
    ASSERT_TRUE(sidecar.valid) << cfg.path;
    // A recording this short is too brief to measure its rate, so the recorder writes the
    // nominal one; only a stall of half a second in this test would change that.
    ASSERT_EQ(sidecar.measured_sample_rate, r.rate) << "the recorder measured a rate: " << cfg.path;
}

std::string soxi(const std::string& option, const std::string& file) {
    Process p({"/usr/bin/soxi", option, file});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.err();
    return p.out();
}

// Three recorders with their own start times and formats, as a session folder holds them.
class RecordedSession : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<Recording> recordings = {
            {"stage/mix.wav", "Stage \"L\", 2", "mix", 2, 48000, kT0 + 10'000'000, 4800},
            {"bass/in1.wav", "bass", "in 1", 1, 48000, kT0, 9600},
            {"keys/deep/take.wav", "keys", "line a\nline b", 4, 44100, kT0 + 1'234'567'891, 4410},
        };
        for (const auto& r : recordings) {
            record(session, r);
            if (HasFatalFailure()) return;
        }
        write_file(session + "/notes.json", "{\"title\": \"not a recording\"}");
    }

    std::string with_session(const std::string& text) const { return replace_all(text, "{S}", session); }

    TempDir dir;
    const std::string session = dir.file("Gig");
};

TEST_F(RecordedSession, TablePutsEveryTrackAtItsOffset) {
    const AlignRun r = run_align({session});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "\nKestrune session alignment\n"
              "  anchor T0 = 1700000000000000000 (unix ns) \u2014 earliest start\n\n"
              "  file                                     ch  offset(smp)    offset(s)   meas.rate   drift  drops\n"
              "  ----------------------------------------------------------------------------------------------\n"
              "  in1.wav                                   1            0       0.0000    48000.00   +0.0ppm      0\n"
              "  mix.wav                                   2          480       0.0100    48000.00   +0.0ppm      0\n"
              "  take.wav                                  4        54444       1.2346    44100.00   +0.0ppm      0\n"
              "\n  To align in a DAW: import each file, then nudge it later by the\n"
              "  listed offset. Resample-correct drift by stretching each track by\n"
              "  (nominal / measured) if your concert is long enough to matter\n"
              "  (~1 ppm = ~3.6 ms per hour).\n\n");
}

TEST_F(RecordedSession, CsvListsEveryTrackWithQuotedTexts) {
    const AlignRun r = run_align({"--csv", session});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              with_session("file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,"
                           "resample_ratio,total_frames,dropped\n"
                           "\"{S}/bass/in1.wav\",\"bass\",\"in 1\",1,48000,48000.0000,0,0.000000,1.000000000,9600,0\n"
                           "\"{S}/stage/mix.wav\",\"Stage \"\"L\"\", 2\",\"mix\",2,48000,48000.0000,480,0.010000,"
                           "1.000000000,4800,0\n"
                           // The recorder wrote the tap's line break as a space.
                           "\"{S}/keys/deep/take.wav\",\"keys\",\"line a line b\",4,44100,44100.0000,54444,"
                           "1.234568,1.000000000,4410,0\n"));
}

TEST_F(RecordedSession, ReaperProjectPlaysTheRecordedFilesAtTheirOffsets) {
    const std::string project = dir.file("gig.rpp");
    const AlignRun r = run_align({session, "--reaper", project});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // no table with a project
    EXPECT_EQ(r.err, "ks-align: wrote " + project + " (3 tracks)\n");
    const std::string text = read_file(project);
    EXPECT_EQ(text, with_session("<REAPER_PROJECT 0.1 \"6.0\" 0\n  RIPPLE 0\n  TEMPO 120 4 4\n"
                                 "  <TRACK\n    NAME \"bass / in 1\"\n"
                                 "    <ITEM\n      POSITION 0.000000\n      LENGTH 0.200000\n"
                                 "      <SOURCE WAVE\n        FILE \"{S}/bass/in1.wav\"\n      >\n    >\n  >\n"
                                 "  <TRACK\n    NAME \"Stage 'L', 2 / mix\"\n"
                                 "    <ITEM\n      POSITION 0.010000\n      LENGTH 0.100000\n"
                                 "      <SOURCE WAVE\n        FILE \"{S}/stage/mix.wav\"\n      >\n    >\n  >\n"
                                 "  <TRACK\n    NAME \"keys / line a line b\"\n"
                                 "    <ITEM\n      POSITION 1.234568\n      LENGTH 0.100000\n"
                                 "      <SOURCE WAVE\n        FILE \"{S}/keys/deep/take.wav\"\n      >\n    >\n  >\n"
                                 ">\n"));

    // Every file the project plays is there, and an independent reader finds the length the
    // item was given.
    const std::string key = "        FILE \"";
    int files = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t begin = at + key.size();
        const std::string wav = text.substr(begin, text.find('"', begin) - begin);
        ++files;
        struct stat st{};
        ASSERT_EQ(::stat(wav.c_str(), &st), 0) << wav;
        EXPECT_EQ(read_file(wav).substr(0, 4), "RIFF") << wav;
        const size_t item = text.rfind("      LENGTH ", at);
        const std::string length = text.substr(item + 13, text.find('\n', item) - item - 13);
        EXPECT_NEAR(std::stod(soxi("-D", wav)), std::stod(length), 1e-6) << wav;
    }
    EXPECT_EQ(files, 3);
}

TEST_F(RecordedSession, ReaperProjectWithCsvPrintsTheCsvToo) {
    const std::string project = dir.file("gig.rpp");
    const AlignRun r = run_align({"--reaper", project, "--csv", session});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ks-align: wrote " + project + " (3 tracks)\n");
    EXPECT_EQ(r.out, run_align({session, "--csv"}).out);
    EXPECT_NE(read_file(project).find("<REAPER_PROJECT"), std::string::npos);
}

// What a user gets wrong, and folders that hold no usable recording.
class AlignFailures : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(empty.c_str(), 0755);
        ::mkdir(good.c_str(), 0755);
        ::mkdir(bad.c_str(), 0755);
        write_file(good + "/a.wav.json",
                   "{\"file\": \"/rec/a.wav\", \"nominal_sample_rate\": 48000, \"start_unix_ns\": 1000}");
        write_file(bad + "/negative.wav.json",
                   "{\"channels\": -2, \"nominal_sample_rate\": 48000, \"start_unix_ns\": 1000}");
        write_file(bad + "/fraction.wav.json",
                   "{\"total_frames\": 10.5, \"nominal_sample_rate\": 48000, \"start_unix_ns\": 1000}");
        write_file(bad + "/huge.wav.json", "{\"nominal_sample_rate\": 48000, \"start_unix_ns\": 1e30}");
        write_file(bad + "/text.wav.json", "{\"nominal_sample_rate\": \"48000\", \"start_unix_ns\": 1000}");
        write_file(bad + "/zero.wav.json", "{\"nominal_sample_rate\": 48000, \"start_unix_ns\": 0}");
        write_file(bad + "/broken.wav.json", "{\"nominal_sample_rate\": 48000,");
    }

    std::string expand(const std::string& text) const {
        return replace_all(replace_all(replace_all(replace_all(text, "{empty}", empty), "{good}", good), "{bad}", bad),
                           "{dir}", dir.path());
    }

    TempDir dir;
    const std::string empty = dir.file("empty");
    const std::string good = dir.file("good");
    const std::string bad = dir.file("bad");
};

struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // "{usage}" for the usage text
    bool table;       // the table on standard output, else nothing there
};

TEST_F(AlignFailures, ExitStatusesAndMessages) {
    const std::vector<StatusCase> cases = {
        {{}, 2, "{usage}", false},
        {{"--help"}, 0, "{usage}", false},
        {{"-h", "--bogus"}, 0, "{usage}", false},
        {{"{good}", "--help"}, 0, "{usage}", false},
        {{"--bogus", "--help"}, 2, "ks-align: unknown option --bogus\n", false},
        {{"{good}", "-"}, 2, "ks-align: unknown option -\n", false},
        {{"{good}", "{empty}"}, 2, "ks-align: unexpected argument {empty}\n", false},
        {{"{good}", "--reaper"}, 2, "ks-align: --reaper needs a path\n", false},
        {{"--csv"}, 2, "{usage}", false},
        {{""}, 2, "{usage}", false},
        {{"", "{good}"}, 0, "", true},
        {{"{good}", "--reaper", ""}, 0, "", true},
        {{"{empty}"}, 1, "ks-align: no recording sidecars found under {empty}\n", false},
        {{"{dir}/missing"}, 1, "ks-align: no recording sidecars found under {dir}/missing\n", false},
        {{"{good}/a.wav.json"}, 1, "ks-align: no recording sidecars found under {good}/a.wav.json\n", false},
        {{"{good}", "--csv", "--reaper", "{dir}/no/such/folder.rpp"}, 1,
         "ks-align: cannot write {dir}/no/such/folder.rpp\n", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const auto& a : c.args) {
            args.push_back(expand(a));
            shown += " '" + a + "'";
        }
        const AlignRun r = run_align(args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_EQ(r.err, c.err == "{usage}" ? usage(bin_path("ks_align")) : expand(c.err)) << shown;
        if (c.table)
            EXPECT_NE(r.out.find("a.wav     "), std::string::npos) << shown << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "") << shown;
    }
}

TEST_F(AlignFailures, BadSidecarsAreNamedAndLeftOut) {
    AlignRun r = run_align({bad});
    EXPECT_EQ(r.status, 1);
    for (const char* line : {"{bad}/negative.wav.json: \"channels\" must be a whole number from 0 to 4294967295, "
                                    "not -2; not used\n",
                                    "{bad}/fraction.wav.json: \"total_frames\" must be a whole number from 0 to "
                                    "18446744073709551615, not 10.5; not used\n",
                                    "{bad}/huge.wav.json: \"start_unix_ns\" must be a whole number from 0 to "
                                    "18446744073709551615, not 1e+30; not used\n",
                                    "{bad}/text.wav.json: \"nominal_sample_rate\" must be a whole number from 0 to "
                                    "4294967295; not used\n"})
        EXPECT_NE(r.err.find("ks-align: " + expand(std::string(line))), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;  // silent on zero and broken
    EXPECT_TRUE(r.err.ends_with(expand("ks-align: no recording sidecars found under {bad}\n"))) << r.err;

    // Beside a good one, the bad ones are still named and the good one is aligned.
    write_file(bad + "/good.wav.json", read_file(good + "/a.wav.json"));
    r = run_align({bad, "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_EQ(r.out,
              "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,resample_ratio,"
              "total_frames,dropped\n"
              "\"/rec/a.wav\",\"\",\"\",0,48000,48000.0000,0,0.000000,1.000000000,0,0\n");
}

TEST_F(AlignFailures, AnOutputThatCannotBeWrittenIsAFailure) {
    // Standard output on a full device.
    Process p({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", bin_path("ks_align"), good});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(p.err().find("ks-align: cannot write the output"), std::string::npos) << p.err();
}

}  // namespace
