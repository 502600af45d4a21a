// Queries and record-by-record changes of the configuration store.
#include "hub/hub_config.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/node/identity.h"
#include "hub/chain_key.h"
#include "hub/store_bounds.h"

namespace ks {

std::mutex g_save_mu;

bool is_valid_uuid(const std::string& text) { return is_valid_uuid_text(text); }

// Every id other than a UUID that a canvas item may go by: record nodes, floating effect nodes and
// the nodes of each route's effect chains. Being a set, an id found in two places is held once.
std::set<std::string> canvas_item_ids(const std::vector<Route>& routes, const std::vector<EffectNode>& floating_fx,
                                      const std::vector<HubConfig::RecordNode>& record_nodes) {
    std::set<std::string> ids;
    for (const HubConfig::RecordNode& node : record_nodes) ids.insert(node.node_id);
    for (const EffectNode& node : floating_fx) ids.insert(node.node_id);
    for (const Route& route : routes)
        for (const auto& [key, chain] : route.effect_chains)
            for (const EffectNode& node : chain.nodes) ids.insert(node.node_id);
    return ids;
}

// The key a canvas position is kept under, or nothing when it may not be kept. Length is checked
// first, against kMaxNodeIdBytes. A UUID passes in its canonical_uuid form, so an upper-case UUID
// key is stored lower-cased. Any other key must be exactly the id of a current canvas item.
std::optional<std::string> layout_key(const std::string& key, const std::set<std::string>& items) {
    if (key.size() > kMaxNodeIdBytes) return std::nullopt;
    if (std::optional<std::string> node = canonical_uuid(key)) return node;
    if (items.count(key) != 0) return key;
    return std::nullopt;
}

// Only the letters A to F are lowered, which covers every hex digit. The lowered copy is returned,
// so two spellings of one UUID give one key.
std::optional<std::string> canonical_uuid(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!is_valid_uuid(lower) || lower == "00000000-0000-0000-0000-000000000000") return std::nullopt;
    return lower;
}

// Each coordinate must be finite, so NaN and infinities fail, and at most kCanvasLimit from zero
// either way; the bound itself passes.
bool canvas_position_ok(double x, double y) {
    auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= kCanvasLimit; };
    return ok(x) && ok(y);
}

namespace {

using Lock = std::lock_guard<std::mutex>;

// The pointer is into `list` itself: null when nothing matches, and stale once `list` grows or
// shrinks.
template <typename T, typename Pred>
T* find_first(std::vector<T>& list, Pred pred) {
    auto it = std::find_if(list.begin(), list.end(), pred);
    return it == list.end() ? nullptr : &*it;
}

// Removes every element matching `pred`, keeping the order of the rest; how many went.
template <typename T, typename Pred>
size_t remove_all(std::vector<T>& list, Pred pred) {
    auto tail = std::remove_if(list.begin(), list.end(), pred);
    // remove_if has packed the kept elements before `tail`; what lies from `tail` to the end is
    // what erase drops, and its length is the count.
    size_t removed = static_cast<size_t>(list.end() - tail);
    list.erase(tail, list.end());
    return removed;
}

// The same on a section, changed only when an element matches.
template <typename T, typename Pred>
size_t remove_all(CopyOnWrite<std::vector<T>>& list, Pred pred) {
    // Checked read-only first, so edit() is never called on a section in which nothing matches.
    if (std::none_of(list->begin(), list->end(), pred)) return 0;
    return remove_all(list.edit(), pred);
}

// Callers pass the vector that edit() returned, so the route found is one they may change; null
// when the receiver has none.
Route* route_of(std::vector<Route>& routes, const std::string& receiver_uuid) {
    return find_first(routes, [&](const Route& r) { return r.receiver_uuid == receiver_uuid; });
}

}  // namespace

// ---- Content: reads

const Route* HubConfig::Content::find_route(const std::string& receiver_uuid) const {
    // A linear scan in store order; the first route of that receiver wins, and the pointer is into
    // *routes_, for reading only.
    for (const Route& r : *routes_)
        if (r.receiver_uuid == receiver_uuid) return &r;
    return nullptr;
}

// Returns a copy of the chain. It is an empty chain both when the receiver has no route and when
// its route holds nothing under chain_key.
EffectChain HubConfig::Content::effect_chain(const std::string& receiver_uuid, const std::string& chain_key) const {
    const Route* r = find_route(receiver_uuid);
    if (r == nullptr) return EffectChain{};
    auto it = r->effect_chains.find(chain_key);
    return it == r->effect_chains.end() ? EffectChain{} : it->second;
}

std::set<std::string> HubConfig::Content::canvas_items() const {
    return canvas_item_ids(*routes_, *floating_fx_, *record_nodes_);
}

// The counter stops at its largest value: wrapping back to a small one would make this hub's
// configuration look the oldest of all.
void HubConfig::Content::bump_generation() {
    if (generation_ != std::numeric_limits<uint32_t>::max()) ++generation_;
}

