// Exact texts of the effect JSON: what the hub stores and sends must not drift.

#include <gtest/gtest.h>

#include <string>

#include "effects/effect_chain.h"

namespace {

using ks::EffectChain;
using ks::EffectNode;
using nlohmann::json;

// Writes one node into a fresh null json and returns the compact text. The library's default
// object keeps its keys sorted, so every expected text below lists keys alphabetically, whatever
// order the writer uses.
std::string dump_node(const EffectNode& n) {
    json j;
    n.to_json(j);
    return j.dump();
}

// Does the same as dump_node for a whole chain. It starts from a null json, so the result holds
// only what the chain writer produces.
std::string dump_chain(const EffectChain& c) {
    json j;
    c.to_json(j);
    return j.dump();
}

// Parses the text and reads it into a new chain. A false result from from_json is recorded as a
// non-fatal failure, and the chain is still returned so the caller can inspect what was kept.
EffectChain read_chain(const std::string& text) {
    EffectChain c;
    EXPECT_TRUE(c.from_json(json::parse(text)));
    return c;
}

// Default band text. The q of 0.7f is widened to double before it is written, so it prints the
// digits of the nearest float, 0.699999988079071, and not 0.7.
const std::string kEqBand = R"({"frequency":1000.0,"gain_db":0.0,"q":0.699999988079071,"type":"peak"})";
// Default multiband band text, repeated four times in the multiband_compressor case below.
const std::string kMbBand =
    R"({"attack_ms":10.0,"bypass":false,"makeup_db":0.0,"ratio":3.0,"release_ms":120.0,"solo":false,"threshold_db":-24.0})";

// Pairs a type code with the exact text that a default node of that code must write when its
// node_id is "n".
struct DefaultCase {
    uint8_t code;
    std::string text;
};

// Written by hand from the documented defaults and key order, not from the writer's output.
const DefaultCase kDefaults[] = {
    {1, R"({"bypassed":false,"gain_db":0.0,"node_id":"n","pos_x":0.0,"pos_y":0.0,"type":"gain"})"},
    {2, R"({"bypassed":false,"node_id":"n","pan":0.0,"pos_x":0.0,"pos_y":0.0,"type":"pan"})"},
    {3, R"({"bypassed":false,"input_boost_db":0.0,"link_channels":true,"lookahead_ms":7.0,"node_id":"n","pos_x":0.0,"pos_y":0.0,"release_ms":100.0,"threshold_db":-3.0,"type":"hard_limiter"})"},
    {4, R"({"attack_ms":10.0,"bypassed":false,"lookahead_ms":0.0,"makeup_gain_db":0.0,"node_id":"n","pos_x":0.0,"pos_y":0.0,"ratio":4.0,"release_ms":100.0,"threshold_db":-20.0,"type":"compressor"})"},
    {5, R"({"bands":[)" + kEqBand + "," + kEqBand + "," + kEqBand + "," + kEqBand + "," + kEqBand +
            R"(],"bypassed":false,"node_id":"n","num_bands":5,"pos_x":0.0,"pos_y":0.0,"type":"parametric_eq"})"},
    {6, R"({"attack_ms":2.0,"bypassed":false,"hold_ms":50.0,"node_id":"n","pos_x":0.0,"pos_y":0.0,"range_db":-60.0,"release_ms":100.0,"threshold_db":-40.0,"type":"noise_gate"})"},
    {7, R"({"bypassed":false,"frequency":6500.0,"node_id":"n","pos_x":0.0,"pos_y":0.0,"q":2.0,"reduction_db":-8.0,"threshold_db":-20.0,"type":"de_esser"})"},
    {8, R"({"bypassed":false,"feedback":0.3499999940395355,"mix":0.30000001192092896,"node_id":"n","ping_pong":false,"pos_x":0.0,"pos_y":0.0,"time_ms":250.0,"type":"delay"})"},
    {9, R"({"bypassed":false,"damping":0.5,"mix":0.25,"node_id":"n","pos_x":0.0,"pos_y":0.0,"pre_delay_ms":20.0,"room_size":0.6000000238418579,"type":"reverb","width":1.0})"},
    {10, R"({"bypassed":false,"drive_db":6.0,"mix":1.0,"node_id":"n","output_db":0.0,"pos_x":0.0,"pos_y":0.0,"type":"saturator"})"},
    {11, R"({"bypassed":false,"label":"","node_id":"n","pos_x":0.0,"pos_y":0.0,"type":"patch_point"})"},
    {12, R"({"bypassed":false,"inner":{},"name":"","node_id":"n","pos_x":0.0,"pos_y":0.0,"type":"chain_group"})"},
    {13, R"({"attack_ms":10.0,"bypassed":false,"ld_attack_ms":0.5,"ld_release_ms":100.0,"lookahead_ms":0.0,"makeup_gain_db":0.0,"node_id":"n","peak_detect":false,"points":[{"in":-60.0,"out":-60.0},{"in":0.0,"out":0.0}],"pos_x":0.0,"pos_y":0.0,"release_ms":100.0,"type":"dynamics"})"},
    {14, R"({"bands":[)" + kMbBand + "," + kMbBand + "," + kMbBand + "," + kMbBand +
             R"(],"bypassed":false,"crossover_hz":[137.0,1147.0,8910.0],"limiter_db":-0.30000001192092896,"limiter_on":true,"limiter_release_ms":500.0,"node_id":"n","output_gain_db":0.0,"pos_x":0.0,"pos_y":0.0,"type":"multiband_compressor"})"},
    {15, R"({"au_manufacturer":0,"au_subtype":0,"au_type":0,"bypassed":false,"name":"","node_id":"n","pos_x":0.0,"pos_y":0.0,"type":"au_host"})"},
    {16, R"({"bypassed":false,"node_id":"n","pos_x":0.0,"pos_y":0.0,"rms":false,"target_db":-1.0,"type":"normalize"})"},
    {17, R"({"bypassed":false,"node_id":"n","pos_x":0.0,"pos_y":0.0,"sensitivity":5.0,"strength":1.0,"type":"de_click"})"},
    {18, R"({"amount":0.800000011920929,"bypassed":false,"node_id":"n","pos_x":0.0,"pos_y":0.0,"profile_fft":2048,"profile_name":"","reduce_db":18.0,"type":"noise_removal"})"},
    {19, R"({"amount":1.0,"bypassed":false,"node_id":"n","pos_x":0.0,"pos_y":0.0,"type":"mono"})"},
};

TEST(EffectGolden, DefaultNodeOfEveryTypeIsWrittenExactly) {
    // Pins the table to 19 entries, so a type added to the table without its expected text fails
    // here first.
    ASSERT_EQ(std::size(kDefaults), 19u);
    for (const DefaultCase& c : kDefaults) {
        // Prints the type name with any failure in this loop, so the failing table row is easy to
        // find.
        SCOPED_TRACE(ks::effect_type_name(c.code));
        EffectNode n;
        n.node_id = "n";
        n.type = c.code;
        // Only node_id and type are set, so every other member in the text is the block's default
        // value.
        EXPECT_EQ(dump_node(n), c.text);
        // And the text reads back into the same node.
        EffectNode back;
        // The node being read back also starts from defaults. Equality therefore shows that the
        // long float texts, such as feedback 0.3499999940395355, read back to the same float.
        back.from_json(json::parse(c.text));
        EXPECT_EQ(back, n);
    }
}

TEST(EffectGolden, TypeNamesAndCodesAgree) {
    // Each code from 1 up to effect_type::last must survive a round trip from name to code.
    // Out-of-range codes give an empty name. Lookup is exact and case-sensitive, and unknown names
    // give 0.
    for (uint8_t code = 1; code <= ks::effect_type::last; ++code)
        EXPECT_EQ(ks::effect_type_code(ks::effect_type_name(code)), code);
    EXPECT_STREQ(ks::effect_type_name(0), "");
    EXPECT_STREQ(ks::effect_type_name(20), "");
    EXPECT_EQ(ks::effect_type_code("Gain"), 0);
    EXPECT_EQ(ks::effect_type_code(""), 0);
    EXPECT_EQ(ks::effect_type_code("multiband"), 0);  // the member name is not the type name
}

TEST(EffectGolden, NodeWithoutAKnownTypeWritesOnlyTheFourCommonMembers) {
    // Codes 0, 20 and 255 have no name. The writer then emits only the four common members and no
    // "type" key at all.
    for (uint8_t code : {uint8_t{0}, uint8_t{20}, uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(code));
        EffectNode n;
        n.type = code;
        EXPECT_EQ(dump_node(n), R"({"bypassed":false,"node_id":"","pos_x":0.0,"pos_y":0.0})");
    }
}

TEST(EffectGolden, WriterAddsToExistingObjectAndKeepsOtherKeys) {
    EffectNode n;
    n.type = ks::effect_type::gain;
    // The target already holds an unrelated key and a string gain_db. Afterwards "extra" survives
    // and gain_db is overwritten with a number, so the node writer merges into an existing object.
    // The chain writer in WriterReplacesTargetValue does not.
    json j = {{"extra", 1}, {"gain_db", "old"}};
    n.to_json(j);
    EXPECT_EQ(j.dump(),
              R"({"bypassed":false,"extra":1,"gain_db":0.0,"node_id":"","pos_x":0.0,"pos_y":0.0,"type":"gain"})");
}

// Float parameters are widened to double and printed as the shortest text of that double. For
// example, 0.35f prints as 0.3499999940395355, whole values keep ".0", and 1e10f prints all of its
// digits.
TEST(EffectGolden, FloatsAreTheExactFloatValue) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.35f, "0.3499999940395355"}, {0.3f, "0.30000001192092896"}, {0.7f, "0.699999988079071"},
        {0.6f, "0.6000000238418579"},  {0.8f, "0.800000011920929"},   {-0.3f, "-0.30000001192092896"},
        {250.0f, "250.0"},             {-3.0f, "-3.0"},               {0.1f, "0.10000000149011612"},
        {1e10f, "10000000000.0"},      {0.5f, "0.5"},
    };
    for (const Case& c : cases) {
        EffectNode n;
        n.type = ks::effect_type::gain;
        // Only the gain_db key is inspected, so each case isolates the float-to-text step.
        n.gain.gain_db = c.value;
        json j;
        n.to_json(j);
        EXPECT_EQ(j["gain_db"].dump(), c.text);
    }
}

