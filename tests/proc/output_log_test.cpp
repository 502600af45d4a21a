// A child's output log: appended to across starts, each start marked, each stream's lines whole,
// and kept short by moving a full file to "<file>.1".
#include <gtest/gtest.h>

#include <string>

#include "common/proc/output_log.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::OutputLog;
using ks::test::read_file;

TEST(OutputLog, AFullFileBecomesTheEarlierOneAndANewOneBegins) {
    ks::test::TempDir dir;
    const std::string path = dir.file("hub.log");
    const std::string a(600, 'a'), b(600, 'b');
    {
        OutputLog log(path, 1000);
        log.write(a.data(), a.size());
    }
    {
        OutputLog log(path, 1000);  // the next start appends
        log.write(b.data(), b.size());
        EXPECT_EQ(read_file(path), a + b);
        log.write("c\n", 2);  // past the limit: the file moves aside first
        EXPECT_EQ(read_file(path + ".1"), a + b);
        EXPECT_EQ(read_file(path), "c\n");
        log.write(a.data(), a.size());
        log.write(b.data(), b.size());
        log.write("d\n", 2);  // and again, replacing the earlier one
        EXPECT_EQ(read_file(path + ".1"), "c\n" + a + b);
        EXPECT_EQ(read_file(path), "d\n");
    }
}

TEST(OutputLog, StartLineNamesTheProgramAndProcess) {
    ks::test::TempDir dir;
    OutputLog log(dir.file("sender.log"), 1 << 20);
    log.note_start("/opt/ks/ks_sender", 4242);
    const std::string text = read_file(dir.file("sender.log"));
    EXPECT_EQ(text.rfind("--- ", 0), 0u) << text;
    EXPECT_NE(text.find(": /opt/ks/ks_sender started (process 4242)\n"), std::string::npos) << text;
}

TEST(OutputLog, AFileThatCanNotBeMadeKeepsNothingAndHarmsNothing) {
    ks::test::TempDir dir;
    OutputLog log(dir.file("no/such/folder/hub.log"), 10);
    for (int i = 0; i < 3; ++i) log.write("0123456789ab\n", 13);
    log.note_start("ks_hub", 1);
}

// Two streams read in pieces that end mid-line: each line reaches the file whole, a line that never
// ends is written in pieces of the longest line, and a stream's last line gets its line feed.
TEST(OutputLog, EachStreamsLinesGoInWhole) {
    ks::test::TempDir dir;
    const std::string path = dir.file("receiver.log");
    OutputLog log(path, 1 << 20);
    std::string out, err;
    const auto feed = [&log](std::string& stream, const std::string& piece) {
        log.write_lines(stream, piece.data(), piece.size());
    };
    feed(out, "audio from A sta");
    feed(err, "[receiver] no audio arr");
    EXPECT_EQ(read_file(path), "") << "no line is whole yet";
    feed(out, "rted\naudio from B");
    feed(err, "iving from A\n");
    feed(out, " started\n");
    const std::string lines = "audio from A started\n[receiver] no audio arriving from A\naudio from B started\n";
    EXPECT_EQ(read_file(path), lines);
    const std::string endless(ks::kOutputLogLongestLine + 10, 'x');
    feed(err, endless);
    EXPECT_EQ(read_file(path), lines + endless) << "written once it is past the longest line";
    feed(err, "\n");
    feed(out, "Hub stopped.");
    log.finish_lines(out);
    log.finish_lines(err);
    EXPECT_EQ(read_file(path), lines + endless + "\nHub stopped.\n");
}

}  // namespace
