// When each entry of the configuration was last edited: every operator's edit keeps its entry's
// time (a removal too), the times travel with the document, and two documents are compared by
// them: what a copy holds newer than the configuration held, and what an import would undo of the
// store's later edits.
#include <gtest/gtest.h>

#include <functional>

#include "hub/entry_times.h"
#include "tests/hub/config/hubconfig_fixtures.h"

namespace ks::test {
namespace {

using nlohmann::json;

// Each operator's edit keeps the time of the entries it changes, and only theirs; what the hub
// learns from its nodes and its own MIDI set-up keep none.
TEST(EntryTimes, EveryOperatorsEditKeepsTheTimeOfItsEntries) {
    struct Case {
        const char* what;
        std::function<void(HubConfig&)> edit;
        EntrySet stamped;  // the entries that take the edit's time
    } cases[] = {
        {"a route", [](HubConfig& c) { c.put_route(Route{kRecvD, "", kSendB, {}, {}, {}}); }, {{"routes", {kRecvD}}}},
        {"a route removed", [](HubConfig& c) { c.remove_route(kRecvA); }, {{"routes", {kRecvA}}}},
        {"a tap", [](HubConfig& c) { c.add_tap(kRecvA, kSendC, 1, -1); }, {{"routes", {kRecvA}}}},
        {"a tap removed", [](HubConfig& c) { c.remove_tap(kRecvA, kSendB, -1, -1); }, {{"routes", {kRecvA}}}},
        {"a chain", [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"g9"})); }, {{"routes", {kRecvA}}}},
        {"a label", [](HubConfig& c) { c.set_label(kSendB, "Vocals"); }, {{"labels", {kSendB}}}},
        {"a label removed", [](HubConfig& c) { c.set_label(kRecvA, ""); }, {{"labels", {kRecvA}}}},
        {"a position", [](HubConfig& c) { c.set_layout(kSendB, 1, 2); }, {{"layout", {kSendB}}}},
        {"a node's gain",
         [](HubConfig& c) { c.set_level(kRecvA, "", HubConfig::Level::gain, 8000); },
         {{"node_levels", {kRecvA + "/gain"}}}},
        {"a source's mute",
         [](HubConfig& c) { c.set_level(kRecvA, kSendB, HubConfig::Level::mute, 1); },
         {{"node_levels", {kRecvA + "/" + kSendB + "/muted"}}}},
        {"a floating effect", [](HubConfig& c) { c.put_floating_fx(gain_node("f2")); }, {{"floating_fx", {"f2"}}}},
        {"a recording profile", [](HubConfig& c) { c.put_record_profile({"Live", "/rec", ""}); },
         {{"record_profiles", {"Live"}}}},
        {"a record node removed, and its position with it", [](HubConfig& c) { c.remove_record_node("rec-1"); },
         {{"record_nodes", {"rec-1"}}, {"layout", {"rec-1"}}}},
        {"the MIDI set-up", [](HubConfig& c) { c.set_midi_ignore_list("Clock"); }, {}},
        {"a name learned from a node", [](HubConfig& c) { c.touch_last_known_name(kSendC, "Keys"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.put_route(Route{kRecvA, "", kSendB, {}, {}, {{kSendB, -1, -1}}});
        cfg.set_label(kRecvA, "Desk");
        HubConfig::RecordNode rec;
        rec.node_id = "rec-1";
        cfg.put_record_node(rec);
        cfg.set_layout("rec-1", 5, 5);
        const EntryTimes before = read_entry_times(cfg.to_json());
        const uint64_t edited_before = cfg.edited_at();
        c.edit(cfg);
        const EntryTimes after = read_entry_times(cfg.to_json());
        EntrySet changed;
        for (const auto& [section, entries] : after)
            for (const auto& [entry, at] : entries) {
                auto was = before.find(section);
                if (was != before.end() && was->second.count(entry) != 0 && was->second.at(entry) == at) continue;
                changed[section].insert(entry);
                EXPECT_EQ(at, cfg.edited_at()) << section << " " << entry;
            }
        EXPECT_EQ(changed, c.stamped);
        if (c.stamped.empty()) EXPECT_EQ(cfg.edited_at(), edited_before);
    }
}

// The times are written with the file and read back, taken with a replica (replacing the
// standby's own), and a document without them (an older hub's) or with a member of the wrong kind
// reads as holding none, the rest of it as it is.
TEST(EntryTimes, TheTimesTravelWithTheDocument) {
    const json dated = {{"version", 1},
                        {"routes", json::array()},
                        {"labels", {{kSendB, "Vocals"}}},
                        {"edited_at", 1500},
                        {"edit_times", {{"labels", {{kSendB, 1500}, {kSendC, 1200}}}, {"layout", {{kRecvA, 900}}}}}};
    TempDir dir;
    write_file(dir.file("c.json"), dated.dump());
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("c.json")));
    EXPECT_EQ(cfg.to_json()["edit_times"], dated["edit_times"]);
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(json::parse(read_file(dir.file("c.json")))["edit_times"], dated["edit_times"]);
    // Written section by section, kept as the document's form has it.
    cfg.set_label(kRecvA, "and another");
    cfg.set_layout(kSendB, 3, 4);
    ASSERT_TRUE(cfg.save());
    const std::string text = read_file(dir.file("c.json"));
    EXPECT_EQ(text, config_document_text(json::parse(text)));
    EXPECT_EQ(json::parse(text)["edit_times"], cfg.to_json()["edit_times"]);

