// Records, queries and the generation rules of the configuration store's in-memory changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "tests/hub/config/hubconfig_fixtures.h"

namespace ks::test {
namespace {

// Only the 36-character lower-case 8-4-4-4-12 hex form passes. Each case breaks that form in
// exactly one way, including one character short, one character long and a dash shifted by one
// place.
TEST(IsValidUuid, AcceptsOnlyLowerCaseCanonicalText) {
    const std::string good = "0123abcd-ef01-4567-89ab-cdef01234567";
    EXPECT_TRUE(is_valid_uuid(good));
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"0123ABCD-ef01-4567-89ab-cdef01234567", "upper case"},
        {"0123abcd-ef01-4567-89ab-cdef0123456", "35 bytes"},
        {"0123abcd-ef01-4567-89ab-cdef012345678", "37 bytes"},
        {"0123abc-def01-4567-89ab-cdef01234567", "dash moved by one"},
        {"0123abcd0ef01-4567-89ab-cdef01234567", "dash replaced by a digit"},
        {"0123abcd-ef01-4567-89ab-cdef0123456g", "not hex"},
        {"", "empty"},
    };
    for (const auto& c : cases) EXPECT_FALSE(is_valid_uuid(c.text)) << c.why;
}

// A new store is at generation 1, is not the preferred leader and has no path. Its document holds
// only the empty routes and the version, and nlohmann::json keeps object keys sorted, which is why
// the dump can be matched as exact text.
TEST(HubConfigStore, StartsEmptyAtGenerationOne) {
    HubConfig cfg;
    EXPECT_EQ(cfg.generation(), 1u);
    EXPECT_FALSE(cfg.preferred_leader());
    EXPECT_TRUE(cfg.all_routes().empty());
    EXPECT_TRUE(cfg.path().empty());
    EXPECT_EQ(cfg.to_json().dump(), R"({"routes":[],"version":1})");
}

// One row per mutator and situation: what is set up, what is called, by how much the generation
// moves, and what must hold afterwards.
struct GenerationCase {
    const char* name;
    std::function<void(HubConfig&)> setup;
    std::function<void(HubConfig&)> act;
    // The amount by which act alone must move the generation; any changes made by setup are
    // counted before it.
    uint32_t delta;
    // This is optional, and a null check is skipped.
    std::function<void(const HubConfig&)> check;
};

// Builds a route with only its receiver set: no senders, taps or chains.
Route route_for(const std::string& uuid) {
    Route r;
    r.receiver_uuid = uuid;
    return r;
}

