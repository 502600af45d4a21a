#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "common/net/udp_socket.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_promote.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t kMs = 1000000;

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    ks::make_ipv4_address(ip, port, a);
    return a;
}

// An election state on a clock the test moves, knowing the hubs at 10.0.0.x:4465.
struct Election {
    int64_t now = 0;
    ks::HubHA ha;
    explicit Election(const std::string& me) : ha(me, [this] { return now; }) {
        for (int i = 1; i <= 9; ++i) ha.add_configured_hub(addr(("10.0.0." + std::to_string(i)).c_str(), 4465));
    }
    void advance_ms(int64_t ms) { now += ms * kMs; }
};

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
        bool i_claim = false;     // this hub led alone for longer than it listens at start
        bool peer_claims = false;  // the peer's hello says it leads
        // When an operator last edited each configuration (0: never, 1: at a time not known).
        uint64_t my_edit = 0, peer_edit = 0;
        bool peer_hears_me = true;  // the peer's hello says it hears this hub
    } cases[] = {
        {"same generation: smaller uuid leads", "b", 5, false, "a", 5, false, false},
        {"same generation: I am smaller", "a", 5, false, "b", 5, false, true},
        {"higher generation beats smaller uuid", "b", 9, false, "a", 5, false, true},
        {"pin beats generation", "b", 3, true, "a", 50, false, true},
        {"peer's pin beats my generation", "a", 50, false, "b", 3, true, false},
        {"both pinned: the later pin (of the first form: its generation) decides", "a", 10, true, "b", 51, true,
         false},
        {"both pinned, same generation: uuid decides", "b", 7, true, "a", 7, true, false},
        {"prefix counts as smaller", "ab", 1, false, "a", 1, false, false},
        {"largest generation", "b", 4294967295u, false, "a", 4294967294u, false, true},
        {"the leader keeps the lead when a standby's generation passes it", "b", 5, false, "a", 9, false, true, true,
         false},
        {"a leader's hello keeps its lead against a newer configuration", "a", 9, false, "b", 5, false, false, false,
         true},
        {"both lead (two halves meet again): the newer configuration", "b", 9, false, "a", 5, false, true, true, true},
        {"both lead, same generation: the smaller uuid", "b", 5, false, "a", 5, false, false, true, true},
        {"a pin beats the leader", "a", 50, false, "b", 3, true, false, true, false},
        {"a just started hub claims nothing: generation decides", "b", 9, false, "a", 5, false, true, false, false},
        // The operator's configuration.
        {"an edited configuration beats a newer generation", "a", 9, false, "b", 1, false, false, false, false, 0, 100},
        {"a starting hub holding the show displaces a leader holding none", "a", 9, false, "b", 1, false, false, true,
         false, 0, 100},
        {"a leader holding the show keeps it against a leader holding none", "b", 1, false, "a", 9, false, true, true,
         true, 100, 0},
        {"of a time not known, but edited", "a", 9, false, "b", 1, false, false, true, false, 0, 1},
        {"the leader keeps the lead against a later edit of a hub that does not lead", "b", 1, false, "a", 9, false,
         true, true, false, 100, 200},
        {"both lead: the later edit beats the newer generation", "a", 9, false, "b", 1, false, false, true, true, 100,
         200},
        {"both lead, edited at once: the newer generation", "a", 5, false, "b", 9, false, false, true, true, 100, 100},
        {"a pin beats an edited configuration", "b", 1, true, "a", 9, false, true, false, true, 0, 100},
        // What the peer hears.
        {"a claim from a hub that does not hear this leader does not count", "b", 5, false, "a", 5, false, true, true,
         true, 100, 100, false},
        {"nor does it beat this leader's older edit", "b", 5, false, "a", 5, false, true, true, true, 100, 200, false},
        {"but it holds against a hub that does not lead", "b", 5, false, "a", 5, false, false, false, true, 100, 100,
         false},
        {"and it does not lift a leader holding none above one holding the show", "b", 5, false, "a", 5, false, false,
         true, true, 0, 100, false},
    };
    for (const auto& c : cases) {
        Election e(c.me);
        e.ha.set_my_config_gen(c.my_gen);
        e.ha.set_my_edited_at(c.my_edit);
        if (c.my_pin) e.ha.set_preferred(true);
        if (c.i_claim) e.advance_ms(ks::HubHA::kSilenceMs);  // the hubs it knows have not said hello
        EXPECT_EQ(e.ha.claims_lead(), c.i_claim) << c.name;
        ks::KSHubHelloBody peer;
        peer.uuid = c.peer;
        peer.leader = c.peer_claims;
        peer.config_gen = c.peer_gen;
        peer.preferred = c.peer_pin;
        peer.preferred_since_gen = c.peer_pin ? c.peer_gen : 0;
        peer.edited_at = c.peer_edit;
        peer.hears_you = c.peer_hears_me;
        ASSERT_TRUE(e.ha.note_peer(peer, addr("10.0.0.9", 4465))) << c.name;
        EXPECT_EQ(e.ha.is_leader(), c.i_lead) << c.name;
        EXPECT_EQ(e.ha.leader_uuid(), c.i_lead ? c.me : c.peer) << c.name;
        uint16_t port = 0;
        EXPECT_EQ(e.ha.leader_ip(&port), c.i_lead ? "" : "10.0.0.9") << c.name;
        EXPECT_EQ(port, c.i_lead ? 0 : 4465) << c.name;
    }
}

