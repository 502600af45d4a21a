// The floating pool: adding, deleting and resolving nodes, and moving a node into a receiver's chain
// (inserted or branched) and back out, with the wiring each move leaves and the chain the receiver
// is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "hub/hub_chain_push.h"
#include "tests/hub/api/fixture/api_hub.h"

namespace ks::test {
namespace {

using json = nlohmann::json;

const std::string kRx = "7a7a7a7a-0000-4000-8000-000000000001";
const std::string kTx = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kToChainShape = R"({"error":"expected { node_id, receiver_uuid, sender_uuid, insert_at? }"})";
const std::string kFromChainShape = R"({"error":"expected { node_id, receiver_uuid, sender_uuid }"})";

// Parses the JSON text with parse_effect_chain; a parse failure becomes a non-fatal test failure
// carrying the parser's error, and whatever `chain` holds at that point is still returned.
EffectChain chain_of(const std::string& text) {
    EffectChain chain;
    std::string error;
    EXPECT_TRUE(parse_effect_chain(json::parse(text), chain, error)) << error;
    return chain;
}

// Ids come back in the chain's list order, so tests can check both which nodes a move leaves and
// the order it puts them in.
std::vector<std::string> node_ids(const EffectChain& chain) {
    std::vector<std::string> out;
    for (const EffectNode& n : chain.nodes) out.push_back(n.node_id);
    return out;
}

// "from>to" for each edge, with ":channel" when it has an output channel.
std::vector<std::string> edge_list(const EffectChain& chain) {
    // Edges are listed in the order the chain stores them, so expected lists also pin down that
    // order. A negative to_channel means no output channel: an edge from A to the receiver with
    // channel 3 reads "A>__receiver__:3", and one without reads "A>__receiver__".
    std::vector<std::string> out;
    for (const EffectEdge& e : chain.edges)
        out.push_back(e.from + ">" + e.to + (e.to_channel >= 0 ? ":" + std::to_string(e.to_channel) : ""));
    return out;
}

// Also sets pos_x, so a whole-node equality check after a move covers a layout field as well as
// the gain.
EffectNode gain_node(const std::string& id, float gain_db) {
    EffectNode n;
    n.node_id = id;
    n.type = effect_type::gain;
    n.gain.gain_db = gain_db;
    n.pos_x = 40;
    return n;
}

// {"action": ..., "node_id": "N", "receiver_uuid": kRx, "sender_uuid": kTx} plus `more`.
std::string move_body(const std::string& action, const json& more = json::object()) {
    // json::update overwrites matching keys, so `more` can replace node_id, receiver_uuid or
    // sender_uuid (even with null or a number) as well as add insert_at or branch_from.
    json body{{"action", action}, {"node_id", "N"}, {"receiver_uuid", kRx}, {"sender_uuid", kTx}};
    body.update(more);
    return body.dump();
}

// One node A between sender and receiver, with output channel 3 on A's edge into the receiver.
const char* kLine = R"({"nodes":[{"node_id":"A","type":"pan"}],
    "edges":[{"from":"__sender__","to":"A"},{"from":"A","to":"__receiver__","to_channel":3}]})";
// A is fed by the sender and B feeds the receiver, but no edge joins A to B.
const char* kUnwired = R"({"nodes":[{"node_id":"A","type":"pan"},{"node_id":"B","type":"mono"}],
    "edges":[{"from":"__sender__","to":"A"},{"from":"B","to":"__receiver__"}]})";
// Two branches side by side, A and B.
const char* kBranches = R"({"nodes":[{"node_id":"A","type":"pan"},{"node_id":"B","type":"mono"}],
    "edges":[{"from":"__sender__","to":"A"},{"from":"A","to":"__receiver__"},
             {"from":"__sender__","to":"B"},{"from":"B","to":"__receiver__"}]})";
// B before A, though listed after it.
const char* kListedOutOfLine = R"({"nodes":[{"node_id":"A","type":"pan"},{"node_id":"B","type":"mono"}],
    "edges":[{"from":"__sender__","to":"B"},{"from":"B","to":"A"},{"from":"A","to":"__receiver__"}]})";

