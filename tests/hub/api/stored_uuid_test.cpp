// Every route that stores a node UUID or a chain key refuses text that is not one with 400 and
// stores nothing; a UUID written in upper case is taken and stored in lower case. Whatever the
// routes answered 200 to, the file they leave behind loads whole at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-0000000000e1";
const std::string kTx = "5e5e5e5e-0000-4000-8000-0000000000e1";
// Hexadecimal letters in every group, so that upper case differs from lower case throughout.
const std::string kMixed = "abcdefab-cdef-4abc-8def-abcdefabcdef";

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// What a PUT leaves of everything the places above store.
const char* const kEmptied = R"({"version":1,"routes":[],"labels":{},"record_nodes":[]})";

const char* const kGain = R"([{"node_id":"g","type":"gain"}])";

EffectNode gain_node(const std::string& id) {
    EffectNode node;
    std::string error;
    EXPECT_TRUE(parse_effect_node(json{{"node_id", id}, {"type", "gain"}}, node, error)) << error;
    return node;
}

// One place where a route stores a node UUID: the request that puts `uuid` there, and whether the
// store now holds it.
struct Place {
    std::string name;
    std::string method;
    std::string path;
    std::function<std::string(const std::string& uuid)> body;
    std::function<bool(const HubConfig&, const std::string& uuid)> holds;
};

bool route_of(const HubConfig& c, const std::string& receiver) { return c.find_route(receiver).has_value(); }

bool tap_of(const HubConfig& c, const std::string& sender) {
    for (const Route& r : c.all_routes())
        for (const ChannelTap& t : r.taps)
            if (t.sender == sender) return true;
    return false;
}

// A tap of the record node "R" that records `uuid`, or takes it from `uuid` (an effect tap).
bool record_tap_of(const HubConfig& c, const std::string& uuid) {
    for (const HubConfig::RecordNode& n : c.all_record_nodes())
        for (const HubConfig::RecordTapRef& t : n.taps)
            if (n.node_id == "R" && (t.uuid == uuid || t.source_uuid == uuid)) return true;
    return false;
}

json record_node(const json& tap) { return json{{"node_id", "R"}, {"taps", json::array({tap})}}; }

bool chain_key_of(const HubConfig& c, const std::string& key) {
    for (const Route& r : c.all_routes())
        if (r.effect_chains.count(key) != 0) return true;
    return false;
}

std::string config_doc(const json& route) {
    return json{{"version", 1}, {"routes", json::array({route})}}.dump();
}

