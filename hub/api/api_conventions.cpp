#include "hub/api/api_conventions.h"

#include <limits>

#include "effects/effect_ranges.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"

namespace ks {

using json = nlohmann::json;

std::string compact_json(const json& value, size_t size_hint) {
    std::string out;
    out.reserve(size_hint);
    // What json::dump does, into room reserved up front: a large answer then grows without copies.
    using serializer = nlohmann::detail::serializer<json>;
    serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace)
        .dump(value, false, false, 0);
    return out;
}

HttpResponse json_answer(int status, const json& body) {
    return HttpResponse{status, "application/json", compact_json(body), {}};
}

HttpResponse error_answer(int status, const std::string& text) { return json_answer(status, {{"error", text}}); }

std::string standby_text(StandbyText which, const std::string& leader_uuid) {
    switch (which) {
        case StandbyText::edit: return "standby; edit on the leader";
        case StandbyText::control: return "standby; control on the leader";
        case StandbyText::config: return "this hub is a standby; edit routes on the leader (" + leader_uuid + ")";
        case StandbyText::cleanup: return "this hub is a standby; clean up on the leader (" + leader_uuid + ")";
    }
    return {};
}

namespace {

HttpResponse starting_answer() {
    HttpResponse answer = error_answer(503, "this hub has just started and does not know yet which hub leads; try again");
    answer.headers["Retry-After"] = std::to_string(kStartingRetryAfterS);
    answer.headers["Access-Control-Expose-Headers"] = "Retry-After";
    return answer;
}

}  // namespace

std::optional<HttpResponse> refuse_while_starting(const HubHA& ha) {
    if (ha.standing() != HubHA::Standing::starting) return std::nullopt;
    return starting_answer();
}

std::optional<HttpResponse> refuse_on_standby(const HubHA& ha, StandbyText which) {
    // One look: the standing may change between two.
    const HubHA::Standing standing = ha.standing();
    if (standing == HubHA::Standing::leading) return std::nullopt;
    if (standing == HubHA::Standing::starting) return starting_answer();
    const bool names_leader = which == StandbyText::config || which == StandbyText::cleanup;
    return error_answer(409, standby_text(which, names_leader ? ha.leader_uuid() : std::string()));
}

namespace {

HttpResponse unsaved_answer() { return error_answer(500, "failed to write config to disk"); }

}  // namespace

std::optional<HttpResponse> refuse_while_unsaved(HubConfig& config) {
    if (config.save_if_failed()) return std::nullopt;
    return unsaved_answer();
}

std::optional<HttpResponse> unsaved_refusal(const HubConfig& config) {
    if (!config.save_failure()) return std::nullopt;
    return unsaved_answer();
}

std::optional<HttpResponse> save_refusal(HubConfig& config) {
    config.save();
    return unsaved_refusal(config);
}

std::optional<HttpResponse> refuse_when_waited_too_long(const HttpRequest& request) {
    if (request.waited_ms <= kChangeWaitLimitMs) return std::nullopt;
    return error_answer(503, "this change waited " + std::to_string(request.waited_ms / 1000) +
                                 " s for the hub, which did not answer meanwhile; not taken");
}

ParsedBody parse_json_body(const HttpRequest& request) {
    ParsedBody out;
    try {
        out.value = json::parse(request.body, nullptr, true, false);
    } catch (const json::exception& e) {
        // Parse errors and numbers beyond the range of a double alike.
        out.error = error_answer(400, std::string("invalid JSON: ") + e.what());
    }
    return out;
}

namespace {

template <typename T, typename Test, typename Read>
Member<T> read_member(const json& object, std::string_view key, Test test, Read read) {
    Member<T> m;
    const json* value = find_member(object, key);
    if (value == nullptr) return m;
    if (!test(*value)) {
        m.presence = Presence::wrong_type;
        return m;
    }
    m.presence = Presence::ok;
    m.value = read(*value);
    return m;
}

}  // namespace

const json* find_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Member<std::string> string_member(const json& object, std::string_view key) {
    return read_member<std::string>(
        object, key, [](const json& v) { return v.is_string(); }, [](const json& v) { return v.get<std::string>(); });
}

