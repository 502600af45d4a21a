// Node controls: each request becomes one control push to the node's reporter address. The device
// selection goes from whichever hub receives it (a standby too); the levels, which the leader's
// configuration keeps, only from the leader. The node's next report shows the effect. A level is
// kept and sent in the wire's values (level_values.h): its answer names the value kept, as the
// configuration serves it, never the number asked for.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"
#include "hub/level_edit_order.h"
#include "hub/level_values.h"
#include "hub/store_bounds.h"

namespace ks {

namespace {

using json = nlohmann::json;

const char* const kReceiverUnknown = "receiver not in inventory or unreachable";

// The answer of a control route once its push was tried.
HttpResponse pushed(bool sent, json reply, const char* not_found) {
    if (!sent) return error_answer(404, not_found);
    reply["ok"] = true;
    return json_answer(200, reply);
}

// What a log line may show of text from a request: control bytes would act on the terminal.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// The receiver and the source of an input control, each turned into its stored form.
std::optional<HttpResponse> node_uuids_refusal(std::string& receiver, std::string& source) {
    if (auto refusal = node_uuid_refusal(receiver, "receiver_uuid")) return refusal;
    return node_uuid_refusal(source, "source_uuid");
}

// The longest a sender may say it held an edit before sending it: a day.
constexpr double kMaxAgeMs = 86'400'000;

// One level edit: what it sets, and to which value.
struct LevelEdit {
    const std::string& node;
    const std::string& source;  // empty: the node's own level
    HubConfig::Level level;
    uint16_t value;
};

// The control that sends the level of `edit`.
KSHubControlOp control_of(const LevelEdit& edit) {
    using Level = HubConfig::Level;
    if (edit.source.empty()) return edit.level == Level::mute ? KSHubControlOp::SET_MUTE : KSHubControlOp::SET_GAIN;
    if (edit.level == Level::gain) return KSHubControlOp::SET_INPUT_GAIN;
    return edit.level == Level::pan ? KSHubControlOp::SET_INPUT_PAN : KSHubControlOp::SET_INPUT_MUTE;
}

// When the edit of a request was made: when its bytes reached this machine, less "age_ms", the
// milliseconds its sender says it held the edit before sending it (a page that waited for a hung
// or dead hub sends late what the operator did meanwhile). On the inventory's clock, for the order
// of this hub's own edits, and on the system clock, for the times the configuration keeps of each
// level's last edit, on whichever hub it was made.
struct MadeAt {
    int64_t steady_ns = 0;
    uint64_t unix_ms = 0;
};

// The 400 answer when "age_ms" is there but no such count.
std::variant<MadeAt, HttpResponse> made_at(const HttpRequest& req, const json& body, const HubInventory& inventory) {
    const Member<double> age = number_member(body, "age_ms");
    if (auto refusal = wrong_type_refusal(age, "age_ms", "a number")) return *refusal;
    const double age_ms = age.or_default(0);
    if (!(age_ms >= 0 && age_ms <= kMaxAgeMs)) return error_answer(400, "\"age_ms\" must be within 0..86400000");
    const int64_t held_ms = req.waited_ms + static_cast<int64_t>(age_ms);
    const auto unix_ms = static_cast<int64_t>(unix_now_ns() / 1'000'000);
    return MadeAt{inventory.now_ns() - held_ms * 1'000'000, static_cast<uint64_t>(std::max<int64_t>(unix_ms - held_ms, 0))};
}

// Whether the level's last edit, at `edited_ms` as the configuration keeps it (on whichever hub
// took it), was made after an edit made at `made`: a move that waited on a page, for a hub that
// was down, is not played over one made meanwhile on another page. Edits made within the same
// moment count as made together (LevelEditOrder::kSameMomentNs). A time ahead of this hub's
// clock (another hub's clock runs ahead) says nothing of the order.
bool edited_after(uint64_t edited_ms, const MadeAt& made) {
    constexpr uint64_t kSameMomentMs = LevelEditOrder::kSameMomentNs / 1'000'000;
    const uint64_t now_ms = unix_now_ns() / 1'000'000;
    return edited_ms > made.unix_ms + kSameMomentMs && edited_ms <= now_ms + kSameMomentMs;
}

// A level edit: written to the file (HubConfig::edit) and then, in the order the edits of its
// level were made (LevelEditOrder), held and sent through `push`: a request is an operator's single
// act. The answer: 200 with `reply`, 404 when the node is not known or does not act on the level
// (see takes_control), 409 when an edit of the level made later was taken (before or while this
// one was written, here or on the hub that led meanwhile, as the configuration's time of the
// level's last edit says), 500 when the configuration cannot be written: the node is then sent
// nothing and the store holds what it did.
HttpResponse send_level(LevelEditOrder& order, HubConfig& config, const HttpRequest& req, const json& body,
                        const HubInventory& inventory, const LevelEdit& edit, json reply,
                        const std::function<bool()>& push) {
    const auto asked = made_at(req, body, inventory);
    if (const HttpResponse* refusal = std::get_if<HttpResponse>(&asked)) return *refusal;
    const MadeAt made = std::get<MadeAt>(asked);
    const HttpResponse later = error_answer(409, "a later change of this level was made meanwhile; this one is not taken");
    if (!order.would_take(edit.node, edit.source, edit.level, made.steady_ns)) return later;
    if (edited_after(config.level_edited_at(edit.node, edit.source, edit.level), made)) return later;
    EndpointRecord record;
    sockaddr_in to{};
    if (!push_address(inventory, edit.node, record, to)) return error_answer(404, kReceiverUnknown);
    // A level kept for a node that does not act on it would be answered as done and never play.
    if (!takes_control(record.role, control_of(edit)))
        return error_answer(404, edit.source.empty() ? "the node is neither a sender nor a receiver"
                                                     : "the node is not a receiver: it has no sources");
    std::optional<HttpResponse> refusal;
    const HubConfig::Commit done = config.edit(
        [&](HubConfig::Content& c) {
            // A level the store could not keep would play until the next restart: it is not sent.
            if (!c.has_room_for_level(edit.node, edit.source)) {
                refusal = error_answer(413, level_bound_text());
                return HubConfig::Drafted::refused;
            }
            const std::string entry = level_entry(edit.node, edit.source, HubConfig::level_name(edit.level));
            if (edited_after(c.entry_edited_at("node_levels", entry), made)) return HubConfig::Drafted::refused;
            // The level's time is when the operator made the edit: a move made meanwhile on
            // another page, taken before this one reached the hub, is not counted as later.
            const bool changed = c.set_level(edit.node, edit.source, edit.level, edit.value, made.unix_ms);
            return changed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
        },
        [&](const std::function<void()>& hold) {
            order.send(edit.node, edit.source, edit.level, made.steady_ns, [&] {
                hold();
                // A node gone since it was looked up gets the level at its next register.
                push();
                return true;
            });
        });
    if (auto answer = commit_refusal(done, refusal.value_or(later))) return *answer;
    reply["ok"] = true;
    return json_answer(200, reply);
}

}  // namespace

HttpHandler make_select_device_handler(const UdpSocket& control, const HubInventory& inventory) {
    return [&control, &inventory](const HttpRequest& req) {
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        const auto receiver = string_member(body.value, "receiver_uuid");
        const auto sender = string_member(body.value, "sender_uuid");
        const auto index = integer_member(body.value, "index");
        // A node key that is present must be a string even when the other one names the node.
        const bool keys_fine = receiver.presence != Presence::wrong_type && sender.presence != Presence::wrong_type &&
                               (receiver.ok() || sender.ok());
        if (!keys_fine || !index.ok()) return error_answer(400, "expected { receiver_uuid|sender_uuid, index }");
        if (index.value < 0 || index.value > 65535) return error_answer(400, "index out of range");
        std::string uuid = sender.ok() ? sender.value : receiver.value;
        if (auto refusal = node_uuid_refusal(uuid, sender.ok() ? "sender_uuid" : "receiver_uuid")) return *refusal;
        // A selection is not kept to be sent again: one the node would not take is said so.
        EndpointRecord record;
        const std::string node = inventory.find(uuid, &record) && !record.name.empty() ? record.name : uuid;
        if (const std::string why = not_reporting_text(inventory, uuid, node, "the device selection"); !why.empty())
            return error_answer(404, why);
        const bool sent = push_select_device(control, inventory, uuid, static_cast<uint16_t>(index.value));
        return pushed(sent, json::object(), "endpoint not in inventory or unreachable");
    };
}

HttpHandler make_mute_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                              const HubInventory& inventory, LevelEditOrder& order) {
    return [&ha, &config, &control, &inventory, &order](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        const auto muted = bool_member(body.value, "muted");
        if (!receiver.ok() || !muted.ok()) return error_answer(400, "expected { receiver_uuid, muted }");
        std::fprintf(stderr, "[mute] from=%s receiver=%.8s muted=%d\n",
                     req.peer_ip.empty() ? "?" : req.peer_ip.c_str(), printable(receiver.value.substr(0, 8)).c_str(),
                     muted.value ? 1 : 0);
        if (auto refusal = node_uuid_refusal(receiver.value, "receiver_uuid")) return *refusal;
        const LevelEdit edit{receiver.value, "", HubConfig::Level::mute, static_cast<uint16_t>(muted.value ? 1 : 0)};
        return send_level(order, config, req, body.value, inventory, edit, json::object(),
                          [&] { return push_set_mute(control, inventory, receiver.value, muted.value); });
    };
}

