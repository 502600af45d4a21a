// The MIDI routes of the hardware mixer: input ports and the events they sent lately, port
// activation, bindings, the ignore list. MIDI settings belong to this hub's own hardware, so a
// standby serves and stores them like the leader.
#include <cstdint>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/midi_dispatcher.h"
#include "hub/midi_feedback.h"
#include "hub/store_bounds.h"
#include "midi/midi_input.h"

namespace ks {

namespace {

using json = nlohmann::json;

constexpr int64_t kRecentWindowMs = 5000;  // the monitor lists events of the last 5 s

// A request body that must be an object: the parsed object, or the 400 answer.
struct ObjectBody {
    json value;
    std::optional<HttpResponse> error;
};

// Two refusals: the body's own parse answer, or 400 when it parses to something other than an
// object (e.g. [1,2] or "x").
ObjectBody object_body(const HttpRequest& req) {
    ParsedBody body = parse_json_body(req);
    if (body.error) return {json(), body.error};
    if (!body.value.is_object()) return {json(), error_answer(400, "expected an object")};
    return {std::move(body.value), std::nullopt};
}

// Optional members with their defaults; a member of another type is refused with 400.
struct Reader {
    const json& object;
    // Keeps only the first refusal. Later reads still run and return their values, so a handler
    // reads every member and then checks error once.
    std::optional<HttpResponse> error;

    std::string text(const char* key, const std::string& fallback) {
        auto m = string_member(object, key);
        if (!error) error = wrong_type_refusal(m, key, "a string");
        return m.or_default(fallback);
    }
    bool flag(const char* key, bool fallback) {
        auto m = bool_member(object, key);
        if (!error) error = wrong_type_refusal(m, key, "true or false");
        return m.or_default(fallback);
    }
    int32_t int32(const char* key, int32_t fallback) {
        auto m = integer_member(object, key);
        if (!error) error = wrong_type_refusal(m, key, "an integer");
        // A JSON integer such as 3000000000 passes integer_member but cannot fit an int32. It is
        // refused here and the fallback is returned, rather than being cut down by the cast below.
        if (m.ok() && (m.value < std::numeric_limits<int32_t>::min() || m.value > std::numeric_limits<int32_t>::max())) {
            if (!error) error = error_answer(400, "\"" + std::string(key) + "\" is out of range");
            return fallback;
        }
        return static_cast<int32_t>(m.or_default(fallback));
    }
};

// Maps a setter's "did it change" result onto the edit's draft result, so an edit that changes
// nothing reports unchanged.
HubConfig::Drafted changed_if(bool changed) {
    return changed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
}

// The binding as the GET route lists it; "range" appears only when the binding has one, as [lo,
// hi].
json binding_json(const HubConfig::MidiBinding& b) {
    json j = {{"port", b.port}, {"channel", b.channel}, {"type", b.type},
              {"number", b.number}, {"target", b.target}, {"mode", b.mode}};
    if (b.has_range) j["range"] = json::array({b.range_lo, b.range_hi});
    return j;
}

// "range", when present, is a list of exactly two numbers; anything else is refused with 400 rather
// than taken as no range.
std::optional<HttpResponse> read_range(const json& object, HubConfig::MidiBinding& b) {
    auto it = object.find("range");
    if (it == object.end()) return std::nullopt;
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
        return error_answer(400, "\"range\" must be a list of two numbers");
    // has_range is set only after both elements are checked, so a refused range leaves the binding
    // as it was; integer elements are read as doubles.
    b.has_range = true;
    b.range_lo = (*it)[0].get<double>();
    b.range_hi = (*it)[1].get<double>();
    return std::nullopt;
}

// The new binding takes its trigger over from every other binding (see the route): 413 when the
// bindings would then be more than the store keeps.
std::optional<HttpResponse> binding_count_refusal(const HubConfig::Content& content, const HubConfig::MidiBinding& b) {
    const std::vector<HubConfig::MidiBinding>& all = content.midi_bindings();
    const size_t after = 1 + static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const HubConfig::MidiBinding& o) {
                             return !(o.port == b.port && o.channel == b.channel && o.type == b.type && o.number == b.number);
                         }));
    // after = the bindings whose trigger differs, plus the new one. With 10 stored bindings, one
    // of them on the same trigger, after = 1 + 9 = 10. The second test lets an edit through
    // whenever it does not grow the list, even when the store already holds the limit or more.
    if (after > kMaxMidiBindings && after > all.size()) return error_answer(413, bound_text(kMaxMidiBindings, "MIDI bindings"));
    return std::nullopt;
}

