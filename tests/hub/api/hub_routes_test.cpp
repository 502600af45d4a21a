/*
 * Drives the hub's routes through a real HTTP server on a loopback port, using raw sockets so each
 * test sees the exact bytes sent back. It covers which WebSocket upgrade requests on /ws/meters
 * are taken, the per-topic client cap and the share one address may take, frames reaching an
 * ordinary client, and the health answer. MetersServer owns both the WebSocket hub and the server
 * whose routes point at it. exchange and open_meters_from send one request each and read the
 * answer up to a chosen point.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/http_server.h"
#include "hub/api/hub_routes.h"
#include "hub/ws_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Also spelled out inside the expected health body below, so a change here must be made there too.
const std::string kHubUuid = "0123abcd-ef01-4567-89ab-cdef01234567";

// A server with the hub's routes, as ks_hub registers them.
struct MetersServer {
    ks::WsHub ws;
    ks::HttpServer server;
    MetersServer() {
        // api.ws points at the member ws, which is declared before server: it is built first and
        // destroyed last, and the destructor also stops the server before the WebSocket hub.
        ks::HubApi api;
        api.hub_uuid = kHubUuid;
        api.host = "studio";
        api.ws = &ws;
        ks::register_hub_routes(server, api);
        // Port 0 lets the system pick a free port; tests read it back through server.port().
        EXPECT_TRUE(server.start(0, "127.0.0.1"));
    }
    ~MetersServer() {
        server.stop();
        ws.stop();
    }
};

// Sends a raw request and returns what the server answers before it closes or `stop` appears.
std::string exchange(uint16_t port, const std::string& request, const std::string& stop_at = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A 10-second receive time-out ends the read loop when the server keeps the connection open
    // without answering, instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // After a 101 the connection stays open, so upgrade callers stop at the end of the head
        // rather than wait out the time-out; other answers are read until the server closes.
        if (!stop_at.empty() && out.find(stop_at) != std::string::npos) break;
    }
    ::close(fd);
    return out;
}

// Only GET with an Upgrade header naming websocket in any case or among other tokens, a non-empty
// key, and version 13 is upgraded. A missing or wrong item, the key "abc", or a 60000-byte key
// gets 400.
TEST(MetersRoute, UpgradeRulesTable) {
    MetersServer s;
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string method;
        std::string headers;
        bool accepted;
    } cases[] = {
        {"GET", "Upgrade: WebSocket\r\n" + key + v13, true},
        {"GET", "Upgrade: keep-alive, websocket\r\n" + key + v13, true},
        {"GET", "Upgrade: websocket\r\n" + v13, false},
        {"GET", "Upgrade: h2c\r\n" + key + v13, false},
        {"GET", key + v13, false},
        {"POST", "Upgrade: websocket\r\n" + key + v13, false},
        {"GET", "Upgrade: websocket\r\n" + key, false},
        {"GET", "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n", false},
        {"GET", "Upgrade: websocket\r\nSec-WebSocket-Key:\r\n" + v13, false},
        {"GET", "Upgrade: websocket\r\nSec-WebSocket-Key: abc\r\n" + v13, false},
        {"GET", "Upgrade: websocket\r\nSec-WebSocket-Key: " + std::string(60000, 'A') + "\r\n" + v13, false},
    };
    for (const auto& c : cases) {
        std::string answer = exchange(s.server.port(), c.method + " /ws/meters HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n",
                                      "\r\n\r\n");
        // Headers are cut to 200 characters so the 60000-byte key does not flood a failure
        // message.
        const std::string what = c.method + " " + c.headers.substr(0, 200);
        if (c.accepted) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << what << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << what << answer;
            EXPECT_NE(answer.find("upgrade rejected"), std::string::npos) << answer;
        }
    }
    const std::string answer = exchange(s.server.port(),
                                        "GET /ws/meters HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + key + v13 + "\r\n",
                                        "\r\n\r\n");
    // The accept value is base64 of SHA-1 over the sent key joined with the protocol's fixed GUID,
    // so a correct handshake must return exactly this text.
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
}

// A client over the cap hears 503 while the connection still speaks HTTP, not a 101 and a close.
TEST(MetersRoute, AClientOverTheCapGets503BeforeTheHandshake) {
    MetersServer s;
    std::vector<int> held;
    // Each filler has its own 10.0.0.x address, so only the topic-wide cap can refuse the next
    // client, not the share one address may take.
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerTopic; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_TRUE(s.ws.attach("meters", fds[0], "10.0.0." + std::to_string(i)));
        // The other ends stay open in held so the attached clients remain in the topic until the
        // test closes them.
        held.push_back(fds[1]);
    }
    const std::string answer = exchange(s.server.port(),
                                        "GET /ws/meters HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // No stop_at: a 503 is followed by a close, so the read ends as soon as the answer is
    // complete.
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    for (int fd : held) ::close(fd);
}

// A meters client from `source` (an address of 127/8): the connection, once the hub has answered
// its handshake, and the answer's status line.
struct MetersClient {
    int sock = -1;
    std::string status_line;
};

MetersClient open_meters_from(const std::string& source, uint16_t port) {
    MetersClient c;
    // All of 127/8 reaches loopback on Linux, so binding a chosen 127.x source before connecting
    // makes each client look like a different address.
    c.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(c.sock, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(c.sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string handshake = "GET /ws/meters HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(c.sock, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    setsockopt(c.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.sock, &ch, 1, 0) == 1) head.push_back(ch);
    c.status_line = head.substr(0, head.find("\r\n"));
    return c;
}

// Clients of one address that keep their meters open take only their share of the topic: a page
// from another address still gets its meters.
TEST(MetersRoute, OneAddressTakesOnlyItsShareOfTheMeters) {
    MetersServer s;
    std::vector<MetersClient> crowd;
    // Clients from one address are opened until one is not upgraded; that refused client is the
    // last one pushed.
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerTopic; ++i) {
        crowd.push_back(open_meters_from("127.0.0.5", s.server.port()));
        if (crowd.back().status_line != "HTTP/1.1 101 Switching Protocols") break;
    }
    // Fails when every one of the cap's clients was upgraded; the count shows how many got through
    // first.
    EXPECT_EQ(crowd.back().status_line, "HTTP/1.1 503 Service Unavailable") << "after " << crowd.size() - 1;
    EXPECT_LT(s.ws.size("meters"), ks::WsHub::kMaxClientsPerTopic);

    // A different address is still upgraded while the crowd holds its share.
    MetersClient page = open_meters_from("127.0.0.6", s.server.port());
    EXPECT_EQ(page.status_line, "HTTP/1.1 101 Switching Protocols");
    // The crowd's clients are still there and still served.
    s.ws.broadcast("meters", "{\"pl\":1}");
    for (const MetersClient& c : crowd) {
        if (c.status_line != "HTTP/1.1 101 Switching Protocols") continue;
        char frame[16];
        // The 8-byte payload with a 2-byte frame head fits in 16 bytes; the recv time-out set when
        // the client connected bounds the wait.
        EXPECT_GT(::recv(c.sock, frame, sizeof frame, 0), 0);
    }
    for (const MetersClient& c : crowd) ::close(c.sock);
    ::close(page.sock);
}

// A standard client (Python's websocket-client) connects, and receives what the hub broadcasts.
TEST(MetersRoute, StandardClientReceivesFrames) {
    // Only the interpreter is checked; the script also needs the websocket module to print
    // "connected".
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    MetersServer s;
    ks::test::TempDir dir;
    const std::string script = dir.file("client.py");
    ks::test::write_file(script,
                         "import sys, websocket\n"
                         "ws = websocket.create_connection(sys.argv[1], timeout=30)\n"
                         "print('connected', flush=True)\n"
                         "for _ in range(3):\n"
                         "    print('frame', ws.recv(), flush=True)\n"
                         "ws.close()\n");
    ks::test::Process client(
        {"/usr/bin/python3", script, "ws://127.0.0.1:" + std::to_string(s.server.port()) + "/ws/meters"});
    ASSERT_TRUE(client.wait_for_text("connected")) << client.err();
    // Waits until the hub has attached the client, so none of the three broadcasts goes out before
    // it is in the topic.
    ASSERT_TRUE(ks::test::wait_until([&] { return s.ws.size("meters") == 1; }));
    for (int i = 0; i < 3; ++i) s.ws.broadcast("meters", "{\"pl\":" + std::to_string(i) + "}");
    // The script exits 0 only after reading three frames and closing.
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_NE(client.out().find("frame {\"pl\":0}\nframe {\"pl\":1}\nframe {\"pl\":2}\n"), std::string::npos)
        << client.out() << client.err();
}

TEST(HubHealth, AnswerBody) {
    ks::HttpResponse r = ks::health_response(kHubUuid, "studio");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    // The expected keys are in alphabetical order, and pid is this test's own process because
    // health_response runs in-process.
    EXPECT_EQ(r.body,
              R"({"host":"studio","ok":true,"phase":"D","pid":)" + std::to_string(::getpid()) +
                  R"(,"uuid":"0123abcd-ef01-4567-89ab-cdef01234567","version":"1.4.4+412"})");
}

TEST(HubRoutes, HealthAnswersEveryMethodAndOtherPathsAreNotFound) {
    MetersServer s;
    const std::string health = ks::health_response(kHubUuid, "studio").body;
    // Content-Length: 0 makes each request complete for methods that may carry a body; every
    // method must get the same 200 and body.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        const std::string answer =
            exchange(s.server.port(), std::string(method) + " /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << method << answer;
        EXPECT_NE(answer.find("\r\n\r\n" + health), std::string::npos) << method << answer;
    }
    const std::string missing = exchange(s.server.port(), "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
}

}  // namespace
