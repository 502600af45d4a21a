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
