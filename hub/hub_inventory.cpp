#include "hub/hub_inventory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace ks {

bool is_stale(const EndpointRecord& record, int64_t ms, int64_t now_ns) {
    return (now_ns - record.last_seen) / 1000000 > ms;
}

bool is_stale(const EndpointRecord& record, int64_t ms) { return is_stale(record, ms, steady_now_ns()); }

bool is_loopback_ip(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1" || ip.rfind("127.", 0) == 0; }

HubInventory::HubInventory(int64_t reap_timeout_ms, Clock clock)
    : reap_timeout_ms_(reap_timeout_ms), clock_(std::move(clock)) {}

namespace {

// How many places to give up are looked for at once, and how soon a search that found none may
// be made again.
constexpr size_t kPlacesPerSearch = 256;
constexpr int64_t kSearchAgainMs = 100;

bool is_reporting(const EndpointRecord& r, int64_t now) {
    return r.last_status != 0 && (now - r.last_status) / 1'000'000 <= HubInventory::kReportingMs;
}

}  // namespace

bool HubInventory::speaks_for_locked(EndpointRecord& r, const std::string& ip, int64_t now, const char* what) {
    if (r.ip.empty() || r.ip == ip) return true;
    const bool both_real = !is_loopback_ip(r.ip) && !is_loopback_ip(ip);
    if ((now - r.address_heard) / 1'000'000 > kAddressHoldMs) {
        if (both_real)
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s now %s from %s \xE2\x80\x94 was %s. If two machines are reporting "
                         "with this UUID, delete kestrune_id_<role> on one of them and let it regenerate.\n",
                         r.uuid.c_str(), what, ip.c_str(), r.ip.c_str());
        r.last_status = 0;  // the new address has not reported yet
        return true;
    }
    if (!(r.uuid_collision && r.uuid_collision_other_ip == ip)) {
        std::fprintf(stderr,
                     "[hub] WARNING: UUID %s %s from %s while it reports from %s: ignored. Two endpoints may be "
                     "sharing this identity; delete kestrune_id_<role> on one of them and let it regenerate.\n",
                     r.uuid.c_str(), what, ip.c_str(), r.ip.c_str());
        r.uuid_collision = true;
        r.uuid_collision_other_ip = ip;
    }
    return false;
}

std::optional<EndpointRecord> HubInventory::upsert_register(const KSHubRegisterBody& body, const std::string& ip,
                                                            uint16_t port, const Routed& routed) {
    if (pack_uuid(body.uuid) == KSPackedUuid{}) return std::nullopt;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(body.uuid);
    if (it == records_.end()) {
        if (!has_room_locked(body.uuid, now, routed)) return std::nullopt;
        it = records_.emplace(body.uuid, EndpointRecord{}).first;
        it->second.uuid = body.uuid;
        it->second.first_seen = now;
    } else if (!speaks_for_locked(it->second, ip, now, "registering")) {
        return std::nullopt;
    }
    EndpointRecord& r = it->second;
    r.role = body.role;
    r.hostname = body.hostname;
    r.name = body.name;
    r.ip = ip;
    r.push_port = port;
    r.address_heard = now;
    r.node_port = body.node_port;
    r.aac = body.aac_available;
    r.fs_port = body.fs_port;
    r.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
    return r;
}

bool HubInventory::full_for(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size() >= kMaxNodes && records_.count(uuid) == 0;
}

std::map<std::string, EndpointRecord>::iterator HubInventory::take_place_locked(int64_t now, const Routed& routed) {
    for (bool searched = false;; searched = true) {
        while (!places_.empty()) {
            const auto [heard, uuid] = places_.back();
            places_.pop_back();
            auto it = records_.find(uuid);
            // Heard again since the search: it may report now; the next search judges it anew.
            if (it != records_.end() && it->second.last_seen == heard) return it;
        }
        if (searched || (places_searched_ns_ != 0 && (now - places_searched_ns_) / 1'000'000 < kSearchAgainMs))
            return records_.end();
        places_searched_ns_ = now;
        for (const auto& [uuid, r] : records_)
            if (!is_reporting(r, now) && !(routed && routed(uuid))) places_.emplace_back(r.last_seen, uuid);
        // The least recently heard at the back, where they are taken from.
        const size_t keep = std::min(places_.size(), kPlacesPerSearch);
        std::partial_sort(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(keep), places_.end());
        places_.resize(keep);
        std::reverse(places_.begin(), places_.end());
        if (!places_.empty()) places_searched_ns_ = 0;
    }
}