Member<bool> bool_member(const json& object, std::string_view key) {
    return read_member<bool>(
        object, key, [](const json& v) { return v.is_boolean(); }, [](const json& v) { return v.get<bool>(); });
}

Member<double> number_member(const json& object, std::string_view key) {
    return read_member<double>(
        object, key, [](const json& v) { return v.is_number(); }, [](const json& v) { return v.get<double>(); });
}

Member<int64_t> integer_member(const json& object, std::string_view key) {
    return read_member<int64_t>(
        object, key, [](const json& v) { return v.is_number_integer(); },
        [](const json& v) -> int64_t {
            if (v.is_number_unsigned()) {
                const uint64_t u = v.get<uint64_t>();
                constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                return u > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
            }
            return v.get<int64_t>();
        });
}

std::optional<HttpResponse> node_uuid_refusal(std::string& uuid, std::string_view key) {
    std::optional<std::string> canonical = canonical_uuid(uuid);
    if (!canonical) return error_answer(400, "\"" + std::string(key) + "\" is not a UUID");
    uuid = std::move(*canonical);
    return std::nullopt;
}

std::string canvas_limit_text(std::string_view what) {
    const std::string limit = std::to_string(static_cast<long>(kCanvasLimit));
    return std::string(what) + " must be finite and within -" + limit + ".." + limit;
}

std::optional<HttpResponse> node_id_length_refusal(const std::string& node_id) {
    if (node_id.size() <= kMaxNodeIdBytes) return std::nullopt;
    return error_answer(400, "\"node_id\" must be at most " + std::to_string(kMaxNodeIdBytes) + " bytes");
}

namespace {

// A node of no type (none given, or a name no effect has) would be stored without one, and no
// receiver runs it: the text that refuses it names the types there are.
std::string unknown_type_text(const std::string& node_id) {
    std::string known;
    for (uint8_t code = 1; code <= effect_type::last; ++code)
        known += (code > 1 ? ", " : "") + std::string(effect_type_name(code));
    return "\"type\" of effect node \"" + node_id + "\" must be one of " + known;
}

// The nodes of a group's inner chain, which the hub inlines into the chain it sends.
std::optional<HttpResponse> inner_chain_refusal(const EffectNode& group) {
    const json* nodes = find_member(group.chain_group.inner, "nodes");
    if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
    for (const json& value : *nodes) {
        EffectNode inner;
        std::string ignored;
        if (!parse_effect_node(value, inner, ignored)) continue;  // the hub leaves such a node out
        const std::string in_group = " in group \"" + group.node_id + "\"";
        if (inner.type == effect_type::none) return error_answer(400, unknown_type_text(inner.node_id) + in_group);
        if (auto fault = effect_range_fault(inner)) return error_answer(400, *fault + in_group);
    }
    return std::nullopt;
}

}  // namespace

std::optional<HttpResponse> effect_node_refusal(const EffectNode& node) {
    if (node.node_id.empty()) return error_answer(400, "every effect node needs a \"node_id\"");
    if (auto refusal = node_id_length_refusal(node.node_id)) return refusal;
    if (node.type == effect_type::none) return error_answer(400, unknown_type_text(node.node_id));
    if (!canvas_position_ok(node.pos_x, node.pos_y))
        return error_answer(400, canvas_limit_text("pos_x and pos_y") + " (node \"" + node.node_id + "\")");
    if (auto fault = effect_range_fault(node)) return error_answer(400, *fault);
    if (node.type == effect_type::chain_group) return inner_chain_refusal(node);
    return std::nullopt;
}

std::optional<HttpResponse> effect_chain_refusal(const EffectChain& chain) {
    for (const EffectNode& node : chain.nodes)
        if (auto refusal = effect_node_refusal(node)) return refusal;
    return std::nullopt;
}

std::optional<HttpResponse> chain_key_refusal(std::string& key) {
    std::optional<std::string> canonical = canonical_chain_key(key);
    if (!canonical) return error_answer(400, kChainKeyRule);
    key = std::move(*canonical);
    return std::nullopt;
}

}  // namespace ks
