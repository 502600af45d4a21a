#include "common/node/fs_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using ks::test::TempDir;

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

bool is_dir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether permission bits bind this process (they do not for a privileged user).
bool permissions_apply(const std::string& folder) {
    ::chmod(folder.c_str(), 0555);
    bool applies = ::access(folder.c_str(), W_OK) != 0;
    ::chmod(folder.c_str(), 0755);
    return applies;
}

std::string with_free(const std::string& answer_prefix, const std::string& listing, const std::string& rest) {
    auto free_bytes = json::parse(listing)["free_bytes"].get<uint64_t>();
    return answer_prefix + std::to_string(free_bytes) + rest;
}

TEST(FsAbsolutePath, Table) {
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
        ASSERT_TRUE(ks::fs_absolute_path(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out = "unchanged";
    EXPECT_FALSE(ks::fs_absolute_path(std::string("/a\0b", 4), out));
    EXPECT_FALSE(ks::fs_absolute_path("/" + std::string(5000, 'a'), out));
    EXPECT_EQ(out, "unchanged");
}

class FsBrowserTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path();
        for (const char* d : {"b", "A", ".git", "Zed", "a", "q\"x", "tab\tname", "ctl\x01", "bad\xff", "caf\xc3\xa9"})
            make_dir(root + "/" + d);
        ks::test::write_file(root + "/c.txt", "file");
        ASSERT_EQ(::symlink((root + "/A").c_str(), (root + "/link").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/missing").c_str(), (root + "/dangling").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/c.txt").c_str(), (root + "/filelink").c_str()), 0);
    }
    TempDir tmp;
    std::string root;
};

