// Queries and record-by-record changes of the configuration store.
#include "hub/hub_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/node/identity.h"
#include "hub/chain_key.h"

namespace ks {

std::mutex g_save_mu;

bool is_valid_uuid(const std::string& text) { return is_valid_uuid_text(text); }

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

std::optional<std::string> layout_key(const std::string& key, const std::set<std::string>& items) {
    if (key.size() > kMaxNodeIdBytes) return std::nullopt;
    if (std::optional<std::string> node = canonical_uuid(key)) return node;
    if (items.count(key) != 0) return key;
    return std::nullopt;
}

std::optional<std::string> canonical_uuid(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!is_valid_uuid(lower) || lower == "00000000-0000-0000-0000-000000000000") return std::nullopt;
    return lower;
}

bool canvas_position_ok(double x, double y) {
    auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= kCanvasLimit; };
    return ok(x) && ok(y);
}

namespace {

using Lock = std::lock_guard<std::mutex>;

template <typename T, typename Pred>
T* find_first(std::vector<T>& list, Pred pred) {
    auto it = std::find_if(list.begin(), list.end(), pred);
    return it == list.end() ? nullptr : &*it;
}

// Removes every element matching `pred`, keeping the order of the rest; how many went.
template <typename T, typename Pred>
size_t remove_all(std::vector<T>& list, Pred pred) {
    auto tail = std::remove_if(list.begin(), list.end(), pred);
    size_t removed = static_cast<size_t>(list.end() - tail);
    list.erase(tail, list.end());
    return removed;
}

Route* route_of(std::vector<Route>& routes, const std::string& receiver_uuid) {
    return find_first(routes, [&](const Route& r) { return r.receiver_uuid == receiver_uuid; });
}

}  // namespace

// The counter stops at its largest value: wrapping back to a small one would make this hub's
// configuration look the oldest of all.
void HubConfig::bump_generation_locked() {
    if (generation_ != std::numeric_limits<uint32_t>::max()) ++generation_;
}

void HubConfig::bump_locked() {
    bump_generation_locked();
    replica_of_.reset();  // an edit of this hub's own: what it holds is no longer only the leader's
    changes_.fetch_add(1, std::memory_order_release);
}

// ---- Queries

std::vector<Route> HubConfig::all_routes() const {
    Lock lock(mutex_);
    return routes_;
}

std::optional<Route> HubConfig::find_route(const std::string& receiver_uuid) const {
    Lock lock(mutex_);
    for (const auto& r : routes_)
        if (r.receiver_uuid == receiver_uuid) return r;
    return std::nullopt;
}

EffectChain HubConfig::get_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) const {
    Lock lock(mutex_);
    for (const auto& r : routes_) {
        if (r.receiver_uuid != receiver_uuid) continue;
        auto it = r.effect_chains.find(chain_key);
        return it == r.effect_chains.end() ? EffectChain{} : it->second;
    }
    return EffectChain{};
}

