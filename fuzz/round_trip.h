#pragma once
// The round trip of what the hub's storing routes accept: a request goes to a hub whose store
// lives on a file (holding one of everything, as FuzzHub fills it); when the answer is 2xx, the
// store is saved, a second hub loads the file, and the configuration document and the stored
// parts of the status document (everything but the hub block and the nodes' ages) of the two
// must match byte for byte. Shared by the fuzz target hub_round_trip and the hub API tests.
//
//   ks::fuzz::RoundTrip trip;
//   const ks::fuzz::RoundTrip::Result r = trip.send(route_index, body);
//   if (!r.fault.empty()) fail(r.fault);             // which document differed, and both texts

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_hub.h"

namespace ks::fuzz {

// The whole configuration holding one of everything, with a chain of every effect type (or
// `chain`).
inline std::string sample_config_text(const nlohmann::json& chain = sample_chain()) {
    HubConfig config;
    fill_sample_config(config, chain);
    return config_document_text(config.to_json());
}

// A request body for each route the hub has that takes one, by its method and path.
inline std::map<std::string, std::string> sample_request_bodies() {
    const std::string rx = kReceiverUuid, tx = kSenderUuid;
    const std::string pair = R"({"receiver_uuid":")" + rx + R"(","sender_uuid":")" + tx + "\"";
    const std::string chain = sample_chain().dump();
    std::map<std::string, std::string> bodies = {
        {"GET *", "/web/app.js"},
        {"POST /api/select_device", R"({"receiver_uuid":")" + rx + R"(","index":1})"},
        {"POST /api/select_channel", pair + R"(,"channel":1,"out_channel":0})"},
        {"POST /api/mute", R"({"receiver_uuid":")" + rx + R"(","muted":true})"},
        {"POST /api/label", R"({"uuid":")" + tx + R"(","name":"Lead vocal"})"},
        {"POST /api/layout", R"({"uuid":")" + tx + R"(","x":10,"y":-2.5})"},
        {"POST /api/midi/ports", R"({"port":"Desk","activated":true})"},
        {"POST /api/midi/bindings",
         R"({"port":"Desk","channel":1,"type":"cc","number":7,"target":"/receiver/)" + rx +
             R"(/gain","mode":"absolute","range":[0,1.5]})"},
        {"POST /api/midi/ignore", R"({"list":"cc1, note60; pb # pitch bend"})"},
        {"POST /api/midi/bindings/by_trigger", R"({"port":"Desk","channel":1,"type":"cc","number":7})"},
        {"DELETE /api/midi/bindings/by_trigger", R"({"port":"Desk","channel":1,"type":"cc","number":7})"},
        {"POST /api/gain", R"({"receiver_uuid":")" + rx + R"(","gain":0.5})"},
        {"POST /api/input_gain", pair.substr(0, pair.find(",\"sender")) + R"(,"source_uuid":")" + tx + R"(","gain":1.5})"},
        {"POST /api/input_mute", R"({"receiver_uuid":")" + rx + R"(","source_uuid":")" + tx + R"(","muted":true})"},
        {"POST /api/input_pan", R"({"receiver_uuid":")" + rx + R"(","source_uuid":")" + tx + R"(","pan":-0.25})"},
        {"PUT /api/config", sample_config_text()},
        {"POST /api/effect_chain", pair + R"(,"chain":)" + chain + "}"},
        {"POST /api/effect_node", pair + R"(,"node_id":"n1","patch":{"gain_db":-6,"bypassed":true}})"},
        {"POST /api/floating_fx", pair + R"(,"action":"to_chain","node_id":"float1","insert_at":0})"},
        {"POST /api/record", R"({"session":"take1","base_path":"/rec","tracks":[{"target_uuid":")" + tx +
                                 R"(","channel":1},{"target_uuid":")" + rx + R"(","out_channel":0},{"target_uuid":")" +
                                 rx + R"(","tap_kind":"postfx","source_uuid":")" + tx + R"(","node_id":"n1"}]})"},
        {"POST /api/record_profiles", R"({"name":"A","base_path":"/a","session_default":"s"})"},
        {"DELETE /api/record_profiles", R"({"name":"gig"})"},
        {"POST /api/record_nodes", R"({"node_id":"r2","label":"Desk","taps":[{"uuid":")" + tx + R"(","channel":0}]})"},
        {"DELETE /api/record_nodes", R"({"node_id":"r1"})"},
        {"POST /api/cleanup", R"({"uuids":[")" + tx + R"(#1"],"scrub_layout":true,"scrub_last_known":true})"},
        {"POST /api/fs", R"({"target_uuid":")" + rx + R"(","op":"mkdir","path":"/rec/new"})"},
    };
    return bodies;
}

