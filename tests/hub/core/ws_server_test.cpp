#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "hub/ws_server.h"

namespace {

struct SocketPair {
    int hub = -1, browser = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        hub = fds[0];
        browser = fds[1];
    }
    ~SocketPair() {
        if (browser >= 0) ::close(browser);
    }
    std::string read_some() const {
        char buf[4096];
        ssize_t n = ::recv(browser, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

TEST(WebSocket, AcceptValueOfTheRfcSample) {
    EXPECT_EQ(ks::ws_compute_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, FrameHeaderLengths) {
    auto f125 = ks::ws_text_frame(std::string(125, 'x'));
    EXPECT_EQ(f125.size(), 127u);
    EXPECT_EQ(f125[0], 0x81);
    EXPECT_EQ(f125[1], 125);

    auto f126 = ks::ws_text_frame(std::string(126, 'x'));
    ASSERT_EQ(f126.size(), 130u);
    EXPECT_EQ(std::vector<unsigned char>(f126.begin(), f126.begin() + 4),
              (std::vector<unsigned char>{0x81, 0x7E, 0x00, 0x7E}));

    auto f64k = ks::ws_text_frame(std::string(65536, 'x'));
    ASSERT_EQ(f64k.size(), 65536u + 10u);
    EXPECT_EQ(std::vector<unsigned char>(f64k.begin(), f64k.begin() + 10),
              (std::vector<unsigned char>{0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));

    auto empty = ks::ws_text_frame("");
    EXPECT_EQ(empty, (std::vector<unsigned char>{0x81, 0}));
}

TEST(WebSocket, HandshakeBytes) {
    SocketPair p;
    ASSERT_TRUE(ks::ws_write_handshake(p.hub, "abc="));
    EXPECT_EQ(p.read_some(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: abc=\r\n\r\n");
    ::close(p.hub);
}

TEST(WsHub, BroadcastReachesEveryClientAndDropsClosedOnes) {
    ks::WsHub hub;
    SocketPair a, b;
    ASSERT_TRUE(hub.attach("meters", a.hub));
    ASSERT_TRUE(hub.attach("meters", b.hub));
    EXPECT_EQ(hub.size("meters"), 2u);
    EXPECT_EQ(hub.size("other"), 0u);

    hub.broadcast("meters", "hi");
    EXPECT_EQ(a.read_some(), std::string("\x81\x02hi", 4));
    EXPECT_EQ(b.read_some(), std::string("\x81\x02hi", 4));

    ::close(b.browser);  // the tab closes
    b.browser = -1;
    hub.broadcast("meters", "again");
    EXPECT_EQ(a.read_some(), std::string("\x81\x05" "again", 7));
    EXPECT_EQ(hub.size("meters"), 1u);

    hub.stop();
    EXPECT_EQ(hub.size("meters"), 0u);
    hub.broadcast("meters", "late");  // nothing to send to, nothing fails
    EXPECT_EQ(a.read_some(), "") << "the hub closed its end";
    SocketPair c;
    EXPECT_FALSE(hub.attach("meters", c.hub)) << "no attach after stop";
    ::close(c.hub);
}

// A browser that stops reading must never hold up the broadcaster: it is dropped once its buffer
// is full, and the reading client keeps receiving every frame.
TEST(WsHub, StalledClientIsDroppedWithoutBlocking) {
    ks::WsHub hub;
    SocketPair reader, stalled;
    ASSERT_TRUE(hub.attach("meters", reader.hub));
    ASSERT_TRUE(hub.attach("meters", stalled.hub));
    const std::string text(1000, 'm');
    size_t received = 0;
    int frames = 0;
    for (; frames < 5000 && hub.size("meters") == 2; ++frames) {
        hub.broadcast("meters", text);
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(reader.browser, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
    }
    EXPECT_EQ(hub.size("meters"), 1u) << "stalled client dropped after " << frames << " frames";
    hub.broadcast("meters", text);
    ++frames;
    for (;;) {
        char buf[8192];
        ssize_t n = ::recv(reader.browser, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, static_cast<size_t>(frames) * (text.size() + 4)) << "reader got every frame whole";
}

TEST(WsHub, ClientCapPerTopic) {
    ks::WsHub hub;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerTopic; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_TRUE(hub.attach("meters", pairs.back()->hub));
    }
    SocketPair extra;
    EXPECT_FALSE(hub.attach("meters", extra.hub));
    ::close(extra.hub);
}

}  // namespace
