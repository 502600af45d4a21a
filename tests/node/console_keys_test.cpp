#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>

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

// The probe reading keys on a terminal of its own, once it is ready for them.
std::unique_ptr<Process> keys_on_a_terminal(const ks::test::TempDir& dir) {
    ProcessOptions opts;
    opts.pty = true;
    auto p = std::make_unique<Process>(std::vector<std::string>{copy_probe(dir), "keys", "--console"}, opts);
    EXPECT_TRUE(p->wait_for_text("uuid="));
    return p;
}

TEST(ConsoleKeys, RawKeysOnTerminalWithEscapeSequencesConsumedWhole) {
    ks::test::TempDir dir;
    auto probe = keys_on_a_terminal(dir);
    Process& p = *probe;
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

// True once `pid` has `sig` pending for the whole process.
bool signal_pending(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// Runs the traced `pid` from system call to system call until it is about to read its standard
// input; signals it gets on the way are passed on.
::testing::AssertionResult run_to_stdin_read(pid_t pid) {
    int deliver = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        int st = 0;
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || ::waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st))
            return ::testing::AssertionFailure() << "the traced program stopped being traced: " << st;
        deliver = 0;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            if ((st >> 16) == 0) deliver = WSTOPSIG(st);
            continue;
        }
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_read && info.entry.args[0] == 0)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no read of standard input";
}

// Ctrl-C on a terminal also throws away the input not read yet. When that happens to a key the
// program saw arrive but had not read, its wait for keys must still end at the stop request: the
// program is held at the read of that key while Ctrl-C is pressed.
TEST(ConsoleKeys, CtrlCThatDiscardsAKeyAboutToBeReadStillStops) {
    ks::test::TempDir dir;
    auto probe = keys_on_a_terminal(dir);
    Process& p = *probe;
    const pid_t pid = p.pid();
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0)
        GTEST_SKIP() << "cannot trace the program here: " << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, __WALL), pid);
    p.write_stdin("x");
    ASSERT_TRUE(run_to_stdin_read(pid));
    p.write_stdin("\x03");
    ASSERT_TRUE(ks::wait_until([&] { return signal_pending(pid, SIGINT); }, std::chrono::seconds(30)));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, 0), 0);

    auto status = p.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still waiting for a key: " << p.out();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("stopped"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("key=120"), std::string::npos) << "the key was thrown away: " << p.out();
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
