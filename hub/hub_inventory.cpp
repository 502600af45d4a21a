/*
 * Keeps the hub's table of nodes, keyed by UUID, behind one mutex. Registers create or refresh
 * records; when the table is full, the record heard least recently among those neither reporting
 * nor routed is given up. Statuses refresh a record and move its address once the held address has
 * gone quiet. Datagrams from a second address are tracked as a contender, so two endpoints on one
 * identity are flagged only when both speak at once. Every change stamps the record with the
 * table's new change count, so readers can bring their copies up to date (changes_since), and the
 * reaper thread's passes remove or mark nodes that fell silent.
 */
#include "hub/hub_inventory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace ks {

// Whole milliseconds, truncated: with ms = 60000, 60000.9 ms of silence is not yet stale, and
// 60001 ms is.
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
// Only a search that found no candidate is throttled: a later one within 100 ms is skipped and the
// new UUID is ignored.
constexpr int64_t kSearchAgainMs = 100;

// A record that never sent a status (last_status 0) never counts as reporting, so a register alone
// does not protect its place.
bool is_reporting(const EndpointRecord& r, int64_t now) {
    return r.last_status != 0 && (now - r.last_status) / 1'000'000 <= HubInventory::kReportingMs;
}

// How long the contender may have been silent for a datagram from the record's own address to
// find both heard at once; beyond it the collision has ended.
constexpr int64_t kContenderHeardMs = HubInventory::kAddressHoldMs;

// Inclusive: heard exactly `ms` ago still counts as heard within.
bool heard_within(int64_t heard, int64_t now, int64_t ms) { return (now - heard) / 1'000'000 <= ms; }

}  // namespace

// The contender's start time resets only when a different address contends; one that keeps
// speaking keeps its first time, so a later word from the record's own address finds it.
void HubInventory::note_contender_locked(EndpointRecord& r, const std::string& ip, int64_t now) {
    if (r.contender_ip != ip) {
        r.contender_ip = ip;
        r.contender_since = now;
    }
    r.contender_heard = now;
    // The record's own address spoke after this one was first heard: both run.
    if (r.address_heard > r.contender_since) flag_collision_locked(r);
}

// A contender heard within the hold, while the own address speaks now, means both run at once.
void HubInventory::note_own_address_locked(EndpointRecord& r, int64_t now) {
    r.address_heard = now;
    if (!r.contender_ip.empty() && heard_within(r.contender_heard, now, kContenderHeardMs)) flag_collision_locked(r);
}

// A second call for the same contender is silent; a different contender warns again and moves the
// flag to it.
void HubInventory::flag_collision_locked(EndpointRecord& r) {
    if (r.uuid_collision && r.uuid_collision_other_ip == r.contender_ip) return;
    std::fprintf(stderr,
                 "[hub] WARNING: UUID %s reports from %s and from %s at once: what comes from %s is ignored. Two "
                 "endpoints may be sharing this identity; delete kestrune_id_<role> on one of them and let it "
                 "regenerate.\n",
                 r.uuid.c_str(), r.ip.c_str(), r.contender_ip.c_str(), r.contender_ip.c_str());
    r.uuid_collision = true;
    r.uuid_collision_other_ip = r.contender_ip;
    count_change_locked(r);
}

// The contender is forgotten even when no collision was flagged; only a flagged one is said and
// counted as a change.
void HubInventory::end_collision_locked(EndpointRecord& r, const char* why) {
    if (r.uuid_collision) {
        std::fprintf(stderr, "[hub] UUID %s: the collision with %s has ended (%s); it reports from %s alone.\n",
                     r.uuid.c_str(), r.uuid_collision_other_ip.c_str(), why, r.ip.c_str());
        r.uuid_collision = false;
        r.uuid_collision_other_ip.clear();
        count_change_locked(r);
    }
    r.contender_ip.clear();
    r.contender_since = 0;
    r.contender_heard = 0;
}

namespace {

// Whether the address a record holds has been silent for the hold: another may then take it.
bool address_silent(const EndpointRecord& r, int64_t now) {
    // Strictly more than the hold: 500 ms of silence is not yet enough.
    return (now - r.address_heard) / 1'000'000 > HubInventory::kAddressHoldMs;
}

// Rebuilds the register from the record, so it can be kept as previous_register when a status
// moves the record away.
KSHubRegisterBody register_of(const EndpointRecord& r) {
    KSHubRegisterBody body;
    body.uuid = r.uuid;
    body.role = r.role;
    body.hostname = r.hostname;
    body.name = r.name;
    body.node_port = r.node_port;
    body.aac_available = r.aac;
    body.fs_port = r.fs_port;
    return body;
}

// Leaves ip and push_port to the caller; marks the record's fields as those registered at its
// address.
void take_register(EndpointRecord& r, const KSHubRegisterBody& body) {
    r.registered_at_ip = true;
    r.role = body.role;
    r.hostname = body.hostname;
    r.name = body.name;
    r.node_port = body.node_port;
    r.aac = body.aac_available;
    r.fs_port = body.fs_port;
}

}  // namespace

