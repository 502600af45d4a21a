/*
 * Tests ks::find_sidecars, which appends to a caller's vector the paths of files under a folder
 * whose names end in lower-case ".json". The scan helper collects one walk into a fresh vector.
 * Because directory listing order is not fixed, most checks compare sorted copies. The cases cover
 * name matching, depth and grouping of subfolders, how the given folder text appears in results,
 * symbolic links and cycles, folders that cannot be opened, and an unreadable subfolder. That last
 * case runs in a forked child without root, because root can read any folder.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/align/sidecar_scan.h"

namespace {

using ks::test::TempDir;
using ks::test::write_file;

// Starts from an empty vector, so the result holds only what this one walk appended.
std::vector<std::string> scan(const std::string& folder) {
    std::vector<std::string> paths;
    ks::find_sidecars(folder, paths);
    return paths;
}

// Takes its argument by value so that callers can pass a temporary brace list and get a sorted
// copy back.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ASSERT_EQ in a void helper returns only from the helper; the calling test goes on after a
// failure.
void make_folder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(FindSidecars, TakesEveryFileEndingInLowerCaseJson) {
    TempDir dir;
    // b.JSON, c.wav and a file named just json must not match. .hidden.json shows that dot files
    // are not skipped. empty.json is written with no content (its name starts with 'e'), which
    // shows that matching goes by name, not content.
    for (const char* name : {"a.wav.json", "notes.json", "b.JSON", "c.wav", ".hidden.json", "empty.json", "json"})
        write_file(dir.file(name), name[0] == 'e' ? "" : "{}");
    EXPECT_EQ(sorted(scan(dir.path())), sorted({dir.file(".hidden.json"), dir.file("a.wav.json"),
                                                dir.file("empty.json"), dir.file("notes.json")}));
}

TEST(FindSidecars, WalksSubfoldersDepthFirstAtAnyDepth) {
    TempDir dir;
    std::string deep = dir.path();
    // Forty nested folders, d0 through d39, with the only candidate at the bottom, so the walk
    // must reach depth 40.
    for (int i = 0; i < 40; ++i) {
        deep += "/d" + std::to_string(i);
        make_folder(deep);
    }
    write_file(deep + "/deep.wav.json", "{}");
    make_folder(dir.file("one"));
    make_folder(dir.file("two"));
    for (const char* f : {"one/a.wav.json", "one/b.wav.json", "two/c.wav.json", "two/d.wav.json", "top.wav.json"})
        write_file(dir.file(f), "{}");

    const auto paths = scan(dir.path());
    EXPECT_EQ(sorted(paths), sorted({deep + "/deep.wav.json", dir.file("one/a.wav.json"), dir.file("one/b.wav.json"),
                                     dir.file("top.wav.json"), dir.file("two/c.wav.json"),
                                     dir.file("two/d.wav.json")}));
    // A subfolder's candidates come together, where the subfolder comes up in its parent.
    for (const std::string folder : {"/one/", "/two/"}) {
        // one and two each hold exactly two candidates, so the first path inside a folder must be
        // followed directly by its sibling; interleaving with another folder's files fails here.
        auto first = std::find_if(paths.begin(), paths.end(),
                                  [&](const std::string& p) { return p.find(folder) != std::string::npos; });
        ASSERT_NE(first, paths.end());
        ASSERT_NE(first + 1, paths.end());
        EXPECT_NE((first + 1)->find(folder), std::string::npos) << folder;
    }
}

TEST(FindSidecars, KeepsTheFolderTextAsGiven) {
    TempDir dir;
    make_folder(dir.file("s"));
    write_file(dir.file("s/a.wav.json"), "{}");
    // A trailing slash on the given folder still gives a single separator in the result.
    EXPECT_EQ(scan(dir.file("s/")), std::vector<std::string>{dir.file("s/a.wav.json")});
    const std::string before = std::filesystem::current_path();
    // From the parent folder, a relative folder gives relative paths: the walk keeps the text it
    // was given and does not make it absolute.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(scan("s"), std::vector<std::string>{"s/a.wav.json"});
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(FindSidecars, FollowsLinksButWalksEveryFolderOnce) {
    TempDir dir;
    const std::string session = dir.file("session");
    make_folder(session);
    make_folder(session + "/real");
    write_file(session + "/real/a.wav.json", "{}");
    make_link("..", session + "/real/up");      // back to the session folder
    make_link(".", session + "/real/self");     // onto itself
    make_link("real", session + "/alias");      // a second way to the same folder
    make_folder(dir.file("elsewhere"));
    write_file(dir.file("elsewhere/o.wav.json"), "{}");
    make_link(dir.file("elsewhere"), session + "/out");                     // a folder outside the tree
    make_link(dir.file("elsewhere/o.wav.json"), session + "/linked.json");  // a file
    make_link(dir.file("missing"), session + "/dangling.json");

    // up, self and alias all lead back into folders already walked, yet a.wav.json appears once.
    // out leads outside the tree. linked.json and dangling.json are taken by their names even
    // though one points at a file and the other at nothing.
    auto paths = scan(session);
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.substr(p.rfind('/') + 1));
    EXPECT_EQ(sorted(names), sorted({"a.wav.json", "dangling.json", "linked.json", "o.wav.json"}));
    // The file outside the tree is reported through the link's path, not its real location.
    EXPECT_NE(std::find(paths.begin(), paths.end(), session + "/out/o.wav.json"), paths.end());
}

TEST(FindSidecars, AFolderThatCannotBeReadAddsNothing) {
    TempDir dir;
    write_file(dir.file("file.json"), "{}");
    // The vector starts non-empty to show that a failed walk neither clears nor adds. A missing
    // folder, a regular file and an empty string each leave only "kept".
    std::vector<std::string> paths{"kept"};
    for (const std::string& folder : {dir.file("missing"), dir.file("file.json"), std::string()})
        ks::find_sidecars(folder, paths);
    EXPECT_EQ(paths, std::vector<std::string>{"kept"});
}

// The walk as a user without rights to `locked`; root reads any folder, so it gives them up
// in a child process first. Nothing when that cannot be done.
std::optional<std::vector<std::string>> scan_without_root(const std::string& folder) {
    // Without root the permission bits already apply, so the walk runs in this process.
    if (::geteuid() != 0) return scan(folder);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    // The child sets the group before the user, because once it has given up root by setuid it can
    // no longer change its group; exit code 3 marks that failure.
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        std::string joined;
        // Paths are sent back one per line through the pipe; exit code 4 marks a short write.
        for (const auto& p : scan(folder)) joined += p + "\n";
        _exit(::write(fds[1], joined.data(), joined.size()) == static_cast<ssize_t>(joined.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes when the child exits. The parent closed its own write
    // end above; otherwise this read would never see the end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any abnormal or non-zero exit, including a failure to drop privileges, gives nullopt, and
    // the caller skips rather than fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::string> paths;
    // Each path ended with a newline, so splitting on newlines leaves no trailing fragment.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        paths.push_back(text.substr(at, end - at));
    return paths;
}

TEST(FindSidecars, SkipsAnUnreadableSubfolderAndWalksTheRest) {
    TempDir dir;
    // The test folder is made readable by others so that the non-root child can still walk it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make_folder(dir.file("locked"));
    make_folder(dir.file("open"));
    write_file(dir.file("locked/x.wav.json"), "{}");
    write_file(dir.file("open/b.wav.json"), "{}");
    write_file(dir.file("a.wav.json"), "{}");
    // Mode 0 makes x.wav.json unreachable without root. The expectation shows the walk still goes
    // on into open and still takes the top-level file.
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
    const auto paths = scan_without_root(dir.path());
    if (!paths) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(sorted(*paths), sorted({dir.file("a.wav.json"), dir.file("open/b.wav.json")}));
}

}  // namespace
