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

void HaSender::send_hello(const std::vector<sockaddr_in>& to, bool claims) {
    KSHubHelloBody hello;
    hello.uuid = ha_.my_uuid();
    hello.leader = claims;
    hello.leaving = leaving_;
    hello.preferred = ha_.preferred();
    hello.preferred_since_gen = ha_.preferred_since_gen();
    hello.port = own_udp_port_;
    hello.http_port = own_http_port_;
    hello.config_gen = ha_.my_config_gen();
    hello.replica_fault = ha_.replica_fault();
    hello.edited_at = ha_.my_edited_at();
    if (const auto failed = config_.save_failure()) hello.save_failed_since = static_cast<uint64_t>(failed->since);
    if (const auto kept = config_.last_set_aside()) {
        hello.set_aside_at = static_cast<uint64_t>(kept->at);
        for (size_t i = 0; i < kOperatorSections.size(); ++i) {
            auto held = kept->holds.find(kOperatorSections[i]);
            if (held != kept->holds.end())
                hello.set_aside_holds[i] = static_cast<uint16_t>(std::min<size_t>(held->second, 0xFFFF));
        }
    }
    // Each hub is told whether this one hears it, and whether its claim counts here.
    for (const sockaddr_in& t : to) {
        hello.hears_you = ha_.hears_hub_at(t);
        hello.your_claim_discounted = ha_.discounts_claim_at(t);
        const std::vector<uint8_t> datagram = encode_hub_hello(hello);
        sock_.send_to(t, datagram.data(), datagram.size());
    }
}

void HaSender::send_sync_when_due(const std::vector<sockaddr_in>& to, bool claims) {
    // The hub that takes over without this one's configuration gets it at every tick until it claims.
    if (!claims && ha_.hands_over()) return send_sync(to);
    if (!claims) return;
    if (cycle_ % kSyncEveryTicks != 0 && config_.generation() == last_sent_gen_) return;
    send_sync(to);
}

void HaSender::send_sync(const std::vector<sockaddr_in>& to) {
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
    // The copy set aside names only what it holds newer than the configuration held now.
    if (config_.recount_set_aside()) config_.save();
    ha_.set_my_config_gen(config_.generation());
    ha_.set_my_edited_at(config_.edited_at());
    keep_leading_generation();
    const std::optional<sockaddr_in> stranger = ha_.take_unknown_hello();
    if (stranger) browse_asked_ = true;
    const std::vector<sockaddr_in> to = targets();
    const bool claims = announce(to);
    // A hub that has this one as its --peer hears who leads before a browse finds it here; one
    // hello a tick at most, whatever arrives.
    if (stranger) send_hello({*stranger}, claims);
    // Last, as it takes a while: a hub found for the first time is greeted at once.
    if (const int ms = browse_ms(); ms > 0) {
        std::vector<sockaddr_in> found;
        for (const sockaddr_in& a : browse_for_hubs(ms))
            if (!among(to, a) && !among(found, a)) found.push_back(a);
        send_hello(found, claims);
    }
    ++cycle_;
}

bool HaSender::announce(const std::vector<sockaddr_in>& to) {
    const bool claims = ha_.claims_lead();
    if (claimed_ && !claims) {
        // It lets go: the edits it took are handed over first. Any edit that begins from now on
        // finds it not leading (HubConfig's edit gate); one under way is waited for at the next
        // look, the hellos that would say it let go held back until then.
        if (!config_.no_edit_under_way()) {
            let_go_waits_ = true;
            return true;
        }
        send_sync(to);
    }
    let_go_waits_ = false;
    claimed_ = claims;
    send_hello(to, claims);
    send_sync_when_due(to, claims);
    return claims;
}

void HaSender::say_goodbye() {
    leaving_ = true;
    send_hello(targets(), ha_.claims_lead());
}

void HaSender::run(const std::atomic<bool>& running) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr auto kTick = milliseconds(kTickMs);
    auto next = Clock::now();
    uint64_t news = 0;
    while (running.load()) {
        tick();
        // Every 500 ms from the start of one tick to the next, however long a browse took; a tick
        // held up longer is not made up for. Meanwhile news of who leads goes out at once, and a
        // let-go that waits for an edit is looked at again every few milliseconds.
        next = std::max(next + kTick, Clock::now());
        while (running.load() && Clock::now() < next) {
            const auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now());
            const milliseconds look = let_go_waits_ ? milliseconds(kLetGoLookMs) : kTick / 5;
            const int wait_ms = static_cast<int>(std::min(left, look).count());
            if (ha_.wait_for_news(news, std::max(wait_ms, 1)) || let_go_waits_) announce(targets());
        }
    }
    say_goodbye();
}

void tie_store_to_election(HubConfig& config, HubHA& ha) {
    ha.set_my_edited_at(config.edited_at());
    config.set_edit_gate([&ha] { return ha.standing() == HubHA::Standing::leading; });
    config.set_edit_observer([&ha](uint64_t edited_at) { ha.set_my_edited_at(edited_at); });
}

}  // namespace ks