std::string HubConfig::label(const std::string& uuid) const {
    Lock lock(mutex_);
    auto it = labels_.find(uuid);
    return it == labels_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> HubConfig::all_labels() const {
    Lock lock(mutex_);
    return labels_;
}

std::string HubConfig::last_known_name(const std::string& uuid) const {
    Lock lock(mutex_);
    auto it = last_known_names_.find(uuid);
    return it == last_known_names_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> HubConfig::all_last_known_names() const {
    Lock lock(mutex_);
    return last_known_names_;
}

std::map<std::string, HubConfig::Pos> HubConfig::all_layout() const {
    Lock lock(mutex_);
    return layout_;
}

std::optional<HubConfig::NodeLevels> HubConfig::node_levels(const std::string& node_uuid) const {
    Lock lock(mutex_);
    auto it = node_levels_.find(node_uuid);
    if (it == node_levels_.end()) return std::nullopt;
    return it->second;
}

std::optional<HubConfig::SenderAddress> HubConfig::sender_address(const std::string& sender_uuid) const {
    Lock lock(mutex_);
    auto it = sender_addresses_.find(sender_uuid);
    if (it == sender_addresses_.end()) return std::nullopt;
    return it->second;
}

std::vector<EffectNode> HubConfig::all_floating_fx() const {
    Lock lock(mutex_);
    return floating_fx_;
}

std::vector<HubConfig::RecordProfile> HubConfig::all_record_profiles() const {
    Lock lock(mutex_);
    return record_profiles_;
}

std::vector<HubConfig::RecordNode> HubConfig::all_record_nodes() const {
    Lock lock(mutex_);
    return record_nodes_;
}

std::vector<HubConfig::MidiBinding> HubConfig::all_midi_bindings() const {
    Lock lock(mutex_);
    return midi_bindings_;
}

std::map<std::string, bool> HubConfig::all_midi_port_activations() const {
    Lock lock(mutex_);
    return midi_ports_activated_;
}

bool HubConfig::midi_port_activated(const std::string& port) const {
    Lock lock(mutex_);
    auto it = midi_ports_activated_.find(port);
    return it != midi_ports_activated_.end() && it->second;
}

std::string HubConfig::midi_ignore_list() const {
    Lock lock(mutex_);
    return midi_ignore_list_;
}

uint32_t HubConfig::generation() const {
    Lock lock(mutex_);
    return generation_;
}

bool HubConfig::preferred_leader() const {
    Lock lock(mutex_);
    return preferred_leader_;
}

std::string HubConfig::path() const {
    Lock lock(mutex_);
    return path_;
}

// ---- Routes, taps, chains, labels, layout, names

void HubConfig::put_route(const Route& route) {
    Lock lock(mutex_);
    if (Route* old = route_of(routes_, route.receiver_uuid)) *old = route;
    else routes_.push_back(route);
    drop_gone_positions_locked();
    bump_locked();
}

bool HubConfig::remove_route(const std::string& receiver_uuid) {
    Lock lock(mutex_);
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.receiver_uuid == receiver_uuid; });
    if (it == routes_.end()) return false;
    routes_.erase(it);
    drop_gone_positions_locked();
    bump_locked();
    return true;
}

void HubConfig::touch_receiver_name(const std::string& receiver_uuid, const std::string& name) {
    Lock lock(mutex_);
    Route* r = route_of(routes_, receiver_uuid);
    if (r == nullptr || r->receiver_name == name) return;
    r->receiver_name = name;
    changes_.fetch_add(1, std::memory_order_release);  // the document changed, not the generation
}

void HubConfig::add_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                        int32_t out_channel) {
    Lock lock(mutex_);
    Route* r = route_of(routes_, receiver_uuid);
    if (r == nullptr) {
        Route fresh;
        fresh.receiver_uuid = receiver_uuid;
        routes_.push_back(std::move(fresh));
        r = &routes_.back();
    }
    ChannelTap tap{sender_uuid, channel, out_channel};
    if (std::find(r->taps.begin(), r->taps.end(), tap) != r->taps.end()) return;
    r->taps.push_back(tap);
    bump_locked();
}

void HubConfig::remove_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                           int32_t out_channel) {
    Lock lock(mutex_);
    Route* r = route_of(routes_, receiver_uuid);
    if (r == nullptr) return;
    ChannelTap tap{sender_uuid, channel, out_channel};
    remove_all(r->taps, [&](const ChannelTap& t) { return t == tap; });
    bump_locked();
}

void HubConfig::set_effect_chain(const std::string& receiver_uuid, const std::string& chain_key,
                                 const EffectChain& chain) {
    Lock lock(mutex_);
    if (Route* r = route_of(routes_, receiver_uuid)) {
        if (chain.nodes.empty()) r->effect_chains.erase(chain_key);
        else r->effect_chains[chain_key] = chain;
    } else if (!chain.nodes.empty()) {
        Route fresh;
        fresh.receiver_uuid = receiver_uuid;
        fresh.effect_chains[chain_key] = chain;
        routes_.push_back(std::move(fresh));
    }
    drop_gone_positions_locked();
    bump_locked();
}

void HubConfig::remove_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) {
    Lock lock(mutex_);
    if (Route* r = route_of(routes_, receiver_uuid)) r->effect_chains.erase(chain_key);
    drop_gone_positions_locked();
    bump_locked();
}