std::vector<Place> places() {
    auto tap = [](const std::string& rx, const std::string& tx) {
        return json{{"receiver_uuid", rx}, {"sender_uuid", tx}, {"channel", 1}}.dump();
    };
    auto chain = [](const std::string& rx, const std::string& key) {
        return json{{"receiver_uuid", rx}, {"sender_uuid", key}, {"chain", json::parse(kGain)}}.dump();
    };
    auto to_chain = [](const std::string& rx, const std::string& key) {
        return json{{"action", "to_chain"}, {"node_id", "F"}, {"receiver_uuid", rx}, {"sender_uuid", key}}.dump();
    };
    return {
        {"select_channel receiver", "POST", "/api/select_channel", [=](auto u) { return tap(u, kTx); }, route_of},
        {"select_channel sender", "POST", "/api/select_channel", [=](auto u) { return tap(kRx, u); }, tap_of},
        {"label", "POST", "/api/label", [](auto u) { return json{{"uuid", u}, {"name", "Desk"}}.dump(); },
         [](const HubConfig& c, const std::string& u) { return !c.label(u).empty(); }},
        {"effect_chain receiver", "POST", "/api/effect_chain", [=](auto u) { return chain(u, kTx); }, route_of},
        {"effect_chain key", "POST", "/api/effect_chain", [=](auto u) { return chain(kRx, u); }, chain_key_of},
        {"to_chain receiver", "POST", "/api/floating_fx", [=](auto u) { return to_chain(u, kTx); }, route_of},
        {"to_chain key", "POST", "/api/floating_fx", [=](auto u) { return to_chain(kRx, u); }, chain_key_of},
        {"config receiver", "PUT", "/api/config", [](auto u) { return config_doc({{"receiver_uuid", u}}); },
         route_of},
        {"config primary", "PUT", "/api/config",
         [](auto u) { return config_doc({{"receiver_uuid", kRx}, {"primary_sender_uuid", u}}); },
         [](const HubConfig& c, const std::string& u) {
             auto r = c.find_route(kRx);
             return r && r->primary_sender_uuid == u;
         }},
        {"config fallback", "PUT", "/api/config",
         [](auto u) { return config_doc({{"receiver_uuid", kRx}, {"fallback_sender_uuids", {u}}}); },
         [](const HubConfig& c, const std::string& u) {
             auto r = c.find_route(kRx);
             return r && r->fallback_sender_uuids == std::vector<std::string>{u};
         }},
        {"config tap", "PUT", "/api/config",
         [](auto u) { return config_doc({{"receiver_uuid", kRx}, {"taps", {{{"sender", u}, {"channel", 2}}}}}); },
         tap_of},
        {"config chain key", "PUT", "/api/config",
         [](auto u) { return config_doc({{"receiver_uuid", kRx}, {"effect_chains", {{u, json::parse(kGain)}}}}); },
         chain_key_of},
        {"record_nodes tap", "POST", "/api/record_nodes", [](auto u) { return record_node({{"uuid", u}}).dump(); },
         record_tap_of},
        {"record_nodes tap source", "POST", "/api/record_nodes",
         [](auto u) { return record_node({{"uuid", kRx}, {"kind", "postfx"}, {"source_uuid", u}}).dump(); },
         record_tap_of},
        {"config record tap", "PUT", "/api/config",
         [](auto u) {
             return json{{"version", 1}, {"routes", json::array()}, {"record_nodes", {record_node({{"uuid", u}})}}}
                 .dump();
         },
         record_tap_of},
        {"config record tap source", "PUT", "/api/config",
         [](auto u) {
             const json tap = {{"uuid", kRx}, {"kind", "postfx"}, {"source_uuid", u}};
             return json{{"version", 1}, {"routes", json::array()}, {"record_nodes", {record_node(tap)}}}.dump();
         },
         record_tap_of},
    };
}

class StoredUuids : public testing::Test {
protected:
    // "to_chain" moves the floating node "F": it is put back into the pool first.
    ApiReply send(const Place& p, const std::string& uuid) {
        if (p.path == "/api/floating_fx") hub_.config.put_floating_fx(gain_node("F"));
        return hub_.request(p.method, p.path, p.body(uuid));
    }

    ApiHub hub_;
};

// Per place: a text that is not a UUID is refused and nothing is stored; the same UUID in upper
// case is taken and stored in lower case; the lower-case UUID is taken as it is.
TEST_F(StoredUuids, EveryPlaceRefusesTextThatIsNotAUuidAndStoresUpperCaseInLowerCase) {
    for (const Place& p : places()) {
        SCOPED_TRACE(p.name);
        for (const std::string& bad : {std::string("Desk"), std::string(""), kMixed + "0", "{" + kMixed + "}",
                                       kMixed.substr(0, 35) + "g"}) {
            // Empty: no primary sender, a record tap left out, an effect tap without its source.
            if (bad.empty() && (p.name == "config primary" || p.name.find("record") != std::string::npos)) continue;
            const uint32_t gen = hub_.config.generation();
            const ApiReply r = send(p, bad);
            EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
            EXPECT_NE(r.body.find("UUID"), std::string::npos) << "the answer says what is wrong: " << r.body;
            EXPECT_FALSE(p.holds(hub_.config, bad)) << bad;
            EXPECT_EQ(hub_.config.generation(), gen + (p.path == "/api/floating_fx" ? 1 : 0))
                << "nothing changed but the refilled pool";
        }

        const ApiReply upper_case = send(p, upper(kMixed));
        EXPECT_EQ(upper_case.status, 200) << upper_case.body;
        EXPECT_TRUE(p.holds(hub_.config, kMixed)) << "stored in lower case";
        EXPECT_FALSE(p.holds(hub_.config, upper(kMixed)));

        ASSERT_EQ(hub_.request("PUT", "/api/config", kEmptied).status, 200);
        const ApiReply lower_case = send(p, kMixed);
        EXPECT_EQ(lower_case.status, 200) << lower_case.body;
        EXPECT_TRUE(p.holds(hub_.config, kMixed));
        ASSERT_EQ(hub_.request("PUT", "/api/config", kEmptied).status, 200);
    }
}

