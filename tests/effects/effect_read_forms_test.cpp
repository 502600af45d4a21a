// How every parameter key takes a value of the wrong JSON kind: ignored, converted or a type
// error, by the read form of that key; and what an absent key does to a node already filled.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/effect_chain.h"

namespace {

using ks::EffectNode;
using nlohmann::json;

// Guarded forms accept only the exact JSON kind and skip any other kind, keeping the current
// value. Strict forms convert numbers and booleans and throw type_error 302 for other kinds.
// Defaulted forms convert like strict ones when the key is present and reset to the default when
// it is absent. The defaulted forms must stay last, because AbsentKeyResetsOnlyDefaultedKeys
// compares with >= defaulted_number.
enum class Form {
    guarded_number,
    guarded_bool,
    guarded_string,
    guarded_object,
    strict_number,  // also the defaulted numbers: the same conversion when present
    strict_bool,
    strict_string,
    defaulted_number,
    defaulted_bool,
    defaulted_string,
    defaulted_int,
    defaulted_uint,
};

// One table row: the block's type name, one of its keys, and how that key is read.
struct Key {
    const char* type;
    const char* key;
    Form form;
};

// Every scalar key of every block, with its read form.
const Key kKeys[] = {
    {"gain", "gain_db", Form::guarded_number},
    {"pan", "pan", Form::guarded_number},
    {"hard_limiter", "threshold_db", Form::guarded_number},
    {"hard_limiter", "input_boost_db", Form::guarded_number},
    {"hard_limiter", "release_ms", Form::guarded_number},
    {"hard_limiter", "lookahead_ms", Form::guarded_number},
    {"hard_limiter", "link_channels", Form::guarded_bool},
    {"compressor", "threshold_db", Form::strict_number},
    {"compressor", "ratio", Form::strict_number},
    {"compressor", "attack_ms", Form::strict_number},
    {"compressor", "release_ms", Form::strict_number},
    {"compressor", "makeup_gain_db", Form::strict_number},
    {"compressor", "lookahead_ms", Form::strict_number},
    {"noise_gate", "threshold_db", Form::guarded_number},
    {"noise_gate", "attack_ms", Form::guarded_number},
    {"noise_gate", "hold_ms", Form::guarded_number},
    {"noise_gate", "release_ms", Form::guarded_number},
    {"noise_gate", "range_db", Form::guarded_number},
    {"de_esser", "frequency", Form::guarded_number},
    {"de_esser", "q", Form::guarded_number},
    {"de_esser", "threshold_db", Form::guarded_number},
    {"de_esser", "reduction_db", Form::guarded_number},
    {"delay", "time_ms", Form::guarded_number},
    {"delay", "feedback", Form::guarded_number},
    {"delay", "mix", Form::guarded_number},
    {"delay", "ping_pong", Form::guarded_bool},
    {"reverb", "pre_delay_ms", Form::guarded_number},
    {"reverb", "room_size", Form::guarded_number},
    {"reverb", "damping", Form::guarded_number},
    {"reverb", "width", Form::guarded_number},
    {"reverb", "mix", Form::guarded_number},
    {"saturator", "drive_db", Form::guarded_number},
    {"saturator", "output_db", Form::guarded_number},
    {"saturator", "mix", Form::guarded_number},
    {"patch_point", "label", Form::guarded_string},
    {"chain_group", "name", Form::guarded_string},
    {"chain_group", "inner", Form::guarded_object},
    {"dynamics", "attack_ms", Form::strict_number},
    {"dynamics", "release_ms", Form::strict_number},
    {"dynamics", "makeup_gain_db", Form::strict_number},
    {"dynamics", "ld_attack_ms", Form::strict_number},
    {"dynamics", "ld_release_ms", Form::strict_number},
    {"dynamics", "lookahead_ms", Form::strict_number},
    {"dynamics", "peak_detect", Form::strict_bool},
    {"multiband_compressor", "output_gain_db", Form::strict_number},
    {"multiband_compressor", "limiter_on", Form::strict_bool},
    {"multiband_compressor", "limiter_db", Form::strict_number},
    {"multiband_compressor", "limiter_release_ms", Form::strict_number},
    {"au_host", "au_type", Form::defaulted_uint},
    {"au_host", "au_subtype", Form::defaulted_uint},
    {"au_host", "au_manufacturer", Form::defaulted_uint},
    {"au_host", "name", Form::defaulted_string},
    {"au_host", "state_b64", Form::defaulted_string},
    {"normalize", "target_db", Form::defaulted_number},
    {"normalize", "rms", Form::defaulted_bool},
    {"de_click", "sensitivity", Form::defaulted_number},
    {"de_click", "strength", Form::defaulted_number},
    {"noise_removal", "profile_fft", Form::defaulted_int},
    {"noise_removal", "amount", Form::defaulted_number},
    {"noise_removal", "reduce_db", Form::defaulted_number},
    {"noise_removal", "profile_name", Form::defaulted_string},
    {"mono", "amount", Form::guarded_number},
};

// Probes cover every JSON kind: a numeric string, both booleans, null, empty and non-empty
// objects, an empty array, and positive and negative integers and fractions.
const char* const kProbes[] = {R"("3")", "true", "false", "null", "{}", R"({"a":1})", "[]",
                               "2.5",    "-1",   "7",     "-2.5"};

// What the key holds after reading `probe` into a fresh node of its type: the written JSON of
// the key, "ignored" (the default stays) or "error" (type error 302).
std::string expected(Form form, const std::string& probe) {
    const json v = json::parse(probe);
    const bool number = v.is_number();
    const bool boolean = v.is_boolean();
    // Booleans become 1.0 or 0.0. Numbers are narrowed to float and widened back before dumping,
    // as the writer does, so 7 gives "7.0" and 2.5 gives "2.5".
    auto as_float = [&] {
        double d = boolean ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
        return json(static_cast<double>(static_cast<float>(d))).dump();
    };
    // Truncates toward zero through double, then wraps to 32 bits for the unsigned form. For
    // example, -2.5 becomes -2, which becomes 4294967294.
    auto as_int = [&](bool is_unsigned) {
        int64_t i = boolean ? v.get<bool>() : static_cast<int64_t>(v.get<double>());
        return is_unsigned ? std::to_string(static_cast<uint32_t>(i)) : std::to_string(i);
    };
    switch (form) {
        // A boolean is no number here, so only the four numeric probes convert.
        case Form::guarded_number: return number ? as_float() : "ignored";
        case Form::guarded_bool: return boolean ? probe : "ignored";
        case Form::guarded_string: return v.is_string() ? probe : "ignored";
        case Form::guarded_object: return v.is_object() ? probe : "ignored";
        case Form::strict_number:
        // Strict and defaulted numbers also take booleans. Null, strings, objects and arrays
        // throw.
        case Form::defaulted_number: return number || boolean ? as_float() : "error";
        case Form::strict_bool:
        case Form::defaulted_bool: return boolean ? probe : "error";
        case Form::strict_string:
        case Form::defaulted_string: return v.is_string() ? probe : "error";
        case Form::defaulted_int: return number || boolean ? as_int(false) : "error";
        case Form::defaulted_uint: return number || boolean ? as_int(true) : "error";
    }
    // Reached only if a Form value lacks a case. "?" then matches no written value, so the test
    // fails.
    return "?";
}

// The written value of `key`; a key left out when empty ("state_b64") counts as "".
json written(const EffectNode& n, const char* key) {
    // Writes the whole node and looks up one key. The "" fallback covers keys the writer leaves
    // out.
    json j;
    n.to_json(j);
    return j.value(key, json(""));
}

// For each key and probe, a fresh node is read from just the type and the probe. An expected error
// must be type_error 302. "ignored" must leave the written default, and any other result must
// match the converted text.
TEST(EffectReadForms, WrongKindTablePerKey) {
    for (const Key& k : kKeys) {
        EffectNode fresh;
        fresh.from_json(json{{"type", k.type}});
        // An unknown type name would leave type 0, and every key would then read back as "",
        // hiding errors.
        ASSERT_NE(fresh.type, 0) << k.type;
        const json default_value = written(fresh, k.key);
        for (const char* probe : kProbes) {
            SCOPED_TRACE(std::string(k.type) + "." + k.key + " = " + probe);
            json input = {{"type", k.type}, {k.key, json::parse(probe)}};
            std::string want = expected(k.form, probe);
            // A fresh node for each probe, so "ignored" is compared with a true default and not
            // with an earlier probe's value.
            EffectNode n;
            if (want == "error") {
                try {
                    n.from_json(input);
                    ADD_FAILURE() << "no type error";
                } catch (const json::type_error& e) {
                    EXPECT_EQ(e.id, 302);
                }
                continue;
            }
            ASSERT_NO_THROW(n.from_json(input));
            const json got = written(n, k.key);
            if (want == "ignored")
                EXPECT_EQ(got, default_value);
            else
                EXPECT_EQ(got.dump(), want);
        }
    }
}

// First a non-default value is read, then the node is read again with only the type and an id.
// Defaulted keys go back to their default, while guarded and strict keys keep the earlier value.
TEST(EffectReadForms, AbsentKeyResetsOnlyDefaultedKeys) {
    for (const Key& k : kKeys) {
        SCOPED_TRACE(std::string(k.type) + "." + k.key);
        EffectNode fresh;
        fresh.from_json(json{{"type", k.type}});
        const json default_value = written(fresh, k.key);
        // A value that differs from the default and every form accepts.
        json other;
        // The value 42 differs from every numeric default, converts under every number form and
        // fits a uint32. The object form also passes the guarded inner key.
        if (default_value.is_boolean()) other = !default_value.get<bool>();
        else if (default_value.is_string()) other = "changed";
        else if (default_value.is_object()) other = json{{"nodes", json::array()}};
        else other = 42;
        EffectNode n;
        n.from_json(json{{"type", k.type}, {k.key, other}});
        // Ensures the first read took effect; otherwise the later comparison would prove nothing.
        ASSERT_NE(written(n, k.key), default_value);
        n.from_json(json{{"type", k.type}, {"node_id", "again"}});
        const bool defaulted = k.form >= Form::defaulted_number;
        if (defaulted)
            EXPECT_EQ(written(n, k.key), default_value);
        else
            EXPECT_NE(written(n, k.key), default_value);
    }
}

// Checks the library's exact messages: 302 for a kind mismatch, and 306 when a list element is not
// an object and value() is called on it. type, node_id and bypassed are strict in from_json, so
// bypassed 1 throws here, while a patch skips it.
TEST(EffectReadForms, ErrorTextsAreTheLibrarys) {
    struct Case {
        const char* input;
        const char* what;
    } cases[] = {
        {R"({"type":"compressor","ratio":"4"})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":"normalize","rms":1})", "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"type":"au_host","name":5})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"type":"au_host","params":[1]})", "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"type":"dynamics","points":[5]})", "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"type":"dynamics","points":[{"in":"x"}]})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":5})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"node_id":3})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"bypassed":1})", "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"bypassed":null})", "[json.exception.type_error.302] type must be boolean, but is null"},
        {R"({"type":"parametric_eq","num_bands":"5"})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":"noise_removal","profile":[1,"x"]})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":"multiband_compressor","crossover_hz":[100,"x"]})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":"multiband_compressor","bands":[{"solo":"no"}]})", "[json.exception.type_error.302] type must be boolean, but is string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EffectNode n;
        try {
            n.from_json(json::parse(c.input));
            ADD_FAILURE() << "no type error";
        } catch (const json::type_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        // The non-throwing reader reports the same text and keeps its target.
        EffectNode target;
        target.node_id = "kept";
        std::string error;
        // parse_effect_node reports the same text and leaves its target's node_id as "kept". It
        // does not leave partial writes the way the throwing reader does in NoiseProfile.
        EXPECT_FALSE(ks::parse_effect_node(json::parse(c.input), target, error));
        EXPECT_EQ(error, c.what);
        EXPECT_EQ(target.node_id, "kept");
    }
}

