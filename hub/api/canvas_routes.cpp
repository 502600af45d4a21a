// The node router canvas edits one gesture at a time: a channel tap of a receiver, a node's label,
// an item's position. Configuration changes, so only the leader takes them; each saves the file
// before it is held (and is refused when it cannot), and a tap change then sends the receiver its
// new assignment.
#include <functional>
#include <optional>
#include <set>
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

// The nodes that report now, whose labels and positions a stranger's may not displace. Taken
// only when the store is full, and before its lock: the inventory asks the store while it holds
// its own.
std::set<std::string> reporting_nodes(const HubInventory& inventory) {
    std::set<std::string> uuids;
    for (const EndpointRecord& r : inventory.snapshot()) uuids.insert(r.uuid);
    return uuids;
}

// What a label or a position is kept for: a full store answers so.
HttpResponse store_full(const char* what, size_t bound) {
    return error_answer(409, std::string(what) + " are kept for at most " + std::to_string(bound) +
                                 " items, and each belongs to a node the hub plays or hears");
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
        const bool remove = bool_member(body.value, "remove").or_default(false);

        const HubConfig::Commit done = config.edit(
            [&](HubConfig::Content& c) {
                const bool changed = remove ? c.remove_tap(receiver.value, sender.value, channel.value, out_channel.value)
                                            : c.add_tap(receiver.value, sender.value, channel.value, out_channel.value);
                return changed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
            },
            // Nodes are told only what the file holds.
            [&](const std::function<void()>& hold) {
                hold();
                push_assignment(control, config, inventory, receiver.value);
            });
        if (auto refusal = commit_refusal(done)) return *refusal;
        return json_answer(
            200, {{"channel", channel.value}, {"ok", true}, {"out_channel", out_channel.value}, {"removed", remove}});
    };
}

// A label or a position, kept in a store that may be full: tried first without displacing
// anything, then, when the store is full, with the nodes that report now (`reporting`) kept.
template <typename Keep>
HttpResponse keep_or_make_room(HubConfig& config, const HubInventory& inventory, HttpResponse full, Keep keep) {
    std::optional<HttpResponse> refusal;
    auto with = [&](const std::set<std::string>* reporting) {
        return config.edit([&](HubConfig::Content& c) {
            return keep(c, reporting) ? HubConfig::Drafted::changed : HubConfig::Drafted::refused;
        });
    };
    HubConfig::Commit done = with(nullptr);
    if (done.outcome == HubConfig::Outcome::refused) {
        const std::set<std::string> reporting = reporting_nodes(inventory);
        done = with(&reporting);
        refusal = std::move(full);
    }
    if (auto answer = commit_refusal(done, refusal)) return *answer;
    return json_answer(200, {{"ok", true}});
}

HttpHandler make_label_handler(const HubHA& ha, HubConfig& config, const HubInventory& inventory) {
    return [&ha, &config, &inventory](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::edit)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        auto uuid = string_member(body.value, "uuid");
        const auto name = string_member(body.value, "name");
        if (!uuid.ok() || !name.ok()) return error_answer(400, "expected { uuid, name }");
        if (auto refusal = node_uuid_refusal(uuid.value, "uuid")) return *refusal;
        // Cut on a character boundary: the label goes into the file and into every answer as JSON.
        const std::string label = utf8_prefix(name.value, kMaxLabelBytes);
        return keep_or_make_room(config, inventory, store_full("labels", HubConfig::kMaxLabels),
                                 [&](HubConfig::Content& c, const std::set<std::string>* reporting) {
                                     return c.set_label(uuid.value, label, reporting);
                                 });
    };
}

HttpHandler make_layout_handler(const HubHA& ha, HubConfig& config, const HubInventory& inventory) {
    return [&ha, &config, &inventory](const HttpRequest& req) {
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
        return keep_or_make_room(config, inventory, store_full("positions", HubConfig::kMaxLayoutPositions),
                                 [&](HubConfig::Content& c, const std::set<std::string>* reporting) {
                                     return c.set_layout(*key, x.value, y.value, reporting);
                                 });
    };
}

}  // namespace ks
