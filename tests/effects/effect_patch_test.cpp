// Editor patches applied to one node, as the hub's node route applies them.

#include <gtest/gtest.h>

#include "effects/effect_chain.h"

namespace {

using ks::EffectNode;
using nlohmann::json;

// Builds a node from text through from_json. Every input in this file is well-formed for its type.
EffectNode make(const char* text) {
    EffectNode n;
    n.from_json(json::parse(text));
    return n;
}

TEST(EffectPatch, CommonKeysNeedTheirKind) {
    EffectNode n = make(R"({"node_id":"g","type":"gain","pending_prev_node_id":"p","pending_next_node_id":"q"})");
    // The common keys are guarded here. The integer bypassed, the string pos_x and the number
    // pending_next_node_id are skipped without error. A string hint, even an empty one, replaces
    // the old value.
    ks::apply_effect_node_patch(n, json::parse(
        R"({"bypassed":1,"pos_x":"3","pos_y":4.5,"pending_prev_node_id":"","pending_next_node_id":5,"pending_sender_uuid":"s"})"));
    EXPECT_FALSE(n.bypassed);
    EXPECT_EQ(n.pos_x, 0.0);
    EXPECT_EQ(n.pos_y, 4.5);
    EXPECT_EQ(n.pending_prev_node_id, "");  // an empty text clears a hint
    EXPECT_EQ(n.pending_next_node_id, "q");
    EXPECT_EQ(n.pending_sender_uuid, "s");
    ks::apply_effect_node_patch(n, json::parse(R"({"bypassed":true})"));
    EXPECT_TRUE(n.bypassed);
}

TEST(EffectPatch, NeverChangesIdOrType) {
    EffectNode n = make(R"({"node_id":"c","type":"compressor"})");
    // node_id and type are never patched. gain_db is ignored because only the compressor block is
    // read.
    ks::apply_effect_node_patch(n, json::parse(R"({"node_id":"other","type":"gain","gain_db":3})"));
    EXPECT_EQ(n.node_id, "c");
    EXPECT_EQ(n.type, ks::effect_type::compressor);
    EXPECT_EQ(n.gain.gain_db, 0.0f);
}

// A patch reads only the active block's keys, each in its read form. Guarded keys skip wrong
// kinds, while strict keys convert booleans, so attack_ms true gives 1.0. For normalize and
// de_click, keys missing from the patch return to their defaults (target_db -6 becomes -1,
// sensitivity 2 becomes 5). For delay, compressor, dynamics, multiband and chain_group, unpatched
// keys keep their values.
TEST(EffectPatch, OnlyTheOwnBlockIsRead) {
    struct Case {
        const char* node;
        const char* patch;
        const char* key;    // written key to check
        const char* value;  // its written value after the patch
    } cases[] = {
        {R"({"type":"gain","gain_db":-3})", R"({"gain_db":"3"})", "gain_db", "-3.0"},
        {R"({"type":"gain"})", R"({"gain_db":6})", "gain_db", "6.0"},
        {R"({"type":"pan"})", R"({"pan":true})", "pan", "0.0"},
        {R"({"type":"patch_point","label":"a"})", R"({"label":7})", "label", R"("a")"},
        {R"({"type":"patch_point","label":"a"})", R"({"label":"b"})", "label", R"("b")"},
        {R"({"type":"delay","time_ms":100})", R"({"mix":0.5})", "time_ms", "100.0"},
        {R"({"type":"normalize","target_db":-6})", R"({"rms":true})", "target_db", "-1.0"},
        {R"({"type":"normalize","target_db":-6})", R"({"rms":true})", "rms", "true"},
        {R"({"type":"de_click","sensitivity":2,"strength":3})", R"({"strength":0.5})", "sensitivity", "5.0"},
        {R"({"type":"compressor","ratio":8})", R"({"attack_ms":true})", "ratio", "8.0"},
        {R"({"type":"compressor","ratio":8})", R"({"attack_ms":true})", "attack_ms", "1.0"},
        {R"({"type":"parametric_eq"})", R"({"bands":[{"gain_db":3}]})", "bands",
         R"([{"frequency":1000.0,"gain_db":3.0,"q":0.699999988079071,"type":"peak"},{"frequency":1000.0,"gain_db":0.0,"q":0.699999988079071,"type":"peak"},{"frequency":1000.0,"gain_db":0.0,"q":0.699999988079071,"type":"peak"},{"frequency":1000.0,"gain_db":0.0,"q":0.699999988079071,"type":"peak"},{"frequency":1000.0,"gain_db":0.0,"q":0.699999988079071,"type":"peak"}])"},
        {R"({"type":"dynamics","points":[{"in":-40,"out":-20},{"in":0,"out":0}]})", R"({"attack_ms":1})", "points",
         R"([{"in":-40.0,"out":-20.0},{"in":0.0,"out":0.0}])"},
        {R"({"type":"multiband_compressor","crossover_hz":[500]})", R"({"limiter_on":false})", "crossover_hz", "[500.0]"},
        {R"({"type":"chain_group","name":"G","inner":{"nodes":[]}})", R"({"name":"H"})", "inner", R"({"nodes":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " + " + c.patch);
        EffectNode n = make(c.node);
        ks::apply_effect_node_patch(n, json::parse(c.patch));
        json j;
        n.to_json(j);
        // at() is used so that a key the writer leaves out fails loudly instead of comparing as
        // null.
        EXPECT_EQ(j.at(c.key).dump(), c.value);
    }
}

TEST(EffectPatch, NodeWithoutTypeTakesCommonKeysOnly) {
    EffectNode n;
    n.gain.gain_db = 1.0f;
    // On a type 0 node only the common keys apply. The gain block's 1.0 is untouched even though
    // gain_db is in the patch.
    ks::apply_effect_node_patch(n, json::parse(R"({"gain_db":6,"pos_x":2})"));
    EXPECT_EQ(n.gain.gain_db, 1.0f);
    EXPECT_EQ(n.pos_x, 2.0);
}

TEST(EffectPatch, CapturedNoiseProfileSurvivesASliderMove) {
    EffectNode n = make(
        R"({"type":"noise_removal","profile":[0.5,0.25],"profile_fft":4096,"profile_name":"hum","amount":0.9})");
    // A patch without "profile" leaves the captured profile, its FFT size and its name in place.
    // reduce_db was never set, so it stays at the default of 18.
    ks::apply_effect_node_patch(n, json::parse(R"({"amount":0.5})"));
    EXPECT_EQ(n.noise_removal.amount, 0.5f);
    EXPECT_EQ(n.noise_removal.profile, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(n.noise_removal.profile_fft, 4096);
    EXPECT_EQ(n.noise_removal.profile_name, "hum");
    EXPECT_EQ(n.noise_removal.reduce_db, 18.0f);
    // A new profile replaces the old one.
    ks::apply_effect_node_patch(n, json::parse(R"({"profile":[1],"profile_fft":512})"));
    EXPECT_EQ(n.noise_removal.profile, std::vector<float>{1.0f});
    EXPECT_EQ(n.noise_removal.profile_fft, 512);
}

TEST(EffectPatch, PluginStateSurvivesAParameterChange) {
    EffectNode n = make(
        R"({"type":"au_host","au_type":1635083896,"au_subtype":7,"au_manufacturer":9,"name":"EQ","state_b64":"AAE=","params":[{"id":"a","v":1}]})");
    // Patching only the name keeps the plug-in codes, the saved state and the parameter list.
    ks::apply_effect_node_patch(n, json::parse(R"({"name":"EQ 2"})"));
    EXPECT_EQ(n.au_host.name, "EQ 2");
    EXPECT_EQ(n.au_host.au_type, 1635083896u);
    EXPECT_EQ(n.au_host.state_b64, "AAE=");
    ASSERT_EQ(n.au_host.params.size(), 1u);
    // A "params" array replaces the list wholesale. The element without "v" still counts as a
    // parameter, giving two.
    ks::apply_effect_node_patch(n, json::parse(R"({"params":[{"id":"b","v":0.5},{"id":"c"}]})"));
    ASSERT_EQ(n.au_host.params.size(), 2u);
    EXPECT_EQ(n.au_host.params[0], (ks::EffectParam{"b", 0.5f}));
}

// In each case the strict or defaulted key holds the wrong kind, sometimes next to a valid key
// such as pos_x or amount. The patch is applied as a whole or not at all.
TEST(EffectPatch, WrongKindInStrictKeyIsRefusedWithoutChange) {
    struct Case {
        const char* node;
        const char* patch;
    } cases[] = {
        {R"({"type":"compressor"})", R"({"pos_x":5,"threshold_db":"3"})"},
        {R"({"type":"normalize"})", R"({"target_db":"loud"})"},
        {R"({"type":"de_click"})", R"({"strength":null})"},
        {R"({"type":"noise_removal","profile":[1]})", R"({"amount":0.1,"profile":[2,"x"]})"},
        {R"({"type":"au_host"})", R"({"name":"x","params":[3]})"},
        {R"({"type":"dynamics"})", R"({"peak_detect":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " + " + c.patch);
        EffectNode n = make(c.node);
        const EffectNode before = n;
        // A separate copy goes to the throwing overload, so the state of n checked at the end
        // comes only from the error-reporting overload.
        EffectNode thrown = n;
        EXPECT_THROW(ks::apply_effect_node_patch(thrown, json::parse(c.patch)), json::type_error);
        std::string error;
        // The overload with an error string returns false instead of throwing. It leaves the node
        // equal to before, including the valid key that came with the bad one.
        EXPECT_FALSE(ks::apply_effect_node_patch(n, json::parse(c.patch), error));
        // rfind from position 0 is a prefix test, which accepts the library's type_error 302 and
        // 306 messages.
        EXPECT_EQ(error.rfind("[json.exception.type_error.30", 0), 0u) << error;
        EXPECT_EQ(n, before);
    }
    EffectNode n = make(R"({"type":"compressor"})");
    std::string error;
    // A valid patch on the same overload returns true and applies the value.
    EXPECT_TRUE(ks::apply_effect_node_patch(n, json::parse(R"({"ratio":2})"), error));
    EXPECT_EQ(n.compressor.ratio, 2.0f);
}

}  // namespace