TEST(EffectReadForms, CommonNodeKeys) {
    EffectNode n;
    // pos_x, pos_y and the pending hints are guarded, so a boolean, a numeric string and a number
    // leave their defaults. The unknown name "Gain" leaves type 0.
    n.from_json(json::parse(
        R"({"node_id":"a","bypassed":true,"pos_x":true,"pos_y":"3","pending_sender_uuid":7,"pending_prev_node_id":"p","type":"Gain"})"));
    EXPECT_EQ(n.node_id, "a");
    EXPECT_TRUE(n.bypassed);
    EXPECT_EQ(n.pos_x, 0.0);  // guarded numbers: a boolean is no number
    EXPECT_EQ(n.pos_y, 0.0);
    EXPECT_EQ(n.pending_sender_uuid, "");
    EXPECT_EQ(n.pending_prev_node_id, "p");
    EXPECT_EQ(n.type, 0);  // names are case-sensitive

    // A non-object or an empty object changes nothing.
    EffectNode before = n;
    // None of these inputs reset any block or common member.
    for (const char* text : {"{}", "[]", "3", "null", R"("x")"}) {
        n.from_json(json::parse(text));
        EXPECT_EQ(n, before) << text;
    }
    // An unknown type name keeps the type and every block.
    n.from_json(json::parse(R"({"type":"gain","gain_db":-2})"));
    // An unknown type name keeps the current type, and no block is read, so gain_db 5 is not
    // taken.
    n.from_json(json::parse(R"({"type":"flanger","gain_db":5})"));
    EXPECT_EQ(n.type, ks::effect_type::gain);
    EXPECT_EQ(n.gain.gain_db, -2.0f);
}