// Every counted change ends here: the generation moves up, replica_of_ is dropped and changes_ is
// counted. It stamps no edit time; edited() adds that on top.
void HubConfig::Content::bump() {
    bump_generation();
    replica_of_.reset();  // an edit of this hub's own: what it holds is no longer only the leader's
    ++changes_;
}

// Example: with the clock at 5000 ms and edited_at_ at 7000, the result is 7001; with the clock at
// 9000 it is 9000. With a clock before the epoch, now counts as 0, and edited_at_ + 1 or 2 wins.
uint64_t HubConfig::Content::next_edit_time() const {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Never back, however the clock was set: this hub's later edit is the later one. 0 and 1 say
    // something else (see edited_at).
    return std::max({static_cast<uint64_t>(std::max<int64_t>(now.count(), 0)), edited_at_ + 1, uint64_t{2}});
}

// Finishes one edit: counts it through bump(), moves edited_at_ to the edit's moment (edit_moment_
// when set, else the clock), then stamps in its section's table each entry that touch() queued
// since the last call.
void HubConfig::Content::edited() {
    bump();
    const uint64_t at = edit_moment_ ? *edit_moment_ : next_edit_time();
    // With max, an edit_moment_ older than edits already held never takes the document's time
    // back.
    edited_at_ = std::max(edited_at_, at);
    if (touched_.empty()) return;
    for (Touched& t : touched_) {
        const size_t section = operator_section_index(t.section);
        // A section that is not an operator section has no table (its index comes back as the
        // size), so it keeps no entry times.
        if (section == edit_times_.size()) continue;
        std::map<std::string, uint64_t>& times = edit_times_[section].edit();
        uint64_t& kept = times[std::move(t.entry)];
        // An entry with its own moment keeps the later of that and what it held; for example, held
        // 9000 and made 8000 stays 9000. An entry without one takes the edit's moment outright.
        kept = t.made_ms ? std::max(kept, *t.made_ms) : at;
        bound_entry_times(times);
    }
    touched_.clear();
}

// Only queues the entry: nothing is stamped until edited() runs, so each touch must be followed by
// edited() in the same change.
void HubConfig::Content::touch(const std::string& section, std::string entry, std::optional<uint64_t> made_ms) {
    touched_.push_back({section, std::move(entry), made_ms});
}

// 0 means never stamped: an unknown section or entry.
uint64_t HubConfig::Content::entry_edited_at(const std::string& section, const std::string& entry) const {
    const size_t index = operator_section_index(section);
    if (index == edit_times_.size()) return 0;
    auto it = edit_times_[index]->find(entry);
    return it == edit_times_[index]->end() ? 0 : it->second;
}

// Sections without entries are left out, so the map names only sections that hold times.
EntryTimes HubConfig::Content::edit_times() const {
    EntryTimes times;
    for (size_t i = 0; i < edit_times_.size(); ++i)
        if (!edit_times_[i]->empty()) times[kOperatorSections[i]] = *edit_times_[i];
    return times;
}

// Replaces every section: a section that `times` does not name is emptied, not kept.
void HubConfig::Content::set_edit_times(const EntryTimes& times) {
    for (size_t i = 0; i < edit_times_.size(); ++i) {
        auto it = times.find(kOperatorSections[i]);
        edit_times_[i] = it == times.end() ? std::map<std::string, uint64_t>() : it->second;
    }
}

// 0 and 1 are never stamped, since next_edit_time starts at 2. 1 says the store holds routes,
// labels, positions, levels, floating effects, record profiles or record nodes whose edit time is
// unknown; 0 says it holds none of these.
uint64_t HubConfig::Content::edited_at() const {
    if (edited_at_ != 0) return edited_at_;
    const bool holds_edits = !routes_->empty() || !labels_->empty() || !layout_->empty() || !node_levels_->empty() ||
                             !floating_fx_->empty() || !record_profiles_->empty() || !record_nodes_->empty();
    return holds_edits ? 1 : 0;
}

// ---- Content: routes, taps, chains, labels, layout, levels

void HubConfig::Content::put_route(const Route& route) {
    // Replaces the receiver's whole route, or appends it at the end of store order. Positions of
    // chain nodes that the old route had and the new one lacks are dropped in the same edit.
    std::vector<Route>& routes = routes_.edit();
    if (Route* old = route_of(routes, route.receiver_uuid)) *old = route;
    else routes.push_back(route);
    touch("routes", route.receiver_uuid);
    drop_gone_positions();
    edited();
}

bool HubConfig::Content::remove_route(const std::string& receiver_uuid) {
    const Route* route = find_route(receiver_uuid);
    if (route == nullptr) return false;
    // The pointer from find_route reads *routes_. It is turned into an index before edit(), so the
    // erase lands in the vector that edit() returns.
    const auto index = route - routes_->data();
    std::vector<Route>& routes = routes_.edit();
    routes.erase(routes.begin() + index);
    touch("routes", receiver_uuid);
    drop_gone_positions();
    edited();
    return true;
}

