// Clean-up of stale UUIDs: the configuration keeps the UUIDs of nodes long gone in its routes,
// layout and last known names. The preview lists every one the inventory does not hold, with the
// places it is named; the clean-up strips chosen ones from a copy of the document and imports it.
// The import only lands on the document it was made from: when the store moved on meanwhile, the
// edit is made again on the new document, so no concurrent change is lost.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"

namespace ks {

namespace {

using json = nlohmann::json;

// Attempts to edit and import before giving up on a store that keeps changing.
constexpr int kImportAttempts = 8;

std::set<std::string> live_uuids(const HubInventory& inventory) {
    std::set<std::string> live;
    for (const EndpointRecord& r : inventory.snapshot()) live.insert(r.uuid);
    return live;
}

std::string text_or(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
    return it->get<std::string>();
}

// The dead UUIDs of a document and where each is named, ordered by UUID.
class DeadList {
public:
    DeadList(std::set<std::string> live, const HubConfig& config) : live_(std::move(live)), config_(config) {}

    void add(const std::string& uuid, const char* kind, const std::string& detail) {
        if (uuid.empty() || live_.count(uuid) != 0) return;
        auto [it, fresh] = dead_.try_emplace(uuid);
        if (fresh) it->second = {{"name", config_.last_known_name(uuid)}, {"refs", json::array()}, {"uuid", uuid}};
        it->second["refs"].push_back({{"detail", detail}, {"kind", kind}});
    }

