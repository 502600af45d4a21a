#pragma once
// The effect chain of one placement of a source, as the mix engine sees it: the chain as the hub
// sent it. Running it belongs to the chain engine; until a chain can be run, `process` leaves the
// block as it came (the placement plays its dry signal).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/effect_chain.h"

namespace ks {

// An extra mono output of a chain run, bound for one output channel.
struct ChannelBus {
    int channel = -1;
    std::vector<float> samples;
};

// Receives each effect node's output during a chain run (node id, left, right, frames).
using EffectTapFn = std::function<void(const std::string&, const float*, const float*, int)>;

struct ChannelChain {
    EffectChain chain;

    // True when the chain has at least one effect node to run.
    bool has_nodes() const { return !chain.nodes.empty(); }

    // Runs the chain in place on one block; extra outputs go to `buses` (emptied first). False
    // when the chain cannot run; the caller then silences the placement.
    bool process(float* /*left*/, float* /*right*/, int /*frames*/, uint32_t /*rate*/, const EffectTapFn& /*tap*/,
                 std::vector<ChannelBus>* buses) {
        if (buses) buses->clear();
        return true;
    }
};

}  // namespace ks