// Changes nothing when the receiver has no route (none is made for a name) or the name is the
// same. It stamps no edit and touches no entry.
void HubConfig::Content::touch_receiver_name(const std::string& receiver_uuid, const std::string& name) {
    const Route* route = find_route(receiver_uuid);
    if (route == nullptr || route->receiver_name == name) return;
    route_of(routes_.edit(), receiver_uuid)->receiver_name = name;
    ++changes_;  // the document changed, not the generation
}

// Returns false, with nothing changed, when the route already holds that exact tap; a receiver
// without a route gets a new one holding just the tap.
bool HubConfig::Content::add_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                                 int32_t out_channel) {
    ChannelTap tap{sender_uuid, channel, out_channel};
    if (const Route* held = find_route(receiver_uuid);
        held != nullptr && std::find(held->taps.begin(), held->taps.end(), tap) != held->taps.end())
        return false;
    std::vector<Route>& routes = routes_.edit();
    Route* r = route_of(routes, receiver_uuid);
    if (r == nullptr) {
        Route fresh;
        fresh.receiver_uuid = receiver_uuid;
        routes.push_back(std::move(fresh));
        // back() is taken after push_back, so the pointer is to the route now in the vector.
        r = &routes.back();
    }
    r->taps.push_back(tap);
    touch("routes", receiver_uuid);
    edited();
    return true;
}

bool HubConfig::Content::remove_tap(const std::string& receiver_uuid, const std::string& sender_uuid,
                                    int32_t channel, int32_t out_channel) {
    // Only a missing route returns false. The route is stamped as edited whether or not a tap
    // matched, and it stays even when its last tap goes.
    if (find_route(receiver_uuid) == nullptr) return false;
    ChannelTap tap{sender_uuid, channel, out_channel};
    remove_all(route_of(routes_.edit(), receiver_uuid)->taps, [&](const ChannelTap& t) { return t == tap; });
    touch("routes", receiver_uuid);
    edited();
    return true;
}

// A chain without nodes erases the key, and for a receiver without a route it makes none. A chain
// with nodes replaces the key or makes the route. The route entry is stamped and an edit counted
// in every case.
void HubConfig::Content::set_effect_chain(const std::string& receiver_uuid, const std::string& chain_key,
                                          const EffectChain& chain) {
    if (find_route(receiver_uuid) != nullptr) {
        Route* r = route_of(routes_.edit(), receiver_uuid);
        if (chain.nodes.empty()) r->effect_chains.erase(chain_key);
        else r->effect_chains[chain_key] = chain;
    } else if (!chain.nodes.empty()) {
        Route fresh;
        fresh.receiver_uuid = receiver_uuid;
        fresh.effect_chains[chain_key] = chain;
        routes_.edit().push_back(std::move(fresh));
    }
    touch("routes", receiver_uuid);
    drop_gone_positions();
    edited();
}

void HubConfig::Content::remove_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) {
    // edit() is called only when the chain is held, but the route entry is stamped and an edit
    // counted either way.
    if (const Route* held = find_route(receiver_uuid); held != nullptr && held->effect_chains.count(chain_key) != 0)
        route_of(routes_.edit(), receiver_uuid)->effect_chains.erase(chain_key);
    touch("routes", receiver_uuid);
    drop_gone_positions();
    edited();
}

namespace {

// Whether `table` may take `id`: it holds it already, or has room. An entry held is never given
// up for a new one: a label or a position the operator set stays however many come after it.
template <typename Table>
bool room_for(const Table& table, size_t bound, const std::string& id) {
    // Example: with a bound of 3 and a, b and c held, a is taken (its value changes) and d is
    // refused.
    return table.count(id) != 0 || table.size() < bound;
}

}  // namespace

// An empty label clears one and is never refused. A new uuid at kMaxLabels returns false before
// anything is touched.
bool HubConfig::Content::set_label(const std::string& uuid, const std::string& label) {
    if (label.empty()) {
        if (labels_->count(uuid) != 0) labels_.edit().erase(uuid);
    } else {
        if (!room_for(*labels_, kMaxLabels, uuid)) return false;
        labels_.edit()[uuid] = label;
    }
    touch("labels", uuid);
    edited();
    return true;
}

bool HubConfig::Content::set_layout(const std::string& id, double x, double y) {
    // At kMaxLayoutPositions only an id already placed may move; the id and coordinates are stored
    // as given.
    if (!room_for(*layout_, kMaxLayoutPositions, id)) return false;
    layout_.edit()[id] = Pos{x, y};
    touch("layout", id);
    edited();
    return true;
}

// Marks when the uuid was last heard even if its name is unchanged, so a node that keeps
// registering never sorts among the oldest. A changed name moves the generation only: no edit
// time, no entry time, no change count.
bool HubConfig::Content::touch_last_known_name(const std::string& uuid, const std::string& name) {
    if (uuid.empty()) return false;
    // Room is made only for a uuid not yet in the table; renaming a held one never pushes others
    // out.
    if (last_known_names_->count(uuid) == 0) make_room_for_a_name();
    name_last_seen_.edit()[uuid] = ++name_touches_;
    const auto it = last_known_names_->find(uuid);
    if (it != last_known_names_->end() && it->second == name) return false;
    last_known_names_.edit()[uuid] = name;
    // Not among the counted changes: with more nodes than the table holds, names come and go at
    // every register, and a name changes only as its node registers, which changes the inventory.
    bump_generation();
    return true;
}

