// The folder browser proxy against a node's real folder browser and against a scripted one that
// answers well, badly, slowly or never: every answer, the exact request the node gets, and that
// no exchange holds the hub's HTTP server beyond its bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/tcp_listener.h"
#include "common/node/fs_browser.h"
#include "common/node/record_roots.h"
#include "hub/api/route_handlers.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/process.h"

namespace ks::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kTx = "5e5e5e5e-0000-4000-8000-0000000000f5";

// A folder browser that answers every request with `answer`, after `delay`; with `never` it reads
// the request and then holds the connection open until it is destroyed. Each byte of `answer`
// goes out `drip` apart when `drip` is set.
// A folder browser's answer to a folder made.
const std::string kMade = R"({"ok":true,"path":"/r/q"})";
const std::string kMadeAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + kMade;

class ScriptedBrowser {
public:
    struct Script {
        std::string answer;
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds drip{0};
        bool never = false;
    };

    explicit ScriptedBrowser(Script script) : script_(std::move(script)) {
        fd_ = open_tcp_listener(0, "127.0.0.1", 8, "test: ", true);
        port_ = bound_port(fd_, 0);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedBrowser() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        accept_thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;  // shut down
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                ::close(c);
                return;
            }
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // Blocking reads of one whole request (head and its Content-Length body).
    static std::string read_request(int c) {
        std::string in;
        char buffer[1024];
        for (;;) {
            const size_t blank = in.find("\r\n\r\n");
            if (blank != std::string::npos) {
                const size_t at = in.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
                if (in.size() >= blank + 4 + length) return in;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return in;
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return in;
            in.append(buffer, static_cast<size_t>(n));
        }
    }

    // Waits `d` or until the server stops; false when it stops.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        return !wake_.wait_for(lock, d, [this] { return stopping_; });
    }

    void serve(int c) {
        const std::string request = read_request(c);
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(request);
        }
        if (script_.never) {
            std::unique_lock<std::mutex> lock(mu_);
            wake_.wait(lock, [this] { return stopping_; });
        } else if (pause(script_.delay)) {
            if (script_.drip.count() == 0) {
                send_bytes(c, script_.answer);
            } else {
                for (char byte : script_.answer)
                    if (!pause(script_.drip) || ::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
            }
        }
        ::close(c);
    }

    const Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::thread accept_thread_;
    std::vector<std::thread> connections_;
};

std::string fs_body(const std::string& members) { return R"({"target_uuid":")" + kTx + "\"" + members + "}"; }

class FsProxy : public testing::Test {
protected:
    // Registers the node with its folder browser at `fs_port`.
    void add_node(uint16_t fs_port) {
        node_.registration().fs_port = fs_port;
        node_.report_to("127.0.0.1", hub_.udp_port());
        ASSERT_TRUE(node_.send_register());
        ASSERT_TRUE(hub_.wait_for_record(kTx, [&](const EndpointRecord& r) { return r.fs_port == fs_port; }));
    }

    ApiHub hub_;
    FakeNode node_{kTx, KSRole::SENDER, "Mic"};
};

// A listing with its "free_bytes" number blanked: other programs write to the same disk while a
// test compares two listings taken a moment apart.
std::string without_free_bytes(std::string listing) {
    const std::string key = "\"free_bytes\":";
    const size_t at = listing.find(key);
    if (at == std::string::npos) return listing;
    const size_t digits = at + key.size();
    size_t end = digits;
    while (end < listing.size() && std::isdigit(static_cast<unsigned char>(listing[end]))) ++end;
    return listing.replace(digits, end - digits, "N");
}

