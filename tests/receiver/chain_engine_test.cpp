/*
 * Tests ChainPlan, which builds an EffectChain of nodes and edges into a plan for one rate and
 * block size, then processes a stereo block in place. The tests cover gain and bypass arithmetic
 * and how parallel, serial, duplicate and dead-end paths combine. They also cover the order in
 * which ready nodes run, seen through a ChainTap, and chains that cannot run. Further cases cover
 * edges into numbered output channels that feed mono buses, and non-finite input and output. The
 * last ones check whether node states survive a rebuild from an earlier plan, and the limit on
 * block length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "receiver/chain_engine.h"

namespace {

using ks::ChainPlan;
using ks::EffectChain;
using ks::EffectEdge;
using ks::EffectNode;

constexpr uint32_t kRate = 48000;
constexpr int kFrames = 64;

EffectNode gain_node(const std::string& id, float db) {
    EffectNode n;
    n.node_id = id;
    n.type = ks::effect_type::gain;
    n.gain.gain_db = db;
    return n;
}

EffectNode node_of(const std::string& id, uint8_t type) {
    EffectNode n;
    n.node_id = id;
    n.type = type;
    return n;
}

// A to_channel of -1 feeds the main stereo output; any other value names an output channel, which
// is fed through a bus.
EffectEdge edge(const std::string& from, const std::string& to, int channel = -1) {
    EffectEdge e;
    e.from = from;
    e.to = to;
    e.to_channel = channel;
    return e;
}

const std::string S = ks::kChainInput;
const std::string R = ks::kChainOutput;

// Every Block starts with the same signal, so a fresh one gives the expected input after another
// has been processed in place.
struct Block {
    std::vector<float> left, right;
    Block() : left(kFrames), right(kFrames) {
        for (int i = 0; i < kFrames; ++i) {
            left[i] = 0.25f * std::sin(0.1f * static_cast<float>(i));
            right[i] = -0.125f + 0.001f * static_cast<float>(i);
        }
    }
};

struct TapLog : ks::ChainTap {
    std::vector<std::string> ids;
    std::vector<float> first_left;
    void node_output(size_t step, const EffectNode& node, const float* left, const float*, int) noexcept override {
        // Steps are numbered from 0 in the order the nodes run, so each call's step must equal the
        // number logged so far.
        EXPECT_EQ(step, ids.size());
        ids.push_back(node.node_id);
        first_left.push_back(left[0]);
    }
};

// Builds without an earlier plan to take node states from.
std::shared_ptr<ChainPlan> plan_of(EffectChain chain) { return ChainPlan::build(std::move(chain), kRate, kFrames); }

TEST(ChainEngine, GainNodeScalesAndBypassPassesThrough) {
    EffectChain c;
    c.nodes = {gain_node("g", 6.0f)};
    c.edges = {edge(S, "g"), edge("g", R)};
    Block in, b;
    ASSERT_TRUE(plan_of(c)->process(b.left.data(), b.right.data(), kFrames, nullptr));
    // +6 dB is a factor of 10^(6/20), about 1.995.
    const float k = std::pow(10.0f, 6.0f / 20.0f);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_NEAR(b.left[i], in.left[i] * k, 1e-6f);
        ASSERT_NEAR(b.right[i], in.right[i] * k, 1e-6f);
    }
    c.nodes[0].bypassed = true;
    Block bypassed;
    ASSERT_TRUE(plan_of(c)->process(bypassed.left.data(), bypassed.right.data(), kFrames, nullptr));
    // Exact equality: a bypassed node passes its input through untouched.
    EXPECT_EQ(bypassed.left, in.left);
    EXPECT_EQ(bypassed.right, in.right);
}

TEST(ChainEngine, GraphShapes) {
    const float a = std::pow(10.0f, -6.0f / 20.0f);  // node "a": -6 dB
    const float b = std::pow(10.0f, 3.0f / 20.0f);   // node "b": +3 dB
    struct Case {
        const char* what;
        std::vector<EffectNode> nodes;
        std::vector<EffectEdge> edges;
        float factor;                   // main output = input x factor
        std::vector<std::string> taps;  // nodes that run, in order
    } cases[] = {
        {"dry edge and an unconnected node", {gain_node("a", -6)}, {edge(S, R)}, 1.0f, {}},
        {"parallel nodes add", {gain_node("a", -6), gain_node("b", 3)},
         {edge(S, "a"), edge(S, "b"), edge("a", R), edge("b", R)}, a + b, {"b", "a"}},
        {"parallel nodes plus the dry path", {gain_node("a", -6), gain_node("b", 3)},
         {edge(S, "a"), edge(S, "b"), edge("a", R), edge("b", R), edge(S, R)}, a + b + 1.0f, {"b", "a"}},
        {"series", {gain_node("a", -6), gain_node("b", 3)}, {edge(S, "a"), edge("a", "b"), edge("b", R)}, a * b,
         {"a", "b"}},
        {"duplicate edge adds twice", {gain_node("a", -6)}, {edge(S, "a"), edge("a", R), edge("a", R)}, 2 * a, {"a"}},
        {"duplicate id: the last node counts", {gain_node("a", -6), gain_node("a", 3)}, {edge(S, "a"), edge("a", R)}, b,
         {"a"}},
        {"dead-end branch does not run", {gain_node("a", -6), gain_node("b", 3)},
         {edge(S, "a"), edge("a", R), edge(S, "b")}, a, {"a"}},
        {"a node fed only from outside the active set", {gain_node("a", -6), gain_node("b", 3)},
         {edge(S, "a"), edge("b", "a"), edge("a", R)}, a, {"a"}},
    };
    // With a about 0.501 and b about 1.413, the parallel case expects about 1.914 times the input
    // and the series case about 0.708.
    for (const Case& c : cases) {
        EffectChain chain;
        chain.nodes = c.nodes;
        chain.edges = c.edges;
        Block in, out;
        TapLog taps;
        ASSERT_TRUE(plan_of(chain)->process(out.left.data(), out.right.data(), kFrames, &taps)) << c.what;
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_NEAR(out.left[i], in.left[i] * c.factor, 1e-5f) << c.what << " " << i;
            ASSERT_NEAR(out.right[i], in.right[i] * c.factor, 1e-5f) << c.what << " " << i;
        }
        EXPECT_EQ(taps.ids, c.taps) << c.what;
    }
}

// Nodes ready together run greatest id first, then the nodes each one makes ready; only the tap
// calls show the order, never the audio.
TEST(ChainEngine, TapOrderGreatestReadyIdFirst) {
    EffectChain c;
    c.nodes = {gain_node("a", 0), gain_node("b", 0), gain_node("c", 0), gain_node("d", 0), gain_node("e", 0)};
    c.edges = {edge(S, "a"), edge(S, "c"), edge(S, "b"), edge("a", "d"), edge("d", "e"), edge("b", "e"),
               edge("c", R),  edge("e", R)};
    Block b;
    TapLog taps;
    ASSERT_TRUE(plan_of(c)->process(b.left.data(), b.right.data(), kFrames, &taps));
    // Ready at start: a, b, c -> c runs first, then b (e still waits for d), then a, d, e.
    EXPECT_EQ(taps.ids, (std::vector<std::string>{"c", "b", "a", "d", "e"}));
    // Each tap sees that node's output: e = a + b paths = 2 x input.
    Block in;
    EXPECT_NEAR(taps.first_left[4], 2 * in.left[0], 1e-6f);
}

TEST(ChainEngine, ChainsThatCannotRunLeaveTheBlockUnchanged) {
    struct Case {
        const char* what;
        std::vector<EffectNode> nodes;
        std::vector<EffectEdge> edges;
    } cases[] = {
        {"no edges", {gain_node("a", 6)}, {}},
        {"output not reachable", {gain_node("a", 6)}, {edge(S, "a")}},
        {"output reachable only from elsewhere", {gain_node("a", 6)}, {edge("a", R)}},
        {"cycle between the ends", {gain_node("a", 6), gain_node("b", 6)},
         {edge(S, "a"), edge("a", "b"), edge("b", "a"), edge("b", R)}},
        {"self loop", {gain_node("a", 6)}, {edge(S, "a"), edge("a", "a"), edge("a", R)}},
        {"cycle through the output", {gain_node("a", 6)}, {edge(S, "a"), edge("a", R), edge(R, "a")}},
        {"node missing from the list", {gain_node("a", 6)}, {edge(S, "a"), edge("a", "ghost"), edge("ghost", R)}},
        {"every node waits on another", {gain_node("a", 6), gain_node("b", 6)},
         {edge(S, "a"), edge("b", "a"), edge("a", "b"), edge("a", R)}},
    };
    for (const Case& c : cases) {
        EffectChain chain;
        chain.nodes = c.nodes;
        chain.edges = c.edges;
        auto plan = plan_of(chain);
        // The plan reports that it cannot run before any block is processed.
        EXPECT_FALSE(plan->runnable()) << c.what;
        Block in, b;
        TapLog taps;
        EXPECT_FALSE(plan->process(b.left.data(), b.right.data(), kFrames, &taps)) << c.what;
        EXPECT_EQ(b.left, in.left) << c.what;
        EXPECT_EQ(b.right, in.right) << c.what;
        EXPECT_TRUE(taps.ids.empty()) << c.what;
        EXPECT_EQ(plan->bus_count(), 0u) << c.what;
    }
}

TEST(ChainEngine, EdgesToAnOutputChannelFeedMonoBuses) {
    EffectChain c;
    c.nodes = {gain_node("a", -6), gain_node("b", 0)};
    // Channel 3 gets a and b, and channel 1 gets the dry input. Only b has an edge without a
    // channel, so only b feeds the main output.
    c.edges = {edge(S, "a"), edge(S, "b"), edge("a", R, 3), edge("b", R), edge(S, R, 1), edge("b", R, 3)};
    Block in, b;
    auto plan = plan_of(c);
    ASSERT_TRUE(plan->process(b.left.data(), b.right.data(), kFrames, nullptr));
    // Bus 0 is channel 3 and bus 1 is channel 1, so buses are not sorted by channel number; here
    // they follow the first edge that names each channel.
    ASSERT_EQ(plan->bus_count(), 2u);
    EXPECT_EQ(plan->bus_channel(0), 3);
    EXPECT_EQ(plan->bus_channel(1), 1);
    const float a = std::pow(10.0f, -6.0f / 20.0f);
    for (int i = 0; i < kFrames; ++i) {
        // A bus is mono and takes left plus right, summed and not averaged: 0.1 and -0.125 give
        // -0.025.
        const float mono = in.left[i] + in.right[i];
        ASSERT_NEAR(plan->bus_samples(0)[i], mono * a + mono, 1e-6f);  // a and b into channel 3
        ASSERT_NEAR(plan->bus_samples(1)[i], mono, 1e-6f);             // the dry input into channel 1
        ASSERT_NEAR(b.left[i], in.left[i], 1e-6f);                     // only b reaches the main output
        ASSERT_NEAR(b.right[i], in.right[i], 1e-6f);
    }
}

TEST(ChainEngine, PassThroughTypesAndNonFiniteInput) {
    EffectChain c;
    EffectNode dyn = node_of("d", ks::effect_type::dynamics);
    dyn.dynamics.points = {{-10.0f, -30.0f}};  // one point: no curve to apply
    // Type 42, the patch point and a dynamics node whose curve has only one point all pass audio
    // through unchanged.
    c.nodes = {dyn, node_of("p", ks::effect_type::patch_point), node_of("x", 42)};
    c.edges = {edge(S, "d"), edge("d", "p"), edge("p", "x"), edge("x", R)};
    Block in, b;
    // The NaN and the infinity come out as 0 at their own index, while every other sample passes
    // through exactly.
    b.left[3] = std::numeric_limits<float>::quiet_NaN();
    b.right[5] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(plan_of(c)->process(b.left.data(), b.right.data(), kFrames, nullptr));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(b.left[i], i == 3 ? 0.0f : in.left[i]) << i;
        ASSERT_EQ(b.right[i], i == 5 ? 0.0f : in.right[i]) << i;
    }
}

// Parameters that make a node overflow (a gain of +1000 dB is infinite; +700 dB is finite and
// overflows once it meets a loud sample) leave the chain's output finite, on the main output and
// on an output channel alike, block after block.
TEST(ChainEngine, OverflowingNodesGiveFiniteOutput) {
    for (float db : {1000.0f, 700.0f}) {
        SCOPED_TRACE(db);
        EffectChain c;
        c.nodes = {gain_node("g", db)};
        c.edges = {edge(S, "g"), edge("g", R), edge("g", R, 2)};
        const auto plan = plan_of(c);
        // The edge to channel 2 makes the one bus, which is checked along with the main output.
        ASSERT_EQ(plan->bus_count(), 1u);
        // The three blocks run through one plan, so a state left non-finite by one block would
        // show in the next.
        for (int block = 0; block < 3; ++block) {
            Block b;
            b.left[1] = 64.0f;  // the loudest sample a mix takes
            b.left[2] = 0.0f;   // silence
            ASSERT_TRUE(plan->process(b.left.data(), b.right.data(), kFrames, nullptr));
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_TRUE(std::isfinite(b.left[i]) && std::isfinite(b.right[i])) << "block " << block << " at " << i;
                ASSERT_TRUE(std::isfinite(plan->bus_samples(0)[i])) << "block " << block << " at " << i;
            }
        }
    }
}

// Node states carry over when only parameters change, and start afresh when the node count or a
// type changes, or when a state cannot hold the node's new parameters.
TEST(ChainEngine, StatesFollowTheResetRule) {
    // Compressor, limiter and gain in series. The limiter's 2 ms lookahead is 96 frames at 48 kHz.
    EffectChain base;
    EffectNode lim = node_of("lim", ks::effect_type::hard_limiter);
    lim.hard_limiter.lookahead_ms = 2.0f;
    base.nodes = {node_of("comp", ks::effect_type::compressor), lim, gain_node("g", 0)};
    base.edges = {edge(S, "comp"), edge("comp", "lim"), edge("lim", "g"), edge("g", R)};
    auto first = plan_of(base);

    EffectChain params = base;
    params.nodes[0].compressor.threshold_db = -30.0f;
    params.nodes[2].gain.gain_db = -3.0f;
    auto kept = ChainPlan::build(params, kRate, kFrames, first.get());
    // Equal states mean the rebuilt plan took over the earlier plan's state objects.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(kept->state_at(i), first->state_at(i)) << i;

    EffectChain longer = base;
    // 20 ms is 960 frames at 48 kHz, against 96 before. Only the limiter's state is replaced; the
    // compressor's is kept.
    longer.nodes[1].hard_limiter.lookahead_ms = 20.0f;  // more than the state's line holds
    auto refit = ChainPlan::build(longer, kRate, kFrames, first.get());
    EXPECT_EQ(refit->state_at(0), first->state_at(0));
    EXPECT_NE(refit->state_at(1), first->state_at(1));

    EffectChain retyped = base;
    retyped.nodes[2] = node_of("g", ks::effect_type::pan);
    auto reset = ChainPlan::build(retyped, kRate, kFrames, first.get());
    // Changing one node's type resets every node's state, not only the retyped node's.
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(reset->state_at(i), first->state_at(i)) << i;

    EffectChain grown = base;
    grown.nodes.push_back(gain_node("extra", 0));
    auto fresh = ChainPlan::build(grown, kRate, kFrames, first.get());
    // Adding a node resets all states, even though the first three nodes are unchanged.
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(fresh->state_at(i), first->state_at(i)) << i;
}

TEST(ChainEngine, BlocksLongerThanThePlanAreRefused) {
    EffectChain c;
    c.nodes = {gain_node("g", 6)};
    c.edges = {edge(S, "g"), edge("g", R)};
    // A plan built for 16-frame blocks accepts blocks up to that length and refuses 17 frames.
    auto plan = ChainPlan::build(c, kRate, 16);
    Block b;
    EXPECT_FALSE(plan->process(b.left.data(), b.right.data(), 17, nullptr));
    EXPECT_TRUE(plan->process(b.left.data(), b.right.data(), 16, nullptr));
}

}  // namespace