    json answer() const {
        json list = json::array();
        for (const auto& [uuid, entry] : dead_) list.push_back(entry);
        return {{"dead", std::move(list)}};
    }

private:
    const std::set<std::string> live_;
    const HubConfig& config_;
    std::map<std::string, json> dead_;
};

void add_route_refs(DeadList& dead, const json& route) {
    if (!route.is_object()) return;
    const std::string receiver = text_or(route, "receiver_uuid", "");
    const std::string label = text_or(route, "receiver_name", receiver);
    dead.add(receiver, "receiver", label);
    if (auto it = route.find("primary_sender_uuid"); it != route.end() && it->is_string())
        dead.add(it->get<std::string>(), "primary_sender", "primary on '" + label + "'");
    if (auto it = route.find("fallback_sender_uuids"); it != route.end() && it->is_array())
        for (const json& f : *it)
            if (f.is_string()) dead.add(f.get<std::string>(), "fallback_sender", "fallback on '" + label + "'");
    if (auto it = route.find("effect_chains"); it != route.end() && it->is_object())
        for (const auto& [key, chain] : it->items()) dead.add(key, "chain_key", "effect chain on '" + label + "'");
}

json preview(const HubInventory& inventory, const HubConfig& config) {
    DeadList dead(live_uuids(inventory), config);
    const json doc = config.to_json();
    if (auto it = doc.find("routes"); it != doc.end() && it->is_array())
        for (const json& route : *it) add_route_refs(dead, route);
    if (auto it = doc.find("layout"); it != doc.end() && it->is_object())
        for (const auto& [uuid, pos] : it->items()) dead.add(uuid, "layout", "canvas position");
    if (auto it = doc.find("last_known_names"); it != doc.end() && it->is_object())
        for (const auto& [uuid, name] : it->items())
            dead.add(uuid, "last_known_name", name.is_string() ? name.get<std::string>() : std::string());
    return dead.answer();
}

struct Scrub {
    std::set<std::string> targets;
    bool layout = false;
    bool last_known = false;
};

// Erases every target key of `doc[section]` when that is an object; how many went.
size_t erase_keys(json& doc, const char* section, const std::set<std::string>& targets) {
    auto it = doc.find(section);
    if (it == doc.end() || !it->is_object()) return 0;
    size_t erased = 0;
    for (const std::string& uuid : targets) erased += it->erase(uuid);
    return erased;
}

size_t strip_route(json& route, const std::set<std::string>& targets) {
    if (!route.is_object()) return 0;
    size_t stripped = 0;
    if (auto it = route.find("primary_sender_uuid");
        it != route.end() && it->is_string() && targets.count(it->get<std::string>()) != 0) {
        *it = "";
        ++stripped;
    }
    if (auto it = route.find("fallback_sender_uuids"); it != route.end() && it->is_array()) {
        json kept = json::array();
        for (json& f : *it) {
            if (f.is_string() && targets.count(f.get<std::string>()) != 0) ++stripped;
            else kept.push_back(std::move(f));
        }
        *it = std::move(kept);
    }
    stripped += erase_keys(route, "effect_chains", targets);
    return stripped;
}

// Strips the targets from the document; the number of references removed.
size_t strip(json& doc, const Scrub& scrub) {
    size_t stripped = 0;
    if (auto it = doc.find("routes"); it != doc.end() && it->is_array())
        for (json& route : *it) stripped += strip_route(route, scrub.targets);
    if (scrub.layout) stripped += erase_keys(doc, "layout", scrub.targets);
    if (scrub.last_known) stripped += erase_keys(doc, "last_known_names", scrub.targets);
    return stripped;
}

}  // namespace

HttpHandler make_cleanup_preview_handler(const HubInventory& inventory, const HubConfig& config) {
    return [&inventory, &config](const HttpRequest&) { return json_answer(200, preview(inventory, config)); };
}

HttpHandler make_cleanup_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                 const HubInventory& inventory) {
    // One clean-up at a time: each holds the whole configuration as a document.
    auto cleaning = std::make_shared<std::mutex>();
    return [&ha, &config, &control, &inventory, cleaning](const HttpRequest& req) {
        if (auto refusal = refuse_on_standby(ha, StandbyText::cleanup)) return *refusal;
        std::unique_lock<std::mutex> one_at_a_time(*cleaning, std::try_to_lock);
        if (!one_at_a_time.owns_lock()) {
            return busy_answer("the hub is cleaning up for another request; try again");
        }
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;

        Scrub scrub;
        const json* uuids = find_member(body.value, "uuids");
        if (uuids != nullptr && !uuids->is_array()) return error_answer(400, "\"uuids\" must be a list of UUIDs");
        // Node UUIDs, or whole chain keys, in their stored form.
        for (const json& u : uuids != nullptr ? *uuids : json::array()) {
            std::optional<std::string> key = u.is_string() ? canonical_chain_key(u.get<std::string>()) : std::nullopt;
            if (!key) return error_answer(400, "\"uuids\" holds " + compact_json(u) + ", which is not a UUID");
            scrub.targets.insert(std::move(*key));
        }
        if (scrub.targets.empty()) return json_answer(200, {{"ok", true}, {"stripped", 0}});

        for (const std::string& uuid : live_uuids(inventory)) scrub.targets.erase(uuid);
        const Member<bool> layout = bool_member(body.value, "scrub_layout");
        if (auto refusal = wrong_type_refusal(layout, "scrub_layout", "true or false")) return *refusal;
        const Member<bool> last_known = bool_member(body.value, "scrub_last_known");
        if (auto refusal = wrong_type_refusal(last_known, "scrub_last_known", "true or false")) return *refusal;
        scrub.layout = layout.or_default(false);
        scrub.last_known = last_known.or_default(false);

        size_t stripped = 0;
        HubConfig::ImportResult imported = HubConfig::ImportResult::changed;
        HubConfig::Commit done;
        std::string message;
        // Nodes are told only what the file holds.
        auto publish = [&](const std::function<void()>& hold) {
            hold();
            push_assignments_to_all(control, config, inventory);
            push_all_effect_chains(control, config, inventory);
        };
        for (int attempt = 0; attempt < kImportAttempts && imported == HubConfig::ImportResult::changed; ++attempt) {
            HubConfig::VersionedDocument taken = config.to_json_versioned();
            stripped = strip(taken.document, scrub);
            imported = config.from_json_at(taken.document, taken.generation, &message, publish, &done);
        }
        if (imported == HubConfig::ImportResult::rejected) return error_answer(400, message);
        if (imported == HubConfig::ImportResult::beyond_bound) return error_answer(413, message);
        if (imported == HubConfig::ImportResult::changed)
            return error_answer(503, "configuration kept changing during the clean-up; try again");
        if (auto refusal = commit_refusal(done)) return *refusal;
        return json_answer(200, {{"ok", true}, {"refs_stripped", stripped}, {"uuids_removed", scrub.targets.size()}});
    };
}

}  // namespace ks
