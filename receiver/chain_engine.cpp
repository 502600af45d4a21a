/*
 * Compiles an effect chain's node graph into a fixed running plan and runs it on stereo blocks.
 * compile keeps only nodes on some path from kChainInput to kChainOutput, orders them, and maps
 * each step's inputs and each output edge onto slots of one preallocated work buffer; make_states
 * gives every node a processor state, reusing the previous plan's when the layout matches. process
 * reads only these compiled tables, so a plan whose compile failed refuses to run.
 */
#include "receiver/chain_engine.h"

#include <algorithm>
#include <map>
#include <set>

#include "dsp/dsp_math.h"

namespace ks {

namespace {

using Adjacency = std::map<std::string, std::vector<std::string>>;

// Every id reachable from `start` along `links`, `start` included.
std::set<std::string> reach(const std::string& start, const Adjacency& links) {
    std::set<std::string> seen{start};
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
        const std::string id = stack.back();
        stack.pop_back();
        auto it = links.find(id);
        if (it == links.end()) continue;
        for (const std::string& next : it->second)
            if (seen.insert(next).second) stack.push_back(next);
    }
    return seen;
}

const std::vector<std::string>& links_of(const Adjacency& links, const std::string& id) {
    // A static empty vector lets the returned reference outlive the call when the id has no links.
    static const std::vector<std::string> none;
    auto it = links.find(id);
    return it == links.end() ? none : it->second;
}

// Topological order of the active nodes, greatest id first among those ready together; empty
// with `ok` false when they hold a cycle.
std::vector<std::string> running_order(const std::set<std::string>& active, const Adjacency& successors,
                                       const Adjacency& predecessors, bool& ok) {
    std::map<std::string, int> in_degree;
    for (const std::string& id : active) {
        // The chain ends are not steps: they get no in-degree, and edges from the input are not
        // counted.
        if (id == kChainInput || id == kChainOutput) continue;
        int count = 0;
        for (const std::string& p : links_of(predecessors, id))
            if (p != kChainInput && active.count(p)) ++count;
        in_degree[id] = count;
    }
    std::vector<std::string> work;
    // work is a stack, so the last pushed, the greatest id, runs first; e.g. ready "a" and "b" run
    // as b, then a.
    for (const auto& [id, degree] : in_degree)  // ascending byte order
        if (degree == 0) work.push_back(id);
    std::vector<std::string> order;
    ok = !(work.empty() && !in_degree.empty());
    if (!ok) return order;
    while (!work.empty()) {
        std::string id = work.back();
        work.pop_back();
        for (const std::string& s : links_of(successors, id)) {
            if (s == kChainOutput || !active.count(s)) continue;
            auto entry = in_degree.find(s);
            if (entry != in_degree.end() && --entry->second == 0) work.push_back(s);
        }
        order.push_back(std::move(id));
    }
    // Nodes still holding in-degree sit on a cycle and never enter order; e.g. a and b feeding
    // each other beside a ready c yield order c with ok false.
    ok = order.size() == in_degree.size();
    return order;
}

void add_into(float* dst, const float* src, int frames) noexcept {
    for (int i = 0; i < frames; ++i) dst[i] += src[i];
}

}  // namespace

std::shared_ptr<ChainPlan> ChainPlan::build(EffectChain chain, uint32_t rate, uint32_t max_frames,
                                            const ChainPlan* previous) {
    std::shared_ptr<ChainPlan> plan(new ChainPlan());
    plan->chain_ = std::move(chain);
    plan->rate_ = rate;
    // Clamped to 1 so the work buffer is never empty; process rejects blocks larger than this.
    plan->max_frames_ = std::max<uint32_t>(max_frames, 1);
    plan->compile();
    plan->make_states(previous);
    return plan;
}