// A hub that has just started does not know yet which hub leads: it listens for kSettleMs, and
// longer while a hub it knows of has not said hello, until that hub has been silent as long as a
// failed one; one that looks by mDNS also until its browses have ended, up to that time. A hello
// from a hub that leads settles it at once.
TEST(HubHA, StartWaitTable) {
    using Standing = ks::HubHA::Standing;
    constexpr int64_t kSettle = ks::HubHA::kSettleMs, kSilence = ks::HubHA::kSilenceMs;
    enum class Known { none, configured, browsed, own_advertisement };
    enum class Hello { none, leading, not_leading };
    struct Case {
        const char* name;
        const char* me;
        Known known;
        Hello hello;  // from the known hub ("a"), 10 ms after the start
        int64_t at_ms;
        Standing expected;
        int browses_done = -1;  // it looks by mDNS and waits for 3 browses: how many have ended
    } cases[] = {
        {"alone, at once", "b", Known::none, Hello::none, 0, Standing::starting},
        {"alone, just before it has listened", "b", Known::none, Hello::none, kSettle - 1, Standing::starting},
        {"alone, listened", "b", Known::none, Hello::none, kSettle, Standing::leading},
        {"a --peer silent", "b", Known::configured, Hello::none, kSettle, Standing::starting},
        {"a --peer silent, nearly failed", "b", Known::configured, Hello::none, kSilence - 1, Standing::starting},
        {"a --peer silent as a failed hub", "b", Known::configured, Hello::none, kSilence, Standing::leading},
        {"a browsed hub silent", "b", Known::browsed, Hello::none, kSettle, Standing::starting},
        {"a browsed hub silent as a failed hub", "b", Known::browsed, Hello::none, kSilence, Standing::leading},
        {"its own advertisement: its own hello came back", "b", Known::own_advertisement, Hello::none, kSettle,
         Standing::leading},
        {"a --peer that leads: standby at once", "b", Known::configured, Hello::leading, 10, Standing::standby},
        {"a --peer that leads, later", "b", Known::configured, Hello::leading, kSettle, Standing::standby},
        {"a --peer that leads, whatever the UUIDs", "0", Known::configured, Hello::leading, kSettle,
         Standing::standby},
        {"a --peer starting too: still listening", "b", Known::configured, Hello::not_leading, 10,
         Standing::starting},
        {"a --peer starting too: the smaller UUID", "b", Known::configured, Hello::not_leading, kSettle,
         Standing::standby},
        {"a --peer starting too: this hub's UUID is smaller", "0", Known::configured, Hello::not_leading, kSettle,
         Standing::leading},
        {"alone, listened, browsed too little", "b", Known::none, Hello::none, kSettle, Standing::starting, 2},
        {"alone, listened and browsed", "b", Known::none, Hello::none, kSettle, Standing::leading, 3},
        {"alone, browsed, not listened", "b", Known::none, Hello::none, kSettle - 1, Standing::starting, 3},
        {"alone, no browse ended: waits for them, however long", "b", Known::none, Hello::none, 3 * kSilence,
         Standing::starting, 0},
        {"a --peer silent, no browse ended: waits for them", "b", Known::configured, Hello::none, kSilence,
         Standing::starting, 0},
        {"a --peer heard, no browse ended: as long as a failed hub", "0", Known::configured, Hello::not_leading,
         kSilence, Standing::leading, 0},
        {"browsing, a --peer that leads: standby at once", "b", Known::configured, Hello::leading, 10,
         Standing::standby, 0},
    };
    for (const Case& c : cases) {
        int64_t now = 0;
        ks::HubHA ha(c.me, [&] { return now; });
        if (c.browses_done >= 0) ha.wait_for_browses(3);
        for (int i = 0; i < c.browses_done; ++i) ha.note_browse_done();
        const sockaddr_in other = addr("10.0.0.1", 4465);
        if (c.known == Known::configured) ha.add_configured_hub(other);
        if (c.known == Known::browsed) ha.note_browsed_hubs({other});
        if (c.known == Known::own_advertisement) {
            ha.note_browsed_hubs({other});
            EXPECT_FALSE(ha.note_peer(c.me, false, 1, other, false)) << c.name;
        }
        now = 10 * kMs;
        if (c.hello != Hello::none) { ASSERT_TRUE(ha.note_peer("a", c.hello == Hello::leading, 1, other, false)) << c.name; }
        now = c.at_ms * kMs;
        EXPECT_EQ(ha.standing(), c.expected) << c.name;
        EXPECT_EQ(ha.claims_lead(), c.expected == Standing::leading) << c.name;
    }
}

