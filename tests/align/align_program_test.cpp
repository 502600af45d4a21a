// The program as a user runs it: on a session recorded by the real file recorder, and on the
// command lines and folders that must fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/file_recorder.h"
#include "audio/wav_format.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/system/program_folder.h"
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
    return "ks_align \u2014 align a Kestrune multitrack recording session.\n"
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

// Starts `recorder` on `r` in `folder` (one of `roots`) and feeds it all of its frames.
void start_and_feed(ks::FileRecorder& recorder, const std::string& folder, const ks::RecordRoots& roots,
                    const Recording& r) {
    ks::RecorderConfig cfg;
    cfg.roots = &roots;
    cfg.path = folder + "/" + r.file;
    cfg.sample_rate = r.rate;
    cfg.channels = static_cast<uint8_t>(r.channels);
    cfg.session = "Gig";
    cfg.node = r.node;
    cfg.tap = r.tap;
    cfg.start_unix_ns = r.start_unix_ns;
    ASSERT_TRUE(recorder.start(cfg)) << cfg.path;
    std::vector<float> audio(static_cast<size_t>(r.frames) * r.channels, 0.25f);
    recorder.feed_pcm(audio.data(), r.frames);
}

void record(const std::string& session_folder, const Recording& r) {
    const ks::RecordRoots roots = ks::RecordRoots::open({session_folder}, nullptr);
    ks::FileRecorder recorder;
    start_and_feed(recorder, session_folder, roots, r);
    if (::testing::Test::HasFatalFailure()) return;
    const ks::RecorderConfig& cfg = recorder.config();
    recorder.stop();
    const ks::AlignTrack sidecar = ks::parse_sidecar(cfg.path + ".json");
    ASSERT_TRUE(sidecar.valid) << cfg.path;
    // A recording this short is too brief to measure its rate, so the recorder writes the
    // nominal one; only a stall of half a second in this test would change that.
    ASSERT_EQ(sidecar.measured_sample_rate, r.rate) << "the recorder measured a rate: " << cfg.path;
}

// soxi run in `folder` (the test's own working folder when empty).
std::string soxi(const std::string& option, const std::string& file, const std::string& folder = "") {
    ks::test::ProcessOptions options;
    options.cwd = folder;
    Process p({"/usr/bin/soxi", option, file}, options);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << "soxi " << file << " in " << folder << ": " << p.err();
    return p.out();
}

// The line that names the takes too short for their drift to mean anything.
std::string short_takes_line(const std::string& names) {
    return "ks_align: takes under 500 s are too short to know their drift within 50 ppm (ignore their drift and "
           "resample ratio): " + names + "\n";
}

// The FILE texts of a project, in order.
std::vector<std::string> project_files(const std::string& project_text) {
    std::vector<std::string> files;
    const std::string key = "        FILE \"";
    for (size_t at = project_text.find(key); at != std::string::npos; at = project_text.find(key, at + 1)) {
        const size_t begin = at + key.size();
        files.push_back(project_text.substr(begin, project_text.find('"', begin) - begin));
    }
    return files;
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
    EXPECT_EQ(r.err, short_takes_line("in1.wav, mix.wav, take.wav"));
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
    EXPECT_EQ(r.err, short_takes_line("in1.wav, mix.wav, take.wav"));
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
    EXPECT_EQ(r.err, "ks_align: wrote " + project + " (3 tracks)\n" + short_takes_line("in1.wav, mix.wav, take.wav"));
    const std::string text = read_file(project);
    // The recordings lie below the project's folder: the paths are relative to it.
    EXPECT_EQ(text, "<REAPER_PROJECT 0.1 \"6.0\" 0\n  RIPPLE 0\n  TEMPO 120 4 4\n"
                    "  <TRACK\n    NAME \"bass / in 1\"\n"
                    "    <ITEM\n      POSITION 0.000000\n      LENGTH 0.200000\n"
                    "      <SOURCE WAVE\n        FILE \"Gig/bass/in1.wav\"\n      >\n    >\n  >\n"
                    "  <TRACK\n    NAME \"Stage 'L', 2 / mix\"\n"
                    "    <ITEM\n      POSITION 0.010000\n      LENGTH 0.100000\n"
                    "      <SOURCE WAVE\n        FILE \"Gig/stage/mix.wav\"\n      >\n    >\n  >\n"
                    "  <TRACK\n    NAME \"keys / line a line b\"\n"
                    "    <ITEM\n      POSITION 1.234568\n      LENGTH 0.100000\n"
                    "      <SOURCE WAVE\n        FILE \"Gig/keys/deep/take.wav\"\n      >\n    >\n  >\n"
                    ">\n");

    // Every file the project plays is there, seen from the project's folder, and an independent
    // reader finds the length the item was given.
    const std::vector<std::string> files = project_files(text);
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& wav : files) {
        EXPECT_EQ(read_file(dir.file(wav)).substr(0, 4), "RIFF") << wav;
        const size_t item = text.rfind("      LENGTH ", text.find("FILE \"" + wav));
        const std::string length = text.substr(item + 13, text.find('\n', item) - item - 13);
        EXPECT_NEAR(std::stod(soxi("-D", wav, dir.path())), std::stod(length), 1e-6) << wav;
    }
}