TEST(EffectReadForms, NumberConversions) {
    EffectNode n;
    // The uint32 keys keep the low 32 bits of the integer: -1 gives 4294967295 and 4294967297
    // gives 1.
    n.from_json(json::parse(R"({"type":"au_host","au_type":-1,"au_subtype":4294967297,"au_manufacturer":1e12})"));
    EXPECT_EQ(n.au_host.au_type, 4294967295u);
    EXPECT_EQ(n.au_host.au_subtype, 1u);
    EXPECT_EQ(n.au_host.au_manufacturer, static_cast<uint32_t>(1000000000000ull % 4294967296ull));
    // The int key truncates toward zero, so 1024.9 gives 1024 and -7.9 gives -7.
    n.from_json(json::parse(R"({"type":"noise_removal","profile_fft":1024.9})"));
    EXPECT_EQ(n.noise_removal.profile_fft, 1024);
    n.from_json(json::parse(R"({"type":"noise_removal","profile_fft":-7.9})"));
    EXPECT_EQ(n.noise_removal.profile_fft, -7);
    n.from_json(json::parse(R"({"type":"noise_removal","profile_fft":1e300})"));
    EXPECT_EQ(n.noise_removal.profile_fft, 0);  // 1e300 is a multiple of 2^32
    // Numbers are rounded to the nearest float; beyond the float range they stay finite.
    n.from_json(json::parse(R"({"type":"compressor","ratio":1e39,"threshold_db":-1e39,"attack_ms":0.1})"));
    EXPECT_EQ(n.compressor.ratio, FLT_MAX);
    EXPECT_EQ(n.compressor.threshold_db, -FLT_MAX);
    EXPECT_EQ(n.compressor.attack_ms, 0.1f);
    json j;
    n.to_json(j);
    EffectNode back;
    back.from_json(json::parse(j.dump()));
    EXPECT_EQ(back.compressor, n.compressor);
}

