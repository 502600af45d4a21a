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

// A node heard on loopback and on a real address keeps the real one: its loopback reports come
// from the same node, and the real address is the one that reaches it from anywhere.
bool takes_address(const EndpointRecord& r, const std::string& ip) {
    return r.ip.empty() || !is_loopback_ip(ip) || is_loopback_ip(r.ip);
}

}  // namespace

std::optional<EndpointRecord> HubInventory::upsert_register(const KSHubRegisterBody& body, const std::string& ip,
                                                            uint16_t port) {
    if (pack_uuid(body.uuid) == KSPackedUuid{}) return std::nullopt;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    if (!has_room_locked(body.uuid, now)) return std::nullopt;
    EndpointRecord& r = records_[body.uuid];
    if (!r.uuid.empty()) {
        if (!r.ip.empty() && r.ip != ip && !is_loopback_ip(r.ip) && !is_loopback_ip(ip)) {
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s now registering from %s \xE2\x80\x94 was %s. If two machines are "
                         "reporting with this UUID, delete kestrune_id on one of them and let it regenerate.\n",
                         body.uuid.c_str(), ip.c_str(), r.ip.c_str());
        }
    } else {
        r.uuid = body.uuid;
        r.first_seen = now;
    }
    r.role = body.role;
    r.hostname = body.hostname;
    r.name = body.name;
    if (takes_address(r, ip)) {
        r.ip = ip;
        r.push_port = port;
    }
    r.node_port = body.node_port;
    r.aac = body.aac_available;
    r.fs_port = body.fs_port;
    r.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
    return r;
}

bool HubInventory::has_room_locked(const std::string& uuid, int64_t now) {
    if (records_.size() < kMaxNodes || records_.count(uuid) != 0) return true;
    ++turned_away_;
    if (full_reported_ && (now - full_reported_ns_) / 1'000'000 < kFullReportEveryMs) return false;
    std::fprintf(stderr,
                 "[hub] the node table is full (%zu nodes); new UUIDs ignored since the last report: %llu; the "
                 "nodes already known keep working\n",
                 kMaxNodes, static_cast<unsigned long long>(turned_away_));
    full_reported_ = true;
    full_reported_ns_ = now;
    turned_away_ = 0;
    return false;
}

void HubInventory::update_status(const KSHubStatusBody& s, const std::string& ip, uint16_t port) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(s.uuid);
    if (it == records_.end()) return;
    EndpointRecord& r = it->second;
    if (!r.ip.empty() && r.ip != ip && !is_loopback_ip(r.ip) && !is_loopback_ip(ip)) {
        if (!(r.uuid_collision && r.uuid_collision_other_ip == r.ip)) {
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s status now arriving from %s \xE2\x80\x94 was %s. Two endpoints are "
                         "sharing this identity. Delete kestrune_id_<role> on one of them and let it regenerate.\n",
                         s.uuid.c_str(), ip.c_str(), r.ip.c_str());
            r.uuid_collision = true;
            r.uuid_collision_other_ip = r.ip;
        }
    }
    if (takes_address(r, ip)) r.ip = ip;
    r.push_port = port;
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
    r.selected_device_index = s.selected_device == hub_wire::status::no_device ? -1 : s.selected_device;
    r.muted = s.muted;
    r.device_lost = s.device_lost;
    r.gain = s.gain;
    r.gain_reported = s.gain != 0;
    r.last_seen = now;
    changes_.fetch_add(1, std::memory_order_release);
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
