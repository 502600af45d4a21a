/*
 * Tests the folder browser. fs_list_json and fs_mkdir_json take a path and the RecordRoots set of
 * recording folders, and return JSON text: a listing, an ok answer, or an error that names the
 * reason. A fixture builds one recording folder with odd names, links and a file, plus a folder
 * beside it that is outside. The tests check listing order, hiding, escaping and parents, refusals
 * of paths that lead outside, failures under permission bits, folder creation, and the PUT-only
 * /fs/list and /fs/mkdir HTTP routes.
 */
#include "common/node/fs_browser.h"
#include "common/node/record_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <filesystem>

#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using ks::test::make_dir;
using ks::test::TempDir;

// The expected error is built with the JSON library, so the reason is escaped the same way the
// library escapes it.
std::string error_of(const std::string& why) { return json{{"error", why}}.dump(); }

bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether permission bits bind this process (they do not for a privileged user).
bool permissions_apply(const std::string& folder) {
    ::chmod(folder.c_str(), 0555);
    // Write access is asked while the folder is read-only; if it is still granted, the bits do not
    // bind. The folder's mode is put back to 0755 either way.
    bool applies = ::access(folder.c_str(), W_OK) != 0;
    ::chmod(folder.c_str(), 0755);
    return applies;
}

std::string with_free(const std::string& answer_prefix, const std::string& listing, const std::string& rest) {
    // free_bytes may change between calls, so the expected text takes it from the listing under
    // test rather than measuring again.
    auto free_bytes = json::parse(listing)["free_bytes"].get<uint64_t>();
    return answer_prefix + std::to_string(free_bytes) + rest;
}

// A recording folder `root` with a tree in it, and a folder `outside` beside it that a link leads to.
class FsBrowserTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.file("rec");
        outside = tmp.file("outside");
        make_dir(root);
        make_dir(outside);
        // These names test byte order (upper case first), a hidden folder, a quote, a tab, a
        // control byte, a byte that is not UTF-8 and a valid UTF-8 sequence.
        for (const char* d : {"b", "A", ".git", "Zed", "a", "q\"x", "tab\tname", "ctl\x01", "bad\xff", "caf\xc3\xa9"})
            make_dir(root + "/" + d);
        ks::test::write_file(root + "/c.txt", "file");
        // Four links: to a folder inside, to nothing, to a file, and to the outside folder; only
        // the first is expected in a listing.
        ASSERT_EQ(::symlink((root + "/A").c_str(), (root + "/link").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/missing").c_str(), (root + "/dangling").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/c.txt").c_str(), (root + "/filelink").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
        roots = ks::RecordRoots::open({root}, nullptr);
        ASSERT_EQ(roots.folders(), std::vector<std::string>{root});
    }
    std::string list(const std::string& path) const { return ks::fs_list_json(path, roots); }
    std::string mkdir(const std::string& path) const { return ks::fs_mkdir_json(path, roots); }

    TempDir tmp;
    std::string root, outside;
    ks::RecordRoots roots;
};

TEST_F(FsBrowserTree, ListingSortsHidesAndEscapes) {
    // The trailing "/.//" must be normalised away, so the listing's path is root itself.
    std::string listing = list(root + "/.//");
    json j = json::parse(listing);  // valid JSON although one name is not UTF-8
    // `shown`: the name as it appears inside the JSON text.
    auto entry = [&](const std::string& shown) {
        return "{\"name\":\"" + shown + "\",\"path\":\"" + root + "/" + shown + "\",\"is_dir\":true}";
    };
    std::string expected = "{\"path\":\"" + root + "\",\"parent\":\"\",\"writable\":true,\"free_bytes\":";
    // Byte order: upper case first; the symlink to a folder is listed, the hidden folder, the file,
    // the dangling link, the link to a file and the link that leads outside are not; the invalid
    // byte becomes U+FFFD. A recording folder's parent is the list of recording folders ("").
    std::string entries = ",\"entries\":[" + entry("A") + "," + entry("Zed") + "," + entry("a") + "," + entry("b") +
                          "," + entry("bad\xEF\xBF\xBD") + "," + entry("caf\xc3\xa9") + "," + entry("ctl\\u0001") + "," +
                          entry("link") + "," + entry("q\\\"x") + "," + entry("tab\\tname") + "]}";
    EXPECT_EQ(listing, with_free(expected, listing, entries));
    EXPECT_GT(j["free_bytes"].get<uint64_t>(), 0u);
    // Index 8 is the quoted name in the sorted order above; parsing must give back the bare quote.
    EXPECT_EQ(j["entries"][8]["name"], "q\"x");
}