// Each test starts with the receiver registered and its message log cleared, so any HUB_EFFECTS
// counted later comes from the test's own requests.
class FloatingFxRoute : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub_.add_node(rx_));
        // The assignment packet shows the hub has taken the node; clearing afterwards leaves later
        // counts starting from zero.
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_ASSIGNMENT, 1));
        rx_.clear();
    }

    ApiReply fx(const std::string& body) const { return hub_.post("/api/floating_fx", body); }
    // The chain the hub's config holds for this receiver and sender pair.
    EffectChain chain() const { return hub_.config.get_effect_chain(kRx, kTx); }
    bool in_pool(const std::string& id) const {
        for (const EffectNode& n : hub_.config.all_floating_fx())
            if (n.node_id == id) return true;
        return false;
    }
    // The chain last sent to the receiver, read as the receiver reads it.
    EffectChain received() const { return chain_of(rx_.last_effects()->json); }

    ApiHub hub_;
    FakeNode rx_{kRx, KSRole::RECEIVER, "Desk"};
};

TEST_F(FloatingFxRoute, ToChainRewiring) {
    // Each case sets up its own chain and pool node, so a case does not depend on what the one
    // before it left.
    struct Case {
        std::string name;
        std::string chain;  // before; empty for none
        json more;          // insert_at / branch_from
        std::vector<std::string> nodes;
        std::vector<std::string> edges;
    } cases[] = {
        {"into no chain", "", json::object(), {"N"}, {"N>__receiver__", "__sender__>N"}},
        {"at the front", kLine, {{"insert_at", 0}}, {"N", "A"}, {"__sender__>N", "A>__receiver__:3", "N>A"}},
        {"a fraction cut toward zero", kLine, {{"insert_at", 0.9}}, {"N", "A"}, {"__sender__>N", "A>__receiver__:3", "N>A"}},
        // The output channel stays on the edge into the receiver.
        {"appended (-1)", kLine, {{"insert_at", -1}}, {"A", "N"}, {"__sender__>A", "A>N", "N>__receiver__:3"}},
        {"appended (too far)", kLine, {{"insert_at", 5}}, {"A", "N"}, {"__sender__>A", "A>N", "N>__receiver__:3"}},
        {"appended (default)", kLine, json::object(), {"A", "N"}, {"__sender__>A", "A>N", "N>__receiver__:3"}},
        {"between unconnected nodes", kUnwired, {{"insert_at", 1}}, {"A", "N", "B"},
         {"__sender__>A", "B>__receiver__", "N>B", "A>N"}},
        // Where the node's neighbours in the list are not joined, it goes in before the next one on
        // that one's own wires: nothing the chain plays reaches the receiver twice.
        {"before a node of another branch", kBranches, {{"insert_at", 1}}, {"A", "N", "B"},
         {"__sender__>A", "A>__receiver__", "__sender__>N", "B>__receiver__", "N>B"}},
        {"appended after a node listed out of line", kListedOutOfLine, json::object(), {"A", "B", "N"},
         {"__sender__>B", "B>A", "A>N", "N>__receiver__"}},
        {"branched", kLine, {{"branch_from", "A"}}, {"A", "N"}, {"__sender__>A", "A>__receiver__:3", "A>N"}},
        {"branched (empty branch_from inserts)", kLine, {{"branch_from", ""}, {"insert_at", 0}}, {"N", "A"},
         {"__sender__>N", "A>__receiver__:3", "N>A"}},
    };
    // Every successful move sends one HUB_EFFECTS packet, and packets from earlier cases stay in
    // the log, so the expected count grows by one per case.
    size_t pushes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty chain text stands for no chain at all for this pair, the "into no chain" case.
        hub_.config.set_effect_chain(kRx, kTx, c.chain.empty() ? EffectChain{} : chain_of(c.chain));
        // N is put back in the pool each time, because the previous case's move took it out.
        hub_.config.put_floating_fx(gain_node("N", -9));
        const ApiReply r = fx(move_body("to_chain", c.more));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(node_ids(chain()), c.nodes);
        EXPECT_EQ(edge_list(chain()), c.edges);
        EXPECT_FALSE(in_pool("N"));
        // The node keeps what it had in the pool, and the receiver is sent the new chain.
        for (const EffectNode& n : chain().nodes) {
            if (n.node_id == "N") {
                EXPECT_EQ(n, gain_node("N", -9));
            }
        }
        ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, ++pushes));
        // What the receiver gets is compared with inline_chain_groups of the stored chain, not
        // with the stored chain itself.
        EXPECT_EQ(received(), inline_chain_groups(chain()));
    }
    // The saved file reflects the last case, which leaves N and A in the chain, hence two nodes;
    // the pool is empty after that move.
    const json file = json::parse(read_file(hub_.config_path()));
    EXPECT_EQ(file["routes"][0]["receiver_uuid"], kRx) << "the route was created and saved";
    EXPECT_EQ(file["routes"][0]["effect_chains"][kTx]["nodes"].size(), 2u);
    // Passes whether the floating_fx key is left out of the file or saved as an empty array.
    EXPECT_FALSE(file.contains("floating_fx") && !file["floating_fx"].empty());
}

