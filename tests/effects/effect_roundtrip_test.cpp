// Chains survive writing and reading (as a JSON value and as text) unchanged; the non-throwing
// readers turn a wrongly typed value into a refusal with a message.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "effects/effect_chain.h"

namespace {

using ks::EffectChain;
using ks::EffectNode;
using nlohmann::json;

// Each seed fixes the whole draw sequence of the mt19937, so a failing seed reported by
// SCOPED_TRACE reproduces the same chain.
class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}

    // Both ends are inclusive, so range(0, 1) yields 0 or 1 and coin() is fair.
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool coin() { return range(0, 1) == 1; }

    // Any finite float, often an ordinary one.
    float f() {
        // Cases 2 and 3 both fall to the default, so half the draws are raw bit patterns, a
        // quarter are whole numbers in -200..200 and a quarter are uniform reals in [-100, 100).
        switch (range(0, 3)) {
            case 0: return static_cast<float>(range(-200, 200));
            case 1: return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng_);
            default:
                for (;;) {
                    // Random 32 bits read as a float reach subnormals, huge magnitudes and
                    // negative zero; redrawing until finite drops NaN and the infinities, since a
                    // NaN never compares equal after a round trip.
                    float v = std::bit_cast<float>(static_cast<uint32_t>(rng_()));
                    if (std::isfinite(v)) return v;
                }
        }
    }
    double d() {
        for (;;) {
            // mt19937 gives 32 bits per call, so two calls fill the 64 bits. When finite, half the
            // time the raw value is kept and otherwise it is replaced by a quarter step in
            // -1250..1250, e.g. range giving -4999 yields -1249.75.
            double v = std::bit_cast<double>((static_cast<uint64_t>(rng_()) << 32) | rng_());
            if (std::isfinite(v)) return coin() ? v : range(-5000, 5000) / 4.0;
        }
    }
    uint32_t u32() { return static_cast<uint32_t>(rng_()); }

    // The pieces mix quotes, a backslash, a newline, a control byte and multi-byte UTF-8 so the
    // writer's escaping is exercised. With allow_empty false the result has 1 to 6 pieces.
    std::string s(bool allow_empty = true) {
        static const char* const pieces[] = {"a", "Z", "9", "_", "-", " ", "\"", "\\", "\n",
                                             "\x01", "é", "→", "__sender__", "{}"};
        std::string out;
        int n = range(allow_empty ? 0 : 1, 6);
        for (int i = 0; i < n; ++i) out += pieces[range(0, std::size(pieces) - 1)];
        return out;
    }

    json value(int depth) {
        // Arrays and objects (cases 5 and 6) are only possible while depth > 0, so the recursion
        // always ends in scalars. Case 4 stores a float widened to double.
        switch (range(0, depth > 0 ? 6 : 4)) {
            case 0: return nullptr;
            case 1: return coin();
            case 2: return range(-1000, 1000);
            case 3: return s();
            case 4: return static_cast<double>(f());
            case 5: {
                json a = json::array();
                for (int i = range(0, 3); i > 0; --i) a.push_back(value(depth - 1));
                return a;
            }
            default: return object(depth - 1);
        }
    }
    json object(int depth) {
        json o = json::object();
        // Keys are never empty; a repeated key overwrites its earlier value, so an object can hold
        // fewer members than were drawn.
        for (int i = range(0, 3); i > 0; --i) o[s(false)] = value(depth);
        return o;
    }

    // Common fields are always filled, but only the parameter block matching the drawn type is
    // set. Every other block keeps its default.
    EffectNode node() {
        EffectNode n;
        n.node_id = s();
        n.bypassed = coin();
        n.pos_x = d();
        n.pos_y = d();
        if (coin()) n.pending_sender_uuid = s(false);
        if (coin()) n.pending_receiver_uuid = s(false);
        if (coin()) n.pending_prev_node_id = s(false);
        if (coin()) n.pending_next_node_id = s(false);
        // The draw covers every type id from 0 through last inclusive. Ids without a case below
        // get no parameters.
        n.type = static_cast<uint8_t>(range(0, ks::effect_type::last));
        switch (n.type) {
            case ks::effect_type::gain: n.gain.gain_db = f(); break;
            case ks::effect_type::pan: n.pan.pan = f(); break;
            case ks::effect_type::hard_limiter:
                n.hard_limiter = {f(), f(), f(), f(), coin()};
                break;
            case ks::effect_type::compressor: n.compressor = {f(), f(), f(), f(), f(), f()}; break;
            case ks::effect_type::parametric_eq:
                for (auto& b : n.parametric_eq.bands)
                    b = {static_cast<uint8_t>(range(1, 5)), f(), f(), f()};
                break;
            case ks::effect_type::noise_gate: n.noise_gate = {f(), f(), f(), f(), f()}; break;
            case ks::effect_type::de_esser: n.de_esser = {f(), f(), f(), f()}; break;
            case ks::effect_type::delay: n.delay = {f(), f(), f(), coin()}; break;
            case ks::effect_type::reverb: n.reverb = {f(), f(), f(), f(), f()}; break;
            case ks::effect_type::saturator: n.saturator = {f(), f(), f()}; break;
            case ks::effect_type::patch_point: n.patch_point.label = s(); break;
            case ks::effect_type::chain_group:
                n.chain_group.name = s();
                n.chain_group.inner = object(2);
                break;
            case ks::effect_type::dynamics: {
                auto& d = n.dynamics;
                d.points.clear();
                // Between 2 and 6 points are drawn, then sorted ascending by input level;
                // stable_sort keeps equal inputs in draw order.
                for (int i = range(2, 6); i > 0; --i) d.points.push_back({f(), f()});
                std::stable_sort(d.points.begin(), d.points.end(),
                                 [](const auto& a, const auto& b) { return a.in < b.in; });
                d.attack_ms = f();
                d.release_ms = f();
                d.makeup_gain_db = f();
                d.ld_attack_ms = f();
                d.ld_release_ms = f();
                d.lookahead_ms = f();
                d.peak_detect = coin();
                break;
            }
            case ks::effect_type::multiband_compressor: {
                auto& m = n.multiband;
                m.crossover_hz.clear();
                for (int i = range(0, 6); i > 0; --i) m.crossover_hz.push_back(f());
                m.bands.clear();
                // The loop runs crossover count plus one times, so 3 crossover frequencies give 4
                // bands and none gives a single band.
                for (size_t i = 0; i <= m.crossover_hz.size(); ++i)
                    m.bands.push_back({f(), f(), f(), f(), f(), coin(), coin()});
                m.output_gain_db = f();
                m.limiter_on = coin();
                m.limiter_db = f();
                m.limiter_release_ms = f();
                break;
            }
            case ks::effect_type::au_host: {
                auto& a = n.au_host;
                a.au_type = u32();
                a.au_subtype = u32();
                a.au_manufacturer = u32();
                a.name = s();
                a.state_b64 = s();
                for (int i = range(0, 4); i > 0; --i) a.params.push_back({s(), f()});
                break;
            }
            case ks::effect_type::normalize: n.normalize = {f(), coin()}; break;
            case ks::effect_type::de_click: n.de_click = {f(), f()}; break;
            case ks::effect_type::noise_removal: {
                auto& r = n.noise_removal;
                for (int i = range(0, 20); i > 0; --i) r.profile.push_back(f());
                // Reinterpreting a full 32-bit draw as int32_t lets negative FFT sizes appear too.
                r.profile_fft = static_cast<int32_t>(u32());
                r.amount = f();
                r.reduce_db = f();
                r.profile_name = s();
                break;
            }
            case ks::effect_type::mono: n.mono.amount = f(); break;
            default: break;
        }
        return n;
    }

    EffectChain chain() {
        EffectChain c;
        for (int i = range(0, 8); i > 0; --i) c.nodes.push_back(node());
        for (int i = range(0, 10); i > 0; --i) {
            // Half the edges get -1, a quarter a channel in 0..63, and a quarter any non-negative
            // int32 (the shift clears the top bit).
            int32_t ch = coin() ? -1 : (coin() ? range(0, 63) : static_cast<int32_t>(u32() >> 1));
            // The endpoint strings are random and need not name any node in the chain.
            c.edges.push_back({s(false), s(false), ch});
        }
        return c;
    }

