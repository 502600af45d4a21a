// Two hubs on loopback, a leader and its standby. An import the leader answers other than 200
// (a chain whose hosted plug-in's state of 100 or 250 KiB one message to the receiver cannot
// carry, a section past its bound, an entry no route takes, a document read before the last edit)
// leaves what the leader serves, its file and the standby as they were: an edit answered 200 after
// them reaches the standby, which then holds the leader's configuration and none of the refused.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/system/loopback_hub.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kLeaderUuid = "0b0b0000-0000-4000-8000-000000000094";
const std::string kStandbyUuid = "0b0b0000-0000-4000-8000-000000000194";
const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000094";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000094";
const std::string kMarked = "1abe1000-0000-4000-8000-000000000094";
constexpr uint16_t kLeaderPort = 4485;
constexpr uint16_t kStandbyPort = 4495;

using Answer = ks::test::HubAnswer;
using ks::test::hub_call;
using ks::test::hub_config;
using ks::test::hub_role;

// What an import replaces, as a document (the configuration served, or the file) holds it.
json imported_sections(const json& doc) {
    json out = json::object();
    if (!doc.is_object()) return out;
    for (const char* key : {"routes", "labels", "floating_fx", "layout", "record_nodes"})
        if (doc.contains(key)) out[key] = doc[key];
    return out;
}

// The label a document holds for `uuid`; empty when none.
std::string label_in(const json& doc, const std::string& uuid) {
    if (!doc.is_object() || !doc.contains("labels") || !doc["labels"].is_object()) return "";
    return doc["labels"].value(uuid, "");
}

json file_of(const ks::test::LoopbackHub& hub) {
    return json::parse(ks::test::read_file(hub.config_path()), nullptr, false);
}

// kRx plays kTx through a gain, and a plug-in with a state of `state_bytes` when that is not 0.
json show(const std::string& label, size_t state_bytes = 0) {
    json chain = json::array({{{"node_id", "g1"}, {"type", "gain"}, {"gain_db", -6}}});
    if (state_bytes > 0)
        chain.push_back({{"node_id", "vst"}, {"type", "au_host"}, {"state_b64", std::string(state_bytes, 'A')}});
    return {{"version", 1},
            {"routes", {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx}, {"effect_chains", {{kTx, chain}}}}}},
            {"labels", {{kTx, label}}}};
}

TEST(RefusedImport, LeavesTheLeaderItsFileAndTheStandbyAsTheyWere) {
    ks::test::LoopbackHub leader(kLeaderPort, kLeaderUuid, {kStandbyPort});
    ks::test::LoopbackHub standby(kStandbyPort, kStandbyUuid, {kLeaderPort});
    ASSERT_NO_FATAL_FAILURE(leader.start());
    ASSERT_TRUE(ks::wait_until([&] { return hub_role(leader) == "leader"; }, 60s)) << leader.err();
    ASSERT_NO_FATAL_FAILURE(standby.start());
    ASSERT_TRUE(ks::wait_until([&] { return hub_role(standby) == "standby"; }, 60s)) << standby.err();

    // A hub that a busy machine held up takes no edit until it has heard the other again: 503
    // with Retry-After: 1, sent again after that second as a client does.
    auto edit = [&](const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers = "") {
        Answer a = hub_call(leader.http_port(), method, path, body, headers);
        for (int tries = 0; a.status == 503 && tries < 30; ++tries) {
            std::this_thread::sleep_for(1s);
            a = hub_call(leader.http_port(), method, path, body, headers);
        }
        return a;
    };
    const Answer base = edit("PUT", "/api/config", show("Mic").dump());
    ASSERT_EQ(base.status, 200) << base.body.substr(0, 300);
    auto standby_holds = [&](const std::function<bool(const json&)>& holds) {
        return ks::wait_until([&] { return holds(hub_config(standby)); }, 60s);
    };
    ASSERT_TRUE(standby_holds([](const json& doc) { return label_in(doc, kTx) == "Mic"; }))
        << standby.err();

    const json served = imported_sections(hub_config(leader));
    const json filed = imported_sections(file_of(leader));
    ASSERT_EQ(served, filed);
    const Answer read = hub_call(leader.http_port(), "GET", "/api/config");
    ASSERT_FALSE(read.etag.empty());
    json routes_past = show("Past");
    for (unsigned i = 1; i <= 256; ++i) {
        char receiver[37];
        std::snprintf(receiver, sizeof receiver, "7a7a7a7a-0000-4000-8000-%012x", 0x1000 + i);
        routes_past["routes"].push_back({{"receiver_uuid", receiver}});
    }
    json unknown_type = show("Unknown");
    unknown_type["routes"][0]["effect_chains"][kTx][0]["type"] = "no_such_effect";
    // The generation the page read, and an edit taken since.
    ASSERT_EQ(edit("POST", "/api/label", json{{"uuid", kRx}, {"name", "Desk"}}.dump()).status, 200);
    const json edited = imported_sections(hub_config(leader));

    struct Case {
        const char* what;
        std::string body;
        std::string headers;
        int status;
    } cases[] = {
        {"a plug-in state of 100 KiB", show("State 100", 100 * 1024).dump(), "", 413},
        {"a plug-in state of 250 KiB", show("State 250", 250 * 1024).dump(), "", 413},
        {"one route past the bound", routes_past.dump(), "", 413},
        {"an effect of no known type", unknown_type.dump(), "", 400},
        {"a document read before the last edit", show("Stale").dump(), "If-Match: " + read.etag + "\r\n", 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = edit("PUT", "/api/config", c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
        EXPECT_EQ(imported_sections(hub_config(leader)), edited) << "what the leader serves";
        EXPECT_EQ(imported_sections(file_of(leader)), edited) << "the leader's file";
    }

    // An edit answered 200 after them reaches the standby: it then holds what the leader holds.
    ASSERT_EQ(edit("POST", "/api/label", json{{"uuid", kMarked}, {"name", "after"}}.dump()).status, 200);
    ASSERT_TRUE(standby_holds([](const json& doc) { return label_in(doc, kMarked) == "after"; }))
        << standby.err();
    const json held = hub_config(standby);
    EXPECT_EQ(imported_sections(held), imported_sections(hub_config(leader)));
    EXPECT_EQ(label_in(held, kTx), "Mic");
    EXPECT_EQ(held.dump().find("au_host"), std::string::npos) << "no refused chain reached the standby";
    standby.end(SIGTERM);
    leader.end(SIGTERM);
}

}  // namespace
