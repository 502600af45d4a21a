// The whole configuration as one document: read by the dashboard for editing and export, written
// back after bulk edits and imports. A write goes through the store's merge, is saved, and then
// every receiver is sent its new assignment and chains, so one request brings every node along.
// A document the hub does not take (an entry the routes would refuse, a section past its bound, a
// chain no message to its receiver carries; a file that cannot be written, or would grow past what
// a hub takes in whole) changes nothing, and one answered 200 is saved and sent whole.
// A read names the generation it holds (ETag); a write that names one (If-Match) is taken only
// while the store is still at it. A document that says when its entries were edited (an export, a
// copy kept aside as a hub gave way: entry_times.h) never replaces unasked an entry this hub edited
// later: the write is answered 409 naming those entries ("edited_later", by section) unless the
// document's "later_edits" says what to do with them: "keep" this hub's (the rest is imported) or
// "replace" them.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/config_text.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

using json = nlohmann::json;

// Each element of the list `key` of `object` (when it is a list).
template <typename F>
std::optional<HttpResponse> each_of(const json& object, const char* key, F check) {
    const json* list = find_member(object, key);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const json& element : *list)
        if (auto refusal = check(element)) return refusal;
    return std::nullopt;
}

// What the store's reader takes from a document but the routes would not: an effect node without
// a type (the store keeps one that an older hub wrote), a layout position no dashboard can draw.
// Every other entry is held to the rules of the routes that edit it by the store's reader, which
// refuses the import.
std::optional<HttpResponse> document_refusal(const json& document) {
    auto chains = [](const json& route) -> std::optional<HttpResponse> {
        const json* chains = find_member(route, "effect_chains");
        if (chains == nullptr || !chains->is_object()) return std::nullopt;
        for (const json& value : *chains) {
            EffectChain chain;
            std::string ignored;
            if (!parse_effect_chain(value, chain, ignored) || chain.nodes.empty()) continue;
            if (auto refusal = effect_chain_refusal(chain)) return refusal;
        }
        return std::nullopt;
    };
    if (auto refusal = each_of(document, "routes", chains)) return refusal;
    auto floating = [](const json& value) -> std::optional<HttpResponse> {
        EffectNode node;
        std::string ignored;
        if (!parse_effect_node(value, node, ignored) || node.node_id.empty()) return std::nullopt;
        return effect_node_refusal(node);
    };
    if (auto refusal = each_of(document, "floating_fx", floating)) return refusal;
    const json* layout = find_member(document, "layout");
    if (layout == nullptr || !layout->is_object()) return std::nullopt;
    for (const auto& [id, pos] : layout->items()) {
        const Member<double> x = number_member(pos, "x");
        const Member<double> y = number_member(pos, "y");
        if (x.ok() && y.ok() && !canvas_position_ok(x.value, y.value))
            return error_answer(400, canvas_limit_text("x and y of layout \"" + id + "\""));
    }
    return std::nullopt;
}

// The ETag of the configuration at `generation`, and the generation an If-Match names (one tag).
std::string generation_tag(uint32_t generation) { return "\"" + std::to_string(generation) + "\""; }

// The defaults the store writes for what a document leaves out of its entries (empty names, lists
// and levels), at most, for the entries a configuration may hold.
constexpr uint64_t kWrittenDefaultsBytes = 1 << 20;

// What an import holds beside its document (of `parsed_bytes`), from its reading on: the entries
// the store reads from it, which take up to twice the document itself (a route read is some 600
// bytes, beside the 300 of its parsed form); then, in place of both, its answer, the text of the
// configuration it makes: no longer than the document's text (its body), the sections the
// document leaves as they are (at most the configuration's text now) and the defaults the store
// writes.
uint64_t import_room_beside(uint64_t parsed_bytes, size_t body_bytes, size_t text_now_bytes) {
    return std::max<uint64_t>(2 * parsed_bytes, body_bytes + text_now_bytes + kWrittenDefaultsBytes);
}

