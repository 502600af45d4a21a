// Every section of the configuration has a bound and every text in it a length: a route refuses
// what would take a section past its bound (413) or a text past its length (400) and stores
// nothing; an import is refused with the route's status and text; the file leaves what lies beyond
// out with a line and a copy. A chain is held to what one message to its receiver carries in the
// same way. At their bounds, every section together still makes a document that a PUT, a standby's
// fetch and an import take.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/config_file.h"
#include "hub/entry_rules.h"
#include "hub/json_nesting.h"
#include "hub/store_bounds.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/raw_client.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";

std::string error(const std::string& text) { return json({{"error", text}}).dump(); }

// The n-th of a run of UUIDs that name no real node.
std::string uuid(unsigned n, unsigned run = 0x1111) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4000-8000-000000000000", n + 1, run);
    return text;
}

// A whole document: every section empty but those given.
json document(const json& sections) {
    json doc = {{"version", 1},           {"routes", json::array()},         {"labels", json::object()},
                {"layout", json::object()}, {"floating_fx", json::array()},     {"node_levels", json::object()},
                {"midi_bindings", json::array()}, {"midi_ports_activated", json::object()},
                {"midi_ignore_list", ""},   {"record_profiles", json::array()}, {"record_nodes", json::array()}};
    doc.update(sections);
    return doc;
}

json mono(const std::string& id) { return {{"node_id", id}, {"type", "mono"}}; }

// A section filled to its bound, and a request that would take it one entry past it.
struct Full {
    const char* what;
    json sections;  // imported before the request
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // a prefix of the answer when it ends in "..."
    json past = nullptr;  // the sections with that one entry more, as an import brings them
};

// A line of `count` mono nodes: posted in some 33 bytes each, sent to the receiver in some 115 (each
// with its parameters and the edge into it written out), so 600 of them take more than one message
// carries while the request stays well within what a route takes.
json line_of_monos(size_t count) {
    json nodes = json::array();
    for (size_t i = 0; i < count; ++i) nodes.push_back(mono("m" + std::to_string(i)));
    return nodes;
}

