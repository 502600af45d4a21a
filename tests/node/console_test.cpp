#include <gtest/gtest.h>

#include <csignal>

#include "common/node/console.h"
#include "common/node/status_screen.h"
#include "common/net/net_addresses.h"

namespace {

TEST(Console, SignalClearsRunningFlag) {
    ks::install_signal_handlers();
    ASSERT_TRUE(ks::g_running.load());
    std::raise(SIGPIPE);  // ignored: the process goes on
    EXPECT_TRUE(ks::g_running.load());
    std::raise(SIGTERM);
    EXPECT_FALSE(ks::g_running.load());
    ks::g_running = true;
}

// A status screen's frame starts at the top with the banner, its live lines under it, each line
// clearing what the last frame left on it, and the rest of the screen cleared.
TEST(StatusScreen, AFrameHoldsTheBannerAboveTheLines) {
    EXPECT_EQ(ks::status_frame("\nKestrune Sender\n  UDP stream  : 10.0.0.2:4464\n\n", "  Tone  :4464\n  q = quit\n"),
              "\33[H\33[K\n\33[KKestrune Sender\n\33[K  UDP stream  : 10.0.0.2:4464\n\33[K\n\33[K  Tone  :4464\n"
              "\33[K  q = quit\n\33[J");
    EXPECT_EQ(ks::status_frame("", "one"), "\33[H\33[Kone\33[J");
}

// Following the terminal's size: a line wider than the terminal is broken into rows that stop
// short of its last column (escapes and UTF-8 characters kept whole, each row clearing what was
// left on it), and what does not fit the screen's height is left out, the last row without a line
// feed that would scroll the screen.
TEST(StatusScreen, AFrameFollowsTheTerminalsSize) {
    struct Case {
        const char* name;
        std::string banner, lines;
        int columns, rows;
        std::string frame;
    } cases[] = {
        {"fits", "ab\n", "cd\n", 4, 0, "\33[H\33[Kab\n\33[Kcd\n\33[J"},
        {"broken before the last column", "", "abcdefg\n", 4, 0, "\33[H\33[Kabc\n\33[Kdef\n\33[Kg\n\33[J"},
        {"escapes take no column", "", "\33[1;32mabcd\33[0m\n", 5, 0, "\33[H\33[K\33[1;32mabcd\33[0m\n\33[J"},
        {"a UTF-8 character is one column", "", "\xC3\xA4\xE2\x80\xA6xy\n", 3, 0,
         "\33[H\33[K\xC3\xA4\xE2\x80\xA6\n\33[Kxy\n\33[J"},
        {"rows beyond the screen left out", "a\nb\n", "c\nd\n", 10, 3, "\33[H\33[Ka\n\33[Kb\33[J"},
        {"a broken line counts its rows", "", "abcdef\ng\n", 4, 3, "\33[H\33[Kabc\n\33[Kdef\33[J"},
    };
    for (const Case& c : cases) EXPECT_EQ(ks::status_frame(c.banner, c.lines, c.columns, c.rows), c.frame) << c.name;
}

TEST(StatusScreen, TextFitsItsColumns) {
    EXPECT_EQ(ks::fit_text("Out", 6), "Out   ");
    EXPECT_EQ(ks::fit_text("Outputs", 6), "Outpu\xE2\x80\xA6");
    EXPECT_EQ(ks::fit_text("\xC3\xA4" "bc", 3), "\xC3\xA4" "bc");
    EXPECT_EQ(ks::fit_text("a\33[2Jb\n", 8), "a?[2Jb? ") << "no control character reaches the terminal";
    EXPECT_EQ(ks::text_columns("\33[1;31mno \xC3\xA4\33[0m"), 4u);
}

TEST(NetAddresses, LoopbackOnlyWhenAsked) {
    auto with = ks::local_ipv4_addresses(true);
    auto without = ks::local_ipv4_addresses(false);
    EXPECT_NE(std::find(with.begin(), with.end(), "127.0.0.1"), with.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "127.0.0.1"), without.end());
}

}  // namespace

#include "common/node/filesystem.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FilesystemFreeBytes, MeasuresNearestExistingFolder) {
    ks::test::TempDir dir;
    uint64_t here = ks::filesystem_free_bytes(dir.path());
    EXPECT_GT(here, 0u);
    EXPECT_GT(ks::filesystem_free_bytes(dir.path() + "/not/yet/there.wav"), 0u);
    EXPECT_GT(ks::filesystem_free_bytes(dir.path() + "///"), 0u);
    EXPECT_GT(ks::filesystem_free_bytes("no-such-relative-file"), 0u) << "measured at '.'";
    EXPECT_EQ(ks::filesystem_free_bytes(""), 0u);
}

}  // namespace
