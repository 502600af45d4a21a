#pragma once
// A stand-in sender or receiver for hub tests: one UDP reporter socket on loopback that sends the
// node's register and reports to a hub, as a node's reporter does, and records every datagram the
// hub sends back (assignments, controls, effect chains, record commands, hub lists).
//
//   ks::test::FakeNode node(kReceiverUuid, ks::KSRole::RECEIVER, "Desk");
//   node.report_to("127.0.0.1", hub_udp_port);
//   node.send_register();
//   KSHubStatusBody s;  s.gain = 0x2000;
//   node.send_status(s);                                     // uuid and role filled in
//   ASSERT_TRUE(node.wait_for(ks::KSPacketType::HUB_CONTROL, 1));
//   ks::KSHubControlBody c = *node.last_control();           // read with the nodes' own parser

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"

namespace ks::test {

class FakeNode {
public:
    struct Push {
        KSPacketHeader header;
        std::vector<uint8_t> body;  // the payload_len bytes after the header
        sockaddr_in from{};
    };

    // Opens the reporter socket on `bind_ip` (ephemeral port) and starts the receive thread.
    FakeNode(std::string uuid, KSRole role, std::string name = "", const std::string& bind_ip = "127.0.0.1");
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    bool ok() const { return sock_.is_open(); }
    const std::string& uuid() const { return uuid_; }
    // The reporter socket's port: where the hub's pushes arrive.
    uint16_t port() const { return sock_.local_port(); }

    // What send_register sends (uuid, role and name set; node port 4464, host name "fakehost");
    // change it before sending.
    KSHubRegisterBody& registration() { return registration_; }

    // Where reports go.
    void report_to(const std::string& hub_ip, uint16_t hub_port);

    bool send_register();
    // Each fills in the node's UUID (and the status its role) before sending.
    bool send_status(KSHubStatusBody body);
    bool send_devices(KSHubDevicesBody body);
    bool send_sources(KSHubSourcesBody body);
    bool send_channels(KSHubChannelsBody body);
    bool send_datagram(const std::vector<uint8_t>& datagram);

    // Datagrams received so far (well-formed ones: magic, whole body), in order of arrival.
    std::vector<Push> pushes() const;
    std::vector<Push> pushes_of(KSPacketType type) const;
    size_t count_of(KSPacketType type) const;
    void clear();
    // Waits (bounded) until at least `count` datagrams of `type` have arrived.
    bool wait_for(KSPacketType type, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The latest push of each kind, read with the parsers the nodes use.
    std::optional<KSHubControlBody> last_control() const;
    std::optional<KSHubAssignmentBody> last_assignment() const;
    std::optional<KSHubEffectsBody> last_effects() const;
    std::optional<KSHubRecordBody> last_record() const;

private:
    void run();
    std::optional<Push> last_of(KSPacketType type) const;

    const std::string uuid_;
    const KSRole role_;
    KSHubRegisterBody registration_;
    UdpSocket sock_;
    sockaddr_in hub_{};
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Push> pushes_;
};

}  // namespace ks::test