// How often this hub came to claim the lead: a hub that gave the lead away and leads again has led
// twice; standing by adds nothing.
TEST(HubHA, LeadTermsCountEachTimeTheLeadIsClaimed) {
    Election e("b");
    EXPECT_EQ(e.ha.lead_terms(), 0u);
    e.advance_ms(ks::HubHA::kSilenceMs);
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::leading);
    EXPECT_EQ(e.ha.lead_terms(), 1u);
    EXPECT_EQ(e.ha.lead_terms(), 1u) << "counted once";
    ks::KSHubHelloBody a;  // two halves meet: the other leads with the newer configuration
    a.uuid = "a";
    a.leader = true;
    a.config_gen = 9;
    ASSERT_TRUE(e.ha.note_peer(a, addr("10.0.0.1", 4465)));
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::standby);
    EXPECT_EQ(e.ha.lead_terms(), 1u);
    e.advance_ms(5001);
    e.ha.reap(5000);
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::leading);
    EXPECT_EQ(e.ha.lead_terms(), 2u);
}

// A hello from an address this hub does not know is not counted, but its address is taken once
// (the last one), to be answered and looked for.
TEST(HubHA, AHelloFromAnUnknownHubIsNotedOnce) {
    Election e("b");
    EXPECT_FALSE(e.ha.take_unknown_hello());
    EXPECT_TRUE(e.ha.note_peer("a", false, 1, addr("10.0.0.1", 4465), false));
    EXPECT_FALSE(e.ha.take_unknown_hello()) << "a known hub";
    EXPECT_FALSE(e.ha.note_peer("c", true, 1, addr("192.168.7.7", 4465), false));
    EXPECT_FALSE(e.ha.note_peer("c", true, 1, addr("192.168.7.8", 4475), false));
    const auto stranger = e.ha.take_unknown_hello();
    ASSERT_TRUE(stranger.has_value());
    EXPECT_EQ(ks::ipv4_text(*stranger), "192.168.7.8");
    EXPECT_EQ(ntohs(stranger->sin_port), 4475);
    EXPECT_FALSE(e.ha.take_unknown_hello()) << "taken";
    EXPECT_EQ(e.ha.peer_count(), 1u);
}

TEST(HubHA, LeadsAloneAndIgnoresItsOwnHellos) {
    Election e("a");
    EXPECT_TRUE(e.ha.is_leader());
    EXPECT_EQ(e.ha.leader_uuid(), "a");
    EXPECT_FALSE(e.ha.note_peer("a", true, 99, addr("10.0.0.1", 1), true)) << "own hello through mDNS";
    EXPECT_FALSE(e.ha.note_peer("", true, 99, addr("10.0.0.1", 1), true));
    EXPECT_EQ(e.ha.peer_count(), 0u);
    EXPECT_TRUE(e.ha.is_leader());
}

// What this hub's hello to an address says: it hears the hub there when a hello came from that
// address lately, at each address a hub's hellos come from, and no longer once that hub has been
// silent as long as a failed one.
TEST(HubHA, AHubIsHeardAtEachAddressItsHellosCameFromLately) {
    Election e("b");
    const sockaddr_in lan = addr("10.0.0.1", 4465), other_lan = addr("10.0.0.2", 4465);
    EXPECT_FALSE(e.ha.hears_hub_at(lan)) << "known, never heard";
    ASSERT_TRUE(e.ha.note_peer("a", true, 5, lan, false));
    ASSERT_TRUE(e.ha.note_peer("a", true, 5, other_lan, false));  // the same hub from its second address
    EXPECT_TRUE(e.ha.hears_hub_at(lan));
    EXPECT_TRUE(e.ha.hears_hub_at(other_lan));
    EXPECT_FALSE(e.ha.hears_hub_at(addr("10.0.0.3", 4465)));
    e.advance_ms(ks::HubHA::kSilenceMs + 1);
    e.ha.reap(ks::HubHA::kSilenceMs);
    EXPECT_FALSE(e.ha.hears_hub_at(lan));
    EXPECT_FALSE(e.ha.hears_hub_at(other_lan));
}