TEST(HubConfigStore, GenerationRulesPerMutator) {
    auto none = [](HubConfig&) {};
    auto with_route = [](HubConfig& c) { c.put_route(route_for(kRecvA)); };
    // Not every row that changes the store moves the generation. touch_receiver_name renames a
    // route's receiver with delta 0. remove_tap, remove_effect_chain, set_label with "" and an
    // empty set_effect_chain each count one even when there is nothing to remove.
    // touch_last_known_name counts a new name, even an empty one, but not a repeat or an empty
    // UUID.
    const GenerationCase cases[] = {
        {"put_route appends", none, [](HubConfig& c) { c.put_route(route_for(kRecvA)); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.all_routes().size(), 1u); }},
        {"put_route replaces", with_route, [](HubConfig& c) { c.put_route(route_for(kRecvA)); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.all_routes().size(), 1u); }},
        {"remove_route of a known receiver", with_route, [](HubConfig& c) { EXPECT_TRUE(c.remove_route(kRecvA)); }, 1,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_routes().empty()); }},
        {"remove_route of an unknown receiver", none, [](HubConfig& c) { EXPECT_FALSE(c.remove_route(kRecvA)); }, 0,
         nullptr},
        {"touch_receiver_name", with_route, [](HubConfig& c) { c.touch_receiver_name(kRecvA, "FOH"); }, 0,
         [](const HubConfig& c) { EXPECT_EQ(c.find_route(kRecvA)->receiver_name, "FOH"); }},
        {"touch_receiver_name without route", none, [](HubConfig& c) { c.touch_receiver_name(kRecvA, "FOH"); }, 0,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_routes().empty()); }},
        {"add_tap creates the route", none, [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 5, -1); }, 1,
         [](const HubConfig& c) {
             auto r = c.find_route(kRecvA);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->taps, (std::vector<ChannelTap>{{kSendB, 5, -1}}));
         }},
        {"add_tap with an equal tap", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 5, -1); },
         [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 5, -1); }, 0,
         [](const HubConfig& c) { EXPECT_EQ(c.find_route(kRecvA)->taps.size(), 1u); }},
        {"add_tap differing only in out_channel", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 5, -1); },
         [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 5, 2); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.find_route(kRecvA)->taps.size(), 2u); }},
        {"remove_tap with no equal tap", with_route, [](HubConfig& c) { c.remove_tap(kRecvA, kSendB, 1, -1); }, 1,
         nullptr},
        {"remove_tap without route", none, [](HubConfig& c) { c.remove_tap(kRecvA, kSendB, 1, -1); }, 0,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_routes().empty()); }},
        {"remove_tap removes every equal tap, keeps order",
         [](HubConfig& c) {
             Route r = route_for(kRecvA);
             // Taps match on all three fields. Both copies of {kSendB, 1, -1} go, the tap with
             // out_channel 0 stays, and the survivors keep their order.
             r.taps = {{kSendB, 1, -1}, {kSendC, 2, -1}, {kSendB, 1, -1}, {kSendB, 1, 0}};
             c.put_route(r);
         },
         [](HubConfig& c) { c.remove_tap(kRecvA, kSendB, 1, -1); }, 1,
         [](const HubConfig& c) {
             EXPECT_EQ(c.find_route(kRecvA)->taps, (std::vector<ChannelTap>{{kSendC, 2, -1}, {kSendB, 1, 0}}));
         }},
        {"set_effect_chain stores", with_route, [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"a"})); },
         1, [](const HubConfig& c) { EXPECT_EQ(chain_ids(c.get_effect_chain(kRecvA, kSendB)), "a"); }},
        {"set_effect_chain with edges only erases",
         [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"a"})); },
         [](HubConfig& c) {
             // chain_of with no ids still yields edges. A chain without nodes counts as empty and
             // erases the stored one, which leaves the route with no chains.
             EffectChain edges_only = chain_of({});
             ASSERT_FALSE(edges_only.edges.empty());
             c.set_effect_chain(kRecvA, kSendB, edges_only);
         },
         1, [](const HubConfig& c) { EXPECT_TRUE(c.find_route(kRecvA)->effect_chains.empty()); }},
        {"set_effect_chain creates a route", none,
         [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"a", "b"})); }, 1,
         [](const HubConfig& c) {
             // A chain for an unknown receiver creates that receiver's route, with no taps.
             auto r = c.find_route(kRecvA);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->effect_chains.size(), 1u);
             EXPECT_TRUE(r->taps.empty());
         }},
        {"set_effect_chain empty for unknown receiver", none,
         [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, EffectChain{}); }, 1,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_routes().empty()); }},
        {"remove_effect_chain of a missing key", none, [](HubConfig& c) { c.remove_effect_chain(kRecvA, "k"); }, 1,
         nullptr},
        {"set_label stores", none, [](HubConfig& c) { c.set_label(kSendB, "Vocals"); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.label(kSendB), "Vocals"); }},
        {"set_label empty without label", none, [](HubConfig& c) { c.set_label(kSendB, ""); }, 1,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_labels().empty()); }},
        {"set_label empty erases", [](HubConfig& c) { c.set_label(kSendB, "x"); },
         [](HubConfig& c) { c.set_label(kSendB, ""); }, 1, [](const HubConfig& c) { EXPECT_EQ(c.label(kSendB), ""); }},
        {"set_layout", none, [](HubConfig& c) { c.set_layout("n1", 1.5, -2); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.all_layout().at("n1"), (HubConfig::Pos{1.5, -2})); }},
        {"touch_last_known_name new", none, [](HubConfig& c) { c.touch_last_known_name(kSendB, "Mic"); }, 1,
         [](const HubConfig& c) { EXPECT_EQ(c.last_known_name(kSendB), "Mic"); }},
        {"touch_last_known_name same", [](HubConfig& c) { c.touch_last_known_name(kSendB, "Mic"); },
         [](HubConfig& c) { c.touch_last_known_name(kSendB, "Mic"); }, 0, nullptr},
        {"touch_last_known_name empty name is stored", none, [](HubConfig& c) { c.touch_last_known_name(kSendB, ""); },
         1, [](const HubConfig& c) { EXPECT_EQ(c.all_last_known_names().count(kSendB), 1u); }},
        {"touch_last_known_name empty uuid", none, [](HubConfig& c) { c.touch_last_known_name("", "Mic"); }, 0,
         [](const HubConfig& c) { EXPECT_TRUE(c.all_last_known_names().empty()); }},
        {"set_preferred_leader", none, [](HubConfig& c) { c.set_preferred_leader(); }, 0,
         [](const HubConfig& c) { EXPECT_TRUE(c.preferred_leader()); }},
    };
    // Each row gets a fresh store, and the generation is read after setup, so delta counts act
    // alone.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        HubConfig cfg;
        tc.setup(cfg);
        uint32_t before = cfg.generation();
        tc.act(cfg);
        EXPECT_EQ(cfg.generation(), before + tc.delta);
        if (tc.check) tc.check(cfg);
    }
}