TEST_F(FsBrowserTree, ListingErrorsAndParents) {
    EXPECT_EQ(list(root + "/c.txt"), "{\"error\":\"not a directory\"}");
    EXPECT_EQ(list(root + "/nothing"), "{\"error\":\"not a directory\"}");
    EXPECT_EQ(list(root + "/dangling"), "{\"error\":\"not a directory\"}");

    // An empty path lists the recording folders themselves, with writable false and free_bytes 0.
    json top = json::parse(list(""));
    EXPECT_EQ(top, json::parse(R"({"path":"","parent":"","writable":false,"free_bytes":0,"entries":[{"name":")" +
                               root + R"(","path":")" + root + R"(","is_dir":true}]})"));
    json empty = json::parse(list(root + "/A"));
    EXPECT_EQ(empty["entries"], json::array());
    EXPECT_EQ(empty["parent"], root);
    EXPECT_EQ(json::parse(list(root + "/link"))["path"], root + "/link");
    EXPECT_EQ(json::parse(list("A"))["path"], root + "/A") << "a relative path lies in the first recording folder";
}

// Nothing outside the recording folders is listed or made, whichever way the path leads there;
// each answer says why, and no folder appears outside.
TEST_F(FsBrowserTree, OutsideTheRecordingFoldersIsRefused) {
    struct Case {
        std::string path, why;
    };
    const std::string outside_why = "outside the recording folders (" + root + ")";
    const Case cases[] = {
        {"/", outside_why},
        {"/etc", outside_why},
        {outside, outside_why},
        {root + "/..", "'..' in the path"},
        {"..", "'..' in the path"},
        {"b/../..", "'..' in the path"},
        {root + "/b/../../outside", "'..' in the path"},
        {root + "/out", "a link leads outside the recording folders at " + root + "/out"},
        {root + "/out/x", "a link leads outside the recording folders at " + root + "/out"},
        {root + "/tab\tx", "control characters in the path"},
        {std::string("/tmp\0x", 6), "control characters in the path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list(c.path), error_of(c.why)) << c.path;
        // mkdir is tried only for absolute paths with no NUL byte; for the other cases mkdir gives
        // "absolute path required" or "invalid folder name", not the case's reason.
        if (c.path.empty() || c.path[0] != '/' || c.path.find('\0') != std::string::npos) continue;
        const std::string made = mkdir(c.path + "/new");
        EXPECT_EQ(made, error_of(c.why)) << c.path;
    }
    EXPECT_EQ(mkdir(root + "/out"), "{\"error\":\"mkdir failed\"}") << "the link itself is no folder to make";
    EXPECT_EQ(mkdir("/tmp"), error_of(outside_why));
    // After every refused mkdir, the outside folder stays empty and nothing appears under /etc.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists("/etc/new"));
}

// Runs `fn` where permission bits bind: in this process when they do, else in a child that has
// given up privilege. Nothing when neither is possible.
std::optional<std::string> unprivileged(const std::string& probe_folder, const std::function<std::string()>& fn) {
    // When the bits already bind, fn runs in this process; otherwise a forked child drops to a
    // fixed unprivileged group and user and writes fn's answer into the pipe.
    if (permissions_apply(probe_folder)) return fn();
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is changed before the user, since after setuid the process can no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        std::string out = fn();
        if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failure in the child, either in dropping privilege or in writing, gives nullopt, and the
    // caller then skips the test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

TEST_F(FsBrowserTree, UnreadableAndReadOnlyFolders) {
    // The unprivileged child must be able to enter tmp and root, so both are set to 0755 first.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/A").c_str(), 0311), 0);  // can be entered, not read
    ASSERT_EQ(::chmod((root + "/b").c_str(), 0555), 0);
    // Zed is passed as the probe folder because permissions_apply changes its mode, and the checks
    // here do not use it.
    auto answers = unprivileged(root + "/Zed", [&] {
        return list(root + "/A") + "\n" + json::parse(list(root + "/b"))["writable"].dump() + "\n" +
               mkdir(root + "/b/new");
    });
    ::chmod((root + "/A").c_str(), 0755);
    ::chmod((root + "/b").c_str(), 0755);
    if (!answers) GTEST_SKIP() << "permission bits cannot be made to bind here";
    EXPECT_EQ(*answers,
              "{\"error\":\"cannot open directory\"}\nfalse\n{\"error\":\"parent not writable\"}");
    EXPECT_FALSE(is_dir(root + "/b/new"));
}

TEST_F(FsBrowserTree, MakeFolderCases) {
    struct C {
        std::string path;
        std::string answer;
    };
    // An existing folder is still ok, "." segments are dropped from the answer path, and a
    // trailing slash, ".", "..", or "/" alone leaves no folder name to make.
    const C cases[] = {
        {root + "/new", "{\"ok\":true,\"path\":\"" + root + "/new\"}"},
        {root + "/new", "{\"ok\":true,\"path\":\"" + root + "/new\"}"},  // exists: still fine
        {root + "/b/./made", "{\"ok\":true,\"path\":\"" + root + "/b/made\"}"},
        {root, "{\"ok\":true,\"path\":\"" + root + "\"}"},  // a recording folder exists
        {root + "/with\"quote", "{\"ok\":true,\"path\":\"" + root + "/with\\\"quote\"}"},
        {"relative/x", "{\"error\":\"absolute path required\"}"},
        {"", "{\"error\":\"absolute path required\"}"},
        {root + "/A/", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/.", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/..", "{\"error\":\"invalid folder name\"}"},
        {"/", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/nul" + std::string(1, '\0') + "x", "{\"error\":\"invalid folder name\"}"},
        {root + "/ctl\x01name", "{\"error\":\"control characters in the path\"}"},
        {root + "/c.txt/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/missing/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/dangling/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/c.txt", "{\"error\":\"mkdir failed\"}"},
        {root + "/filelink", "{\"error\":\"mkdir failed\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(mkdir(c.path), c.answer) << c.path;
    EXPECT_TRUE(is_dir(root + "/new"));
    EXPECT_TRUE(is_dir(root + "/b/made"));
    EXPECT_TRUE(is_dir(root + "/with\"quote"));
    // The failed mkdir on c.txt must leave the file and its content as they were.
    EXPECT_EQ(ks::test::read_file(root + "/c.txt"), "file");
}

TEST_F(FsBrowserTree, RoutesOverHttp) {
    ks::HttpServer server;
    // fs_start_http registers the routes on server and returns the port it listens on, which must
    // match server.port().
    uint16_t port = ks::fs_start_http(server, roots);
    ASSERT_NE(port, 0);
    EXPECT_EQ(port, server.port());

    auto get = ks::test::exchange(port, ks::test::request("GET", "/fs/list"));
    EXPECT_EQ(get.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(get.body, "use PUT");
    EXPECT_TRUE(get.has_line("Content-Type: text/plain"));
    EXPECT_EQ(ks::test::exchange(port, ks::test::request("POST", "/fs/mkdir", "{}")).body, "use PUT");

    auto list = ks::test::exchange(port, ks::test::request("PUT", "/fs/list", json{{"path", root}}.dump()));
    EXPECT_EQ(list.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(list.has_line("Content-Type: application/json"));
    EXPECT_EQ(json::parse(list.body)["path"], root);

    // A body that is empty, is not JSON, is not an object, or has a non-string path reads as no
    // path. list then shows the recording folders, and mkdir asks for an absolute path.
    for (const std::string body : {"", "not json", "[1]", "{\"path\":5}"}) {
        auto r = ks::test::exchange(port, ks::test::request("PUT", "/fs/list", body));
        EXPECT_EQ(json::parse(r.body)["entries"][0]["path"], root) << body;
        EXPECT_EQ(ks::test::exchange(port, ks::test::request("PUT", "/fs/mkdir", body)).body,
                  "{\"error\":\"absolute path required\"}");
    }

    auto made = ks::test::exchange(port, ks::test::request("PUT", "/fs/mkdir", json{{"path", root + "/via-http"}}.dump()));
    EXPECT_EQ(made.body, "{\"ok\":true,\"path\":\"" + root + "/via-http\"}");
    EXPECT_TRUE(is_dir(root + "/via-http"));
    auto err = ks::test::exchange(port, ks::test::request("PUT", "/fs/list", json{{"path", root + "/c.txt"}}.dump()));
    // An error still comes back as 200 OK; only the JSON body carries it.
    EXPECT_EQ(err.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(err.body, "{\"error\":\"not a directory\"}");
}

}  // namespace
