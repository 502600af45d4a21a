// What the store keeps so that a restarted hub, a standby that takes over and a node that restarts
// carry on as before: the levels the operator set of each node, where each sender was heard, and
// when the operator last edited what the hubs share (which decides which hub leads).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/hub/config/hubconfig_fixtures.h"

namespace ks::test {
namespace {

using nlohmann::json;
using Level = HubConfig::Level;

// Builds a distinct lower-case UUID text for each index by putting i as eight hex digits before a
// fixed tail. The 36 characters plus the terminating NUL exactly fill the 37-byte buffer, so i =
// 10 gives 0000000a-1111-4111-8111-111111111111.
std::string numbered_uuid(unsigned i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-1111-4111-8111-111111111111", i);
    return text;
}

// The empty sender stands for the node's own levels, and any other sender UUID keys an entry in
// sources. set_level returns true only when the stored value changes, and each such change bumps
// the generation. Starting at 1, three real changes reach 4, because the repeated gain adds
// nothing.
TEST(HubConfigRestartState, LevelsAreKeptOnceAndCountAsChanges) {
    HubConfig cfg;
    EXPECT_TRUE(cfg.set_level(kRecvA, "", Level::gain, 0x2000));
    EXPECT_FALSE(cfg.set_level(kRecvA, "", Level::gain, 0x2000)) << "the same value again is no change";
    EXPECT_TRUE(cfg.set_level(kRecvA, kSendB, Level::pan, 0xC000));
    EXPECT_TRUE(cfg.set_level(kRecvA, kSendB, Level::mute, 1));
    EXPECT_EQ(cfg.generation(), 4u);
    const auto levels = cfg.node_levels(kRecvA);
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->own.gain, std::optional<uint16_t>(0x2000));
    EXPECT_FALSE(levels->own.mute.has_value()) << "what was never set stays unset";
    EXPECT_EQ(levels->sources.at(kSendB).pan, std::optional<uint16_t>(0xC000));
    EXPECT_EQ(levels->sources.at(kSendB).mute, std::optional<uint16_t>(1));
    EXPECT_FALSE(cfg.node_levels(kRecvD).has_value());
}

// Both bounds refuse newcomers rather than evict old entries. Index kMaxLevelNodes is the first
// node past the table and is never kept, while node 0, already held, can still change. kRecvA then
// arrives as one more new node and is refused whatever its sources, and node 1 keeps only the
// first kMaxLevelSources of its senders.
TEST(HubConfigRestartState, LevelsAreBoundedPerNodeAndInAll) {
    HubConfig cfg;
    for (unsigned i = 0; i < HubConfig::kMaxLevelNodes + 50; ++i) cfg.set_level(numbered_uuid(i), "", Level::gain, 1);
    EXPECT_FALSE(cfg.node_levels(numbered_uuid(HubConfig::kMaxLevelNodes)).has_value());
    EXPECT_TRUE(cfg.set_level(numbered_uuid(0), "", Level::gain, 2)) << "a node already kept still changes";
    for (unsigned i = 0; i < HubConfig::kMaxLevelSources + 50; ++i) cfg.set_level(kRecvA, numbered_uuid(i), Level::mute, 1);
    EXPECT_FALSE(cfg.node_levels(kRecvA).has_value()) << "the table of nodes is full";
    for (unsigned i = 0; i < HubConfig::kMaxLevelSources + 50; ++i)
        cfg.set_level(numbered_uuid(1), numbered_uuid(i), Level::mute, 1);
    EXPECT_EQ(cfg.node_levels(numbered_uuid(1))->sources.size(), HubConfig::kMaxLevelSources);
}

// Every new or moved address is kept and bumps the generation. The return value, which asks the
// caller to save, is true only for a sender that some route names, here through a tap. before + 2
// counts kSendB's first address and kSendC's, and the repeated call adds nothing.
TEST(HubConfigRestartState, SenderAddressesAskForASaveOnlyForSendersTheConfigurationNames) {
    HubConfig cfg;
    Route r;
    r.receiver_uuid = kRecvA;
    r.taps.push_back({kSendB, 1, -1});
    cfg.put_route(r);
    const uint32_t before = cfg.generation();
    EXPECT_TRUE(cfg.touch_sender_address(kSendB, {"10.0.0.2", 4464}));
    EXPECT_FALSE(cfg.touch_sender_address(kSendB, {"10.0.0.2", 4464})) << "unchanged";
    EXPECT_FALSE(cfg.touch_sender_address(kSendC, {"10.0.0.3", 4464})) << "kept, but no route names it";
    EXPECT_EQ(cfg.generation(), before + 2) << "standbys get every new address";
    EXPECT_EQ(cfg.sender_address(kSendC), (HubConfig::SenderAddress{"10.0.0.3", 4464}));
    EXPECT_TRUE(cfg.touch_sender_address(kSendB, {"10.0.0.9", 5000})) << "moved";
    EXPECT_EQ(cfg.sender_address(kSendB), (HubConfig::SenderAddress{"10.0.0.9", 5000}));
    // An empty host or a zero port is refused, and no save is asked for.
    EXPECT_FALSE(cfg.touch_sender_address(kSendB, {"", 5000}));
    EXPECT_FALSE(cfg.touch_sender_address(kSendB, {"10.0.0.9", 0}));
}

// The route names kSendB as its primary sender, so kSendB's address must outlive the flood. The
// table's size is sampled from the serialised document on every 997th touch, about 21 samples over
// 20000 touches. Unlike levels and labels, this table makes room for newcomers, so the last
// stranger is still found.
TEST(HubConfigRestartState, AFloodOfSendersKeepsTheRoutedOnesAndStaysBounded) {
    HubConfig cfg;
    Route r;
    r.receiver_uuid = kRecvA;
    r.primary_sender_uuid = kSendB;
    cfg.put_route(r);
    cfg.touch_sender_address(kSendB, {"10.0.0.2", 4464});
    constexpr unsigned kFlood = 20000;
    size_t most = 0;
    for (unsigned i = 0; i < kFlood; ++i) {
        cfg.touch_sender_address(numbered_uuid(i), {"10.9.0.1", 4464});
        if (i % 997 == 0) most = std::max(most, cfg.to_json()["sender_addresses"].size());
    }
    EXPECT_LE(most, HubConfig::kMaxLastKnownNames);
    EXPECT_EQ(cfg.sender_address(kSendB), (HubConfig::SenderAddress{"10.0.0.2", 4464}));
    EXPECT_TRUE(cfg.sender_address(numbered_uuid(kFlood - 1)).has_value()) << "a newcomer still gets in";
}

// Written, read back from the file, and carried to a standby in a replica; entries the hub cannot
// use are left out, and a file without the new sections reads as before.
TEST(HubConfigRestartState, TheSectionsRoundTripThroughTheFileAndReplicas) {
    // Loading a file that does not exist yet succeeds, and it sets the path that save() later
    // writes to.
    TempDir dir;
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("hub.json")));
    cfg.set_level(kRecvA, "", Level::gain, 0x2F5C);
    cfg.set_level(kRecvA, "", Level::mute, 0);
    cfg.set_level(kRecvA, kSendB, Level::gain, 2343);
    cfg.set_level(kRecvA, kSendB, Level::pan, 0xC000);
    cfg.set_level(kRecvA, kSendC, Level::mute, 1);
    cfg.touch_sender_address(kSendB, {"192.168.1.20", 4464});
    ASSERT_TRUE(cfg.save());
    // In the file an address is written as host:port text. A source with only a mute set holds
    // just "muted": true, and the pan wire value 0xC000 appears as 0.5.
    const json written = json::parse(read_file(dir.file("hub.json")));
    EXPECT_EQ(written["sender_addresses"][kSendB], "192.168.1.20:4464");
    EXPECT_EQ(written["node_levels"][kRecvA]["sources"][kSendC], (json{{"muted", true}}));
    EXPECT_EQ(written["node_levels"][kRecvA]["sources"][kSendB]["pan"], 0.5);

    HubConfig again;
    ASSERT_TRUE(again.load(dir.file("hub.json")));
    // Node levels compare as whole values, own levels and every source, so a wire value such as
    // the gain 2343 must survive the file's number form unchanged.
    EXPECT_EQ(again.node_levels(kRecvA), cfg.node_levels(kRecvA)) << "every wire value comes back exactly";
    EXPECT_EQ(again.sender_address(kSendB), cfg.sender_address(kSendB));

    HubConfig standby;
    // apply_sync takes the leader's document and generation, and it must carry both new sections
    // as well.
    ASSERT_TRUE(standby.apply_sync(cfg.to_json(), cfg.generation()));
    EXPECT_EQ(standby.node_levels(kRecvA), cfg.node_levels(kRecvA));
    EXPECT_EQ(standby.sender_address(kSendB), cfg.sender_address(kSendB));

    // Each added entry breaks one rule: a key that is not a UUID, an address without a port, a
    // port above 65535, an address that is not text, a node key that is not a UUID, and a level
    // set with a text gain, an out-of-range pan and a numeric mute.
    json odd = written;
    odd["sender_addresses"]["not-a-uuid"] = "10.0.0.1:1";
    odd["sender_addresses"][kSendC] = "10.0.0.3";
    odd["sender_addresses"][kRecvD] = "10.0.0.4:70000";
    odd["sender_addresses"][kRecvA] = 5;
    odd["node_levels"]["upper"] = {{"gain", 1.0}};
    odd["node_levels"][kRecvD] = {{"gain", "loud"}, {"pan", 7.0}, {"muted", 1}};
    write_file(dir.file("odd.json"), odd.dump());
    HubConfig loose;
    // Bad entries are skipped one by one. The load still succeeds, and the valid kSendB address
    // beside them is still read.
    ASSERT_TRUE(loose.load(dir.file("odd.json")));
    EXPECT_EQ(loose.sender_address(kSendB), cfg.sender_address(kSendB));
    EXPECT_FALSE(loose.sender_address(kSendC).has_value());
    EXPECT_FALSE(loose.sender_address(kRecvD).has_value());
    const auto d = loose.node_levels(kRecvD);
    ASSERT_TRUE(d.has_value());
    // Of kRecvD's levels only the pan survives, with 7.0 held at the top wire value 0xFFFF. The
    // text gain and the numeric mute are dropped, not coerced.
    EXPECT_EQ(d->own, (HubConfig::Levels{std::nullopt, uint16_t{0xFFFF}, std::nullopt})) << "a pan held to the right";
    EXPECT_EQ(loose.all_routes().size(), 0u);

    // A golden file written without either section loads with no levels and no addresses.
    write_file(dir.file("old.json"), golden("full.json"));
    HubConfig old;
    ASSERT_TRUE(old.load(dir.file("old.json")));
    EXPECT_FALSE(old.node_levels(kRecvA).has_value());
    EXPECT_FALSE(old.sender_address(kSendB).has_value());
}