// Replacing a route keeps its place in all_routes but drops its old taps and chains rather than
// merging them, since the replacement sets neither.
TEST(HubConfigStore, PutRouteKeepsPositionAndReplacesEverything) {
    HubConfig cfg;
    Route a = route_for(kRecvA);
    a.taps = {{kSendB, 1, -1}};
    a.effect_chains[kSendB] = chain_of({"x"});
    cfg.put_route(a);
    cfg.put_route(route_for(kRecvD));
    Route replacement = route_for(kRecvA);
    replacement.primary_sender_uuid = kSendC;
    cfg.put_route(replacement);
    auto routes = cfg.all_routes();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].receiver_uuid, kRecvA);
    EXPECT_EQ(routes[0].primary_sender_uuid, kSendC);
    EXPECT_TRUE(routes[0].taps.empty());
    EXPECT_TRUE(routes[0].effect_chains.empty());
    EXPECT_EQ(routes[1].receiver_uuid, kRecvD);
}

// find_route returns an optional copy, so later changes to the store do not show in it.
// get_effect_chain for a missing key or receiver gives an empty chain rather than failing.
TEST(HubConfigStore, QueriesReturnCopies) {
    HubConfig cfg;
    cfg.add_tap(kRecvA, kSendB, 1, -1);
    EXPECT_FALSE(cfg.find_route(kRecvD).has_value());
    auto copy = cfg.find_route(kRecvA);
    ASSERT_TRUE(copy);
    cfg.add_tap(kRecvA, kSendC, 2, -1);
    cfg.touch_receiver_name(kRecvA, "changed");
    EXPECT_EQ(copy->taps.size(), 1u);
    EXPECT_EQ(copy->receiver_name, "");
    EXPECT_TRUE(cfg.get_effect_chain(kRecvA, "missing").nodes.empty());
    EXPECT_TRUE(cfg.get_effect_chain(kRecvD, "missing").edges.empty());
}

