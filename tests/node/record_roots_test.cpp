/*
 * Checks how recording paths are resolved and kept inside the recording folders.
 * lexical_absolute_path makes a path absolute by text alone. RecordRoots::open turns configured
 * folders into real ones, reports the unusable ones and drops repeats. place() maps a path to a
 * folder index or gives a reason for refusing it. open_folder() then walks that place's folders
 * and can create them. The fixture builds a tree of folders and links, and each test goes through
 * place() before open_folder().
 */
#include "common/node/record_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using ks::test::make_dir;
using ks::test::TempDir;

// The cases check that dots and doubled slashes collapse, that '..' above the root stays at "/",
// that "..." is an ordinary name, and that relative input is joined to the working folder; when
// that folder is "/", the expected result avoids a doubled slash.
TEST(LexicalAbsolutePath, Table) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    struct C {
        std::string in;
        std::string out;
    };
    const C cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a/./b//c/../d/", "/a/b/d"},
        {"/a/b/", "/a/b"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a/..", "/"},
        {"/a/...", "/a/..."},
        {"x/y", here == "/" ? "/x/y" : here + "/x/y"},
        {".", here},
        {"", here},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(ks::lexical_absolute_path(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    // The preset "unchanged" shows that a refused path, one with an embedded NUL or one past the
    // length limit, leaves the output untouched.
    std::string out = "unchanged";
    EXPECT_FALSE(ks::lexical_absolute_path(std::string("/a\0b", 4), out));
    EXPECT_FALSE(ks::lexical_absolute_path("/" + std::string(5000, 'a'), out));
    EXPECT_EQ(out, "unchanged");
}

// Two recording folders, the second named through a link to it; a folder outside them; inside the
// first, a link into the second, a link out and a dangling link out.
class RecordRootsTree : public ::testing::Test {
protected:
    void SetUp() override {
        base = tmp.path();
        // "ab" exists so that the tests can show that base/ab is not inside base/a, even though
        // its text starts the same.
        for (const char* d : {"a", "b", "b/x", "outside", "ab"}) make_dir(base + "/" + d);
        ASSERT_EQ(::symlink((base + "/b").c_str(), (base + "/alias").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/b/x").c_str(), (base + "/a/inner").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/outside").c_str(), (base + "/a/out").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/outside/missing").c_str(), (base + "/a/dangling").c_str()), 0);
        roots = ks::RecordRoots::open({base + "/a", base + "/alias"}, nullptr);
        // The alias is reported as the folder it links to, and the configured order is kept.
        ASSERT_EQ(roots.folders(), (std::vector<std::string>{base + "/a", base + "/b"}));
    }

    // Opens (creating) the folder that would hold `path`; the refusal, or "" when it opened.
    std::string create_for(const std::string& path) const {
        const ks::RecordPlace place = roots.place(path);
        if (!place.ok) return place.why;
        std::string why;
        // parts.size() - 1 stops before the last part, the file name, so only the folders holding
        // it are opened; true lets missing ones be created.
        const int fd = roots.open_folder(place, place.parts.size() - 1, true, why);
        if (fd < 0) return why;
        ::close(fd);
        return "";
    }

    TempDir tmp;
    std::string base;
    ks::RecordRoots roots;
};

TEST_F(RecordRootsTree, OpenResolvesCreatesTheDefaultAndLeavesOutWhatCannotBeUsed) {
    std::vector<std::string> problems;
    const auto opened = ks::RecordRoots::open(
        {base + "/made/here", base + "/alias/", base + "/missing", base + "/made/./here", "", base + "/ab/../b"},
        &problems);
    // made/./here and ab/../b repeat folders already listed and are dropped without a problem; the
    // absent first folder is created, while the later missing one is left out.
    EXPECT_EQ(opened.folders(), (std::vector<std::string>{base + "/made/here", base + "/b"}));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/made/here"));
    EXPECT_EQ(problems, (std::vector<std::string>{"recording folder " + base + "/missing: no such folder (left out)",
                                                  "recording folder : not a usable path (left out)"}));
    EXPECT_EQ(ks::record_roots_text(opened), base + "/made/here, " + base + "/b");
    // An empty RecordRoots has no folders, so place refuses every path with the same reason.
    EXPECT_TRUE(ks::RecordRoots{}.empty());
    EXPECT_EQ(ks::RecordRoots{}.place("x.wav").why, "no recording folder is set up");
}

TEST_F(RecordRootsTree, PlaceTable) {
    struct C {
        std::string path;
        std::string want;  // the place's path, or the refusal
        size_t root = 0;
    };
    // The refusal names the folders in their configured order.
    const std::string outside = "outside the recording folders (" + base + "/a, " + base + "/b)";
    const C cases[] = {
        {"x.wav", base + "/a/x.wav"},
        {"s/x.wav", base + "/a/s/x.wav"},
        {"./s//x.wav", base + "/a/s/x.wav"},
        {base + "/a/s/x.wav", base + "/a/s/x.wav"},
        {base + "/a", base + "/a"},
        {base + "/b/x.wav", base + "/b/x.wav", 1},
        {base + "/alias/x.wav", base + "/b/x.wav", 1},
        {base + "/outside/x.wav", outside},
        {base + "/ab/x.wav", outside},
        {"/etc/passwd", outside},
        {"/", outside},
        {"../x.wav", "'..' in the path"},
        {base + "/a/../a/x.wav", "'..' in the path"},
        {"s/..", "'..' in the path"},
        {"s\nx.wav", "control characters in the path"},
        {"s\x7f.wav", "control characters in the path"},
        {"", "no path given"},
        {"/" + std::string(5000, 'a'), "the path is too long"},
    };
    for (const C& c : cases) {
        const ks::RecordPlace place = roots.place(c.path);
        EXPECT_EQ(place.ok ? place.path : place.why, c.want) << c.path;
        // The root index is compared only for accepted places.
        if (place.ok) {
            EXPECT_EQ(place.root, c.root) << c.path;
        }
    }
}

TEST_F(RecordRootsTree, FoldersAreCreatedInsideOnlyAndLinksOutAreRefused) {
    EXPECT_EQ(create_for("n1/n2/take.wav"), "");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/n1/n2"));
    // The link leads into base/b/x, so creation follows it.
    EXPECT_EQ(create_for("inner/deeper/take.wav"), "") << "a link into another recording folder stays inside";
    EXPECT_TRUE(std::filesystem::is_directory(base + "/b/x/deeper"));

    // A link out is refused whether folders beyond it are still to be made or it is the last
    // folder itself.
    EXPECT_EQ(create_for("out/new/take.wav"), "a link leads outside the recording folders at " + base + "/a/out");
    EXPECT_EQ(create_for("out/take.wav"), "a link leads outside the recording folders at " + base + "/a/out");
    // Only the message prefix is compared, since the system error text that follows may vary.
    EXPECT_EQ(create_for("dangling/new/take.wav").rfind("cannot open the folder " + base + "/a/dangling: ", 0), 0u);
    // Nothing was created through the refused links.
    EXPECT_TRUE(std::filesystem::is_empty(base + "/outside"));

    // A folder found on the way that is a file is no folder.
    ks::test::write_file(base + "/a/file", "x");
    EXPECT_EQ(create_for("file/take.wav"), "cannot open the folder " + base + "/a/file: Not a directory");

    const ks::RecordPlace place = roots.place("out/take.wav");
    std::string why;
    bool missing = true;
    // With create false, missing tells a refusal (the link out) apart from a folder that is simply
    // absent ("none").
    EXPECT_EQ(roots.open_folder(place, 1, false, why, &missing), -1);
    EXPECT_FALSE(missing);
    EXPECT_EQ(roots.open_folder(roots.place("none/x.wav"), 1, false, why, &missing), -1);
    EXPECT_TRUE(missing);
    EXPECT_FALSE(std::filesystem::exists(base + "/a/none")) << "nothing is created unless asked";
}

}  // namespace
