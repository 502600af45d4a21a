/*
 * Promotion as one configuration edit. The generation is raised past everything known and this hub
 * is pinned; then the new generation goes to the election state and this hub is promoted there.
 */
#include "hub/hub_promote.h"

#include <algorithm>
#include <functional>
#include <limits>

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
    // Example: peers at 7 and own at 12 give highest 12 and target 21. Near the u32 top, for
    // example 4294967290, the target stops at 4294967295.
    const uint32_t above = saturating_add(highest, 9);
    r.commit = config.edit(
        [&](HubConfig::Content& c) {
            r.new_config_gen = c.bump_generation_above(above);
            c.set_preferred_leader();
            return HubConfig::Drafted::changed;
        },
        [&](const std::function<void()>& hold) {
            hold();
            ha.set_my_config_gen(r.new_config_gen);
            ha.promote();
        },
        HubConfig::Scope::this_hub);
    return r;
}

}  // namespace ks
