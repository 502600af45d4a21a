// scripts/setup.sh against the real apt-get pointed at a private root (tests/system/setup_waits_for_apt.sh):
// with any of apt's locks held by another process it says that it waits, naming the lock, and goes
// on once the lock is free.
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/system/script_test.h"

namespace {

using namespace std::chrono_literals;

TEST(SetupScript, SaysWhichLockOfAptItWaitsFor) {
    ks::test::TempDir dir;
    ks::test::run_script_test("setup_waits_for_apt.sh", {dir.path(), KS_SYSTEM_TEST_DIR "/../../scripts/setup.sh"},
                              280s);
}

}  // namespace
