#pragma once
// A UDP socket on a loopback (or test-namespace) address that stands in for a node or a hub:
// it is the source of what a test sends and collects the messages sent to it.
//
//   ks::test::UdpEndpoint node;                  // 127.0.0.1, ephemeral port
//   hub.feed(datagram, node.addr());
//   auto msgs = node.drain();                   // every message waiting, header read

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/udp_socket.h"

namespace ks::test {

struct UdpMessage {
    uint8_t type = 0;
    std::vector<uint8_t> body;      // the bytes after the 36-byte header
    std::vector<uint8_t> datagram;  // the whole datagram
    sockaddr_in from{};
};

class UdpEndpoint {
public:
    explicit UdpEndpoint(std::string bind_ip = "127.0.0.1", uint16_t port = 0);

    bool ok() const { return sock.is_open(); }
    sockaddr_in addr() const;
    uint16_t port() const { return sock.local_port(); }

    // Every message waiting: the first awaited up to `first_wait_ms`, the rest while they keep
    // coming within 200 ms of each other. Datagrams that are not messages are skipped.
    std::vector<UdpMessage> drain(int first_wait_ms = 2000);
    // Messages received until `ms` have passed (for counting what arrives in a window).
    std::vector<UdpMessage> collect_for(int ms);

    UdpSocket sock;
    std::string ip;
};

// The types of a list of messages, in order.
std::vector<uint8_t> types_of(const std::vector<UdpMessage>& msgs);

}  // namespace ks::test
