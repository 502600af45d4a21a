// The HA sender on real loopback sockets, driven tick by tick on the test's clock and mDNS.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/wire/byte_order.h"
#include "common/wire/hub_peer_messages.h"
#include "hub/hub_config.h"
#include "hub/hub_ha.h"
#include "hub/hub_ha_sender.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_endpoint.h"

namespace {

using ks::test::UdpEndpoint;
using ks::test::UdpMessage;
using nlohmann::json;

constexpr int64_t kMs = 1000000;
constexpr uint16_t kOwnPort = 4475;
constexpr uint16_t kOwnHttpPort = 4476;
const std::string kMe = "11111111-0000-4000-8000-000000000000";
const std::string kOther = "00000000-0000-4000-8000-000000000000";

struct Sender {
    ks::test::TempDir dir;
    int64_t now = 0;
    ks::HubConfig config;
    ks::HubHA ha{kMe, [this] { return now; }};
    ks::UdpSocket sock;
    UdpEndpoint peer;  // the hub named by --peer
    std::vector<int> browses;  // time-outs asked of mDNS, one per browse
    std::vector<ks::mdns::Service> found;
    std::unique_ptr<ks::HaSender> sender;

    Sender() {
        config.load(dir.file("kestrune_hub.json"));
        EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false));
        ha.add_configured_hub(peer.addr());
        sender = std::make_unique<ks::HaSender>(
            sock, ha, config, std::vector<sockaddr_in>{peer.addr()}, kOwnPort,
            [this](int ms) {
                browses.push_back(ms);
                return found;
            });
        sender->set_http_port(kOwnHttpPort);
    }
    // One cycle, then the clock moves on by the 500 ms pause.
    void tick() {
        sender->tick();
        now += 500 * kMs;
    }
    std::vector<UdpMessage> of_type(uint8_t type, int wait_ms = 300) {
        std::vector<UdpMessage> out;
        for (auto& m : peer.drain(wait_ms))
            if (m.type == type) out.push_back(std::move(m));
        return out;
    }
};

constexpr uint8_t kHello = 0x20, kSync = 0x21;

// Offsets as they count from the first byte of the datagram.
TEST(HaSender, HelloBytesFromTheDatagramStart) {
    Sender s;
    s.config.set_label("x", "y");  // generation 2
    s.tick();
    auto hellos = s.of_type(kHello, 2000);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].datagram[72], 0) << "just started, it claims no lead yet";
    // Its --peer stays silent: it listens as long as a failed hub is silent.
    for (int i = 0; i * ks::HaSender::kTickMs < ks::HubHA::kSilenceMs; ++i) s.tick();
    s.of_type(kHello, 300);
    s.tick();
    hellos = s.of_type(kHello, 2000);
    ASSERT_EQ(hellos.size(), 1u);
    const std::vector<uint8_t>& d = hellos[0].datagram;
    ASSERT_EQ(d.size(), 140u);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "KSRG");
    EXPECT_EQ(d[4], 2);
    EXPECT_EQ(d[5], 0x20);
    EXPECT_EQ(ks::wire::get_u16(&d[18]), 104);
    EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 72), kMe);
    EXPECT_EQ(d[72], 1) << "it leads";
    EXPECT_EQ(d[73], 0);
    EXPECT_EQ(ks::wire::get_u16(&d[74]), kOwnPort);
    EXPECT_EQ(ks::wire::get_u32(&d[76]), 2u);
    EXPECT_EQ(ks::wire::get_u32(&d[80]), 0u) << "not pinned";
    EXPECT_EQ(ks::wire::get_u16(&d[84]), kOwnHttpPort);
    EXPECT_EQ(ks::wire::get_u64(&d[88]), s.config.edited_at()) << "when the label was set";
    EXPECT_GT(s.config.edited_at(), 1u);
    EXPECT_EQ(d[96], 0) << "its --peer was never heard";
    for (size_t i : {6, 7, 8, 12, 16, 20, 35, 86, 87, 97, 98, 99}) EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(d[100], 0) << "it counts the claim of every hub";
    EXPECT_EQ(d[101], 0) << "it does not leave";
    EXPECT_EQ(ks::wire::get_u64(&d[108]), 0u) << "it can save";
    EXPECT_EQ(ks::wire::get_u64(&d[116]), 0u) << "it keeps no copy aside";
    for (size_t i = 102; i < 108; ++i) EXPECT_EQ(d[i], 0) << i;
    for (size_t i = 124; i < 140; ++i) EXPECT_EQ(d[i], 0) << i;

    s.config.bump_generation_above(20);  // a promotion: generation 21, then the pin
    s.ha.set_my_config_gen(s.config.generation());
    s.ha.set_preferred(true);
    s.tick();
    hellos = s.of_type(kHello, 2000);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].datagram[73], 1);
    EXPECT_EQ(ks::wire::get_u32(&hellos[0].datagram[80]), 21u) << "pinned at generation 21";
}