// Each held node counts one entry for itself plus one per source; an empty source_uuid means the
// node's own levels. Example: with n1 and its sources a and b held (3 entries), setting n2's level
// from c adds a node and a source, making 5. That passes when the node count is below
// kMaxLevelNodes and kMaxLevelEntries is at least 5.
bool HubConfig::Content::has_room_for_level(const std::string& node_uuid, const std::string& source_uuid) const {
    const auto node = node_levels_->find(node_uuid);
    const bool new_node = node == node_levels_->end();
    const bool new_source = !source_uuid.empty() && (new_node || node->second.sources.count(source_uuid) == 0);
    // A node and source already held only change value, which never needs room.
    if (!new_node && !new_source) return true;
    if (new_node && node_levels_->size() >= kMaxLevelNodes) return false;
    if (new_source && !new_node && node->second.sources.size() >= kMaxLevelSources) return false;
    size_t entries = 0;
    for (const auto& [uuid, levels] : *node_levels_) entries += 1 + levels.sources.size();
    return entries + (new_node ? 1 : 0) + (new_source ? 1 : 0) <= kMaxLevelEntries;
}

bool HubConfig::Content::set_level(const std::string& node_uuid, const std::string& source_uuid, Level level,
                                   uint16_t value, std::optional<uint64_t> made_ms) {
    if (node_uuid.empty()) return false;
    if (!has_room_for_level(node_uuid, source_uuid)) return false;
    // Picks the field for `level`: gain, pan, or mute for anything else.
    auto slot = [&](auto& levels) -> auto& {
        return level == Level::gain ? levels.gain : level == Level::pan ? levels.pan : levels.mute;
    };
    const Levels* held = nullptr;
    if (const auto node = node_levels_->find(node_uuid); node != node_levels_->end()) {
        const auto source = node->second.sources.find(source_uuid);
        // held stays null for a new node or a source the node lacks, so a first value is written
        // whatever it is.
        held = source_uuid.empty() ? &node->second.own
                                   : source == node->second.sources.end() ? nullptr : &source->second;
    }
    // An unchanged value returns false and stamps nothing.
    if (held != nullptr && slot(*held) == value) return false;
    // operator[] makes the node, and on the next line the source, when new.
    NodeLevels& node = node_levels_.edit()[node_uuid];
    slot(source_uuid.empty() ? node.own : node.sources[source_uuid]) = value;
    // The entry is named by node, source and level name. It is stamped with the later of made_ms
    // and the held time when made_ms is given, else with the edit's moment.
    touch("node_levels", level_entry(node_uuid, source_uuid, level_name(level)), made_ms);
    edited();
    return true;
}

bool HubConfig::Content::touch_sender_address(const std::string& sender_uuid, const SenderAddress& address) {
    // An empty uuid, an empty ip or port 0 is ignored, as is an address already held.
    if (sender_uuid.empty() || address.ip.empty() || address.port == 0) return false;
    auto it = sender_addresses_->find(sender_uuid);
    if (it != sender_addresses_->end() && it->second == address) return false;
    if (it == sender_addresses_->end() && sender_addresses_->size() >= kMaxLastKnownNames) {
        // Anyone may register: at the bound, only the addresses of senders the configuration
        // names are kept; the others come back with their senders' next registers.
        const std::set<std::string> used = referenced_uuids();
        // Only senders that referenced_uuids names survive the sweep; if they alone fill the
        // table, the new sender is not stored.
        std::erase_if(sender_addresses_.edit(), [&](const auto& entry) { return used.count(entry.first) == 0; });
        if (sender_addresses_->size() >= kMaxLastKnownNames) return false;
    }
    sender_addresses_.edit()[sender_uuid] = address;
    bump_generation();
    // The generation moves for any stored address, but the result is true only when the
    // configuration references the sender.
    return referenced_uuids().count(sender_uuid) != 0;
}

// A record or effect node that goes takes its canvas position with it: a position kept for an id
// that names nothing would stay in the file and be left out, and copied, at every start.
void HubConfig::Content::drop_gone_positions() {
    const std::set<std::string> items = canvas_items();
    auto gone = [&](const auto& entry) { return !layout_key(entry.first, items); };
    // Nothing is touched when every position still names something.
    if (std::none_of(layout_->begin(), layout_->end(), gone)) return;
    for (const auto& entry : *layout_)
        if (gone(entry)) touch("layout", entry.first);
    std::erase_if(layout_.edit(), gone);
}

