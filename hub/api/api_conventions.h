#pragma once
// What every JSON route of the hub shares: its answers (compact JSON, keys in ascending byte
// order, {"error": text} for failures), the gate of every edit (a standby's refusal, a starting
// hub's), strict body parsing and typed reads of body members. The method test is the server's:
// routes are registered by method, so any other method gets 405 "method not allowed" before a
// handler runs.
//
//   HttpResponse handle_label(const HttpRequest& req) {
//       if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
//       ParsedBody body = parse_json_body(req);
//       if (body.error) return *body.error;                          // 400 "invalid JSON: ..."
//       auto uuid = string_member(body.value, "uuid");
//       auto name = string_member(body.value, "name");
//       if (!uuid.ok() || !name.ok()) return error_answer(400, "expected { uuid, name }");
//       ...
//       return json_answer(200, {{"ok", true}});
//   }

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/net/http_server.h"
#include "effects/effect_chain.h"
#include "hub/entry_rules.h"
#include "hub/hub_config.h"
#include "hub/store_bounds.h"

namespace ks {

class HubHA;

// The compact text of an answer: no spaces, raw UTF-8, object keys in ascending byte order, a
// floating-point value always with a fraction or exponent (1.0, not 1). Bytes that are not valid
// UTF-8 are replaced, so a bad byte in stored text never fails an answer. `size_hint`: the bytes
// to reserve for the text.
std::string compact_json(const nlohmann::json& value, size_t size_hint = 0);

// Status with "application/json" and the compact body.
HttpResponse json_answer(int status, const nlohmann::json& body);
// Status with {"error": text}.
HttpResponse error_answer(int status, const std::string& text);
// 503 {"error": text} with "Retry-After: 1" (readable by a page of another hub too): the request
// is allowed, and is taken when sent again once what keeps the hub busy is over.
HttpResponse busy_answer(const std::string& text);

// Which 409 text a route gives on a standby hub.
enum class StandbyText {
    edit,     // "standby; edit on the leader"
    control,  // "standby; control on the leader"
    config,   // "this hub is a standby; edit routes on the leader (<leader uuid>)"
    cleanup,  // "this hub is a standby; clean up on the leader (<leader uuid>)"
};
std::string standby_text(StandbyText which, const std::string& leader_uuid);
// The gate of every edit: nothing when this hub leads; 409 with `which`'s text when another hub
// leads; while this hub has just started and does not know yet which hub leads, the answer of
// refuse_while_starting; while it takes over from a hub that has not let go yet, 503 with
// "Retry-After" as well (it takes edits within moments).
std::optional<HttpResponse> refuse_on_standby(const HubHA& ha, StandbyText which);
// 503 {"error": "..."} with "Retry-After" (readable by a page of another hub too) while this hub
// has just started and does not know yet which hub leads (an edit taken then could be lost to the
// leader's configuration); nothing after.
std::optional<HttpResponse> refuse_while_starting(const HubHA& ha);
// The seconds that refusal asks a client to wait before it tries again.
inline constexpr int kStartingRetryAfterS = 1;

// A configuration edit is answered as done only once it is on disk (HubConfig::edit). The answer
// of an edit the store did not make: `refusal`, the route's own reason, for one the route's rules
// refused (409 "not taken" when it gave none); 413 naming the limit for one that would take the
// document past kMaxConfigDocumentBytes; 500 {"error": "failed to write config to disk"} for one
// the file did not take; 503 with "Retry-After" for one the edit gate refused (this hub let go of
// the lead as it came: sent again, it goes to the hub that leads now); 503 for one that waited for
// the hub longer than kChangeWaitLimitMs in all, behind the edits before it too (EditDeadline).
// Nothing for an edit the store holds (saved, or nothing to change).
std::optional<HttpResponse> commit_refusal(const HubConfig::Commit& commit,
                                           std::optional<HttpResponse> refusal = std::nullopt);
// The 413 answer for a configuration of `bytes` (as the file would hold it).
HttpResponse too_large_answer(size_t bytes);

// A change that had waited longer than this on the hub's machine before the hub could take it up
// (a hub that hung: the system took the connection, the process did not run) is not taken. Its
// sender stops waiting for an answer after twice as long (the dashboard does after 10 s) and then
// says that the change was not made; taking it later would make it behind its sender's back.
// So is one whose wait behind the edits before it takes its wait past this (EditDeadline).
inline constexpr int64_t kChangeWaitLimitMs = 5000;
// 503 {"error": "..."} (no Retry-After: sent again, it is taken) for a change that waited longer
// than kChangeWaitLimitMs; nothing otherwise.
std::optional<HttpResponse> refuse_when_waited_too_long(const HttpRequest& request);

// The request body read as one strict JSON text (no comments, nothing after the value, nested at
// most kMaxJsonNesting levels deep; an empty body does not parse). On failure `error` holds the
// 400 {"error": "invalid JSON: <reason>"}; when its parsed form finds no room in the server's
// memory budget (measured before anything is built), the answer of room_refusal. `beside`, given
// the document's parsed size: what the handler holds beside the document from then on (what it
// reads from it, its answer), taken with it.
struct ParsedBody {
    nlohmann::json value;
    std::optional<HttpResponse> error;
};
ParsedBody parse_json_body(const HttpRequest& request, const std::function<uint64_t(uint64_t)>& beside = nullptr);

// Takes room in the server's memory budget for `bytes` that the handler of `request` holds (in
// all, from now on; see HttpRequest::take_room), when they are more than
// HttpServer::kUncountedBytes:
// nothing when taken (or not needed); otherwise the answer that refuses the request, 503
// {"error": ...} with "Retry-After" while others hold the room, 413 {"error": "<what>: it would
// take ..."} when the request alone would hold more than one client may.
std::optional<HttpResponse> room_refusal(const HttpRequest& request, uint64_t bytes, const std::string& what);

// One member of a request object, read by its JSON type. "Number" is any JSON number (never a
// boolean or a numeric string); "integer" a number written without fraction or exponent (2.0 is
// not one), given as int64 with larger values saturated.
enum class Presence { absent, ok, wrong_type };

template <typename T>
struct Member {
    Presence presence = Presence::absent;
    T value{};
    bool ok() const { return presence == Presence::ok; }
    // The value when present with the right type, else `fallback` (for members whose wrong type
    // is tolerated and read as the default).
    T or_default(T fallback) const { return ok() ? value : fallback; }
};

// The value of `key` in `object`, whatever its type; null when absent or `object` is no object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// Each reads `key` of `object`; a value that is not an object has no members.
Member<std::string> string_member(const nlohmann::json& object, std::string_view key);
Member<bool> bool_member(const nlohmann::json& object, std::string_view key);
Member<double> number_member(const nlohmann::json& object, std::string_view key);
Member<int64_t> integer_member(const nlohmann::json& object, std::string_view key);

// For an optional member that is present with another JSON type: the 400 answer naming it,
// {"error": "\"<key>\" must be <kind>"} (kind: "a string", "true or false", "a number",
// "an integer"); nothing when the member is absent or fine.
template <typename T>
std::optional<HttpResponse> wrong_type_refusal(const Member<T>& member, std::string_view key, std::string_view kind) {
    if (member.presence != Presence::wrong_type) return std::nullopt;
    return error_answer(400, "\"" + std::string(key) + "\" must be " + std::string(kind));
}

// A string member that names a node (`key` for the answer): turned into the lower-case UUID it
// holds, or the 400 answer {"error": "\"<key>\" is not a UUID"} when it holds none.
std::optional<HttpResponse> node_uuid_refusal(std::string& uuid, std::string_view key);
// The 400 answer for the id of a record or effect node longer than kMaxNodeIdBytes (the layout
// keeps positions under such ids); nothing for a shorter one.
std::optional<HttpResponse> node_id_length_refusal(const std::string& node_id);
// An effect node or chain as the routes store it (see entry_rules.h: at every depth of its groups):
// the 400 answer naming the first fault; nothing when there is none.
std::optional<HttpResponse> effect_node_refusal(const EffectNode& node);
std::optional<HttpResponse> effect_chain_refusal(const EffectChain& chain);
// A chain that joins nodes just checked with nodes stored before (which may hold a node an older
// hub wrote without a type): the 400 answer when it breaks the rules as a whole (the nodes it may
// hold, its groups' depth).
std::optional<HttpResponse> joined_chain_refusal(const EffectChain& chain);
// A chain key: turned into its stored form (canonical_chain_key), or the 400 answer with the chain
// key rule, the same answer every route gives for the same key.
std::optional<HttpResponse> chain_key_refusal(std::string& key);
// 413 naming the bound an edit would take a section of the store past (store_bounds.h); nothing
// when it stays within them.
std::optional<HttpResponse> growth_refusal(const StoreGrowth& growth);
// 400 naming the member when a text is longer than `max` bytes (store_bounds.h).
std::optional<HttpResponse> text_length_refusal(std::string_view key, std::string_view text, size_t max);

class HubInventory;
// Why a one-off command (`command`, say "the start") is not sent to the node `uuid`, shown as
// `node`: this hub has heard nothing from it for as long as its status calls it not reporting (it
// reports to other hubs only, or is down), so it would not take the command from here either.
// Empty when it reports, or is not known at all (the caller says that its own way).
std::string not_reporting_text(const HubInventory& inventory, const std::string& uuid, const std::string& node,
                               const std::string& command);

}  // namespace ks
