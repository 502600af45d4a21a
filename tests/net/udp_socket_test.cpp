/*
 * Exercises the UDP socket wrapper and its batch receiver over loopback. Sockets bound to ports
 * the system picks send datagrams to each other. Each test checks what recv_from or
 * DatagramBatch::receive reports: the payload, the sender, time-outs, and oversize datagrams
 * reported at their full length. Other tests cover the receive-buffer size read back after growing
 * it, the closed state left by a bind to a busy port, and splitting "host:port" text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/net/udp_socket.h"

namespace {

TEST(UdpSocket, EphemeralPortSendReceiveAndTimeout) {
    ks::UdpSocket a, b;
    ASSERT_TRUE(a.open(0, false));
    ASSERT_TRUE(b.open(0, false));
    // Port 0 lets the system choose, so a non-zero local_port shows the bound port is read back;
    // every send to `a` depends on it.
    ASSERT_NE(a.local_port(), 0);
    sockaddr_in to{};
    ASSERT_TRUE(ks::make_ipv4_address("127.0.0.1", a.local_port(), to));
    ASSERT_TRUE(b.send_to(to, "hello", 5));
    char buf[16];
    auto r = a.recv_from(buf, sizeof buf, 5000);
    ASSERT_EQ(r.status, ks::RecvStatus::ok);
    EXPECT_EQ(std::string(buf, r.size), "hello");
    // sin_port is in network byte order, so it is converted before comparing with b's bound port.
    EXPECT_EQ(ntohs(r.from.sin_port), b.local_port());
    EXPECT_EQ(ks::ipv4_text(r.from), "127.0.0.1");

    // Nothing else was sent, so a 10 ms wait must end in timeout, both as an argument and when set
    // on the socket beforehand.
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
    // 2049 bytes is one more than the 2048-byte buffer below, so the first datagram cannot fit.
    std::vector<uint8_t> big(2049, 7);
    ASSERT_TRUE(b.send_to(to, big.data(), big.size()));
    ASSERT_TRUE(b.send_to(to, big.data(), 10));
    std::vector<uint8_t> buf(2048);
    auto r = a.recv_from(buf.data(), buf.size(), 5000);
    EXPECT_EQ(r.status, ks::RecvStatus::oversize);
    // size holds the datagram's real length, not what fit; the short datagram after it then comes
    // out whole, so the oversize one was consumed, not left queued.
    EXPECT_EQ(r.size, 2049u);
    r = a.recv_from(buf.data(), buf.size(), 5000);
    EXPECT_EQ(r.status, ks::RecvStatus::ok) << "the next datagram is whole";
    EXPECT_EQ(r.size, 10u);
}

// A burst waiting on the socket comes out in one call, in order, each with its sender; a datagram
// larger than a slot is left out whole, and the batch never takes more than its count.
TEST(DatagramBatch, TakesABurstInOrderAndSkipsOversizeOnes) {
    ks::UdpSocket hub, a, b;
    ASSERT_TRUE(hub.open_on("127.0.0.1", 0, false));
    ASSERT_TRUE(a.open_on("127.0.0.1", 0, false));
    ASSERT_TRUE(b.open_on("127.0.0.1", 0, false));
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", hub.local_port(), to);
    // Four slots of 100 bytes: the 101-byte datagram is one too long and is skipped, and no call
    // returns more than four.
    ks::DatagramBatch batch(4, 100);
    EXPECT_EQ(batch.receive(hub, 10), 0u) << "time-out";

    const std::vector<uint8_t> big(101, 1);
    ASSERT_TRUE(a.send_to(to, "one", 3));
    ASSERT_TRUE(b.send_to(to, big.data(), big.size()));
    ASSERT_TRUE(b.send_to(to, "two", 3));
    ASSERT_TRUE(a.send_to(to, "three", 5));
    ASSERT_TRUE(a.send_to(to, "four", 4));
    ASSERT_TRUE(a.send_to(to, "five", 4));

    // Loopback delivers at once, but the poll may still wake before the last ones are queued.
    std::vector<std::pair<std::string, uint16_t>> got;
    // Five of the six datagrams fit, and they may arrive over several calls; the 100-round cap
    // turns a lost datagram into a failed comparison rather than a hang.
    for (int round = 0; round < 100 && got.size() < 5; ++round) {
        const size_t n = batch.receive(hub, 5000);
        ASSERT_LE(n, 4u);
        for (size_t i = 0; i < n; ++i)
            got.emplace_back(std::string(reinterpret_cast<const char*>(batch[i].data), batch[i].size),
                             ntohs(batch[i].from.sin_port));
    }
    const std::vector<std::pair<std::string, uint16_t>> want = {
        {"one", a.local_port()}, {"two", b.local_port()}, {"three", a.local_port()}, {"four", a.local_port()},
        {"five", a.local_port()}};
    EXPECT_EQ(got, want);
}

TEST(UdpSocket, ReceiveBufferGrowthIsReadBack) {
    ks::UdpSocket s;
    EXPECT_EQ(s.grow_recv_buffer(1 << 20), 0) << "closed socket";
    ASSERT_TRUE(s.open_on("127.0.0.1", 0, false));
    // The result is what the system granted, so a 4096 request is only checked to give at least
    // 2048.
    const int small = s.grow_recv_buffer(4096);
    EXPECT_GE(small, 2048);
    const int large = s.grow_recv_buffer(1 << 20);
    EXPECT_GT(large, 0);
    EXPECT_GE(large, small) << "what the system granted, even when it is less than asked";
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