TEST(HaSender, SyncWaitsForListeningThenEveryFourSecondsAndOnChange) {
    Sender s;
    s.config.set_label("x", "first");
    std::vector<int> sync_ticks;
    for (int cycle = 0; cycle < 17; ++cycle) {
        if (cycle == 13) s.config.set_label("x", "changed");
        s.tick();
        auto syncs = s.of_type(kSync, cycle == 10 ? 2000 : 300);
        if (!syncs.empty()) sync_ticks.push_back(cycle);
        EXPECT_LE(syncs.size(), 1u);
        if (cycle == 10 && !syncs.empty()) {
            const std::vector<uint8_t>& d = syncs[0].datagram;
            ASSERT_GE(d.size(), 80u);
            EXPECT_EQ(d[5], 0x21);
            EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 72), kMe);
            EXPECT_EQ(ks::wire::get_u32(&d[72]), s.config.generation());
            const uint32_t j = ks::wire::get_u32(&d[76]);
            EXPECT_EQ(d.size(), 80u + j);
            EXPECT_EQ(ks::wire::get_u16(&d[18]), 44u + j);
            EXPECT_EQ(json::parse(std::string(d.begin() + 80, d.end())), s.config.to_json());
        }
    }
    // Not before it claims the lead: its --peer stays silent, so it listens as long as a failed
    // hub is silent (cycles 0-9). Then at once, at every 8th cycle, and on the cycle after the change.
    EXPECT_EQ(sync_ticks, (std::vector<int>{10, 13, 16}));
}

TEST(HaSender, StandbySendsHellosButNoSync) {
    Sender s;
    sockaddr_in leader = s.peer.addr();
    ASSERT_TRUE(s.ha.note_peer(kOther, true, 1, leader, false));
    for (int i = 0; i < 9; ++i) s.tick();
    auto msgs = s.peer.drain(2000);
    size_t hellos = 0;
    for (const auto& m : msgs) {
        EXPECT_NE(m.type, kSync);
        if (m.type != kHello) continue;
        ++hellos;
        EXPECT_EQ(m.datagram[72], 0) << "a standby does not claim the lead";
        EXPECT_EQ(m.datagram[96], 1) << "it hears the leader";
    }
    // The leader is both a --peer and a heard peer: it gets two hellos per tick while heard.
    EXPECT_GE(hellos, 9u);
}

// While it listens at its start without having heard a hub (its --peer silent as long as a failed
// hub: 5 s) it browses for most of each tick; alone, briefly every tick of its first 20; then
// every 10 ticks, also once peers are known.
TEST(HaSender, BrowsesMostOfEachTickWhileStartingThenOftenWhileAloneThenEveryFiveSeconds) {
    Sender s;
    for (int i = 0; i < 31; ++i) s.tick();
    std::vector<int> expected(10, 400);
    expected.resize(20, 120);
    expected.push_back(300);  // cycle 20
    expected.push_back(300);  // cycle 30
    EXPECT_EQ(s.browses, expected);

    Sender with_peer;
    with_peer.ha.note_peer(kOther, false, 1, with_peer.peer.addr(), false);
    for (int i = 0; i < 11; ++i) {
        with_peer.ha.note_peer(kOther, false, 1, with_peer.peer.addr(), false);  // keeps it heard
        with_peer.tick();
    }
    EXPECT_EQ(with_peer.browses, (std::vector<int>{300, 300}));
}

