/*
 * Tests how ks::ffmpeg finds and loads libavcodec and libavutil at run time. Pure functions are
 * checked directly: join_path, the default search plan of folders and file names, and the install
 * hint text. Loading runs in a separate probe_ffmpeg_loader process per case, so each case starts
 * with nothing loaded. The probe prints key=value lines ending in done, and the libraries under
 * KS_AAC_STUBS announce themselves on stderr, so the tests can tell which copy was opened. Cases
 * cover search order, major-version checks, the text listing every failed attempt, missing entry
 * points and repeated loads.
 */
#include "audio/ffmpeg_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "common/node/identity.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavutil/version.h>
}

namespace {

using ks::test::bin_path;
using ks::test::Process;

// Folder of test libraries, fixed at build time; subfolders such as good, other and codec60 each
// hold one variant of the pair.
const std::string kStubs = KS_AAC_STUBS;
// Major versions of the headers this test is built with; the versioned file names and the
// version-mismatch messages use them.
const std::string kCodecMajor = std::to_string(LIBAVCODEC_VERSION_MAJOR);
const std::string kUtilMajor = std::to_string(LIBAVUTIL_VERSION_MAJOR);

struct ProbeResult {
    std::string out;  // the probe's report
    std::string err;  // what the stand-in libraries announced while loading

    // The value of "key=" in the report ("error=" runs up to "<end>").
    std::string get(const std::string& key) const {
        // Finds the first "key=" in the report. A key starting with "error" runs to <end> because
        // error text spans several lines; any other key stops at the newline. An absent key gives
        // <missing>, so a comparison fails with a readable value.
        size_t at = out.find(key + "=");
        if (at == std::string::npos) return "<missing>";
        at += key.size() + 1;
        size_t end = key.rfind("error", 0) == 0 ? out.find("<end>", at) : out.find('\n', at);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
};

// Defaults to the built probe; a copy placed elsewhere can be passed to exercise the folder next
// to the program.
ProbeResult run_probe(const std::vector<std::string>& args, const std::string& program = bin_path("probe_ffmpeg_loader")) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), std::optional<int>(0)) << p.err();
    // The child may be gone before its output has been read to the end.
    EXPECT_TRUE(ks::test::wait_until([&] {
        return p.out().find("done\n") != std::string::npos && p.err().find("end\n") != std::string::npos;
    }));
    return {p.out(), p.err()};
}

// The line expected for a path that does not exist: indented two spaces, with the system's message
// for a missing shared object.
std::string not_found(const std::string& path) {
    return "  " + path + " (" + path + ": cannot open shared object file: No such file or directory)\n";
}

TEST(FfmpegLoaderPlan, JoinsFolderAndName) {
    using ks::ffmpeg::detail::join_path;
    // An empty folder leaves the bare name; otherwise exactly one slash separates folder and name,
    // whether or not the folder ended with one.
    EXPECT_EQ(join_path("", "libavcodec.so"), "libavcodec.so");
    EXPECT_EQ(join_path("/opt/ff/", "libavcodec.so"), "/opt/ff/libavcodec.so");
    EXPECT_EQ(join_path("/opt/ff", "libavcodec.so"), "/opt/ff/libavcodec.so");
    EXPECT_EQ(join_path("rel", "libavcodec.so"), "rel/libavcodec.so");
}

TEST(FfmpegLoaderPlan, FoldersAndNamesInOrder) {
    auto plan = ks::ffmpeg::detail::default_plan("");
    // Without a given folder, the plan tries the ffmpeg-libs folder next to the executable, then
    // the empty folder. Within each folder, the versioned file name comes before the unversioned
    // one.
    std::vector<std::string> folders{ks::executable_dir() + "ffmpeg-libs", ""};
    EXPECT_EQ(plan.folders, folders);
    std::vector<std::string> codec{"libavcodec.so." + kCodecMajor, "libavcodec.so"};
    std::vector<std::string> util{"libavutil.so." + kUtilMajor, "libavutil.so"};
    EXPECT_EQ(plan.codec_names, codec);
    EXPECT_EQ(plan.util_names, util);

    // A given folder goes in front of the two default ones.
    plan = ks::ffmpeg::detail::default_plan("/opt/ff/");
    folders.insert(folders.begin(), "/opt/ff/");
    EXPECT_EQ(plan.folders, folders);
}