// ---- the parametric EQ's band count ----

TEST(EffectReadForms, EqOneBandElementUpdatesBandZero) {
    EffectNode n;
    // The single band element updates band 0 only. q is absent there, so it keeps 0.7, and bands 1
    // to 4 stay default.
    n.from_json(json::parse(
        R"({"type":"parametric_eq","bands":[{"type":"low_shelf","frequency":80,"gain_db":3}]})"));
    const auto& eq = n.parametric_eq;
    ASSERT_EQ(eq.bands.size(), 5u);
    EXPECT_EQ(eq.bands[0], (ks::EQBand{ks::eq_band_type::low_shelf, 80.0f, 3.0f, 0.7f}));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(eq.bands[i], ks::EQBand());
    json j;
    n.to_json(j);
    // Five bands are written, and num_bands is 5.
    EXPECT_EQ(j["num_bands"], 5);
    EXPECT_EQ(j["bands"].size(), 5u);
}

// The value of num_bands never sets the count, whether it is "3", true or 5.5. Afterwards the
// block has five bands and num_bands 5. When the list already had five bands nothing else changes.
// Otherwise the list is resized to five and every band is reset to a flat peak with q 0.7, keeping
// existing frequencies. For example, two bands at 123 Hz give [123, 123, 1000, 1000, 1000].
TEST(EffectReadForms, EqNumBandsAlwaysGivesFive) {
    struct Case {
        size_t bands_before;
        const char* num_bands;
    } cases[] = {{5, "3"}, {5, "true"}, {2, "3"}, {8, "9"}, {0, "5"}, {3, "5.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bands_before) + " bands, num_bands " + c.num_bands);
        ks::ParametricEQEffect eq;
        // Every band gets non-default values, so any reset is visible.
        eq.bands.assign(c.bands_before, ks::EQBand{ks::eq_band_type::high_pass, 123.0f, 4.0f, 2.0f});
        eq.num_bands = static_cast<uint8_t>(c.bands_before);
        eq.from_json(json{{"num_bands", json::parse(c.num_bands)}});
        EXPECT_EQ(eq.num_bands, 5);
        ASSERT_EQ(eq.bands.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            if (c.bands_before == 5) {
                // Already five: nothing else changes.
                EXPECT_EQ(eq.bands[i], (ks::EQBand{ks::eq_band_type::high_pass, 123.0f, 4.0f, 2.0f}));
            } else {
                // Resized: every band is reset to a flat peak, keeping its frequency.
                float freq = i < c.bands_before ? 123.0f : 1000.0f;
                EXPECT_EQ(eq.bands[i], (ks::EQBand{ks::eq_band_type::peak, freq, 0.0f, 0.7f}));
            }
        }
    }
}

TEST(EffectReadForms, EqBandElements) {
    EffectNode n;
    // Elements are read by position into the five bands. An unknown or empty name and the numeric
    // type 3 leave the type as peak. q true converts to 1 and gain_db false to 0. A non-object
    // element is skipped, and a sixth element has no band to fill.
    n.from_json(json::parse(R"({"type":"parametric_eq","bands":[
        {"type":"shelf","frequency":50},
        7,
        {"type":3,"q":true,"gain_db":false},
        {"type":"","frequency":1},
        {"type":"high_pass"},
        {"type":"low_pass","frequency":99}]})"));
    const auto& b = n.parametric_eq.bands;
    EXPECT_EQ(b[0], (ks::EQBand{ks::eq_band_type::peak, 50.0f, 0.0f, 0.7f}));  // unknown name
    EXPECT_EQ(b[1], ks::EQBand());                                              // not an object: skipped
    EXPECT_EQ(b[2], (ks::EQBand{ks::eq_band_type::peak, 1000.0f, 0.0f, 1.0f}));  // "q": true gives 1
    EXPECT_EQ(b[3], (ks::EQBand{ks::eq_band_type::peak, 1.0f, 0.0f, 0.7f}));     // "" is no band name
    EXPECT_EQ(b[4].type, ks::eq_band_type::high_pass);
    ASSERT_EQ(b.size(), 5u);  // the sixth element is beyond the bands: ignored

    EffectNode bad;
    // Band numbers are strict, so a string frequency throws.
    EXPECT_THROW(bad.from_json(json::parse(R"({"type":"parametric_eq","bands":[{"frequency":"1k"}]})")),
                 json::type_error);
    // Not an array: ignored.
    EffectNode obj;
    // "bands" as an object is ignored, so the whole block stays at its defaults.
    obj.from_json(json::parse(R"({"type":"parametric_eq","bands":{"0":{"frequency":5}}})"));
    EXPECT_EQ(obj.parametric_eq, ks::ParametricEQEffect());
}