void HubInventory::report_full_locked(int64_t now) {
    if (full_reported_ && (now - full_reported_ns_) / 1'000'000 < kFullReportEveryMs) return;
    std::fprintf(stderr,
                 "[hub] the node table is full (%zu nodes); since the last report %llu new UUIDs took the place of "
                 "nodes that neither report nor are routed, %llu were ignored; nodes that report or that a route "
                 "names keep their place\n",
                 kMaxNodes, static_cast<unsigned long long>(replaced_), static_cast<unsigned long long>(turned_away_));
    full_reported_ = true;
    full_reported_ns_ = now;
    turned_away_ = 0;
    replaced_ = 0;
}

bool HubInventory::has_room_locked(const std::string& uuid, int64_t now, const Routed& routed) {
    if (records_.size() < kMaxNodes || records_.count(uuid) != 0) return true;
    auto place = take_place_locked(now, routed);
    const bool made = place != records_.end();
    if (made) {
        records_.erase(place);
        ++replaced_;
    } else {
        ++turned_away_;
    }
    report_full_locked(now);
    return made;
}

bool HubInventory::reports_from(const std::string& uuid, const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    return it != records_.end() && it->second.ip == ip;
}

bool HubInventory::update_status(const KSHubStatusBody& s, const std::string& ip, uint16_t port) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(s.uuid);
    if (it == records_.end()) return false;
    EndpointRecord& r = it->second;
    if (!speaks_for_locked(r, ip, now, "status arriving")) return false;
    r.ip = ip;
    r.push_port = port;
    r.address_heard = now;
    r.last_status = now;
    r.role = s.role;
    r.state = s.state;
    r.sample_rate = s.sample_rate;
    r.channels = s.channels;
    r.peer_ip = s.peer_ip;
    r.peer_port = s.peer_port;
    r.peak_l = static_cast<float>(level_from_wire(s.peak_l));
    r.peak_r = static_cast<float>(level_from_wire(s.peak_r));
    r.packets_rx = s.packets_rx;
    r.packets_lost = s.packets_lost;
    r.free_disk_bytes = s.free_disk_bytes;
    r.record_failures = s.record_failures;
    r.recordings = s.recordings;
    r.more_recordings = s.more_recordings;
    r.selected_device_index = s.selected_device == hub_wire::status::no_device ? -1 : s.selected_device;
    r.muted = s.muted;
    r.device_lost = s.device_lost;
    r.gain = s.gain;
    r.gain_reported = s.gain_reported || s.gain != 0;
    r.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
    return true;
}

void HubInventory::update_devices(const std::string& uuid, std::vector<EndpointRecord::DeviceEntry> devices,
                                  int selected) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.devices = std::move(devices);
    if (selected >= 0) it->second.selected_device_index = selected;
    it->second.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
}

void HubInventory::update_sources(const std::string& uuid, std::vector<EndpointRecord::SourceEntry> sources) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.sources = std::move(sources);
    it->second.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
}

void HubInventory::update_channels(const std::string& uuid, std::vector<EndpointRecord::ChannelEntry> channels) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.channels_detail = std::move(channels);
    it->second.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
}

bool HubInventory::find(const std::string& uuid, EndpointRecord* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
}

std::vector<EndpointRecord> HubInventory::snapshot() const {
    std::vector<EndpointRecord> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        out.reserve(records_.size());
        for (const auto& [uuid, r] : records_) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const EndpointRecord& a, const EndpointRecord& b) {
        if (a.role != b.role) return a.role < b.role;
        return a.name < b.name;
    });
    return out;
}

std::vector<HubInventory::NodeRecordings> HubInventory::recordings() const {
    std::vector<NodeRecordings> out;
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(records_.size());
    for (const auto& [uuid, r] : records_) out.push_back({uuid, r.last_status, r.recordings, r.more_recordings});
    return out;
}

size_t HubInventory::reap() {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    size_t removed = 0;
    for (auto it = records_.begin(); it != records_.end();) {
        if (is_stale(it->second, reap_timeout_ms_, now)) {
            it = records_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0) changes_.fetch_add(1, std::memory_order_release);
    return removed;
}

size_t HubInventory::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

void run_inventory_reaper(HubInventory& inventory, const std::atomic<bool>& running) {
    for (;;) {
        for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inventory.reap();
        if (!running.load()) return;
    }
}

}  // namespace ks