// Every id that the configuration's records name: route receivers and senders, tap senders,
// chain-key senders and chain node ids, record nodes with their taps' uuids and source uuids, and
// floating nodes. Labels and positions are not included.
std::set<std::string> HubConfig::Content::held_ids() const {
    std::set<std::string> used;
    for (const auto& r : *routes_) {
        used.insert(r.receiver_uuid);
        used.insert(r.primary_sender_uuid);
        used.insert(r.fallback_sender_uuids.begin(), r.fallback_sender_uuids.end());
        for (const auto& tap : r.taps) used.insert(tap.sender);
        for (const auto& [key, chain] : r.effect_chains) {
            used.insert(chain_key_sender(key));
            for (const auto& node : chain.nodes) used.insert(node.node_id);
        }
    }
    for (const auto& node : *record_nodes_) {
        used.insert(node.node_id);
        for (const auto& tap : node.taps) {
            used.insert(tap.uuid);
            used.insert(tap.source_uuid);
        }
    }
    for (const auto& node : *floating_fx_) used.insert(node.node_id);
    return used;
}

std::set<std::string> HubConfig::Content::referenced_uuids() const {
    // held_ids plus every labelled and every positioned id.
    std::set<std::string> used = held_ids();
    for (const auto& [uuid, text] : *labels_) used.insert(uuid);
    for (const auto& [id, pos] : *layout_) used.insert(id);
    return used;
}

// Anyone on the network can register under a new UUID, so the names of nodes the configuration
// does not mention are kept only while there is room: at the bound, the ones heard from longest
// ago (names read from the file count as oldest) go, a quarter of the table at a time.
void HubConfig::Content::make_room_for_a_name() {
    if (last_known_names_->size() < kMaxLastKnownNames) return;
    const std::set<std::string> used = referenced_uuids();
    std::vector<std::pair<uint64_t, std::string>> candidates;
    for (const auto& [uuid, name] : *last_known_names_) {
        if (used.count(uuid) != 0) continue;
        auto seen = name_last_seen_->find(uuid);
        // A name never marked by touch_last_known_name sorts as 0, the oldest.
        candidates.emplace_back(seen == name_last_seen_->end() ? 0 : seen->second, uuid);
    }
    // Example: were the bound 100, the target is 75 and 25 names go, oldest unreferenced first.
    // With only 10 unreferenced, just those 10 go and the table stays above target, since
    // referenced names never go.
    const size_t target = kMaxLastKnownNames - kMaxLastKnownNames / 4;
    const size_t surplus = last_known_names_->size() - std::min(target, last_known_names_->size());
    const size_t drop = std::min(surplus, candidates.size());
    // Sorted by (last seen, uuid), so names of equal age go in uuid order; only the first `drop`
    // are put in order.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(drop), candidates.end());
    for (size_t i = 0; i < drop; ++i) {
        last_known_names_.edit().erase(candidates[i].second);
        name_last_seen_.edit().erase(candidates[i].second);
    }
}

void HubConfig::Content::set_preferred_leader(bool on) {
    if (preferred_leader_ == on) return;
    preferred_leader_ = on;
    ++changes_;  // the document changed, not the generation
}

// Example: generation 5 with n 9 gives 10, n 5 gives 6, and n 4 leaves 5 and counts nothing. A
// raise is a counted change through bump(), with no edit time.
uint32_t HubConfig::Content::bump_generation_above(uint32_t n) {
    if (n < generation_) return generation_;
    generation_ = n;
    bump();
    return generation_;
}

// ---- Content: floating effects, recording profiles, record nodes

void HubConfig::Content::put_floating_fx(const EffectNode& node) {
    // Replaces the node with the same node_id in place, else appends; no position can become
    // orphaned, so none is checked.
    std::vector<EffectNode>& pool = floating_fx_.edit();
    EffectNode* old = find_first(pool, [&](const EffectNode& n) { return n.node_id == node.node_id; });
    if (old != nullptr) *old = node;
    else pool.push_back(node);
    touch("floating_fx", node.node_id);
    edited();
}

bool HubConfig::Content::remove_floating_fx(const std::string& node_id) {
    // Every node with that id goes; if none is found, false is returned and nothing is stamped.
    if (!remove_all(floating_fx_, [&](const EffectNode& n) { return n.node_id == node_id; })) return false;
    touch("floating_fx", node_id);
    drop_gone_positions();
    edited();
    return true;
}

void HubConfig::Content::put_record_profile(RecordProfile profile) {
    if (profile.name.empty() || profile.base_path.empty()) return;
    std::vector<RecordProfile>& profiles = record_profiles_.edit();
    RecordProfile* old = find_first(profiles, [&](const RecordProfile& p) { return p.name == profile.name; });
    // Touched before the move below, after which profile.name is in a moved-from state.
    touch("record_profiles", profile.name);
    if (old != nullptr) *old = std::move(profile);
    else profiles.push_back(std::move(profile));
    edited();
}

bool HubConfig::Content::remove_record_profile(const std::string& name) {
    if (!remove_all(record_profiles_, [&](const RecordProfile& p) { return p.name == name; })) return false;
    touch("record_profiles", name);
    edited();
    return true;
}