std::vector<Full> full_sections() {
    json bindings = json::array(), ports = json::object(), profiles = json::array(), records = json::array();
    for (unsigned i = 0; i < kMaxMidiBindings; ++i)
        bindings.push_back({{"port", "Desk"}, {"number", i}, {"target", "/receiver/" + kRx + "/gain"}});
    for (unsigned i = 0; i < kMaxMidiPorts; ++i) ports["Port " + std::to_string(i)] = true;
    for (unsigned i = 0; i < kMaxRecordProfiles; ++i)
        profiles.push_back({{"name", "P" + std::to_string(i)}, {"base_path", "/rec"}});
    for (unsigned i = 0; i < kMaxRecordNodes; ++i) records.push_back({{"node_id", "r" + std::to_string(i)}});
    json record_taps = json::array();
    for (unsigned i = 0; i < kMaxRecordTaps; ++i) record_taps.push_back({{"uuid", kTx}, {"channel", i % 32}, {"path", std::to_string(i)}});
    json routes = json::array(), tapped = json::array(), chained = json::array();
    for (unsigned i = 0; i < kMaxRoutes; ++i) routes.push_back({{"receiver_uuid", uuid(i)}});
    for (unsigned r = 0; r < kMaxTaps / 32; ++r) {
        json taps = json::array();
        for (unsigned c = 0; c < 32; ++c) taps.push_back({{"sender", kTx}, {"channel", c}});
        tapped.push_back({{"receiver_uuid", uuid(r)}, {"taps", taps}});
    }
    for (unsigned r = 0; r < kMaxChains / 32; ++r) {
        json chains = json::object();
        for (unsigned c = 0; c < 32; ++c) chains[kTx + "#" + std::to_string(c)] = json::array({mono("m" + std::to_string(r * 32 + c))});
        chained.push_back({{"receiver_uuid", uuid(r)}, {"effect_chains", chains}});
    }
    // 1024 nodes in chains, each chain within what one message to the receiver carries.
    json many_nodes = json::array(), long_chains = json::object();
    for (unsigned c = 0; c < 4; ++c) {
        const std::string key = c == 0 ? kTx : kTx + "#" + std::to_string(c);
        for (unsigned i = 0; i < kMaxChainNodes / 4; ++i)
            long_chains[key].push_back(mono("n" + std::to_string(c) + "-" + std::to_string(i)));
    }
    many_nodes.push_back({{"node_id", "fg"}, {"type", "chain_group"}});
    for (unsigned i = 1; i < kMaxChainNodes; ++i) many_nodes.push_back(mono("f" + std::to_string(i)));
    // Plug-in states at their length, as many as the bytes take: few values, so that the document
    // is quick to read and write.
    auto plugin = [](const std::string& id, size_t state_bytes = kMaxPluginStateBytes) {
        return json{{"node_id", id}, {"type", "au_host"}, {"state_b64", std::string(state_bytes, 'b')}};
    };
    json heavy = json::array();
    EffectNode one;
    std::string ignored;
    parse_effect_node(plugin("h00"), one, ignored);
    const size_t node_bytes = effect_usage(one).bytes, overhead = node_bytes - kMaxPluginStateBytes;
    size_t bytes = 0;
    for (; bytes + node_bytes <= kMaxEffectBytes; bytes += node_bytes)
        heavy.push_back(plugin("h" + std::to_string(10 + heavy.size())));
    // The rest but 16 KiB, so that a node of 32 KiB more (within what a request may carry) is one too many.
    heavy.push_back(plugin("h" + std::to_string(10 + heavy.size()), kMaxEffectBytes - bytes - overhead - 16 * 1024));
    json levels = json::object();
    for (unsigned n = 0; n < kMaxLevelEntries / HubConfig::kMaxLevelSources; ++n) {
        json sources = json::object();
        for (unsigned s = 0; s + 1 < HubConfig::kMaxLevelSources; ++s) sources[uuid(s, 0x2222)] = {{"gain", 0.5}};
        levels[n == 0 ? kRx : uuid(n, 0x3333)] = {{"gain", 1.0}, {"sources", sources}};
    }
    const std::string binding = R"({"port":"Desk","number":5000,"target":"/receiver/)" + kRx + R"(/gain"})";
    const std::string chain = R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + R"(#9","chain":[{"node_id":"x","type":"mono"}]})";
    const std::string floating = R"({"action":"add","node":{"node_id":"x","type":"mono"}})";
    const std::string tap = R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + R"(","channel":1})";
    json labels = json::object(), layout = json::object();
    for (unsigned i = 0; i < HubConfig::kMaxLabels; ++i) labels[uuid(i, 0x4444)] = "L";
    for (unsigned i = 0; i < HubConfig::kMaxLayoutPositions; ++i) layout[uuid(i, 0x4444)] = {{"x", 1.0}, {"y", 2.0}};
    auto with = [](json list, const json& entry) {
        list.push_back(entry);
        return list;
    };
    auto with_key = [](json object, const std::string& key, const json& value) {
        object[key] = value;
        return object;
    };
    const json record_nodes_past = json::array({{{"node_id", "r"}, {"taps", record_taps}},
                                                {{"node_id", "s"}, {"taps", {{{"uuid", kTx}}}}}});
    json levels_past = levels;
    levels_past[kRx]["sources"][kTx] = {{"gain", 0.5}};
    const json effects_held = json::array({{{"receiver_uuid", kRx}, {"effect_chains", long_chains}}});
    const json oversized = line_of_monos(600);
    return {
        {"MIDI bindings", {{"midi_bindings", bindings}}, "POST", "/api/midi/bindings", binding, 413,
         error("the configuration keeps at most 1024 MIDI bindings"), {{"midi_bindings", with(bindings, json::parse(binding))}}},
        {"a binding that takes its trigger over", {{"midi_bindings", bindings}}, "POST", "/api/midi/bindings",
         R"({"port":"Desk","number":7,"target":"/receiver/)" + kRx + R"(/mute"})", 200, R"({"ok":true})"},
        {"MIDI ports", {{"midi_ports_activated", ports}}, "POST", "/api/midi/ports", R"({"port":"One more","activated":true})",
         413, error("the configuration keeps at most 256 activated MIDI ports"),
         {{"midi_ports_activated", with_key(ports, "One more", true)}}},
        {"recording profiles", {{"record_profiles", profiles}}, "POST", "/api/record_profiles",
         R"({"name":"New","base_path":"/rec"})", 413, error("the configuration keeps at most 256 recording profiles"),
         {{"record_profiles", with(profiles, {{"name", "New"}, {"base_path", "/rec"}})}}},
        {"a profile replaced", {{"record_profiles", profiles}}, "POST", "/api/record_profiles",
         R"({"name":"P3","base_path":"/other"})", 200, R"({"ok":true})"},
        {"record nodes", {{"record_nodes", records}}, "POST", "/api/record_nodes", R"({"node_id":"new"})", 413,
         error("the configuration keeps at most 256 record nodes"), {{"record_nodes", with(records, {{"node_id", "new"}})}}},
        {"taps of record nodes", {{"record_nodes", json::array({{{"node_id", "r"}, {"taps", record_taps}}})}}, "POST",
         "/api/record_nodes", R"({"node_id":"s","taps":[{"uuid":")" + kTx + R"("}]})", 413,
         error("the configuration keeps at most 1024 taps of record nodes"), {{"record_nodes", record_nodes_past}}},
        {"routes, by a tap", {{"routes", routes}}, "POST", "/api/select_channel", tap, 413,
         error("the configuration keeps at most 256 routes (receivers)"), {{"routes", with(routes, {{"receiver_uuid", kRx}})}}},
        {"routes, by a chain", {{"routes", routes}}, "POST", "/api/effect_chain", chain, 413,
         error("the configuration keeps at most 256 routes (receivers)")},
        {"taps", {{"routes", tapped}}, "POST", "/api/select_channel",
         R"({"receiver_uuid":")" + uuid(0) + R"(","sender_uuid":")" + kRx + R"(","channel":1})", 413,
         error("the configuration keeps at most 4096 channel taps"),
         {{"routes", with(tapped, {{"receiver_uuid", kRx}, {"taps", {{{"sender", kTx}, {"channel", 1}}}}})}}},
        {"chains", {{"routes", chained}}, "POST", "/api/effect_chain", chain, 413,
         error("the configuration keeps at most 1024 effect chains"),
         {{"routes", with(chained, {{"receiver_uuid", kRx}, {"effect_chains", {{kTx + "#9", {mono("x")}}}}})}}},
        {"effect nodes, by the pool", {{"routes", effects_held}, {"floating_fx", many_nodes}},
         "POST", "/api/floating_fx", floating, 413,
         error("the configuration keeps at most 2048 effect nodes, in chains, groups and the pool"),
         {{"routes", effects_held}, {"floating_fx", with(many_nodes, mono("x"))}}},
        {"effect nodes, by a group's inner chain", {{"routes", effects_held}, {"floating_fx", many_nodes}},
         "POST", "/api/effect_node",
         R"({"receiver_uuid":"","sender_uuid":"","node_id":"fg","patch":{"inner":{"nodes":[{"node_id":"in","type":"mono"}]}}})",
         413, error("the configuration keeps at most 2048 effect nodes, in chains, groups and the pool")},
        {"bytes of effects", {{"floating_fx", heavy}}, "POST", "/api/floating_fx",
         json{{"action", "add"}, {"node", plugin("h99", 32 * 1024)}}.dump(), 413,
         "{\"error\":\"effect chains and nodes take at most 4194304 bytes of the configuration file; ...",
         {{"floating_fx", with(heavy, plugin("h99", 32 * 1024))}}},
        {"levels", {{"node_levels", levels}}, "POST", "/api/input_gain",
         R"({"receiver_uuid":")" + kRx + R"(","source_uuid":")" + kTx + R"(","gain":0.5})", 413,
         error("the configuration keeps at most 4096 levels, of at most 1024 nodes and 64 sources of each"),
         {{"node_levels", levels_past}}},
        {"labels", {{"labels", labels}}, "POST", "/api/label", json{{"uuid", kTx}, {"name", "One more"}}.dump(), 413,
         error("the configuration keeps at most 1024 labels"), {{"labels", with_key(labels, kTx, "One more")}}},
        {"layout positions", {{"layout", layout}}, "POST", "/api/layout", json{{"uuid", kTx}, {"x", 1}, {"y", 2}}.dump(),
         413, error("the configuration keeps at most 1024 layout positions"),
         {{"layout", with_key(layout, kTx, {{"x", 1.0}, {"y", 2.0}})}}},
        {"a chain one message to its receiver cannot carry", json::object(), "POST", "/api/effect_chain",
         json{{"receiver_uuid", kRx}, {"sender_uuid", kTx}, {"chain", oversized}}.dump(), 413,
         "{\"error\":\"effect chain " + kTx + " of " + kRx + " would take ...",
         {{"routes", {{{"receiver_uuid", kRx}, {"effect_chains", {{kTx, oversized}}}}}}}},
    };
}

