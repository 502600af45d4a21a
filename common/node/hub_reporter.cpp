/*
 * Reports this node to its hub and to peer hubs from one socket, on a thread started by start and
 * joined by stop. run sends register and devices at once, repeats them fast during the first phase
 * and slowly afterwards, and sends status, sources, channels and applied on each status interval.
 * Between sends it waits for one datagram from a known hub and handles it. The peer list and each
 * setter-supplied callback have their own mutex, as other threads may change them while the thread
 * runs. The timing is copied at start, so set_timing takes effect on the next start.
 */
#include "common/node/hub_reporter.h"

#include "common/net/net_addresses.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace ks {

namespace {

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The items of a comma-separated list of hubs, each as written.
std::vector<std::string> hub_items(const std::string& text) {
    std::vector<std::string> items;
    size_t from = 0;
    // Splits on every comma, so there is at least one item: "" gives [""] and "a," gives ["a",
    // ""]. This is why items.front() below is safe.
    for (size_t comma = text.find(','); ; comma = text.find(',', from)) {
        items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return items;
        from = comma + 1;
    }
}

}  // namespace

std::string given_hubs_problem(const std::string& text) {
    for (const std::string& item : hub_items(text))
        if (std::string why = host_port_problem(item); !why.empty()) return why;
    return {};
}

GivenHubs given_hubs(const std::string& text) {
    GivenHubs hubs;
    const std::vector<std::string> items = hub_items(text);
    // The first item fills the main hub. Each further item that does not form an IPv4 address is
    // dropped silently.
    split_host_port(items.front(), 4465, hubs.ip, hubs.port);
    for (size_t i = 1; i < items.size(); ++i) {
        std::string ip;
        uint16_t port = 4465;
        split_host_port(items[i], 4465, ip, port);
        if (sockaddr_in addr{}; make_ipv4_address(ip, port, addr)) hubs.more.push_back(addr);
    }
    return hubs;
}

HubReporter::~HubReporter() { stop(); }