void ChainPlan::compile() {
    runnable_ = false;
    // With no edges the plan stays not runnable, and process returns false leaving the caller's
    // buffers untouched.
    if (chain_.edges.empty()) return;

    std::map<std::string, size_t> position;
    // With duplicate node ids the last index wins.
    for (size_t i = 0; i < chain_.nodes.size(); ++i) position[chain_.nodes[i].node_id] = i;
    Adjacency successors, predecessors;
    for (const EffectEdge& e : chain_.edges) {
        successors[e.from].push_back(e.to);
        predecessors[e.to].push_back(e.from);
    }
    const std::set<std::string> forward = reach(kChainInput, successors);
    if (!forward.count(kChainOutput)) return;
    const std::set<std::string> backward = reach(kChainOutput, predecessors);
    std::set<std::string> active;
    for (const std::string& id : forward)
        if (backward.count(id)) active.insert(id);

    bool ok = false;
    const std::vector<std::string> order = running_order(active, successors, predecessors, ok);
    if (!ok) return;

    std::map<std::string, int> step_of;
    for (const std::string& id : order) {
        auto pos = position.find(id);
        // Returning here leaves order_positions_ partly filled, but runnable_ stays false, so
        // process never reads it.
        if (pos == position.end()) return;  // an edge names a node that is not in the list
        step_of[id] = static_cast<int>(order_positions_.size());
        order_positions_.push_back(pos->second);
    }
    for (const std::string& id : order) {
        std::vector<int> inputs;
        for (const std::string& p : links_of(predecessors, id)) {
            if (p == kChainInput) {
                // kDry reads slots 0 and 1, the cleaned copy of the incoming block.
                inputs.push_back(kDry);
            } else if (auto s = step_of.find(p); s != step_of.end()) {
                inputs.push_back(s->second);
            }
        }
        step_inputs_.push_back(std::move(inputs));
    }
    for (const EffectEdge& e : chain_.edges) {
        if (e.to != kChainOutput || !forward.count(e.from)) continue;
        Output out;
        if (e.from == kChainInput) {
            out.from = kDry;
        } else if (auto s = step_of.find(e.from); s != step_of.end()) {
            out.from = s->second;
        } else {
            continue;
        }
        if (e.to_channel >= 0) {
            auto known = std::find(bus_channels_.begin(), bus_channels_.end(), e.to_channel);
            // A bus is the index of the channel among distinct to_channel values in edge order;
            // e.g. to_channels 5, 3, 5 give buses 0, 1, 0. Edges with a negative to_channel keep
            // Output's default bus.
            out.bus = static_cast<int>(known - bus_channels_.begin());
            if (known == bus_channels_.end()) bus_channels_.push_back(e.to_channel);
        }
        outputs_.push_back(out);
    }
    bus_base_ = left_of_step(order_positions_.size());
    // The buffer holds the dry pair, a pair per step from left_of_step, then one max_frames_ row
    // per bus.
    work_.assign((bus_base_ + bus_channels_.size()) * max_frames_, 0.0f);
    runnable_ = true;
}

void ChainPlan::make_states(const ChainPlan* previous) {
    const std::vector<EffectNode>& nodes = chain_.nodes;
    // States carry over only when the rate, the node count and every node's type match position by
    // position; otherwise all are made new.
    bool same_layout = previous != nullptr && previous->rate_ == rate_ && previous->chain_.nodes.size() == nodes.size();
    for (size_t i = 0; same_layout && i < nodes.size(); ++i)
        same_layout = previous->chain_.nodes[i].type == nodes[i].type;
    states_.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::shared_ptr<ProcessorState>& old = same_layout ? previous->states_[i] : nullptr;
        // A carried-over state is shared with the previous plan rather than copied.
        if (old && state_fits(*old, nodes[i], rate_))
            states_[i] = old;
        else
            states_[i] = std::make_shared<ProcessorState>(make_processor_state(nodes[i], rate_));
    }
}

bool ChainPlan::process(float* left, float* right, int frames, ChainTap* tap) noexcept {
    if (!runnable_ || frames <= 0 || static_cast<uint32_t>(frames) > max_frames_) return false;
    float* dry_l = buffer(0);
    float* dry_r = buffer(1);
    std::copy_n(left, frames, dry_l);
    std::copy_n(right, frames, dry_r);
    // Non-finite input samples are zeroed in the dry copy so they cannot spread through every
    // node.
    zero_non_finite(dry_l, frames);
    zero_non_finite(dry_r, frames);

    for (size_t step = 0; step < order_positions_.size(); ++step) {
        float* l = buffer(left_of_step(step));
        float* r = buffer(left_of_step(step) + 1);
        // Each step's pair is cleared and then summed from its inputs, which all ran earlier in
        // topological order.
        std::fill_n(l, frames, 0.0f);
        std::fill_n(r, frames, 0.0f);
        for (int from : step_inputs_[step]) {
            const size_t base = from == kDry ? 0 : left_of_step(static_cast<size_t>(from));
            add_into(l, buffer(base), frames);
            add_into(r, buffer(base + 1), frames);
        }
        const size_t pos = order_positions_[step];
        const EffectNode& node = chain_.nodes[pos];
        process_node(node, *states_[pos], l, r, frames);
        if (tap) tap->node_output(step, node, l, r, frames);
    }

    // The caller's block is overwritten with a fresh sum of the output edges.
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    for (size_t b = 0; b < bus_channels_.size(); ++b) std::fill_n(buffer(bus_base_ + b), frames, 0.0f);
    for (const Output& out : outputs_) {
        const size_t base = out.from == kDry ? 0 : left_of_step(static_cast<size_t>(out.from));
        const float* l = buffer(base);
        const float* r = buffer(base + 1);
        if (out.bus < 0) {
            add_into(left, l, frames);
            add_into(right, r, frames);
        } else {
            float* bus = buffer(bus_base_ + static_cast<size_t>(out.bus));
            // A bus is mono: left and right are added together, e.g. 0.25 and 0.5 give 0.75.
            for (int i = 0; i < frames; ++i) bus[i] += l[i] + r[i];
        }
    }
    // What a chain gives the mix is held like what the network gives it: parameters that make a
    // node overflow leave this chain's output loud or silent, never the mix not finite.
    bound_samples(left, frames);
    bound_samples(right, frames);
    for (size_t b = 0; b < bus_channels_.size(); ++b) bound_samples(buffer(bus_base_ + b), frames);
    return true;
}

}  // namespace ks
