// A child's error log: appended to across starts, each start marked, and kept short by moving a
// full file to "<file>.1".
#include <gtest/gtest.h>

#include <string>

#include "common/proc/error_log.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::ErrorLog;
using ks::test::read_file;

TEST(ErrorLog, AFullFileBecomesTheEarlierOneAndANewOneBegins) {
    ks::test::TempDir dir;
    const std::string path = dir.file("hub.log");
    const std::string a(600, 'a'), b(600, 'b');
    {
        ErrorLog log(path, 1000);
        log.write(a.data(), a.size());
    }
    {
        ErrorLog log(path, 1000);  // the next start appends
        log.write(b.data(), b.size());
        EXPECT_EQ(read_file(path), a + b);
        log.write("c\n", 2);  // past the limit: the file moves aside first
        EXPECT_EQ(read_file(path + ".1"), a + b);
        EXPECT_EQ(read_file(path), "c\n");
        log.write(a.data(), a.size());
        log.write(b.data(), b.size());
        log.write("d\n", 2);  // and again, replacing the earlier one
        EXPECT_EQ(read_file(path + ".1"), "c\n" + a + b);
        EXPECT_EQ(read_file(path), "d\n");
    }
}

TEST(ErrorLog, StartLineNamesTheProgramAndProcess) {
    ks::test::TempDir dir;
    ErrorLog log(dir.file("sender.log"), 1 << 20);
    log.note_start("/opt/ks/ks_sender", 4242);
    const std::string text = read_file(dir.file("sender.log"));
    EXPECT_EQ(text.rfind("--- ", 0), 0u) << text;
    EXPECT_NE(text.find(": /opt/ks/ks_sender started (process 4242)\n"), std::string::npos) << text;
}

TEST(ErrorLog, AFileThatCanNotBeMadeKeepsNothingAndHarmsNothing) {
    ks::test::TempDir dir;
    ErrorLog log(dir.file("no/such/folder/hub.log"), 10);
    for (int i = 0; i < 3; ++i) log.write("0123456789ab\n", 13);
    log.note_start("ks_hub", 1);
}

}  // namespace