// Positions are doubles. 0.1 comes back exactly as 0.1, unlike the float members, and the integer
// -12 is stored as -12.0 and written with ".0".
TEST(EffectGolden, PositionsKeepDoublePrecision) {
    EffectNode n;
    n.from_json(json::parse(R"({"node_id":"a","pos_x":0.1,"pos_y":-12})"));
    EXPECT_EQ(n.pos_x, 0.1);
    EXPECT_EQ(n.pos_y, -12.0);
    EXPECT_EQ(dump_node(n), R"({"bypassed":false,"node_id":"a","pos_x":0.1,"pos_y":-12.0})");
}

// Pending hints are written only when non-empty, so the unset pending_prev_node_id is absent. The
// node has type 0, so there is no "type" key either.
TEST(EffectGolden, PendingHintsOnlyWhenSet) {
    EffectNode n;
    n.node_id = "f";
    n.pending_sender_uuid = "s";
    n.pending_next_node_id = "x";
    EXPECT_EQ(dump_node(n),
              R"({"bypassed":false,"node_id":"f","pending_next_node_id":"x","pending_sender_uuid":"s","pos_x":0.0,"pos_y":0.0})");
}

TEST(EffectGolden, DelayWithStrayKeysOfOtherTypes) {
    EffectNode n;
    // gain_db belongs to another block and is not read for a delay. ping_pong given as the string
    // "yes" is not a boolean, so it stays false without throwing.
    n.from_json(json::parse(R"({"node_id":"d","type":"delay","gain_db":6,"ping_pong":"yes"})"));
    EXPECT_EQ(n.type, ks::effect_type::delay);
    EXPECT_EQ(n.gain.gain_db, 0.0f);
    EXPECT_FALSE(n.delay.ping_pong);
    EXPECT_EQ(dump_node(n),
              R"({"bypassed":false,"feedback":0.3499999940395355,"mix":0.30000001192092896,"node_id":"d","ping_pong":false,"pos_x":0.0,"pos_y":0.0,"time_ms":250.0,"type":"delay"})");
}

