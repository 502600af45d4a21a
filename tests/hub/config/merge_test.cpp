// Whole-document import, the leader's replica and promotion of the generation.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/hub/config/hubconfig_fixtures.h"

namespace ks::test {
namespace {

using nlohmann::json;

// A store whose receiver A has a chain, a tap, and every other section filled.
void fill(HubConfig& cfg) {
    // Each call fills a different section, so later tests can see which sections an import or
    // replica keeps; receiver A ends with chain "old" under sender B and a tap from sender C.
    cfg.set_effect_chain(kRecvA, kSendB, chain_of({"old"}));
    cfg.add_tap(kRecvA, kSendC, 2, -1);
    cfg.set_label(kSendB, "label");
    cfg.set_layout(kSendB, 1, 2);
    cfg.touch_last_known_name(kSendB, "name");
    cfg.put_floating_fx(gain_node("float"));
    HubConfig::MidiBinding b;
    b.port = "P";
    b.target = "T";
    b.type = "cc";
    cfg.put_midi_binding(b);
    cfg.set_midi_port_activated("P", true);
    cfg.set_midi_ignore_list("Clock");
    cfg.put_record_profile({"n", "/b", ""});
    HubConfig::RecordNode rn;
    rn.node_id = "r";
    cfg.put_record_node(rn);
}

// Builds a one-route document for receiver A; a receiver_uuid given in route_members is
// overwritten.
json doc_with_route(const json& route_members) {
    json route = route_members;
    route["receiver_uuid"] = kRecvA;
    return {{"version", 1}, {"routes", json::array({route})}};
}

// The route omits effect_chains and taps, so both must survive, while the import still counts as
// exactly one edit.
TEST(HubConfigImport, AbsentChainsAndTapsKeepWhatTheStoreHolds) {
    HubConfig cfg;
    fill(cfg);
    uint32_t gen = cfg.generation();
    ASSERT_TRUE(cfg.from_json(doc_with_route({{"primary_sender_uuid", kSendB}})));
    EXPECT_EQ(cfg.generation(), gen + 1);
    auto r = cfg.find_route(kRecvA);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->primary_sender_uuid, kSendB);
    EXPECT_EQ(chain_ids(cfg.get_effect_chain(kRecvA, kSendB)), "old");
    EXPECT_EQ(r->taps, (std::vector<ChannelTap>{{kSendC, 2, -1}}));
}

// Unlike an absent member, an empty object or array that is present clears what the store held.
TEST(HubConfigImport, PresentButEmptyMembersReplace) {
    HubConfig cfg;
    fill(cfg);
    ASSERT_TRUE(cfg.from_json(doc_with_route({{"effect_chains", json::object()}, {"taps", json::array()}})));
    auto r = cfg.find_route(kRecvA);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->effect_chains.empty());
    EXPECT_TRUE(r->taps.empty());
}

// With only sender_channels given, the map entry for sender B with 4 becomes the single tap {B, 4,
// -1}, and the chains, which were not named, stay.
TEST(HubConfigImport, SenderChannelsAloneReplaceTheTaps) {
    HubConfig cfg;
    fill(cfg);
    ASSERT_TRUE(cfg.from_json(doc_with_route({{"sender_channels", {{kSendB, 4}}}})));
    EXPECT_EQ(cfg.find_route(kRecvA)->taps, (std::vector<ChannelTap>{{kSendB, 4, -1}}));
    EXPECT_EQ(chain_ids(cfg.get_effect_chain(kRecvA, kSendB)), "old");
}

// The import drops any route the document leaves out, and a receiver new to the store starts with
// no chains or taps.
TEST(HubConfigImport, UnknownReceiverGetsOnlyWhatTheDocumentGives) {
    HubConfig cfg;
    fill(cfg);
    json doc = {{"version", 1}, {"routes", json::array({{{"receiver_uuid", kRecvD}}})}};
    ASSERT_TRUE(cfg.from_json(doc));
    auto routes = cfg.all_routes();
    ASSERT_EQ(routes.size(), 1u) << "routes the document does not name are removed";
    EXPECT_EQ(routes[0].receiver_uuid, kRecvD);
    EXPECT_TRUE(routes[0].effect_chains.empty());
    EXPECT_TRUE(routes[0].taps.empty());
}

