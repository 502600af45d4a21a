// Whole chains and node patches: each request → its answer, the store, the file and the chain the
// receiver is sent, read back with the receiver's own parsers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/wire/uuid_text.h"
#include "hub/hub_chain_push.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

// Three receivers, each added as a fake node in SetUp, and one sender; tests use them as the
// receiver and sender uuids of a chain key.
const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kRx2 = "7a7a7a7a-0000-4000-8000-000000000002";
const std::string kRx3 = "7a7a7a7a-0000-4000-8000-000000000003";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
// The exact bodies the two routes answer with when a request lacks a field or has one of the wrong
// type.
const std::string kChainShape = R"({"error":"expected { receiver_uuid, sender_uuid, chain }"})";
const std::string kNodeShape = R"({"error":"expected { receiver_uuid, sender_uuid, node_id, patch }"})";

// Parses chain text as the receiver does; a parse error fails the test, but the chain is still
// returned, so the caller goes on and fails on its own checks.
EffectChain chain_of(const std::string& text) {
    EffectChain chain;
    std::string error;
    EXPECT_TRUE(parse_effect_chain(json::parse(text), chain, error)) << error;
    return chain;
}

// The key goes in as sender_uuid: after the sender uuid it may carry a "#channel" and an "@output"
// part.
std::string chain_body(const std::string& key, const std::string& chain, const std::string& receiver = kRx) {
    return json{{"receiver_uuid", receiver}, {"sender_uuid", key}, {"chain", json::parse(chain)}}.dump();
}

// A node patch body; an empty receiver or key is sent as it is, which the mirror and floating
// tests rely on.
std::string node_body(const std::string& node_id, const json& patch, const std::string& receiver = kRx,
                      const std::string& key = kTx) {
    return json{{"receiver_uuid", receiver}, {"sender_uuid", key}, {"node_id", node_id}, {"patch", patch}}.dump();
}

// Edges as "from>to" strings, so a whole edge list compares in one EXPECT.
std::vector<std::string> edge_list(const EffectChain& chain) {
    std::vector<std::string> out;
    for (const EffectEdge& e : chain.edges) out.push_back(e.from + ">" + e.to);
    return out;
}