private:
    std::mt19937 rng_;
};

// Each of 400 chains must survive three paths: value to struct, text to struct, and struct back to
// byte-identical text.
TEST(EffectRoundTrip, RandomChainsReadBackEqual) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(seed);
        Gen gen(seed);
        const EffectChain chain = gen.chain();
        json j;
        chain.to_json(j);

        EffectChain from_value;
        ASSERT_TRUE(from_value.from_json(j));
        EXPECT_EQ(from_value, chain);

        // Through text, as the hub's file and datagrams carry it.
        const std::string text = j.dump();
        EffectChain from_text;
        std::string error;
        // The non-throwing reader reports failure through error, which is streamed into the
        // assertion message.
        ASSERT_TRUE(ks::parse_effect_chain(json::parse(text), from_text, error)) << error;
        EXPECT_EQ(from_text, chain);

        json again;
        from_text.to_json(again);
        // Equal dumps show the writer is deterministic and every value, including raw-bit floats,
        // survives printing and parsing exactly.
        EXPECT_EQ(again.dump(), text);
    }
}

TEST(EffectRoundTrip, EveryTypeAppearsInTheRandomChains) {
    // One flag per type id, indexed directly by n.type. This guards that 400 seeds are enough for
    // the round-trip test to cover every type.
    std::vector<bool> seen(ks::effect_type::last + 1);
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        Gen gen(seed);
        for (const auto& n : gen.chain().nodes) seen[n.type] = true;
    }
    for (size_t t = 0; t < seen.size(); ++t) EXPECT_TRUE(seen[t]) << t;
}

