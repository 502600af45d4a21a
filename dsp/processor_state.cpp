/*
 * Dispatches effect nodes to their processors: make_processor_state builds per-type memory at the
 * effective rate, state_fits decides whether that memory can serve a changed node, and
 * process_node runs the node's processor at the rate stored in the state. The memory sits in a
 * variant that with_memory unwraps, skipping the call when it holds another type. Hosted plug-in
 * nodes go through a process-wide hook instead.
 */
#include "dsp/processor_state.h"

#include <utility>

namespace ks {

AuRenderHook g_au_render_hook;

void set_au_render_hook(AuRenderHook hook) { g_au_render_hook = std::move(hook); }

namespace {

// Types whose records need sizing are prepared from the node and the already-effective rate; the
// plain envelope records start at their defaults, and any other type keeps nothing.
ProcessorMemory memory_for(const EffectNode& node, uint32_t rate) {
    switch (node.type) {
        case effect_type::compressor: return CompressorState{};
        case effect_type::dynamics: return DynamicsState{};
        case effect_type::noise_gate: return GateState{};
        case effect_type::de_esser: return DeEsserState{};
        case effect_type::hard_limiter: {
            LimiterState s;
            s.prepare(node.hard_limiter, rate);
            return s;
        }
        case effect_type::parametric_eq: {
            EqState s;
            s.prepare(node.parametric_eq);
            return s;
        }
        case effect_type::delay: {
            DelayState s;
            s.prepare(rate);
            return s;
        }
        case effect_type::reverb: {
            ReverbState s;
            s.prepare(rate);
            return s;
        }
        case effect_type::multiband_compressor: {
            MultibandState s;
            s.prepare(node.multiband);
            return s;
        }
        default: return std::monostate{};
    }
}

void render_au_host(const EffectNode& node, float* left, float* right, int frames, uint32_t rate) noexcept {
    if (!g_au_render_hook) return;
    // The hook's bool result is dropped. The catch is needed because this function is noexcept,
    // and an exception leaving it would terminate the program.
    try {
        (void)g_au_render_hook(node, left, right, frames, rate);
    } catch (...) {
        // A hosting layer's failure must not end the audio thread; the block goes on as it is.
    }
}

// Runs `fn(state)` when the memory holds a `State`.
template <typename State, typename Fn>
void with_memory(ProcessorState& s, Fn&& fn) noexcept {
    // get_if yields null when the variant holds a different type, so a mismatched state skips the
    // processor and leaves the block as it was.
    if (State* m = std::get_if<State>(&s.memory)) fn(*m);
}

}  // namespace

ProcessorState make_processor_state(const EffectNode& node, uint32_t rate) {
    // Storing the effective rate lets state_fits compare like with like: a state made at rate 0
    // fits a later request at 0 or at 48000.
    const uint32_t r = effective_rate(rate);
    return ProcessorState{node.type, r, memory_for(node, r)};
}

bool state_fits(const ProcessorState& state, const EffectNode& node, uint32_t rate) noexcept {
    // Type and rate are checked first; after that, only records that size memory from node
    // parameters need a content check. Reverb's lines depend on the rate alone, already matched,
    // so it only needs to have been prepared.
    if (state.type != node.type || state.rate != effective_rate(rate)) return false;
    const ProcessorMemory& m = state.memory;
    switch (node.type) {
        case effect_type::hard_limiter: {
            const auto* s = std::get_if<LimiterState>(&m);
            return s && s->fits(node.hard_limiter, state.rate);
        }
        case effect_type::parametric_eq: {
            const auto* s = std::get_if<EqState>(&m);
            return s && s->fits(node.parametric_eq);
        }
        case effect_type::delay: {
            const auto* s = std::get_if<DelayState>(&m);
            return s && s->fits(state.rate);
        }
        case effect_type::multiband_compressor: {
            const auto* s = std::get_if<MultibandState>(&m);
            return s && s->fits(node.multiband);
        }
        case effect_type::reverb: {
            const auto* s = std::get_if<ReverbState>(&m);
            return s && s->ready;
        }
        case effect_type::compressor: return std::holds_alternative<CompressorState>(m);
        case effect_type::dynamics: return std::holds_alternative<DynamicsState>(m);
        case effect_type::noise_gate: return std::holds_alternative<GateState>(m);
        case effect_type::de_esser: return std::holds_alternative<DeEsserState>(m);
        default: return true;  // keeps nothing
    }
}

void process_node(const EffectNode& node, ProcessorState& state, float* left, float* right, int frames) noexcept {
    // A bypassed node returns before its processor runs, so its envelopes and delay lines stay as
    // they were instead of advancing.
    if (node.bypassed) return;
    // The stored rate, not one passed in, drives every processor, matching what the memory was
    // sized for.
    const uint32_t rate = state.rate;
    switch (node.type) {
        case effect_type::gain: return process_gain(node.gain.gain_db, left, right, frames);
        case effect_type::pan: return process_pan(node.pan.pan, left, right, frames);
        case effect_type::mono: return process_mono(node.mono.amount, left, right, frames);
        case effect_type::saturator: return process_saturator(node.saturator, left, right, frames);
        case effect_type::de_click: return process_de_click(node.de_click, left, right, frames);
        case effect_type::au_host: return render_au_host(node, left, right, frames, rate);
        case effect_type::hard_limiter:
            return with_memory<LimiterState>(
                state, [&](auto& s) { process_limiter(node.hard_limiter, left, right, frames, rate, s); });
        case effect_type::compressor:
            return with_memory<CompressorState>(
                state, [&](auto& s) { process_compressor(node.compressor, left, right, frames, rate, s); });
        case effect_type::parametric_eq:
            return with_memory<EqState>(
                state, [&](auto& s) { process_parametric_eq(node.parametric_eq, left, right, frames, rate, s); });
        case effect_type::noise_gate:
            return with_memory<GateState>(
                state, [&](auto& s) { process_noise_gate(node.noise_gate, left, right, frames, rate, s); });
        case effect_type::de_esser:
            return with_memory<DeEsserState>(
                state, [&](auto& s) { process_de_esser(node.de_esser, left, right, frames, rate, s); });
        case effect_type::delay:
            return with_memory<DelayState>(
                state, [&](auto& s) { process_delay(node.delay, left, right, frames, rate, s); });
        case effect_type::reverb:
            return with_memory<ReverbState>(
                state, [&](auto& s) { process_reverb(node.reverb, left, right, frames, rate, s); });
        case effect_type::dynamics:
            return with_memory<DynamicsState>(
                state, [&](auto& s) { process_dynamics(node.dynamics, left, right, frames, rate, s); });
        case effect_type::multiband_compressor:
            return with_memory<MultibandState>(
                state, [&](auto& s) { process_multiband(node.multiband, left, right, frames, rate, s); });
        default: return;  // patch point, chain group, normalize, noise removal, none: pass through
    }
}

}  // namespace ks