// The operator's promotion ends a hub's listening at its start: promoted a second after it
// started, beside a leader it hears and with a --peer still silent, it leads and claims the lead at
// once. A pin restored from its file at the start ends nothing: it listens first.
TEST(HubHA, APromotedHubLeadsAtOnceEvenAtItsStart) {
    using Standing = ks::HubHA::Standing;
    Election promoted("b");
    ASSERT_TRUE(promoted.ha.note_peer("a", true, 5, addr("10.0.0.1", 4465), false));
    promoted.advance_ms(1000);
    EXPECT_EQ(promoted.ha.standing(), Standing::standby);
    uint64_t news = 0;
    promoted.ha.wait_for_news(news, 0);
    promoted.ha.set_my_config_gen(15);
    promoted.ha.promote();
    EXPECT_TRUE(promoted.ha.wait_for_news(news, 0)) << "the promotion is news to say at once";
    // It ranks first, and claims the lead once the leader has let go: the two never take edits at once.
    EXPECT_TRUE(promoted.ha.is_leader());
    EXPECT_EQ(promoted.ha.standing(), Standing::taking_over);
    EXPECT_EQ(promoted.ha.taking_over_from(), "a");
    EXPECT_FALSE(promoted.ha.claims_lead());
    EXPECT_TRUE(promoted.ha.takes_sync_from("a", addr("10.0.0.1", 4465))) << "the edits the leader took last";
    ASSERT_TRUE(promoted.ha.note_peer("a", false, 6, addr("10.0.0.1", 4465), false));
    EXPECT_EQ(promoted.ha.standing(), Standing::leading);
    EXPECT_TRUE(promoted.ha.claims_lead());
    EXPECT_EQ(promoted.ha.taking_over_from(), "");
    EXPECT_FALSE(promoted.ha.takes_sync_from("a", addr("10.0.0.1", 4465)));
    EXPECT_EQ(promoted.ha.lead_terms(), 1u);
    ASSERT_TRUE(promoted.ha.note_peer("a", true, 7, addr("10.0.0.1", 4465), false));
    EXPECT_TRUE(promoted.ha.claims_lead()) << "a claim it holds it keeps while it ranks first";

    // A hub that starts with the operator's configuration beside a leader holding none ranks first
    // and waits for that leader to let go too, but keeps its own configuration meanwhile.
    Election showing("b");
    showing.ha.set_my_edited_at(100);
    ASSERT_TRUE(showing.ha.note_peer("a", true, 5, addr("10.0.0.1", 4465), false));
    showing.advance_ms(ks::HubHA::kSilenceMs);
    EXPECT_EQ(showing.ha.standing(), Standing::taking_over);
    EXPECT_EQ(showing.ha.taking_over_from(), "a");
    EXPECT_FALSE(showing.ha.takes_sync_from("a", addr("10.0.0.1", 4465)));

    Election pinned_in_its_file("b");
    pinned_in_its_file.ha.set_preferred(true);
    pinned_in_its_file.advance_ms(1000);
    EXPECT_EQ(pinned_in_its_file.ha.standing(), Standing::starting);
    EXPECT_FALSE(pinned_in_its_file.ha.claims_lead());
}

// The own pin is set by the operator only, and gives way to a known hub pinned later: the latest
// promotion leads whichever UUID is smaller, also once that hub's generation is no higher.
TEST(HubHA, LaterPinLeadsAndTheOlderGivesWay) {
    Election a("a");
    a.ha.set_my_config_gen(10);
    a.ha.set_preferred(true);
    EXPECT_EQ(a.ha.preferred_since_gen(), 10u);
    ks::KSHubHelloBody b;
    b.uuid = "b";
    b.preferred = true;
    b.preferred_since_gen = 9;
    b.config_gen = 51;
    ASSERT_TRUE(a.ha.note_peer(b, addr("10.0.0.2", 4465)));
    EXPECT_TRUE(a.ha.preferred()) << "B's pin is older";
    EXPECT_TRUE(a.ha.is_leader()) << "of two pins the later one leads, whatever the generations";

    b.preferred_since_gen = 20;
    b.config_gen = 20;
    a.ha.set_my_config_gen(20);  // A took B's replica
    a.ha.note_peer(b, addr("10.0.0.2", 4465));
    EXPECT_FALSE(a.ha.preferred()) << "pinned later: A's pin gives way";
    EXPECT_EQ(a.ha.preferred_since_gen(), 0u);
    EXPECT_TRUE(a.ha.take_pin_given_way());
    EXPECT_FALSE(a.ha.take_pin_given_way()) << "said once";
    EXPECT_FALSE(a.ha.is_leader()) << "B leads although A's UUID is smaller at the same generation";

    a.ha.set_my_config_gen(30);  // the operator promotes A again
    a.ha.set_preferred(true);
    EXPECT_TRUE(a.ha.is_leader()) << "the others count as unpinned until their next hello";
    a.ha.note_peer(b, addr("10.0.0.2", 4465));
    EXPECT_TRUE(a.ha.is_leader()) << "A's pin (30) is the later one now";
    EXPECT_TRUE(a.ha.preferred());
    EXPECT_FALSE(a.ha.take_pin_given_way());

    // A hello of the first form names no time of its pin: its generation stands for it.
    ASSERT_TRUE(a.ha.note_peer("c", false, 31, addr("10.0.0.3", 4465), true));
    EXPECT_FALSE(a.ha.preferred());
    EXPECT_EQ(a.ha.leader_uuid(), "c");

    a.advance_ms(5001);
    a.ha.reap(5000);
    EXPECT_TRUE(a.ha.is_leader()) << "alone again";
    a.ha.set_preferred(false);
    EXPECT_FALSE(a.ha.preferred());
}

TEST(HubHA, HttpAddressComesFromTheHellos) {
    Election e("b");
    sockaddr_in http{};
    EXPECT_FALSE(e.ha.http_address_of("a", http));
    ks::KSHubHelloBody a;
    a.uuid = "a";
    a.config_gen = 3;
    a.http_port = 8080;
    e.ha.note_peer(a, addr("10.0.0.1", 4465));
    ASSERT_TRUE(e.ha.http_address_of("a", http));
    EXPECT_EQ(ks::ipv4_text(http), "10.0.0.1");
    EXPECT_EQ(ntohs(http.sin_port), 8080);
    a.http_port = 0;
    e.ha.note_peer(a, addr("10.0.0.1", 4465));
    EXPECT_FALSE(e.ha.http_address_of("a", http)) << "none named";
}