void HubConfig::Content::put_record_node(RecordNode node) {
    if (node.node_id.empty()) return;
    std::vector<RecordNode>& nodes = record_nodes_.edit();
    RecordNode* old = find_first(nodes, [&](const RecordNode& n) { return n.node_id == node.node_id; });
    // Touched before node is moved from, as in put_record_profile.
    touch("record_nodes", node.node_id);
    if (old != nullptr) *old = std::move(node);
    else nodes.push_back(std::move(node));
    edited();
}

bool HubConfig::Content::remove_record_node(const std::string& node_id) {
    if (!remove_all(record_nodes_, [&](const RecordNode& n) { return n.node_id == node_id; })) return false;
    touch("record_nodes", node_id);
    drop_gone_positions();
    edited();
    return true;
}

// ---- Content: MIDI settings

namespace {

bool same_trigger(const HubConfig::MidiBinding& b, const std::string& port, int32_t channel,
                  const std::string& type, int32_t number) {
    // A trigger is port, channel, type and number; the target is not part of it.
    return b.port == port && b.channel == channel && b.type == type && b.number == number;
}

}  // namespace

void HubConfig::Content::set_midi_bindings(std::vector<MidiBinding> bindings) {
    // MIDI changes are counted through bump() alone: the generation moves, but no edit time or
    // entry time is stamped and no canvas position is checked.
    midi_bindings_ = std::move(bindings);
    bump();
}

void HubConfig::Content::put_midi_binding(MidiBinding binding) {
    std::vector<MidiBinding>& bindings = midi_bindings_.edit();
    // Same trigger and same target replaces. Same trigger with another target is added beside it,
    // so one trigger may drive several targets.
    MidiBinding* old = find_first(bindings, [&](const MidiBinding& b) {
        return same_trigger(b, binding.port, binding.channel, binding.type, binding.number) &&
               b.target == binding.target;
    });
    if (old != nullptr) *old = std::move(binding);
    else bindings.push_back(std::move(binding));
    bump();
}

bool HubConfig::Content::remove_midi_binding_by_trigger(const std::string& port, int32_t channel,
                                                        const std::string& type, int32_t number) {
    // Every binding on the trigger goes, whatever its target.
    auto match = [&](const MidiBinding& b) { return same_trigger(b, port, channel, type, number); };
    if (!remove_all(midi_bindings_, match)) return false;
    bump();
    return true;
}

int32_t HubConfig::Content::remove_midi_bindings_for_target(const std::string& target) {
    const size_t removed = remove_all(midi_bindings_, [&](const MidiBinding& b) { return b.target == target; });
    if (removed == 0) return 0;
    bump();
    return static_cast<int32_t>(std::min<size_t>(removed, std::numeric_limits<int32_t>::max()));
}

bool HubConfig::Content::set_midi_port_activated(const std::string& port, bool on) {
    auto it = midi_ports_activated_->find(port);
    // A port without an entry counts as off, so turning an unknown port off changes nothing;
    // turning a port off after on stores an explicit false.
    const bool current = it != midi_ports_activated_->end() && it->second;
    if (current == on) return false;
    midi_ports_activated_.edit()[port] = on;
    bump();
    return true;
}

bool HubConfig::Content::set_midi_ignore_list(const std::string& text) {
    if (*midi_ignore_list_ == text) return false;
    midi_ignore_list_ = text;
    bump();
    return true;
}

// ---- Queries

const char* HubConfig::level_name(Level level) {
    // Every level other than gain and pan is named "muted"; this text becomes part of the entry
    // names stamped for levels.
    return level == Level::gain ? "gain" : level == Level::pan ? "pan" : "muted";
}

uint64_t HubConfig::level_edited_at(const std::string& node_uuid, const std::string& source_uuid, Level level) const {
    Lock lock(mutex_);
    return content_.entry_edited_at("node_levels", level_entry(node_uuid, source_uuid, level_name(level)));
}

std::vector<Route> HubConfig::all_routes() const {
    // The copy is taken under mutex_ and returned by value, so it does not follow later edits.
    Lock lock(mutex_);
    return *content_.routes_;
}

std::optional<Route> HubConfig::find_route(const std::string& receiver_uuid) const {
    Lock lock(mutex_);
    const Route* r = content_.find_route(receiver_uuid);
    if (r == nullptr) return std::nullopt;
    return *r;
}

EffectChain HubConfig::get_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) const {
    Lock lock(mutex_);
    return content_.effect_chain(receiver_uuid, chain_key);
}

std::string HubConfig::label(const std::string& uuid) const {
    Lock lock(mutex_);
    auto it = content_.labels_->find(uuid);
    return it == content_.labels_->end() ? std::string() : it->second;
}

std::map<std::string, std::string> HubConfig::all_labels() const {
    Lock lock(mutex_);
    return *content_.labels_;
}