class EffectRoutes : public testing::Test {
protected:
    // Adds the three receivers, waits for the assignment each is sent on joining, then clears it,
    // so every HUB_EFFECTS count a test waits for starts at zero.
    void SetUp() override {
        for (FakeNode* rx : {&rx_, &rx2_, &rx3_}) {
            ASSERT_TRUE(hub_.add_node(*rx));
            ASSERT_TRUE(rx->wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
            rx->clear();
        }
    }

    // The chain the receiver was sent last, read as the receiver reads it.
    static EffectChain received(const FakeNode& rx) {
        // An empty chain when the receiver has been sent none.
        const auto effects = rx.last_effects();
        if (!effects) return {};
        return chain_of(effects->json);
    }
    // The saved configuration, read from disk on each call so it shows what the route wrote.
    json file() const { return json::parse(read_file(hub_.config_path())); }

    ApiHub hub_;
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
    FakeNode rx2_{kRx2, KSRole::RECEIVER, "Hall"};
    FakeNode rx3_{kRx3, KSRole::RECEIVER, "Foyer"};
};

TEST_F(EffectRoutes, ChainIsStoredSavedAndSent) {
    // The key's parts reach the receiver as fields: "#3@1" is sent as channel 4 and out_channel 2,
    // and in PatchedNodeArrivesAtTheReceiver "#1" with no "@" as 2 and 0, so each number goes out
    // one higher and a missing part as 0.
    const std::string key = kTx + "#3@1";
    const ApiReply r = hub_.post("/api/effect_chain",
                                 chain_body(key, R"([{"node_id":"a","type":"gain","gain_db":-6},{"node_id":"b","type":"pan"}])"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // A bare array is a line from the sender through the nodes to the receiver, stored under the key as posted.
    const EffectChain stored = hub_.config.get_effect_chain(kRx, key);
    // The bare array of two nodes becomes three edges: sender to a, a to b, b to receiver.
    EXPECT_EQ(edge_list(stored), (std::vector<std::string>{"__sender__>a", "a>b", "b>__receiver__"}));
    // The chain is not also stored under the plain sender uuid.
    EXPECT_TRUE(hub_.config.get_effect_chain(kRx, kTx).nodes.empty());
    // routes[0] is kRx's route, the only one the store holds.
    EXPECT_TRUE(file()["routes"][0]["effect_chains"].contains(key));

    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    const auto effects = rx_.last_effects();
    EXPECT_EQ(effects->target, kRx);
    EXPECT_EQ(uuid_text_from_packed(effects->sender), kTx);
    EXPECT_EQ(effects->channel, 4);
    EXPECT_EQ(effects->out_channel, 2);
    EXPECT_EQ(received(rx_), stored);

    // An empty chain removes the key, and the receiver is sent the empty chain.
    ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(key, "[]")).body, R"({"ok":true})");
    // The route itself stays after its only key is removed, so find_route still returns it.
    EXPECT_FALSE(hub_.config.find_route(kRx)->effect_chains.count(key));
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 2));
    EXPECT_TRUE(received(rx_).nodes.empty());
    // The push of the empty chain still carries the key's channel.
    EXPECT_EQ(rx_.last_effects()->channel, 4);
    // So does an object without nodes, whatever its edges, also for a chain that never existed.
    ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, R"({"edges":[{"from":"__sender__","to":"__receiver__"}]})")).status,
              200);
    // A third push: wait_for counts every HUB_EFFECTS since the clear in SetUp.
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 3));
}

TEST_F(EffectRoutes, ChainRefusals) {
    // Both uuid fields without braces, so each case can put its own chain field and braces around
    // them.
    const std::string rx = R"("receiver_uuid":")" + kRx + R"(","sender_uuid":")" + kTx + "\"";
    struct Case {
        std::string body;
        std::string answer;  // empty: "invalid JSON: ..."
    } cases[] = {
        {"{" + rx + R"(,"chain":"x"})", kChainShape},
        {"{" + rx + "}", kChainShape},
        {"{" + rx + R"(,"chain":null})", kChainShape},
        {R"({"receiver_uuid":1,"sender_uuid":"s","chain":[]})", kChainShape},
        {R"({"receiver_uuid":"r","chain":[]})", kChainShape},
        {"[]", kChainShape},
        {"{", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = hub_.post("/api/effect_chain", c.body);
        EXPECT_EQ(r.status, 400);
        // rfind at 0 tests only that the body starts with the invalid-JSON prefix; the parser's
        // message after it is not pinned.
        if (c.answer.empty()) EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
        else EXPECT_EQ(r.body, c.answer);
    }
    // A parameter of the wrong type is the client's error: 400 naming it.
    const ApiReply r = hub_.post("/api/effect_chain",
                                 "{" + rx + R"(,"chain":[{"node_id":"c","type":"compressor","threshold_db":"3"}]})");
    EXPECT_EQ(r.status, 400);
    // The x delimiters let the raw string hold the )" inside it.
    EXPECT_EQ(r.body, R"x({"error":"\"threshold_db\" must be a number (node \"c\")"})x");
    // A key whose channel or output cannot be addressed is refused before anything is stored.
    for (const std::string& key : {kTx + "#x", kTx + "@70000", kTx + "#"}) {
        const ApiReply bad = hub_.post("/api/effect_chain", chain_body(key, R"([{"node_id":"g","type":"gain"}])"));
        EXPECT_EQ(bad.status, 400) << key;
        EXPECT_EQ(bad.body, json({{"error", kChainKeyRule}}).dump());
    }
    // Nothing of the refused requests was kept: no route, no saved file, no push.
    EXPECT_TRUE(hub_.config.all_routes().empty());
    EXPECT_FALSE(std::filesystem::exists(hub_.config_path()));
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

