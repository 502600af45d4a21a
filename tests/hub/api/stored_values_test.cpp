// What the routes accept is what the hub can keep, play and draw: positions within the canvas,
// effect parameters within their ranges, node UUIDs and channels as documented, effect nodes that
// come back from the file as they were posted. A refused request stores nothing; an accepted one
// survives a restart unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/round_trip.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kZero = "00000000-0000-0000-0000-000000000000";
const std::string kCanvas = "must be finite and within -100000..100000";

std::string pair_body(const std::string& members) {
    return R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + "\"" + members + "}";
}
std::string chain_body(const std::string& chain) { return pair_body(R"(,"chain":)" + chain); }
std::string error(const std::string& text) { return json({{"error", text}}).dump(); }

struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the whole body
};

class StoredValues : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(tx_));
        ASSERT_TRUE(hub_.add_node(rx_));
        // A chain and a floating node for the patches to work on.
        ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(R"([{"node_id":"g1","type":"gain","gain_db":-6}])")).status,
                  200);
        ASSERT_EQ(hub_.post("/api/floating_fx", R"({"action":"add","node":{"node_id":"f1","type":"mono"}})").status,
                  200);
    }

    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string before = hub_.get("/api/config").body;
            const std::string file_before = read_file(hub_.config_path());
            const ApiReply r = hub_.request(c.method, c.path, c.body);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.answer);
            if (c.status / 100 == 2) continue;
            EXPECT_EQ(hub_.get("/api/config").body, before) << "a refused request changed the store";
            EXPECT_EQ(read_file(hub_.config_path()), file_before) << "a refused request changed the file";
        }
    }

    ApiHub hub_;
    FakeNode tx_{kTx, KSRole::SENDER, "Mic"};
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

TEST_F(StoredValues, PositionsOffTheCanvasAreRefused) {
    run({
        {"huge", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":1e308,"y":-1e308})", 400,
         error("x and y " + kCanvas)},
        {"just beyond", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":0,"y":100000.5})", 400,
         error("x and y " + kCanvas)},
        {"the edge", "POST", "/api/layout", R"({"uuid":")" + kTx + R"(","x":100000,"y":-100000})", 200,
         R"({"ok":true})"},
        {"imported layout", "PUT", "/api/config", R"({"version":1,"routes":[],"layout":{"a":{"x":1e300,"y":0}}})", 400,
         error("x and y of layout \"a\" " + kCanvas)},
        {"record node", "POST", "/api/record_nodes", R"({"node_id":"r1","pos_x":-3e5,"pos_y":0})", 400,
         error("pos_x and pos_y " + kCanvas)},
        {"imported record node", "PUT", "/api/config",
         R"({"version":1,"routes":[],"record_nodes":[{"node_id":"r1","pos_x":0,"pos_y":1e200}]})", 400,
         error("pos_x and pos_y of a record node " + kCanvas)},
        {"floating node", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"f2","type":"gain","pos_x":1e308}})", 400,
         error("pos_x and pos_y " + kCanvas + " (node \"f2\")")},
        {"patched position", "POST", "/api/effect_node",
         pair_body(R"(,"node_id":"g1","patch":{"pos_y":-1e10})"), 400,
         error("pos_x and pos_y " + kCanvas + " (node \"g1\")")},
    });
}