TEST(HubConfigImport, SectionsAreReplacedOnlyWhenNamed) {
    struct Case {
        const char* name;
        json labels;  // null: member absent
        size_t labels_after;
        // Each case sets labels in the document or leaves them out, and gives the label count
        // expected afterwards.
        bool imported = true;
    } cases[] = {{"absent keeps", nullptr, 1},
                 {"wrong type is refused, not read as empty", 5, 1, false},
                 {"empty object empties", json::object(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubConfig cfg;
        fill(cfg);
        json doc = {{"version", 1}, {"routes", json::array()}};
        // A null in the table means the labels member is left out of the document entirely.
        if (!c.labels.is_null()) doc["labels"] = c.labels;
        std::string message;
        // A refused import reports why through the message and must leave the labels untouched, so
        // the count stays 1 as in the absent case.
        ASSERT_EQ(cfg.from_json(doc, &message), c.imported) << message;
        if (!c.imported) {
            EXPECT_EQ(message, "labels: not an object");
        }
        EXPECT_EQ(cfg.all_labels().size(), c.labels_after);
        // Every other section is absent from the document and stays.
        EXPECT_EQ(cfg.all_layout().size(), 1u);
        EXPECT_EQ(cfg.all_floating_fx().size(), 1u);
        EXPECT_EQ(cfg.all_midi_bindings().size(), 1u);
        EXPECT_EQ(cfg.midi_ignore_list(), "Clock");
        EXPECT_EQ(cfg.all_record_nodes().size(), 1u);
    }
}

TEST(HubConfigImport, EverySectionIsTakenWhenPresent) {
    HubConfig source;
    fill(source);
    source.set_label(kSendC, "second");
    HubConfig cfg;
    cfg.set_preferred_leader();
    // Exporting a filled store and importing it into an empty one must carry every section across.
    ASSERT_TRUE(cfg.from_json(source.to_json()));
    json expected = source.to_json();
    // The source never set the preferred-leader flag, but the importing hub set it and keeps it.
    expected["preferred_leader"] = true;  // the flag is the importing hub's own
    // The import is an edit of the importing hub's, of its own time, and so of each entry it takes.
    EXPECT_GT(cfg.edited_at(), 1u);
    expected["edited_at"] = cfg.edited_at();
    // Each per-entry edit time is restamped with the importer's edit time, so the source's own
    // times play no part in the comparison.
    for (auto& [section, entries] : expected["edit_times"].items())
        for (auto& [entry, at] : entries.items()) at = cfg.edited_at();
    EXPECT_EQ(cfg.to_json(), expected);
}

TEST(HubConfigImport, PreferredLeaderIsNeverImported) {
    HubConfig cfg;
    ASSERT_TRUE(cfg.from_json({{"version", 1}, {"routes", json::array()}, {"preferred_leader", true}}));
    EXPECT_FALSE(cfg.preferred_leader());
}

TEST(HubConfigImport, CountsOnceEvenWhenNothingChanges) {
    HubConfig cfg;
    json doc = cfg.to_json();
    ASSERT_TRUE(cfg.from_json(doc));
    ASSERT_TRUE(cfg.from_json(doc));
    // A fresh store starts at generation 1, and each import adds one even when identical, so two
    // imports give 3.
    EXPECT_EQ(cfg.generation(), 3u);
}

TEST(HubConfigReplica, AbsentMeansEmptyAndMidiStays) {
    HubConfig cfg;
    fill(cfg);
    cfg.set_preferred_leader();
    uint32_t gen = cfg.generation();
    json doc = doc_with_route({{"primary_sender_uuid", kSendC}});
    doc["labels"] = {{kSendC, "from leader"}};
    doc["midi_bindings"] = json::array();
    doc["midi_ignore_list"] = "leader's";
    // The leader's document is taken as the whole state: sections it omits become empty and routes
    // lose their chains and taps. MIDI settings and the preferred-leader flag stay local, and the
    // generation does not move.
    ASSERT_TRUE(cfg.apply_sync(doc, 500));
    EXPECT_EQ(cfg.generation(), gen) << "a replica is not an edit";
    auto r = cfg.find_route(kRecvA);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->primary_sender_uuid, kSendC);
    EXPECT_TRUE(r->effect_chains.empty()) << "a replica carries the whole route";
    EXPECT_TRUE(r->taps.empty());
    EXPECT_EQ(cfg.all_labels(), (std::map<std::string, std::string>{{kSendC, "from leader"}}));
    EXPECT_TRUE(cfg.all_layout().empty());
    EXPECT_TRUE(cfg.all_last_known_names().empty());
    EXPECT_TRUE(cfg.all_floating_fx().empty());
    EXPECT_TRUE(cfg.all_record_profiles().empty());
    EXPECT_TRUE(cfg.all_record_nodes().empty());
    EXPECT_EQ(cfg.all_midi_bindings().size(), 1u);
    EXPECT_TRUE(cfg.midi_port_activated("P"));
    EXPECT_EQ(cfg.midi_ignore_list(), "Clock");
    EXPECT_TRUE(cfg.preferred_leader());
}

TEST(HubConfigReplica, DoesNotWriteTheFile) {
    TempDir dir;
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("c.json")));
    // load succeeds on a path that does not exist yet, and the replica must leave it absent.
    ASSERT_TRUE(cfg.apply_sync(doc_with_route({}), 3));
    EXPECT_FALSE(file_exists(dir.file("c.json")));
}