TEST_F(EffectRoutes, CollapsedGroupsKeepTheirContents) {
    const std::string inner3 =
        R"({"nodes":[{"node_id":"i1","type":"gain"},{"node_id":"i2","type":"pan"},{"node_id":"i3","type":"mono"}],
            "edges":[{"from":"__sender__","to":"i1"},{"from":"i1","to":"i2"},{"from":"i2","to":"i3"},{"from":"i3","to":"__receiver__"}]})";
    // A group node named "Vocal" that holds the three-node chain inner3.
    const std::string stored_group = R"([{"node_id":"G","type":"chain_group","name":"Vocal","inner":)" + inner3 + "}]";
    // Each case re-posts the group node: with no inner, or an inner with no nodes, the stored
    // contents and name stay, a new name replaces the old, and an inner with nodes replaces the
    // contents and leaves the name empty.
    struct Case {
        std::string posted_group;  // the group node as posted again
        size_t inner_nodes;
        std::string name;
    } cases[] = {
        {R"({"node_id":"G","type":"chain_group"})", 3, "Vocal"},
        {R"({"node_id":"G","type":"chain_group","name":"Lead"})", 3, "Lead"},
        {R"({"node_id":"G","type":"chain_group","inner":{"nodes":[]}})", 3, "Vocal"},
        {R"({"node_id":"G","type":"chain_group","inner":{"nodes":[{"node_id":"x","type":"gain"}]}})", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posted_group);
        // The stored group is posted first in every case, so each case starts from the same
        // three-node group.
        ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, stored_group)).status, 200);
        ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, "[" + c.posted_group + "]")).status, 200);
        const EffectNode group = hub_.config.get_effect_chain(kRx, kTx).nodes.at(0);
        EXPECT_EQ(group.chain_group.inner["nodes"].size(), c.inner_nodes);
        EXPECT_EQ(group.chain_group.name, c.name);
    }
    // The receiver runs the group's inner nodes.
    ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, stored_group)).status, 200);
    // Nine pushes: two posts for each of the four cases, and this one.
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 9));
    EXPECT_EQ(received(rx_).nodes.size(), 3u);
    // The receiver gets the inner nodes inlined, each id prefixed with "__g_", the group's id and
    // "_".
    EXPECT_EQ(received(rx_).nodes[0].node_id, "__g_G_i1");
}

TEST_F(EffectRoutes, PatchedNodeArrivesAtTheReceiver) {
    hub_.config.set_effect_chain(kRx, kTx + "#1",
                                 chain_of(R"([{"node_id":"in","type":"gain"},{"node_id":"c1","type":"compressor"}])"));
    const ApiReply r = hub_.post("/api/effect_node",
                                 node_body("c1", {{"threshold_db", -30}, {"ratio", 8}, {"bypassed", true}}));
    ASSERT_EQ(r.status, 200);
    // mirrors counts the chains the patch changed, here only the one that holds c1.
    EXPECT_EQ(r.body, R"({"mirrors":1,"ok":true})");
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));

    // The bytes: one HUB_EFFECTS for this receiver, the key's parts in their fields, the chain JSON
    // as long as its length field says, read with the receiver's parsers.
    const auto pushes = rx_.pushes_of(KSPacketType::HUB_EFFECTS);
    ASSERT_EQ(pushes.size(), 1u);
    const std::vector<uint8_t>& body = pushes[0].body;
    // The body starts with a 60-byte fixed part, whose first 36 bytes are the receiver's uuid as
    // text.
    ASSERT_GE(body.size(), 60u);
    EXPECT_EQ(std::string(body.begin(), body.begin() + 36), kRx);
    KSHubEffectsBody effects;
    ASSERT_TRUE(parse_hub_effects(body.data(), body.size(), effects));
    // The body ends exactly where the JSON ends: no bytes follow it.
    EXPECT_EQ(body.size(), 60u + effects.json.size());
    EXPECT_EQ(uuid_text_from_packed(effects.sender), kTx);
    EXPECT_EQ(effects.channel, 2);
    EXPECT_EQ(effects.out_channel, 0);
    const EffectChain got = chain_of(effects.json);
    const EffectChain stored = hub_.config.get_effect_chain(kRx, kTx + "#1");
    // The receiver is sent the stored chain with its groups inlined.
    EXPECT_EQ(got, inline_chain_groups(stored));
    ASSERT_EQ(got.nodes.size(), 2u);
    EXPECT_FLOAT_EQ(got.nodes[1].compressor.threshold_db, -30.0f);
    EXPECT_FLOAT_EQ(got.nodes[1].compressor.ratio, 8.0f);
    EXPECT_TRUE(got.nodes[1].bypassed);
    // Only c1 was patched; the gain node before it is unchanged.
    EXPECT_FALSE(got.nodes[0].bypassed);
    EXPECT_FLOAT_EQ(file()["routes"][0]["effect_chains"][kTx + "#1"]["nodes"][1]["threshold_db"].get<float>(), -30.0f);
}

