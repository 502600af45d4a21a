#pragma once
// The nodes of the studio bench_hub_nodes runs: node pairs 0..N/2-1, a sender and the receiver
// that plays it in each, named by UUIDs that say their role and pair. Other benchmarks name the
// same nodes in what they ask of the hub.

#include <cstdio>
#include <string>

#include "common/wire/hub_messages.h"

namespace ks::bench {

inline std::string studio_node_uuid(KSRole role, int pair) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", role == KSRole::SENDER ? 0x5e5e5e5eu : 0x7a7a7a7au,
                  pair);
    return text;
}

}  // namespace ks::bench
