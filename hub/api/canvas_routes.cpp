// The node router canvas edits one gesture at a time: a channel tap of a receiver, a node's label,
// an item's position. Configuration changes, so only the leader takes them; each saves the file
// before it is held (and is refused when it cannot), and a tap change then sends the receiver its
// new assignment.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/utf8_text.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

// A tap's channel: absent or null means -1 (the whole sender, or no output channel), as a page
// that holds no channel sends it; otherwise it is an integer 0..31 or -1, and anything else is
// refused with `range` in the answer.
struct ChannelField {
    int32_t value = -1;
    std::optional<HttpResponse> refusal;
};

ChannelField channel_field(const nlohmann::json& body, const char* key, const char* range) {
    const nlohmann::json* value = find_member(body, key);
    if (value == nullptr || value->is_null()) return {};
    const Member<int64_t> m = integer_member(body, key);
    if (!m.ok() || m.value < -1 || m.value > kMaxNodeChannel)
        return {-1, error_answer(400, "\"" + std::string(key) + "\" must be " + range)};
    return {static_cast<int32_t>(m.value), std::nullopt};
}

// A label or a position kept in the store, which refuses one for a new id at its bound (413
// naming it) rather than give up one it holds.
template <typename Keep>
HttpResponse keep_within(HubConfig& config, size_t bound, const char* what, Keep keep) {
    const HubConfig::Commit done = config.edit(
        [&](HubConfig::Content& c) { return keep(c) ? HubConfig::Drafted::changed : HubConfig::Drafted::refused; });
    if (auto answer = commit_refusal(done, error_answer(413, bound_text(bound, what)))) return *answer;
    return json_answer(200, {{"ok", true}});
}

}  // namespace

HttpHandler make_select_channel_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                        const HubInventory& inventory) {
    return [&ha, &config, &control, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto receiver = string_member(body.value, "receiver_uuid");
        auto sender = string_member(body.value, "sender_uuid");
        if (!receiver.ok() || !sender.ok())
            return error_answer(400, "expected { receiver_uuid, sender_uuid, channel, remove? }");
        if (auto refusal = node_uuid_refusal(receiver.value, "receiver_uuid")) return *refusal;
        if (auto refusal = node_uuid_refusal(sender.value, "sender_uuid")) return *refusal;
        const ChannelField channel = channel_field(body.value, "channel", "0..31, or -1 for the whole device");
        if (channel.refusal) return *channel.refusal;
        const ChannelField out_channel = channel_field(body.value, "out_channel", "0..31, or -1 for none");
        if (out_channel.refusal) return *out_channel.refusal;
        const Member<bool> remove_member = bool_member(body.value, "remove");
        if (auto refusal = wrong_type_refusal(remove_member, "remove", "true or false")) return *refusal;
        const bool remove = remove_member.or_default(false);

        std::optional<HttpResponse> refusal;
        const HubConfig::Commit done = config.edit(
            [&](HubConfig::Content& c) {
                if (!remove) {
                    StoreGrowth growth(c);
                    growth.add_tap(receiver.value, ChannelTap{sender.value, channel.value, out_channel.value});
                    if ((refusal = growth_refusal(growth))) return HubConfig::Drafted::refused;
                }
                const bool changed = remove ? c.remove_tap(receiver.value, sender.value, channel.value, out_channel.value)
                                            : c.add_tap(receiver.value, sender.value, channel.value, out_channel.value);
                return changed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
            },
            // Nodes are told only what the file holds.
            [&](const std::function<void()>& hold) {
                hold();
                push_assignment(control, config, inventory, receiver.value);
            });
        if (auto answer = commit_refusal(done, refusal)) return *answer;
        return json_answer(
            200, {{"channel", channel.value}, {"ok", true}, {"out_channel", out_channel.value}, {"removed", remove}});
    };
}

HttpHandler make_label_handler(const HubHA& ha, HubConfig& config) {
    return [&ha, &config](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto uuid = string_member(body.value, "uuid");
        const auto name = string_member(body.value, "name");
        if (!uuid.ok() || !name.ok()) return error_answer(400, "expected { uuid, name }");
        if (auto refusal = node_uuid_refusal(uuid.value, "uuid")) return *refusal;
        // Cut on a character boundary: the label goes into the file and into every answer as JSON.
        const std::string label = utf8_prefix(name.value, kMaxLabelBytes);
        return keep_within(config, HubConfig::kMaxLabels, "labels",
                           [&](HubConfig::Content& c) { return c.set_label(uuid.value, label); });
    };
}

HttpHandler make_layout_handler(const HubHA& ha, HubConfig& config) {
    return [&ha, &config](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        const auto id = string_member(body.value, "uuid");
        const auto x = number_member(body.value, "x");
        const auto y = number_member(body.value, "y");
        if (!id.ok() || !x.ok() || !y.ok()) return error_answer(400, "expected { uuid, x, y }");
        if (!canvas_position_ok(x.value, y.value)) return error_answer(400, canvas_limit_text("x and y"));
        const std::optional<std::string> key = layout_key(id.value, config.canvas_items());
        if (!key) return error_answer(400, "\"uuid\" " + std::string(HubConfig::kNamesNoCanvasItem));
        return keep_within(config, HubConfig::kMaxLayoutPositions, "layout positions",
                           [&](HubConfig::Content& c) { return c.set_layout(*key, x.value, y.value); });
    };
}

}  // namespace ks