TEST_F(FloatingFxRoute, ToChainRefusals) {
    hub_.config.set_effect_chain(kRx, kTx, chain_of(kLine));
    hub_.config.put_floating_fx(gain_node("N", -9));
    // A is both in the pool and in the chain, so moving it hits the duplicate-id refusal rather
    // than the missing-node one.
    hub_.config.put_floating_fx(gain_node("A", 1));  // the same id as the chain's node
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {move_body("to_chain", {{"branch_from", "Z"}}), 409, R"({"error":"branch_from node not in this chain"})"},
        {move_body("to_chain", {{"node_id", "missing"}}), 404, R"({"error":"node not in floating pool"})"},
        {move_body("to_chain", {{"node_id", "A"}}), 400, R"({"error":"node_id already in this chain"})"},
        {move_body("to_chain", {{"node_id", "A"}, {"branch_from", "A"}}), 400, R"({"error":"node_id already in this chain"})"},
        {move_body("to_chain", {{"insert_at", "1"}}), 400, R"({"error":"\"insert_at\" must be a number"})"},
        {move_body("to_chain", {{"branch_from", 3}}), 400, R"({"error":"\"branch_from\" must be a string"})"},
        {move_body("to_chain", {{"receiver_uuid", nullptr}}), 400, kToChainShape},
        {R"({"action":"to_chain","node_id":"N","receiver_uuid":"r"})", 400, kToChainShape},
    };
    // A refused request must not change the config; an unchanged generation counter after all the
    // cases shows none of them did.
    const uint32_t generation = hub_.config.generation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = fx(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_EQ(edge_list(chain()), (std::vector<std::string>{"__sender__>A", "A>__receiver__:3"}));
    EXPECT_TRUE(in_pool("N"));
    EXPECT_TRUE(in_pool("A"));
    // No refusal sends anything to the receiver.
    EXPECT_EQ(rx_.count_of(KSPacketType::HUB_EFFECTS), 0u);
}

TEST_F(FloatingFxRoute, BranchTwice) {
    hub_.config.set_effect_chain(kRx, kTx, chain_of(kLine));
    hub_.config.put_floating_fx(gain_node("N", -9));
    // First branch succeeds and moves N out of the pool and into the chain.
    ASSERT_EQ(fx(move_body("to_chain", {{"branch_from", "A"}})).status, 200);
    // N has left the pool.
    const ApiReply again = fx(move_body("to_chain", {{"branch_from", "A"}}));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"node not in floating pool"})");
    // Put back into the pool, it is refused rather than dropped beside its twin in the chain.
    ASSERT_EQ(fx(json{{"action", "add"}, {"node", {{"node_id", "N"}, {"type", "gain"}, {"gain_db", 2}}}}.dump()).status, 200);
    // The duplicate-id check applies to branching too, so the second N stays in the pool and the
    // chain keeps a single N.
    EXPECT_EQ(fx(move_body("to_chain", {{"branch_from", "A"}})).status, 400);
    EXPECT_EQ(node_ids(chain()), (std::vector<std::string>{"A", "N"}));
    EXPECT_EQ(edge_list(chain()), (std::vector<std::string>{"__sender__>A", "A>__receiver__:3", "A>N"}));
    EXPECT_TRUE(in_pool("N"));
}