TEST(FfmpegLoaderHints, FiveLinesAlignedAtColumnTwenty) {
    std::string text = ks::ffmpeg::install_hints();
    ASSERT_FALSE(text.empty());
    // The text ends with its fifth line, with no trailing newline.
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    // In the first four lines, zero-based index 18 is a space and index 19 is not, so every second
    // part starts at the twentieth column.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_GT(lines[i].size(), 20u);
        EXPECT_EQ(lines[i][18], ' ') << lines[i];
        EXPECT_NE(lines[i][19], ' ') << lines[i];
    }
    EXPECT_EQ(lines[1].rfind("  Manual:", 0), 0u);
    EXPECT_NE(lines[3].find("ffmpeg-libs/"), std::string::npos);
    EXPECT_EQ(lines[4], "  Or pass --ffmpeg-libs <dir> to point at any other location.");
}

TEST(FfmpegLoaderProcess, GivenFolderIsUsedWithOrWithoutTrailingSlash) {
    // Both spellings must give the same library paths, with a single slash.
    for (std::string dir : {kStubs + "/good", kStubs + "/good/"}) {
        auto r = run_probe({"load", dir});
        EXPECT_EQ(r.get("result"), "1") << r.out;
        EXPECT_EQ(r.get("codec"), kStubs + "/good/libavcodec.so");
        EXPECT_EQ(r.get("util"), kStubs + "/good/libavutil.so");
        EXPECT_EQ(r.get("available"), "1");
        EXPECT_NE(r.err.find("[stub] good codec loaded"), std::string::npos) << r.err;
    }
}

TEST(FfmpegLoaderProcess, ProgramFolderComesAfterGivenFolderAndBeforeTheSystem) {
    ks::test::TempDir tmp;
    namespace fs = std::filesystem;
    // A copy of the probe in bin, with the "other" libraries in bin/ffmpeg-libs beside it, shows
    // the program-folder entry of the plan in use.
    fs::create_directories(tmp.file("bin/ffmpeg-libs"));
    std::string probe = tmp.file("bin/probe");
    fs::copy_file(bin_path("probe_ffmpeg_loader"), probe);
    fs::permissions(probe, fs::perms::owner_all);
    for (const char* lib : {"libavcodec.so", "libavutil.so"}) {
        fs::copy_file(kStubs + "/other/" + lib, tmp.file(std::string("bin/ffmpeg-libs/") + lib));
    }

    // With no folder given, the libraries next to the program win over the system's.
    auto r = run_probe({"load", ""}, probe);
    EXPECT_EQ(r.get("result"), "1") << r.out;
    EXPECT_EQ(r.get("codec"), tmp.file("bin/ffmpeg-libs/libavcodec.so"));
    EXPECT_EQ(r.get("util"), tmp.file("bin/ffmpeg-libs/libavutil.so"));

    // A given folder wins over the program folder. The "other" libraries are not opened at all, as
    // their announcement is absent.
    r = run_probe({"load", kStubs + "/good"}, probe);
    EXPECT_EQ(r.get("codec"), kStubs + "/good/libavcodec.so");
    EXPECT_EQ(r.err.find("[stub] other"), std::string::npos) << r.err;
}

TEST(FfmpegLoaderProcess, SystemLibrariesAreFoundByDefault) {
    auto r = run_probe({"load", ""});
    ASSERT_EQ(r.get("result"), "1") << r.out;
    EXPECT_NE(r.get("codec").find("libavcodec.so"), std::string::npos);
    EXPECT_EQ(r.get("codec").find(kStubs), std::string::npos);
    EXPECT_NE(r.get("util").find("libavutil.so"), std::string::npos);
    // Also checks that the loader sets ffmpeg's log level to AV_LOG_ERROR.
    EXPECT_EQ(r.get("log_level"), std::to_string(AV_LOG_ERROR)) << "the libraries print errors only";
}

TEST(FfmpegLoaderProcess, WrongMajorVersionIsSkippedForTheNextPlace) {
    // The codec60 library is opened, announces itself and is refused for its major version; the
    // search then goes on to a copy outside kStubs.
    auto r = run_probe({"load", kStubs + "/codec60"});
    EXPECT_NE(r.err.find("[stub] codec60 codec loaded"), std::string::npos) << r.err;
    ASSERT_EQ(r.get("result"), "1") << r.out;
    EXPECT_EQ(r.get("codec").find(kStubs), std::string::npos) << "the refused stand-in must not be used";
}

struct PlanCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