TEST_F(EffectRoutes, MirroredNodeIsPatchedInEveryChain) {
    const EffectChain mirrored = chain_of(R"([{"node_id":"m","type":"gain","gain_db":0}])");
    hub_.config.set_effect_chain(kRx, kTx, mirrored);
    hub_.config.set_effect_chain(kRx2, kTx, mirrored);
    // The node id m stands in three chains of three receivers; kRx3's "@1" chain has only "other".
    hub_.config.set_effect_chain(kRx3, kTx + "@0", mirrored);
    hub_.config.set_effect_chain(kRx3, kTx + "@1", chain_of(R"([{"node_id":"other","type":"gain"}])"));
    const uint32_t generation = hub_.config.generation();
    // Which receiver and key are named does not matter: an empty receiver still searches the chains.
    const ApiReply r = hub_.post("/api/effect_node", node_body("m", {{"gain_db", -12}}, "", kTx));
    EXPECT_EQ(r.body, R"({"mirrors":3,"ok":true})");
    // One generation step per chain changed: three.
    EXPECT_EQ(hub_.config.generation(), generation + 3);
    for (FakeNode* rx : {&rx_, &rx2_, &rx3_}) {
        ASSERT_TRUE(rx->wait_for(KSPacketType::HUB_EFFECTS, 1)) << rx->uuid();
        EXPECT_FLOAT_EQ(received(*rx).nodes.at(0).gain.gain_db, -12.0f) << rx->uuid();
    }
    EXPECT_FLOAT_EQ(hub_.config.get_effect_chain(kRx3, kTx + "@0").nodes[0].gain.gain_db, -12.0f);
    EXPECT_FLOAT_EQ(hub_.config.get_effect_chain(kRx3, kTx + "@1").nodes[0].gain.gain_db, 0.0f);
    // kRx3 gets one push, for its "@0" chain only; its "@1" chain was not changed.
    EXPECT_EQ(rx3_.count_of(KSPacketType::HUB_EFFECTS), 1u);
}

