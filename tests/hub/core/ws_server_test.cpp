#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/ws_server.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"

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

// The 101 goes out as the client takes its place, before any frame; a client refused its place
// is sent nothing, so its upgrade can still be answered 503.
TEST(WebSocket, HandshakeBytesGoOutWithThePlace) {
    ks::WsHub hub;
    SocketPair p;
    ASSERT_TRUE(hub.attach("meters", p.hub, "10.0.0.1", ks::ws_handshake_answer("abc=")));
    hub.broadcast("meters", "hi");
    std::string got;
    const std::string want =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: abc=\r\n\r\n" + std::string("\x81\x02hi", 4);
    while (got.size() < want.size()) {
        const std::string more = p.read_some();
        if (more.empty()) break;
        got += more;
    }
    EXPECT_EQ(got, want);

    std::vector<std::unique_ptr<SocketPair>> same_address;
    for (size_t i = 1; i < ks::WsHub::kMaxClientsPerAddress; ++i) {
        same_address.push_back(std::make_unique<SocketPair>());
        ASSERT_TRUE(hub.attach("meters", same_address.back()->hub, "10.0.0.1", ks::ws_handshake_answer("x=")));
    }
    SocketPair refused;
    EXPECT_FALSE(hub.attach("meters", refused.hub, "10.0.0.1", ks::ws_handshake_answer("abc=")));
    ::close(refused.hub);
    EXPECT_EQ(refused.read_some(), "") << "nothing was sent to a client without a place";
}

TEST(WsHub, BroadcastReachesEveryClientAndDropsClosedOnes) {
    ks::WsHub hub;
    SocketPair a, b;
    ASSERT_TRUE(hub.attach("meters", a.hub, "10.0.0.1"));
    ASSERT_TRUE(hub.attach("meters", b.hub, "10.0.0.1"));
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
    EXPECT_FALSE(hub.attach("meters", c.hub, "10.0.0.1")) << "no attach after stop";
    ::close(c.hub);
}

