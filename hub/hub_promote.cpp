#include "hub/hub_promote.h"

#include <algorithm>
#include <limits>

#include "hub/hub_config.h"
#include "hub/hub_ha.h"

namespace ks {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
    const uint32_t top = std::numeric_limits<uint32_t>::max();
    return a > top - b ? top : a + b;
}

}  // namespace

PromoteResult promote_hub(HubHA& ha, HubConfig& config) {
    PromoteResult r;
    r.peer_max = ha.max_peer_config_gen();
    const uint32_t highest = std::max(r.peer_max, config.generation());
    r.new_config_gen = config.bump_generation_above(saturating_add(highest, 9));
    ha.set_my_config_gen(r.new_config_gen);
    ha.promote();
    config.set_preferred_leader();
    config.save();
    return r;
}

}  // namespace ks