bool HubReporter::start(const std::string& hub_ip, uint16_t hub_port, KSRole role, const std::string& uuid,
                        const std::string& hostname, const std::string& name, uint16_t node_port,
                        StatusFn status, InboundFn inbound) {
    // Refuses a second start while running, or until a stopped thread has been joined.
    if (running_ || thread_.joinable()) return false;
    sockaddr_in hub{};
    if (!make_ipv4_address(hub_ip, hub_port, hub)) {
        std::fprintf(stderr, "hub_reporter: bad hub IP '%s'\n", hub_ip.c_str());
        return false;
    }
    if (!sock_.open(0, false)) {
        std::fprintf(stderr, "hub_reporter: socket open failed\n");
        return false;
    }
    hub_addr_ = hub;
    {
        // A hub given twice, or named by an earlier list, is the hub itself.
        std::lock_guard<std::mutex> lock(peers_mu_);
        // Peers added before start may name the hub itself; they can only be recognised now that
        // hub_addr_ is set.
        std::erase_if(peers_, [&](const sockaddr_in& peer) { return is_the_hub(peer); });
    }
    role_ = role;
    uuid_ = uuid;
    hostname_ = hostname;
    name_ = name;
    node_port_ = node_port;
    status_fn_ = std::move(status);
    inbound_fn_ = std::move(inbound);
    {
        std::lock_guard<std::mutex> lock(timing_mu_);
        // timing_ is read by the thread without a lock, so it is copied here, before the thread
        // starts.
        timing_ = next_timing_;
    }
    recv_buf_.assign(kReceiveBufferSize, 0);
    // A restart forgets earlier register asks and lead claims.
    asked_.clear();
    lead_.clear();
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void HubReporter::stop() {
    running_ = false;
    // The socket is closed only after the join, since the thread uses it until then. The join
    // waits at most about one receive_wait plus the sends in progress.
    if (thread_.joinable()) thread_.join();
    sock_.close();
}

void HubReporter::set_devices(std::vector<DeviceInfo> devices, SelectedFn selected) {
    std::lock_guard<std::mutex> lock(devices_mu_);
    devices_ = std::move(devices);
    selected_fn_ = std::move(selected);
}

void HubReporter::set_sources_fn(SourcesFn fn) {
    std::lock_guard<std::mutex> lock(sources_mu_);
    sources_fn_ = std::move(fn);
}

void HubReporter::set_channels_fn(ChannelsFn fn) {
    std::lock_guard<std::mutex> lock(channels_mu_);
    channels_fn_ = std::move(fn);
}

void HubReporter::set_applied_fn(AppliedFn fn) {
    std::lock_guard<std::mutex> lock(applied_mu_);
    applied_fn_ = std::move(fn);
}

void HubReporter::set_timing(HubReporterTiming timing) {
    std::lock_guard<std::mutex> lock(timing_mu_);
    next_timing_ = std::move(timing);
}

void HubReporter::add_hubs(const std::vector<sockaddr_in>& hubs) {
    std::lock_guard<std::mutex> lock(peers_mu_);
    for (const sockaddr_in& hub : hubs) add_peer_locked(hub);
}

bool HubReporter::is_the_hub(const sockaddr_in& hub) const {
    if (same_address(hub, hub_addr_)) return true;
    // A hub on this machine reached on loopback is named by the other hubs at this machine's
    // address: reported to there too, it would hear the node twice, from two addresses.
    const bool hub_on_loopback = (ntohl(hub_addr_.sin_addr.s_addr) >> 24) == 127;
    if (!hub_on_loopback || hub.sin_port != hub_addr_.sin_port) return false;
    const std::vector<std::string> own = local_ipv4_addresses(false);
    return std::find(own.begin(), own.end(), ipv4_text(hub)) != own.end();
}

void HubReporter::add_peer_locked(const sockaddr_in& hub) {
    if (is_the_hub(hub)) return;
    for (const sockaddr_in& peer : peers_)
        if (same_address(hub, peer)) return;
    // Hubs beyond kMaxPeers are dropped.
    if (peers_.size() < kMaxPeers) peers_.push_back(hub);
}

std::vector<sockaddr_in> HubReporter::peers() const {
    std::lock_guard<std::mutex> lock(peers_mu_);
    return peers_;
}

std::chrono::steady_clock::time_point HubReporter::now() const {
    // An injected clock replaces the steady clock when timing_ provides one.
    return timing_.now ? timing_.now() : std::chrono::steady_clock::now();
}

void HubReporter::run() {
    // The schedule starts with the first register: read after it, a clock that moved meanwhile
    // (a busy machine) would put the first status and register late by that much.
    auto start = now();
    send_register();
    send_devices();
    auto last_status = start;
    auto last_register = start;
    while (running_) {
        // The receive wait in poll_inbound paces the loop; there is no other sleep.
        poll_inbound();
        auto t = now();
        if (t - last_status >= timing_.status_interval) {
            send_status();
            send_sources();
            send_channels();
            send_applied();
            last_status = t;
        }
        // Registers every register_fast until fast_phase has passed since start, then every
        // register_slow.
        auto interval = (t - start < timing_.fast_phase) ? timing_.register_fast : timing_.register_slow;
        if (t - last_register >= interval) {
            send_register();
            send_devices();
            last_register = t;
        }
    }
}

void HubReporter::send_to_all(const std::vector<uint8_t>& datagram) {
    if (datagram.empty()) return;
    // The hub gets the datagram first, then each peer under the peers lock.
    sock_.send_to(hub_addr_, datagram.data(), datagram.size());
    std::lock_guard<std::mutex> lock(peers_mu_);
    for (const sockaddr_in& peer : peers_) sock_.send_to(peer, datagram.data(), datagram.size());
}

void HubReporter::send_register(const sockaddr_in* to) {
    KSHubRegisterBody b;
    b.role = static_cast<uint8_t>(role_);
    b.aac_available = aac_available.load();
    b.node_port = node_port_;
    b.uuid = uuid_;
    b.hostname = hostname_;
    b.name = name_;
    b.fs_port = fs_port.load();
    const std::vector<uint8_t> datagram = encode_hub_register(b);
    // A given address answers one hub's register ask alone.
    if (to != nullptr) sock_.send_to(*to, datagram.data(), datagram.size());
    else send_to_all(datagram);
}

void HubReporter::send_devices(const sockaddr_in* to) {
    std::vector<DeviceInfo> devices;
    std::optional<int> selected;
    {
        std::lock_guard<std::mutex> lock(devices_mu_);
        // With no devices set, nothing is sent.
        if (devices_.empty()) return;
        devices = devices_;
        // -1 is sent as the selection when no selection callback is set.
        selected = selected_fn_ ? std::optional<int>(selected_fn_()) : std::optional<int>(-1);
    }
    const std::vector<uint8_t> datagram = encode_hub_devices(make_devices_body(uuid_, devices, selected));
    if (to != nullptr) sock_.send_to(*to, datagram.data(), datagram.size());
    else send_to_all(datagram);
}

void HubReporter::send_status() {
    if (!status_fn_) return;
    HubStatusSnapshot snapshot = status_fn_();
    std::optional<int> selected;
    {
        std::lock_guard<std::mutex> lock(devices_mu_);
        // selected_fn_ is called under devices_mu_ because set_devices may replace it. Without a
        // callback, the selection stays empty here, unlike the -1 in send_devices.
        if (selected_fn_) selected = selected_fn_();
    }
    send_to_all(encode_hub_status(make_status_body(uuid_, snapshot, selected)));
}

void HubReporter::send_sources() {
    std::vector<SourceInfo> sources;
    {
        std::lock_guard<std::mutex> lock(sources_mu_);
        if (!sources_fn_) return;
        // The callback runs under its lock, so a setter cannot replace it in the middle of the
        // call.
        sources = sources_fn_();
    }
    send_to_all(encode_hub_sources(make_sources_body(uuid_, sources)));
}

void HubReporter::send_channels() {
    std::vector<ChannelInfo> channels;
    {
        std::lock_guard<std::mutex> lock(channels_mu_);
        if (!channels_fn_) return;
        channels = channels_fn_();
    }
    send_to_all(encode_hub_channels(make_channels_body(uuid_, channels)));
}

void HubReporter::send_applied() {
    KSHubAppliedBody applied;
    {
        std::lock_guard<std::mutex> lock(applied_mu_);
        if (!applied_fn_) return;
        applied = applied_fn_();
    }
    applied.uuid = uuid_;
    // Reports which hub's lead this node follows; the value is zero while no claim lasts.
    applied.follows = lead_.followed(now());
    send_to_all(encode_hub_applied(applied));
}

bool HubReporter::from_known_hub(const sockaddr_in& from) const {
    if (same_address(from, hub_addr_)) return true;
    std::lock_guard<std::mutex> lock(peers_mu_);
    for (const sockaddr_in& peer : peers_)
        if (same_address(from, peer)) return true;
    return false;
}

void HubReporter::poll_inbound() {
    RecvResult r = sock_.recv_from(recv_buf_.data(), recv_buf_.size(),
                                   static_cast<int>(timing_.receive_wait.count()));
    if (r.status != RecvStatus::ok) return;  // time-out, error, or larger than any datagram we take
    KSPacketHeader h;
    // Without an inbound callback every datagram is dropped, including hub lists, asks and lead
    // claims.
    if (!inbound_fn_) return;
    // The header and the whole body must have arrived before the body is read.
    if (!read_packet_header(recv_buf_.data(), r.size, h) || !has_full_body(h, r.size)) return;
    // Datagrams from addresses other than the hub and its peers are ignored.
    if (!from_known_hub(r.from)) return;
    const uint8_t* body = recv_buf_.data() + kPacketHeaderSize;
    if (h.type == static_cast<uint8_t>(KSPacketType::HUB_LIST)) {
        take_hub_list(body, h.payload_len);
        return;
    }
    if (h.type == static_cast<uint8_t>(KSPacketType::HUB_ASK_REGISTER)) {
        answer_register_ask(body, h.payload_len, r.from);
        return;
    }
    if (h.type == static_cast<uint8_t>(KSPacketType::HUB_LEAD)) {
        KSHubLeadBody lead;
        // Only claims addressed to this node's UUID count.
        if (parse_hub_lead(body, h.payload_len, lead) && lead.target == uuid_) lead_.take(r.from, lead, now());
        return;
    }
    // What to play comes from the hub followed alone: a hub cut off from the others, or one that
    // leads alone with an empty configuration, does not steer the node.
    if (is_setting_push(h, body, h.payload_len) && !lead_.takes_from(r.from, now())) return;
    // Everything else that passed the checks goes to the node's own handler.
    inbound_fn_(h, body, h.payload_len);
}

void HubReporter::take_hub_list(const uint8_t* body, size_t len) {
    KSHubListBody list;
    if (!parse_hub_list(body, len, list)) return;
    std::lock_guard<std::mutex> lock(peers_mu_);
    for (const KSHubListBody::Entry& e : list.entries) {
        sockaddr_in addr{};
        // add_peer_locked skips the hub itself, duplicates and any hub past the limit.
        if (make_ipv4_address(e.ip, e.port, addr)) add_peer_locked(addr);
    }
}

void HubReporter::answer_register_ask(const uint8_t* body, size_t len, const sockaddr_in& hub) {
    KSHubAskRegisterBody ask;
    if (!parse_hub_ask_register(body, len, ask) || ask.target != uuid_) return;
    const auto t = now();
    auto it = std::find_if(asked_.begin(), asked_.end(), [&](const auto& e) { return same_address(e.first, hub); });
    // Answers each hub at most once per kAskedRegisterGap; entries persist until the next start.
    if (it != asked_.end() && t - it->second < kAskedRegisterGap) return;
    if (it == asked_.end()) it = asked_.insert(asked_.end(), {hub, t});
    it->second = t;
    // The answer goes to the asking hub alone, not to every hub.
    send_register(&hub);
    send_devices(&hub);
}

}  // namespace ks
