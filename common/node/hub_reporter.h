#pragma once
// The node side of the hub protocol. Each sender or receiver instance owns one reporter: one UDP
// socket on an ephemeral port, one thread that registers with the hub (at once, every 2 s during
// the first 30 s, every 30 s after), reports status every 50 to 70 ms, sources, channels and what
// it applies (HUB_APPLIED) when their providers are installed, and hands the hub's pushes to the
// owner's inbound function.
//
//   ks::HubReporter reporter;
//   reporter.start(ip, port, KSRole::SENDER, uuid, hostname, name, control_port, status_fn, inbound_fn);
//   reporter.set_devices({{device_name, channels, is_default}}, [] { return 0; });
//   reporter.set_channels_fn(channels_fn);         // a receiver also installs set_sources_fn
//   reporter.set_applied_fn(applied_fn);           // digests of what it applies
//   reporter.aac_available = true;                 // carried by the next register
//   ...
//   reporter.stop();
//
// Pushes and hub lists are taken only from the address and port of the hub or of a hub that a
// hub list named (at most 8 of those); anything else is dropped. A list that names the node's own
// hub at another of its addresses (a hub on this machine, reached on loopback, as another machine's
// hub names it) adds nothing: the hub hears the node once. A hub that asks the node to
// register (it has just started and does not know the node) is answered with a register and the
// devices at once, sent to that hub alone and at most once every kAskedRegisterGap per hub, so a
// hub that restarts lists its nodes without waiting for their next scheduled register. Datagrams
// up to 65535 bytes are received whole; larger ones are dropped. What to play (assignments,
// effect chains, levels: is_setting_push) is handed on only from the hub the node follows while
// more than one claims the lead (HubLeadChoice), whose UUID every HUB_APPLIED names. All providers
// and the inbound function run on the reporter thread.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/node/hub_lead_choice.h"
#include "common/wire/hub_messages.h"
#include "common/wire/packet_header.h"
#include "common/net/udp_socket.h"

namespace ks {

// The hubs a node is given ("ip[:port][,ip[:port]...]", as --hub and KS_HUB take them): the first
// is its hub, the others hubs it reports to as to those a hub list names (the other hubs of a show,
// so that the node is heard by whichever leads, also when the first is down as it starts).
struct GivenHubs {
    std::string ip;
    uint16_t port = 4465;
    std::vector<sockaddr_in> more;
};
// Why the text can not name the hubs: an item's address is not dotted IPv4, or its port is not a
// number from 1 to 65535. Empty when every item is usable.
std::string given_hubs_problem(const std::string& text);
// The hubs of a text given_hubs_problem takes (the default port 4465 where an item names none).
GivenHubs given_hubs(const std::string& text);

// The reporter's schedule; tests shorten it or drive it with their own clock.
struct HubReporterTiming {
    std::chrono::milliseconds status_interval{50};
    std::chrono::milliseconds register_fast{2000};
    std::chrono::milliseconds fast_phase{30000};
    std::chrono::milliseconds register_slow{30000};
    std::chrono::milliseconds receive_wait{20};
    // The clock the schedule follows (read once per cycle); empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

class HubReporter {
public:
    using DeviceInfo = HubDeviceInfo;
    using SourceInfo = HubSourceInfo;
    using ChannelInfo = HubChannelInfo;
    using StatusFn = std::function<HubStatusSnapshot()>;
    using InboundFn = std::function<void(const KSPacketHeader&, const uint8_t* body, unsigned len)>;
    using SelectedFn = std::function<int()>;
    using SourcesFn = std::function<std::vector<SourceInfo>()>;
    using ChannelsFn = std::function<std::vector<ChannelInfo>()>;
    // The digests of what the node applies (uuid and follows are filled in by the reporter).
    using AppliedFn = std::function<KSHubAppliedBody()>;

    // Largest datagram the reporter receives whole.
    static constexpr size_t kReceiveBufferSize = 65535;
    // Further hubs a hub list can add.
    static constexpr size_t kMaxPeers = 8;
    // The shortest time between two registers one hub asked for.
    static constexpr std::chrono::milliseconds kAskedRegisterGap{500};