std::string HubConfig::last_known_name(const std::string& uuid) const {
    Lock lock(mutex_);
    auto it = content_.last_known_names_->find(uuid);
    return it == content_.last_known_names_->end() ? std::string() : it->second;
}

std::map<std::string, std::string> HubConfig::all_last_known_names() const {
    Lock lock(mutex_);
    return *content_.last_known_names_;
}

std::map<std::string, HubConfig::Pos> HubConfig::all_layout() const {
    Lock lock(mutex_);
    return *content_.layout_;
}

std::set<std::string> HubConfig::canvas_items() const {
    Lock lock(mutex_);
    return content_.canvas_items();
}

std::optional<HubConfig::NodeLevels> HubConfig::node_levels(const std::string& node_uuid) const {
    Lock lock(mutex_);
    auto it = content_.node_levels_->find(node_uuid);
    if (it == content_.node_levels_->end()) return std::nullopt;
    return it->second;
}

HubConfig::NodeSettings HubConfig::node_settings() const {
    Lock lock(mutex_);
    // Both sections and their stamps are read under one lock, so they belong to the same moment.
    return {content_.routes_.shared(), content_.routes_.stamp(), content_.node_levels_.shared(),
            content_.node_levels_.stamp()};
}

std::optional<HubConfig::SenderAddress> HubConfig::sender_address(const std::string& sender_uuid) const {
    Lock lock(mutex_);
    auto it = content_.sender_addresses_->find(sender_uuid);
    if (it == content_.sender_addresses_->end()) return std::nullopt;
    return it->second;
}

std::vector<EffectNode> HubConfig::all_floating_fx() const {
    Lock lock(mutex_);
    return *content_.floating_fx_;
}

std::vector<HubConfig::RecordProfile> HubConfig::all_record_profiles() const {
    Lock lock(mutex_);
    return *content_.record_profiles_;
}

std::vector<HubConfig::RecordNode> HubConfig::all_record_nodes() const {
    Lock lock(mutex_);
    return *content_.record_nodes_;
}

std::vector<HubConfig::MidiBinding> HubConfig::all_midi_bindings() const {
    Lock lock(mutex_);
    return *content_.midi_bindings_;
}

std::map<std::string, bool> HubConfig::all_midi_port_activations() const {
    Lock lock(mutex_);
    return *content_.midi_ports_activated_;
}

bool HubConfig::midi_port_activated(const std::string& port) const {
    Lock lock(mutex_);
    auto it = content_.midi_ports_activated_->find(port);
    return it != content_.midi_ports_activated_->end() && it->second;
}

std::string HubConfig::midi_ignore_list() const {
    Lock lock(mutex_);
    return *content_.midi_ignore_list_;
}

uint32_t HubConfig::generation() const {
    Lock lock(mutex_);
    return content_.generation_;
}

uint64_t HubConfig::edited_at() const {
    Lock lock(mutex_);
    return content_.edited_at();
}

bool HubConfig::preferred_leader() const {
    Lock lock(mutex_);
    return content_.preferred_leader_;
}

std::string HubConfig::path() const {
    Lock lock(mutex_);
    return path_;
}

// ---- Changes held at once

void HubConfig::touch_receiver_name(const std::string& receiver_uuid, const std::string& name) {
    Lock lock(mutex_);
    // Applied at once under mutex_, not through edit(); a receiver name counts as a change but
    // stamps no time.
    content_.touch_receiver_name(receiver_uuid, name);
    count_changes_locked();
}

void HubConfig::touch_last_known_name(const std::string& uuid, const std::string& name) {
    Lock lock(mutex_);
    content_.touch_last_known_name(uuid, name);
}

bool HubConfig::touch_sender_address(const std::string& sender_uuid, const SenderAddress& address) {
    Lock lock(mutex_);
    return content_.touch_sender_address(sender_uuid, address);
}

bool HubConfig::set_level(const std::string& node_uuid, const std::string& source_uuid, Level level,
                          uint16_t value) {
    Lock lock(mutex_);
    const bool changed = content_.set_level(node_uuid, source_uuid, level, value);
    count_changes_locked();
    return changed;
}

void HubConfig::set_preferred_leader(bool on) {
    Lock lock(mutex_);
    content_.set_preferred_leader(on);
    count_changes_locked();
}

uint32_t HubConfig::bump_generation_above(uint32_t n) {
    uint32_t now = 0;
    bool raised = false;
    {
        Lock lock(mutex_);
        // Decided under the same lock as the change: an n at or above the current generation
        // raises it.
        raised = n >= content_.generation_;
        now = content_.bump_generation_above(n);
        count_changes_locked();
    }
    // save() runs only when raised, and only after the lock is released.
    if (raised) save();
    return now;
}

uint32_t HubConfig::raise_generation_to(uint32_t n) {
    Lock lock(mutex_);
    // Moves only upward and to exactly n: 5 with n 9 gives 9, where bump_generation_above gives
    // 10. Nothing else in the document changes and nothing is saved.
    content_.generation_ = std::max(content_.generation_, n);
    return content_.generation_;
}