struct StoringRoute {
    const char* method;
    const char* path;
};

// Every route that changes the store, in a fixed order.
inline const std::vector<StoringRoute>& storing_routes() {
    static const std::vector<StoringRoute> routes = {
        {"POST", "/api/select_channel"},  {"POST", "/api/label"},
        {"POST", "/api/layout"},          {"POST", "/api/promote"},
        {"POST", "/api/midi/ports"},      {"POST", "/api/midi/bindings"},
        {"POST", "/api/midi/ignore"},     {"POST", "/api/midi/bindings/by_trigger"},
        {"DELETE", "/api/midi/bindings/by_trigger"}, {"PUT", "/api/config"},
        {"POST", "/api/effect_chain"},    {"POST", "/api/effect_node"},
        {"POST", "/api/floating_fx"},     {"POST", "/api/record_profiles"},
        {"DELETE", "/api/record_profiles"}, {"POST", "/api/record_nodes"},
        {"DELETE", "/api/record_nodes"},  {"POST", "/api/cleanup"},
    };
    return routes;
}

class RoundTrip {
public:
    struct Result {
        HttpResponse answer;
        std::string fault;  // empty when the documents matched, or the answer was no 2xx
    };

    RoundTrip() {
        // Memory-backed when the machine has such a folder: every accepted request saves.
        const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string name = base + "/ks-round-trip-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) __builtin_trap();
        dir_ = name;
        path_ = dir_ + "/hub.json";
        HubConfig sample;
        (void)sample.load(path_);
        fill_sample_config(sample, short_chain());
        if (!sample.save()) __builtin_trap();
        sample_text_ = read_file(path_);
    }
    ~RoundTrip() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RoundTrip(const RoundTrip&) = delete;
    RoundTrip& operator=(const RoundTrip&) = delete;

    Result send(size_t route_index, const std::string& body) {
        const StoringRoute& route = storing_routes()[route_index % storing_routes().size()];
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << sample_text_;
        FuzzHub first(false);
        if (!first.config.load(path_)) return {{}, "the sample file did not load"};
        Result result{first.call(route.method, route.path, body), {}};
        if (result.answer.status / 100 != 2) return result;
        if (!first.config.save()) {
            result.fault = "the store could not save what it accepted";
            return result;
        }
        FuzzHub second(false);
        if (!second.config.load(path_)) {
            result.fault = "the saved file did not load";
            return result;
        }
        result.fault = differs("GET /api/config", first.call("GET", "/api/config").body,
                               second.call("GET", "/api/config").body);
        if (result.fault.empty())
            result.fault = differs("stored parts of GET /api/status", stored_parts(first), stored_parts(second));
        return result;
    }

private:
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The status document without what is no stored value: the hub block and the nodes' ages.
    static std::string stored_parts(const FuzzHub& hub) {
        nlohmann::json doc = nlohmann::json::parse(hub.call("GET", "/api/status").body);
        doc.erase("hub");
        for (const char* list : {"receivers", "senders"})
            for (nlohmann::json& node : doc[list]) node.erase("last_seen_ms_ago");
        return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    static std::string differs(const char* what, const std::string& before, const std::string& after) {
        if (before == after) return {};
        return std::string(what) + " differs after a restart:\n  accepted: " + before + "\n  reloaded: " + after;
    }

    std::string dir_;
    std::string path_;
    std::string sample_text_;
};

}  // namespace ks::fuzz
