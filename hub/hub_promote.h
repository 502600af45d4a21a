#pragma once
// Promotion: the operator makes this hub the pinned leader ("/api/promote" calls it).

#include <cstdint>

namespace ks {

class HubConfig;
class HubHA;

struct PromoteResult {
    uint32_t new_config_gen = 0;  // the configuration's generation after the promotion
    uint32_t peer_max = 0;        // the highest generation a peer announced, 0 without peers
};

// Raises the configuration's generation to ten above the highest one this hub knows of (its own
// and its peers'), stopping at the largest u32 rather than wrapping; hands it to the election
// state, pins this hub there (it leads at once, however short a time it has listened since its
// start) and in the store, and saves the file (a failed save leaves the file
// older but changes nothing else). Each promotion raises the generation by at least ten again
// until the counter is full.
PromoteResult promote_hub(HubHA& ha, HubConfig& config);

}  // namespace ks
