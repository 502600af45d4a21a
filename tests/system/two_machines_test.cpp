// The README's "Two machines" section, run as written in two network namespaces joined by a veth
// pair (tests/system/two_machines.sh): the routed receiver and the receiver without a hub play the
// sender's tone after 10 s, and the main command started on the receiver's machine while the
// section's receiver still runs there names that receiver as the one to stop, and starts its own
// once it has ended. With a desktop's firewall on both machines (tests/system/firewall.sh),
// the sender's opened with the section's commands and the receiver's ending in a rule that drops
// the rest, the status, the receiver's console and the dashboard say that no audio arrives,
// and the folder picker and the receiver's AAC stream cannot reach it; with the section's UDP rule
// added the receiver plays, and with its TCP rule the folder picker lists the receiver's folders
// and its stream answers; a hub started on the receiver's machine finds the first by mDNS through
// both firewalls and stands by, and the first lists that machine's sender within 10 s.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/system/script_test.h"

namespace {

using namespace std::chrono_literals;

TEST(TwoMachines, TheReadmeSetUpPlays) {
    ks::test::TempDir dir;
    ks::test::run_script_test("two_machines.sh",
                              {dir.path(), KS_SYSTEM_TEST_DIR "/../../README.md", ks::test::bin_path("ks_hub"),
                               ks::test::bin_path("ks_sender"), ks::test::bin_path("ks_receiver"),
                               ks::test::bin_path("Kestrune")},
                              240s);
}

TEST(TwoMachines, AFirewallOnTheReceiversMachine) {
    ks::test::TempDir dir;
    ks::test::run_script_test("firewall.sh",
                              {dir.path(), KS_SYSTEM_TEST_DIR "/../../README.md", ks::test::bin_path("ks_hub"),
                               ks::test::bin_path("ks_sender"), ks::test::bin_path("ks_receiver"),
                               KS_SYSTEM_TEST_DIR "/../web", KS_ARTIFACT_DIR},
                              540s);
}

}  // namespace