TEST(StoreBounds, EachSectionRefusesAnEntryPastItsBound) {
    ApiHub hub;
    FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
    ASSERT_TRUE(hub.add_node(rx));
    for (const Full& c : full_sections()) {
        SCOPED_TRACE(c.what);
        std::string message;
        ASSERT_TRUE(hub.config.from_json(document(c.sections), &message)) << message;  // written to the file
        const json before = hub.config.to_json();
        const std::string file_before = read_file(hub.config_path());
        const ApiReply r = hub.request(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        if (c.answer.size() > 3 && c.answer.compare(c.answer.size() - 3, 3, "...") == 0)
            EXPECT_EQ(r.body.substr(0, c.answer.size() - 3), c.answer.substr(0, c.answer.size() - 3));
        else
            EXPECT_EQ(r.body, c.answer);
        if (c.status / 100 == 2) continue;
        EXPECT_EQ(hub.config.to_json(), before) << "a refused request changed the store";
        EXPECT_EQ(read_file(hub.config_path()), file_before) << "a refused request changed the file";
    }
}

// One cause, one status: an import that brings one entry past a section's bound is answered as the
// route that would add that entry is (413, the same text), and changes nothing.
TEST(StoreBounds, AnImportPastABoundIsAnsweredAsTheRouteIs) {
    ApiHub hub;
    FakeNode rx{kRx, KSRole::RECEIVER, "Desk"};
    ASSERT_TRUE(hub.add_node(rx));
    size_t sections = 0;
    for (const Full& c : full_sections()) {
        if (c.past.is_null()) continue;
        SCOPED_TRACE(c.what);
        ++sections;
        std::string message;
        ASSERT_TRUE(hub.config.from_json(document(c.sections), &message)) << message;
        const json before = hub.config.to_json();
        const std::string file_before = read_file(hub.config_path());
        const ApiReply by_route = hub.request(c.method, c.path, c.body);
        const ApiReply by_import = hub.request("PUT", "/api/config", document(c.past).dump());
        EXPECT_EQ(by_route.status, 413) << by_route.body.substr(0, 300);
        EXPECT_EQ(by_import.status, 413) << by_import.body.substr(0, 300);
        EXPECT_EQ(by_import.body, by_route.body);
        EXPECT_EQ(hub.config.to_json(), before) << "a refused import changed the store";
        EXPECT_EQ(read_file(hub.config_path()), file_before) << "a refused import changed the file";
    }
    EXPECT_EQ(sections, 14u) << "every bounded section, and the chain a message carries";
}

}  // namespace
}  // namespace ks::test