// Registers under ever new UUIDs (anyone on the network can send them) must not grow the names
// table without end; names the configuration refers to and nodes still heard from stay.
TEST(HubConfigStore, LastKnownNamesStayBoundedUnderAFlood) {
    HubConfig cfg;
    Route r = route_for(kRecvA);
    r.primary_sender_uuid = kSendB;
    cfg.put_route(r);
    cfg.touch_last_known_name(kRecvA, "stage receiver");
    cfg.touch_last_known_name(kSendB, "stage sender");
    // This node is touched after every 64th stranger, so it always stays recent compared with most
    // of the flood.
    const std::string regular = "99999999-0000-4000-8000-000000000000";
    auto stranger = [](int i) {
        char text[37];
        std::snprintf(text, sizeof text, "%08x-1111-4111-8111-111111111111", static_cast<unsigned>(i));
        return std::string(text);
    };
    constexpr int kFlood = 50000;
    for (int i = 0; i < kFlood; ++i) {
        cfg.touch_last_known_name(stranger(i), "stranger " + std::to_string(i));
        if (i % 64 == 0) cfg.touch_last_known_name(regular, "regular");
    }
    const auto names = cfg.all_last_known_names();
    // The check allows two entries above the bound, room for the two UUIDs the route refers to,
    // kRecvA and kSendB.
    EXPECT_LE(names.size(), HubConfig::kMaxLastKnownNames + 2);
    EXPECT_EQ(cfg.last_known_name(kRecvA), "stage receiver");
    EXPECT_EQ(cfg.last_known_name(kSendB), "stage sender");
    EXPECT_EQ(cfg.last_known_name(regular), "regular") << "a node still heard from keeps its name";
    // Eviction takes the entry heard from longest ago, so the first stranger is gone while the
    // last one remains.
    EXPECT_EQ(cfg.last_known_name(stranger(0)), "") << "the longest absent go first";
    EXPECT_EQ(cfg.last_known_name(stranger(kFlood - 1)), "stranger " + std::to_string(kFlood - 1));
    // 65000 bytes keeps the serialised configuration below the largest payload a UDP datagram can
    // carry.
    EXPECT_LT(cfg.to_json().dump().size(), 65000u) << "the document still fits one datagram";
}

// Positions and labels posted for ever new UUIDs (any page on the network can post them) do not
// grow without end, and none held gives way to a newcomer: past the bound a new one is refused,
// while those held still change.
TEST(HubConfigStore, PositionsAndLabelsStayBoundedUnderAFlood) {
    HubConfig cfg;
    const std::string operators = "99999999-0000-4000-8000-000000000000";  // neither routed nor reporting
    auto stranger = [](int i) {
        char text[37];
        std::snprintf(text, sizeof text, "%08x-1111-4111-8111-111111111111", static_cast<unsigned>(i));
        return std::string(text);
    };
    // Set before the flood, so the operator's position and label each hold a slot that newcomers
    // cannot take.
    ASSERT_TRUE(cfg.set_layout(operators, 1, 2));
    ASSERT_TRUE(cfg.set_label(operators, "kept"));
    // One edit: each of its own would write the file again.
    constexpr int kFlood = 5000;
    int refused = 0;
    // edit hands the lambda a Content to change, and returning changed commits the whole batch of
    // set_layout and set_label calls as one edit.
    cfg.edit([&](HubConfig::Content& c) {
        refused = 0;  // made on the draft, then on the store
        for (int i = 0; i < kFlood; ++i) {
            if (!c.set_layout(stranger(i), i, i)) ++refused;
            if (!c.set_label(stranger(i), "stranger")) ++refused;
        }
        return HubConfig::Drafted::changed;
    });
    // The operator's entry already holds one slot in each table, so strangers get kMaxLabels - 1
    // of each and the rest are refused. With a bound of 1000 that would be 5000 - 999 = 4001
    // refusals per table, 8002 in all. Doubling one count for both tables holds only while
    // kMaxLayoutPositions equals kMaxLabels.
    EXPECT_EQ(refused, 2 * (kFlood - static_cast<int>(HubConfig::kMaxLabels) + 1));
    EXPECT_EQ(cfg.all_layout().size(), HubConfig::kMaxLayoutPositions);
    EXPECT_EQ(cfg.all_labels().size(), HubConfig::kMaxLabels);
    EXPECT_EQ(cfg.all_layout().at(operators), (HubConfig::Pos{1, 2}));
    EXPECT_EQ(cfg.label(operators), "kept");
    EXPECT_EQ(cfg.label(stranger(kFlood - 1)), "") << "the newest stranger is refused";
    // A held position moves and a held label changes even at the bound. Clearing the operator's
    // label frees one slot, which the stranger refused earlier then takes.
    EXPECT_TRUE(cfg.set_layout(stranger(0), 5, 5)) << "a held place moves";
    EXPECT_TRUE(cfg.set_label(operators, "renamed")) << "a held label changes";
    EXPECT_TRUE(cfg.set_label(operators, "")) << "and goes";
    EXPECT_TRUE(cfg.set_label(stranger(kFlood - 1), "now there is room"));
}