TEST_F(FsProxy, RelaysToTheNodesFolderBrowser) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("takes"));
    const RecordRoots roots = RecordRoots::open({dir.path()}, nullptr);
    HttpServer browser;
    const uint16_t port = fs_start_http(browser, roots);
    ASSERT_NE(port, 0);
    add_node(port);

    const ApiReply list = hub_.post("/api/fs", fs_body(R"(,"path":")" + dir.path() + "\""));
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.content_type, "application/json");
    // The node's bytes, unchanged; only the free space may have moved between the two listings.
    EXPECT_EQ(without_free_bytes(list.body), without_free_bytes(fs_list_json(dir.path(), roots)));
    EXPECT_EQ(json::parse(list.body)["entries"][0]["name"], "takes");

    // Only the exact "mkdir" creates.
    for (const char* op : {"MKDIR", "delete"}) {
        const ApiReply r = hub_.post("/api/fs", fs_body(R"(,"op":")" + std::string(op) + R"(","path":")" +
                                                        dir.file("new") + "\""));
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(std::filesystem::exists(dir.file("new"))) << op;
    }
    const ApiReply made = hub_.post("/api/fs", fs_body(R"(,"op":"mkdir","path":")" + dir.file("new") + "\""));
    EXPECT_EQ(made.status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new"))) << made.body;

    // Outside the node's recording folders nothing is listed or made; its answer says why.
    for (const std::string& path : {std::string("/"), std::string("/etc"), dir.path() + "/..", std::string("..")}) {
        const json refused = json::parse(hub_.post("/api/fs", fs_body(R"(,"path":")" + path + "\"")).body);
        EXPECT_FALSE(refused.contains("entries")) << path << ": " << refused.dump();
        EXPECT_TRUE(refused.contains("error")) << path;
    }
    const ApiReply outside = hub_.post("/api/fs", fs_body(R"(,"op":"mkdir","path":"/tmp/ks-fs-proxy-outside")"));
    EXPECT_NE(outside.body.find("outside the recording folders"), std::string::npos) << outside.body;
    EXPECT_FALSE(std::filesystem::exists("/tmp/ks-fs-proxy-outside"));

    // Without a path the node lists its recording folders as the starting points; a standby
    // relays alike.
    hub_.make_standby();
    const ApiReply root = hub_.post("/api/fs", fs_body(""));
    EXPECT_EQ(root.status, 200);
    const json top = json::parse(root.body);
    EXPECT_EQ(top["path"], "");
    ASSERT_EQ(top["entries"].size(), 1u) << root.body;
    EXPECT_EQ(top["entries"][0]["path"], roots.folders()[0]);
    browser.stop();
}

