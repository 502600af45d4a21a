#include "hub/hub_ha.h"

#include <algorithm>
#include <utility>

#include "common/base/clock.h"
#include "common/net/udp_socket.h"

namespace ks {

HubHA::HubHA(std::string my_uuid, Clock clock)
    : my_uuid_(std::move(my_uuid)), clock_(clock ? std::move(clock) : Clock(steady_now_ns)) {}

bool HubHA::ranks_above(const Candidate& a, const Candidate& b) {
    if (a.preferred != b.preferred) return a.preferred;
    if (a.preferred && a.preferred_since_gen != b.preferred_since_gen)
        return a.preferred_since_gen > b.preferred_since_gen;
    if (a.gen != b.gen) return a.gen > b.gen;
    return *a.uuid < *b.uuid;
}

std::map<std::string, HubHA::Peer>::const_iterator HubHA::leader_locked() const {
    Candidate best{preferred_, preferred_since_gen_, my_config_gen_, &my_uuid_};
    auto best_it = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const Peer& p = it->second;
        Candidate c{p.preferred, p.preferred_since_gen, p.config_gen, &it->first};
        if (ranks_above(c, best)) {
            best = c;
            best_it = it;
        }
    }
    return best_it;
}

void HubHA::add_configured_hub(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(configured_hubs_.begin(), configured_hubs_.end(), ip) == configured_hubs_.end())
        configured_hubs_.push_back(ip);
}

void HubHA::note_browsed_hubs(const std::vector<std::string>& ips) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = browsed_hubs_.begin(); it != browsed_hubs_.end();) {
        if ((now - it->second) / 1000000 > kBrowsedHubLifetimeMs)
            it = browsed_hubs_.erase(it);
        else
            ++it;
    }
    for (const auto& ip : ips) {
        auto it = browsed_hubs_.find(ip);
        if (it != browsed_hubs_.end())
            it->second = now;
        else if (browsed_hubs_.size() < kMaxBrowsedHubs)
            browsed_hubs_.emplace(ip, now);
    }
}

bool HubHA::knows_hub_locked(const std::string& ip) const {
    return browsed_hubs_.count(ip) != 0 ||
           std::find(configured_hubs_.begin(), configured_hubs_.end(), ip) != configured_hubs_.end();
}

bool HubHA::knows_hub(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mu_);
    return knows_hub_locked(ip);
}

void HubHA::set_preferred(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    preferred_ = on;
    preferred_since_gen_ = on ? my_config_gen_ : 0;
    pin_given_way_ = false;
    if (!on) return;
    // Until their next hello the others count as unpinned, so this hub leads at once.
    for (auto& [uuid, peer] : peers_) peer.preferred = false;
}

bool HubHA::preferred() const {
    std::lock_guard<std::mutex> lock(mu_);
    return preferred_;
}

uint32_t HubHA::preferred_since_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return preferred_since_gen_;
}

bool HubHA::take_pin_given_way() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(pin_given_way_, false);
}

void HubHA::reap(int64_t ms) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        if ((now - it->second.last_seen) / 1000000 > ms)
            it = peers_.erase(it);
        else
            ++it;
    }
}

void HubHA::set_my_config_gen(uint32_t gen) {
    std::lock_guard<std::mutex> lock(mu_);
    my_config_gen_ = gen;
}

bool HubHA::is_leader() const {
    std::lock_guard<std::mutex> lock(mu_);
    return leader_locked() == peers_.end();
}

size_t HubHA::peer_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
}

uint32_t HubHA::max_peer_config_gen() const {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t best = 0;
    for (const auto& [uuid, peer] : peers_) best = std::max(best, peer.config_gen);
    return best;
}

std::string HubHA::leader_uuid() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    return it == peers_.end() ? my_uuid_ : it->first;
}

std::string HubHA::leader_ip(uint16_t* port) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    if (it == peers_.end()) return {};
    if (port != nullptr) *port = ntohs(it->second.addr.sin_port);
    return ipv4_text(it->second.addr);
}

std::string HubHA::leader_http_address(uint16_t* http_port) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    if (it == peers_.end()) return {};
    const Peer& leader = it->second;
    *http_port = leader.http_port != 0 ? leader.http_port : static_cast<uint16_t>(ntohs(leader.addr.sin_port) + 1);
    return ipv4_text(leader.addr);
}

bool HubHA::note_peer(const KSHubHelloBody& hello, const sockaddr_in& addr) {
    if (hello.uuid.empty() || hello.uuid == my_uuid_) return false;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    if (!knows_hub_locked(ipv4_text(addr))) return false;
    auto it = peers_.find(hello.uuid);
    if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) return false;
        it = peers_.emplace(hello.uuid, Peer{}).first;
    }
    Peer& p = it->second;
    p.addr = addr;
    p.leader = hello.leader;
    p.config_gen = hello.config_gen;
    p.preferred = hello.preferred;
    p.preferred_since_gen = hello.preferred ? hello.preferred_since_gen : 0;
    p.http_port = hello.http_port;
    p.last_seen = now;
    // The operator pinned that hub after this one: the latest promotion leads.
    if (preferred_ && p.preferred && p.preferred_since_gen > preferred_since_gen_) {
        preferred_ = false;
        preferred_since_gen_ = 0;
        pin_given_way_ = true;
    }
    return true;
}

bool HubHA::note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred) {
    KSHubHelloBody hello;
    hello.uuid = uuid;
    hello.leader = leader;
    hello.config_gen = gen;
    hello.preferred = preferred;
    hello.preferred_since_gen = preferred ? gen : 0;
    return note_peer(hello, addr);
}

std::vector<sockaddr_in> HubHA::peer_addrs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<sockaddr_in> out;
    out.reserve(peers_.size());
    for (const auto& [uuid, peer] : peers_) out.push_back(peer.addr);
    return out;
}

bool HubHA::http_address_of(const std::string& uuid, sockaddr_in& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(uuid);
    if (it == peers_.end() || it->second.http_port == 0) return false;
    out = it->second.addr;
    out.sin_port = htons(it->second.http_port);
    return true;
}

bool HubHA::takes_sync_from(const std::string& uuid, const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = leader_locked();
    return it != peers_.end() && it->first == uuid && ipv4_text(it->second.addr) == ip;
}

}  // namespace ks