TEST(EffectGolden, InactiveBlocksKeepTheirValuesButAreNotWritten) {
    EffectNode n;
    n.type = ks::effect_type::gain;
    n.gain.gain_db = -6.0f;
    // Reading a new type switches the node to mono but leaves the gain block's -6 in memory. The
    // writer emits only the active block, so gain_db does not appear.
    n.from_json(json::parse(R"({"type":"mono","amount":0.5})"));
    EXPECT_EQ(n.type, ks::effect_type::mono);
    EXPECT_EQ(n.gain.gain_db, -6.0f);
    EXPECT_EQ(dump_node(n), R"({"amount":0.5,"bypassed":false,"node_id":"","pos_x":0.0,"pos_y":0.0,"type":"mono"})");
}

// ---- chains ----

TEST(EffectGolden, ChainObjectForm) {
    EffectChain c;
    EffectNode g;
    g.node_id = "g";
    g.type = ks::effect_type::gain;
    g.gain.gain_db = 3.0f;
    c.nodes.push_back(g);
    // Each edge is {from, to, to_channel}. A channel of -1 is written with no to_channel key,
    // while 2 is written as "to_channel":2. Edges keep their given order, including two g to
    // receiver edges that differ only in channel.
    c.edges = {{"__sender__", "g", -1}, {"g", "__receiver__", 2}, {"g", "__receiver__", -1}};
    EXPECT_EQ(dump_chain(c),
              R"({"edges":[{"from":"__sender__","to":"g"},{"from":"g","to":"__receiver__","to_channel":2},{"from":"g","to":"__receiver__"}],)"
              R"("nodes":[{"bypassed":false,"gain_db":3.0,"node_id":"g","pos_x":0.0,"pos_y":0.0,"type":"gain"}]})");
}

