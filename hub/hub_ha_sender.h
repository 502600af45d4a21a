#pragma once
// The hub's announcements to the other hubs, every 500 ms from a socket of its own: a HUB_HELLO
// to every hub it knows of (its `--peer` addresses, the peers it has heard, the hubs its mDNS
// browse finds), and, while it leads, a HUB_SYNC with the whole configuration every 4 s and on
// the next tick after the configuration changed. Peers silent for 5 s are reaped first.
//
// A hub that has just started sends no configuration before it has listened for hellos for
// 1.5 s: a hub that restarts with an older or empty file must first learn that others hold a
// newer one, or it would overwrite theirs.
//
//   ks::HaSender sender(ha_socket, ha, config, peers, udp_port);
//   std::thread t([&] { sender.run(ks::g_running); });
//
// tick() is one cycle without the pause, so tests drive it with their own clock and browse.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/net/mdns_discovery.h"
#include "common/net/udp_socket.h"

namespace ks {

class HubConfig;
class HubHA;

class HaSender {
public:
    using Browse = std::function<std::vector<mdns::Service>(int timeout_ms)>;
    using Clock = std::function<int64_t()>;  // steady clock, ns

    static constexpr int kTickMs = 500;
    static constexpr int64_t kPeerSilenceMs = 5000;
    static constexpr uint64_t kSyncEveryTicks = 8;
    static constexpr int64_t kListenBeforeSyncMs = 1500;

    HaSender(const UdpSocket& sock, HubHA& ha, HubConfig& config, std::vector<sockaddr_in> configured_peers,
             uint16_t own_udp_port, Browse browse = nullptr, Clock clock = nullptr);

    // One cycle: reap, hellos, and the sync when one is due.
    void tick();
    // Ticks every 500 ms until `running` is cleared.
    void run(const std::atomic<bool>& running);

private:
    std::vector<sockaddr_in> targets();
    void add_browsed_hubs(std::vector<sockaddr_in>& targets);
    void send_hello(const std::vector<sockaddr_in>& targets);
    void send_sync_when_due(const std::vector<sockaddr_in>& targets);

    const UdpSocket& sock_;
    HubHA& ha_;
    HubConfig& config_;
    const std::vector<sockaddr_in> configured_peers_;
    const uint16_t own_udp_port_;
    const Browse browse_;
    const Clock clock_;
    const int64_t started_ns_;
    uint64_t cycle_ = 0;
    uint32_t last_sent_gen_ = 0;
    // The generation whose configuration was reported as too large, so it is reported once.
    uint32_t reported_oversize_gen_ = 0;
};

}  // namespace ks