// A node holds several type blocks at once regardless of type. Changing the copy's JSON and vector
// must not reach the original, so neither is shared.
TEST(EffectRoundTrip, CopiesAreDeep) {
    EffectNode a;
    a.type = ks::effect_type::chain_group;
    a.chain_group.inner = json{{"nodes", json::array({json{{"node_id", "x"}}})}};
    a.noise_removal.profile = {1.0f, 2.0f};
    EffectNode b = a;
    b.chain_group.inner["nodes"][0]["node_id"] = "y";
    b.noise_removal.profile[0] = 9.0f;
    EXPECT_EQ(a.chain_group.inner["nodes"][0]["node_id"], "x");
    EXPECT_EQ(a.noise_removal.profile[0], 1.0f);
}

// ---- refusals instead of exceptions ----

TEST(EffectRoundTrip, ParseChainRefusesWronglyTypedParameters) {
    // Every refused input must leave target equal to before, including its "old" node, so a failed
    // read never half-replaces a chain.
    EffectChain target;
    target.nodes.resize(1);
    target.nodes[0].node_id = "old";
    const EffectChain before = target;
    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {R"({"nodes":[{"node_id":"a","type":"compressor","ratio":"4"}],"edges":[]})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"([{"node_id":"a"},{"node_id":"b","bypassed":"yes"}])",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"nodes":[{"type":"au_host","params":[null]}]})", "[json.exception.type_error.306] cannot use value() with null"},
        {"42", "effect chain must be an array or an object, not number"},
        {"null", "effect chain must be an array or an object, not null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string error;
        EXPECT_FALSE(ks::parse_effect_chain(json::parse(c.input), target, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(target, before);
    }
    std::string error;
    // A valid input then replaces the chain. The array form lists no edges, yet the chain ends
    // with two.
    ASSERT_TRUE(ks::parse_effect_chain(json::parse(R"([{"node_id":"n","type":"gain"}])"), target, error));
    ASSERT_EQ(target.nodes.size(), 1u);
    EXPECT_EQ(target.nodes[0].node_id, "n");
    EXPECT_EQ(target.edges.size(), 2u);
}

// Unlike parse_effect_chain, from_json fills the chain as it reads. A type error in the second
// node (rms given as a number) throws after the first node was already appended.
TEST(EffectRoundTrip, ThrowingReaderLeavesAPartialChain) {
    EffectChain c;
    EXPECT_THROW(c.from_json(json::parse(R"([{"node_id":"a"},{"node_id":"b","type":"normalize","rms":0}])")),
                 json::type_error);
    ASSERT_EQ(c.nodes.size(), 1u);
    EXPECT_EQ(c.nodes[0].node_id, "a");
}

// A value that is not an object is accepted, and the node is reset to defaults, discarding "old".
TEST(EffectRoundTrip, ParseNodeOfAnotherKindGivesDefaults) {
    EffectNode n;
    n.node_id = "old";
    std::string error;
    ASSERT_TRUE(ks::parse_effect_node(json(5), n, error));
    EXPECT_EQ(n, EffectNode());
}

}  // namespace