TEST_F(FloatingFxRoute, FromChain) {
    hub_.config.set_effect_chain(kRx, kTx, chain_of(R"({"nodes":[{"node_id":"A","type":"pan"},
        {"node_id":"N","type":"gain","gain_db":-4,"pos_x":7},{"node_id":"B","type":"mono"}],
        "edges":[{"from":"__sender__","to":"A"},{"from":"A","to":"N"},{"from":"N","to":"B"},{"from":"B","to":"__receiver__"}]})"));
    // A copy of N taken before the move, so the pool entry can be checked field by field against
    // what N held in the chain.
    const EffectNode n = chain().nodes[1];
    ASSERT_EQ(fx(move_body("from_chain")).body, R"({"ok":true})");
    EXPECT_EQ(node_ids(chain()), (std::vector<std::string>{"A", "B"}));
    // Removing N drops both of its edges and does not join A to B, so A no longer reaches the
    // receiver.
    EXPECT_EQ(edge_list(chain()), (std::vector<std::string>{"__sender__>A", "B>__receiver__"}));
    const auto pool = hub_.config.all_floating_fx();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0], n);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    // Here the received chain is compared with the stored chain directly.
    EXPECT_EQ(received(), chain());

    // Not (or no longer) in the chain, or no chain at all.
    for (const std::string& body : {move_body("from_chain"), move_body("from_chain", {{"sender_uuid", "other"}})}) {
        const ApiReply r = fx(body);
        EXPECT_EQ(r.status, 404) << body;
        EXPECT_EQ(r.body, R"({"error":"node not in chain"})");
    }
    // A numeric node_id and a missing receiver_uuid both fail the body-shape check, whose message
    // does not mention insert_at.
    EXPECT_EQ(fx(move_body("from_chain", {{"node_id", 5}})).body, kFromChainShape);
    EXPECT_EQ(fx(R"({"action":"from_chain","node_id":"A","sender_uuid":"s"})").body, kFromChainShape);

    // The last node: the key leaves the route, and the receiver is sent an empty chain for it.
    ASSERT_EQ(fx(move_body("from_chain", {{"node_id", "A"}})).status, 200);
    ASSERT_EQ(fx(move_body("from_chain", {{"node_id", "B"}})).status, 200);
    // The sender's key is removed from the route rather than left holding an empty chain.
    EXPECT_EQ(hub_.config.find_route(kRx)->effect_chains.count(kTx), 0u);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 3));
    EXPECT_TRUE(received().nodes.empty());
    EXPECT_EQ(hub_.config.all_floating_fx().size(), 3u);
    EXPECT_EQ(json::parse(read_file(hub_.config_path()))["floating_fx"].size(), 3u);
}