TEST_F(RecordedSession, ReaperProjectWithCsvPrintsTheCsvToo) {
    const std::string project = dir.file("gig.rpp");
    const AlignRun r = run_align({"--reaper", project, "--csv", session});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ks_align: wrote " + project + " (3 tracks)\n" + short_takes_line("in1.wav, mix.wav, take.wav"));
    EXPECT_EQ(r.out, run_align({session, "--csv"}).out);
    EXPECT_NE(read_file(project).find("<REAPER_PROJECT"), std::string::npos);
}

// A sidecar names its recording by the path it had when it was written: absolute, or (from nodes
// that took a record folder relative to their working folder) relative to that folder. Either way
// the project opens its recordings from its own folder, also after the session has moved; written
// elsewhere, it names them by their absolute paths.
// A session as node `node` records it in rec/Gig: the bass's sidecar names its file relative to
// the node's working folder, the stage's by its absolute path.
void record_at_node(const std::string& node) {
    std::filesystem::create_directories(node + "/rec/Gig");
    for (const Recording& r : std::vector<Recording>{{"bass/in1.wav", "bass", "in 1", 1, 48000, kT0, 9600},
                                                     {"stage/mix.wav", "stage", "mix", 2, 48000, kT0 + 10'000'000, 4800}}) {
        record(node + "/rec/Gig", r);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const std::string bass_sidecar = node + "/rec/Gig/bass/in1.wav.json";
    nlohmann::json relative = nlohmann::json::parse(read_file(bass_sidecar));
    relative["file"] = "rec/Gig/bass/in1.wav";
    write_file(bass_sidecar, relative.dump(2));
    ASSERT_EQ(ks::parse_sidecar(bass_sidecar).file, "rec/Gig/bass/in1.wav");
    ASSERT_EQ(ks::parse_sidecar(node + "/rec/Gig/stage/mix.wav.json").file, node + "/rec/Gig/stage/mix.wav");
}

TEST(AlignMovedSession, ProjectOpensItsRecordingsFromItsFolderAfterTheSessionMoved) {
    TempDir dir;
    const std::string node = dir.file("node");
    std::filesystem::create_directories(dir.file("projects"));
    record_at_node(node);
    ASSERT_FALSE(HasFatalFailure());

    // Run from the node's folder, as its operator would.
    auto align_in_node = [&](const std::string& project) {
        ks::test::ProcessOptions options;
        options.cwd = node;
        Process p({bin_path("ks_align"), "rec/Gig", "--reaper", project}, options);
        EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.err();
    };
    align_in_node("rec/Gig/gig.rpp");
    align_in_node("../projects/gig.rpp");

    const std::vector<std::string> outside = project_files(read_file(dir.file("projects/gig.rpp")));
    ASSERT_EQ(outside.size(), 2u);
    for (const std::string& wav : outside) {
        EXPECT_EQ(wav.rfind(node + "/rec/Gig/", 0), 0u) << wav;
        EXPECT_EQ(soxi("-r", wav, "/"), "48000\n") << wav;
    }

    std::filesystem::create_directories(dir.file("archive"));
    std::filesystem::rename(node + "/rec/Gig", dir.file("archive/Gig 2023"));
    const std::string moved = dir.file("archive/Gig 2023");
    const std::vector<std::string> inside = project_files(read_file(moved + "/gig.rpp"));
    EXPECT_EQ(inside, (std::vector<std::string>{"bass/in1.wav", "stage/mix.wav"}));
    for (const std::string& wav : inside) {
        EXPECT_EQ(soxi("-r", wav, moved), "48000\n") << wav;                    // from the project's folder
        EXPECT_EQ(soxi("-r", moved + "/" + wav, dir.path()), "48000\n") << wav;  // from another one
    }
}

// The CSV lists each recording where it lies now: a session copied off the node (and gone from
// it) is listed by the copy's paths, in the form the session folder was given, whatever path its
// sidecars keep from the node.
TEST(AlignMovedSession, CsvListsTheRecordingsOfACopiedSessionWhereTheCopyHoldsThem) {
    TempDir dir;
    const std::string node = dir.file("node");
    record_at_node(node);
    ASSERT_FALSE(HasFatalFailure());
    std::filesystem::create_directories(dir.file("copies"));
    std::filesystem::copy(node + "/rec/Gig", dir.file("copies/Gig copy"), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(node);

    const std::string copy = dir.file("copies/Gig copy");
    for (const std::string& given : {std::string("copies/Gig copy"), copy}) {
        ks::test::ProcessOptions options;
        options.cwd = dir.path();
        Process p({bin_path("ks_align"), "--csv", given}, options);
        ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.err();
        EXPECT_EQ(p.out(),
                  "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,resample_ratio,"
                  "total_frames,dropped\n"
                  "\"" + given + "/bass/in1.wav\",\"bass\",\"in 1\",1,48000,48000.0000,0,0.000000,1.000000000,9600,0\n"
                  "\"" + given + "/stage/mix.wav\",\"stage\",\"mix\",2,48000,48000.0000,480,0.010000,1.000000000,4800,0\n");
        // Each file the CSV names opens from where the tool ran.
        EXPECT_EQ(soxi("-r", given + "/bass/in1.wav", dir.path()), "48000\n");
        EXPECT_EQ(soxi("-r", given + "/stage/mix.wav", dir.path()), "48000\n");
    }
}

// A take as a node that was killed, crashed or lost power leaves it: its files copied into
// `session_folder` while the recorder still runs, once it wrote `r.frames` frames. The sidecar is
// the one the start wrote, which counts no audio; the header's sizes lag what the file holds.
void record_cut_short(const std::string& recorder_folder, const std::string& session_folder, const Recording& r) {
    namespace fs = std::filesystem;
    const ks::RecordRoots roots = ks::RecordRoots::open({recorder_folder}, nullptr);
    ks::FileRecorder recorder;
    start_and_feed(recorder, recorder_folder, roots, r);
    if (::testing::Test::HasFatalFailure()) return;
    const ks::RecorderConfig& cfg = recorder.config();
    ASSERT_TRUE(ks::test::wait_until([&] { return recorder.frames_written() == r.frames; }, std::chrono::seconds(60)));
    const fs::path copy = fs::path(session_folder) / r.file;
    fs::create_directories(copy.parent_path());
    fs::copy_file(cfg.path, copy);
    fs::copy_file(cfg.path + ".json", copy.string() + ".json");
    recorder.stop();
    ASSERT_EQ(ks::parse_sidecar(copy.string() + ".json").total_frames, 0u) << "the sidecar was completed";
}

// A take cut short is listed with the audio its file holds, and one line names it; a take that
// was stopped before any audio came, or whose recording is gone, is listed as its sidecar says.
TEST(AlignCutShortTake, ListsTheAudioItsFileHoldsAndSaysSo) {
    TempDir dir;
    const std::string session = dir.file("Gig");
    record_cut_short(dir.file("node"), session, {"cut/take.wav", "stage", "mix", 2, 48000, kT0, 7200});
    ASSERT_FALSE(HasFatalFailure());
    record_cut_short(dir.file("node"), session, {"gone/take.wav", "gone", "in 1", 1, 48000, kT0 + 20'000'000, 4800});
    ASSERT_FALSE(HasFatalFailure());
    std::filesystem::remove(session + "/gone/take.wav");
    record(session, {"empty/take.wav", "empty", "in 2", 1, 48000, kT0 + 10'000'000, 0});
    ASSERT_FALSE(HasFatalFailure());

    const std::string project = dir.file("gig.rpp");
    const AlignRun r = run_align({session, "--csv", "--reaper", project});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ks_align: " + session + "/cut/take.wav: sidecar unfinished (the take was cut short by a crash, "
                     "a kill or a power cut, or still records): listed with the 0.150 s its file holds, drift not "
                     "measured\n"
                     "ks_align: wrote " + project + " (3 tracks)\n" +
                     short_takes_line("take.wav, take.wav"));
    EXPECT_EQ(r.out, replace_all("file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,"
                                 "resample_ratio,total_frames,dropped\n"
                                 "\"{S}/cut/take.wav\",\"stage\",\"mix\",2,48000,48000.0000,0,0.000000,1.000000000,"
                                 "7200,0\n"
                                 "\"{S}/empty/take.wav\",\"empty\",\"in 2\",1,48000,48000.0000,480,0.010000,"
                                 "1.000000000,0,0\n"
                                 "\"{S}/gone/take.wav\",\"gone\",\"in 1\",1,48000,48000.0000,960,0.020000,"
                                 "1.000000000,0,0\n",
                                 "{S}", session));
    const std::string text = read_file(project);
    EXPECT_NE(text.find("      LENGTH 0.150000\n      <SOURCE WAVE\n        FILE \"Gig/cut/take.wav\""),
              std::string::npos)
        << text;
    // An independent reader finds the audio too, though the header it reads may lag it.
    EXPECT_NEAR(std::stod(soxi("-D", session + "/cut/take.wav")), 0.15, 0.15);
}

// A real sender records a few seconds on the virtual backend, started and stopped through a real
// hub: too short a take for its drift, and the tool says so, naming it.
TEST(AlignRealTake, ShortTakeFromTheRecorderIsNamed) {
    using namespace std::chrono_literals;
    TempDir dir;
    const ks::test::ProgramFolder programs(dir);
    const std::string sender_uuid = "5e4de700-0000-4000-8000-00000000a116";
    programs.identity("sender.take", sender_uuid);
    const std::string hub_bin = programs.program("ks_hub");
    const std::string sender_bin = programs.program("ks_sender");
    std::filesystem::create_directories(dir.file("rec"));
    ks::test::ProcessOptions options;
    options.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}};
    Process hub({hub_bin, "--udp-port", "4465", "--http-port", "4466", "--config", dir.file("hub.json")}, options);
    ASSERT_TRUE(hub.wait_for_text("Hub running.", 60s)) << hub.out() << hub.err();
    Process sender({sender_bin, "--hub", "127.0.0.1:4465", "--id", "take", "--device", "Test Tone 2ch",
                    "--record-root", dir.file("rec"), "4464"},
                   options);
    auto post = [](const std::string& path, const nlohmann::json& body) {
        return ks::test::exchange(4466, ks::test::request("POST", path, body.dump()));
    };
    // A hub that has just started takes no edit until it knows it leads.
    ASSERT_TRUE(ks::test::wait_until([&] {
        const std::string status = ks::test::exchange(4466, ks::test::request("GET", "/api/status")).body;
        return status.find(sender_uuid) != std::string::npos && status.find(R"("role":"leader")") != std::string::npos;
    }, 60s)) << sender.out() << sender.err();

    const nlohmann::json tracks = nlohmann::json::array({nlohmann::json{{"target_uuid", sender_uuid}}});
    const auto started = post("/api/record", {{"session", "short"}, {"base_path", dir.file("rec")}, {"tracks", tracks}});
    ASSERT_EQ(started.status_line, "HTTP/1.1 200 OK") << started.body;
    const std::string wav = nlohmann::json::parse(started.body)["results"][0]["path"];
    // Two seconds of stereo float audio past the header, then stop.
    ASSERT_TRUE(ks::test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(wav, ec) > ks::wav_header_size(2) + 2 * 48000 * 2 * 4 && !ec;
    }, 60s)) << sender.out() << sender.err();
    const auto stopped = post("/api/record", {{"action", "stop"}, {"tracks", tracks}});
    ASSERT_EQ(stopped.status_line, "HTTP/1.1 200 OK") << stopped.body;
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::parse_sidecar(wav + ".json").total_frames >= 2 * 48000; }, 60s))
        << read_file(wav + ".json") << sender.out() << sender.err();

    const AlignRun r = run_align({dir.file("rec")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, short_takes_line(ks::basename_of(wav)));
    EXPECT_NE(r.out.find(ks::basename_of(wav)), std::string::npos) << r.out;

    sender.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(60s), 0);
    hub.send_signal(SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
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
                   "{\"total_frames\": -10.5, \"nominal_sample_rate\": 48000, \"start_unix_ns\": 1000}");
        write_file(bad + "/huge.wav.json", "{\"nominal_sample_rate\": 48000, \"start_unix_ns\": 1e30}");
        write_file(bad + "/text.wav.json", "{\"nominal_sample_rate\": \"48000\", \"start_unix_ns\": 1000}");
        write_file(bad + "/zero.wav.json", "{\"nominal_sample_rate\": 48000, \"start_unix_ns\": 0}");
        write_file(bad + "/broken.wav.json", "{\"nominal_sample_rate\": 48000,");
    }

    std::string expand(const std::string& text) const {
        return replace_all(
            replace_all(replace_all(replace_all(replace_all(text, "{empty}", empty), "{good}", good), "{bad}", bad),
                        "{dir}", dir.path()),
            "{short}", short_takes_line("a.wav"));
    }

    TempDir dir;
    const std::string empty = dir.file("empty");
    const std::string good = dir.file("good");
    const std::string bad = dir.file("bad");
};

struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // "{usage}" for the usage text; "{help}": the usage on standard output, nothing here
    bool table;       // the table on standard output, else nothing there
};

TEST_F(AlignFailures, ExitStatusesAndMessages) {
    const std::vector<StatusCase> cases = {
        {{}, 2, "{usage}", false},
        {{"--help"}, 0, "{help}", false},
        {{"-h", "--bogus"}, 0, "{help}", false},
        {{"{good}", "--help"}, 0, "{help}", false},
        {{"--bogus", "--help"}, 2, "ks_align: unknown option '--bogus' (try --help)\n", false},
        {{"{good}", "-"}, 2, "ks_align: unknown option '-' (try --help)\n", false},
        {{"{good}", "{empty}"}, 2, "ks_align: unexpected argument '{empty}' (try --help)\n", false},
        {{"{good}", "--reaper"}, 2, "ks_align: --reaper needs a path (try --help)\n", false},
        {{"--csv"}, 2, "{usage}", false},
        {{""}, 2, "{usage}", false},
        {{"", "{good}"}, 0, "{short}", true},
        {{"{good}", "--reaper", ""}, 0, "{short}", true},
        {{"{empty}"}, 1, "ks_align: no recording sidecars found under {empty}\n", false},
        {{"{dir}/missing"}, 1, "ks_align: {dir}/missing: no such folder\n", false},
        {{"{good}/a.wav.json"}, 1, "ks_align: {good}/a.wav.json: not a folder\n", false},
        {{"{good}", "--csv", "--reaper", "{dir}/no/such/folder.rpp"}, 1,
         "ks_align: cannot write {dir}/no/such/folder.rpp\n", false},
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
        if (c.err == "{help}") {
            EXPECT_EQ(r.err, "") << shown;
            EXPECT_EQ(r.out, usage(bin_path("ks_align"))) << shown;
            continue;
        }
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
    for (const char* line : {"{bad}/negative.wav.json: \"channels\" must be a number from 0 to 4294967295, "
                                    "not -2; not used\n",
                                    "{bad}/fraction.wav.json: \"total_frames\" must be a number from 0 to "
                                    "18446744073709551615, not -10.5; not used\n",
                                    "{bad}/huge.wav.json: \"start_unix_ns\" must be a number from 0 to "
                                    "18446744073709551615, not 1e+30; not used\n",
                                    "{bad}/text.wav.json: \"nominal_sample_rate\" must be a number from 0 to "
                                    "4294967295; not used\n"})
        EXPECT_NE(r.err.find("ks_align: " + expand(std::string(line))), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;  // silent on zero and broken
    EXPECT_TRUE(r.err.ends_with(expand("ks_align: no recording sidecars found under {bad}\n"))) << r.err;

    // Beside a good one, the bad ones are still named and the good one is aligned.
    write_file(bad + "/good.wav.json", read_file(good + "/a.wav.json"));
    r = run_align({bad, "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
    EXPECT_TRUE(r.err.ends_with(short_takes_line("a.wav"))) << r.err;
    EXPECT_EQ(r.out,
              "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,resample_ratio,"
              "total_frames,dropped\n"
              "\"" + bad + "/a.wav\",\"\",\"\",0,48000,48000.0000,0,0.000000,1.000000000,0,0\n");
}

struct NumberCase {
    const char* sidecar;  // the members after "file", "start_unix_ns" and "nominal_sample_rate" unless given
    const char* csv;      // the track's CSV line ("{S}": the session folder), or empty when it is refused
    const char* refusal;  // what standard error says about it
};

// Numbers of any kind are read into the member's type with their fraction cut off; negative and
// out-of-range ones keep a sidecar out with one line.
TEST_F(AlignFailures, FractionsAreCutNegativesAndOutOfRangeRefused) {
    const std::vector<NumberCase> cases = {
        {R"("nominal_sample_rate": 96000.9, "channels": 2.7, "total_frames": 960009.5, "dropped_frames": 1.5)",
         R"("{S}/t.wav","","",2,96000,96000.0000,0,0.000000,1.000000000,960009,1)", ""},
        {R"("nominal_sample_rate": 48000, "measured_sample_rate": 48000.96, "channels": 1.0)",
         R"("{S}/t.wav","","",1,48000,48000.9600,0,0.000000,0.999980000,0,0)", ""},
        {R"("nominal_sample_rate": 48000, "channels": -2)", "",
         R"("channels" must be a number from 0 to 4294967295, not -2)"},
        {R"("nominal_sample_rate": -44100.5)", "",
         R"("nominal_sample_rate" must be a number from 0 to 4294967295, not -44100.5)"},
        {R"("nominal_sample_rate": 4294967296.5)", "",
         R"("nominal_sample_rate" must be a number from 0 to 4294967295, not 4294967296.5)"},
        {R"("nominal_sample_rate": 48000, "dropped_frames": -0.25)", "",
         R"("dropped_frames" must be a number from 0 to 18446744073709551615, not -0.25)"},
    };
    for (const auto& c : cases) {
        TempDir session;
        write_file(session.file("t.wav.json"),
                   std::string(R"({"file": "/rec/t.wav", "start_unix_ns": 1700000000000000000.7, )") + c.sidecar + "}");
        const AlignRun r = run_align({session.path(), "--csv"});
        if (*c.csv != '\0') {
            EXPECT_EQ(r.status, 0) << c.sidecar << "\n" << r.err;
            EXPECT_EQ(r.out, "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,"
                             "resample_ratio,total_frames,dropped\n" + replace_all(c.csv, "{S}", session.path()) + "\n")
                << c.sidecar;
            EXPECT_EQ(r.err, short_takes_line("t.wav")) << c.sidecar;
        } else {
            EXPECT_EQ(r.status, 1) << c.sidecar;
            EXPECT_EQ(r.err, "ks_align: " + session.file("t.wav.json") + ": " + c.refusal + "; not used\n" +
                                 "ks_align: no recording sidecars found under " + session.path() + "\n")
                << c.sidecar;
        }
    }
}

TEST_F(AlignFailures, AnOutputThatCannotBeWrittenIsAFailure) {
    // Standard output on a full device.
    Process p({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", bin_path("ks_align"), good});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(p.err().find("ks_align: cannot write the output"), std::string::npos) << p.err();
}

}  // namespace
