#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "common/proc/process.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, CollectsOutputErrorAndExitStatus) {
    ks::Process p({"/bin/sh", "-c", "echo out; echo err >&2; read line; echo \"got $line $EXTRA\"; exit 3"},
                  {{{"EXTRA", "x"}}, "", false});
    p.write_stdin("in\n");
    ASSERT_EQ(p.wait(), 3);
    EXPECT_EQ(p.out(), "out\ngot in x\n");
    EXPECT_EQ(p.err(), "err\n");
}

TEST(Process, PseudoTerminalAndSignals) {
    ks::ProcessOptions options;
    options.pty = true;
    ks::Process p({"/bin/sh", "-c", "test -t 0 && echo terminal; sleep 60"}, options);
    ASSERT_TRUE(p.wait_for_text("terminal"));
    EXPECT_FALSE(p.wait(50ms).has_value()) << "still running";
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
}

TEST(Process, ProgramThatCannotStartIsAnError) {
    EXPECT_THROW(ks::Process({"/nonexistent/program"}), std::runtime_error);
    ks::ProcessOptions options;
    options.pty = true;
    ks::Process p({"/nonexistent/program"}, options);
    EXPECT_EQ(p.wait(), 127);
}

}  // namespace

namespace {

TEST(Process, NullDeviceStreamsAndPathSearch) {
    ks::ProcessOptions options;
    options.input = ks::ChildIo::null_device;
    options.output = ks::ChildIo::null_device;
    options.search_path = true;
    // The shell's own descriptors: 0 and 1 are the null device, and reading gives end of input.
    ks::Process p({"sh", "-c",
                   "test \"$(readlink /proc/$$/fd/0)\" = /dev/null && test \"$(readlink /proc/$$/fd/1)\" = /dev/null "
                   "&& ! read line && exit 4"},
                  options);
    EXPECT_EQ(p.wait(), 4);
    EXPECT_EQ(p.out(), "");
    options.search_path = false;
    EXPECT_THROW(ks::Process({"sh", "-c", "exit 0"}, options), std::runtime_error) << "no PATH search unless asked";
}

TEST(Process, OwnProcessGroupIsSignalledWhole) {
    ks::ProcessOptions options;
    options.own_process_group = true;
    // The shell leaves a grandchild in its group and reports its id.
    ks::Process p({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, options);
    ASSERT_TRUE(p.wait_for_text("\n"));
    const pid_t grandchild = static_cast<pid_t>(std::stol(p.out()));
    EXPECT_EQ(::getpgid(p.pid()), p.pid());
    EXPECT_EQ(::getpgid(grandchild), p.pid());
    p.signal_group(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
    EXPECT_TRUE(ks::wait_until([&] { return ::kill(grandchild, 0) != 0; })) << "the grandchild went too";
}

TEST(Process, ChildStartsWithDefaultSignalActions) {
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    ks::Process p({"/bin/sleep", "60"});
    sigaction(SIGTERM, &old, nullptr);
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM) << "an ignored SIGTERM is not handed on";
}

}  // namespace
