/*
 * Keeps the latest HUB_LEAD claim per hub address and picks the claim to follow. take adds,
 * refreshes or drops a claim; best ranks only the claims heard within kClaimLifetime. takes_from
 * and followed both derive from best, so an expired claim stops counting without being erased.
 */
#include "common/node/hub_lead_choice.h"

#include <algorithm>

namespace ks {

namespace {

bool from_same_hub(const sockaddr_in& a, const sockaddr_in& b) {
    // Compares address and port only; the same hub on another port counts as another hub.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// Example: a claim that hears the node outranks one with more followers that does not. Between two
// claims that both hear the node, 3 followers beat 2, whatever the edit times.
bool claim_ranks_above(const KSHubLeadBody& a, const KSHubLeadBody& b) {
    if (a.hears_you != b.hears_you) return a.hears_you;
    if (a.followers != b.followers) return a.followers > b.followers;
    if (a.edited_at != b.edited_at) return a.edited_at > b.edited_at;
    return a.hub < b.hub;
}

void HubLeadChoice::take(const sockaddr_in& from, const KSHubLeadBody& lead, TimePoint now) {
    auto held = std::find_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return from_same_hub(c.from, from); });
    // A hub that stops leading loses its claim at once, not after the lifetime.
    if (!lead.leads) {
        if (held != claims_.end()) claims_.erase(held);
        return;
    }
    if (held == claims_.end()) {
        // The reporter takes this only from the hubs it reports to; the oldest claim makes room
        // all the same, should those ever be more.
        if (claims_.size() >= kMaxClaims)
            claims_.erase(std::min_element(claims_.begin(), claims_.end(),
                                           [](const Claim& x, const Claim& y) { return x.heard < y.heard; }));
        held = claims_.insert(claims_.end(), Claim{from, {}, {}});
    }
    held->lead = lead;
    held->heard = now;
}

const HubLeadChoice::Claim* HubLeadChoice::best(TimePoint now) const {
    const Claim* best = nullptr;
    for (const Claim& c : claims_) {
        // Strictly greater: a claim heard exactly 3000 ms ago still counts, and one heard 3001 ms
        // ago does not.
        if (now - c.heard > kClaimLifetime) continue;
        // On a full tie, the claim met first in the list stays the choice.
        if (best == nullptr || claim_ranks_above(c.lead, best->lead)) best = &c;
    }
    return best;
}

bool HubLeadChoice::takes_from(const sockaddr_in& from, TimePoint now) const {
    const Claim* followed = best(now);
    return followed == nullptr || from_same_hub(followed->from, from);
}

KSPackedUuid HubLeadChoice::followed(TimePoint now) const {
    const Claim* followed = best(now);
    // A value-initialized UUID stands for "no hub followed".
    return followed == nullptr ? KSPackedUuid{} : followed->lead.hub;
}

}  // namespace ks