TEST(HubHA, SilentPeersAreReapedAfterFiveSeconds) {
    Election e("b");
    e.ha.note_peer("a", true, 1, addr("10.0.0.1", 4465), false);
    EXPECT_FALSE(e.ha.is_leader());
    e.advance_ms(5000);
    e.ha.reap(5000);
    EXPECT_EQ(e.ha.peer_count(), 1u) << "exactly 5000 ms is not older";
    e.advance_ms(1);
    e.ha.reap(5000);
    EXPECT_EQ(e.ha.peer_count(), 0u);
    EXPECT_TRUE(e.ha.is_leader());
}

TEST(HubHA, GenerationJumps) {
    Election e("b");
    e.ha.set_my_config_gen(5);
    e.ha.note_peer("a", false, 4, addr("10.0.0.1", 4465), false);
    EXPECT_TRUE(e.ha.is_leader());
    const uint32_t limit = 5 + ks::HubHA::kMaxGenerationLead;
    e.ha.note_peer("a", false, limit, addr("10.0.0.1", 4465), false);
    EXPECT_FALSE(e.ha.is_leader()) << "a jump up to the limit takes the lead";
    EXPECT_EQ(e.ha.max_peer_config_gen(), limit);
    e.ha.note_peer("a", false, 1, addr("10.0.0.1", 4465), false);
    EXPECT_TRUE(e.ha.is_leader()) << "a restarted hub comes back with a small generation";
    e.ha.set_my_config_gen(1);
    EXPECT_FALSE(e.ha.is_leader()) << "equal generations: the smaller UUID";

    // Beyond every generation seen by more than the lead: not believed, nothing recorded.
    EXPECT_FALSE(e.ha.note_peer("c", true, limit + ks::HubHA::kMaxGenerationLead + 1, addr("10.0.0.3", 4465), false));
    ks::KSHubHelloBody pinned;
    pinned.uuid = "c";
    pinned.config_gen = 2;
    pinned.preferred = true;
    pinned.preferred_since_gen = 4000000000u;
    EXPECT_FALSE(e.ha.note_peer(pinned, addr("10.0.0.3", 4465))) << "a pin's time counts too";
    EXPECT_EQ(e.ha.peer_count(), 1u);
    EXPECT_EQ(e.ha.leader_uuid(), "a");

    // A hub that has heard no other since it started takes the first as it is: a restarted hub
    // rejoins a network whose generations went far beyond its own.
    Election fresh("d");
    EXPECT_TRUE(fresh.ha.note_peer("a", true, 4000000000u, addr("10.0.0.1", 4465), false));
    EXPECT_EQ(fresh.ha.leader_uuid(), "a");
}

TEST(HubHA, OnlyKnownHubsCount) {
    int64_t now = 0;
    ks::HubHA ha("b", [&] { return now; });
    EXPECT_FALSE(ha.note_peer("a", true, 99, addr("192.168.1.66", 4465), true)) << "a stranger";
    EXPECT_TRUE(ha.is_leader());

    ha.add_configured_hub(addr("192.168.1.10", 4465));
    EXPECT_TRUE(ha.knows_hub(addr("192.168.1.10", 4465)));
    EXPECT_FALSE(ha.knows_hub(addr("192.168.1.10", 39999)));
    EXPECT_FALSE(ha.note_peer("x", true, 99, addr("192.168.1.10", 39999), true)) << "a known address, another port";
    EXPECT_TRUE(ha.note_peer("a", false, 1, addr("192.168.1.10", 4465), false)) << "address and port";
    EXPECT_FALSE(ha.note_peer("x", true, 2, addr("192.168.1.10", 4465), true))
        << "another UUID from the address of a hub still heard";
    EXPECT_EQ(ha.peer_count(), 1u);
    EXPECT_EQ(ha.leader_uuid(), "a");

    ha.note_browsed_hubs({addr("192.168.1.20", 4465)});
    EXPECT_FALSE(ha.note_peer("c", false, 1, addr("192.168.1.20", 4466), false));
    EXPECT_TRUE(ha.note_peer("c", false, 1, addr("192.168.1.20", 4465), false));
    now += (ks::HubHA::kBrowsedHubLifetimeMs + 1) * kMs;
    ha.note_browsed_hubs({});
    EXPECT_FALSE(ha.knows_hub(addr("192.168.1.20", 4465))) << "no browse has found it for a while";
    EXPECT_TRUE(ha.knows_hub(addr("192.168.1.10", 4465))) << "--peer addresses stay";
    ha.note_browsed_hubs({addr("192.168.1.20", 4465)});
    EXPECT_TRUE(ha.knows_hub(addr("192.168.1.20", 4465)));

    // Found by a browse once, a hub that goes on saying hello stays known however many browses
    // miss it (the network loses multicast); unicast hellos need none.
    ha.note_browsed_hubs({addr("192.168.1.30", 4465)});
    for (int i = 0; i < 8; ++i) {
        now += ks::HubHA::kBrowsedHubLifetimeMs / 2 * kMs;
        ASSERT_TRUE(ha.note_peer("d", false, 1, addr("192.168.1.30", 4465), false)) << i;
        ha.note_browsed_hubs({});
    }
    EXPECT_TRUE(ha.knows_hub(addr("192.168.1.30", 4465)));
    EXPECT_FALSE(ha.knows_hub(addr("192.168.1.20", 4465)));
    ASSERT_EQ(ha.browsed_hub_addrs().size(), 1u);
    EXPECT_EQ(ntohs(ha.browsed_hub_addrs()[0].sin_port), 4465);
}