// When the operator last edited what the hubs share: the operator's edits of the shared sections
// move it, forward only; what the hub learns from the nodes, its own MIDI set-up and its pin do
// not. It survives a restart (the generation counts from 1 again) and comes with a replica; a
// file from before such times were kept says 1 when it holds the operator's work, 0 when not.
TEST(HubConfigRestartState, TheTimeOfTheOperatorsLastEditSurvivesARestart) {
    // Each row makes one kind of change on a fresh store. moves says whether that change must set
    // the edit time above 1, the value an old file holding the operator's work reads as.
    struct Case {
        const char* name;
        std::function<void(HubConfig&)> act;
        bool moves;
    } cases[] = {
        {"a route", [](HubConfig& c) { c.put_route(Route{kRecvA, "", kSendB, {}, {}, {}}); }, true},
        {"a tap", [](HubConfig& c) { c.add_tap(kRecvA, kSendB, 1, -1); }, true},
        {"a chain", [](HubConfig& c) { c.set_effect_chain(kRecvA, kSendB, chain_of({"a"})); }, true},
        {"a label", [](HubConfig& c) { c.set_label(kSendB, "Stage left"); }, true},
        {"a position", [](HubConfig& c) { c.set_layout(kSendB, 1, 2); }, true},
        {"a level", [](HubConfig& c) { c.set_level(kRecvA, "", Level::mute, 1); }, true},
        {"a floating effect", [](HubConfig& c) { c.put_floating_fx(gain_node("fx")); }, true},
        {"a recording profile", [](HubConfig& c) { c.put_record_profile({"Studio", "/srv/rec", ""}); }, true},
        {"an import", [](HubConfig& c) { EXPECT_TRUE(c.from_json({{"version", 1}, {"routes", json::array()}})); },
         true},
        {"a name a node reported", [](HubConfig& c) { c.touch_last_known_name(kSendB, "Mic rack"); }, false},
        {"an address a sender reported", [](HubConfig& c) { c.touch_sender_address(kSendB, {"10.0.0.2", 4464}); },
         false},
        {"the MIDI set-up", [](HubConfig& c) { c.set_midi_ignore_list("Clock"); }, false},
        {"a promotion", [](HubConfig& c) { c.bump_generation_above(50); c.set_preferred_leader(); }, false},
    };
    for (const Case& c : cases) {
        HubConfig cfg;
        EXPECT_EQ(cfg.edited_at(), 0u) << "nothing edited yet";
        c.act(cfg);
        // A fresh store reads 0, so the test "> 1" separates a real edit time from both that 0 and
        // the 1 given to old files.
        EXPECT_EQ(cfg.edited_at() > 1, c.moves) << c.name;
    }

    TempDir dir;
    HubConfig cfg;
    ASSERT_TRUE(cfg.load(dir.file("hub.json")));
    cfg.set_label(kSendB, "first");
    const uint64_t first = cfg.edited_at();
    cfg.set_label(kSendB, "second");
    // The second edit must read strictly later, even if both edits come within the same clock
    // reading.
    EXPECT_GT(cfg.edited_at(), first) << "a later edit is later, however the clock stands";
    // A name learned after the last edit must not move the time that gets saved.
    cfg.touch_last_known_name(kSendC, "Mic rack");
    ASSERT_TRUE(cfg.save());
    HubConfig restarted;
    ASSERT_TRUE(restarted.load(dir.file("hub.json")));
    // The edit time comes back from the file, while the generation restarts.
    EXPECT_EQ(restarted.edited_at(), cfg.edited_at());
    EXPECT_EQ(restarted.generation(), 1u) << "unlike the generation";

    HubConfig standby;
    // The standby has an edit time of its own, and apply_sync must replace it with the leader's.
    standby.set_label(kSendC, "the standby's own, earlier");
    ASSERT_TRUE(standby.apply_sync(cfg.to_json(), cfg.generation()));
    EXPECT_EQ(standby.edited_at(), cfg.edited_at()) << "the leader's configuration, of the leader's time";

    write_file(dir.file("old.json"), golden("full.json"));
    HubConfig old;
    ASSERT_TRUE(old.load(dir.file("old.json")));
    // full.json holds the operator's work, so it reads as 1; empty.json holds none, so it reads as
    // 0.
    EXPECT_EQ(old.edited_at(), 1u) << "the operator's work, of a time not known";
    write_file(dir.file("old_empty.json"), golden("empty.json"));
    HubConfig old_empty;
    ASSERT_TRUE(old_empty.load(dir.file("old_empty.json")));
    EXPECT_EQ(old_empty.edited_at(), 0u);
}

}  // namespace
}  // namespace ks::test