// Each thread writes its own key with a value that differs on every pass, so every set_layout is a
// real change. 4 threads × 500 calls must therefore move the generation from 1 to exactly 2001,
// and a lost update would show as a smaller count. The all_routes reads interleave with the
// writes.
TEST(HubConfigStore, ConcurrentChangesEachCountOnce) {
    HubConfig cfg;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&cfg, t] {
            for (int i = 0; i < kEach; ++i) {
                cfg.set_layout("n" + std::to_string(t), i, i);
                (void)cfg.all_routes();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(cfg.generation(), 1u + kThreads * kEach);
}

// A record node or an effect node that goes takes its canvas position with it, whichever way it
// goes; a node moved between the pool and a chain keeps it, and a node card's position (by UUID)
// stays whatever the routes hold.
TEST(HubConfigStore, APositionGoesWithItsNode) {
    struct Case {
        const char* what;
        std::function<void(HubConfig&)> remove;
    };
    const std::vector<Case> cases = {
        {"the chain loses the node",
         [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"other"})); }},
        {"the chain goes", [](HubConfig& c) { c.remove_effect_chain(kRecvA, kSendB); }},
        {"the route goes", [](HubConfig& c) { c.remove_route(kRecvA); }},
        {"the floating node goes", [](HubConfig& c) { c.remove_floating_fx("floating"); }},
        {"the record node goes", [](HubConfig& c) { c.remove_record_node("recorder"); }},
        {"an import without them",
         [](HubConfig& c) {
             // Exports the store, empties routes and record nodes and drops floating_fx, then
             // imports the result, so one import removes all three nodes.
             json doc = c.to_json();
             doc["routes"] = json::array();
             doc.erase("floating_fx");
             doc["record_nodes"] = json::array();
             ASSERT_TRUE(c.from_json(doc));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a chained effect node, a floating one and a record node, all three
        // placed, plus a position for the receiver's node card.
        HubConfig cfg;
        cfg.set_effect_chain(kRecvA, kSendB, chain_of({"chained"}));
        cfg.put_floating_fx(gain_node("floating"));
        HubConfig::RecordNode recorder;
        recorder.node_id = "recorder";
        cfg.put_record_node(recorder);
        for (const char* id : {"chained", "floating", "recorder"}) ASSERT_TRUE(cfg.set_layout(id, 10, 20));
        ASSERT_TRUE(cfg.set_layout(kRecvA, 30, 40));
        const std::set<std::string> before = cfg.canvas_items();
        c.remove(cfg);
        const std::set<std::string> items = cfg.canvas_items();
        // After a removal, a position may stay only for an item still on the canvas, or for
        // kRecvA, whose card is placed by UUID whatever the routes hold.
        for (const auto& [id, pos] : cfg.all_layout()) {
            EXPECT_TRUE(id == kRecvA || items.count(id) != 0) << id << " stays after its node went";
        }
        // An item that survived must keep its position, for example the floating node when the
        // chain goes.
        for (const std::string& id : before)
            if (items.count(id) != 0) { EXPECT_EQ(cfg.all_layout().count(id), 1u) << id << " lost its position"; }
        EXPECT_EQ(cfg.all_layout().count(kRecvA), 1u);
    }
}

}  // namespace
}  // namespace ks::test