TEST(FfmpegLoaderProcess, FailureMessagesListEveryAttempt) {
    ks::test::TempDir tmp;
    // b carries a trailing slash and a does not, so the listing shows a + "/" + name but b + name.
    const std::string a = tmp.file("a"), b = tmp.file("b") + "/";
    const std::string n1 = "libkstest_nocodec.so.1", n2 = "libkstest_nocodec.so";
    const std::string u = "libkstest_noutil.so";
    // In each expected text, every folder is tried with every name, folders outside and names
    // inside, one line per attempt with its reason. Once the codec loads, only the utility
    // attempts are listed.
    const std::vector<PlanCase> cases = {
        {"nothing anywhere, folders in order, names in order within each",
         {"--folder", a, "--folder", b, "--folder", "", "--codec", n1, "--codec", n2, "--util", u},
         "could not load libavcodec. Tried:\n" + not_found(a + "/" + n1) + not_found(a + "/" + n2) +
             not_found(b + n1) + not_found(b + n2) + not_found(n1) + not_found(n2)},
        {"codec of another major version",
         {"--folder", kStubs + "/codec60", "--codec", "libavcodec.so", "--util", u},
         "could not load libavcodec. Tried:\n  " + kStubs + "/codec60/libavcodec.so (major version 60; this build needs " +
             kCodecMajor + ")\n"},
        {"not a codec library",
         {"--folder", kStubs + "/wrongkind", "--codec", "libavcodec.so", "--util", u},
         "could not load libavcodec. Tried:\n  " + kStubs +
             "/wrongkind/libavcodec.so (no avcodec_version: not an FFmpeg library)\n"},
        {"codec found, utility missing: only the utility attempts",
         {"--folder", kStubs + "/codeconly", "--folder", "", "--codec", "libavcodec.so", "--util", u},
         "loaded libavcodec but could not load libavutil. Tried:\n" + not_found(kStubs + "/codeconly/" + u) +
             not_found(u)},
        {"utility of another major version",
         {"--folder", kStubs + "/util58", "--codec", "libavcodec.so", "--util", "libavutil.so"},
         "loaded libavcodec but could not load libavutil. Tried:\n  " + kStubs +
             "/util58/libavutil.so (major version 58; this build needs " + kUtilMajor + ")\n"},
    };
    for (const PlanCase& c : cases) {
        std::vector<std::string> args{"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_probe(args);
        EXPECT_EQ(r.get("result"), "0") << c.name;
        EXPECT_EQ(r.get("error"), c.error) << c.name;
    }
}

TEST(FfmpegLoaderProcess, MissingEntryPointsAreNamed) {
    // Every missing-symbol message ends with this sentence; for oldutil the required version
    // follows the symbol name.
    const std::string tail = ". The installed libavcodec/libavutil may be too old or built without standard symbols.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nosend", "FFmpeg symbol not found: avcodec_send_frame" + tail},
        {"oldutil", "FFmpeg symbol not found: av_channel_layout_default (FFmpeg 5.1+ required for AAC streaming)" + tail},
        {"nolayout", "FFmpeg symbol not found: av_channel_layout_default" + tail},
    };
    // Each variant lacks one entry point: the load fails naming it, and available stays 0.
    for (const auto& [variant, message] : cases) {
        auto r = run_probe({"load", kStubs + "/" + variant});
        EXPECT_EQ(r.get("result"), "0") << variant;
        EXPECT_EQ(r.get("error"), message) << variant;
        EXPECT_EQ(r.get("available"), "0") << variant;
    }
}

TEST(FfmpegLoaderProcess, FailedLoadCanBeRetried) {
    // The probe loads twice. The first load fails for a missing symbol, the second from good
    // succeeds, so a failure leaves nothing that blocks a retry.
    auto r = run_probe({"load", kStubs + "/nosend", kStubs + "/good"});
    EXPECT_EQ(r.get("result"), "0");
    EXPECT_EQ(r.get("second"), "1") << r.out;
    EXPECT_EQ(r.get("available"), "1");
}

TEST(FfmpegLoaderProcess, LoadAfterSuccessTouchesNothing) {
    // After a successful load, a second load from another folder reports success without opening
    // it: the "other" libraries never announce themselves.
    auto r = run_probe({"load", kStubs + "/good", kStubs + "/other"});
    EXPECT_EQ(r.get("result"), "1");
    EXPECT_EQ(r.get("second"), "1");
    EXPECT_EQ(r.err.find("[stub] other"), std::string::npos) << r.err;
}

}  // namespace
