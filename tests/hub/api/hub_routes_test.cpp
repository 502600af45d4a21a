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

const std::string kHubUuid = "0123abcd-ef01-4567-89ab-cdef01234567";

// A server with the hub's routes, as ks_hub registers them.
struct MetersServer {
    ks::WsHub ws;
    ks::HttpServer server;
    MetersServer() {
        ks::HubApi api;
        api.hub_uuid = kHubUuid;
        api.host = "studio";
        api.ws = &ws;
        ks::register_hub_routes(server, api);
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
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (!stop_at.empty() && out.find(stop_at) != std::string::npos) break;
    }
    ::close(fd);
    return out;
}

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
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
}

// A client over the cap hears 503 while the connection still speaks HTTP, not a 101 and a close.
TEST(MetersRoute, AClientOverTheCapGets503BeforeTheHandshake) {
    MetersServer s;
    std::vector<int> held;
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerTopic; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_TRUE(s.ws.attach("meters", fds[0]));
        held.push_back(fds[1]);
    }
    const std::string answer = exchange(s.server.port(),
                                        "GET /ws/meters HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    for (int fd : held) ::close(fd);
}

// A standard client (Python's websocket-client) connects, and receives what the hub broadcasts.
TEST(MetersRoute, StandardClientReceivesFrames) {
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
    ASSERT_TRUE(ks::test::wait_until([&] { return s.ws.size("meters") == 1; }));
    for (int i = 0; i < 3; ++i) s.ws.broadcast("meters", "{\"pl\":" + std::to_string(i) + "}");
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_NE(client.out().find("frame {\"pl\":0}\nframe {\"pl\":1}\nframe {\"pl\":2}\n"), std::string::npos)
        << client.out() << client.err();
}

TEST(HubHealth, AnswerBody) {
    ks::HttpResponse r = ks::health_response(kHubUuid, "studio");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body,
              R"({"host":"studio","ok":true,"phase":"D","pid":)" + std::to_string(::getpid()) +
                  R"(,"uuid":"0123abcd-ef01-4567-89ab-cdef01234567","version":"1.4.4+412"})");
}

TEST(HubRoutes, HealthAnswersEveryMethodAndOtherPathsAreNotFound) {
    MetersServer s;
    const std::string health = ks::health_response(kHubUuid, "studio").body;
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