// ---- Edits, one each

namespace {

HubConfig::Drafted changed_if(bool changed) {
    // Maps a Content call's bool onto a draft result: false means unchanged, never refused.
    return changed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
}

}  // namespace

void HubConfig::put_route(const Route& route) {
    edit([&](Content& c) {
        c.put_route(route);
        return Drafted::changed;
    });
}

bool HubConfig::remove_route(const std::string& receiver_uuid) {
    return edit([&](Content& c) { return changed_if(c.remove_route(receiver_uuid)); }).outcome == Outcome::saved;
}

void HubConfig::add_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                        int32_t out_channel) {
    edit([&](Content& c) { return changed_if(c.add_tap(receiver_uuid, sender_uuid, channel, out_channel)); });
}

void HubConfig::remove_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                           int32_t out_channel) {
    edit([&](Content& c) { return changed_if(c.remove_tap(receiver_uuid, sender_uuid, channel, out_channel)); });
}

void HubConfig::set_effect_chain(const std::string& receiver_uuid, const std::string& chain_key,
                                 const EffectChain& chain) {
    edit([&](Content& c) {
        c.set_effect_chain(receiver_uuid, chain_key, chain);
        return Drafted::changed;
    });
}

void HubConfig::remove_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) {
    edit([&](Content& c) {
        c.remove_effect_chain(receiver_uuid, chain_key);
        return Drafted::changed;
    });
}

bool HubConfig::set_label(const std::string& uuid, const std::string& label) {
    // A label or position that its table has no room for drafts as refused; the bool is true only
    // when the edit is saved.
    return edit([&](Content& c) { return c.set_label(uuid, label) ? Drafted::changed : Drafted::refused; }).outcome ==
           Outcome::saved;
}

bool HubConfig::set_layout(const std::string& id, double x, double y) {
    return edit([&](Content& c) { return c.set_layout(id, x, y) ? Drafted::changed : Drafted::refused; }).outcome ==
           Outcome::saved;
}

void HubConfig::put_floating_fx(const EffectNode& node) {
    edit([&](Content& c) {
        c.put_floating_fx(node);
        return Drafted::changed;
    });
}

bool HubConfig::remove_floating_fx(const std::string& node_id) {
    return edit([&](Content& c) { return changed_if(c.remove_floating_fx(node_id)); }).outcome == Outcome::saved;
}

void HubConfig::put_record_profile(RecordProfile profile) {
    // Checked before edit(): Content::put_record_profile would return without changing anything,
    // yet the draft would still report changed.
    if (profile.name.empty() || profile.base_path.empty()) return;
    edit([&](Content& c) {
        c.put_record_profile(profile);
        return Drafted::changed;
    });
}

bool HubConfig::remove_record_profile(const std::string& name) {
    return edit([&](Content& c) { return changed_if(c.remove_record_profile(name)); }).outcome == Outcome::saved;
}

void HubConfig::put_record_node(RecordNode node) {
    if (node.node_id.empty()) return;
    edit([&](Content& c) {
        c.put_record_node(node);
        return Drafted::changed;
    });
}

bool HubConfig::remove_record_node(const std::string& node_id) {
    return edit([&](Content& c) { return changed_if(c.remove_record_node(node_id)); }).outcome == Outcome::saved;
}

void HubConfig::set_midi_bindings(std::vector<MidiBinding> bindings) {
    edit([&](Content& c) {
        c.set_midi_bindings(bindings);
        return Drafted::changed;
    }, nullptr, Scope::this_hub);
}

void HubConfig::put_midi_binding(MidiBinding binding) {
    edit([&](Content& c) {
        c.put_midi_binding(binding);
        return Drafted::changed;
    }, nullptr, Scope::this_hub);
}

bool HubConfig::remove_midi_binding_by_trigger(const std::string& port, int32_t channel, const std::string& type,
                                               int32_t number) {
    return edit([&](Content& c) {
               return changed_if(c.remove_midi_binding_by_trigger(port, channel, type, number));
           }, nullptr, Scope::this_hub).outcome == Outcome::saved;
}

int32_t HubConfig::remove_midi_bindings_for_target(const std::string& target) {
    int32_t removed = 0;
    const Commit done = edit([&](Content& c) {
        // Assigned, not added to, so `removed` holds the count from the last run of the draft
        // however often edit() runs it; it is returned only when the edit is saved.
        removed = c.remove_midi_bindings_for_target(target);
        return changed_if(removed != 0);
    }, nullptr, Scope::this_hub);
    return done.outcome == Outcome::saved ? removed : 0;
}

void HubConfig::set_midi_port_activated(const std::string& port, bool on) {
    edit([&](Content& c) { return changed_if(c.set_midi_port_activated(port, on)); }, nullptr, Scope::this_hub);
}

void HubConfig::set_midi_ignore_list(const std::string& text) {
    edit([&](Content& c) { return changed_if(c.set_midi_ignore_list(text)); }, nullptr, Scope::this_hub);
}

}  // namespace ks
