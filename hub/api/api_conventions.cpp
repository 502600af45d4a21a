/*
 * Builds the answers and checks shared by the hub's JSON routes. Answers are compact JSON texts;
 * failures go through error_answer, and retryable ones through busy_answer. The edit gates read
 * HubHA's standing once and turn it into nothing, a 409 or a busy answer, while commit_refusal
 * maps each outcome of a HubConfig commit to an answer. parse_json_body measures the body, takes
 * room in the memory budget through room_refusal, and only then parses it. The typed member
 * readers share read_member, which tells absent, wrong type and ok apart, and each refusal helper
 * wraps a fault text into a 400 or 413.
 */
#include "hub/api/api_conventions.h"

#include <cstdio>
#include <limits>

#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/json_nesting.h"

namespace ks {

using json = nlohmann::json;

// With pretty printing and ensure_ascii off, the serializer writes no spaces and raw UTF-8.
// error_handler_t::replace puts U+FFFD in place of invalid UTF-8 instead of throwing. Keys come
// out in ascending byte order because nlohmann::json keeps objects in a std::map.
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

HttpResponse error_answer(int status, const std::string& text) { return error_response(status, text); }

HttpResponse busy_answer(const std::string& text) { return busy_response(text); }

// Only config and cleanup put the leader's uuid in their text; the return after the switch is
// reached only for a value outside the enum.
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
    // Fails the build if kStartingRetryAfterS moves away from the one second this answer asks a
    // client to wait.
    static_assert(kStartingRetryAfterS == 1, "busy_answer asks for one second");
    return busy_answer("this hub does not know yet which hub leads (it has just started, or was held up); try again");
}

}  // namespace

// Refuses only the starting standing; leading, taking over and standby all pass here.
std::optional<HttpResponse> refuse_while_starting(const HubHA& ha) {
    if (ha.standing() != HubHA::Standing::starting) return std::nullopt;
    return starting_answer();
}

std::optional<HttpResponse> refuse_on_standby(const HubHA& ha, StandbyText which) {
    // One look: the standing may change between two.
    const HubHA::Standing standing = ha.standing();
    // Any standing other than leading, starting or taking_over means another hub leads, so it gets
    // the 409 below.
    if (standing == HubHA::Standing::leading) return std::nullopt;
    if (standing == HubHA::Standing::starting) return starting_answer();
    if (standing == HubHA::Standing::taking_over)
        return busy_answer("this hub leads once the hub that led has let go, within moments; try again");
    const bool names_leader = which == StandbyText::config || which == StandbyText::cleanup;
    // The leader's uuid is fetched only for the texts that show it; the other texts get an empty
    // string they never use.
    return error_answer(409, standby_text(which, names_leader ? ha.leader_uuid() : std::string()));
}

HttpResponse too_large_answer(size_t bytes) {
    char size[32];
    // Shows the size to one decimal, e.g. 3,670,016 bytes gives "3.5". The limit is shifted right
    // by 20, so it is whole MiB rounded down.
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return error_answer(413, std::string("the configuration would grow to ") + size + " MiB, past the " +
                                 std::to_string(kMaxConfigDocumentBytes >> 20) +
                                 " MiB a hub takes in whole (an import, a standby's copy); nothing was changed");
}

std::optional<HttpResponse> commit_refusal(const HubConfig::Commit& commit, std::optional<HttpResponse> refusal) {
    switch (commit.outcome) {
        case HubConfig::Outcome::saved:
        case HubConfig::Outcome::unchanged: return std::nullopt;
        case HubConfig::Outcome::refused:
            // The route's own reason wins over the generic 409 when it gave one.
            if (refusal) return refusal;
            return error_answer(409, "the configuration changed meanwhile; this change is not taken");
        case HubConfig::Outcome::too_large: return too_large_answer(commit.document_bytes);
        case HubConfig::Outcome::unsaved: return error_answer(500, "failed to write config to disk");
        case HubConfig::Outcome::not_leading:
            return busy_answer("this hub let go of the lead as the change came; nothing was changed; try again");
        case HubConfig::Outcome::waited_too_long:
            // With kChangeWaitLimitMs at 5000, this reads "more than 5 s".
            return error_answer(503, "this change waited more than " + std::to_string(kChangeWaitLimitMs / 1000) +
                                         " s for the hub, behind the changes before it; not taken");
    }
    return error_answer(500, "failed to write config to disk");
}

