#pragma once
// A stand-in hub for tests: a UDP socket on loopback that records every node report it receives,
// decodes them, and sends pushes back to the node's reporter socket, as the real hub does.
//
//   ks::test::FakeHub hub;                                  // 127.0.0.1, ephemeral port
//   reporter.start("127.0.0.1", hub.port(), ...);
//   ASSERT_TRUE(hub.wait_for(KSPacketType::HUB_REGISTER, 1));
//   hub.push(ks::encode_hub_control(body));                // to the latest reporter address
//
// Optionally it answers each register with a HUB_LIST (set_hub_list) or with anything a test
// sends from on_register.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"
#include "common/net/udp_socket.h"

namespace ks::test {

class FakeHub {
public:
    struct Report {
        KSPacketHeader header;
        std::vector<uint8_t> body;  // the payload_len bytes after the header
        sockaddr_in from{};
        std::chrono::steady_clock::time_point at;
        // The reporting node's UUID text (register: body bytes 4-39, other reports: 0-35).
        std::string uuid() const;
    };

    // Opens the socket on `bind_ip` and `port` (0 = ephemeral) and starts the receive thread.
    explicit FakeHub(uint16_t port = 0, const std::string& bind_ip = "127.0.0.1");
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    bool ok() const { return sock_.is_open(); }
    uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    // "ip:port", the hub text that node programs take with --hub.
    std::string address() const { return ip_ + ":" + std::to_string(port_); }

    // Reports received so far (well-formed datagrams only: header, magic, whole body), in order.
    std::vector<Report> reports() const;
    std::vector<Report> reports_of(KSPacketType type) const;
    size_t count_of(KSPacketType type) const;
    void clear();

    // Bounded waits on the received reports.
    bool wait_for(KSPacketType type, size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_until(const std::function<bool(const std::vector<Report>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The latest report of each kind, decoded; from the node with `uuid` when it is not empty.
    std::optional<KSHubRegisterBody> last_register(const std::string& uuid = "") const;
    std::optional<KSHubStatusBody> last_status(const std::string& uuid = "") const;
    std::optional<KSHubDevicesBody> last_devices(const std::string& uuid = "") const;
    std::optional<KSHubSourcesBody> last_sources(const std::string& uuid = "") const;
    std::optional<KSHubChannelsBody> last_channels(const std::string& uuid = "") const;

    // Source address of the latest report (of the node with `uuid` when given): its reporter socket.
    std::optional<sockaddr_in> node_address(const std::string& uuid = "") const;

    // Sends a datagram from the hub's socket.
    bool send_to(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const;
    // Sends a datagram to node_address(uuid); false when no node has reported yet.
    bool push(const std::vector<uint8_t>& datagram, const std::string& uuid = "") const;

    // Answer every register with a HUB_LIST naming these hubs (an empty list: no answer).
    void set_hub_list(std::vector<KSHubListBody::Entry> hubs);
    // Called on the receive thread after each register is recorded (and after the HUB_LIST answer).
    void on_register(std::function<void(const KSHubRegisterBody&, const sockaddr_in&)> fn);

private:
    void run();
    std::optional<Report> last_of(KSPacketType type, const std::string& uuid) const;

    UdpSocket sock_;
    std::string ip_;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Report> reports_;
    std::vector<KSHubListBody::Entry> hub_list_;
    std::function<void(const KSHubRegisterBody&, const sockaddr_in&)> on_register_;
};

}  // namespace ks::test