// A hello from a hub this hub does not know (one that has just started with this hub as its
// --peer) is answered with one hello on the next tick, and has that tick browse, also when no
// browse is due, and at most every 4 ticks: the browse finds that hub, which counts from then on.
TEST(HaSender, AHelloFromAnUnknownHubHasTheNextTickBrowse) {
    Sender s;
    s.ha.note_peer(kOther, false, 1, s.peer.addr(), false);  // a peer heard: no eager browsing
    for (int i = 0; i < 11; ++i) {
        s.ha.note_peer(kOther, false, 1, s.peer.addr(), false);
        s.tick();
    }
    ASSERT_EQ(s.browses, (std::vector<int>{300, 300})) << "cycles 0 and 10";
    UdpEndpoint starting("127.0.0.3");
    const sockaddr_in from = starting.addr();
    std::vector<size_t> browsed_at;
    for (int cycle = 11; cycle < 20; ++cycle) {
        s.ha.note_peer(kOther, false, 1, s.peer.addr(), false);
        // Counted only once a browse has found it.
        EXPECT_EQ(s.ha.note_peer("22222222-0000-4000-8000-000000000000", false, 1, from, false), cycle > 15);
        if (cycle == 13) s.found.push_back({"hub-c", "127.0.0.3", starting.port(), 0, 0});
        const size_t before = s.browses.size();
        s.tick();
        if (s.browses.size() > before) browsed_at.push_back(static_cast<size_t>(cycle));
        if (cycle == 11) {
            // Answered before it is known: one hello.
            std::vector<int> got;
            for (const auto& m : starting.drain(2000)) got.push_back(m.type);
            EXPECT_EQ(got, std::vector<int>{kHello});
        }
    }
    EXPECT_EQ(browsed_at, (std::vector<size_t>{11, 15})) << "at once, then every 4 ticks while it is unknown";
    EXPECT_TRUE(s.ha.knows_hub(from));
    bool hello = false;
    for (const auto& m : starting.drain(2000)) hello = hello || m.type == kHello;
    EXPECT_TRUE(hello) << "the hub found gets hellos";
}

// A hub a browse finds is greeted at once, and every tick from then on though no browse finds it
// again (it has not answered yet): one hello a tick, as every hub known of, the --peer heard too.
TEST(HaSender, BrowsedHubsGetHellosAndBecomeKnown) {
    Sender s;
    UdpEndpoint browsed("127.0.0.3");
    s.found.push_back({"hub-b", "127.0.0.3", browsed.port(), 0, 0});
    s.found.push_back({"bad", "not-an-address", 4465, 0, 0});
    EXPECT_FALSE(s.ha.knows_hub(browsed.addr()));
    s.tick();
    EXPECT_TRUE(s.ha.knows_hub(browsed.addr()));
    auto msgs = browsed.drain();
    ASSERT_EQ(ks::test::types_of(msgs), std::vector<uint8_t>{kHello});

    s.found.clear();
    s.of_type(kHello);
    ASSERT_TRUE(s.ha.note_peer(kOther, false, 1, s.peer.addr(), false));
    s.tick();
    EXPECT_EQ(ks::test::types_of(browsed.drain()), std::vector<uint8_t>{kHello});
    EXPECT_EQ(s.of_type(kHello).size(), 1u) << "the --peer it has heard, once";
}

TEST(HaSender, ReapsSilentPeers) {
    Sender s;
    s.ha.note_peer(kOther, true, 9, s.peer.addr(), false);
    EXPECT_FALSE(s.ha.is_leader());
    for (int i = 0; i < 11; ++i) s.tick();  // the 11th tick comes 5 s after the hello
    EXPECT_EQ(s.ha.peer_count(), 1u) << "exactly 5 s is not silent enough";
    s.tick();
    EXPECT_EQ(s.ha.peer_count(), 0u);
    EXPECT_TRUE(s.ha.is_leader());
}

// A configuration too large for one datagram goes out as its generation alone: the standbys
// fetch the document over HTTP. Nothing is cut, and nothing is said.
TEST(HaSender, OversizeConfigurationGoesOutAsItsGenerationAlone) {
    Sender s;
    s.config.set_label("big", std::string(70000, 'x'));
    for (int i = 0; i < 10; ++i) s.tick();
    ASSERT_TRUE(s.ha.claims_lead()) << "its --peer has been silent as long as a failed hub";
    testing::internal::CaptureStderr();
    s.tick();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto syncs = s.of_type(kSync, 2000);
    ASSERT_EQ(syncs.size(), 1u);
    const std::vector<uint8_t>& d = syncs[0].datagram;
    ASSERT_EQ(d.size(), 80u);
    EXPECT_EQ(ks::wire::get_u16(&d[18]), 44u);
    EXPECT_EQ(ks::wire::get_u32(&d[72]), s.config.generation());
    EXPECT_EQ(ks::wire::get_u32(&d[76]), 0u) << "no document";
}

