/*
 * Tests the receiver's side of hub assignments. HubAssignmentClient decodes and filters assignment
 * datagrams and counts each real change as a new generation. plan_assignment turns the targets
 * into subscription destinations and per-sender placements, and ReceiverInstance::apply_assignment
 * puts both into effect. hub_bootstrap_query asks a fake hub over UDP. The Assignment helper
 * encodes a body as the hub would and reads back its header, so every test feeds the client only
 * the payload bytes after the header, cut short where a length check is under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/udp_socket.h"

#include "common/wire/hub_messages.h"
#include "receiver/assignment_client.h"
#include "receiver/receiver_instance.h"
#include "tests/support/fake_hub.h"

namespace {

using ks::HubAssignmentClient;
using ks::HubAssignmentTarget;

// The two ids differ only in their first group, so a client set to kMe can be shown to refuse a
// message aimed at kOther.
const std::string kMe = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "22222222-2222-4333-8444-555555555555";

struct Assignment {
    std::vector<uint8_t> datagram;
    ks::KSPacketHeader header;
    Assignment(const std::string& target, bool enabled, std::vector<ks::KSHubAssignmentBody::Entry> entries) {
        ks::KSHubAssignmentBody b;
        b.target = target;
        b.enabled = enabled;
        b.entries = std::move(entries);
        datagram = ks::encode_hub_assignment(b);
        ks::read_packet_header(datagram.data(), datagram.size(), header);
    }
    // A negative len feeds the whole payload the encoder wrote; a smaller one truncates it.
    bool feed(HubAssignmentClient& c, int len = -1) const {
        return c.feed_packet(header, datagram.data() + ks::kPacketHeaderSize,
                             len < 0 ? header.payload_len : static_cast<unsigned>(len));
    }
};

TEST(AssignmentClient, GenerationMovesOnlyOnARealChange) {
    HubAssignmentClient c;
    c.set_id(kMe);
    // -1 means no message has been taken yet, and current_target then has nothing to give.
    EXPECT_EQ(c.last_seen_ms_ago(), -1);
    EXPECT_FALSE(c.current_target(nullptr));
    const Assignment a(kMe, true, {{"10.0.0.5", 4464, 0, 0}, {"10.0.0.5", 4464, 2, 3}});
    EXPECT_TRUE(a.feed(c));
    EXPECT_EQ(c.generation(), 1u);
    EXPECT_GE(c.last_seen_ms_ago(), 0);
    EXPECT_TRUE(a.feed(c));
    EXPECT_EQ(c.generation(), 1u) << "the same assignment again only refreshes";
    // Wire channels count from 1, with 0 for none, and each is decoded as one less: 0,0 becomes
    // -1,-1 and 2,3 becomes 1,2.
    EXPECT_EQ(c.targets(), (std::vector<HubAssignmentTarget>{{"10.0.0.5", 4464, -1, -1}, {"10.0.0.5", 4464, 1, 2}}));
    HubAssignmentTarget first;
    EXPECT_TRUE(c.current_target(&first));
    EXPECT_EQ(first.ip, "10.0.0.5");

    EXPECT_TRUE(Assignment(kMe, true, {{"10.0.0.5", 4464, 0, 0}, {"10.0.0.5", 4464, 2, 4}}).feed(c));
    EXPECT_EQ(c.generation(), 2u) << "a tap's output channel changed";
    EXPECT_TRUE(Assignment(kMe, false, {{"10.0.0.5", 4464, 0, 0}, {"10.0.0.5", 4464, 2, 4}}).feed(c));
    EXPECT_EQ(c.generation(), 3u) << "the enabled flag changed";
    EXPECT_TRUE(Assignment(kMe, false, {{"10.0.0.5", 4464, 0, 0}}).feed(c));
    EXPECT_EQ(c.generation(), 4u) << "an entry less";
}

TEST(AssignmentClient, MessagesThatAreNotTaken) {
    HubAssignmentClient c;
    c.set_id(kMe);
    const Assignment two(kMe, true, {{"10.0.0.5", 4464, 0, 0}, {"10.0.0.6", 4464, 0, 0}});
    EXPECT_FALSE(two.feed(c, 60)) << "a count of 2 needs 84 bytes";
    EXPECT_FALSE(two.feed(c, 39));
    Assignment nine = two;
    // Setting the entry count byte to 9 claims more entries than the payload carries, so the
    // message is refused even at full length.
    nine.datagram[ks::kPacketHeaderSize + ks::hub_wire::assignment::count] = 9;
    EXPECT_FALSE(nine.feed(c));
    EXPECT_FALSE(Assignment(kOther, true, {{"10.0.0.5", 4464, 0, 0}}).feed(c));
    // Once the client has an id, an empty target is refused just like another receiver's.
    EXPECT_FALSE(Assignment("", true, {{"10.0.0.5", 4464, 0, 0}}).feed(c));
    ks::KSPacketHeader control_header = two.header;
    control_header.type = static_cast<uint8_t>(ks::KSPacketType::HUB_CONTROL);
    EXPECT_FALSE(c.feed_packet(control_header, two.datagram.data() + 36, two.header.payload_len));
    // Refused messages neither move the generation nor refresh the last-seen time.
    EXPECT_EQ(c.generation(), 0u);
    EXPECT_EQ(c.last_seen_ms_ago(), -1);

    HubAssignmentClient anonymous;  // no id yet: any target is taken
    EXPECT_TRUE(Assignment(kOther, true, {}).feed(anonymous));
    EXPECT_TRUE(Assignment("", true, {}).feed(anonymous));
}

TEST(AssignmentClient, EntriesWithoutAddressOrPortAreDropped) {
    HubAssignmentClient c;
    // No set_id here, so any target is taken. Of the three entries, only the one with both an
    // address and a port survives, and its channels 1,0 decode to 0,-1.
    EXPECT_TRUE(Assignment(kMe, true, {{"", 4464, 0, 0}, {"10.0.0.7", 0, 0, 0}, {"10.0.0.8", 5000, 1, 0}}).feed(c));
    EXPECT_EQ(c.targets(), (std::vector<HubAssignmentTarget>{{"10.0.0.8", 5000, 0, -1}}));
    EXPECT_TRUE(c.enabled());
}

// Gives the network-order address that AssignedSender holds. The port is 0 because only the
// address is compared.
uint32_t ip(const char* text) {
    sockaddr_in a{};
    ks::make_ipv4_address(text, 0, a);
    return a.sin_addr.s_addr;
}

// Destinations are the distinct address and port pairs, in order of first appearance. Each sender
// gets its distinct placements, so the repeated 0,1 tap counts once. The same host on another port
// is a separate sender.
TEST(AssignmentClient, PlanGivesEachSenderItsOwnPlacements) {
    struct Case {
        const char* what;
        std::vector<HubAssignmentTarget> targets;
        std::vector<std::pair<std::string, uint16_t>> dests;
        std::vector<ks::AssignedSender> senders;
    } cases[] = {
        {"none", {}, {}, {}},
        {"two taps of one sender",
         {{"10.0.0.5", 4464, 0, 1}, {"10.0.0.5", 4464, 1, 0}, {"10.0.0.5", 4464, 0, 1}},
         {{"10.0.0.5", 4464}},
         {{{ip("10.0.0.5"), 4464}, {{0, 1}, {1, 0}}}}},
        {"a primary sender and a tap of another on the same host",
         {{"10.0.0.5", 5000, 1, 0}, {"10.0.0.5", 4464, -1, -1}},
         {{"10.0.0.5", 5000}, {"10.0.0.5", 4464}},
         {{{ip("10.0.0.5"), 5000}, {{1, 0}}}, {{ip("10.0.0.5"), 4464}, {{-1, -1}}}}},
        {"an address that is not IPv4 is left out",
         {{"sender.local", 4464, -1, -1}, {"10.0.0.6", 4464, -1, -1}},
         {{"10.0.0.6", 4464}},
         {{{ip("10.0.0.6"), 4464}, {{-1, -1}}}}},
    };
    for (const Case& c : cases) {
        ks::AppliedAssignment a = ks::plan_assignment(c.targets);
        EXPECT_EQ(a.dests, c.dests) << c.what;
        EXPECT_EQ(a.senders, c.senders) << c.what;
    }
}

// What the instance's applier does with each new generation; the first assignment that takes the
// place of the sender on the command line says so, once.
TEST(AssignmentClient, ApplierSetsSubscriptionsAndPlacements) {
    // The source's address matches the entries of the later assignment, so their placements land
    // on it.
    ks::ReceiverInstance inst;
    inst.uuid = kMe;
    inst.device.name = "Speakers";
    inst.sender_ip = "127.0.0.9";
    inst.client.set_id(kMe);
    inst.set_dests({{"127.0.0.9", 4464}});  // the sender from the command line
    ks::KSPackedUuid s{};
    auto src = std::make_shared<ks::Source>(s, 2, 48000, 50, 48000);
    src->address = ip("127.0.0.5");
    ASSERT_TRUE(inst.mix().control().add_source(src));

    testing::internal::CaptureStdout();
    // apply_assignment takes the last generation applied and returns the one now in effect; 0
    // means the client has taken nothing yet.
    uint64_t applied = inst.apply_assignment(0);
    EXPECT_EQ(applied, 0u) << "nothing before the first assignment";
    EXPECT_EQ(inst.dests().size(), 1u);

    ASSERT_TRUE(Assignment(kMe, true, {{"", 4464, 0, 0}}).feed(inst.client));
    applied = inst.apply_assignment(applied);
    EXPECT_EQ(applied, 1u);
    ASSERT_EQ(inst.dests().size(), 1u) << "no usable entry: the destinations stay";
    // With no usable entry, the source is left with the single placement -1,-1.
    EXPECT_EQ(inst.mix().control().placements_of(s), (std::vector<ks::Source::Placement>{{-1, -1}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the command line's sender still plays";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(Assignment(kMe, true, {{"127.0.0.5", 4464, 1, 2}, {"127.0.0.5", 4464, 2, 1}}).feed(inst.client));
    applied = inst.apply_assignment(applied);
    ASSERT_EQ(inst.dests().size(), 1u);
    EXPECT_EQ(inst.dests()[0].ip, "127.0.0.5");
    EXPECT_EQ(inst.mix().control().placements_of(s), (std::vector<ks::Source::Placement>{{0, 1}, {1, 0}}));

    ASSERT_TRUE(Assignment(kMe, false, {}).feed(inst.client));
    applied = inst.apply_assignment(applied);
    EXPECT_TRUE(inst.dests().empty()) << "a receiver without a route subscribes to nobody";
    // Applying the same generation again changes nothing and returns it unchanged.
    EXPECT_EQ(inst.apply_assignment(applied), applied);
    // The notice appears exactly once, although the output was captured across two applies that
    // each replaced the destinations.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[receiver] Speakers: the hub's assignment replaces 127.0.0.9:4464 from the command line (route it on "
              "the hub's dashboard, or start with --hub= to play it without a hub)\n");
}

TEST(AssignmentClient, BootstrapQueryTakesTheFirstAnswerAddressedToIt) {
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    // Each registration is answered first with an assignment for another receiver. The query must
    // skip it and take the next one, addressed to the registering uuid.
    hub.on_register([&](const ks::KSHubRegisterBody& reg, const sockaddr_in& from) {
        ks::KSHubAssignmentBody other;
        other.target = kOther;
        hub.send_to(from, ks::encode_hub_assignment(other));
        ks::KSHubAssignmentBody mine;
        mine.target = reg.uuid;
        mine.enabled = true;
        mine.entries = {{"10.0.0.5", 4464, 0, 0}};
        hub.send_to(from, ks::encode_hub_assignment(mine));
    });
    ks::HubBootstrapResult r = ks::hub_bootstrap_query("127.0.0.1", hub.port(), kMe, "host", "Desk", 5000);
    EXPECT_TRUE(r.ok);
    // The result is the first entry of the assignment addressed to kMe.
    EXPECT_EQ(r.ip, "10.0.0.5");
    EXPECT_EQ(r.port, 4464);
    auto reg = hub.last_register(kMe);
    ASSERT_TRUE(reg);
    // The registration the hub saw carries role 1 and the name that was passed.
    EXPECT_EQ(reg->role, 1);
    EXPECT_EQ(reg->name, "Desk");

    // A hub address that is not IPv4 text makes the query fail.
    EXPECT_FALSE(ks::hub_bootstrap_query("not-an-ip", hub.port(), kMe, "h", "n", 100).ok);
}

}  // namespace