TEST(HubHA, TablesAreBounded) {
    Election e("m");
    for (uint16_t port = 5000; port < 5100; ++port) e.ha.add_configured_hub(addr("10.0.1.1", port));
    for (int i = 0; i < 1000; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08d-0000-4000-8000-000000000000", i);
        e.ha.note_peer(uuid, false, 1000, addr("10.0.1.1", static_cast<uint16_t>(5000 + i % 100)), true);
    }
    EXPECT_EQ(e.ha.peer_count(), ks::HubHA::kMaxPeers);
    EXPECT_TRUE(e.ha.note_peer("00000001-0000-4000-8000-000000000000", false, 1, addr("10.0.1.1", 5001), false))
        << "a peer already in the table is still heard";
    e.advance_ms(5001);
    e.ha.reap(5000);
    EXPECT_EQ(e.ha.peer_count(), 0u) << "the flood is reaped once it stops";
    EXPECT_TRUE(e.ha.note_peer("zz", false, 1, addr("10.0.0.2", 4465), false)) << "and real hubs get in again";

    std::vector<sockaddr_in> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(addr(("172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), 4465));
    e.ha.note_browsed_hubs(many);
    EXPECT_TRUE(e.ha.knows_hub(addr("172.16.0.0", 4465)));
    EXPECT_FALSE(e.ha.knows_hub(addr("172.16.3.249", 4465)));
}

TEST(HubHA, SyncOnlyFromTheLeaderAtItsAddress) {
    Election e("b");
    EXPECT_FALSE(e.ha.takes_sync_from("a", addr("10.0.0.1", 4465))) << "no leader but this hub";
    e.ha.note_peer("a", false, 7, addr("10.0.0.1", 4465), false);
    e.ha.note_peer("c", false, 3, addr("10.0.0.3", 4465), false);
    EXPECT_TRUE(e.ha.takes_sync_from("a", addr("10.0.0.1", 4465)));
    EXPECT_FALSE(e.ha.takes_sync_from("c", addr("10.0.0.3", 4465))) << "a standby is not the leader";
    EXPECT_FALSE(e.ha.takes_sync_from("a", addr("10.0.0.3", 4465))) << "the leader's UUID from another address";
    EXPECT_FALSE(e.ha.takes_sync_from("a", addr("10.0.0.1", 4466))) << "the leader's address, another port";
    e.ha.set_my_config_gen(8);
    EXPECT_FALSE(e.ha.takes_sync_from("a", addr("10.0.0.1", 4465))) << "this hub leads now";
}

// Promotion: generation ten above the highest known, pinned in the election and in the file.
TEST(HubPromote, GenerationRuleSaturates) {
    struct Case {
        const char* name;
        uint32_t own;         // reached by raise_generation_to
        uint32_t peer;        // 0: no peer
        uint32_t expected;
    } cases[] = {
        {"alone at 1", 1, 0, 11},
        {"peer above", 12, 40, 50},
        {"own above", 60, 40, 70},
        {"near the top", 4294967290u, 0, 4294967295u},
        {"peer at the top", 5, 4294967295u, 4294967295u},
    };
    for (const auto& c : cases) {
        ks::test::TempDir dir;
        ks::HubConfig config;
        config.load(dir.file("kestrune_hub.json"));
        config.raise_generation_to(c.own);
        Election e("b");
        if (c.peer != 0) e.ha.note_peer("a", false, c.peer, addr("10.0.0.1", 4465), false);
        const ks::PromoteResult r = ks::promote_hub(e.ha, config);
        EXPECT_EQ(r.new_config_gen, c.expected) << c.name;
        EXPECT_EQ(r.peer_max, c.peer) << c.name;
        EXPECT_EQ(config.generation(), c.expected) << c.name;
        EXPECT_TRUE(e.ha.preferred()) << c.name;
        EXPECT_TRUE(e.ha.is_leader()) << c.name;
        EXPECT_TRUE(config.preferred_leader()) << c.name;
        EXPECT_NE(ks::test::read_file(dir.file("kestrune_hub.json")).find("\"preferred_leader\": true"),
                  std::string::npos)
            << c.name;
    }
}

TEST(HubPromote, EachPromotionRaisesByTenUntilTheTop) {
    ks::test::TempDir dir;
    ks::HubConfig config;
    config.load(dir.file("kestrune_hub.json"));
    Election e("b");
    EXPECT_EQ(ks::promote_hub(e.ha, config).new_config_gen, 11u);
    EXPECT_EQ(ks::promote_hub(e.ha, config).new_config_gen, 21u);
    config.raise_generation_to(std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(ks::promote_hub(e.ha, config).new_config_gen, std::numeric_limits<uint32_t>::max());
    config.set_label("x", "edit at the top");
    EXPECT_EQ(config.generation(), std::numeric_limits<uint32_t>::max()) << "never wraps to a small value";
}

}  // namespace

namespace ha_apart {

// One hello of the hub "a" at 10.0.0.1 to this one.
ks::KSHubHelloBody hello_of_a(bool claims, bool hears_you, uint64_t edited_at, bool discounts_your_claim = false) {
    ks::KSHubHelloBody h;
    h.uuid = "a";
    h.leader = claims;
    h.config_gen = 5;
    h.edited_at = edited_at;
    h.hears_you = hears_you;
    h.your_claim_discounted = discounts_your_claim;
    return h;
}

const sockaddr_in kA = addr("10.0.0.1", 4465);

// This hub ("b") leads with the operator's configuration, as it has after listening alone.
void lead(Election& e, uint64_t edited_at) {
    e.ha.set_my_config_gen(5);
    e.ha.set_my_edited_at(edited_at);
    e.advance_ms(ks::HubHA::kSilenceMs);
    ASSERT_TRUE(e.ha.claims_lead());
}

}  // namespace ha_apart

// A hub that stood by as this leader heard it, and then claims the lead without hearing it (what
// comes in there is dropped), does not count for as long as that claim lasts: not once it hears
// again with a later edit, not after falling silent in between. Its claim counts again once it
// has stood by. A hub first heard already claiming (two halves that each led) is ranked as ever.
TEST(HubHA, AClaimBegunWithoutHearingTheLeaderNeverCounts) {
    using namespace ha_apart;
    struct Case {
        const char* name;
        bool heard_standing_by_first;
        bool silent_between;  // it fell silent (reaped) before it was heard again
        bool i_lead_after;
    } cases[] = {
        {"heard to stand by, then to claim", true, false, true},
        {"heard to stand by, then to claim, silent in between", true, true, true},
        {"first heard claiming: the later edit leads", false, false, false},
    };
    for (const Case& c : cases) {
        Election e("b");
        lead(e, 100);
        if (c.heard_standing_by_first) {
            ASSERT_TRUE(e.ha.note_peer(hello_of_a(false, true, 100), kA)) << c.name;
        }
        e.advance_ms(1000);
        ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, false, 200), kA)) << c.name;
        EXPECT_TRUE(e.ha.claims_lead()) << c.name << ": the claim of a hub that does not hear this one";
        EXPECT_EQ(e.ha.discounts_claim_at(kA), c.heard_standing_by_first) << c.name;
        const auto others = e.ha.other_hubs();
        ASSERT_EQ(others.size(), 1u) << c.name;
        EXPECT_TRUE(others[0].claims_lead && !others[0].hears_me) << c.name;
        EXPECT_GT(others[0].unheard_claim_since, 0) << c.name;
        if (c.silent_between) {
            e.advance_ms(ks::HubHA::kSilenceMs + 1);
            e.ha.reap(ks::HubHA::kSilenceMs);
            ASSERT_EQ(e.ha.other_hubs().size(), 1u) << c.name;
            EXPECT_FALSE(e.ha.other_hubs()[0].heard) << c.name;
            EXPECT_EQ(e.ha.discounts_claim_at(kA), true) << c.name << ": kept while it is silent";
        }
        // It hears this hub again, and an operator edited it after this hub's last edit.
        ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, true, 300), kA)) << c.name;
        EXPECT_EQ(e.ha.is_leader(), c.i_lead_after) << c.name;
        EXPECT_EQ(e.ha.claims_lead(), c.i_lead_after) << c.name;
        if (!c.i_lead_after) continue;
        EXPECT_TRUE(e.ha.other_hubs()[0].claim_discounted) << c.name;
        // It stands by: its claims count again from then on.
        ASSERT_TRUE(e.ha.note_peer(hello_of_a(false, true, 300), kA)) << c.name;
        EXPECT_FALSE(e.ha.discounts_claim_at(kA)) << c.name;
        ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, true, 300), kA)) << c.name;
        EXPECT_FALSE(e.ha.is_leader()) << c.name << ": both lead, the later edit";
    }
}