std::optional<EndpointRecord> HubInventory::upsert_register(const KSHubRegisterBody& body, const std::string& ip,
                                                            uint16_t port, const Routed& routed) {
    if (pack_uuid(body.uuid) == KSPackedUuid{}) return std::nullopt;
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(body.uuid);
    // A place is made, or refused, before the record exists, so the table never grows past
    // kMaxNodes.
    if (it == records_.end()) {
        if (!has_room_locked(body.uuid, now, routed)) return std::nullopt;
        it = records_.emplace(body.uuid, EndpointRecord{}).first;
        it->second.uuid = body.uuid;
        it->second.first_seen = now;
    } else if (!it->second.ip.empty() && it->second.ip != ip) {
        EndpointRecord& r = it->second;
        // Held either way: should the node's own address speak again, its next status drops it.
        if (!address_silent(r, now)) note_contender_locked(r, ip, now);
        r.held_register = EndpointRecord::AddressRegister{body, ip};
        return std::nullopt;
    }
    EndpointRecord& r = it->second;
    take_register(r, body);
    r.ip = ip;
    r.push_port = port;
    note_own_address_locked(r, now);
    r.last_seen = now;
    count_change_locked(r);
    return r;
}

// fetch_add returns the old count: with the table at 41, the record gets 42 and changes() then
// reads 42. Release pairs with changes()'s acquire.
void HubInventory::count_change_locked(EndpointRecord& r) {
    r.changed = changes_.fetch_add(1, std::memory_order_release) + 1;
}

// A known UUID needs no place, even in a full table.
bool HubInventory::full_for(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size() >= kMaxNodes && records_.count(uuid) == 0;
}

// Runs at most twice: first the cached candidates, then one fresh search whose results are drained
// on the second pass. A record erased or heard since its search is skipped.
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
        // Pairs sort by last-seen time, then UUID; of 1000 candidates the 256 oldest stay, and
        // reversing puts the oldest at the back, taken first.
        std::partial_sort(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(keep), places_.end());
        places_.resize(keep);
        std::reverse(places_.begin(), places_.end());
        // A search that found some is not throttled; its time stays only when it found none.
        if (!places_.empty()) places_searched_ns_ = 0;
    }
}

// The first full table is always said; after that at most once per kFullReportEveryMs, with the
// counts since the last line, the current one included.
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

// The replaced record is erased before the caller emplaces the new one, so the size stays at
// kMaxNodes.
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

StatusTaken HubInventory::update_status(const KSHubStatusBody& s, const std::string& ip, uint16_t port) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(s.uuid);
    if (it == records_.end()) return StatusTaken::unknown;
    EndpointRecord& r = it->second;
    // Taken before any change, to tell a first confirmation from a repeat.
    const bool was_confirmed = address_confirmed(r);
    bool moved = false;
    if (!r.ip.empty() && r.ip != ip) {
        // An address that only registered has no reports to keep.
        if (r.last_status != 0 && !address_silent(r, now)) {
            note_contender_locked(r, ip, now);
            return StatusTaken::refused;
        }
        if (!is_loopback_ip(r.ip) && !is_loopback_ip(ip))
            std::fprintf(stderr,
                         "[hub] WARNING: UUID %s now reports from %s \xE2\x80\x94 was %s. If two machines are "
                         "reporting with this UUID, delete kestrune_id_<role> on one of them and let it regenerate.\n",
                         r.uuid.c_str(), ip.c_str(), r.ip.c_str());
        // The register of the address left is taken before take_register overwrites the fields; a
        // held or previous register from the new address then restores ports and name, and
        // registered_at_ip stays false when there is none.
        std::optional<EndpointRecord::AddressRegister> left;
        if (r.registered_at_ip) left = EndpointRecord::AddressRegister{register_of(r), r.ip};
        r.registered_at_ip = false;
        if (r.held_register && r.held_register->ip == ip) take_register(r, r.held_register->body);
        else if (r.previous_register && r.previous_register->ip == ip) take_register(r, r.previous_register->body);
        r.previous_register = std::move(left);
        moved = true;
    }
    // The node reports from here: a register held from anywhere else was not its own.
    r.held_register.reset();
    const std::string left_ip = std::exchange(r.ip, ip);
    // The address left has fallen silent: the one that contended with it is the node's own now.
    if (moved && r.contender_ip == ip) end_collision_locked(r, (left_ip + " fell silent").c_str());
    r.push_port = port;
    note_own_address_locked(r, now);
    r.last_status = now;
    r.silent = false;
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
    // A nonzero gain counts as reported even when the flag is clear.
    r.gain_reported = s.gain_reported || s.gain != 0;
    r.last_seen = now;
    count_change_locked(r);
    // Example: registered at A, first status from A gives address_confirmed, the next ones taken;
    // a status that moved the record gives address_confirmed again, or register_wanted when no
    // register from there is known.
    if (!r.registered_at_ip) return StatusTaken::register_wanted;
    return was_confirmed && !moved ? StatusTaken::taken : StatusTaken::address_confirmed;
}

