#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/node/filesystem.h"
#include "tests/support/temp_dir.h"

namespace {

// Sets HOME for one test and puts it back afterwards.
class HomeVariable {
public:
    explicit HomeVariable(const char* value) {
        if (const char* old = std::getenv("HOME")) saved_ = old, had_ = true;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    ~HomeVariable() {
        if (had_) ::setenv("HOME", saved_.c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(FilesystemFreeBytes, MeasuresTheNearestExistingFolder) {
    ks::test::TempDir dir;
    EXPECT_GT(ks::filesystem_free_bytes(dir.path()), 0u);
    EXPECT_GT(ks::filesystem_free_bytes(dir.file("not/yet/made")), 0u);
    EXPECT_EQ(ks::filesystem_free_bytes(""), 0u);
}

// With no recording folder yet the home folder is measured, and without a usable HOME the
// working folder: never the 0 an empty path gives.
TEST(RecordingFreeBytes, FallsBackToHomeThenTheWorkingFolder) {
    ks::test::TempDir dir;
    for (const char* home : {dir.path().c_str(), "", static_cast<const char*>(nullptr)}) {
        HomeVariable h(home);
        EXPECT_GT(ks::recording_free_bytes(""), 0u) << (home ? home : "(unset)");
    }
    EXPECT_GT(ks::recording_free_bytes(dir.file("takes")), 0u);
}

// Files come back byte for byte; whatever cannot be read as a file reads as empty.
TEST(ReadFile, WholeBytesOrEmpty) {
    ks::test::TempDir dir;
    const std::string bytes("a\r\nb\0c\xff", 7);
    ks::test::write_file(dir.file("f.bin"), bytes);
    ks::test::write_file(dir.file("empty"), "");
    std::string big(200000, 'x');
    big[123456] = 'y';
    ks::test::write_file(dir.file("big"), big);
    EXPECT_EQ(ks::read_file(dir.file("f.bin")), bytes);
    EXPECT_EQ(ks::read_file(dir.file("big")), big);
    EXPECT_EQ(ks::read_file(dir.file("empty")), "");
    EXPECT_EQ(ks::read_file(dir.file("missing")), "");
    EXPECT_EQ(ks::read_file(dir.path()), "");  // a folder
    EXPECT_EQ(ks::read_file(""), "");
}

}  // namespace