namespace {

// Whether `table` may take `id`: it holds it already or has room, or at `bound` entries one can
// give way, which is then erased: an entry that neither the ids `held()` gives nor `reporting`
// names. Any page on the network can post labels and positions for ever new ids; those of the
// nodes the hub plays or hears stay.
template <typename Table, typename Held>
bool room_for_locked(Table& table, size_t bound, const std::string& id, const Held& held_ids,
                     const std::set<std::string>* reporting) {
    if (table.count(id) != 0 || table.size() < bound) return true;
    if (reporting == nullptr) return false;
    const std::set<std::string> held = held_ids();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (held.count(it->first) == 0 && reporting->count(it->first) == 0) {
            table.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

bool HubConfig::set_label(const std::string& uuid, const std::string& label, const std::set<std::string>* reporting) {
    Lock lock(mutex_);
    if (label.empty()) {
        labels_.erase(uuid);
    } else {
        if (!room_for_locked(labels_, kMaxLabels, uuid, [this] { return held_ids_locked(); }, reporting)) return false;
        labels_[uuid] = label;
    }
    bump_locked();
    return true;
}

bool HubConfig::set_layout(const std::string& id, double x, double y, const std::set<std::string>* reporting) {
    Lock lock(mutex_);
    if (!room_for_locked(layout_, kMaxLayoutPositions, id, [this] { return held_ids_locked(); }, reporting))
        return false;
    layout_[id] = Pos{x, y};
    bump_locked();
    return true;
}

std::set<std::string> HubConfig::canvas_items() const {
    Lock lock(mutex_);
    return canvas_item_ids(routes_, floating_fx_, record_nodes_);
}

void HubConfig::touch_last_known_name(const std::string& uuid, const std::string& name) {
    if (uuid.empty()) return;
    Lock lock(mutex_);
    auto it = last_known_names_.find(uuid);
    if (it == last_known_names_.end()) make_room_for_a_name_locked();
    name_last_seen_[uuid] = ++name_touches_;
    if (it != last_known_names_.end() && it->second == name) return;
    last_known_names_[uuid] = name;
    // Not among the counted changes: with more nodes than the table holds, names come and go at
    // every register, and a name changes only as its node registers, which changes the inventory.
    bump_generation_locked();
}

bool HubConfig::set_level(const std::string& node_uuid, const std::string& source_uuid, Level level,
                          uint16_t value) {
    if (node_uuid.empty()) return false;
    Lock lock(mutex_);
    auto node = node_levels_.find(node_uuid);
    if (node == node_levels_.end()) {
        if (node_levels_.size() >= kMaxLevelNodes) return false;
        node = node_levels_.emplace(node_uuid, NodeLevels{}).first;
    }
    Levels* levels = &node->second.own;
    if (!source_uuid.empty()) {
        auto source = node->second.sources.find(source_uuid);
        if (source == node->second.sources.end()) {
            if (node->second.sources.size() >= kMaxLevelSources) return false;
            source = node->second.sources.emplace(source_uuid, Levels{}).first;
        }
        levels = &source->second;
    }
    std::optional<uint16_t>& slot = level == Level::gain ? levels->gain : level == Level::pan ? levels->pan : levels->mute;
    if (slot == value) return false;
    slot = value;
    bump_locked();
    return true;
}

bool HubConfig::touch_sender_address(const std::string& sender_uuid, const SenderAddress& address) {
    if (sender_uuid.empty() || address.ip.empty() || address.port == 0) return false;
    Lock lock(mutex_);
    auto it = sender_addresses_.find(sender_uuid);
    if (it != sender_addresses_.end() && it->second == address) return false;
    if (it == sender_addresses_.end() && sender_addresses_.size() >= kMaxLastKnownNames) {
        // Anyone may register: at the bound, only the addresses of senders the configuration
        // names are kept; the others come back with their senders' next registers.
        const std::set<std::string> used = referenced_uuids_locked();
        std::erase_if(sender_addresses_, [&](const auto& entry) { return used.count(entry.first) == 0; });
        if (sender_addresses_.size() >= kMaxLastKnownNames) return false;
    }
    sender_addresses_[sender_uuid] = address;
    bump_generation_locked();
    return referenced_uuids_locked().count(sender_uuid) != 0;
}

// A record or effect node that goes takes its canvas position with it: a position kept for an id
// that names nothing would stay in the file and be left out, and copied, at every start.
void HubConfig::drop_gone_positions_locked() {
    const std::set<std::string> items = canvas_item_ids(routes_, floating_fx_, record_nodes_);
    std::erase_if(layout_, [&](const auto& entry) { return !layout_key(entry.first, items); });
}

std::set<std::string> HubConfig::held_ids_locked() const {
    std::set<std::string> used;
    for (const auto& r : routes_) {
        used.insert(r.receiver_uuid);
        used.insert(r.primary_sender_uuid);
        used.insert(r.fallback_sender_uuids.begin(), r.fallback_sender_uuids.end());
        for (const auto& tap : r.taps) used.insert(tap.sender);
        for (const auto& [key, chain] : r.effect_chains) {
            used.insert(chain_key_sender(key));
            for (const auto& node : chain.nodes) used.insert(node.node_id);
        }
    }
    for (const auto& node : record_nodes_) {
        used.insert(node.node_id);
        for (const auto& tap : node.taps) {
            used.insert(tap.uuid);
            used.insert(tap.source_uuid);
        }
    }
    for (const auto& node : floating_fx_) used.insert(node.node_id);
    return used;
}

std::set<std::string> HubConfig::referenced_uuids_locked() const {
    std::set<std::string> used = held_ids_locked();
    for (const auto& [uuid, text] : labels_) used.insert(uuid);
    for (const auto& [id, pos] : layout_) used.insert(id);
    return used;
}

// Anyone on the network can register under a new UUID, so the names of nodes the configuration
// does not mention are kept only while there is room: at the bound, the ones heard from longest
// ago (names read from the file count as oldest) go, a quarter of the table at a time.
void HubConfig::make_room_for_a_name_locked() {
    if (last_known_names_.size() < kMaxLastKnownNames) return;
    const std::set<std::string> used = referenced_uuids_locked();
    std::vector<std::pair<uint64_t, std::string>> candidates;
    for (const auto& [uuid, name] : last_known_names_) {
        if (used.count(uuid) != 0) continue;
        auto seen = name_last_seen_.find(uuid);
        candidates.emplace_back(seen == name_last_seen_.end() ? 0 : seen->second, uuid);
    }
    const size_t target = kMaxLastKnownNames - kMaxLastKnownNames / 4;
    const size_t surplus = last_known_names_.size() - std::min(target, last_known_names_.size());
    const size_t drop = std::min(surplus, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(drop), candidates.end());
    for (size_t i = 0; i < drop; ++i) {
        last_known_names_.erase(candidates[i].second);
        name_last_seen_.erase(candidates[i].second);
    }
}

void HubConfig::set_preferred_leader(bool on) {
    Lock lock(mutex_);
    if (preferred_leader_ == on) return;
    preferred_leader_ = on;
    changes_.fetch_add(1, std::memory_order_release);  // the document changed, not the generation
}

// ---- Floating effects, recording profiles, record nodes (each change saves)

void HubConfig::put_floating_fx(const EffectNode& node) {
    {
        Lock lock(mutex_);
        EffectNode* old = find_first(floating_fx_, [&](const EffectNode& n) { return n.node_id == node.node_id; });
        if (old != nullptr) *old = node;
        else floating_fx_.push_back(node);
        bump_locked();
    }
    save();
}

bool HubConfig::remove_floating_fx(const std::string& node_id) {
    {
        Lock lock(mutex_);
        if (remove_all(floating_fx_, [&](const EffectNode& n) { return n.node_id == node_id; }) == 0) return false;
        drop_gone_positions_locked();
        bump_locked();
    }
    save();
    return true;
}

void HubConfig::put_record_profile(RecordProfile profile) {
    if (profile.name.empty() || profile.base_path.empty()) return;
    {
        Lock lock(mutex_);
        RecordProfile* old =
            find_first(record_profiles_, [&](const RecordProfile& p) { return p.name == profile.name; });
        if (old != nullptr) *old = std::move(profile);
        else record_profiles_.push_back(std::move(profile));
        bump_locked();
    }
    save();
}

bool HubConfig::remove_record_profile(const std::string& name) {
    {
        Lock lock(mutex_);
        if (remove_all(record_profiles_, [&](const RecordProfile& p) { return p.name == name; }) == 0) return false;
        bump_locked();
    }
    save();
    return true;
}

void HubConfig::put_record_node(RecordNode node) {
    if (node.node_id.empty()) return;
    {
        Lock lock(mutex_);
        RecordNode* old = find_first(record_nodes_, [&](const RecordNode& n) { return n.node_id == node.node_id; });
        if (old != nullptr) *old = std::move(node);
        else record_nodes_.push_back(std::move(node));
        bump_locked();
    }
    save();
}

bool HubConfig::remove_record_node(const std::string& node_id) {
    {
        Lock lock(mutex_);
        if (remove_all(record_nodes_, [&](const RecordNode& n) { return n.node_id == node_id; }) == 0) return false;
        drop_gone_positions_locked();
        bump_locked();
    }
    save();
    return true;
}

// ---- MIDI settings (each change saves)

namespace {

bool same_trigger(const HubConfig::MidiBinding& b, const std::string& port, int32_t channel,
                  const std::string& type, int32_t number) {
    return b.port == port && b.channel == channel && b.type == type && b.number == number;
}

}  // namespace

void HubConfig::set_midi_bindings(std::vector<MidiBinding> bindings) {
    {
        Lock lock(mutex_);
        midi_bindings_ = std::move(bindings);
        bump_locked();
    }
    save();
}

void HubConfig::put_midi_binding(MidiBinding binding) {
    {
        Lock lock(mutex_);
        MidiBinding* old = find_first(midi_bindings_, [&](const MidiBinding& b) {
            return same_trigger(b, binding.port, binding.channel, binding.type, binding.number) &&
                   b.target == binding.target;
        });
        if (old != nullptr) *old = std::move(binding);
        else midi_bindings_.push_back(std::move(binding));
        bump_locked();
    }
    save();
}

bool HubConfig::remove_midi_binding_by_trigger(const std::string& port, int32_t channel, const std::string& type,
                                               int32_t number) {
    {
        Lock lock(mutex_);
        auto match = [&](const MidiBinding& b) { return same_trigger(b, port, channel, type, number); };
        if (remove_all(midi_bindings_, match) == 0) return false;
        bump_locked();
    }
    save();
    return true;
}

int32_t HubConfig::remove_midi_bindings_for_target(const std::string& target) {
    size_t removed = 0;
    {
        Lock lock(mutex_);
        removed = remove_all(midi_bindings_, [&](const MidiBinding& b) { return b.target == target; });
        if (removed == 0) return 0;
        bump_locked();
    }
    save();
    return static_cast<int32_t>(std::min<size_t>(removed, std::numeric_limits<int32_t>::max()));
}

void HubConfig::set_midi_port_activated(const std::string& port, bool on) {
    {
        Lock lock(mutex_);
        auto it = midi_ports_activated_.find(port);
        bool current = it != midi_ports_activated_.end() && it->second;
        if (current == on) return;
        midi_ports_activated_[port] = on;
        bump_locked();
    }
    save();
}

void HubConfig::set_midi_ignore_list(const std::string& text) {
    {
        Lock lock(mutex_);
        if (midi_ignore_list_ == text) return;
        midi_ignore_list_ = text;
        bump_locked();
    }
    save();
}

// ---- Generation

uint32_t HubConfig::bump_generation_above(uint32_t n) {
    uint32_t now = 0;
    {
        Lock lock(mutex_);
        if (n < generation_) return generation_;
        generation_ = n;
        bump_locked();
        now = generation_;
    }
    save();
    return now;
}

uint32_t HubConfig::raise_generation_to(uint32_t n) {
    Lock lock(mutex_);
    generation_ = std::max(generation_, n);
    return generation_;
}

}  // namespace ks