TEST_F(FsProxy, SendsTheRequestByteForByte) {
    ScriptedBrowser browser({kMadeAnswer});
    add_node(browser.port());
    EXPECT_EQ(hub_.post("/api/fs", fs_body(R"(,"op":"mkdir","path":"/tmp/\"q\"")")).body, kMade);
    ASSERT_EQ(browser.requests().size(), 1u);
    EXPECT_EQ(browser.requests()[0],
              "PUT /fs/mkdir HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
              "21\r\nConnection: close\r\n\r\n{\"path\":\"/tmp/\\\"q\\\"\"}");
}

TEST_F(FsProxy, AnswerTable) {
    const std::string big(1024 * 1024 + 1, ' ');
    const std::string listing =
        R"({"path":"/r","parent":"","writable":true,"free_bytes":5,"entries":[{"name":"a","path":"/r/a","is_dir":true}]})";
    const std::string odd_entry =
        R"({"path":"/r","parent":"","writable":true,"free_bytes":5,"entries":[{"name":"a","path":"/r/a","size":1}]})";
    const std::string not_a_browser = R"({"error":"node answer is not a folder browser's"})";
    struct Case {
        std::string name;
        std::string answer;
        int status;
        std::string body;
    } cases[] = {
        {"error body on 200", "HTTP/1.1 200 OK\r\n\r\n{\"error\":\"cannot open directory\"}", 200,
         R"({"error":"cannot open directory"})"},
        {"a listing", "HTTP/1.0 200 OK\r\n\r\n" + listing, 200, listing},
        {"a folder made", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"path\":\"/r/new\"}", 200,
         R"({"ok":true,"path":"/r/new"})"},
        // Anything else is not relayed: the route hands back nothing but a folder browser's answer.
        {"plain text", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nINTERNAL SECRET PAYLOAD", 502,
         not_a_browser},
        {"another JSON", "HTTP/1.0 201 Created\r\n\r\n{\"ok\":1}", 502, not_a_browser},
        {"a listing with more", "HTTP/1.1 200 OK\r\n\r\n" + listing.substr(0, listing.size() - 1) + ",\"x\":1}",
         502, not_a_browser},
        {"an entry of another kind", "HTTP/1.1 200 OK\r\n\r\n" + odd_entry, 502, not_a_browser},
        {"non-2xx with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}", 502,
         not_a_browser},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", 502, R"({"error":"node unreachable"})"},
        {"no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 502, R"({"error":"node unreachable"})"},
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"path\":\"/\"}", 502,
         R"({"error":"node unreachable"})"},
        {"longer than its length", "HTTP/1.1 200 OK\r\ncontent-length: 13\r\n\r\n{\"error\":\"x\"}garbage", 200,
         R"({"error":"x"})"},
        {"nothing at all", "", 502, R"({"error":"node unreachable"})"},
        {"too large", "HTTP/1.1 200 OK\r\n\r\n" + big, 502, R"({"error":"node answer too large"})"},
        {"too large by its length", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n{", 502,
         R"({"error":"node answer too large"})"},
        {"bad bytes", "HTTP/1.1 200 OK\r\n\r\n{\"error\":\"a\xff\"}", 200, "{\"error\":\"a\xef\xbf\xbd\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBrowser browser({c.answer});
        add_node(browser.port());
        const ApiReply r = hub_.post("/api/fs", fs_body(""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(FsProxy, RequestErrors) {
    ScriptedBrowser browser({"HTTP/1.1 200 OK\r\n\r\n" + kMade});
    add_node(0);
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {fs_body(""), 409, R"x({"error":"node has not named its folder browser"})x"},
        {R"({"target_uuid":"","path":"/"})", 400, R"({"error":"missing target_uuid"})"},
        {R"({"path":"/"})", 400, R"({"error":"missing target_uuid"})"},
        {R"({"target_uuid":"dead0000-0000-4000-8000-000000000000"})", 404, R"({"error":"endpoint not found"})"},
        {R"({"target_uuid":"Desk PC"})", 400, R"({"error":"\"target_uuid\" is not a UUID"})"},
        {R"({"target_uuid":"5E5E5E5E-0000-4000-8000-0000000000F5"})", 409,
         R"x({"error":"node has not named its folder browser"})x"},  // kTx in upper case
        {fs_body(R"(,"path":5)"), 400, R"({"error":"\"path\" must be a string"})"},
        {R"({"target_uuid":7})", 400, R"({"error":"\"target_uuid\" must be a string"})"},
        {"[]", 400, R"({"error":"expected a JSON object"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = hub_.post("/api/fs", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(hub_.get("/api/fs").status, 405);
    EXPECT_TRUE(browser.requests().empty());  // port 0: no connection attempt

    // A folder browser that is down.
    const int closed = open_tcp_listener(0, "127.0.0.1", 1, "test: ", true);
    const uint16_t closed_port = bound_port(closed, 0);
    ::close(closed);
    add_node(closed_port);
    const ApiReply down = hub_.post("/api/fs", fs_body(""));
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, R"({"error":"node unreachable"})");
}

// A node that never answers: the request ends with 502 after the receive time-out, and the hub's
// other requests are answered meanwhile.
TEST_F(FsProxy, SilentNodeHoldsOnlyItsOwnRequest) {
    ScriptedBrowser browser({"", 0ms, 0ms, true});
    add_node(browser.port());
    const auto started = std::chrono::steady_clock::now();
    auto relayed = std::async(std::launch::async, [&] { return hub_.post("/api/fs", fs_body("")); });
    ASSERT_TRUE(wait_until([&] { return browser.requests().size() == 1; }));
    EXPECT_EQ(hub_.get("/api/health").status, 200);
    EXPECT_EQ(hub_.get("/api/record_profiles").status, 200);
    const ApiReply r = relayed.get();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"node unreachable"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // 3 s receive time-out, generous margin
}

// As many requests as the hub has connection threads, all for a node that never answers: only a
// few of them wait for the node, the others are answered 503 at once, and the hub's other routes
// are answered meanwhile.
TEST_F(FsProxy, SilentNodesHoldOnlyAFewThreads) {
    ScriptedBrowser browser({"", 0ms, 0ms, true});
    add_node(browser.port());
    const size_t threads = HttpServerLimits{}.max_connections;
    std::atomic<size_t> answered{0};
    std::vector<std::future<ApiReply>> relayed;
    for (size_t i = 0; i < threads; ++i)
        relayed.push_back(std::async(std::launch::async, [&] {
            ApiReply r = hub_.post("/api/fs", fs_body(""));
            ++answered;
            return r;
        }));
    // Each request has reached the node or been answered.
    ASSERT_TRUE(wait_until([&] { return browser.requests().size() + answered.load() >= threads; }, 60s));
    EXPECT_EQ(hub_.get("/api/health").status, 200);
    EXPECT_EQ(hub_.get("/api/record_profiles").status, 200);
    size_t busy = 0;
    for (auto& r : relayed) {
        const ApiReply reply = r.get();
        if (reply.status != 503) continue;
        ++busy;
        EXPECT_EQ(reply.body, R"({"error":"the hub is browsing folders for 8 requests already; try again"})");
        EXPECT_TRUE(reply.raw.has_line("Retry-After: 1"));
    }
    EXPECT_EQ(busy, threads - kFsExchangesAtOnce);
    EXPECT_LE(browser.requests().size(), kFsExchangesAtOnce);
}

// With short limits on a proxy of its own: each slow case ends within its bounds.
TEST_F(FsProxy, SlowNodesWithinAndBeyondTheLimits) {
    FsProxyLimits limits;
    limits.connect_ms = 500;
    limits.io_ms = 800;
    limits.deadline_ms = 1500;
    HttpServer proxy;
    proxy.route("POST", "/api/fs", make_fs_proxy_handler(hub_.inventory, limits));
    ASSERT_TRUE(proxy.start(0, "127.0.0.1"));
    auto relay = [&] {
        const auto started = std::chrono::steady_clock::now();
        const RawReply r = exchange(proxy.port(), request("POST", "/api/fs", fs_body("")));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        return r;
    };

    {
        SCOPED_TRACE("slow, within the limits");
        ScriptedBrowser browser({kMadeAnswer, 300ms});
        add_node(browser.port());
        EXPECT_EQ(relay().body, kMade);
    }
    {
        SCOPED_TRACE("drips past the deadline");
        ScriptedBrowser browser({kMadeAnswer, 0ms, 200ms});
        add_node(browser.port());
        const RawReply r = relay();
        EXPECT_EQ(r.status_line, "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(r.body, R"({"error":"node unreachable"})");
    }
    {
        SCOPED_TRACE("silent");
        ScriptedBrowser browser({"", 0ms, 0ms, true});
        add_node(browser.port());
        EXPECT_EQ(relay().status_line, "HTTP/1.1 502 Bad Gateway");
    }
    {
        SCOPED_TRACE("never accepts");
        // A listener with a full queue that nobody accepts from: the connection attempt hangs.
        const int full = open_tcp_listener(0, "127.0.0.1", 0, "test: ", true);
        const uint16_t full_port = bound_port(full, 0);
        std::vector<int> fillers;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(full_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 4; ++i) {  // connection attempts that fill the queue without waiting
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(f, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            fillers.push_back(f);
        }
        add_node(full_port);
        EXPECT_EQ(relay().status_line, "HTTP/1.1 502 Bad Gateway");
        for (int f : fillers)
            if (f >= 0) ::close(f);
        ::close(full);
    }
    proxy.stop();
}

}  // namespace
}  // namespace ks::test