    HubConfig standby;
    standby.set_label(kRecvA, "its own");
    ASSERT_TRUE(standby.apply_sync(dated, 40));
    EXPECT_EQ(standby.to_json()["edit_times"], dated["edit_times"]);
    json older = dated;
    older.erase("edit_times");
    ASSERT_TRUE(standby.apply_sync(older, 41));
    EXPECT_FALSE(standby.to_json().contains("edit_times"));

    json odd = dated;
    odd["edit_times"] = {{"labels", {{kSendB, "yesterday"}, {kSendC, -5}, {kRecvA, 700}}}, {"routes", "all"}};
    write_file(dir.file("odd.json"), odd.dump());
    HubConfig oddly;
    ASSERT_TRUE(oddly.load(dir.file("odd.json")));
    EXPECT_EQ(oddly.label(kSendB), "Vocals");
    EXPECT_EQ(oddly.to_json()["edit_times"], (json{{"labels", {{kRecvA, 700}}}}));
}

json with_label(const std::string& text, const json& times, uint64_t edited_at = 0) {
    json doc = {{"version", 1}, {"routes", json::array()}, {"labels", {{kSendB, text}}}};
    if (!times.is_null()) doc["edit_times"] = times;
    if (edited_at != 0) doc["edited_at"] = edited_at;
    return doc;
}