std::optional<HttpResponse> refuse_when_waited_too_long(const HttpRequest& request) {
    // A wait of exactly the limit is still taken: 5000 ms passes and 5001 ms is refused. The
    // seconds shown are truncated, so 5999 ms reads "5 s".
    if (request.waited_ms <= kChangeWaitLimitMs) return std::nullopt;
    return error_answer(503, "this change waited " + std::to_string(request.waited_ms / 1000) +
                                 " s for the hub, which did not answer meanwhile; not taken");
}

std::optional<HttpResponse> room_refusal(const HttpRequest& request, uint64_t bytes, const std::string& what) {
    // Up to kUncountedBytes no room is taken at all; only larger amounts go to take_request_room.
    if (bytes <= HttpServer::kUncountedBytes) return std::nullopt;
    return take_request_room(request, bytes, what);
}

ParsedBody parse_json_body(const HttpRequest& request, const std::function<uint64_t(uint64_t)>& beside) {
    ParsedBody out;
    // Measured before it is read: what parsing it takes is held to the server's memory budget.
    const JsonTextMeasure measure = measure_json_text(request.body);
    // beside is handed the parsed size and adds what the handler will hold next to it; without it,
    // nothing is added. E.g. parsed_bytes 1000 with beside returning 200 asks for 1200.
    const uint64_t room = measure.parsed_bytes + (beside ? beside(measure.parsed_bytes) : 0);
    // On a refusal the body is never parsed, and value stays a null json.
    if ((out.error = room_refusal(request, room, "document too large to read"))) return out;
    try {
        out.value = parse_json_within_nesting(request.body, &measure);
    } catch (const json::exception& e) {
        // Parse errors and numbers beyond the range of a double alike.
        out.error = error_answer(400, std::string("invalid JSON: ") + e.what());
    }
    return out;
}

namespace {

// Reads the value only after test accepts its JSON type, so read never meets a mismatched type.
// Absent and wrong-type members keep the default T.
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
    // An array, string or null has no members, so every typed reader reports absent for it rather
    // than wrong_type.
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
            // is_number_integer also accepts unsigned numbers, so values above INT64_MAX saturate,
            // e.g. 18446744073709551615 reads as 9223372036854775807. A float such as 2.0 fails
            // the test and is wrong_type.
            if (v.is_number_unsigned()) {
                const uint64_t u = v.get<uint64_t>();
                constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                return u > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
            }
            return v.get<int64_t>();
        });
}

std::optional<HttpResponse> node_uuid_refusal(std::string& uuid, std::string_view key) {
    // On failure uuid is left as the caller gave it; on success it is replaced with its canonical
    // form.
    std::optional<std::string> canonical = canonical_uuid(uuid);
    if (!canonical) return error_answer(400, "\"" + std::string(key) + "\" is not a UUID");
    uuid = std::move(*canonical);
    return std::nullopt;
}

std::optional<HttpResponse> node_id_length_refusal(const std::string& node_id) {
    if (auto fault = node_id_length_fault(node_id)) return error_answer(400, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> effect_node_refusal(const EffectNode& node) {
    if (auto fault = effect_node_fault(node)) return error_answer(400, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> effect_chain_refusal(const EffectChain& chain) {
    if (auto fault = effect_chain_fault(chain)) return error_answer(400, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> joined_chain_refusal(const EffectChain& chain) {
    if (auto fault = effect_chain_fault(chain, TypeRule::known_when_named)) return error_answer(400, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> growth_refusal(const StoreGrowth& growth) {
    if (auto fault = growth.fault()) return error_answer(413, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> text_length_refusal(std::string_view key, std::string_view text, size_t max) {
    if (auto fault = text_length_fault(key, text, max)) return error_answer(400, *fault);
    return std::nullopt;
}

std::optional<HttpResponse> chain_key_refusal(std::string& key) {
    // Like node_uuid_refusal, the key is rewritten only when it has a canonical form.
    std::optional<std::string> canonical = canonical_chain_key(key);
    if (!canonical) return error_answer(400, kChainKeyRule);
    key = std::move(*canonical);
    return std::nullopt;
}

std::string not_reporting_text(const HubInventory& inventory, const std::string& uuid, const std::string& node,
                               const std::string& command) {
    EndpointRecord record;
    if (!inventory.find(uuid, &record)) return {};
    // quiet is in nanoseconds, and kReportingMs is scaled to match. The seconds shown are
    // truncated, so 12.7e9 ns reads "12 s". An unknown uuid gives empty text.
    const int64_t quiet = inventory.now_ns() - record.address_heard;
    if (quiet <= HubInventory::kReportingMs * 1'000'000) return {};
    return "not reporting: " + node + " has sent this hub nothing for " + std::to_string(quiet / 1'000'000'000) +
           " s (it reports to other hubs only, or is not running), so it would not take " + command;
}

}  // namespace ks
