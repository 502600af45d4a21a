#pragma once
// Promotion: the operator makes this hub the pinned leader ("/api/promote" calls it).

#include <cstdint>

#include "hub/hub_config.h"

namespace ks {

class HubHA;

struct PromoteResult {
    uint32_t new_config_gen = 0;  // the configuration's generation after the promotion
    uint32_t peer_max = 0;        // the highest generation a peer announced, 0 without peers
    HubConfig::Commit commit;     // the promotion as an edit of the configuration
};

// Raises the configuration's generation to ten above the highest one this hub knows of (its own
// and its peers'), stopping at the largest u32 rather than wrapping, and pins this hub in the
// store, as one edit (HubConfig::edit); once the file holds the pin, hands the generation to the
// election state and pins this hub there (it ranks first at once, however short a time it has
// listened since its start, and leads once the hub that leads has let go). When the file does not take it nothing changes. Each
// promotion raises the generation by at least ten again until the counter is full.
PromoteResult promote_hub(HubHA& ha, HubConfig& config);

}  // namespace ks