TEST(HubConfigGeneration, BumpAboveRaisesAndSavesOnlyWhenNeeded) {
    struct Case {
        int edits;  // generation before = 1 + edits
        uint32_t n;
        uint32_t result;
        bool saves;
    } cases[] = {{6, 5, 7, false}, {4, 5, 6, true}, {2, 5, 6, true}, {0, 0, 1, false}, {0, 1, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("generation " + std::to_string(1 + c.edits) + ", n " + std::to_string(c.n));
        TempDir dir;
        HubConfig cfg;
        ASSERT_TRUE(cfg.load(dir.file("c.json")));
        for (int i = 0; i < c.edits; ++i) cfg.set_layout("x", i, i);
        // Removing the file means its presence afterwards shows whether the bump itself saved.
        std::remove(dir.file("c.json").c_str());  // the edits wrote it
        EXPECT_EQ(cfg.bump_generation_above(c.n), c.result);
        EXPECT_EQ(cfg.generation(), c.result);
        EXPECT_EQ(file_exists(dir.file("c.json")), c.saves);
    }
}

TEST(HubConfigGeneration, NeverWrapsToSmallValues) {
    HubConfig cfg;
    // With n at the largest uint32 value, n plus one would wrap to 0; the result is held at the
    // top value instead.
    EXPECT_EQ(cfg.bump_generation_above(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(HubConfigGeneration, EveryChangeStopsAtTheTopValue) {
    const std::pair<const char*, std::function<void(HubConfig&)>> changes[] = {
        {"put_route", [](HubConfig& c) { Route r; r.receiver_uuid = kRecvA; c.put_route(r); }},
        {"add_tap", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, -1); }},
        {"set_effect_chain", [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"a"})); }},
        {"set_label", [](HubConfig& c) { c.set_label(kSendB, "Vocals"); }},
        {"set_layout", [](HubConfig& c) { c.set_layout("n1", 1, 2); }},
        {"touch_last_known_name", [](HubConfig& c) { c.touch_last_known_name(kSendB, "Mic"); }},
        {"put_record_profile", [](HubConfig& c) { c.put_record_profile({"p", "/rec", ""}); }},
        {"set_midi_ignore_list", [](HubConfig& c) { c.set_midi_ignore_list("x"); }},
        {"from_json", [](HubConfig& c) { EXPECT_TRUE(c.from_json(nlohmann::json::parse(R"({"version":1,"routes":[]})"))); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        HubConfig cfg;
        // Each store starts at the top value, and every kind of change must leave it there rather
        // than wrap.
        ASSERT_EQ(cfg.bump_generation_above(0xFFFFFFFEu), 0xFFFFFFFFu);
        change(cfg);
        EXPECT_EQ(cfg.generation(), 0xFFFFFFFFu) << "a wrap to 0 would make this the oldest configuration";
    }
}

}  // namespace
}  // namespace ks::test