TEST(EffectReadForms, EqBandCodeZeroIsWrittenEmpty) {
    ks::EQBand band;
    // Code 0 has no band name, so it is written as "". Codes 1 to 5 must round-trip between name
    // and code.
    band.type = 0;
    json j = json::object();
    band.to_json(j);
    EXPECT_EQ(j["type"], "");
    for (uint8_t code = 1; code <= 5; ++code)
        EXPECT_EQ(ks::eq_band_type_code(ks::eq_band_type_name(code)), code);
}

// ---- the dynamics curve ----

std::vector<std::pair<float, float>> curve(const EffectNode& n) {
    // Flattens the curve into (in, out) pairs for direct comparison.
    std::vector<std::pair<float, float>> out;
    for (const auto& p : n.dynamics.points) out.emplace_back(p.in, p.out);
    return out;
}

// Points are sorted by input. A missing "out" reads as 0, and booleans convert, so in true becomes
// 1. A list of fewer than two points gives the default curve from -60/-60 to 0/0.
TEST(EffectReadForms, DynamicsCurveIsSortedWithAtLeastTwoPoints) {
    using Curve = std::vector<std::pair<float, float>>;
    const Curve def = {{-60.0f, -60.0f}, {0.0f, 0.0f}};
    struct Case {
        const char* points;
        Curve want;
    } cases[] = {
        {R"([{"in":-30}])", def},
        {R"([])", def},
        {R"([{"in":-10,"out":-5},{"in":-40,"out":-40},{"in":-20,"out":-12}])",
         {{-40.0f, -40.0f}, {-20.0f, -12.0f}, {-10.0f, -5.0f}}},
        {R"([{"in":true,"out":false},{"in":-1.5}])", {{-1.5f, 0.0f}, {1.0f, 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        EffectNode n;
        n.from_json(json::parse(std::string(R"({"type":"dynamics","points":)") + c.points + "}"));
        EXPECT_EQ(curve(n), c.want);
    }
}

TEST(EffectReadForms, DynamicsEqualInputsKeepBothPoints) {
    EffectNode n;
    // The empty object {} reads as the point (0, 0), which ties with (0, -1) on input. Both points
    // are kept, but the test accepts either order, so nothing may rely on the order of equal
    // inputs.
    n.from_json(json::parse(R"({"type":"dynamics","points":[{"in":0,"out":-1},{"in":-50,"out":-50},{}]})"));
    auto c = curve(n);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], (std::pair<float, float>{-50.0f, -50.0f}));
    EXPECT_TRUE((c[1] == std::pair<float, float>{0.0f, -1.0f} && c[2] == std::pair<float, float>{0.0f, 0.0f}) ||
                (c[2] == std::pair<float, float>{0.0f, -1.0f} && c[1] == std::pair<float, float>{0.0f, 0.0f}));
}

TEST(EffectReadForms, DynamicsPointsNotAnArrayKeepTheCurve) {
    EffectNode n;
    n.from_json(json::parse(R"({"type":"dynamics","points":[{"in":-9,"out":-9},{"in":-3,"out":-6},{"in":-1,"out":-5}]})"));
    auto before = curve(n);
    for (const char* v : {"{}", "null", "3", R"("x")"}) {
        // A "points" value that is not an array keeps the existing curve.
        n.from_json(json::parse(std::string(R"({"type":"dynamics","points":)") + v + "}"));
        EXPECT_EQ(curve(n), before) << v;
    }
    // A block set up by code keeps its order until points are read again.
    ks::DynamicsEffect d;
    // Points set directly in code are not re-sorted by a read that lacks "points".
    d.points = {{0.0f, 0.0f}, {-20.0f, -30.0f}};
    d.from_json(json{{"attack_ms", 5}});
    EXPECT_EQ(d.points[0].in, 0.0f);
}

// ---- the multiband compressor's bands ----

TEST(EffectReadForms, MultibandBandCountFollowsCrossovers) {
    // After a read, the band count is the crossover count plus one. "crossover_hz" as an object is
    // ignored, keeping the three default crossovers and four bands. The length of "bands" does not
    // set the count: an empty list or six elements still give four. For example, [5000, 100] gives
    // three bands, and the list is left unsorted.
    struct Case {
        const char* input;
        size_t crossovers;
        size_t bands;
    } cases[] = {
        {R"({"crossover_hz":[200,2000]})", 2, 3},
        {R"({"crossover_hz":[100,1000,5000,12000]})", 4, 5},
        {R"({"crossover_hz":[]})", 0, 1},
        {R"({"crossover_hz":{}})", 3, 4},
        {R"({"bands":[]})", 3, 4},
        {R"({"bands":[{},{},{},{},{},{}]})", 3, 4},
        {R"({"crossover_hz":[5000,100]})", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ks::MultibandCompressorEffect mb;
        mb.bands[0].ratio = 9.0f;
        mb.from_json(json::parse(c.input));
        EXPECT_EQ(mb.crossover_hz.size(), c.crossovers);
        EXPECT_EQ(mb.bands.size(), c.bands);
    }
    // Kept as given: neither sorted nor limited.
    ks::MultibandCompressorEffect mb;
    mb.from_json(json::parse(R"({"crossover_hz":[5000,-100]})"));
    EXPECT_EQ(mb.crossover_hz, (std::vector<float>{5000.0f, -100.0f}));
    // The count rule holds even for a value that is not an object.
    mb.bands.resize(9);
    // A non-object value still applies the count rule: the two crossovers kept from the previous
    // read give three bands, down from nine.
    mb.from_json(json(3));
    EXPECT_EQ(mb.bands.size(), 3u);
}

TEST(EffectReadForms, MultibandBandsStartFromDefaults) {
    EffectNode n;
    n.multiband.bands[1].ratio = 2.0f;
    // The earlier ratio of 2 on band 1 is lost. Band 0 takes ratio 8, the non-object 7 leaves band
    // 1 at default, and the three default crossovers give four bands.
    n.from_json(json::parse(R"({"type":"multiband_compressor","bands":[{"ratio":8},7]})"));
    const auto& bands = n.multiband.bands;
    ASSERT_EQ(bands.size(), 4u);
    ks::MultibandBand want;
    want.ratio = 8.0f;
    EXPECT_EQ(bands[0], want);
    EXPECT_EQ(bands[1], ks::MultibandBand());
    EXPECT_EQ(bands[2], ks::MultibandBand());
    EXPECT_EQ(bands[3], ks::MultibandBand());
}

TEST(EffectReadForms, MultibandBadCrossoverKeepsTheList) {
    EffectNode n;
    n.from_json(json::parse(R"({"type":"multiband_compressor","crossover_hz":[300]})"));
    // The throw leaves the earlier crossover list [300] whole, unlike the noise profile, which
    // keeps its partly read elements.
    EXPECT_THROW(n.from_json(json::parse(R"({"type":"multiband_compressor","crossover_hz":[100,"x"]})")),
                 json::type_error);
    EXPECT_EQ(n.multiband.crossover_hz, std::vector<float>{300.0f});
    // Crossover elements convert booleans to 1 and 0.
    n.from_json(json::parse(R"({"type":"multiband_compressor","crossover_hz":[true,false]})"));
    EXPECT_EQ(n.multiband.crossover_hz, (std::vector<float>{1.0f, 0.0f}));
}

// ---- lists of the hosted plug-in and noise removal ----

TEST(EffectReadForms, PluginParameters) {
    EffectNode n;
    // A parameter without "id" gets "", a boolean v converts to 1, and a missing v gives 0.
    n.from_json(json::parse(R"({"type":"au_host","params":[{"v":0.5},{"id":"cut","v":true},{"id":"x"}]})"));
    ASSERT_EQ(n.au_host.params.size(), 3u);
    EXPECT_EQ(n.au_host.params[0], (ks::EffectParam{"", 0.5f}));
    EXPECT_EQ(n.au_host.params[1], (ks::EffectParam{"cut", 1.0f}));
    EXPECT_EQ(n.au_host.params[2], (ks::EffectParam{"x", 0.0f}));
    // Read again without "params": the list is emptied.
    n.from_json(json::parse(R"({"type":"au_host","name":"P"})"));
    EXPECT_TRUE(n.au_host.params.empty());
    // Only non-empty state and parameters are written.
    json j = json::object();
    n.au_host.to_json(j);
    // The block writer adds its own "type" and omits an empty params list and an empty state_b64.
    EXPECT_EQ(j.dump(), R"({"au_manufacturer":0,"au_subtype":0,"au_type":0,"name":"P","type":"au_host"})");
    n.au_host.state_b64 = "AAE=";
    n.au_host.params = {{"g", 0.25f}};
    j = json::object();
    n.au_host.to_json(j);
    EXPECT_EQ(j.dump(),
              R"({"au_manufacturer":0,"au_subtype":0,"au_type":0,"name":"P","params":[{"id":"g","v":0.25}],"state_b64":"AAE=","type":"au_host"})");
}

TEST(EffectReadForms, NoiseProfile) {
    EffectNode n;
    // Profile elements are strict numbers. false gives 0, and 0.1 is stored as a float, so it is
    // written with float digits.
    n.from_json(json::parse(R"({"type":"noise_removal","profile":[1,0.1,false]})"));
    EXPECT_EQ(n.noise_removal.profile, (std::vector<float>{1.0f, 0.1f, 0.0f}));
    json j;
    n.to_json(j);
    EXPECT_EQ(j["profile"].dump(), "[1.0,0.10000000149011612,0.0]");
    // Absent: emptied, and then not written.
    n.from_json(json::parse(R"({"type":"noise_removal"})"));
    EXPECT_TRUE(n.noise_removal.profile.empty());
    j = json();
    n.to_json(j);
    EXPECT_FALSE(j.contains("profile"));
    // A bad element throws after the good ones before it were appended.
    EffectNode partial;
    // Elements are appended as they are read, so the 1 before the bad "x" stays in the profile
    // after the throw.
    EXPECT_THROW(partial.from_json(json::parse(R"({"type":"noise_removal","profile":[1,"x"]})")),
                 json::type_error);
    EXPECT_EQ(partial.noise_removal.profile, std::vector<float>{1.0f});
}

TEST(EffectReadForms, ChainGroupInnerIsKeptRaw) {
    EffectNode n;
    // inner is kept as raw JSON, with unknown keys such as "odd" included.
    n.from_json(json::parse(R"({"type":"chain_group","name":"G","inner":{"nodes":[{"x":1}],"odd":[true]}})"));
    EXPECT_EQ(n.chain_group.inner, json::parse(R"({"nodes":[{"x":1}],"odd":[true]})"));
    // An array inner and a numeric name are skipped, keeping the earlier values.
    n.from_json(json::parse(R"({"type":"chain_group","inner":[1,2],"name":3})"));
    EXPECT_EQ(n.chain_group.name, "G");
    EXPECT_EQ(n.chain_group.inner, json::parse(R"({"nodes":[{"x":1}],"odd":[true]})"));
    ks::ChainGroupEffect g;
    // A fresh block given an array inner keeps its default, which is written as {}.
    g.from_json(json::parse(R"({"inner":[1,2]})"));
    json j = json::object();
    g.to_json(j);
    EXPECT_EQ(j.dump(), R"({"inner":{},"name":"","type":"chain_group"})");
    // An inner that code set to null is still written as an empty object.
    g.inner = nullptr;  // set by code: still written as an object
    j = json::object();
    g.to_json(j);
    EXPECT_EQ(j["inner"].dump(), "{}");
}

}  // namespace