HttpHandler make_gain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                              const HubInventory& inventory, LevelEditOrder& order) {
    return [&ha, &config, &control, &inventory, &order](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        const auto gain = number_member(body.value, "gain");
        if (!receiver.ok() || !gain.ok()) return error_answer(400, "expected { receiver_uuid, gain }");
        if (auto refusal = node_uuid_refusal(receiver.value, "receiver_uuid")) return *refusal;
        const uint16_t q14 = gain_to_q14(gain.value);
        return send_level(order, config, req, body.value, inventory, {receiver.value, "", HubConfig::Level::gain, q14},
                          {{"gain", gain_of_q14(q14)}}, [&] { return push_set_gain(control, inventory, receiver.value, q14); });
    };
}

HttpHandler make_input_gain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                    const HubInventory& inventory, LevelEditOrder& order) {
    return [&ha, &config, &control, &inventory, &order](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        auto source = string_member(body.value, "source_uuid");
        const auto gain = number_member(body.value, "gain");
        if (!receiver.ok() || !source.ok() || !gain.ok())
            return error_answer(400, "expected { receiver_uuid, source_uuid, gain }");
        if (auto refusal = node_uuids_refusal(receiver.value, source.value)) return *refusal;
        const uint16_t q14 = gain_to_q14(gain.value);
        return send_level(order, config, req, body.value, inventory,
                          {receiver.value, source.value, HubConfig::Level::gain, q14}, {{"gain", gain_of_q14(q14)}},
                          [&] { return push_set_input_gain(control, inventory, receiver.value, source.value, q14); });
    };
}