TEST_F(EffectRoutes, PatchRules) {
    // Cases run in order on this one chain, so the checks after the loop see every accepted patch
    // together.
    hub_.config.set_effect_chain(kRx, kTx, chain_of(R"([
        {"node_id":"g","type":"gain","gain_db":-6},
        {"node_id":"c","type":"compressor","threshold_db":-20},
        {"node_id":"n","type":"normalize","target_db":-14,"rms":false},
        {"node_id":"d","type":"de_click","sensitivity":2,"strength":0.5},
        {"node_id":"p","type":"patch_point","label":"A"},
        {"node_id":"G","type":"chain_group","inner":{"nodes":[{"node_id":"deep","type":"gain"}]}}])"));
    // A default EffectNode when no top-level node has the id.
    auto node = [&](const std::string& id) {
        for (const EffectNode& n : hub_.config.get_effect_chain(kRx, kTx).nodes)
            if (n.node_id == id) return n;
        return EffectNode{};
    };
    struct Case {
        std::string node_id;
        json patch;
        int status;
        std::string refusal = {};  // of a 400
    } cases[] = {
        {"g", {{"pos_x", 12.5}}, 200},
        {"g", {{"bypassed", 1}, {"gain_db", -3}}, 400, R"x("bypassed" must be true or false (node "g"))x"},
        {"g", {{"gain_db", "3"}}, 400, R"x("gain_db" must be a number (node "g"))x"},
        {"g", {{"node_id", "other"}, {"type", "pan"}, {"pan", 1}}, 200},  // id and type never change
        {"n", {{"rms", true}}, 200},                                      // the absent target resets
        {"d", {{"strength", 0.5}}, 200},                                    // the absent sensitivity resets
        {"p", {{"label", 5}}, 400, R"x("label" must be a string (node "p"))x"},
        {"p", {{"label", "B"}, {"pending_next_node_id", "x"}}, 200},
        {"c", {{"threshold_db", "3"}}, 400, R"x("threshold_db" must be a number (node "c"))x"},
        {"deep", {{"gain_db", 1}}, 404},  // inside a group: not searched
        {"nowhere", {{"gain_db", 1}}, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node_id + " " + c.patch.dump());
        const uint32_t generation = hub_.config.generation();
        const ApiReply r = hub_.post("/api/effect_node", node_body(c.node_id, c.patch));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            // A refused patch, 400 or 404, leaves the store's generation as it was.
            EXPECT_EQ(hub_.config.generation(), generation);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.body, R"({"error":"node_id not in any chain"})");
        }
        if (c.status == 400) {
            EXPECT_EQ(r.body, json({{"error", c.refusal}}).dump());
        }
    }
    // The g case with "bypassed":1 was refused whole, so its gain_db of -3 never landed and -6
    // stays; the pos_x of the first case survives the later patches.
    const EffectNode g = node("g");
    EXPECT_FALSE(g.bypassed);
    EXPECT_FLOAT_EQ(g.gain.gain_db, -6.0f);
    EXPECT_EQ(g.pos_x, 12.5);
    // The patch with a new type and pan left g a gain node, still first in the chain.
    EXPECT_EQ(g.type, effect_type::gain);
    EXPECT_TRUE(hub_.config.get_effect_chain(kRx, kTx).nodes[0].node_id == "g");
    EXPECT_TRUE(node("n").normalize.rms);
    // -1 and 5 are the values the absent target_db and sensitivity were reset to.
    EXPECT_FLOAT_EQ(node("n").normalize.target_db, -1.0f);
    EXPECT_FLOAT_EQ(node("d").de_click.sensitivity, 5.0f);
    EXPECT_FLOAT_EQ(node("d").de_click.strength, 0.5f);
    EXPECT_EQ(node("p").patch_point.label, "B");
    EXPECT_EQ(node("p").pending_next_node_id, "x");
    // The refused threshold patch leaves the -20 posted with the chain.
    EXPECT_FLOAT_EQ(node("c").compressor.threshold_db, -20.0f);
}

