/*
 * Keeps the configuration store's sections within their bounds and measures what an edit would
 * take of them. The text checks return the fault of the first field, in a fixed order, that is
 * longer than its limit. effect_usage counts effect nodes, including those nested in groups at any
 * depth, and estimates their bytes in the indented file; StoreUsage adds these up, and
 * grown_past_bound compares two usages. StoreGrowth copies only the routes an edit touches into
 * `touched_`, measures the effects only once an effect change arrives, and reports bound growth
 * before any chain a single push cannot carry.
 */
#include "hub/store_bounds.h"

#include <algorithm>

#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"

namespace ks {

// A text exactly `max` bytes long passes; e.g. key "port" with 130 bytes and max 128 yields
// "\"port\" must be at most 128 bytes".
std::optional<std::string> text_length_fault(std::string_view key, std::string_view text, size_t max) {
    if (text.size() <= max) return std::nullopt;
    return "\"" + std::string(key) + "\" must be at most " + std::to_string(max) + " bytes";
}

namespace {

// Holds a reference to the entry's own string, which outlives the one call of first_too_long it is
// built for.
struct Text {
    const char* key;
    const std::string& text;
    size_t max;
};

// Stops at the first field that is too long, so the message names the earliest field in the list,
// not the longest overrun.
std::optional<std::string> first_too_long(std::initializer_list<Text> texts) {
    for (const Text& t : texts)
        if (auto fault = text_length_fault(t.key, t.text, t.max)) return fault;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> midi_binding_text_fault(const HubConfig::MidiBinding& b) {
    return first_too_long({{"port", b.port, kMaxNameBytes},
                           {"type", b.type, kMaxNameBytes},
                           {"mode", b.mode, kMaxNameBytes},
                           {"target", b.target, kMaxTextBytes}});
}

std::optional<std::string> record_profile_text_fault(const HubConfig::RecordProfile& p) {
    return first_too_long({{"name", p.name, kMaxNameBytes},
                           {"base_path", p.base_path, kMaxPathBytes},
                           {"session_default", p.session_default, kMaxTextBytes}});
}

// The node's own texts are checked before any tap, and the taps in their stored order; the first
// fault found is returned.
std::optional<std::string> record_node_text_fault(const HubConfig::RecordNode& n) {
    if (auto fault = first_too_long({{"label", n.label, kMaxTextBytes},
                                     {"session", n.session, kMaxTextBytes},
                                     {"base_path", n.base_path, kMaxPathBytes}}))
        return fault;
    for (const HubConfig::RecordTapRef& tap : n.taps)
        if (auto fault = first_too_long({{"kind", tap.kind, kMaxNameBytes},
                                         {"fx_node_id", tap.fx_node_id, kMaxNodeIdBytes},
                                         {"path", tap.path, kMaxPathBytes}}))
            return fault;
    return std::nullopt;
}

std::string bound_text(size_t bound, std::string_view what) {
    return "the configuration keeps at most " + std::to_string(bound) + " " + std::string(what);
}

// Builds text such as "the configuration keeps at most 4096 levels, of at most …", with
// HubConfig's per-node and per-source limits appended.
std::string level_bound_text() {
    return bound_text(kMaxLevelEntries, "levels") + ", of at most " + std::to_string(HubConfig::kMaxLevelNodes) +
           " nodes and " + std::to_string(HubConfig::kMaxLevelSources) + " sources of each";
}

namespace {

// The nodes of a group's inner chain, and of the groups it holds, however deep.
size_t inner_nodes(const json& inner) {
    // Anything that is not an object with an array "nodes" counts as zero, so malformed inner JSON
    // adds nothing instead of failing.
    if (!inner.is_object()) return 0;
    const auto nodes = inner.find("nodes");
    if (nodes == inner.end() || !nodes->is_array()) return 0;
    size_t count = 0;
    for (const json& node : *nodes) {
        ++count;
        // A node that is not an object gets end() from the ternary, so only object nodes with
        // "inner" recurse; e.g. two nodes, one of which holds three, count 5.
        if (const auto group = node.is_object() ? node.find("inner") : node.end(); group != node.end())
            count += inner_nodes(*group);
    }
    return count;
}

size_t nodes_of(const EffectNode& node) {
    // A group counts itself and every node of its inner chain.
    return 1 + (node.type == effect_type::chain_group ? inner_nodes(node.chain_group.inner) : 0);
}

// The bytes `value` takes in the file, each of its lines indented `indent` spaces deeper than its
// own text does (a chain under its key, a node in the pool's list) and, `first_too`, its first line.
size_t file_bytes(const json& value, size_t indent, bool first_too) {
    // Each newline begins a line that gets `indent` spaces; e.g. "a\nb\nc" (5 bytes, 2 newlines)
    // at indent 8 gives 21. With first_too at indent 4 it gives 17, because the first line also
    // starts a line of its own.
    const std::string text = config_document_text(value);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (first_too ? 1 : 0);
    return text.size() + lines * indent;
}

}  // namespace

EffectUsage effect_usage(const EffectChain& chain) {
    json j;
    chain.to_json(j);
    // A chain's first line follows its key on the same line, so only the lines after it are
    // indented deeper.
    EffectUsage usage{0, file_bytes(j, 8, false)};  // routes[i].effect_chains[key]
    for (const EffectNode& node : chain.nodes) usage.nodes += nodes_of(node);
    return usage;
}

EffectUsage effect_usage(const EffectNode& node) {
    json j;
    node.to_json(j);
    return {nodes_of(node), file_bytes(j, 4, true)};  // floating_fx[i]
}

// The usage is recomputed from the chain itself, so removing a chain equal to one that was added
// subtracts exactly what adding it counted.
void StoreUsage::add_chain(const EffectChain& chain) {
    const EffectUsage u = effect_usage(chain);
    ++chains;
    effects.nodes += u.nodes;
    effects.bytes += u.bytes;
}

void StoreUsage::remove_chain(const EffectChain& chain) {
    const EffectUsage u = effect_usage(chain);
    --chains;
    effects.nodes -= u.nodes;
    effects.bytes -= u.bytes;
}

void StoreUsage::add_node(const EffectNode& node) {
    const EffectUsage u = effect_usage(node);
    effects.nodes += u.nodes;
    effects.bytes += u.bytes;
}

void StoreUsage::remove_node(const EffectNode& node) {
    const EffectUsage u = effect_usage(node);
    effects.nodes -= u.nodes;
    effects.bytes -= u.bytes;
}

// Every route is counted, even one without taps or chains; each chain goes through add_chain, so
// the chain count and the effect totals stay in step.
StoreUsage store_usage(const std::vector<Route>& routes, const std::vector<EffectNode>& floating_fx) {
    StoreUsage usage;
    usage.routes = routes.size();
    for (const Route& route : routes) {
        usage.taps += route.taps.size();
        for (const auto& [key, chain] : route.effect_chains) usage.add_chain(chain);
    }
    for (const EffectNode& node : floating_fx) usage.add_node(node);
    return usage;
}

std::optional<std::string> grown_past_bound(const StoreUsage& before, const StoreUsage& after) {
    // Both conditions are needed: a store loaded past a bound (e.g. 258 routes) may still be
    // edited while it stays at 258, but 259 is refused, as is 257 from 256.
    auto grown = [](size_t was, size_t is, size_t bound) { return is > bound && is > was; };
    if (grown(before.routes, after.routes, kMaxRoutes)) return bound_text(kMaxRoutes, "routes (receivers)");
    if (grown(before.taps, after.taps, kMaxTaps)) return bound_text(kMaxTaps, "channel taps");
    if (grown(before.chains, after.chains, kMaxChains)) return bound_text(kMaxChains, "effect chains");
    if (grown(before.effects.nodes, after.effects.nodes, kMaxEffectNodes))
        return bound_text(kMaxEffectNodes, "effect nodes, in chains, groups and the pool");
    if (grown(before.effects.bytes, after.effects.bytes, kMaxEffectBytes))
        return "effect chains and nodes take at most " + std::to_string(kMaxEffectBytes) +
               " bytes of the configuration file; this change would take them to " + std::to_string(after.effects.bytes);
    return std::nullopt;
}

// Routes, taps and chains are counted cheaply here; the effects stay at zero in both usages until
// count_effects measures them.
StoreGrowth::StoreGrowth(const HubConfig::Content& content) : content_(content) {
    before_.routes = content.routes().size();
    for (const Route& route : content.routes()) {
        before_.taps += route.taps.size();
        before_.chains += route.effect_chains.size();
    }
    after_ = before_;
}

// Every effect change calls this before it adds or removes anything, so `after_.effects` is still
// zero here and takes the held usage as its starting point.
void StoreGrowth::count_effects() {
    if (effects_counted_) return;
    effects_counted_ = true;
    const EffectUsage held = store_usage(content_.routes(), content_.floating_fx()).effects;
    before_.effects = held;
    after_.effects.nodes += held.nodes;
    after_.effects.bytes += held.bytes;
}

// A touched copy wins over the content, so each change sees the changes made before it.
const Route* StoreGrowth::held_route(const std::string& receiver_uuid) const {
    if (auto touched = touched_.find(receiver_uuid); touched != touched_.end()) return &touched->second;
    return content_.find_route(receiver_uuid);
}

// The first touch copies the held route. A receiver without one gets a new route, as the store
// would make it, and this is the only place the route count grows.
Route& StoreGrowth::route_of(const std::string& receiver_uuid) {
    if (auto touched = touched_.find(receiver_uuid); touched != touched_.end()) return touched->second;
    if (const Route* held = content_.find_route(receiver_uuid)) return touched_[receiver_uuid] = *held;
    ++after_.routes;
    Route& route = touched_[receiver_uuid];
    route.receiver_uuid = receiver_uuid;
    return route;
}

// The pool is copied on first use only.
std::vector<EffectNode>& StoreGrowth::floating() {
    if (!floating_) floating_ = content_.floating_fx();
    return *floating_;
}

// The key's earlier push fault is cleared first, so setting the same key again replaces or clears
// it. An empty chain for a receiver without a route changes nothing, since the store makes no
// route for it.
void StoreGrowth::set_chain(const std::string& receiver_uuid, const std::string& key, const EffectChain& chain) {
    push_faults_.erase({receiver_uuid, key});
    if (held_route(receiver_uuid) == nullptr && chain.nodes.empty()) return;
    count_effects();
    Route& route = route_of(receiver_uuid);
    // A replaced chain's usage is subtracted before the new one's is added; e.g. 3 nodes replacing
    // 2 raise the node count by 1 and leave the chain count unchanged.
    if (const auto old = route.effect_chains.find(key); old != route.effect_chains.end()) {
        after_.remove_chain(old->second);
        route.effect_chains.erase(old);
    }
    if (chain.nodes.empty()) return;
    after_.add_chain(chain);
    route.effect_chains[key] = chain;
    if (auto fault = chain_push_fault(receiver_uuid, key, chain)) push_faults_[{receiver_uuid, key}] = *fault;
}

std::optional<std::string> StoreGrowth::fault() const {
    if (auto grown = grown_past_bound(before_, after_)) return grown;
    // The map is ordered by receiver and then key, so the fault reported is the lowest pair,
    // whatever order the chains were set in.
    if (!push_faults_.empty()) return push_faults_.begin()->second;
    return std::nullopt;
}

// A tap already on the route, whether held or touched earlier, is not added again and takes no
// count.
void StoreGrowth::add_tap(const std::string& receiver_uuid, const ChannelTap& tap) {
    if (const Route* held = held_route(receiver_uuid);
        held != nullptr && std::find(held->taps.begin(), held->taps.end(), tap) != held->taps.end())
        return;
    route_of(receiver_uuid).taps.push_back(tap);
    ++after_.taps;
}

// Replaces by node_id: the old node's usage is subtracted, through remove_floating, which also
// runs count_effects before add_node counts the new one.
void StoreGrowth::put_floating(const EffectNode& node) {
    remove_floating(node.node_id);
    floating().push_back(node);
    after_.add_node(node);
}

// Only the first node with the id is removed; an unknown id changes no count, but still measures
// the effects and copies the pool.
void StoreGrowth::remove_floating(const std::string& node_id) {
    count_effects();
    std::vector<EffectNode>& pool = floating();
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->node_id != node_id) continue;
        after_.remove_node(*it);
        pool.erase(it);
        return;
    }
}

}  // namespace ks