HttpHandler make_input_mute_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                    const HubInventory& inventory, LevelEditOrder& order) {
    return [&ha, &config, &control, &inventory, &order](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        auto source = string_member(body.value, "source_uuid");
        const auto muted = bool_member(body.value, "muted");
        if (!receiver.ok() || !source.ok() || !muted.ok())
            return error_answer(400, "expected { receiver_uuid, source_uuid, muted }");
        if (auto refusal = node_uuids_refusal(receiver.value, source.value)) return *refusal;
        const LevelEdit edit{receiver.value, source.value, HubConfig::Level::mute,
                             static_cast<uint16_t>(muted.value ? 1 : 0)};
        return send_level(order, config, req, body.value, inventory, edit, json::object(), [&] {
            return push_set_input_mute(control, inventory, receiver.value, source.value, muted.value);
        });
    };
}

HttpHandler make_input_pan_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                   const HubInventory& inventory, LevelEditOrder& order) {
    return [&ha, &config, &control, &inventory, &order](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        auto source = string_member(body.value, "source_uuid");
        const auto pan = number_member(body.value, "pan");
        if (!receiver.ok() || !source.ok() || !pan.ok())
            return error_answer(400, "expected { receiver_uuid, source_uuid, pan }");
        if (auto refusal = node_uuids_refusal(receiver.value, source.value)) return *refusal;
        const uint16_t wire = pan_to_wire(pan.value);
        return send_level(order, config, req, body.value, inventory,
                          {receiver.value, source.value, HubConfig::Level::pan, wire}, {{"pan", pan_of_wire(wire)}},
                          [&] { return push_set_input_pan(control, inventory, receiver.value, source.value, wire); });
    };
}

}  // namespace ks