TEST_F(EffectRoutes, FloatingNodePatch) {
    EffectNode floating;
    floating.node_id = "f1";
    floating.type = effect_type::gain;
    // f1 goes to the floating pool, not to any chain.
    hub_.config.put_floating_fx(floating);
    // A chain node with the same id is not touched by a pool patch.
    hub_.config.set_effect_chain(kRx, kTx, chain_of(R"([{"node_id":"f1","type":"gain"}])"));

    // Empty receiver and key send the patch to the floating pool, whose answer has no mirrors
    // count.
    EXPECT_EQ(hub_.post("/api/effect_node", node_body("f1", {{"gain_db", 4}, {"pos_y", -3}}, "", "")).body,
              R"({"ok":true})");
    const auto pool = hub_.config.all_floating_fx();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_FLOAT_EQ(pool[0].gain.gain_db, 4.0f);
    EXPECT_EQ(pool[0].pos_y, -3.0);
    EXPECT_FLOAT_EQ(hub_.config.get_effect_chain(kRx, kTx).nodes[0].gain.gain_db, 0.0f);
    EXPECT_EQ(file()["floating_fx"][0]["gain_db"], 4.0);

    const ApiReply missing = hub_.post("/api/effect_node", node_body("f2", {{"gain_db", 4}}, "", ""));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"node_id not in floating pool"})");
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 0u) << "floating nodes belong to no receiver";
}

// Each body lacks a field or has one of the wrong type: no patch, an array patch, a numeric
// node_id, no receiver_uuid, or an array for the whole body; empty uuid strings are no shape
// error.
TEST_F(EffectRoutes, NodeShapeErrors) {
    for (const std::string& body :
         {std::string(R"({"receiver_uuid":"","sender_uuid":"","node_id":"a"})"),
          std::string(R"({"receiver_uuid":"","sender_uuid":"","node_id":"a","patch":[]})"),
          std::string(R"({"receiver_uuid":"","sender_uuid":"","node_id":7,"patch":{}})"),
          std::string(R"({"sender_uuid":"","node_id":"a","patch":{}})"), std::string("[]")}) {
        const ApiReply r = hub_.post("/api/effect_node", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, kNodeShape) << body;
    }
}