// Every port the input knows, present or not, with whether it is activated.
json port_list_json(const MidiInput& input) {
    json ports = json::array();
    for (const MidiPort& p : input.ports())
        ports.push_back({{"activated", p.activated}, {"name", p.name}, {"present", p.present}});
    return ports;
}

// The events of the last five seconds, oldest first, without the ignored controls. They come from
// the input's own list of recent events, so the dispatcher still gets every one of them.
json recent_events_json(const MidiInput& input, const MidiIgnoreSet& ignore) {
    json recent = json::array();
    // Ages are taken against the input's now_ns, the same value the events' time_ns is subtracted
    // from.
    const int64_t now = input.now_ns();
    for (const MidiEvent& e : input.recent()) {
        // Integer division truncates. An event 5 000 999 999 ns old is 5000 ms and still shows; at
        // 5 001 000 000 ns it is 5001 ms and is skipped.
        const int64_t age_ms = (now - e.time_ns) / 1'000'000;
        if (age_ms > kRecentWindowMs) continue;
        const std::string type = midi_kind_name(e.kind);
        // Pitch bend carries no controller number, so it is listed, and matched against the ignore
        // list, as number 0 whatever the event holds.
        const int number = e.kind == MidiEvent::pitchbend ? 0 : e.number;
        // The ignore key is the type name and number only, so an ignored control is hidden on
        // every port and channel.
        if (ignore.count({type, number}) != 0) continue;
        recent.push_back({{"age_ms", age_ms}, {"channel", e.channel}, {"number", number},
                          {"port", e.port},    {"type", type},         {"value", e.value}});
    }
    return recent;
}

}  // namespace

HttpHandler make_midi_ports_get_handler(const MidiInput& input, const HubConfig& config) {
    // Captures references, so input and config must outlive the handler. The ignore list is parsed
    // again on each request, so a saved change shows on the next poll.
    return [&input, &config](const HttpRequest&) {
        const MidiIgnoreSet ignore = parse_midi_ignore_list(config.midi_ignore_list());
        return json_answer(200, {{"ports", port_list_json(input)}, {"recent", recent_events_json(input, ignore)}});
    };
}

HttpHandler make_midi_ports_post_handler(MidiInput& input, HubConfig& config, const MidiFeedback& feedback) {
    return [&input, &config, &feedback](const HttpRequest& req) {
        ObjectBody body = object_body(req);
        if (body.error) return *body.error;
        Reader read{body.value, std::nullopt};
        const std::string port = read.text("port", "");
        // An absent "activated" means false: a body naming only a port deactivates it.
        const bool activated = read.flag("activated", false);
        if (read.error) return *read.error;
        if (port.empty()) return error_answer(400, "missing 'port'");
        if (auto refusal = text_length_refusal("port", port, kMaxNameBytes)) return *refusal;
        std::optional<HttpResponse> refusal;
        const HubConfig::Commit done = config.edit(
            [&](HubConfig::Content& c) {
                const std::map<std::string, bool>& ports = c.midi_port_activations();
                // The limit applies only to activating a port the store does not hold yet;
                // deactivating, or activating a stored port, always passes.
                if (activated && ports.count(port) == 0 && ports.size() >= kMaxMidiPorts) {
                    refusal = error_answer(413, bound_text(kMaxMidiPorts, "activated MIDI ports"));
                    return HubConfig::Drafted::refused;
                }
                return changed_if(c.set_midi_port_activated(port, activated));
            },
            // The port listens only once the file holds it.
            [&](const std::function<void()>& hold) {
                hold();
                input.set_activated(port, activated);
            },
            HubConfig::Scope::this_hub);
        // Any refusal, the 413 set in the draft or one from the commit, returns before the pads
        // are touched.
        if (auto answer = commit_refusal(done, refusal)) return *answer;
        if (activated) feedback.refresh_mute_feedback();  // the pads show the mute states at once
        return json_answer(200, {{"ok", true}});
    };
}