// Whatever the routes took, the file loads whole: every route, chain and tap comes back and
// nothing is moved aside or skipped.
TEST_F(StoredUuids, WhatTheRoutesStoreLoadsWhole) {
    for (const Place& p : places()) {
        if (p.method == "PUT") continue;  // a PUT replaces what the others stored
        for (const std::string& uuid : {std::string("Desk"), upper(kMixed)}) send(p, uuid);
    }
    ASSERT_TRUE(hub_.config.save());
    const json saved = hub_.config.to_json();
    HubConfig again;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(again.load(hub_.config_path()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(again.to_json(), saved);
    EXPECT_FALSE(again.all_routes().empty());
    // The hub's own document goes back in as it came out, and the clean-up works on it.
    EXPECT_EQ(hub_.request("PUT", "/api/config", hub_.get("/api/config").body).status, 200);
    EXPECT_EQ(hub_.post("/api/cleanup", json{{"uuids", {kMixed}}}.dump()).status, 200);
}

// One rule for chain keys: the three routes that store one give the same answer for the same key.
TEST_F(StoredUuids, ChainKeysFollowOneRuleOnEveryRoute) {
    struct Case {
        std::string key;
        int status;
    } cases[] = {
        {kTx, 200},
        {kTx + "#3", 200},
        {kTx + "@2", 200},
        {kTx + "#3@2", 200},
        {kTx + "#31@0", 200},
        {kTx + "#32", 400},
        {kTx + "#99@77", 400},
        {upper(kTx) + "#3", 200},
        {kTx + "#", 400},
        {kTx + "#x", 400},
        {kTx + "@32", 400},
        {kTx + "@70000", 400},
        {kTx + "#-1", 400},
        {kTx + "@2#3", 400},
        {"Mic#3", 400},
        {"#3", 400},
        {"", 400},
        {kTx + " ", 400},
    };
    std::vector<Place> routes;
    for (const Place& p : places())
        if (p.name.find("key") != std::string::npos) routes.push_back(p);
    ASSERT_EQ(routes.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string first_answer;
        for (const Place& p : routes) {
            SCOPED_TRACE(p.name);
            const ApiReply r = send(p, c.key);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status != 200) {
                EXPECT_FALSE(p.holds(hub_.config, c.key));
                if (first_answer.empty()) first_answer = r.body;
                EXPECT_EQ(r.body, first_answer) << "the same answer for the same key";
            }
            ASSERT_EQ(hub_.request("PUT", "/api/config", R"({"version":1,"routes":[]})").status, 200);
        }
    }
}

// A malformed key that is already held (as an older hub could store one) can be removed: posting
// an empty chain under it clears it.
TEST_F(StoredUuids, AMalformedKeyAlreadyHeldCanBeRemoved) {
    EffectChain held;
    held.nodes.push_back(gain_node("g"));
    hub_.config.set_effect_chain(kRx, "Mic#x", held);
    const ApiReply r = hub_.post("/api/effect_chain", json{{"receiver_uuid", kRx}, {"sender_uuid", "Mic#x"},
                                                            {"chain", json::array()}}
                                                          .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(chain_key_of(hub_.config, "Mic#x"));
}

}  // namespace
}  // namespace ks::test
