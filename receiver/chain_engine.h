#pragma once
// Runs an effect chain (a graph of effect nodes between "__sender__" and "__receiver__") on one
// placement of one source. A chain is compiled once, on a control thread, into a ChainPlan: the
// nodes that take part and their order, each node's inputs, the outputs, the work buffers and one
// processor state per node. The render thread then only runs the plan: no allocation, no lock.
//
//     // control thread, when the hub sends a chain (reusing the old plan's states where allowed):
//     std::shared_ptr<ks::ChainPlan> plan = ks::ChainPlan::build(chain, rate, max_frames, old.get());
//     // render thread, every block:
//     if (!plan->process(left, right, frames, tap)) silence();   // the chain cannot run
//     for (size_t b = 0; b < plan->bus_count(); ++b) mix_into(plan->bus_channel(b), plan->bus_samples(b));
//
// Graph rules. Only nodes reachable from "__sender__" that also reach "__receiver__" run. Each
// runs on the sum of its predecessors' outputs ("__sender__" gives the dry input; edges from nodes
// that do not run add nothing). The order is topological; among nodes ready at the same time the
// one with the greatest id (byte order) runs first, then the nodes it makes ready. Edges into
// "__receiver__" with an output channel feed a mono bus of that channel (left + right) instead of
// the main output. Duplicate node ids resolve to the last node with the id; duplicate edges add
// their source twice. A chain cannot run when it has no edges, when "__receiver__" cannot be
// reached, when the running nodes form a cycle (also one through "__receiver__"), or when an
// edge on a running path names a node that is not in the list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/processor_state.h"
#include "effects/effect_chain.h"

namespace ks {

// Receives each running node's output, in processing order, on the render thread.
class ChainTap {
public:
    virtual ~ChainTap() = default;
    // `step` counts the running nodes from 0 in processing order; the buffers hold `frames`
    // samples and are valid only during the call.
    virtual void node_output(size_t step, const EffectNode& node, const float* left, const float* right,
                             int frames) noexcept = 0;
};

class ChainPlan {
public:
    // Compiles `chain` for blocks of up to `max_frames` at `rate`. With `previous` (the plan this
    // one replaces), node states carry over when the node count and the type at every position
    // are unchanged and the state fits the node's new parameters; otherwise they start fresh.
    static std::shared_ptr<ChainPlan> build(EffectChain chain, uint32_t rate, uint32_t max_frames,
                                            const ChainPlan* previous = nullptr);

    ChainPlan(const ChainPlan&) = delete;
    ChainPlan& operator=(const ChainPlan&) = delete;

    const EffectChain& chain() const { return chain_; }
    bool has_nodes() const { return !chain_.nodes.empty(); }
    // False when the graph cannot run; `process` then always returns false.
    bool runnable() const { return runnable_; }
    uint32_t max_frames() const { return max_frames_; }
    uint32_t rate() const { return rate_; }

    // The running nodes in processing order (indices into chain().nodes).
    const std::vector<size_t>& order() const { return order_positions_; }
    // The processor state of the node at `position` of the node list.
    const ProcessorState* state_at(size_t position) const {
        return position < states_.size() ? states_[position].get() : nullptr;
    }

    // Render thread: runs the chain in place on `frames` (<= max_frames) samples of each side.
    // True with the main output in `left`/`right` and the buses filled, every output sample finite
    // and within kMaxSampleLevel (dsp/dsp_math.h); false (the chain cannot run) with both buffers
    // unchanged. `tap` may be null.
    bool process(float* left, float* right, int frames, ChainTap* tap) noexcept;

    // The extra mono outputs of the last successful `process`, one per output channel, in the
    // order their first edge stands in the edge list.
    size_t bus_count() const { return bus_channels_.size(); }
    int bus_channel(size_t bus) const { return bus_channels_[bus]; }
    const float* bus_samples(size_t bus) const { return buffer(bus_base_ + bus); }

private:
    ChainPlan() = default;

    // Where a signal comes from: the dry input, or the output of a running node (its step).
    static constexpr int kDry = -1;
    struct Output {
        int from;        // kDry or a step
        int bus = -1;    // -1: the main output, else a bus index
    };

    void compile();
    void make_states(const ChainPlan* previous);
    float* buffer(size_t index) { return work_.data() + index * max_frames_; }
    const float* buffer(size_t index) const { return work_.data() + index * max_frames_; }
    // Buffer indices: 0 and 1 the dry input, then two per step, then one per bus.
    static size_t left_of_step(size_t step) { return 2 + 2 * step; }

    EffectChain chain_;
    uint32_t rate_ = 0;
    uint32_t max_frames_ = 0;
    bool runnable_ = false;
    std::vector<size_t> order_positions_;
    std::vector<std::vector<int>> step_inputs_;  // per step: kDry or earlier steps, in edge order
    std::vector<Output> outputs_;                // edges into "__receiver__", in edge order
    std::vector<int> bus_channels_;
    size_t bus_base_ = 0;
    std::vector<float> work_;
    std::vector<std::shared_ptr<ProcessorState>> states_;  // per node position
};

}  // namespace ks
