#pragma once
// One entry point per effect node: the memory a node's processor keeps between blocks, made for a
// node at a sample rate, and the call that runs the node on a stereo block.
//
//     // control thread (allocates):
//     ks::ProcessorState state = ks::make_processor_state(node, rate);
//     // audio thread, every block (never allocates, never throws):
//     ks::process_node(node, state, left, right, frames);
//
// Audio is planar stereo: two float buffers of `frames` samples, rewritten in place.
//
// The node's parameters are read at every call, so a change of values only needs the new node:
// keep the state while `state_fits(state, node, rate)` holds (same type and rate, room enough
// for its look-ahead, bands and crossovers), and otherwise make a new state on the control thread
// and swap it in. Envelopes, filter histories and delay lines carry over as long as the state is
// kept.

#include <cstdint>
#include <functional>
#include <variant>

#include "dsp/dsp_math.h"
#include "dsp/dynamics.h"
#include "dsp/multiband.h"
#include "dsp/reverb.h"
#include "dsp/tone_processors.h"
#include "effects/effect_chain.h"

namespace ks {

using ProcessorMemory = std::variant<std::monostate, CompressorState, DynamicsState, GateState, LimiterState,
                                     DeEsserState, EqState, DelayState, ReverbState, MultibandState>;

struct ProcessorState {
    uint8_t type = effect_type::none;  // the node type it was made for
    uint32_t rate = kFallbackRate;
    ProcessorMemory memory;  // monostate for the types that keep nothing
};

// Control thread. A rate of 0 counts as 48000 Hz.
ProcessorState make_processor_state(const EffectNode& node, uint32_t rate);

// True when `state` can run `node` at `rate` without new memory.
bool state_fits(const ProcessorState& state, const EffectNode& node, uint32_t rate) noexcept;

// Runs the processor of the node's type on the block at the state's rate. A bypassed node, a
// type without a processor, and a state made for another type leave the block unchanged (the
// stateless processors run whatever state they are given).
void process_node(const EffectNode& node, ProcessorState& state, float* left, float* right, int frames) noexcept;

// Renders hosted plug-in nodes (type "au_host") when set; its result is not used. Set it before
// any audio thread starts and never while audio runs: it is read without synchronisation. An
// exception from the hook is swallowed and the block passes as the hook left it.
using AuRenderHook = std::function<bool(const EffectNode&, float*, float*, int, uint32_t)>;
extern AuRenderHook g_au_render_hook;
void set_au_render_hook(AuRenderHook hook);

}  // namespace ks