TEST_F(StoredValues, EffectParametersOutOfRangeAreRefused) {
    run({
        {"gain far out", "POST", "/api/effect_chain", chain_body(R"([{"node_id":"n1","type":"gain","gain_db":1e308}])"),
         400, error("\"gain_db\" must be within -24..24 (node \"n1\")")},
        {"gain at the edge", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"g1","type":"gain","gain_db":-24}])"), 200, R"({"ok":true})"},
        {"patched gain", "POST", "/api/effect_node", pair_body(R"(,"node_id":"g1","patch":{"gain_db":24.5})"), 400,
         error("\"gain_db\" must be within -24..24 (node \"g1\")")},
        {"EQ band", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"eq","type":"parametric_eq","bands":[{},{"q":0}]}])"), 400,
         error("\"bands[1].q\" must be within 0.1..10 (node \"eq\")")},
        {"compressor ratio", "POST", "/api/floating_fx",
         R"({"action":"add","node":{"node_id":"c","type":"compressor","ratio":0}})", 400,
         error("\"ratio\" must be within 1..20 (node \"c\")")},
        {"patched floating node", "POST", "/api/effect_node",
         R"({"receiver_uuid":"","sender_uuid":"","node_id":"f1","patch":{"amount":-1}})", 400,
         error("\"amount\" must be within 0..1 (node \"f1\")")},
        {"multiband crossover", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"mb","type":"multiband_compressor","crossover_hz":[100,1e9]}])"), 400,
         error("\"crossover_hz[1]\" must be within 20..20000 (node \"mb\")")},
        {"node of a group", "POST", "/api/effect_chain",
         chain_body(R"([{"node_id":"grp","type":"chain_group","inner":{"nodes":[{"node_id":"x","type":"gain","gain_db":90}]}}])"),
         400, error("\"gain_db\" must be within -24..24 (node \"x\") in group \"grp\"")},
        {"imported chain", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx +
             R"(","effect_chains":{")" + kTx + R"(":[{"node_id":"d","type":"delay","feedback":1.2}]}}]})",
         400, error("\"feedback\" must be within 0..0.95 (node \"d\")")},
        {"imported floating node", "PUT", "/api/config",
         R"({"version":1,"routes":[],"floating_fx":[{"node_id":"s","type":"saturator","drive_db":-1}]})", 400,
         error("\"drive_db\" must be within 0..30 (node \"s\")")},
    });
}

TEST_F(StoredValues, UuidsAndChannelsAreCheckedEverywhere) {
    const std::string input = R"({"receiver_uuid":")" + kRx + R"(","source_uuid":"nope",)";
    run({
        {"negative channel", "POST", "/api/select_channel", pair_body(R"(,"channel":-7)"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"channel too high", "POST", "/api/select_channel", pair_body(R"(,"channel":99999)"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"channel as text", "POST", "/api/select_channel", pair_body(R"(,"channel":"3")"), 400,
         error("\"channel\" must be 0..31, or -1 for the whole device")},
        {"negative output channel", "POST", "/api/select_channel", pair_body(R"(,"channel":2,"out_channel":-2)"), 400,
         error("\"out_channel\" must be 0..31, or -1 for none")},
        {"the whole device", "POST", "/api/select_channel", pair_body(R"(,"channel":-1)"), 200,
         R"({"channel":-1,"ok":true,"out_channel":-1,"removed":false})"},
        {"zero sender", "POST", "/api/select_channel",
         R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kZero + R"(","channel":1})", 400,
         error("\"sender_uuid\" is not a UUID")},
        {"zero label", "POST", "/api/label", R"({"uuid":")" + kZero + R"(","name":"x"})", 400,
         error("\"uuid\" is not a UUID")},
        {"input gain", "POST", "/api/input_gain", input + R"("gain":1})", 400, error("\"source_uuid\" is not a UUID")},
        {"input mute", "POST", "/api/input_mute", input + R"("muted":true})", 400,
         error("\"source_uuid\" is not a UUID")},
        {"input pan", "POST", "/api/input_pan", input + R"("pan":0})", 400, error("\"source_uuid\" is not a UUID")},
        {"gain", "POST", "/api/gain", R"({"receiver_uuid":"nope","gain":1})", 400,
         error("\"receiver_uuid\" is not a UUID")},
        {"mute", "POST", "/api/mute", R"({"receiver_uuid":")" + kZero + R"(","muted":true})", 400,
         error("\"receiver_uuid\" is not a UUID")},
        {"select device", "POST", "/api/select_device", R"({"sender_uuid":"nope","index":0})", 400,
         error("\"sender_uuid\" is not a UUID")},
        {"clean-up", "POST", "/api/cleanup", R"({"uuids":["not-a-uuid"]})", 400,
         error("\"uuids\" holds \"not-a-uuid\", which is not a UUID")},
        {"clean-up number", "POST", "/api/cleanup", R"({"uuids":[7]})", 400,
         error("\"uuids\" holds 7, which is not a UUID")},
        {"clean-up not a list", "POST", "/api/cleanup", R"({"uuids":"x"})", 400,
         error("\"uuids\" must be a list of UUIDs")},
    });
}

