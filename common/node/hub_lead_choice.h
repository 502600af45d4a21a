#pragma once
// Which hub a node takes what to play from. A node reports to every hub of the show, and only the
// one that leads tells it what to play; but two hubs may both claim the lead for a while: one cut
// off from the others (a firewall that drops what comes into its machine), one started with an
// empty configuration on a machine whose rules are missing, two halves of a network before they
// meet. A hub that leads says so to each node it knows about once a second (HUB_LEAD), and a node
// that hears more than one claim follows the show's leader:
//   1. one that hears this node (a hub that hears none of its reports cannot know what it plays,
//      and leads a part of the network the node is not on),
//   2. then the one more other hubs stand by for,
//   3. then the one whose configuration an operator edited last (an empty newcomer's never was),
//   4. then the smaller UUID.
// What to play (assignments, effect chains, levels) is taken from the hub followed alone; while no
// hub has claimed the lead lately (hubs that say nothing of it, the seconds of a failover), from
// every hub the node reports to, as before. A claim lasts kClaimLifetime after the last one heard,
// and ends at once when its hub says it no longer leads.
//
// The reporter thread's own; no lock.

#include <netinet/in.h>

#include <chrono>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

// Whether a node follows claim `a` rather than `b` (the order above).
bool claim_ranks_above(const KSHubLeadBody& a, const KSHubLeadBody& b);

class HubLeadChoice {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kClaimLifetime{3000};
    // Hubs whose claims are kept at once: a node reports to its hub and at most eight more.
    static constexpr size_t kMaxClaims = 16;

    // A HUB_LEAD from the hub at `from`, one the node reports to.
    void take(const sockaddr_in& from, const KSHubLeadBody& lead, TimePoint now);
    // Whether a push from `from` is one to act on: it comes from the hub followed, or no hub
    // claims the lead.
    bool takes_from(const sockaddr_in& from, TimePoint now) const;
    // The UUID of the hub followed; zero while no hub claims the lead.
    KSPackedUuid followed(TimePoint now) const;
    void clear() { claims_.clear(); }

private:
    struct Claim {
        sockaddr_in from{};
        KSHubLeadBody lead;
        TimePoint heard{};
    };
    // The claim followed; null when none lasts.
    const Claim* best(TimePoint now) const;

    std::vector<Claim> claims_;
};

}  // namespace ks