TEST_F(EffectRoutes, StandbyRefusesEveryEdit) {
    hub_.config.set_effect_chain(kRx, kTx, chain_of(R"([{"node_id":"g","type":"gain"}])"));
    hub_.make_standby();
    const uint32_t generation = hub_.config.generation();
    // The last body is not even JSON, yet it gets 409 too: the standby refuses before it reads the
    // body.
    for (const auto& [path, body] : {std::pair{"/api/effect_chain", chain_body(kTx, "[]")},
                                     std::pair{"/api/effect_node", node_body("g", {{"gain_db", 3}})},
                                     std::pair{"/api/effect_chain", std::string("{")}}) {
        const ApiReply r = hub_.post(path, body);
        EXPECT_EQ(r.status_line, "HTTP/1.1 409 Conflict") << path;
        EXPECT_EQ(r.body, R"({"error":"standby; edit on the leader"})");
    }
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_EQ(hub_.config.get_effect_chain(kRx, kTx).nodes.size(), 1u);
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

// A chain one message to its receiver cannot carry is refused by every route that would make one
// (413, naming what a message carries), before anything is saved: an edit answered 200 is one the
// receiver is sent. A floating run that would make one stays in the pool.
TEST_F(EffectRoutes, AChainNoMessageCarriesIsRefusedBeforeItIsSaved) {
    // A plug-in host node whose state is state_bytes letters "A", which sets how large its chain
    // is.
    auto plugin = [](const std::string& id, size_t state_bytes) {
        return json{{"node_id", id}, {"type", "au_host"}, {"state_b64", std::string(state_bytes, 'A')}};
    };
    // Two states of 30 KiB: one message carries the chain.
    const json held = json::array({plugin("p1", 30 * 1024), plugin("p2", 30 * 1024)});
    ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, held.dump())).status, 200);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    ASSERT_EQ(received(rx_).nodes.size(), 2u);
    // An 8 KiB node in the floating pool, moved into the chain by the third case.
    ASSERT_EQ(hub_.post("/api/floating_fx", json{{"action", "add"}, {"node", plugin("p3", 8 * 1024)}}.dump()).status, 200);
    // Four hundred compressor nodes, refused by size in the first case.
    json compressors = json::array();
    for (int i = 0; i < 400; ++i) compressors.push_back({{"node_id", "c" + std::to_string(i)}, {"type", "compressor"}});
    json run = json::array();  // a floating run from kTx to kRx2, each of its nodes posted alone
    // The pending links chain the three 30 KiB nodes from kTx through run0, run1 and run2 to kRx2,
    // so resolving them would make a chain for kRx2 with 90 KiB of state.
    for (int i = 0; i < 3; ++i) {
        json node = plugin("run" + std::to_string(i), 30 * 1024);
        if (i == 0) node["pending_sender_uuid"] = kTx;
        if (i > 0) node["pending_prev_node_id"] = "run" + std::to_string(i - 1);
        if (i < 2) node["pending_next_node_id"] = "run" + std::to_string(i + 1);
        if (i == 2) node["pending_receiver_uuid"] = kRx2;
        ASSERT_EQ(hub_.post("/api/floating_fx", json{{"action", "add"}, {"node", node}}.dump()).status, 200);
    }
    // Cleared so the last check counts only pushes after the refusals.
    rx_.clear();
    // Snapshots of store and file that every refused case is compared with.
    const json before = hub_.config.to_json();
    const json file_before = file();
    const std::string too_large = "effect chain " + kTx + " of " + kRx + " would take ";
    // The second case grows p1's state from 30 to 34 KiB beside p2's 30 KiB; the third adds p3's 8
    // KiB to the chain's 60 KiB.
    struct Case {
        const char* what;
        const char* path;
        std::string body;
        int status;
        std::string answer;  // the start of the answer's error
    } cases[] = {
        {"400 compressors", "/api/effect_chain", chain_body(kTx, compressors.dump()), 413, too_large},
        {"a state patched larger", "/api/effect_node", node_body("p1", {{"state_b64", std::string(34 * 1024, 'B')}}), 413,
         too_large},
        {"a floating node into the chain", "/api/floating_fx",
         json{{"action", "to_chain"}, {"node_id", "p3"}, {"receiver_uuid", kRx}, {"sender_uuid", kTx}}.dump(), 413,
         too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ApiReply r = hub_.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        const json answer = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("error")) << r.body.substr(0, 300);
        // Only the start of the error is compared; the rest of the message after "would take" is
        // not pinned.
        EXPECT_EQ(answer["error"].get<std::string>().substr(0, c.answer.size()), c.answer);
        EXPECT_EQ(hub_.config.to_json(), before);
        EXPECT_EQ(file(), file_before);
    }
    // Resolving the pool would link the run into a chain for kRx2 that no message carries, so it
    // answers 413.
    const ApiReply resolved = hub_.post("/api/floating_fx", R"({"action":"resolve"})");
    EXPECT_EQ(resolved.status, 413) << resolved.body;
    const std::string stays = "floating effects from " + kTx + " to " + kRx2 + " stay in the pool: effect chain " + kTx +
                              " of " + kRx2 + " would take ";
    // 10 is the length of the {"error":" that opens the dumped JSON, so both sides compare that
    // opening plus the message's start.
    EXPECT_EQ(resolved.body.substr(0, 10 + stays.size()), json({{"error", stays}}).dump().substr(0, 10 + stays.size()));
    EXPECT_EQ(hub_.config.to_json(), before) << "the run stays in the pool";
    // The next chain the receiver is sent is the next one taken: none of those refused went out.
    ASSERT_EQ(hub_.post("/api/effect_chain", chain_body(kTx, R"([{"node_id":"g","type":"gain"}])")).status, 200);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 1u);
    EXPECT_EQ(received(rx_).nodes.size(), 1u);
    // The run's receiver was sent nothing, since the run stayed in the pool.
    EXPECT_EQ(rx2_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

}  // namespace
}  // namespace ks::test