// A browser that stops reading must never hold up the broadcaster: it is dropped once its buffer
// is full, and the reading client keeps receiving every frame.
TEST(WsHub, StalledClientIsDroppedWithoutBlocking) {
    ks::WsHub hub;
    SocketPair reader, stalled;
    ASSERT_TRUE(hub.attach("meters", reader.hub, "10.0.0.1"));
    ASSERT_TRUE(hub.attach("meters", stalled.hub, "10.0.0.1"));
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

// A browser that falls behind by less than the queue gets the rest later, from where its socket
// stopped taking bytes: every frame whole and in order, several batches per send.
TEST(WsHub, ABrowserBehindWithinItsQueueGetsEveryByteInOrder) {
    ks::WsHub hub;
    SocketPair slow;
    ASSERT_TRUE(hub.attach("meters", slow.hub, "10.0.0.1"));
    std::string expected;
    for (int i = 0; i < static_cast<int>(ks::WsHub::kMaxQueuedBatches); ++i) {
        auto batch = std::make_shared<std::string>();
        for (int k = 0; k < 40; ++k) ks::append_ws_text_frame(*batch, std::string(1000, static_cast<char>('a' + (i + k) % 26)));
        expected += *batch;
        hub.publish("meters", batch);
    }
    ASSERT_GT(expected.size(), 512u * 1024) << "more than the socket buffers hold";
    EXPECT_EQ(hub.size("meters"), 1u) << "behind, but within its queue";

    std::string received;
    char buf[65536];
    while (received.size() < expected.size()) {
        hub.publish("meters", nullptr);  // what the meters thread does every period
        ssize_t n = ::recv(slow.browser, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        received.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(hub.size("meters"), 1u);
}

// A topic full of addresses that hold one place each takes no one more.
TEST(WsHub, ClientCapPerTopic) {
    ks::WsHub hub;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerTopic; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_TRUE(hub.attach("meters", pairs.back()->hub, "10.0.0." + std::to_string(i)));
    }
    SocketPair extra;
    EXPECT_FALSE(hub.attach("meters", extra.hub, "10.0.0.99"));
    EXPECT_FALSE(hub.has_room("meters", "10.0.0.99"));
    ::close(extra.hub);
}

// One address takes at most its share of a topic; another address still finds room.
TEST(WsHub, ClientCapPerAddress) {
    ks::WsHub hub;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (size_t i = 0; i < ks::WsHub::kMaxClientsPerAddress; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_TRUE(hub.attach("meters", pairs.back()->hub, "10.0.0.1"));
    }
    EXPECT_FALSE(hub.has_room("meters", "10.0.0.1"));
    SocketPair extra;
    EXPECT_FALSE(hub.attach("meters", extra.hub, "10.0.0.1"));
    ::close(extra.hub);
    EXPECT_TRUE(hub.has_room("meters", "10.0.0.2"));
    EXPECT_TRUE(hub.has_room("other", "10.0.0.1")) << "the share is per topic";
}

// Whether the hub has ended the connection of this browser end: all it sent is read, then the end.
bool ended_by_hub(int browser) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(browser, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return false;  // nothing more yet: still open
    }
}

// A full topic: a client from an address that holds at least two places fewer than the address
// that holds the most takes one of that address's places (its client furthest behind, else its
// oldest); any other newcomer is refused, and the clients stay.
TEST(WsHub, AFullTopicMakesRoomForAnAddressThatHoldsFewer) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> crowd;  // addresses and their clients, in order
        int behind;                                          // the client that stops reading; -1: none
        std::string newcomer;
        int gives_way;  // the client that goes; -1: the newcomer is refused
    };
    const Case cases[] = {
        {"four addresses hold every place", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, -1, "new", 0},
        {"the client furthest behind goes first", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, 13, "new", 13},
        {"only the address holding the most gives way", {{"a", 4}, {"b", 8}, {"c", 8}, {"d", 8}, {"e", 4}}, -1,
         "new", 4},
        {"an address that holds a few more", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 7}, {"e", 1}}, -1, "e", 0},
        {"one fewer is not enough", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 7}, {"e", 1}}, -1, "d", -1},
        {"one each", {}, -1, "new", -1},
        {"an address at its own cap", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, -1, "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ks::WsHub hub;
        std::vector<std::string> owners;
        for (const auto& [address, count] : c.crowd) owners.insert(owners.end(), count, address);
        for (size_t i = owners.size(); i < ks::WsHub::kMaxClientsPerTopic; ++i) owners.push_back("one-" + std::to_string(i));
        std::vector<std::unique_ptr<SocketPair>> clients;
        for (const std::string& owner : owners) {
            clients.push_back(std::make_unique<SocketPair>());
            ASSERT_TRUE(hub.attach("meters", clients.back()->hub, owner));
        }
        // Eight batches of half what the stalled client's socket holds, which the reading clients
        // take as they come: the stalled one is left with several waiting.
        int held = 0;
        socklen_t len = sizeof held;
        if (c.behind >= 0) {
            ASSERT_EQ(::getsockopt(clients[c.behind]->hub, SOL_SOCKET, SO_SNDBUF, &held, &len), 0);
        }
        for (int i = 0; c.behind >= 0 && i < 8; ++i) {
            hub.broadcast("meters", std::string(static_cast<size_t>(held) / 2, 'm'));
            for (size_t k = 0; k < clients.size(); ++k) {
                if (static_cast<int>(k) == c.behind) continue;
                ASSERT_FALSE(ended_by_hub(clients[k]->browser)) << "client " << k;
            }
        }
        ASSERT_EQ(hub.size("meters"), ks::WsHub::kMaxClientsPerTopic);

        SocketPair newcomer;
        EXPECT_EQ(hub.has_room("meters", c.newcomer), c.gives_way >= 0);
        const bool taken = hub.attach("meters", newcomer.hub, c.newcomer);
        EXPECT_EQ(taken, c.gives_way >= 0);
        if (!taken) ::close(newcomer.hub);
        EXPECT_EQ(hub.size("meters"), ks::WsHub::kMaxClientsPerTopic);
        for (size_t k = 0; k < clients.size(); ++k)
            EXPECT_EQ(ended_by_hub(clients[k]->browser), static_cast<int>(k) == c.gives_way) << "client " << k;
        if (taken) {
            hub.broadcast("meters", "hi");
            EXPECT_EQ(newcomer.read_some(), std::string("\x81\x02hi", 4));
        }
    }
}