namespace ks::test {
namespace {

// A text longer than the store keeps: 400 naming it, nothing stored, on every route that takes one
// and in an import (the issue's port names were 60 KB each).
TEST(StoreBounds, TextsLongerThanTheStoreKeepsAreRefused) {
    ApiHub hub;
    ASSERT_EQ(hub.post("/api/floating_fx", R"({"action":"add","node":{"node_id":"f","type":"mono"}})").status, 200);
    const std::string long_name(129, 'n'), long_text(257, 't'), long_path(1025, 'p');
    auto chain = [](const std::string& nodes) {
        return R"({"receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + R"(","chain":)" + nodes + "}";
    };
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::string body;
        std::string answer;
    } cases[] = {
        {"a MIDI port name of 60 KB", "POST", "/api/midi/bindings",
         R"({"port":")" + std::string(60000, 'P') + R"(","target":"/receiver/)" + kRx + R"(/gain"})",
         error("\"port\" must be at most 128 bytes")},
        {"a binding's target", "POST", "/api/midi/bindings", R"({"port":"Desk","target":")" + long_text + "\"}",
         error("\"target\" must be at most 256 bytes")},
        {"an activated port", "POST", "/api/midi/ports", R"({"port":")" + long_name + R"(","activated":true})",
         error("\"port\" must be at most 128 bytes")},
        {"the ignore list", "POST", "/api/midi/ignore", R"({"list":")" + std::string(16 * 1024 + 1, 'i') + "\"}",
         error("\"list\" must be at most 16384 bytes")},
        {"a profile's name", "POST", "/api/record_profiles", R"({"name":")" + long_name + R"(","base_path":"/r"})",
         error("\"name\" must be at most 128 bytes")},
        {"a profile's folder", "POST", "/api/record_profiles", R"({"name":"A","base_path":")" + long_path + "\"}",
         error("\"base_path\" must be at most 1024 bytes")},
        {"a record node's label", "POST", "/api/record_nodes", R"({"node_id":"r","label":")" + long_text + "\"}",
         error("\"label\" must be at most 256 bytes")},
        {"a record tap's path", "POST", "/api/record_nodes",
         R"({"node_id":"r","taps":[{"uuid":")" + kTx + R"(","path":")" + long_path + "\"}]}",
         error("\"path\" must be at most 1024 bytes")},
        {"a patch point's label", "POST", "/api/effect_chain",
         chain(R"([{"node_id":"p","type":"patch_point","label":")" + long_name + "\"}]"),
         error("\"label\" must be at most 128 bytes (node \"p\")")},
        {"a group's name in a group", "POST", "/api/effect_chain",
         chain(R"([{"node_id":"d1","type":"chain_group","inner":{"nodes":[{"node_id":"d2","type":"chain_group","name":")" +
               long_name + "\"}]}}]"),
         error("\"name\" must be at most 128 bytes (node \"d2\") in group \"d1\"")},
        {"an edge's end", "POST", "/api/effect_chain",
         chain(R"({"nodes":[{"node_id":"m","type":"mono"}],"edges":[{"from":")" + long_name + R"(","to":"m"}]})"),
         error("an edge names a node by more than 128 bytes")},
        {"a wiring hint", "POST", "/api/effect_node",
         R"({"receiver_uuid":"","sender_uuid":"","node_id":"f","patch":{"pending_sender_uuid":")" + long_name + "\"}}",
         error("\"pending_sender_uuid\" must be at most 128 bytes (node \"f\")")},
        {"an imported binding", "PUT", "/api/config",
         document({{"midi_bindings", {{{"port", long_name}, {"target", "t"}}}}}).dump(),
         error("midi_bindings[0]: \"port\" must be at most 128 bytes")},
        {"an imported plug-in state", "PUT", "/api/config",
         document({{"floating_fx", {{{"node_id", "a"}, {"type", "au_host"}, {"state_b64", std::string(256 * 1024 + 1, 'b')}}}}})
             .dump(),
         error("\"state_b64\" must be at most 262144 bytes (node \"a\")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = hub.get("/api/config").body;
        const ApiReply r = hub.request(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(hub.get("/api/config").body, before);
    }
    // A display name is cut as a label is, not refused.
    ASSERT_EQ(hub.request("PUT", "/api/config",
                          json{{"version", 1}, {"routes", {{{"receiver_uuid", kRx}, {"receiver_name", long_name}}}}}.dump())
                  .status,
              200);
    EXPECT_EQ(hub.config.find_route(kRx)->receiver_name, std::string(128, 'n'));
}

// A file that holds more than the store keeps: what lies beyond each bound is left out with a line
// and the file kept as a copy. The names the nodes fill never refuse an import: those of nodes the
// configuration names stay, and the others up to the table's bound.
TEST(StoreBoundsLoad, WhatLiesBeyondTheBoundsIsLeftOutWithALine) {
    json bindings = json::array(), profiles = json::array(), names = json::object();
    for (unsigned i = 0; i < kMaxMidiBindings + 6; ++i) bindings.push_back({{"port", "Desk"}, {"number", i}, {"target", "t"}});
    bindings.push_back({{"port", std::string(129, 'P')}, {"target", "t"}});
    for (unsigned i = 0; i < kMaxRecordProfiles + 1; ++i) profiles.push_back({{"name", std::to_string(i)}, {"base_path", "/r"}});
    for (unsigned i = 0; i < HubConfig::kMaxLastKnownNames + 88; ++i) names[uuid(i)] = "Stranger";
    names[kRx] = "Desk";
    const json doc = {{"version", 1},
                      {"routes", {{{"receiver_uuid", kRx}, {"taps", {{{"sender", kTx}, {"channel", 1}}}}}}},
                      {"midi_bindings", bindings},
                      {"record_profiles", profiles},
                      {"last_known_names", names}};
    TempDir dir;
    write_file(dir.file("hub.json"), doc.dump());
    HubConfig config;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config.load(dir.file("hub.json")));
    const std::string printed = testing::internal::GetCapturedStderr();
    for (const char* line : {"skipped midi_bindings[1030] (\"port\" must be at most 128 bytes)",
                             "skipped midi_bindings (6 beyond: the configuration keeps at most 1024 MIDI bindings)",
                             "skipped record_profiles (1 beyond: the configuration keeps at most 256 recording profiles)",
                             "skipped last_known_names (88 of nodes named nowhere beyond 512)",
                             "the file as loaded is kept as"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed.substr(0, 3000);
    EXPECT_EQ(config.all_midi_bindings().size(), kMaxMidiBindings);
    EXPECT_EQ(config.all_record_profiles().size(), kMaxRecordProfiles);
    EXPECT_EQ(config.all_last_known_names().size(), HubConfig::kMaxLastKnownNames + 1);
    EXPECT_EQ(config.last_known_name(kRx), "Desk") << "a routed node keeps its name";

    std::string message;
    EXPECT_FALSE(config.from_json(doc, &message));
    EXPECT_EQ(message, "midi_bindings[1030]: \"port\" must be at most 128 bytes");
    json within = doc;
    within["midi_bindings"].erase(within["midi_bindings"].size() - 1);
    EXPECT_FALSE(config.from_json(within, &message));
    EXPECT_EQ(message, "the configuration keeps at most 1024 MIDI bindings");
    const json names_only = {{"version", 1}, {"routes", doc["routes"]}, {"last_known_names", names}};
    EXPECT_TRUE(config.from_json(names_only, &message)) << message;
    EXPECT_EQ(config.all_last_known_names().size(), HubConfig::kMaxLastKnownNames + 1);
}

// A file an older hub wrote may hold a chain that one message to its receiver cannot carry (a
// plug-in's state of 100 KiB: it was never sent, so it never played): it is left out with a line,
// the file as loaded is kept as a copy that holds it, and the rest loads. A leader's replica leaves
// it out with a line too, so a standby holds what its receivers would play.
TEST(StoreBoundsLoad, AChainNoMessageCarriesIsLeftOutWithALine) {
    const json oversized = json::array({{{"node_id", "vst"}, {"type", "au_host"}, {"state_b64", std::string(100 * 1024, 'A')}}});
    const json chains = {{kTx, oversized}, {kTx + "#1", json::array({mono("m")})}};
    const json doc = {{"version", 1},
                      {"routes", {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx}, {"effect_chains", chains}}}},
                      {"labels", {{kTx, "Mic"}}}};
    const std::string entry = "skipped routes['" + kRx + "'].effect_chains['" + kTx + "'] (effect chain " + kTx +
                              " of " + kRx + " would take ";
    TempDir dir;
    write_file(dir.file("hub.json"), doc.dump());
    HubConfig config;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config.load(dir.file("hub.json")));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(entry), std::string::npos) << printed;
    EXPECT_NE(printed.find("the file as loaded is kept as"), std::string::npos) << printed;
    EXPECT_TRUE(config.get_effect_chain(kRx, kTx).nodes.empty());
    EXPECT_EQ(config.get_effect_chain(kRx, kTx + "#1").nodes.size(), 1u);
    EXPECT_EQ(config.find_route(kRx)->primary_sender_uuid, kTx);
    EXPECT_EQ(config.label(kTx), "Mic");
    EXPECT_FALSE(config_file::find_copy(dir.file("hub.json"), doc.dump()).empty()) << "the chain lives on in the copy";

    HubConfig standby;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(standby.apply_sync(doc, 7));
    printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(entry), std::string::npos) << printed;
    EXPECT_TRUE(standby.get_effect_chain(kRx, kTx).nodes.empty());
    EXPECT_EQ(standby.get_effect_chain(kRx, kTx + "#1").nodes.size(), 1u);
}

