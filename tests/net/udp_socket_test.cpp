#include <gtest/gtest.h>

#include <vector>

#include "common/net/udp_socket.h"

namespace {

TEST(UdpSocket, EphemeralPortSendReceiveAndTimeout) {
    ks::UdpSocket a, b;
    ASSERT_TRUE(a.open(0, false));
    ASSERT_TRUE(b.open(0, false));
    ASSERT_NE(a.local_port(), 0);
    sockaddr_in to{};
    ASSERT_TRUE(ks::make_ipv4_address("127.0.0.1", a.local_port(), to));
    ASSERT_TRUE(b.send_to(to, "hello", 5));
    char buf[16];
    auto r = a.recv_from(buf, sizeof buf, 5000);
    ASSERT_EQ(r.status, ks::RecvStatus::ok);
    EXPECT_EQ(std::string(buf, r.size), "hello");
    EXPECT_EQ(ntohs(r.from.sin_port), b.local_port());
    EXPECT_EQ(ks::ipv4_text(r.from), "127.0.0.1");

    EXPECT_EQ(a.recv_from(buf, sizeof buf, 10).status, ks::RecvStatus::timeout);
    ASSERT_TRUE(a.set_recv_timeout_ms(10));
    EXPECT_EQ(a.recv_from(buf, sizeof buf).status, ks::RecvStatus::timeout);
}

TEST(UdpSocket, OversizeDatagramIsReportedNotCut) {
    ks::UdpSocket a, b;
    ASSERT_TRUE(a.open(0, false));
    ASSERT_TRUE(b.open(0, false));
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", a.local_port(), to);
    std::vector<uint8_t> big(2049, 7);
    ASSERT_TRUE(b.send_to(to, big.data(), big.size()));
    ASSERT_TRUE(b.send_to(to, big.data(), 10));
    std::vector<uint8_t> buf(2048);
    auto r = a.recv_from(buf.data(), buf.size(), 5000);
    EXPECT_EQ(r.status, ks::RecvStatus::oversize);
    EXPECT_EQ(r.size, 2049u);
    r = a.recv_from(buf.data(), buf.size(), 5000);
    EXPECT_EQ(r.status, ks::RecvStatus::ok) << "the next datagram is whole";
    EXPECT_EQ(r.size, 10u);
}

TEST(UdpSocket, BusyPortFailsAndLeavesSocketClosed) {
    ks::UdpSocket a, b;
    ASSERT_TRUE(a.open(0, false));
    EXPECT_FALSE(b.open(a.local_port(), false));
    EXPECT_EQ(b.sock, -1);
}

TEST(UdpSocket, HostPortSplitting) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {{"10.0.0.5", "10.0.0.5", 4465}, {"10.0.0.5:5000", "10.0.0.5", 5000}, {"h:x", "h", 0}};
    for (const auto& c : cases) {
        std::string host;
        uint16_t port = 1;
        ks::split_host_port(c.text, 4465, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    sockaddr_in a{};
    EXPECT_FALSE(ks::make_ipv4_address("hub.local", 1, a));
}

}  // namespace
