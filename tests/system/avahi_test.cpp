// Our mDNS responder beside avahi-daemon on a machine with two interfaces: avahi must see no
// conflict with its own records and must resolve the hub's and the sender's services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/system/script_test.h"

namespace {

using namespace std::chrono_literals;

std::string copy_program(const ks::test::TempDir& dir, const std::string& name) {
    const std::string to = dir.file("bin/" + name);
    ks::test::write_file(to, ks::test::read_file(ks::test::bin_path(name)));
    ::chmod(to.c_str(), 0755);
    return to;
}

TEST(MdnsBesideAvahi, NoConflictAndBothServicesResolve) {
    ks::test::TempDir dir;
    ::mkdir(dir.file("bin").c_str(), 0755);
    const std::string hub = copy_program(dir, "ks_hub");
    const std::string sender = copy_program(dir, "ks_sender");
    ks::test::run_script_test("avahi_side_by_side.sh", {dir.path(), hub, sender}, 240s);
}

}  // namespace
