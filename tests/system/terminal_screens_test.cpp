// The sender's and the receiver's status screens on a real terminal (a tmux window of the test's
// own): what the terminal shows is the program's latest frame, row for row, with no row reaching
// the window's last column (where the terminal wraps on its own), at 100 columns, after the
// window shrinks to 80 and again to 60. The receiver's screen names the sender whose audio does
// not arrive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio_virtual.h"
#include "common/node/status_screen.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/screen_frame.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr int kRows = 30;

// A program in a detached tmux window of `columns` x kRows on a server of its own; everything
// the program writes to the terminal is kept in a file as well (pipe-pane).
class TmuxWindow {
public:
    TmuxWindow(const ks::test::TempDir& dir, const std::vector<std::string>& argv, int columns)
        : socket_(dir.file("tmux.sock")), raw_(dir.file("terminal.raw")) {
        std::string command = "exec env KS_AUDIO_BACKEND=virtual HOME=" + quoted(dir.path());
        for (const std::string& arg : argv) command += " " + quoted(arg);
        command += " 2>" + quoted(dir.file("stderr.txt"));
        ok_ = tmux({"new-session", "-d", "-s", "ks", "-x", std::to_string(columns), "-y", std::to_string(kRows),
                    command}) &&
              tmux({"pipe-pane", "-t", "ks", "-o", "cat >> " + quoted(raw_)});
    }
    ~TmuxWindow() { tmux({"kill-server"}); }

    bool ok() const { return ok_; }
    bool resize(int columns) { return tmux({"resize-window", "-t", "ks", "-x", std::to_string(columns), "-y", std::to_string(kRows)}); }
    // The window's rows as the terminal shows them (trailing spaces left out).
    std::vector<std::string> shown() const {
        Process p({kTmux, "-S", socket_, "capture-pane", "-p", "-t", "ks"});
        p.wait(10s);
        return rows_of(p.out());
    }
    // The rows of the last whole frame the program wrote.
    std::vector<std::string> last_frame() const {
        std::vector<std::string> rows = rows_of(ks::test::last_screen_frame(ks::test::read_file(raw_)));
        rows.resize(kRows);
        return rows;
    }

private:
    static std::string quoted(const std::string& s) { return "'" + s + "'"; }
    static std::vector<std::string> rows_of(const std::string& text) {
        std::vector<std::string> rows;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string row = text.substr(at, end - at);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            rows.push_back(row);
            at = end + 1;
        }
        return rows;
    }
    bool tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {kTmux, "-S", socket_, "-f", "/dev/null"});
        Process p(args);
        return p.wait(30s) == std::optional<int>(0);
    }

    std::string socket_, raw_;
    bool ok_ = false;
};

// Level bars move with the audio: a run of them counts as one bar whatever it shows.
std::string without_levels(const std::string& row) {
    static const std::regex bar("[#.]{10,}");
    return std::regex_replace(row, bar, "|bar|");
}

// What the window shows is the program's latest frame, row for row, and no row reaches the last
// column; `why` says what differs.
bool shows_the_last_frame(const TmuxWindow& window, int columns, std::string& why) {
    const std::vector<std::string> shown = window.shown();
    const std::vector<std::string> frame = window.last_frame();
    why.clear();
    for (size_t i = 0; i < shown.size(); ++i) {
        if (ks::text_columns(shown[i]) >= static_cast<size_t>(columns))
            why += "row " + std::to_string(i) + " reaches the last column: " + shown[i] + "\n";
        if (i >= frame.size() || without_levels(shown[i]) != without_levels(frame[i]))
            why += "row " + std::to_string(i) + " shows \"" + shown[i] + "\", the frame has \"" +
                   (i < frame.size() ? frame[i] : "") + "\"\n";
    }
    if (shown.size() != static_cast<size_t>(kRows)) why += std::to_string(shown.size()) + " rows shown\n";
    return why.empty();
}

struct ScreenCase {
    const char* program;
    std::vector<std::string> args;
    std::string ready;          // a row the screen shows once it runs
    std::string level_line;     // the start of the row of its one output or input
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.program; }

class TerminalScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(TerminalScreen, FitsTheWindowAsItShrinks) {
    if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh --test installs it)";
    const ScreenCase& c = GetParam();
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    std::vector<std::string> argv = {folder.program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TmuxWindow window(dir, argv, 100);
    ASSERT_TRUE(window.ok());
    auto shows = [&](const std::string& text) {
        for (const std::string& row : window.shown())
            if (row.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return shows(c.ready); }, 30s))
        << ks::test::read_file(dir.file("stderr.txt"));

    for (int columns : {100, 80, 60}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        ASSERT_TRUE(window.resize(columns));
        std::string why;
        EXPECT_TRUE(ks::test::wait_until([&] { return shows_the_last_frame(window, columns, why); }, 10s)) << why;
        if (columns < 80) continue;
        // From 80 columns on, the output's or input's line is one row, levels and all.
        bool whole = false;
        for (const std::string& row : window.shown())
            whole = whole || (row.rfind(c.level_line, 0) == 0 && std::regex_search(row, std::regex("L[#.]{10,} R[#.]{10,}$")));
        EXPECT_TRUE(whole) << c.level_line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TerminalScreen,
    ::testing::Values(
        // No sender sends from that address: the receiver says whose audio does not arrive.
        ScreenCase{"ks_receiver",
                   {"--hub=", "--id", "screen", "--device", ks::kNullOutputName, "127.0.0.1", "4999"},
                   "      no audio arriving from 127.0.0.1:4999",
                   std::string("  ") + ks::kNullOutputName},
        ScreenCase{"ks_sender", {"--hub=", "--device", ks::kTestTone2Name, "4464"}, "q = quit",
                   std::string("  ") + ks::kTestTone2Name}),
    [](const auto& info) { return std::string(info.param.program).substr(3); });

}  // namespace