TEST(EffectGolden, EmptyChainWritesBothArrays) {
    // A chain with no edges writes an empty "edges" array; the writer adds no sender-to-receiver
    // edge. The reader in OlderAndEmptyForms does add one when edges are absent.
    EXPECT_EQ(dump_chain(EffectChain()), R"({"edges":[],"nodes":[]})");
}

TEST(EffectGolden, WriterReplacesTargetValue) {
    json j = {{"stale", true}};
    // Unlike the node writer, the chain writer replaces the whole target, so "stale" is gone.
    EffectChain().to_json(j);
    EXPECT_EQ(j.dump(), R"({"edges":[],"nodes":[]})");
}

TEST(EffectGolden, BareArrayIsALinearChain) {
    // A bare array is read as the node list with no edges. The reader then links the nodes in
    // array order: sender to a, a to b, b to receiver.
    EffectChain c = read_chain(R"([{"node_id":"a","type":"gain"},{"node_id":"b","type":"pan","pan":-0.5}])");
    ASSERT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(c.nodes[1].pan.pan, -0.5f);
    json j;
    c.to_json(j);
    EXPECT_EQ(j["edges"].dump(),
              R"([{"from":"__sender__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__receiver__"}])");
}

// The edges written here show which edges the reader made. When "edges" is absent or not an array,
// the reader links sender through the nodes to receiver; with no nodes that is one
// sender-to-receiver edge. An explicit empty array stays empty. A "nodes" value that is not an
// array gives no nodes.
TEST(EffectGolden, OlderAndEmptyForms) {
    struct Case {
        const char* input;
        const char* edges;  // the written "edges" array
        size_t nodes;
    } cases[] = {
        {R"([])", R"([{"from":"__sender__","to":"__receiver__"}])", 0},
        {R"({})", R"([{"from":"__sender__","to":"__receiver__"}])", 0},
        {R"({"nodes":[]})", R"([{"from":"__sender__","to":"__receiver__"}])", 0},
        {R"({"nodes":[],"edges":[]})", R"([])", 0},
        {R"({"nodes":[],"edges":{}})", R"([{"from":"__sender__","to":"__receiver__"}])", 0},
        {R"({"nodes":{"a":1},"edges":[]})", R"([])", 0},
        {R"({"nodes":[{"node_id":"x"}]})", R"([{"from":"__sender__","to":"x"},{"from":"x","to":"__receiver__"}])", 1},
        // Elements that are not objects are nodes with every default (an empty id).
        {R"([1,null])", R"([{"from":"__sender__","to":""},{"from":"","to":""},{"from":"","to":"__receiver__"}])", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // read_chain also checks that each of these forms is accepted, with from_json returning
        // true.
        EffectChain chain = read_chain(c.input);
        EXPECT_EQ(chain.nodes.size(), c.nodes);
        json j;
        chain.to_json(j);
        EXPECT_EQ(j["edges"].dump(), c.edges);
    }
}

TEST(EffectGolden, ChainOfAnotherKindIsRefusedAndEmptied) {
    // A document that is neither array nor object makes from_json return false and clear both
    // lists.
    for (const char* text : {"null", "5", "\"chain\"", "true"}) {
        // The chain starts with one node, so the clearing is observable.
        EffectChain c = read_chain(R"([{"node_id":"a"}])");
        EXPECT_FALSE(c.from_json(json::parse(text))) << text;
        EXPECT_TRUE(c.nodes.empty());
        EXPECT_TRUE(c.edges.empty());
    }
}

// A to_channel of -1 means no channel. A to_pair of n gives channel 2n. An integer to_channel wins
// over to_pair, but a float or boolean to_channel is ignored and to_pair applies. to_pair must
// itself be an integer. Large values keep their low 32 bits, and negative results become -1: for
// example, a pair of 1073741824 doubles to 2^31, which turns negative, giving -1. An edge is
// usable only with non-empty string from and to.
TEST(EffectGolden, EdgeReadingRules) {
    struct Case {
        const char* input;
        bool usable;
        int32_t to_channel;
    } cases[] = {
        {R"({"from":"a","to":"__receiver__"})", true, -1},
        {R"({"from":"a","to":"__receiver__","to_pair":1})", true, 2},
        {R"({"from":"a","to":"__receiver__","to_pair":0})", true, 0},
        {R"({"from":"a","to":"__receiver__","to_pair":-3})", true, -1},
        {R"({"from":"a","to":"__receiver__","to_pair":1,"to_channel":3})", true, 3},
        {R"({"from":"a","to":"__receiver__","to_pair":1,"to_channel":1.0})", true, 2},
        {R"({"from":"a","to":"__receiver__","to_pair":1,"to_channel":true})", true, 2},
        {R"({"from":"a","to":"__receiver__","to_pair":1.0})", true, -1},
        {R"({"from":"a","to":"__receiver__","to_channel":-5})", true, -1},
        {R"({"from":"a","to":"__receiver__","to_channel":"2"})", true, -1},
        {R"({"from":"a","to":"__receiver__","to_channel":4294967298})", true, 2},   // wraps to 2
        {R"({"from":"a","to":"__receiver__","to_channel":2147483648})", true, -1},  // wraps negative
        {R"({"from":"a","to":"__receiver__","to_pair":1073741824})", true, -1},     // pair x 2 wraps
        {R"({"from":"a","to":"__receiver__","to_pair":1073741823})", true, 2147483646},
        {R"({"to":"__receiver__"})", false, -1},
        {R"({"from":"a","to":""})", false, -1},
        {R"({"from":7,"to":"b"})", false, -1},
        {R"([1,2])", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // A fresh edge per case, so the expected -1 of an unusable edge is the edge's starting
        // value.
        ks::EffectEdge e;
        EXPECT_EQ(e.from_json(json::parse(c.input)), c.usable);
        EXPECT_EQ(e.to_channel, c.to_channel);
    }
}

TEST(EffectGolden, UnusableEdgesAreDroppedOthersKept) {
    // Unusable entries, including the non-object 5, are dropped without making the read fail. The
    // kept edge's to_pair 1 is written back as to_channel 2; the pair form is not written.
    EffectChain c = read_chain(
        R"({"nodes":[],"edges":[{"to":"x"},{"from":"__sender__","to":"__receiver__","to_pair":1},5,{"from":"a","to":""}]})");
    ASSERT_EQ(c.edges.size(), 1u);
    EXPECT_EQ(dump_chain(c), R"({"edges":[{"from":"__sender__","to":"__receiver__","to_channel":2}],"nodes":[]})");
}

}  // namespace
