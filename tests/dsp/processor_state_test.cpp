// The per-node entry point: states made for a node, what fits without new memory, processing
// that never allocates, non-finite input, bypass, the plug-in hook.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "dsp/processor_state.h"
#include "tests/dsp/dsp_test_util.h"
#include "tests/support/allocation_counter/allocation_counter.h"

namespace ks {
namespace {

using test::kRate;
using test::Stereo;

EffectNode node_of(uint8_t type) {
    EffectNode n;
    // Naming the node after its type lets failure messages name the type.
    n.node_id = effect_type_name(type);
    n.type = type;
    return n;
}

// Every type with a processor, set so that it changes the audio.
std::vector<EffectNode> audible_nodes() {
    std::vector<EffectNode> nodes;
    // The node for type t sits at index t - 1, which later tests rely on when they pick nodes with
    // audible_nodes()[type - 1].
    for (uint8_t t = 1; t <= effect_type::last; ++t) nodes.push_back(node_of(t));
    // Every node gets the settings for every processor, so one loop covers all types. A de-esser
    // threshold of -60 dB and a zero look-ahead make those processors act on plain noise at once.
    for (auto& n : nodes) {
        n.gain.gain_db = -6.0f;
        n.pan.pan = 0.5f;
        n.compressor.threshold_db = -30.0f;
        n.parametric_eq.bands[0].gain_db = 6.0f;
        n.noise_gate.threshold_db = -10.0f;
        n.de_esser.threshold_db = -60.0f;
        n.delay.time_ms = 1.0f;
        n.delay.mix = 0.5f;
        n.reverb.pre_delay_ms = 0.0f;
        n.dynamics.points = {{-60, -40}, {0, -10}};
        n.multiband.bands[1].threshold_db = -40.0f;
        n.hard_limiter.threshold_db = -12.0f;
        n.hard_limiter.lookahead_ms = 0.0f;
        n.mono.amount = 1.0f;
    }
    return nodes;
}

// Types listed here must leave the block exactly as it came in. au_host is among them because
// these tests run with no render hook set.
bool has_processor(uint8_t type) {
    switch (type) {
        case effect_type::patch_point:
        case effect_type::chain_group:
        case effect_type::au_host:  // no hook installed
        case effect_type::normalize:
        case effect_type::noise_removal: return false;
        default: return true;
    }
}

TEST(ProcessorState, EveryTypeRunsThroughTheEntryPoint) {
    const Stereo in = test::noise(4800, 0.9f);
    for (const EffectNode& node : audible_nodes()) {
        ProcessorState state = make_processor_state(node, kRate);
        Stereo b = in;
        // A lone full-scale sample gives de-click something to change, since plain noise may hold
        // no click.
        if (node.type == effect_type::de_click) b.l[100] = 1.0f;  // something to repair
        const Stereo before = b;
        process_node(node, state, b.l.data(), b.r.data(), b.frames());
        // Audio must change when the type has a processor and must stay unchanged when it has
        // none.
        EXPECT_EQ(b.l != before.l || b.r != before.r, has_processor(node.type)) << node.node_id;

        EffectNode bypassed = node;
        bypassed.bypassed = true;
        Stereo c = before;
        // The bypassed run reuses the state the first pass has already used, and it must still
        // leave the block untouched.
        process_node(bypassed, state, c.l.data(), c.r.data(), c.frames());
        EXPECT_EQ(c.l, before.l) << node.node_id << " bypassed";
    }
}

TEST(ProcessorState, ProcessingAllocatesNothing) {
    const std::vector<EffectNode> nodes = audible_nodes();
    std::vector<ProcessorState> states;
    // All states are made before the counter starts, so only process_node calls are counted. Three
    // blocks of 960 frames go through every node.
    for (const auto& n : nodes) states.push_back(make_processor_state(n, kRate));
    Stereo b = test::noise(960, 0.9f);
    test::AllocationCount count;
    for (int block = 0; block < 3; ++block)
        for (size_t i = 0; i < nodes.size(); ++i) process_node(nodes[i], states[i], b.l.data(), b.r.data(), b.frames());
    EXPECT_EQ(count.value(), 0u);
}

TEST(ProcessorState, NonFiniteInputLeavesEveryStateFinite) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (const EffectNode& node : audible_nodes()) {
        if (!has_processor(node.type)) continue;
        ProcessorState state = make_processor_state(node, kRate);
        Stereo b = test::noise(2400, 0.5f);
        // Puts NaN, +inf and -inf at frames 500, 507 and 514 on the left and at 900, 907 and 914
        // on the right.
        for (int i = 0; i < 3; ++i) {
            b.l[500 + i * 7] = bad[i];
            b.r[900 + i * 7] = bad[i];
        }
        process_node(node, state, b.l.data(), b.r.data(), b.frames());
        // Stateless processors pass a bad sample on; what has memory must recover at once.
        Stereo after = test::noise(2400, 0.5f, 7);
        process_node(node, state, after.l.data(), after.r.data(), after.frames());
        for (int i = 0; i < after.frames(); ++i) {
            ASSERT_TRUE(std::isfinite(after.l[i]) && std::isfinite(after.r[i])) << node.node_id << " frame " << i;
        }
    }
}

TEST(ProcessorState, NonFiniteSamplesEnterFiltersAsSilence) {
    // The EQ, de-esser, delay, reverb, multiband and dynamics turn NaN into 0 before filtering,
    // so the block itself stays finite.
    for (uint8_t type : {effect_type::parametric_eq, effect_type::de_esser, effect_type::delay, effect_type::reverb,
                         effect_type::multiband_compressor, effect_type::compressor, effect_type::hard_limiter,
                         effect_type::noise_gate, effect_type::dynamics, effect_type::de_click}) {
        // Relies on audible_nodes putting type t at index t - 1.
        EffectNode node = audible_nodes()[type - 1];
        ProcessorState state = make_processor_state(node, kRate);
        Stereo b = test::noise(1000, 0.5f);
        b.l[10] = std::numeric_limits<float>::quiet_NaN();
        b.r[20] = std::numeric_limits<float>::infinity();
        process_node(node, state, b.l.data(), b.r.data(), b.frames());
        for (int i = 0; i < b.frames(); ++i)
            ASSERT_TRUE(std::isfinite(b.l[i]) && std::isfinite(b.r[i])) << node.node_id << " frame " << i;
    }
}

TEST(ProcessorState, FitsWhileOnlyValuesChange) {
    struct Case {
        const char* name;
        uint8_t type;
        void (*change)(EffectNode&);
        uint32_t rate;
        bool fits;
    };
    // A state made at kRate is checked against the changed node at each case's rate. Changing only
    // values fits, while a new rate or type, a longer look-ahead, more EQ bands or more crossovers
    // does not.
    const Case cases[] = {
        {"compressor values", effect_type::compressor, [](EffectNode& n) { n.compressor.ratio = 10; }, kRate, true},
        {"other rate", effect_type::compressor, [](EffectNode&) {}, 44100, false},
        {"other type", effect_type::compressor, [](EffectNode& n) { n.type = effect_type::dynamics; }, kRate, false},
        {"gain values", effect_type::gain, [](EffectNode& n) { n.gain.gain_db = 3; }, kRate, true},
        {"shorter look-ahead", effect_type::hard_limiter, [](EffectNode& n) { n.hard_limiter.lookahead_ms = 2; },
         kRate, true},
        {"longer look-ahead", effect_type::hard_limiter, [](EffectNode& n) { n.hard_limiter.lookahead_ms = 20; },
         kRate, false},
        {"EQ band values", effect_type::parametric_eq,
         [](EffectNode& n) { n.parametric_eq.bands[2] = {eq_band_type::high_shelf, 5000, 3, 1}; }, kRate, true},
        {"more EQ bands", effect_type::parametric_eq, [](EffectNode& n) { n.parametric_eq.bands.resize(6); }, kRate,
         false},
        {"delay time", effect_type::delay, [](EffectNode& n) { n.delay.time_ms = 1900; }, kRate, true},
        {"reverb room", effect_type::reverb, [](EffectNode& n) { n.reverb.room_size = 0.9f; }, kRate, true},
        {"fewer crossovers", effect_type::multiband_compressor,
         [](EffectNode& n) {
             n.multiband.crossover_hz = {500};
             n.multiband.bands.resize(2);
         },
         kRate, true},
        {"more crossovers", effect_type::multiband_compressor,
         [](EffectNode& n) {
             n.multiband.crossover_hz.push_back(15000);
             n.multiband.bands.resize(5);
         },
         kRate, false},
    };
    for (const auto& c : cases) {
        EffectNode node = node_of(c.type);
        // The unchanged node must fit its own state first, so a false result in a case comes from
        // the change alone.
        const ProcessorState state = make_processor_state(node, kRate);
        EXPECT_TRUE(state_fits(state, node, kRate)) << c.name;
        c.change(node);
        EXPECT_EQ(state_fits(state, node, c.rate), c.fits) << c.name;
    }
}

TEST(ProcessorState, StateOfAnotherTypeLeavesTheBlock) {
    const EffectNode delay = audible_nodes()[effect_type::delay - 1];
    ProcessorState reverb_state = make_processor_state(node_of(effect_type::reverb), kRate);
    Stereo b = test::noise(100, 0.5f);
    const Stereo in = b;
    // A delay node given a reverb state must leave the block unchanged rather than read the state
    // as the wrong kind.
    process_node(delay, reverb_state, b.l.data(), b.r.data(), b.frames());
    EXPECT_EQ(b.l, in.l);
}

TEST(ProcessorState, RateZeroCountsAs48000) {
    EXPECT_EQ(make_processor_state(node_of(effect_type::delay), 0).rate, 48000u);
}

TEST(ProcessorState, PluginHookRendersHostedNodesAndItsExceptionsStayInside) {
    EffectNode node = node_of(effect_type::au_host);
    // The state is made at 44100, and the hook must see that same rate.
    ProcessorState state = make_processor_state(node, 44100);
    int calls = 0;
    set_au_render_hook([&](const EffectNode& n, float* l, float* r, int frames, uint32_t rate) {
        ++calls;
        EXPECT_EQ(n.type, effect_type::au_host);
        EXPECT_EQ(rate, 44100u);
        for (int i = 0; i < frames; ++i) l[i] = r[i] = 0.25f;
        // The hook writes 0.25 into both channels and returns true. The test then expects exactly
        // one call and 0.25 in the block.
        return true;
    });
    Stereo b(8, 1.0f);
    process_node(node, state, b.l.data(), b.r.data(), b.frames());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.l[7], 0.25f);

    set_au_render_hook([](const EffectNode&, float*, float*, int, uint32_t) -> bool {
        throw std::runtime_error("plug-in failed");
    });
    // The exception thrown by this hook must not leave process_node, or the test would end here.
    process_node(node, state, b.l.data(), b.r.data(), b.frames());
    // With the hook cleared, au_host passes audio unchanged again, so the 1.0 input survives.
    set_au_render_hook({});
    Stereo c(8, 1.0f);
    process_node(node, state, c.l.data(), c.r.data(), c.frames());
    EXPECT_EQ(c.l[0], 1.0f);
}

}  // namespace
}  // namespace ks