// The hub whose claim did not count hears the leader say so, and stands by whatever was edited
// where: its own claim weighs nothing against that leader.
TEST(HubHA, AHubToldItsClaimDoesNotCountStandsBy) {
    using namespace ha_apart;
    Election e("b");
    lead(e, 300);
    ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, true, 100), kA));
    EXPECT_TRUE(e.ha.is_leader()) << "both lead: the later edit is this hub's";
    ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, true, 100, /*discounts_your_claim=*/true), kA));
    EXPECT_FALSE(e.ha.is_leader());
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::standby);
    EXPECT_EQ(e.ha.leader_uuid(), "a");
}

// A standby whose leader falls silent leads, and says which hub's silence made it lead until it
// hears that hub again, and since when it leads: from when it came to claim the lead, not from
// when it last heard that hub; a hub whose last hello said it stops is not shown as fallen silent.
TEST(HubHA, TheHubsThatFellSilentAreNamedUntilHeardAgain) {
    using namespace ha_apart;
    Election e("b");
    e.ha.set_my_edited_at(100);
    ASSERT_TRUE(e.ha.note_peer(hello_of_a(true, true, 100), kA));
    e.advance_ms(2000);
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::standby);
    EXPECT_FALSE(e.ha.leader_silent());
    EXPECT_EQ(e.ha.leads_since(), 0) << "a standby";
    e.advance_ms(ks::HubHA::kSilenceMs);
    e.ha.reap(ks::HubHA::kSilenceMs);
    const auto began = static_cast<int64_t>(std::time(nullptr));
    EXPECT_EQ(e.ha.standing(), ks::HubHA::Standing::leading);
    const auto silent = e.ha.leader_silent();
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->uuid, "a");
    EXPECT_TRUE(ks::same_ipv4_endpoint(silent->addr, kA));
    EXPECT_GT(silent->last_heard, 0);
    EXPECT_LE(silent->last_heard, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_GE(e.ha.leads_since(), began);
    auto others = e.ha.other_hubs();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_FALSE(others[0].heard);

    ASSERT_TRUE(e.ha.note_peer(hello_of_a(false, true, 100), kA));  // heard again, standing by
    EXPECT_FALSE(e.ha.leader_silent());
    others = e.ha.other_hubs();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].heard);

    ks::KSHubHelloBody leaving = hello_of_a(false, true, 100);
    leaving.leaving = true;
    ASSERT_TRUE(e.ha.note_peer(leaving, kA));
    e.advance_ms(ks::HubHA::kSilenceMs + 1);
    e.ha.reap(ks::HubHA::kSilenceMs);
    EXPECT_TRUE(e.ha.other_hubs().empty()) << "it said it stops";
}

