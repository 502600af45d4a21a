// A hub held up (its process stopped, the machine asleep) while it led: what it claims, and whether
// it knows it leads (and so sends the nodes anything), before its next tick sees the gap, while it
// listens again, and once it has heard the other hub.
#include <gtest/gtest.h>

#include "common/net/udp_socket.h"
#include "hub/hub_ha.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

enum class Other { silent, stands_by, took_over };

struct HeldUpCase {
    const char* name;
    int64_t gap_ms;  // from one tick to the next
    Other other;     // what the other hub's hellos say after the gap
    // Before the late tick came.
    bool knows_before_tick, claims_before_tick;
    // 100 ms after it, with the other hub's first hello since.
    ks::HubHA::Standing listening;
    bool claims_listening;
    // Once it has listened again as at its start (or as long as a failed hub is silent, when the
    // other hub says nothing).
    ks::HubHA::Standing after;
};

TEST(HubHeldUp, SendsNothingToTheNodesUntilItKnowsItLeads) {
    using S = ks::HubHA::Standing;
    const HeldUpCase cases[] = {
        {"a tick 2 s late is no hold-up", 2000, Other::stands_by, true, true, S::leading, true, S::leading},
        {"4 s: the others still count it as the leader; it claims on, and sends once it has heard them", 4000,
         Other::stands_by, false, true, S::starting, true, S::leading},
        {"15 s, the other hub took over: it stands by and never claims the lead", 15000, Other::took_over, false,
         false, S::standby, false, S::standby},
        {"15 s, the other hub stood by: it listens as a starting hub, then leads again", 15000, Other::stands_by,
         false, false, S::starting, false, S::leading},
        {"15 s, the other hub silent: it leads once that hub has been silent as long as a failed one", 15000,
         Other::silent, false, false, S::starting, false, S::leading},
    };
    for (const HeldUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 0;
        ks::HubHA ha("a", [&] { return now; });
        sockaddr_in other{};
        ASSERT_TRUE(ks::make_ipv4_address("10.0.0.2", 4465, other));
        ha.add_configured_hub(other);
        auto hello_from_other = [&](bool leads, uint32_t gen) { ASSERT_TRUE(ha.note_peer("b", leads, gen, other, false)); };
        auto tick = [&] {
            ha.note_tick();
            ha.reap(ks::HubHA::kSilenceMs);
        };
        // It leads, the other stands by, both announcing every 500 ms.
        for (int i = 0; i < 5; ++i, now += 500 * kNsPerMs) {
            tick();
            hello_from_other(false, 1);
        }
        ASSERT_EQ(ha.standing(), S::leading);
        ASSERT_TRUE(ha.knows_it_leads());

        now += (c.gap_ms - 500) * kNsPerMs;  // held up: no tick, nothing taken from the socket
        EXPECT_EQ(ha.knows_it_leads(), c.knows_before_tick);
        EXPECT_EQ(ha.claims_lead(), c.claims_before_tick);

        tick();
        now += 100 * kNsPerMs;
        if (c.other != Other::silent) hello_from_other(c.other == Other::took_over, c.other == Other::took_over ? 2 : 1);
        EXPECT_EQ(ha.standing(), c.listening);
        EXPECT_EQ(ha.claims_lead(), c.claims_listening);
        EXPECT_EQ(ha.knows_it_leads(), c.listening == S::leading);

        const int64_t until_ms = c.other == Other::silent ? ks::HubHA::kSilenceMs : ks::HubHA::kSettleMs;
        for (int64_t t = 400; t <= until_ms; t += 500) {
            now += 500 * kNsPerMs;
            tick();
            if (c.other != Other::silent) hello_from_other(c.other == Other::took_over, c.other == Other::took_over ? 2 : 1);
            if (t + 500 <= until_ms) {
                EXPECT_FALSE(ha.knows_it_leads() && c.listening != S::leading) << t << " ms";
            }
        }
        EXPECT_EQ(ha.standing(), c.after);
        EXPECT_EQ(ha.knows_it_leads(), c.after == S::leading);
    }
}

}  // namespace