// What a copy holds that the configuration held lacks: the entries it holds otherwise, or holds
// where the other lacks them, that the other did not edit after the copy did. Where it can not be
// told, the entry counts.
TEST(EntryTimes, ACopyHoldsOnlyWhatWasEditedThereLater) {
    const json none;
    json levels_copy = {{"routes", json::array()}};
    levels_copy["node_levels"][kRecvA] = {{"gain", 0.5}, {"muted", true}};
    levels_copy["node_levels"][kRecvA]["sources"][kSendB] = {{"pan", 0.5}};
    levels_copy["edit_times"]["node_levels"] = {{kRecvA + "/gain", 300}, {kRecvA + "/muted", 300}};
    json levels_held = {{"routes", json::array()}};
    levels_held["node_levels"][kRecvA] = {{"gain", 1.0}};
    levels_held["node_levels"][kRecvA]["sources"][kSendB] = {{"pan", 0.5}};
    levels_held["edit_times"]["node_levels"] = {{kRecvA + "/gain", 100}};
    struct Case {
        const char* what;
        json copy, held;
        std::map<std::string, size_t> holds;
    } cases[] = {
        {"the same value", with_label("A", {{"labels", {{kSendB, 100}}}}), with_label("A", {{"labels", {{kSendB, 100}}}}),
         {}},
        {"edited in the copy after the held one", with_label("new", {{"labels", {{kSendB, 200}}}}),
         with_label("old", {{"labels", {{kSendB, 100}}}}), {{"labels", 1}}},
        {"the older value, edited again since where it is held", with_label("old", {{"labels", {{kSendB, 100}}}}),
         with_label("new", {{"labels", {{kSendB, 200}}}}), {}},
        {"removed where it is held, after the copy's edit",
         with_label("old", {{"labels", {{kSendB, 100}}}}),
         json{{"routes", json::array()}, {"edit_times", {{"labels", {{kSendB, 200}}}}}}, {}},
        {"removed in the copy after the held one's edit",
         json{{"routes", json::array()}, {"edit_times", {{"labels", {{kSendB, 300}}}}}},
         with_label("old", {{"labels", {{kSendB, 100}}}}), {{"labels", 1}}},
        {"lacked by the copy, which says nothing of a removal", json{{"routes", json::array()}, {"edited_at", 300}},
         with_label("held", {{"labels", {{kSendB, 100}}}}), {}},
        {"documents of hubs that kept no times", with_label("A", none, 100), with_label("B", none, 200),
         {{"labels", 1}}},
        {"a copy of a hub that kept none, edited before the held entry", with_label("old", none, 100),
         with_label("new", {{"labels", {{kSendB, 200}}}}), {}},
        {"two levels of one node count as the node's", levels_copy, levels_held, {{"node_levels", 1}}},
        {"a route that differs in the receiver's name alone",
         json{{"routes", {{{"receiver_uuid", kRecvA}, {"receiver_name", "Desk"}}}}, {"edited_at", 300}},
         json{{"routes", {{{"receiver_uuid", kRecvA}, {"receiver_name", "Desk 2"}}}}, {"edited_at", 100}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(counted(entries_newer_in(entry_versions(c.copy), entry_versions(c.held))), c.holds);
    }
}

// An import of a document that says when its entries were edited: the entries the store edited
// after the document did are named and, as asked, refuse the import (nothing changes), are kept
// (the rest is imported) or are replaced. A document that says nothing of when is imported as it is.
TEST(EntryTimes, AnImportNamesWhatTheStoreEditedLaterAndMayKeepIt) {
    const json older = {{"version", 1},
                        {"routes", json::array()},
                        {"labels", {{kSendB, "copy's"}, {kSendC, "copy's too"}}},
                        {"edited_at", 1000},
                        {"edit_times", {{"labels", {{kSendB, 1000}, {kSendC, 1000}}}}}};
    auto store = [] {
        auto cfg = std::make_unique<HubConfig>();
        cfg->set_label(kSendB, "the leader's, later");
        return cfg;
    };
    const EntrySet later = {{"labels", {kSendB}}};
    {
        auto cfg = store();
        EntrySet found;
        EXPECT_EQ(cfg->import(older, nullptr, nullptr, nullptr, HubConfig::LaterEdits::refuse, &found),
                  HubConfig::ImportResult::edited_later);
        EXPECT_EQ(found, later);
        EXPECT_EQ(cfg->label(kSendB), "the leader's, later");
        EXPECT_EQ(cfg->label(kSendC), "") << "nothing of it is imported";
    }
    {
        auto cfg = store();
        const uint64_t kept_at = cfg->to_json()["edit_times"]["labels"][kSendB].get<uint64_t>();
        EntrySet found;
        EXPECT_EQ(cfg->import(older, nullptr, nullptr, nullptr, HubConfig::LaterEdits::keep, &found),
                  HubConfig::ImportResult::imported);
        EXPECT_EQ(found, later);
        EXPECT_EQ(cfg->label(kSendB), "the leader's, later");
        EXPECT_EQ(cfg->label(kSendC), "copy's too");
        const json times = cfg->to_json()["edit_times"]["labels"];
        EXPECT_EQ(times[kSendB].get<uint64_t>(), kept_at) << "an entry kept is not edited again";
        EXPECT_EQ(times[kSendC].get<uint64_t>(), cfg->edited_at()) << "the import is an edit of what it changes";
    }
    {
        auto cfg = store();
        EXPECT_EQ(cfg->import(older, nullptr, nullptr, nullptr, HubConfig::LaterEdits::replace),
                  HubConfig::ImportResult::imported);
        EXPECT_EQ(cfg->label(kSendB), "copy's");
    }
    {
        auto cfg = store();
        json undated = older;
        undated.erase("edit_times");
        undated.erase("edited_at");
        EntrySet found;
        EXPECT_EQ(cfg->import(undated, nullptr, nullptr, nullptr, HubConfig::LaterEdits::refuse, &found),
                  HubConfig::ImportResult::imported);
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(cfg->label(kSendB), "copy's");
    }
}

// Keeping the held entries in a document: each kind of section, an entry taken out where the
// held document lacks it, and a level of one source left as it is beside the one kept.
TEST(EntryTimes, TheHeldEntriesAreWrittenIntoTheDocument) {
    json document = {{"routes", {{{"receiver_uuid", kRecvA}, {"primary_sender_uuid", kSendB}}, {{"receiver_uuid", kRecvD}}}},
                     {"labels", {{kSendB, "doc"}}},
                     {"floating_fx", {{{"node_id", "f1"}, {"type", "gain"}}}}};
    document["node_levels"][kRecvA] = {{"gain", 0.25}};
    document["node_levels"][kRecvA]["sources"][kSendB] = {{"pan", 0.25}, {"muted", true}};
    json held = {{"routes", {{{"receiver_uuid", kRecvA}, {"primary_sender_uuid", kSendC}}}}, {"labels", {{kSendB, "held"}}}};
    held["node_levels"][kRecvA] = {{"gain", 1.0}};
    held["node_levels"][kRecvA]["sources"][kSendB] = {{"pan", 0.75}};
    const EntrySet keep = {{"routes", {kRecvA, kRecvD}},
                           {"labels", {kSendB}},
                           {"node_levels", {kRecvA + "/" + kSendB + "/pan", kRecvA + "/" + kSendB + "/muted"}},
                           {"floating_fx", {"f1"}}};
    const json merged = with_entries_of(document, held, keep);
    EXPECT_EQ(merged["routes"], held["routes"]);
    EXPECT_EQ(merged["labels"], held["labels"]);
    json levels;
    levels[kRecvA] = {{"gain", 0.25}};
    levels[kRecvA]["sources"][kSendB] = {{"pan", 0.75}};
    EXPECT_EQ(merged["node_levels"], levels);
    EXPECT_EQ(merged["floating_fx"], json::array());
}

}  // namespace
}  // namespace ks::test
