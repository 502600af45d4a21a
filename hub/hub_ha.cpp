#include "hub/hub_ha.h"

#include <arpa/inet.h>

#include <algorithm>

#include "hub/hub_inventory.h"

namespace ks {

HubHA::HubHA(std::string my_uuid, Clock clock)
    : my_uuid_(std::move(my_uuid)), clock_(clock ? std::move(clock) : Clock(steady_now_ns)) {}

bool HubHA::ranks_above(const Candidate& a, const Candidate& b) {
    if (a.preferred != b.preferred) return a.preferred;
    if (a.gen != b.gen) return a.gen > b.gen;
    return *a.uuid < *b.uuid;
}

std::map<std::string, HubHA::Peer>::const_iterator HubHA::leader_locked() const {
    Candidate best{preferred_, my_config_gen_, &my_uuid_};
    auto best_it = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        Candidate c{it->second.preferred, it->second.config_gen, &it->first};
        if (ranks_above(c, best)) {
            best = c;
            best_it = it;
        }
    }
    return best_it;
}

void HubHA::set_preferred(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    preferred_ = on;
    if (!on) return;
    preferred_since_gen_ = my_config_gen_;
    for (auto& [uuid, peer] : peers_) peer.preferred = false;
}

bool HubHA::preferred() const {
    std::lock_guard<std::mutex> lock(mu_);
    return preferred_;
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
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &it->second.addr.sin_addr, buf, sizeof buf);
    return buf;
}

void HubHA::note_peer(const std::string& uuid, bool leader, uint32_t gen, const sockaddr_in& addr, bool preferred) {
    if (uuid.empty() || uuid == my_uuid_) return;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    Peer& p = peers_[uuid];
    p.addr = addr;
    p.leader = leader;
    p.config_gen = gen;
    p.preferred = preferred;
    p.last_seen = now;
    // The hub pinned later carries the higher generation: the older pin gives way.
    if (preferred && preferred_ && preferred_since_gen_ < gen) preferred_ = false;
}

std::vector<sockaddr_in> HubHA::peer_addrs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<sockaddr_in> out;
    out.reserve(peers_.size());
    for (const auto& [uuid, peer] : peers_) out.push_back(peer.addr);
    return out;
}

}  // namespace ks
