#include <gtest/gtest.h>

#include "common/net/udp_socket.h"
#include "hub/hub_ha.h"

namespace {

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    ks::make_ipv4_address(ip, port, a);
    return a;
}

TEST(HubHA, RankingTable) {
    struct Case {
        const char* name;
        const char* me;
        uint32_t my_gen;
        bool my_pin;
        const char* peer;
        uint32_t peer_gen;
        bool peer_pin;
        bool i_lead;
    } cases[] = {
        {"same generation: smaller uuid leads", "b", 5, false, "a", 5, false, false},
        {"same generation: I am smaller", "a", 5, false, "b", 5, false, true},
        {"higher generation beats smaller uuid", "b", 9, false, "a", 5, false, true},
        {"pin beats generation", "b", 3, true, "a", 50, false, true},
        {"prefix counts as smaller", "ab", 1, false, "a", 1, false, false},
    };
    for (const auto& c : cases) {
        ks::HubHA ha(c.me);
        ha.set_my_config_gen(c.my_gen);
        if (c.my_pin) ha.set_preferred(true);
        ha.note_peer(c.peer, false, c.peer_gen, addr("10.0.0.9", 4465), c.peer_pin);
        EXPECT_EQ(ha.is_leader(), c.i_lead) << c.name;
        EXPECT_EQ(ha.leader_uuid(), c.i_lead ? c.me : c.peer) << c.name;
        uint16_t port = 0;
        EXPECT_EQ(ha.leader_ip(&port), c.i_lead ? "" : "10.0.0.9") << c.name;
    }
}

TEST(HubHA, LaterPinWinsAndOwnHellosAreIgnored) {
    ks::HubHA a("a");
    a.set_my_config_gen(10);
    a.set_preferred(true);
    a.note_peer("a", true, 99, addr("10.0.0.1", 1), true);
    EXPECT_EQ(a.peer_count(), 0u) << "own hello through mDNS";
    a.note_peer("b", false, 51, addr("10.0.0.2", 4465), true);
    EXPECT_FALSE(a.preferred()) << "B was pinned later (51 > 10)";
    EXPECT_FALSE(a.is_leader());
    EXPECT_EQ(a.max_peer_config_gen(), 51u);
}

TEST(HubHA, SilentPeersAreReaped) {
    int64_t now = 0;
    ks::HubHA ha("b", [&] { return now; });
    ha.note_peer("a", true, 1, addr("10.0.0.1", 4465), false);
    EXPECT_FALSE(ha.is_leader());
    now += 5000LL * 1000000;
    ha.reap(5000);
    EXPECT_EQ(ha.peer_count(), 1u);
    now += 1000000;
    ha.reap(5000);
    EXPECT_EQ(ha.peer_count(), 0u);
    EXPECT_TRUE(ha.is_leader());
}

}  // namespace
