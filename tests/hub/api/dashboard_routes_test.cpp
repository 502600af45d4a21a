// Delivery of the dashboard through the hub's own routes: the document at "/", files below
// "/web/", and the path rules that keep requests inside the web folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/net/http_server.h"
#include "common/node/filesystem.h"
#include "hub/api/dashboard_routes.h"
#include "hub/api/hub_routes.h"
#include "hub/web/dashboard.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::test::exchange;
using ks::test::request;

// The built-in document each DashboardServer is given unless a test passes another; a body equal
// to it shows the hub answered with the built-in rather than a file of the web folder.
constexpr const char* kBuiltin = "<!doctype html><title>built in</title>";

// The hub's routes over a web folder of the test's own.
struct DashboardServer {
    // Declared before server, so the folder exists when the constructor calls web_dir(), and,
    // members being destroyed in reverse order, the server is gone before the folder is.
    ks::test::TempDir dir;
    ks::HttpServer server;
    // Registers the hub's routes on the server, then starts it on port 0 so the system picks a
    // free port, bound to loopback only; get() reads that port back through server.port().
    explicit DashboardServer(std::string_view builtin = kBuiltin) {
        ks::HubApi api;
        api.web_dir = web_dir();
        api.builtin_dashboard = builtin;
        ks::register_hub_routes(server, api);
        EXPECT_TRUE(server.start(0, "127.0.0.1"));
    }
    std::string web_dir() const { return dir.path() + "/"; }
    void put(const std::string& rel, const std::string& content) const {
        const std::string path = dir.file(rel);
        // Creates each folder rel passes through: the search starts past the temp folder's own
        // path and its slash, and each later slash ends one folder, so for "sub/logo.png" only
        // "sub" is made. mkdir's result is ignored, so a folder that already exists is no error.
        for (size_t slash = path.find('/', dir.path().size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        ks::test::write_file(path, content);
    }
    // One raw request and its reply, sent to the server's port; the method is the caller's, so the
    // same helper sends the POST and HEAD of the document test.
    ks::test::RawReply get(const std::string& path, const std::string& method = "GET") const {
        return exchange(server.port(), request(method, path));
    }
};

TEST(DashboardDocument, BuiltInUnlessTheWebFolderHasANonEmptyIndex) {
    DashboardServer s;
    // Every method gets the document, and even HEAD is expected to carry the full body.
    for (const std::string method : {"GET", "POST", "HEAD"}) {
        auto r = s.get("/", method);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << method;
        EXPECT_TRUE(r.has_line("Content-Type: text/html; charset=utf-8")) << r.head;
        EXPECT_TRUE(r.has_line("Cache-Control: no-store")) << r.head;
        EXPECT_EQ(r.body, kBuiltin);
    }
    // An empty index.html counts as none: the built-in is still served.
    s.put("index.html", "");
    EXPECT_EQ(s.get("/").body, kBuiltin);
    s.put("index.html", "<p>mine</p>");
    EXPECT_EQ(s.get("/").body, "<p>mine</p>");
    s.put("index.html", "<p>changed</p>");  // read again on every request
    EXPECT_EQ(s.get("/").body, "<p>changed</p>");
}

// The built-in copy must equal the file KS_DASHBOARD_SOURCE names, byte for byte.
TEST(DashboardDocument, BuiltInCopyIsTheSourceFileByteForByte) {
    const std::string source = ks::read_file(KS_DASHBOARD_SOURCE);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(ks::builtin_dashboard(), source);
    // The byte just past the copy's end must be a NUL, so its data() can also be read as a C
    // string.
    EXPECT_EQ(ks::builtin_dashboard().data()[source.size()], '\0');

    DashboardServer s(ks::builtin_dashboard());
    EXPECT_EQ(s.get("/").body, source);
}

TEST(WebFiles, PathRulesTable) {
    DashboardServer s;
    s.put("app.css", "body{}");
    // Endings are matched by case, so ".JS" falls to application/octet-stream below.
    s.put("app.JS", "x");
    s.put("page.htm", "<p>");
    // The length 10 is given because the bytes hold a NUL, where a plain string literal would end;
    // they also hold a 0xff byte.
    s.put("sub/logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    // An empty file answers 404, as an empty index.html is passed over.
    s.put("empty.js", "");
    s.put("b.css", "b");
    struct Case {
        const char* path;
        int status;
        const char* type;
        const char* body;  // nullptr: the file's own bytes, checked below
    } cases[] = {
        {"/web/app.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/web/app.JS", 200, "application/octet-stream", "x"},
        {"/web/page.htm", 200, "text/html; charset=utf-8", "<p>"},
        {"/web/sub/logo.png", 200, "image/png", nullptr},
        {"/web/empty.js", 404, "text/plain", "not found"},
        {"/web/missing.css", 404, "text/plain", "not found"},
        {"/web/sub", 404, "text/plain", "not found"},
        {"/web", 404, "text/plain", "not found"},
        {"/index.html", 404, "text/plain", "not found"},
        {"/api/nothing", 404, "text/plain", "not found"},
        {"/web/", 400, "text/plain", "bad path"},
        {"/web//x.css", 400, "text/plain", "bad path"},
        {"/web/a/../b.css", 400, "text/plain", "bad path"},
        {"/web/..", 400, "text/plain", "bad path"},
        {"/web/sub\\logo.png", 400, "text/plain", "bad path"},
        {"/web/\\etc\\passwd", 400, "text/plain", "bad path"},
        {"/web/..%2f..%2fetc/passwd", 400, "text/plain", "bad path"},
        {"/web/%2e%2e/secret", 404, "text/plain", "not found"},  // nothing is decoded
    };
    for (const auto& c : cases) {
        auto r = s.get(c.path);
        // Only "HTTP/1.1 " and the three-digit status are compared, not the reason phrase.
        EXPECT_EQ(r.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.path;
        EXPECT_TRUE(r.has_line(std::string("Content-Type: ") + c.type)) << c.path << "\n" << r.head;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
    }
    // The PNG body is compared here, since a const char* in the table cannot carry its NUL.
    EXPECT_EQ(s.get("/web/sub/logo.png").body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    // A served file gets no header of its own.
    EXPECT_FALSE(s.get("/web/app.css").has_line("Cache-Control: no-store"));
}

TEST(WebFiles, ContentTypesByEnding) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.htm", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.js", "application/javascript; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"a.HTML", "application/octet-stream"},
        {"a.wasm", "application/octet-stream"},
        {"html", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // content_type_for is asked directly; the upper-case ending, a bare "html" with no dot and the
    // empty name all get application/octet-stream.
    for (const auto& [name, type] : cases) EXPECT_EQ(ks::content_type_for(name), type) << name;
}

}  // namespace
