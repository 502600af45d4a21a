// Kestrune started from a desktop (no terminal, a display): it runs in the tray with its children,
// and a SIGTERM from the session ends it as the menu's exit does, children stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/health_probe.h"
#include "tests/launcher_gtk/virtual_display.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

#ifndef KS_HAVE_DESKTOP_TRAY

TEST(KestruneTray, RunsInTheTrayAndStopsOnSigterm) { GTEST_SKIP() << "this build has no desktop tray"; }

#else

// Children sit in process groups of their own: when the launcher fails to stop them, the test
// ends them itself so that no stray hub is left for the next test.
void kill_children_of(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
}

TEST(KestruneTray, RunsInTheTrayAndStopsOnSigterm) {
    ks::test::VirtualDisplay xvfb;
    std::string detail;
    switch (xvfb.start(detail)) {
    case ks::test::VirtualDisplay::Start::not_installed:
        GTEST_SKIP() << detail;
    case ks::test::VirtualDisplay::Start::failed:
        FAIL() << detail;
    case ks::test::VirtualDisplay::Start::started:
        break;
    }
    ks::test::TempDir home;
    ks::ProcessOptions options;
    options.env = {{"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"},
                   {"NO_AT_BRIDGE", "1"},       {"HOME", home.path()},  {"KS_AUDIO_BACKEND", "virtual"}};
    options.input = ks::ChildIo::null_device;  // standard streams on pipes and the null device: no terminal
    ks::test::Process launcher({ks::test::bin_path("Kestrune"), "--no-browser"}, options);
    struct Sweep {
        ks::test::Process& launcher;
        ~Sweep() {
            if (!launcher.poll()) kill_children_of(launcher.pid());
        }
    } sweep{launcher};

    ASSERT_TRUE(launcher.wait_for_text("Kestrune: running in the tray", 60s)) << launcher.out() << launcher.err();
    EXPECT_EQ(launcher.out().find("no tray icon"), std::string::npos) << launcher.out();
    EXPECT_TRUE(ks::test::wait_until([] { return ks::health_answer_pid(4466).has_value(); }, 60s));

    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0) << launcher.out() << launcher.err();
    EXPECT_NE(launcher.out().find("\nKestrune: stopping...\nKestrune: stopped.\n"), std::string::npos) << launcher.out();
    EXPECT_FALSE(ks::health_answer_pid(4466).has_value());
}

#endif

}  // namespace