TEST_F(StoredValues, EffectNodesWithoutAnIdAreRefused) {
    run({
        {"bare array", "POST", "/api/effect_chain", chain_body(R"([{"type":"gain","gain_db":-3}])"), 400,
         error("every effect node needs a \"node_id\"")},
        {"object form", "POST", "/api/effect_chain",
         chain_body(R"({"nodes":[{"node_id":"a","type":"gain"},{"type":"pan"}],"edges":[]})"), 400,
         error("every effect node needs a \"node_id\"")},
        {"imported", "PUT", "/api/config",
         R"({"version":1,"routes":[{"receiver_uuid":")" + kRx + R"(","effect_chains":{")" + kTx +
             R"(":[{"type":"mono"}]}}]})",
         400, error("every effect node needs a \"node_id\"")},
    });
}

// A stored file that holds positions no dashboard can draw: they are left out at load, with a line.
TEST(StoredValuesLoad, PositionsOffTheCanvasAreLeftOutAtLoad) {
    TempDir dir;
    const std::string path = dir.file("hub.json");
    write_file(path, R"({"version":1,"routes":[],"layout":{"a":{"x":1e308,"y":-1e308},"b":{"x":100000,"y":5}}})");
    HubConfig config;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config.load(path));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.all_layout().count("a"), 0u);
    EXPECT_EQ(config.all_layout().at("b"), (HubConfig::Pos{100000, 5}));
    EXPECT_NE(printed.find("skipped layout['a'] (off the canvas)"), std::string::npos) << printed;
}

// Bodies made from a valid one of every storing route by putting odd values in place of each of its
// members (and leaving each out): whatever a route accepts comes back the same from the file.
json odd_values() {
    return json::array({1e308, -1e308, 100000.5, -7, 99999, 0, -1, 2.5, "", "nope", "00000000-0000-0000-0000-000000000000",
                        "7A7A7A7A-0000-4000-8000-000000000001", nullptr, true, json::array(), json::object(),
                        json::array({json::object()}), json::parse(R"({"type":"gain","gain_db":30})"),
                        json::parse(R"([{"type":"gain"}])")});
}

// Calls `each` with every body that differs in one place below `value`: a value replaced by an odd
// one, a member left out.
void variants(json& value, const std::function<void()>& each) {
    const json kept = value;
    for (const json& odd : odd_values()) {
        value = odd;
        each();
    }
    value = kept;
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : value.items()) keys.push_back(k);
        for (const std::string& k : keys) {
            json member = value[k];
            value.erase(k);
            each();
            value[k] = std::move(member);
            variants(value[k], each);
        }
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size() && i < 3; ++i) variants(value[i], each);
    }
}

TEST(StoredValuesRoundTrip, WhatARouteAcceptsComesBackAfterARestart) {
    fuzz::RoundTrip trip;
    const auto bodies = fuzz::sample_request_bodies();
    const auto& routes = fuzz::storing_routes();
    size_t accepted = 0, sent = 0;
    for (size_t i = 0; i < routes.size(); ++i) {
        const std::string key = std::string(routes[i].method) + " " + routes[i].path;
        SCOPED_TRACE(key);
        auto found = bodies.find(key);
        json root = found == bodies.end() ? json::object() : json::parse(found->second);
        // The whole configuration has too many members to vary each: its routes and sections are.
        if (key == "PUT /api/config") root = json::parse(fuzz::sample_config_text());
        auto send = [&] {
            const fuzz::RoundTrip::Result r = trip.send(i, root.dump());
            ++sent;
            if (r.answer.status / 100 == 2) ++accepted;
            EXPECT_EQ(r.fault, "") << "body: " << root.dump();
        };
        send();
        for (auto& [k, v] : root.items()) variants(v, send);
    }
    EXPECT_GT(accepted, 100u) << "of " << sent;
}

}  // namespace
}  // namespace ks::test
