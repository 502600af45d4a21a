#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/proc/process.h"
#include "tests/support/temp_dir.h"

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

namespace {

// A child that must end with its parent is forked and set up by hand: it gets the same streams,
// environment, folder, process group and signal actions as a spawned one, and the same errors.
TEST(Process, ChildThatEndsWithItsParentIsSetUpAlike) {
    ks::ProcessOptions options;
    options.end_with_parent = true;
    options.env = {{"EXTRA", "x"}};
    options.cwd = "/tmp";
    {
        ks::Process p({"/bin/sh", "-c", "echo out; echo err >&2; read line; echo \"got $line $EXTRA $(pwd)\"; exit 3"},
                      options);
        p.write_stdin("in\n");
        ASSERT_EQ(p.wait(), 3);
        EXPECT_EQ(p.out(), "out\ngot in x /tmp\n");
        EXPECT_EQ(p.err(), "err\n");
    }
    EXPECT_THROW(ks::Process({"/nonexistent/program"}, options), std::runtime_error);
    EXPECT_THROW(ks::Process({"sh", "-c", "exit 0"}, options), std::runtime_error) << "no PATH search unless asked";
    options.cwd = "/nonexistent";
    EXPECT_THROW(ks::Process({"/bin/true"}, options), std::runtime_error);
    options.cwd.clear();

    options.input = ks::ChildIo::null_device;
    options.output = ks::ChildIo::null_device;
    options.search_path = true;
    options.own_process_group = true;
    ks::Process streams({"sh", "-c",
                         "test \"$(readlink /proc/$$/fd/0)\" = /dev/null && test \"$(readlink /proc/$$/fd/1)\" = "
                         "/dev/null && test \"$(readlink /proc/$$/fd/2)\" = /dev/null && ! read line && exit 4"},
                        options);
    EXPECT_EQ(::getpgid(streams.pid()), streams.pid());
    EXPECT_EQ(streams.wait(), 4);

    // An ignored SIGTERM and a blocked SIGINT of this thread are not handed on.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    sigset_t block, before;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    ks::Process sleeper({"/bin/sleep", "60"}, options);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTERM, &old, nullptr);
    sleeper.send_signal(SIGINT);
    EXPECT_EQ(sleeper.wait(), 128 + SIGINT);
}

// The kernel tells such a child when the thread that started it ends; a process that ends ends its
// threads, however it ends.
TEST(Process, ChildThatEndsWithItsParentEndsWithTheThreadThatStartedIt) {
    std::unique_ptr<ks::Process> bound, free;
    std::thread([&] {
        ks::ProcessOptions options;
        options.end_with_parent = true;
        bound = std::make_unique<ks::Process>(std::vector<std::string>{"/bin/sleep", "60"}, options);
        free = std::make_unique<ks::Process>(std::vector<std::string>{"/bin/sleep", "60"});
    }).join();
    EXPECT_EQ(bound->wait(), 128 + SIGTERM);
    EXPECT_FALSE(free->wait(100ms).has_value()) << "a spawned child is left alone";
}

// Far more than a pipe holds goes to standard error: the child still ends, and only the last
// bytes are kept.
TEST(Process, ErrorTailKeepsTheLastBytesWithoutStallingTheChild) {
    for (bool end_with_parent : {false, true}) {
        ks::ProcessOptions options;
        options.output = ks::ChildIo::null_device;
        options.error_tail = 64;
        options.end_with_parent = end_with_parent;
        ks::Process p({"/bin/sh", "-c",
                       "i=0; while [ $i -lt 30000 ]; do echo \"complaint $i\" >&2; i=$((i+1)); done; echo out; exit 5"},
                      options);
        EXPECT_EQ(p.wait(), 5) << end_with_parent;
        EXPECT_EQ(p.out(), "") << "standard output still goes to the null device";
        const std::string err = p.err();
        EXPECT_EQ(err.size(), 64u) << end_with_parent;
        EXPECT_TRUE(err.ends_with("complaint 29998\ncomplaint 29999\n")) << err;
    }
}

// A child's two streams copied to one log by their two readers at once: every line reaches it
// whole, none is lost, standard output is kept nowhere else and standard error only as its tail.
TEST(Process, BothStreamsGoToTheLogLineByLine) {
    ks::test::TempDir dir;
    ks::ProcessOptions options;
    options.output = ks::ChildIo::log;
    options.error_tail = 64;
    options.log_file = dir.file("child.log");
    constexpr int kLines = 2000;
    ks::Process p({"/bin/sh", "-c",
                   "i=0; while [ $i -lt " + std::to_string(kLines) +
                       " ]; do echo \"out $i of the child\"; echo \"err $i of the child\" >&2; i=$((i+1)); done"},
                  options);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "");
    EXPECT_TRUE(p.err().ends_with("err 1999 of the child\n")) << p.err();
    EXPECT_LE(p.err().size(), 64u);
    const std::string log = ks::test::read_file(dir.file("child.log"));
    std::map<std::string, int> seen;
    size_t lines = 0;
    for (size_t from = log.find('\n') + 1, end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
        ++seen[log.substr(from, end - from)];
        ++lines;
    }
    EXPECT_EQ(lines, 2u * kLines);
    for (int i = 0; i < kLines; ++i)
        for (const char* stream : {"out", "err"})
            EXPECT_EQ(seen[std::string(stream) + " " + std::to_string(i) + " of the child"], 1) << stream << " " << i;
}

}  // namespace
