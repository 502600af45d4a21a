#include "hub/entry_rules.h"

#include "effects/effect_kinds.h"
#include "effects/effect_ranges.h"
#include "hub/hub_config.h"
#include "hub/store_bounds.h"

namespace ks {

std::string canvas_limit_text(std::string_view what) {
    const std::string limit = std::to_string(static_cast<long>(kCanvasLimit));
    return std::string(what) + " must be finite and within -" + limit + ".." + limit;
}

std::optional<std::string> node_id_length_fault(const std::string& node_id) {
    if (node_id.size() <= kMaxNodeIdBytes) return std::nullopt;
    return "\"node_id\" must be at most " + std::to_string(kMaxNodeIdBytes) + " bytes";
}

namespace {

// The first text of the node longer than the store keeps, as the text that names it.
std::optional<std::string> text_fault(const EffectNode& n) {
    const std::pair<const char*, const std::string*> ids[] = {
        {"pending_sender_uuid", &n.pending_sender_uuid},
        {"pending_receiver_uuid", &n.pending_receiver_uuid},
        {"pending_prev_node_id", &n.pending_prev_node_id},
        {"pending_next_node_id", &n.pending_next_node_id}};
    for (const auto& [key, text] : ids)
        if (auto fault = text_length_fault(key, *text, kMaxNodeIdBytes)) return fault;
    std::vector<std::pair<std::string, const std::string*>> names;
    switch (n.type) {
        case effect_type::patch_point: names.emplace_back("label", &n.patch_point.label); break;
        case effect_type::chain_group: names.emplace_back("name", &n.chain_group.name); break;
        case effect_type::noise_removal: names.emplace_back("profile_name", &n.noise_removal.profile_name); break;
        case effect_type::au_host:
            if (auto fault = text_length_fault("state_b64", n.au_host.state_b64, kMaxPluginStateBytes)) return fault;
            names.emplace_back("name", &n.au_host.name);
            for (size_t i = 0; i < n.au_host.params.size(); ++i)
                names.emplace_back("params[" + std::to_string(i) + "].id", &n.au_host.params[i].id);
            break;
        default: break;
    }
    for (const auto& [key, text] : names)
        if (auto fault = text_length_fault(key, *text, kMaxNameBytes)) return fault;
    return std::nullopt;
}

// A node of no type (none named, or a name no effect has) would be stored without one, and no
// receiver runs it: the text that refuses it names the types there are.
std::string unknown_type_text(const std::string& node_id) {
    std::string known;
    for (uint8_t code = 1; code <= effect_type::last; ++code)
        known += (code > 1 ? ", " : "") + std::string(effect_type_name(code));
    return "\"type\" of effect node \"" + node_id + "\" must be one of " + known;
}

// The walk through a chain's nodes and, depth first, the inner chains of its groups (held as JSON,
// read here as the hub reads them when it sends the chain), counting the nodes on its way.
class ChainWalk {
public:
    explicit ChainWalk(TypeRule rule) : rule_(rule) {}

    // A node at `depth` (0 in the chain itself, 1 in one of its groups ...).
    std::optional<std::string> node(const EffectNode& n, bool names_type, size_t depth) {
        if (++nodes_ > kMaxChainNodes)
            return "a chain holds at most " + std::to_string(kMaxChainNodes) + " effect nodes, its groups' included";
        if (n.node_id.empty()) return "every effect node needs a \"node_id\"";
        if (auto fault = node_id_length_fault(n.node_id)) return fault;
        if (n.type == effect_type::none && (names_type || rule_ == TypeRule::required))
            return unknown_type_text(n.node_id);
        if (!canvas_position_ok(n.pos_x, n.pos_y))
            return canvas_limit_text("pos_x and pos_y") + " (node \"" + n.node_id + "\")";
        if (auto fault = effect_range_fault(n)) return fault;
        if (auto fault = text_fault(n)) return *fault + " (node \"" + n.node_id + "\")";
        if (n.type == effect_type::chain_group) return group(n, depth + 1);
        return std::nullopt;
    }

private:
    // The inner chain of a group whose nodes lie at `depth`.
    std::optional<std::string> group(const EffectNode& g, size_t depth) {
        const std::string in_group = " in group \"" + g.node_id + "\"";
        const json& inner = g.chain_group.inner;
        if (!inner.is_object()) return std::nullopt;
        const auto nodes = inner.find("nodes");
        const bool holds_nodes = nodes != inner.end() && nodes->is_array() && !nodes->empty();
        if (holds_nodes && depth > kMaxGroupDepth)
            return "groups nest at most " + std::to_string(kMaxGroupDepth) + " deep" + in_group;
        if (auto fault = effect_chain_kind_fault(inner)) return *fault + in_group;
        if (!holds_nodes) return std::nullopt;
        for (const json& value : *nodes) {
            EffectNode inner_node;
            std::string error;
            std::optional<std::string> fault;
            if (!parse_effect_node(value, inner_node, error))
                fault = "invalid effect node: " + error;
            else
                fault = node(inner_node, value.is_object() && value.contains("type"), depth);
            if (fault) return *fault + in_group;
        }
        return std::nullopt;
    }

    const TypeRule rule_;
    size_t nodes_ = 0;
};

}  // namespace

std::optional<std::string> effect_node_fault(const EffectNode& node, TypeRule rule) {
    return ChainWalk(rule).node(node, false, 0);
}

std::optional<std::string> effect_chain_fault(const EffectChain& chain, TypeRule rule) {
    ChainWalk walk(rule);
    for (const EffectNode& node : chain.nodes)
        if (auto fault = walk.node(node, false, 0)) return fault;
    for (const EffectEdge& edge : chain.edges)
        if (edge.from.size() > kMaxNodeIdBytes || edge.to.size() > kMaxNodeIdBytes)
            return "an edge names a node by more than " + std::to_string(kMaxNodeIdBytes) + " bytes";
    return std::nullopt;
}

}  // namespace ks