// A frame as a client sends it: masked with `mask`.
std::string client_frame(uint8_t first_byte, const std::string& payload, uint32_t mask = 0x37FA213D) {
    std::string out;
    out += static_cast<char>(first_byte);
    const size_t len = payload.size();
    if (len <= 125) {
        out += static_cast<char>(0x80 | len);
    } else if (len < 65536) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t(len) >> shift) & 0xFF);
    }
    const char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    out.append(key, 4);
    for (size_t i = 0; i < len; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

TEST(WebSocket, ClientFrameTable) {
    struct Case {
        const char* name;
        std::string bytes;
        ks::WsParse result;
        uint8_t opcode;
        std::string payload;
    };
    const std::string close_1000("\x03\xe8", 2);
    std::string unmasked("\x81\x02hi", 4);
    std::string long_text = client_frame(0x81, std::string(300, 't'));
    const Case cases[] = {
        {"masked text", client_frame(0x81, "hello"), ks::WsParse::frame, 0x1, "hello"},
        {"close with a status code", client_frame(0x88, close_1000), ks::WsParse::frame, 0x8, close_1000},
        {"empty ping", client_frame(0x89, ""), ks::WsParse::frame, 0x9, ""},
        {"16-bit length", long_text, ks::WsParse::frame, 0x1, std::string(300, 't')},
        {"one byte", std::string("\x81", 1), ks::WsParse::need_more, 0, ""},
        {"mask cut short", client_frame(0x81, "hello").substr(0, 4), ks::WsParse::need_more, 0, ""},
        {"payload cut short", long_text.substr(0, long_text.size() - 1), ks::WsParse::need_more, 0, ""},
        {"unmasked", unmasked, ks::WsParse::bad, 0, ""},
        {"reserved bit", client_frame(0xC1, "x"), ks::WsParse::bad, 0, ""},
        {"reserved opcode", client_frame(0x83, "x"), ks::WsParse::bad, 0, ""},
        {"fragmented close", client_frame(0x08, ""), ks::WsParse::bad, 0, ""},
        {"ping over 125 bytes", client_frame(0x89, std::string(126, 'p')), ks::WsParse::bad, 0, ""},
        {"payload over the limit", client_frame(0x82, std::string(ks::WsHub::kMaxClientPayload + 1, 'b')),
         ks::WsParse::bad, 0, ""},
        {"64-bit length far over the limit", std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
         ks::WsParse::bad, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks::WsClientFrame f;
        size_t used = 0;
        const auto r = ks::ws_parse_client_frame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                                 ks::WsHub::kMaxClientPayload, f, used);
        EXPECT_EQ(r, c.result);
        if (r == ks::WsParse::frame) {
            EXPECT_EQ(f.opcode, c.opcode);
            EXPECT_EQ(f.payload, c.payload);
            EXPECT_EQ(used, c.bytes.size());
        }
    }
}

TEST(WebSocket, HandshakeKeyTable) {
    EXPECT_TRUE(ks::ws_key_valid("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(ks::ws_key_valid("AAAAAAAAAAAAAAAAAAAAAA=="));
    for (const std::string& bad : {std::string(), std::string("abc"), std::string("dGhlIHNhbXBsZSBub25jZQ="),
                                   std::string("dGhlIHNhbXBsZSBub25jZQ=!"), std::string("dGhlIHNhbX BsZSBub25jZQ=="),
                                   std::string(60000, 'A')})
        EXPECT_FALSE(ks::ws_key_valid(bad)) << bad.substr(0, 40);
}

// The closing handshake needs no broadcast to come along: the hub answers a client's close frame
// with its own, echoing the status code, and ends the connection.
TEST(WsHub, AnswersACloseFrameAndPingsWithoutABroadcast) {
    ks::WsHub hub;
    SocketPair p;
    ASSERT_TRUE(hub.attach("meters", p.hub, "10.0.0.1"));
    // The close frame arrives split, after a ping and a text frame the hub ignores.
    const std::string close = client_frame(0x88, std::string("\x03\xe9", 2));
    ks::test::send_bytes(p.browser,
                         client_frame(0x89, "are you there") + client_frame(0x81, "ignored") + close.substr(0, 3));
    EXPECT_EQ(p.read_some(), std::string("\x8a\x0d" "are you there", 15));
    ks::test::send_bytes(p.browser, close.substr(3));
    EXPECT_EQ(ks::test::read_to_end(p.browser), std::string("\x88\x02\x03\xe9", 4));
    EXPECT_TRUE(ks::test::wait_until([&] { return hub.size("meters") == 0; }));
}

TEST(WsHub, AClientBreakingTheProtocolIsClosedWith1002) {
    ks::WsHub hub;
    SocketPair p;
    ASSERT_TRUE(hub.attach("meters", p.hub, "10.0.0.1"));
    ks::test::send_bytes(p.browser, std::string("\x81\x02hi", 4));  // unmasked
    EXPECT_EQ(ks::test::read_to_end(p.browser), std::string("\x88\x02\x03\xea", 4));
    EXPECT_TRUE(ks::test::wait_until([&] { return hub.size("meters") == 0; }));
}

TEST(WsHub, AClientThatGoesAwayIsDropped) {
    ks::WsHub hub;
    SocketPair p;
    ASSERT_TRUE(hub.attach("meters", p.hub, "10.0.0.1"));
    ::close(p.browser);
    p.browser = -1;
    EXPECT_TRUE(ks::test::wait_until([&] { return hub.size("meters") == 0; }));
}

}  // namespace