TEST_F(FloatingFxRoute, AddDeleteAndShapes) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"action":"add","node":{"node_id":"f1","type":"gain","gain_db":3}})", 200, R"({"ok":true})"},
        {R"({"action":"add","node":{"node_id":"f1","type":"pan","pan":0.5}})", 200, R"({"ok":true})"},  // replaces
        {R"({"action":"add","node":{"type":"gain"}})", 400, R"({"error":"invalid node"})"},
        {R"({"action":"add","node":"f2"})", 400, R"({"error":"expected { node: {...} }"})"},
        {R"({"action":"add"})", 400, R"({"error":"expected { node: {...} }"})"},
        {R"({"action":"delete","node_id":"unknown"})", 200, R"({"ok":true})"},
        {R"({"action":"delete"})", 400, R"({"error":"expected { node_id }"})"},
        {R"({"action":"put"})", 400, R"({"error":"unknown action"})"},
        {R"({"action":5})", 400, R"({"error":"expected { action: ... }"})"},
        {R"({"node_id":"f1"})", 400, R"({"error":"expected { action: ... }"})"},
        {R"(["add"])", 400, R"({"error":"expected { action: ... }"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ApiReply r = fx(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // Type-specific fields are checked after the basic node shape, and the error names both the
    // field and the node id.
    const ApiReply typed = fx(R"({"action":"add","node":{"node_id":"f3","type":"compressor","ratio":"x"}})");
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.body, R"x({"error":"\"ratio\" must be a number (node \"f3\")"})x");
    const auto pool = hub_.config.all_floating_fx();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].type, effect_type::pan);
    EXPECT_EQ(json::parse(read_file(hub_.config_path()))["floating_fx"][0]["node_id"], "f1");
    ASSERT_EQ(fx(R"({"action":"delete","node_id":"f1"})").status, 200);
    EXPECT_TRUE(hub_.config.all_floating_fx().empty());
    // Only POST is accepted on this path; GET is answered with 405.
    EXPECT_EQ(hub_.get("/api/floating_fx").status, 405);
}

// h and t name each other as neighbours, and between them they name the sender before h and the
// receiver after t, so together they make a complete run. The node "loose" has no such links and
// stays in the pool.
TEST_F(FloatingFxRoute, ResolveSplicesCompleteRuns) {
    EffectNode head = gain_node("h", -1);
    head.pending_sender_uuid = kTx;
    head.pending_next_node_id = "t";
    EffectNode tail = gain_node("t", -2);
    tail.pending_prev_node_id = "h";
    tail.pending_receiver_uuid = kRx;
    hub_.config.put_floating_fx(head);
    hub_.config.put_floating_fx(tail);
    hub_.config.put_floating_fx(gain_node("loose", 0));
    // Resolve splices h then t into the chain for this receiver and sender and removes both from
    // the pool.
    EXPECT_EQ(fx(R"({"action":"resolve"})").body, R"({"ok":true})");
    EXPECT_EQ(node_ids(chain()), (std::vector<std::string>{"h", "t"}));
    // The route did not exist before, and resolve records the run's sender as the route's primary
    // sender.
    EXPECT_EQ(hub_.config.find_route(kRx)->primary_sender_uuid, kTx);
    EXPECT_EQ(hub_.config.all_floating_fx().size(), 1u);
    ASSERT_TRUE(rx_.wait_for(KSPacketType::HUB_EFFECTS, 1));
    EXPECT_EQ(node_ids(received()), (std::vector<std::string>{"h", "t"}));
    // A second resolve, with only the unlinked node left, still answers ok.
    EXPECT_EQ(fx(R"({"action":"resolve"})").body, R"({"ok":true})") << "nothing left to do";
}

TEST_F(FloatingFxRoute, StandbyRefusesEveryAction) {
    hub_.config.put_floating_fx(gain_node("N", -9));
    // After the hub is made standby, every request to this endpoint is refused.
    hub_.make_standby();
    const uint32_t generation = hub_.config.generation();
    // The list includes the unparseable body "{", which still gets the standby 409 and not a shape
    // error.
    for (const std::string& body : {move_body("to_chain"), move_body("add"), std::string(R"({"action":"resolve"})"),
                                    std::string("{")}) {
        const ApiReply r = fx(body);
        EXPECT_EQ(r.status, 409) << body;
        EXPECT_EQ(r.body, R"({"error":"standby; edit on the leader"})");
    }
    // Nothing changed: the generation is the same and N is still in the pool.
    EXPECT_EQ(hub_.config.generation(), generation);
    EXPECT_TRUE(in_pool("N"));
}

}  // namespace
}  // namespace ks::test