// A pinned leader whose generation is below a standby's (a pin restored at start) raises its own
// above it, so its syncs are newer than what the standby applied last.
TEST(HaSender, PinnedLeaderKeepsItsGenerationAboveThePeers) {
    Sender s;
    s.ha.set_preferred(true);
    ASSERT_TRUE(s.ha.note_peer(kOther, false, 30, s.peer.addr(), false));
    s.tick();
    EXPECT_TRUE(s.ha.is_leader());
    EXPECT_EQ(s.config.generation(), 31u);
    EXPECT_NE(ks::test::read_file(s.dir.file("kestrune_hub.json")).find("version"), std::string::npos) << "saved";
    s.ha.note_peer(kOther, false, 31, s.peer.addr(), false);  // it took the replica
    s.tick();
    EXPECT_EQ(s.config.generation(), 31u) << "level with the peers is enough";
}

// A hub that claims the lead without hearing this leader (it took it for failed) does not count,
// and the leader keeps its generation strictly above that hub's: once that hub hears it again, the
// two settle on the leader, though the other's UUID is the smaller.
TEST(HaSender, ALeaderStaysAboveAHubThatClaimsTheLeadWithoutHearingIt) {
    Sender s;
    for (int i = 0; i * ks::HaSender::kTickMs < ks::HubHA::kSilenceMs; ++i) s.tick();  // its --peer silent
    ASSERT_TRUE(s.ha.claims_lead());
    const uint32_t gen = s.config.generation();
    ks::KSHubHelloBody deaf;
    deaf.uuid = kOther;
    deaf.leader = true;
    deaf.config_gen = gen;
    deaf.hears_you = false;
    ASSERT_TRUE(s.ha.note_peer(deaf, s.peer.addr()));
    s.tick();
    EXPECT_TRUE(s.ha.claims_lead()) << "its claim does not count";
    EXPECT_EQ(s.config.generation(), gen + 1);
    s.ha.note_peer(deaf, s.peer.addr());
    s.tick();
    EXPECT_EQ(s.config.generation(), gen + 1) << "above it is enough";
    deaf.hears_you = true;  // it hears again
    ASSERT_TRUE(s.ha.note_peer(deaf, s.peer.addr()));
    EXPECT_TRUE(s.ha.is_leader()) << "both lead: the newer configuration";
}

// A standby takes the leader's first edit from its sync and names the edit's time in its next
// hello, which may come before the leader's next tick: the leader ranks itself by the edit from the
// moment the store holds it, so the standby (the smaller UUID) never finds itself holding "the
// operator's configuration" against a leader holding none, and never takes the lead for it.
TEST(HaSender, AStandbyHoldingTheLeadersFirstEditDoesNotTakeTheLead) {
    Sender s;
    ks::tie_store_to_election(s.config, s.ha);
    for (int i = 0; i * ks::HaSender::kTickMs < ks::HubHA::kSilenceMs; ++i) s.tick();  // its --peer silent
    ASSERT_TRUE(s.ha.claims_lead());
    ks::KSHubHelloBody standby;
    standby.uuid = kOther;
    standby.hears_you = true;
    standby.config_gen = s.config.generation();
    ASSERT_TRUE(s.ha.note_peer(standby, s.peer.addr()));
    ASSERT_TRUE(s.ha.claims_lead());

    ASSERT_TRUE(s.config.set_label("0e0e0e0e-0000-4000-8000-000000000001", "the first edit"));
    standby.config_gen = s.config.generation();
    standby.edited_at = s.config.edited_at();
    ASSERT_NE(standby.edited_at, 0u);
    ASSERT_TRUE(s.ha.note_peer(standby, s.peer.addr()));
    EXPECT_TRUE(s.ha.claims_lead()) << "a standby that took the leader's edit took the lead";
    EXPECT_EQ(s.ha.leader_uuid(), kMe);
    s.tick();
    EXPECT_TRUE(s.ha.claims_lead());
}

