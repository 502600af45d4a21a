#include "effects/effect_kinds.h"

#include <array>
#include <cstdint>
#include <utility>

namespace ks {

namespace {

const char* kind_text(const json& v) {
    if (v.is_number()) return "a number";
    if (v.is_boolean()) return "true or false";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return "null";
}

bool same_kind(const json& a, const json& b) { return (a.is_number() && b.is_number()) || a.type() == b.type(); }

// A node with every member its type has, each of the kind its writer gives it: the writer's own
// output, and the members it leaves out while they hold nothing.
json node_template(uint8_t type) {
    EffectNode node;
    node.type = type;
    json t = json::object();
    node.to_json(t);
    t["type"] = "";
    for (const char* key : {"pending_sender_uuid", "pending_receiver_uuid", "pending_prev_node_id",
                            "pending_next_node_id"})
        t[key] = "";
    if (type == effect_type::au_host) {
        t["state_b64"] = "";
        t["params"] = json::array({{{"id", ""}, {"v", 0.0}}});
    }
    if (type == effect_type::noise_removal) t["profile"] = json::array({0.0});
    return t;
}

const json& template_of(uint8_t type) {
    static const std::array<json, effect_type::last + 1> templates = [] {
        std::array<json, effect_type::last + 1> all;
        for (uint8_t code = 0; code <= effect_type::last; ++code) all[code] = node_template(code);
        return all;
    }();
    return templates[type <= effect_type::last ? type : effect_type::none];
}

std::string must_be(const std::string& name, const json& kind) { return "\"" + name + "\" must be " + kind_text(kind); }

// The values a member held in an integer can take: `value` must be a JSON integer (no fraction or
// exponent) within lo..hi, or it would be kept as another number. The text that says so when not.
std::optional<std::string> integer_fault(const std::string& name, const json& value, int64_t lo, int64_t hi) {
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(hi)
                      : value.is_number_integer() ? value.get<int64_t>() >= lo && value.get<int64_t>() <= hi
                                                  : false;
    if (fits) return std::nullopt;
    return "\"" + name + "\" must be an integer within " + std::to_string(lo) + ".." + std::to_string(hi);
}

// The members of a node kept in 32-bit integers (a hosted plug-in's codes, a noise profile's FFT
// size), by key: no other member of any type has these names.
struct IntegerMember {
    const char* key;
    int64_t lo;
    int64_t hi;
};
constexpr int64_t kU32Max = 4294967295;
constexpr int64_t kI32Min = -2147483648LL;
constexpr int64_t kI32Max = 2147483647;
constexpr IntegerMember kIntegerMembers[] = {{"au_type", 0, kU32Max},
                                             {"au_subtype", 0, kU32Max},
                                             {"au_manufacturer", 0, kU32Max},
                                             {"profile_fft", kI32Min, kI32Max}};

const IntegerMember* integer_member(const std::string& key) {
    for (const IntegerMember& m : kIntegerMembers)
        if (key == m.key) return &m;
    return nullptr;
}

// An edge into the receiver's end names an output channel, 0..31 (-1 for the main mix), or in
// the older form a stereo pair of them.
constexpr int64_t kMaxOutputChannel = 31;

// The first member of `value` (named `name`) whose kind is not that of `model`, looking into lists
// (each element against the model's first) and objects. A group's inner chain is no model to
// match: its nodes are nodes of their own.
std::optional<std::string> member_fault(const std::string& name, const json& value, const json& model, bool inner) {
    if (!same_kind(value, model)) return must_be(name, model);
    if (inner) return std::nullopt;
    if (value.is_array() && !model.empty()) {
        for (size_t i = 0; i < value.size(); ++i)
            if (auto fault = member_fault(name + "[" + std::to_string(i) + "]", value[i], model[0], false))
                return fault;
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto m = model.find(it.key());
            if (m == model.end()) continue;
            if (auto fault = member_fault(name + "." + it.key(), it.value(), *m, false)) return fault;
        }
    }
    return std::nullopt;
}

// The members of `object` against the node `model`; `node_id` names the node.
std::optional<std::string> members_fault(const json& object, const json& model, const std::string& node_id) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto m = model.find(it.key());
        if (m == model.end()) continue;
        std::optional<std::string> fault = member_fault(it.key(), it.value(), *m, it.key() == "inner");
        if (const IntegerMember* integer = fault ? nullptr : integer_member(it.key()))
            fault = integer_fault(it.key(), it.value(), integer->lo, integer->hi);
        if (fault) {
            // An id is shown cut, on a character boundary: the node's own rules refuse a long one.
            constexpr size_t kShown = 64;
            size_t cut = node_id.size() <= kShown ? node_id.size() : kShown;
            while (cut > 0 && cut < node_id.size() && (static_cast<unsigned char>(node_id[cut]) & 0xC0) == 0x80) --cut;
            return *fault + " (node \"" + node_id.substr(0, cut) + (cut < node_id.size() ? "..." : "") + "\")";
        }
    }
    return std::nullopt;
}

std::optional<std::string> edge_fault(const json& edge, const std::string& name) {
    if (!edge.is_object()) return "\"" + name + "\" must be an object";
    for (const char* key : {"from", "to"})
        if (const auto it = edge.find(key); it != edge.end() && !it->is_string())
            return "\"" + name + "." + key + "\" must be a string";
    for (const auto& [key, hi] : {std::pair{"to_channel", kMaxOutputChannel}, std::pair{"to_pair", kMaxOutputChannel / 2}})
        if (const auto it = edge.find(key); it != edge.end())
            if (auto fault = integer_fault(name + "." + key, *it, -1, hi)) return fault;
    return std::nullopt;
}

std::optional<std::string> nodes_fault(const json& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].is_object()) return "\"nodes[" + std::to_string(i) + "]\" must be an object";
        if (auto fault = effect_node_kind_fault(nodes[i])) return fault;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> effect_node_kind_fault(const json& node) {
    if (!node.is_object()) return std::nullopt;
    const auto id = node.find("node_id");
    if (id != node.end() && !id->is_string()) return std::string("\"node_id\" must be a string");
    const std::string node_id = id != node.end() ? id->get<std::string>() : std::string();
    const auto type = node.find("type");
    const uint8_t code = type != node.end() && type->is_string() ? effect_type_code(type->get_ref<const std::string&>())
                                                                 : effect_type::none;
    return members_fault(node, template_of(code), node_id);
}

std::optional<std::string> effect_patch_kind_fault(const json& patch, const EffectNode& node) {
    if (!patch.is_object()) return std::nullopt;
    return members_fault(patch, template_of(node.type), node.node_id);
}

std::optional<std::string> effect_chain_kind_fault(const json& chain) {
    if (chain.is_array()) return nodes_fault(chain);
    if (!chain.is_object()) return std::nullopt;
    if (const auto nodes = chain.find("nodes"); nodes != chain.end()) {
        if (!nodes->is_array()) return std::string("\"nodes\" must be a list");
        if (auto fault = nodes_fault(*nodes)) return fault;
    }
    if (const auto edges = chain.find("edges"); edges != chain.end()) {
        if (!edges->is_array()) return std::string("\"edges\" must be a list");
        for (size_t i = 0; i < edges->size(); ++i)
            if (auto fault = edge_fault((*edges)[i], "edges[" + std::to_string(i) + "]")) return fault;
    }
    return std::nullopt;
}

}  // namespace ks
