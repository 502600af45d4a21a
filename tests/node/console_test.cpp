#include <gtest/gtest.h>

#include <csignal>

#include "common/node/console.h"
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