HttpHandler make_midi_bindings_get_handler(const HubConfig& config) {
    return [&config](const HttpRequest&) {
        json list = json::array();
        // Listed in the store's order; each post puts its binding last.
        for (const HubConfig::MidiBinding& b : config.all_midi_bindings()) list.push_back(binding_json(b));
        return json_answer(200, list);
    };
}

HttpHandler make_midi_bindings_post_handler(HubConfig& config) {
    return [&config](const HttpRequest& req) {
        ObjectBody body = object_body(req);
        if (body.error) return *body.error;
        Reader read{body.value, std::nullopt};
        HubConfig::MidiBinding b;
        b.port = read.text("port", "");
        // Defaults: channel 1, type "cc", number 0, mode "absolute". A body naming only port and
        // target binds CC 0 on channel 1.
        b.channel = read.int32("channel", 1);
        b.type = read.text("type", "cc");
        b.number = read.int32("number", 0);
        b.target = read.text("target", "");
        b.mode = read.text("mode", "absolute");
        if (read.error) return *read.error;
        // Read after the type check, so a body with both a wrong-typed member and a bad range gets
        // the type refusal.
        if (auto refusal = read_range(body.value, b)) return *refusal;
        // Checked after the defaults: an empty string given explicitly counts as missing, like an
        // absent member.
        if (b.port.empty() || b.target.empty()) return error_answer(400, "missing port or target");
        if (auto fault = midi_binding_text_fault(b)) return error_answer(400, *fault);
        std::optional<HttpResponse> refusal;
        const HubConfig::Commit done = config.edit([&](HubConfig::Content& c) {
            // The count is taken inside the draft, against the content being changed, so the
            // removal below is already accounted for by binding_count_refusal.
            if ((refusal = binding_count_refusal(c, b))) return HubConfig::Drafted::refused;
            // The new binding takes the trigger over from every other target and goes last.
            c.remove_midi_binding_by_trigger(b.port, b.channel, b.type, b.number);
            c.put_midi_binding(b);
            return HubConfig::Drafted::changed;
        }, nullptr, HubConfig::Scope::this_hub);
        if (auto answer = commit_refusal(done, refusal)) return *answer;
        return json_answer(200, {{"ok", true}});
    };
}

HttpHandler make_midi_ignore_get_handler(const HubConfig& config) {
    return [&config](const HttpRequest&) { return json_answer(200, {{"list", config.midi_ignore_list()}}); };
}

HttpHandler make_midi_ignore_post_handler(HubConfig& config) {
    return [&config](const HttpRequest& req) {
        ObjectBody body = object_body(req);
        if (body.error) return *body.error;
        Reader read{body.value, std::nullopt};
        const std::string list = read.text("list", "");  // no "list" clears it
        if (read.error) return *read.error;
        // The length is checked on the raw text before it is parsed anywhere;
        // parse_midi_ignore_list only reads it back on the GET routes.
        if (auto refusal = text_length_refusal("list", list, kMaxIgnoreListBytes)) return *refusal;
        const HubConfig::Commit done =
            config.edit([&](HubConfig::Content& c) { return changed_if(c.set_midi_ignore_list(list)); }, nullptr,
                        HubConfig::Scope::this_hub);
        if (auto refusal = commit_refusal(done)) return *refusal;
        // Echoes the list as received, which is what the draft stored when the commit succeeds.
        return json_answer(200, {{"list", list}, {"ok", true}});
    };
}

// Uses the same defaults as the binding post, so a body naming only a port removes CC 0 on channel
// 1 of that port.
HttpHandler make_midi_by_trigger_handler(HubConfig& config) {
    return [&config](const HttpRequest& req) {
        ObjectBody body = object_body(req);
        if (body.error) return *body.error;
        Reader read{body.value, std::nullopt};
        const std::string port = read.text("port", "");
        const int32_t channel = read.int32("channel", 1);
        const std::string type = read.text("type", "cc");
        const int32_t number = read.int32("number", 0);
        if (read.error) return *read.error;
        bool removed = false;
        const HubConfig::Commit done = config.edit([&](HubConfig::Content& c) {
            removed = c.remove_midi_binding_by_trigger(port, channel, type, number);
            // Nothing matched means unchanged; the answer is still 200, with removed false.
            return changed_if(removed);
        }, nullptr, HubConfig::Scope::this_hub);
        if (auto refusal = commit_refusal(done)) return *refusal;
        return json_answer(200, {{"ok", true}, {"removed", removed}});
    };
}

}  // namespace ks
