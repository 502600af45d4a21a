#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/node/console.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::test::Process;
using ks::test::ProcessOptions;

std::string copy_probe(const ks::test::TempDir& dir) {
    const std::string probe = dir.file("probe_identity");
    ks::test::write_file(probe, ks::test::read_file(ks::test::bin_path("probe_identity")));
    ::chmod(probe.c_str(), 0755);
    return probe;
}

TEST(ConsoleKeys, RawKeysOnTerminalWithEscapeSequencesConsumedWhole) {
    ks::test::TempDir dir;
    ProcessOptions opts;
    opts.pty = true;
    Process p({copy_probe(dir), "keys", "--console"}, opts);
    ASSERT_TRUE(p.wait_for_text("uuid="));
    EXPECT_NE(p.out().find("raw=1"), std::string::npos);
    p.write_stdin("a\33[A\33[15~b");
    ASSERT_TRUE(p.wait_for_text("key=98"));
    const std::string out = p.out();
    const std::string expected = "key=97\r\nkey=" + std::to_string(ks::kKeyUp) + "\r\nkey=" +
                                 std::to_string(ks::kKeyOther) + "\r\nkey=98";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_EQ(out.find("a\33"), std::string::npos) << "no echo";
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.wait_for_text("\33[?25h")) << "cursor shown at exit";
}

TEST(ConsoleKeys, IdentityLockFailureStillRestoresTerminal) {
    ks::test::TempDir dir;
    const std::string probe = copy_probe(dir);
    { Process first({probe, "busy"}); ASSERT_TRUE(first.wait_for_text("uuid=")); first.close_stdin(); first.wait(); }
    Process holder({probe, "busy"});
    ASSERT_TRUE(holder.wait_for_text("uuid="));
    ProcessOptions opts;
    opts.pty = true;
    Process second({probe, "busy", "--console"}, opts);
    EXPECT_EQ(second.wait(), 1);
    ASSERT_TRUE(second.wait_for_text("\33[?25h"));
    EXPECT_NE(second.out().find("is already held by another running process."), std::string::npos);
}

TEST(ConsoleKeys, PipedInputIsReadWithoutTerminal) {
    ks::test::TempDir dir;
    Process p({copy_probe(dir), "pipe", "--console"});
    ASSERT_TRUE(p.wait_for_text("uuid="));
    EXPECT_NE(p.out().find("raw=0"), std::string::npos);
    p.write_stdin("xq");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.wait_for_text("key=120\nkey=113\n")) << p.out();
}

}  // namespace