    HubReporter() = default;
    ~HubReporter();
    HubReporter(const HubReporter&) = delete;
    HubReporter& operator=(const HubReporter&) = delete;

    // Opens the socket, takes the identity and both function objects and starts the thread. False
    // (with a "hub_reporter: " line on standard error) when already running, when the socket cannot
    // be opened, or when `hub_ip` is not dotted IPv4.
    bool start(const std::string& hub_ip, uint16_t hub_port, KSRole role, const std::string& uuid,
               const std::string& hostname, const std::string& name, uint16_t node_port, StatusFn status,
               InboundFn inbound);
    // Stops and joins the thread and closes the socket; harmless when not running.
    void stop();
    bool is_running() const { return running_; }

    void set_devices(std::vector<DeviceInfo> devices, SelectedFn selected);
    void set_sources_fn(SourcesFn fn);
    void set_channels_fn(ChannelsFn fn);
    void set_applied_fn(AppliedFn fn);
    // Takes effect at the next start.
    void set_timing(HubReporterTiming timing);
    // Further hubs to report to from the start, as if a hub list had named them.
    void add_hubs(const std::vector<sockaddr_in>& hubs);

    // The hubs learned from hub lists, in the order learned (kept across stop and start).
    std::vector<sockaddr_in> peers() const;
    // The socket's port while running (the address the hub pushes to), else 0.
    uint16_t local_port() const { return sock_.local_port(); }

    // Stored by the owner at any time; the next register carries them.
    std::atomic<bool> aac_available{false};
    std::atomic<uint16_t> fs_port{0};

private:
    void run();
    std::chrono::steady_clock::time_point now() const;
    void send_to_all(const std::vector<uint8_t>& datagram);
    // To every hub (null `to`) or to one.
    void send_register(const sockaddr_in* to = nullptr);
    void send_devices(const sockaddr_in* to = nullptr);
    void send_status();
    void send_sources();
    void send_channels();
    void send_applied();
    void poll_inbound();
    bool from_known_hub(const sockaddr_in& from) const;
    void take_hub_list(const uint8_t* body, size_t len);
    // Adds a hub to the peers unless it is the hub or known, or the peers are full; under peers_mu_.
    void add_peer_locked(const sockaddr_in& hub);
    // Whether `hub` names the node's own hub: its address, or, for a hub reached on loopback, one
    // of this machine's addresses with the hub's port.
    bool is_the_hub(const sockaddr_in& hub) const;
    void answer_register_ask(const uint8_t* body, size_t len, const sockaddr_in& hub);

    std::atomic<bool> running_{false};
    std::thread thread_;
    UdpSocket sock_;
    sockaddr_in hub_addr_{};
    mutable std::mutex peers_mu_;
    std::vector<sockaddr_in> peers_;

    KSRole role_ = KSRole::SENDER;
    std::string uuid_, hostname_, name_;
    uint16_t node_port_ = 0;
    StatusFn status_fn_;
    InboundFn inbound_fn_;

    std::mutex devices_mu_;
    std::vector<DeviceInfo> devices_;
    SelectedFn selected_fn_;
    std::mutex sources_mu_;
    SourcesFn sources_fn_;
    std::mutex channels_mu_;
    ChannelsFn channels_fn_;
    std::mutex applied_mu_;
    AppliedFn applied_fn_;
    // Which hub's claim of the lead the node follows (the thread's own).
    HubLeadChoice lead_;

    std::mutex timing_mu_;
    HubReporterTiming next_timing_;  // set_timing
    HubReporterTiming timing_;       // copied at start; read by the thread only
    std::vector<uint8_t> recv_buf_;
    // When each hub that asked was last answered (the thread's own; at most the hub and its peers).
    std::vector<std::pair<sockaddr_in, std::chrono::steady_clock::time_point>> asked_;
};

}  // namespace ks