std::optional<uint32_t> tagged_generation(const std::string& value) {
    if (value.size() < 3 || value.size() > 12 || value.front() != '"' || value.back() != '"') return std::nullopt;
    uint64_t n = 0;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// What the document's "later_edits" asks for the entries this hub edited after the document did;
// the 400 answer for any other value.
std::variant<HubConfig::LaterEdits, HttpResponse> later_edits_asked(const json& document) {
    const Member<std::string> asked = string_member(document, "later_edits");
    if (asked.presence == Presence::absent) return HubConfig::LaterEdits::refuse;
    if (asked.ok() && asked.value == "keep") return HubConfig::LaterEdits::keep;
    if (asked.ok() && asked.value == "replace") return HubConfig::LaterEdits::replace;
    return error_answer(400, "\"later_edits\" must be \"keep\" or \"replace\"");
}

HttpResponse edited_later_answer(const EntrySet& entries) {
    return json_answer(409, {{"error", "this hub edited entries of the document after the document's edit of them; "
                                       "send it again with \"later_edits\": \"keep\" (this hub's) or \"replace\""},
                             {"edited_later", counted_json(entries)}});
}

}  // namespace

HttpHandler make_config_get_handler(std::shared_ptr<ConfigText> text) {
    return [text](const HttpRequest& req) {
        const std::shared_ptr<const ConfigText::Written> now = text->current();
        // Room for the answer's copy of the text before it is made (the server sends it as it
        // is): clients that ask many times at once, and never read, hold the hub to its budget.
        if (auto refusal = room_refusal(req, now->text.size(), "configuration too large to send")) return *refusal;
        HttpResponse answer{200, "application/json", now->text, {}};
        answer.headers["ETag"] = generation_tag(now->generation);
        answer.headers["Access-Control-Expose-Headers"] = "ETag";
        return answer;
    };
}

HttpHandler make_config_put_handler(const HubHA& ha, HubConfig& config, std::shared_ptr<ConfigText> text,
                                    const UdpSocket& control, const HubInventory& inventory) {
    return [&ha, &config, text, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::config)) return *refusal;
        const size_t text_now = text->current()->text.size();
        ParsedBody body = parse_json_body(
            req, [&](uint64_t parsed) { return import_room_beside(parsed, req.body.size(), text_now); });
        if (body.error) return *body.error;
        if (auto refusal = document_refusal(body.value)) return *refusal;
        const auto later = later_edits_asked(body.value);
        if (const HttpResponse* refusal = std::get_if<HttpResponse>(&later)) return *refusal;
        EntrySet edited_later;
        std::string message;
        // Nodes are told only what the file holds, and every receiver all of it.
        auto publish = [&](const std::function<void()>& hold) {
            hold();
            push_assignments_to_all(control, config, inventory);
            push_all_effect_chains(control, config, inventory);
        };
        HubConfig::Commit done;
        HubConfig::ImportResult result = HubConfig::ImportResult::changed;
        // A page that edits what it read sends the tag it read with it: an edit taken since is
        // not written over (the page reads again and redoes its change). An import has none.
        auto tag = req.headers.find("if-match");
        if (tag != req.headers.end() && tag->second != "*") {
            if (const std::optional<uint32_t> generation = tagged_generation(tag->second))
                result = config.from_json_at(body.value, *generation, &message, publish, &done,
                                             std::get<HubConfig::LaterEdits>(later), &edited_later);
        } else {
            result = config.import(body.value, &message, publish, &done, std::get<HubConfig::LaterEdits>(later),
                                   &edited_later);
        }
        switch (result) {
            case HubConfig::ImportResult::rejected: return error_answer(400, message);
            case HubConfig::ImportResult::edited_later: return edited_later_answer(edited_later);
            case HubConfig::ImportResult::beyond_bound: return error_answer(413, message);
            case HubConfig::ImportResult::changed:
                return error_answer(412, "the configuration changed since it was read; read it again");
            case HubConfig::ImportResult::too_large:
            case HubConfig::ImportResult::unsaved:
            case HubConfig::ImportResult::not_leading:
            case HubConfig::ImportResult::waited_too_long: return *commit_refusal(done);
            case HubConfig::ImportResult::imported: break;
        }
        // The document read is done with: the room it took covers the answer's copy. The answer
        // is the text of what the store holds now, the import written and held.
        body.value = nlohmann::json();
        return HttpResponse{200, "application/json", text->current()->text, {}};
    };
}

}  // namespace ks