// A pin decides which hub leads, not whose configuration it leads with. A pinned hub back with the
// file it had, beside the hub that led meanwhile and took an edit: it ranks first, and once that
// hub lets go it still claims no lead before it holds the configuration edited last, taking that
// hub's syncs meanwhile, which that hub goes on sending. It then leads, and says since when.
TEST(HubHA, APinnedHubTakesTheConfigurationEditedLastBeforeItLeads) {
    using namespace ha_apart;
    using Standing = ks::HubHA::Standing;
    struct Case {
        const char* name;
        uint64_t mine;        // when an operator last edited this hub's configuration
        bool takes_it;        // it takes the other's configuration before it claims
        bool waits_too_long;  // it does not get it
    } cases[] = {
        {"the other hub edited later", 100, true, false},
        {"the other hub holds what this one holds", 200, false, false},
        {"the other hub's configuration never comes", 100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Election pinned("b");
        pinned.ha.set_my_edited_at(c.mine);
        pinned.ha.set_preferred(true);  // as its file says
        ASSERT_TRUE(pinned.ha.note_peer(hello_of_a(true, true, 200), kA));
        pinned.advance_ms(ks::HubHA::kSilenceMs);
        EXPECT_EQ(pinned.ha.standing(), Standing::taking_over);
        EXPECT_EQ(pinned.ha.leads_since(), 0);
        EXPECT_EQ(pinned.ha.takes_sync_from("a", kA), c.takes_it) << "while that hub still leads";

        // The hub that led sees the pinned one rank first, lets go, and hands over what it holds.
        Election led("a");
        led.ha.set_my_edited_at(200);
        led.advance_ms(ks::HubHA::kSilenceMs);
        ASSERT_TRUE(led.ha.claims_lead());
        ks::KSHubHelloBody from_pinned;
        from_pinned.uuid = "b";
        from_pinned.preferred = true;
        from_pinned.preferred_since_gen = 1;
        from_pinned.config_gen = 1;
        from_pinned.edited_at = c.mine;
        ASSERT_TRUE(led.ha.note_peer(from_pinned, addr("10.0.0.2", 4465)));
        EXPECT_FALSE(led.ha.claims_lead());
        EXPECT_EQ(led.ha.hands_over(), c.takes_it);

        ASSERT_TRUE(pinned.ha.note_peer(hello_of_a(false, true, 200), kA));
        EXPECT_EQ(pinned.ha.claims_lead(), !c.takes_it);
        EXPECT_EQ(pinned.ha.takes_sync_from("a", kA), c.takes_it) << "once it let go";
        if (c.takes_it) {
            EXPECT_EQ(pinned.ha.standing(), Standing::taking_over);
            EXPECT_EQ(pinned.ha.taking_over_from(), "a") << "the hub whose configuration it waits for";
            if (c.waits_too_long) {
                pinned.advance_ms(ks::HubHA::kConfigWaitMs);
                testing::internal::CaptureStderr();
                EXPECT_TRUE(pinned.ha.claims_lead());
                EXPECT_NE(testing::internal::GetCapturedStderr().find("it leads with its own"), std::string::npos);
            } else {
                pinned.advance_ms(ks::HubHA::kConfigWaitMs - 1);
                EXPECT_FALSE(pinned.ha.claims_lead()) << "still waiting";
                pinned.ha.set_my_edited_at(200);  // its replica intake took that hub's configuration
                EXPECT_TRUE(pinned.ha.claims_lead());
                EXPECT_FALSE(pinned.ha.takes_sync_from("a", kA)) << "it leads";
            }
        }
        EXPECT_EQ(pinned.ha.standing(), Standing::leading);
        const auto now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_GE(pinned.ha.leads_since(), now - 5);
        EXPECT_LE(pinned.ha.leads_since(), now);

        from_pinned.leader = true;
        from_pinned.edited_at = 200;
        ASSERT_TRUE(led.ha.note_peer(from_pinned, addr("10.0.0.2", 4465)));
        EXPECT_FALSE(led.ha.hands_over()) << "that hub leads";
    }
}
