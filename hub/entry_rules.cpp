#include "hub/entry_rules.h"

#include "effects/effect_kinds.h"
#include "effects/effect_ranges.h"
#include "hub/hub_config.h"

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
    return std::nullopt;
}

}  // namespace ks