void HubInventory::update_devices(const std::string& uuid, std::vector<EndpointRecord::DeviceEntry> devices,
                                  int selected) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.devices = std::move(devices);
    // A negative index keeps the selection the last status set.
    if (selected >= 0) it->second.selected_device_index = selected;
    it->second.last_seen = now;
    count_change_locked(it->second);
}

void HubInventory::update_sources(const std::string& uuid, std::vector<EndpointRecord::SourceEntry> sources) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.sources = std::move(sources);
    it->second.last_seen = now;
    count_change_locked(it->second);
}

void HubInventory::update_channels(const std::string& uuid, std::vector<EndpointRecord::ChannelEntry> channels) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return;
    it->second.channels_detail = std::move(channels);
    it->second.last_seen = now;
    count_change_locked(it->second);
}

void HubInventory::note_applied(const std::string& uuid, const AppliedState& state) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    // Nodes repeat their state with every status, so an unchanged state is no change and readers
    // do not rebuild.
    if (it == records_.end() || it->second.applied == state) return;
    it->second.applied = state;
    count_change_locked(it->second);
}

bool HubInventory::find(const std::string& uuid, EndpointRecord* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(uuid);
    if (it == records_.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
}

namespace {

// The order of `snapshot`: senders first, then by name (records of one name in UUID order).
bool listed_before(uint8_t role_a, const std::string& name_a, uint8_t role_b, const std::string& name_b) {
    // Ties keep their input order, which is the map's UUID order, as both callers use stable_sort.
    if (role_a != role_b) return role_a < role_b;
    return name_a < name_b;
}

}  // namespace

std::vector<EndpointRecord> HubInventory::snapshot() const {
    std::vector<EndpointRecord> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        out.reserve(records_.size());
        for (const auto& [uuid, r] : records_) out.push_back(r);
    }
    // Sorted after the lock is released, so the copy alone holds up writers.
    std::stable_sort(out.begin(), out.end(), [](const EndpointRecord& a, const EndpointRecord& b) {
        return listed_before(a.role, a.name, b.role, b.name);
    });
    return out;
}

HubInventory::Changes HubInventory::changes_since(
    const std::vector<std::pair<std::string_view, uint64_t>>& held) const {
    struct Key {
        uint8_t role;
        std::string name;
    };
    std::vector<Key> keys;
    Changes out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        keys.reserve(records_.size());
        out.held_index.reserve(records_.size());
        size_t h = 0;  // both in UUID order: one walk through the two
        for (const auto& [uuid, r] : records_) {
            while (h < held.size() && held[h].first < uuid) ++h;
            const bool holds = h < held.size() && held[h].first == uuid && held[h].second == r.changed;
            out.held_index.push_back(holds ? h : Changes::kCopied);
            if (!holds) out.records.push_back(r);
            keys.push_back({r.role, r.name});
        }
    }
    out.order.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) out.order[i] = i;
    std::stable_sort(out.order.begin(), out.order.end(), [&keys](size_t a, size_t b) {
        return listed_before(keys[a].role, keys[a].name, keys[b].role, keys[b].name);
    });
    return out;
}

std::vector<HubInventory::NodeRecordings> HubInventory::recordings() const {
    std::vector<NodeRecordings> out;
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(records_.size());
    for (const auto& [uuid, r] : records_)
        out.push_back({uuid, r.role, r.last_status, r.recordings, r.more_recordings, r.record_failures});
    return out;
}

// One count for all removals together; readers see the table's count rise without any record
// stamped.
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

size_t HubInventory::note_silent_nodes() {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mu_);
    size_t marked = 0;
    for (auto& [uuid, r] : records_) {
        // Runs on every record, also one that never reported, before the silent check skips it.
        if (!r.contender_ip.empty() && !heard_within(r.contender_heard, now, kContenderHeardMs))
            end_collision_locked(r, (r.contender_ip + " fell silent").c_str());
        // Only a record that once sent a status can turn silent; a record already marked is not
        // counted again.
        if (r.silent || r.last_status == 0 || is_reporting(r, now)) continue;
        r.silent = true;
        count_change_locked(r);  // its kept text of the status shows it reporting until rebuilt
        ++marked;
    }
    return marked;
}

size_t HubInventory::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

void run_inventory_reaper(HubInventory& inventory, const std::atomic<bool>& running) {
    for (;;) {
        // Sleeps in 100 ms steps so a cleared flag is noticed quickly; one more reap and mark
        // follow before returning.
        for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inventory.reap();
        inventory.note_silent_nodes();
        if (!running.load()) return;
    }
}

}  // namespace ks