// Every section at its bound, every text at its length, the effects in groups four deep where the
// file indents them most: the document still goes through a PUT, a standby's fetch and an import,
// the file's form (the copies a hub keeps beside its file) as well as the compact one.
TEST(StoreBounds, EverySectionAtItsBoundMakesADocumentAHubTakes) {
    const std::string name(kMaxNameBytes, 'n'), text(kMaxTextBytes, 't'), path(kMaxPathBytes, 'p');
    json routes = json::array(), labels = json::object(), names = json::object(), levels = json::object();
    // Each chain: three groups and a noise profile of short numbers innermost, until the effects'
    // nodes or bytes are used up.
    size_t nodes = 0, bytes = 0, chains = 0;
    for (unsigned r = 0; r < kMaxRoutes; ++r) {
        json route = {{"receiver_uuid", uuid(r)},
                      {"receiver_name", name},
                      {"primary_sender_uuid", uuid(0, 0x7777)},
                      {"fallback_sender_uuids", json::array()}};
        for (unsigned f = 1; f <= 7; ++f) route["fallback_sender_uuids"].push_back(uuid(f, 0x7777));
        json taps = json::array();
        for (unsigned t = 0; t < kMaxTaps / kMaxRoutes; ++t) taps.push_back({{"sender", uuid(t, 0x8888)}, {"channel", t % 32}, {"out_channel", 31}});
        route["taps"] = taps;
        json chain_map = json::object();
        for (unsigned c = 0; c < kMaxChains / kMaxRoutes; ++c) {
            json inner = {{"node_id", "deep" + std::to_string(chains)}, {"type", "noise_removal"}, {"profile_name", name},
                          {"profile", json(std::vector<int>(300, 1))}};
            for (int d = 3; d >= 1; --d)
                inner = {{"node_id", "g" + std::to_string(d) + "-" + std::to_string(chains)}, {"type", "chain_group"},
                         {"name", name}, {"inner", {{"nodes", {inner}}}}};
            EffectChain chain;
            std::string ignored;
            parse_effect_chain(json::array({inner}), chain, ignored);
            const EffectUsage u = effect_usage(chain);
            if (nodes + u.nodes > kMaxEffectNodes || bytes + u.bytes > kMaxEffectBytes) break;
            nodes += u.nodes;
            bytes += u.bytes;
            ++chains;
            chain_map[uuid(c, 0x8888) + "#" + std::to_string(c % 32)] = json::array({inner});
        }
        if (!chain_map.empty()) route["effect_chains"] = chain_map;
        routes.push_back(route);
    }
    for (unsigned i = 0; i < HubConfig::kMaxLabels; ++i) labels[uuid(i, 0x9999)] = std::string(kMaxLabelBytes, 'l');
    for (unsigned i = 0; i < HubConfig::kMaxLastKnownNames; ++i) names[uuid(i, 0xbbbb)] = name;
    for (unsigned n = 0; n < kMaxLevelEntries / HubConfig::kMaxLevelSources; ++n) {
        json sources = json::object();
        for (unsigned s = 0; s + 1 < HubConfig::kMaxLevelSources; ++s)
            sources[uuid(s, 0xcccc)] = {{"gain", 1.9999389648437500}, {"pan", -0.999969482421875}, {"muted", false}};
        levels[uuid(n, 0xdddd)] = {{"gain", 1.9999389648437500}, {"muted", true}, {"sources", sources}};
    }
    json bindings = json::array(), ports = json::object(), profiles = json::array(), records = json::array();
    for (unsigned i = 0; i < kMaxMidiBindings; ++i)
        bindings.push_back({{"port", name}, {"channel", 16}, {"type", name}, {"number", i}, {"target", text}, {"mode", name},
                            {"range", {-1e300, 1e300}}});
    for (unsigned i = 0; i < kMaxMidiPorts; ++i) ports[std::to_string(i) + name.substr(std::to_string(i).size())] = true;
    for (unsigned i = 0; i < kMaxRecordProfiles; ++i)
        profiles.push_back({{"name", std::to_string(i) + name.substr(std::to_string(i).size())}, {"base_path", path}, {"session_default", text}});
    for (unsigned i = 0; i < kMaxRecordNodes; ++i) {
        json taps = json::array();
        for (unsigned t = 0; t < kMaxRecordTaps / kMaxRecordNodes; ++t)
            taps.push_back({{"uuid", uuid(t, 0xeeee)}, {"channel", 31}, {"out_channel", 31}, {"kind", name},
                            {"source_uuid", uuid(t, 0xffff)}, {"fx_node_id", std::string(kMaxNodeIdBytes, 'f')}, {"path", path}});
        records.push_back({{"node_id", std::to_string(i) + std::string(kMaxNodeIdBytes - std::to_string(i).size(), 'r')},
                           {"pos_x", -99999.125}, {"pos_y", 99999.125}, {"label", text}, {"session", text}, {"base_path", path},
                           {"taps", taps}});
    }
    json sections = {{"routes", routes},         {"labels", labels},         {"layout", json::object()},
                     {"last_known_names", names}, {"node_levels", levels},    {"midi_bindings", bindings},
                     {"midi_ports_activated", ports}, {"midi_ignore_list", std::string(kMaxIgnoreListBytes, 'i')},
                     {"record_profiles", profiles}, {"record_nodes", records}};
    for (unsigned i = 0; i < HubConfig::kMaxLayoutPositions; ++i) sections["layout"][uuid(i, 0x9999)] = {{"x", -99999.125}, {"y", 99999.125}};
    HubConfig config;
    std::string message;
    ASSERT_TRUE(config.from_json(document(sections), &message)) << message;
    EXPECT_GT(bytes, kMaxEffectBytes - kMaxEffectBytes / 50) << "the effects are at their bound";
    const json held = config.to_json();
    const size_t file = config_document_text(held).size();
    const size_t compact = held.dump().size();
    std::printf("every section at its bound: %zu bytes in the file, %zu compact; effects %zu nodes, %zu bytes\n", file,
                compact, nodes, bytes);
    EXPECT_LT(file, kMaxConfigDocumentBytes * 3 / 4) << "well within what a document may be";
    EXPECT_LT(compact, file);
    // A hub takes it whole, as the file writes it: what reading it takes is within what one client
    // may have the hub hold.
    ApiHub hub;
    const RawReply imported = patient_exchange(hub.http_port(), request("PUT", "/api/config", config_document_text(held)));
    EXPECT_EQ(imported.status_line, "HTTP/1.1 200 OK") << imported.body.substr(0, 300);
    std::printf("read, it takes %llu MiB\n",
                static_cast<unsigned long long>(measure_json_text(config_document_text(held)).parsed_bytes >> 20));
}

}  // namespace
}  // namespace ks::test
