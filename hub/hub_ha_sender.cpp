#include "hub/hub_ha_sender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/wire/hub_peer_messages.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"

namespace ks {

namespace {

// While this hub is still listening at its start and has heard no hub, it looks for others for
// most of every tick, and it claims no lead before three such browses have ended: a browse
// repeats its question every 100 ms, so a hub that answers is found before this one may claim the
// lead even where much multicast is lost, however late a busy machine runs the ticks. While no
// peer is known it goes on looking briefly every tick during its first 20 ticks, then (and once
// peers are known) longer every 10 ticks.
constexpr int kStartBrowseMs = 400;
constexpr int kStartBrowses = 3;
constexpr uint64_t kEagerBrowseTicks = 20;
constexpr int kEagerBrowseMs = 120;
constexpr uint64_t kBrowseEveryTicks = 10;
constexpr int kBrowseMs = 300;

bool among(const std::vector<sockaddr_in>& addrs, const sockaddr_in& addr) {
    return std::any_of(addrs.begin(), addrs.end(), [&](const sockaddr_in& a) { return same_ipv4_endpoint(a, addr); });
}

// `addrs` without repeats, in their first order.
std::vector<sockaddr_in> each_once(const std::vector<sockaddr_in>& addrs) {
    std::vector<sockaddr_in> out;
    for (const sockaddr_in& a : addrs)
        if (!among(out, a)) out.push_back(a);
    return out;
}

}  // namespace

HaSender::HaSender(const UdpSocket& sock, HubHA& ha, HubConfig& config, std::vector<sockaddr_in> configured_peers,
                   uint16_t own_udp_port, Browse browse)
    : sock_(sock),
      ha_(ha),
      config_(config),
      configured_peers_(std::move(configured_peers)),
      own_udp_port_(own_udp_port),
      browse_(browse ? std::move(browse) : Browse(mdns::browse_hub)) {
    ha_.wait_for_browses(kStartBrowses);
}

int HaSender::browse_ms() {
    const bool asked = browse_asked_ && cycle_ >= next_asked_browse_;
    if (asked) {
        browse_asked_ = false;
        next_asked_browse_ = cycle_ + kAskedBrowseEveryTicks;
    }
    if (ha_.peer_count() == 0) {
        if (ha_.standing() == HubHA::Standing::starting) return kStartBrowseMs;
        if (cycle_ < kEagerBrowseTicks) return kEagerBrowseMs;
    }
    return cycle_ % kBrowseEveryTicks == 0 || asked ? kBrowseMs : 0;
}

std::vector<sockaddr_in> HaSender::browse_for_hubs(int timeout_ms) {
    std::vector<sockaddr_in> found;
    for (const mdns::Service& s : browse_(timeout_ms)) {
        sockaddr_in addr{};
        if (!make_ipv4_address(s.ip, s.port != 0 ? s.port : own_udp_port_, addr)) continue;
        found.push_back(addr);
    }
    ha_.note_browsed_hubs(found);
    ha_.note_browse_done();
    return found;
}

std::vector<sockaddr_in> HaSender::targets() const {
    std::vector<sockaddr_in> out = configured_peers_;
    for (const sockaddr_in& a : ha_.peer_addrs()) out.push_back(a);
    for (const sockaddr_in& a : ha_.browsed_hub_addrs()) out.push_back(a);
    return each_once(out);
}

void HaSender::send_hello(const std::vector<sockaddr_in>& to) {
    KSHubHelloBody hello;
    hello.uuid = ha_.my_uuid();
    hello.leader = ha_.claims_lead();
    hello.preferred = ha_.preferred();
    hello.preferred_since_gen = ha_.preferred_since_gen();
    hello.port = own_udp_port_;
    hello.http_port = own_http_port_;
    hello.config_gen = ha_.my_config_gen();
    hello.edited_at = ha_.my_edited_at();
    // Each hub is told whether this one hears it.
    for (const sockaddr_in& t : to) {
        hello.hears_you = ha_.hears_hub_at(t);
        const std::vector<uint8_t> datagram = encode_hub_hello(hello);
        sock_.send_to(t, datagram.data(), datagram.size());
    }
}

void HaSender::send_sync_when_due(const std::vector<sockaddr_in>& to) {
    if (!ha_.claims_lead()) return;
    if (cycle_ % kSyncEveryTicks != 0 && config_.generation() == last_sent_gen_) return;

    KSHubSyncBody sync;
    sync.uuid = ha_.my_uuid();
    std::vector<uint8_t> datagram;
    if (config_.file_bytes() > kLargestInlineFileBytes) {
        // Far too large for a datagram: building its text (megabytes, seconds on a busy machine)
        // would only hold up this tick, long enough for the hub to count itself held up.
        sync.config_gen = config_.generation();
        last_sent_gen_ = sync.config_gen;
    } else {
        const HubConfig::VersionedDocument taken = config_.to_json_versioned();
        last_sent_gen_ = taken.generation;
        sync.config_gen = taken.generation;
        sync.json = taken.document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        datagram = encode_hub_sync(sync);
    }
    if (datagram.empty()) {
        // Cutting the document would hand the standbys a damaged configuration: they fetch it.
        sync.json.clear();
        datagram = encode_hub_sync(sync);
    }
    for (const sockaddr_in& t : to) sock_.send_to(t, datagram.data(), datagram.size());
}

void HaSender::follow_the_pin() {
    if (!ha_.take_pin_given_way()) return;
    std::fprintf(stderr, "[hub] another hub was promoted later and leads; this hub is no longer the pinned leader\n");
    config_.set_preferred_leader(false);
    config_.save();
}

void HaSender::keep_leading_generation() {
    if (!ha_.is_leader()) return;
    const uint32_t gen = config_.generation();
    const uint32_t peers = ha_.max_peer_config_gen();
    // Strictly above a hub that claims the lead without hearing this one (it took this one for
    // failed): when it hears again, the two settle on this one, which heard its nodes meanwhile.
    const uint32_t unheard = ha_.max_unheard_claim_gen();
    if (peers <= gen && unheard < gen) return;
    ha_.set_my_config_gen(config_.bump_generation_above(std::max(peers, unheard)));
}

void HaSender::tick() {
    ha_.note_tick();
    ha_.reap(HubHA::kSilenceMs);
    follow_the_pin();
    ha_.set_my_config_gen(config_.generation());
    ha_.set_my_edited_at(config_.edited_at());
    keep_leading_generation();
    const std::optional<sockaddr_in> stranger = ha_.take_unknown_hello();
    if (stranger) browse_asked_ = true;
    const std::vector<sockaddr_in> to = targets();
    send_hello(to);
    // A hub that has this one as its --peer hears who leads before a browse finds it here; one
    // hello a tick at most, whatever arrives.
    if (stranger) send_hello({*stranger});
    send_sync_when_due(to);
    // Last, as it takes a while: a hub found for the first time is greeted at once.
    if (const int ms = browse_ms(); ms > 0) {
        std::vector<sockaddr_in> found;
        for (const sockaddr_in& a : browse_for_hubs(ms))
            if (!among(to, a) && !among(found, a)) found.push_back(a);
        send_hello(found);
    }
    ++cycle_;
}

void HaSender::run(const std::atomic<bool>& running) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(kTickMs);
    auto next = Clock::now();
    while (running.load()) {
        tick();
        // Every 500 ms from the start of one tick to the next, however long a browse took; a tick
        // held up longer is not made up for.
        next = std::max(next + kTick, Clock::now());
        while (running.load() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), kTick / 5));
    }
}

}  // namespace ks
