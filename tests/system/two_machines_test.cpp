// The README's "Two machines" section, run as written in two network namespaces joined by a veth
// pair (tests/system/two_machines.sh): the routed receiver and the receiver without a hub play the
// sender's tone after 10 s.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(TwoMachines, TheReadmeSetUpPlays) {
    ks::test::TempDir dir;
    ks::test::Process run({"/bin/bash", KS_SYSTEM_TEST_DIR "/two_machines.sh", dir.path(),
                           KS_SYSTEM_TEST_DIR "/../../README.md", ks::test::bin_path("ks_hub"),
                           ks::test::bin_path("ks_sender"), ks::test::bin_path("ks_receiver")});
    auto status = run.wait(240s);
    ASSERT_TRUE(status.has_value()) << run.out() << run.err();
    if (*status == 77) {
        const std::string out = run.out();
        GTEST_SKIP() << out.substr(out.rfind("SKIP: ") == std::string::npos ? 0 : out.rfind("SKIP: "));
    }
    EXPECT_EQ(*status, 0) << run.out() << run.err();
}

}  // namespace
