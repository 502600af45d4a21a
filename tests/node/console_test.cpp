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