TEST_F(FsBrowserTree, ListingSortsHidesAndEscapes) {
    std::string listing = ks::fs_list_json(root + "/./b/..//");
    json j = json::parse(listing);  // valid JSON although one name is not UTF-8
    // `shown`: the name as it appears inside the JSON text.
    auto entry = [&](const std::string& shown) {
        return "{\"name\":\"" + shown + "\",\"path\":\"" + root + "/" + shown + "\",\"is_dir\":true}";
    };
    std::string expected = "{\"path\":\"" + root + "\",\"parent\":\"" + root.substr(0, root.rfind('/')) +
                           "\",\"writable\":true,\"free_bytes\":";
    // Byte order: upper case first; the symlink to a folder is listed, the hidden folder, the file,
    // the dangling link and the link to a file are not; the invalid byte becomes U+FFFD.
    std::string entries = ",\"entries\":[" + entry("A") + "," + entry("Zed") + "," + entry("a") + "," + entry("b") +
                          "," + entry("bad\xEF\xBF\xBD") + "," + entry("caf\xc3\xa9") + "," + entry("ctl\\u0001") + "," +
                          entry("link") + "," + entry("q\\\"x") + "," + entry("tab\\tname") + "]}";
    EXPECT_EQ(listing, with_free(expected, listing, entries));
    EXPECT_GT(j["free_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(j["entries"][8]["name"], "q\"x");
}

TEST_F(FsBrowserTree, ListingErrorsAndParents) {
    EXPECT_EQ(ks::fs_list_json(root + "/c.txt"), "{\"error\":\"not a directory\"}");
    EXPECT_EQ(ks::fs_list_json(root + "/nothing"), "{\"error\":\"not a directory\"}");
    EXPECT_EQ(ks::fs_list_json(root + "/dangling"), "{\"error\":\"not a directory\"}");
    EXPECT_EQ(ks::fs_list_json(std::string("/tmp\0x", 6)), "{\"error\":\"not a directory\"}");

    json top = json::parse(ks::fs_list_json(""));
    EXPECT_EQ(top["path"], "/");
    EXPECT_EQ(top["parent"], "");
    json tmp_dir = json::parse(ks::fs_list_json("/tmp"));
    EXPECT_EQ(tmp_dir["parent"], "/");
    json empty = json::parse(ks::fs_list_json(root + "/A"));
    EXPECT_EQ(empty["entries"], json::array());
    EXPECT_EQ(empty["parent"], root);
    EXPECT_EQ(json::parse(ks::fs_list_json(root + "/link"))["path"], root + "/link");

    ASSERT_EQ(::chdir(root.c_str()), 0);
    EXPECT_EQ(json::parse(ks::fs_list_json("b/../A"))["path"], root + "/A");
}

// Runs `fn` where permission bits bind: in this process when they do, else in a child that has
// given up privilege. Nothing when neither is possible.
std::optional<std::string> unprivileged(const std::string& probe_folder, const std::function<std::string()>& fn) {
    if (permissions_apply(probe_folder)) return fn();
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

TEST_F(FsBrowserTree, UnreadableAndReadOnlyFolders) {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/A").c_str(), 0311), 0);  // can be entered, not read
    ASSERT_EQ(::chmod((root + "/b").c_str(), 0555), 0);
    auto answers = unprivileged(root + "/Zed", [&] {
        return ks::fs_list_json(root + "/A") + "\n" + json::parse(ks::fs_list_json(root + "/b"))["writable"].dump() +
               "\n" + ks::fs_mkdir_json(root + "/b/new");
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
    const C cases[] = {
        {root + "/new", "{\"ok\":true,\"path\":\"" + root + "/new\"}"},
        {root + "/new", "{\"ok\":true,\"path\":\"" + root + "/new\"}"},  // exists: still fine
        {root + "/b/../made", "{\"ok\":true,\"path\":\"" + root + "/made\"}"},
        {root + "/with\"quote", "{\"ok\":true,\"path\":\"" + root + "/with\\\"quote\"}"},
        {"relative/x", "{\"error\":\"absolute path required\"}"},
        {"", "{\"error\":\"absolute path required\"}"},
        {root + "/A/", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/.", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/..", "{\"error\":\"invalid folder name\"}"},
        {"/", "{\"error\":\"invalid folder name\"}"},
        {root + "/A/nul" + std::string(1, '\0') + "x", "{\"error\":\"invalid folder name\"}"},
        {root + "/c.txt/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/missing/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/dangling/x", "{\"error\":\"parent directory does not exist\"}"},
        {root + "/c.txt", "{\"error\":\"mkdir failed\"}"},
        {root + "/filelink", "{\"error\":\"mkdir failed\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::fs_mkdir_json(c.path), c.answer) << c.path;
    EXPECT_TRUE(is_dir(root + "/new"));
    EXPECT_TRUE(is_dir(root + "/made"));
    EXPECT_TRUE(is_dir(root + "/with\"quote"));
    EXPECT_EQ(ks::test::read_file(root + "/c.txt"), "file");
}

TEST_F(FsBrowserTree, RoutesOverHttp) {
    ks::HttpServer server;
    uint16_t port = ks::fs_start_http(server);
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

    for (const std::string body : {"", "not json", "[1]", "{\"path\":5}"}) {
        auto r = ks::test::exchange(port, ks::test::request("PUT", "/fs/list", body));
        EXPECT_EQ(json::parse(r.body)["path"], "/") << body;
        EXPECT_EQ(ks::test::exchange(port, ks::test::request("PUT", "/fs/mkdir", body)).body,
                  "{\"error\":\"absolute path required\"}");
    }

    auto made = ks::test::exchange(port, ks::test::request("PUT", "/fs/mkdir", json{{"path", root + "/via-http"}}.dump()));
    EXPECT_EQ(made.body, "{\"ok\":true,\"path\":\"" + root + "/via-http\"}");
    EXPECT_TRUE(is_dir(root + "/via-http"));
    auto err = ks::test::exchange(port, ks::test::request("PUT", "/fs/list", json{{"path", root + "/c.txt"}}.dump()));
    EXPECT_EQ(err.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(err.body, "{\"error\":\"not a directory\"}");
}

}  // namespace