// When a hub pinned later shows itself, the stored pin goes too: a restart does not bring it back.
TEST(HaSender, PinThatGaveWayLeavesTheFile) {
    Sender s;
    s.config.set_preferred_leader();
    s.ha.set_preferred(true);
    ks::KSHubHelloBody later;
    later.uuid = kOther;
    later.preferred = true;
    later.preferred_since_gen = 40;
    later.config_gen = 40;
    ASSERT_TRUE(s.ha.note_peer(later, s.peer.addr()));
    testing::internal::CaptureStderr();
    s.tick();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no longer the pinned leader"), std::string::npos) << err;
    EXPECT_FALSE(s.config.preferred_leader());
    EXPECT_EQ(ks::test::read_file(s.dir.file("kestrune_hub.json")).find("preferred_leader"), std::string::npos);
}

}  // namespace

// A leader that lets go of the lead (a hub pinned later shows itself) lets the edit under way end
// first and sends what it holds once more: until then no hello says it let go, and after, the sync
// comes before the hello that does. Edits that begin after it let go are refused. The pinned hub
// holds a configuration edited before this one's, so this one goes on handing it over, at every
// announcement, until that hub claims the lead.
TEST(HaSender, ALeaderLetsGoOnlyOnceTheEditUnderWayHasEnded) {
    Sender s;
    ks::tie_store_to_election(s.config, s.ha);
    for (int i = 0; i * ks::HaSender::kTickMs <= ks::HubHA::kSilenceMs; ++i) s.tick();  // its --peer silent
    ASSERT_TRUE(s.ha.claims_lead());
    ASSERT_EQ(s.of_type(kHello, 300).back().datagram[72], 1) << "its hellos say it leads";

    std::promise<void> drafted, let_go;
    std::thread editor([&] {
        const ks::HubConfig::Commit done = s.config.edit([&](ks::HubConfig::Content& c) {
            c.set_label("0e0e0e0e-0000-4000-8000-000000000001", "under way");
            return ks::HubConfig::Drafted::changed;
        }, [&](const std::function<void()>& hold) {
            drafted.set_value();
            let_go.get_future().wait();
            hold();
        });
        EXPECT_EQ(done.outcome, ks::HubConfig::Outcome::saved);
    });
    drafted.get_future().wait();
    ks::KSHubHelloBody pinned;
    pinned.uuid = kOther;
    pinned.preferred = true;
    pinned.preferred_since_gen = 50;
    pinned.config_gen = 50;
    ASSERT_TRUE(s.ha.note_peer(pinned, s.peer.addr()));
    EXPECT_FALSE(s.ha.claims_lead());
    s.sender->announce({s.peer.addr()});
    EXPECT_TRUE(s.peer.drain(200).empty()) << "nothing says it let go while the edit is under way";

    let_go.set_value();
    editor.join();
    EXPECT_EQ(s.config.edit([](ks::HubConfig::Content&) { return ks::HubConfig::Drafted::changed; }).outcome,
              ks::HubConfig::Outcome::not_leading)
        << "an edit that begins once it let go";
    s.sender->announce({s.peer.addr()});
    const std::vector<UdpMessage> said = s.peer.drain(2000);
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0].type, kSync) << "what it took last, first";
    EXPECT_NE(std::string(said[0].datagram.begin(), said[0].datagram.end()).find("under way"), std::string::npos);
    EXPECT_EQ(said[1].type, kHello);
    EXPECT_EQ(said[1].datagram[72], 0) << "then that it let go";
    EXPECT_EQ(said[2].type, kSync) << "and its configuration again, for the hub that takes over";

    ks::KSHubHelloBody claiming = pinned;
    claiming.leader = true;
    claiming.edited_at = s.config.edited_at();
    ASSERT_TRUE(s.ha.note_peer(claiming, s.peer.addr()));
    s.sender->announce({s.peer.addr()});
    const std::vector<UdpMessage> once_it_leads = s.peer.drain(2000);
    ASSERT_EQ(once_it_leads.size(), 1u);
    EXPECT_EQ(once_it_leads[0].type, kHello) << "nothing more to hand over once that hub leads";
}
