#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/wire/applied_digest.h"
#include "common/wire/hub_peer_messages.h"
#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"
#include "hub/ws_server.h"
#include "tests/support/other_machine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_endpoint.h"

namespace {

using nlohmann::json;

const std::string kHub = "00000000-0000-4000-8000-000000000000";
const std::string kRecv = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kRecv2 = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kSend = "bbbbbbbb-0000-4000-8000-000000000001";
const std::string kSend2 = "bbbbbbbb-0000-4000-8000-000000000002";

using ks::test::types_of;
using ks::test::UdpMessage;

// A node's reporter socket on loopback: the source of its reports and the target of pushes. What
// the hub says of its lead (HUB_LEAD), which comes before what it pushes, is kept apart in
// `leads`: what a test reads of the pushes is the pushes alone.
class Node : public ks::test::UdpEndpoint {
public:
    using UdpEndpoint::UdpEndpoint;
    std::vector<UdpMessage> drain(int first_wait_ms = 2000) { return pushes_of(UdpEndpoint::drain(first_wait_ms)); }
    std::vector<UdpMessage> leads;

private:
    std::vector<UdpMessage> pushes_of(std::vector<UdpMessage> msgs) {
        std::vector<UdpMessage> pushes;
        for (UdpMessage& m : msgs)
            (m.type == static_cast<uint8_t>(ks::KSPacketType::HUB_LEAD) ? leads : pushes).push_back(std::move(m));
        return pushes;
    }
};

struct Hub {
    ks::test::TempDir dir;
    ks::UdpSocket sock;
    // The inventory's clock, moved by hand: an address falls silent only when a test says so.
    int64_t inventory_ns = 1'000'000'000;
    ks::HubInventory inventory{60000, [this] { return inventory_ns; }};
    ks::HubConfig config;
    // The election's clock: the fixture starts past the start-up listening, when a lone hub leads.
    int64_t now_ns = 0;
    ks::HubHA ha{kHub, [this] { return now_ns; }};
    ks::WsHub ws;
    ks::ControlLoop loop{sock, inventory, config, ha, ws};
    int browser = -1;

    // On loopback, or (with "0.0.0.0") on every interface as the program's control socket is.
    explicit Hub(const std::string& bind_ip = "127.0.0.1") {
        EXPECT_TRUE(sock.open_on(bind_ip, 0, false));
        now_ns = ks::HubHA::kSettleMs * 1000000;
        config.load(dir.file("kestrune_hub.json"));
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ws.attach("meters", fds[0], "127.0.0.1");
        browser = fds[1];
        ks::publish_meters(loop.meters, ws);  // the board keeps readings from now on
    }
    ~Hub() { ::close(browser); }

    void feed(const std::vector<uint8_t>& datagram, const sockaddr_in& from) {
        ks::handle_control_datagram(loop, datagram.data(), datagram.size(), from);
    }
    // A node's register and its first status, as a node starts.
    void register_node(Node& n, const std::string& uuid, uint8_t role, const std::string& name = "node",
                       uint16_t node_port = 4464) {
        ks::KSHubRegisterBody b;
        b.uuid = uuid;
        b.role = role;
        b.name = name;
        b.node_port = node_port;
        feed(ks::encode_hub_register(b), n.addr());
        report(n, uuid, role);
    }
    void report(const Node& n, const std::string& uuid, uint8_t role) {
        ks::KSHubStatusBody st;
        st.uuid = uuid;
        st.role = role;
        feed(ks::encode_hub_status(st), n.addr());
        frames();  // what the meters show of it is not what a test looks at
    }
    void pass_ms(int64_t ms) { inventory_ns += ms * 1'000'000; }
    // Meter frames of the reports fed so far, after one pass of the meters thread.
    std::vector<json> frames() {
        ks::publish_meters(loop.meters, ws);
        std::vector<json> out;
        std::string data;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(browser, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        size_t pos = 0;
        while (pos + 2 <= data.size()) {
            size_t len = static_cast<unsigned char>(data[pos + 1]);
            size_t head = 2;
            if (len == 126) {
                len = (static_cast<unsigned char>(data[pos + 2]) << 8) | static_cast<unsigned char>(data[pos + 3]);
                head = 4;
            }
            out.push_back(json::parse(data.substr(pos + head, len)));
            pos += head + len;
        }
        return out;
    }
};

ks::EffectChain gain_chain() {
    ks::EffectChain c;
    std::string error;
    EXPECT_TRUE(ks::parse_effect_chain(json::parse(R"([{"node_id":"g1","type":"gain"}])"), c, error)) << error;
    return c;
}

// The receiver's route: the sender, and a chain for it whole and one for its channel 2 on output 1.
ks::Route route_with_two_chains() {
    ks::Route route;
    route.receiver_uuid = kRecv;
    route.primary_sender_uuid = kSend;
    route.effect_chains[kSend] = gain_chain();
    route.effect_chains[kSend + "#1@0"] = gain_chain();
    return route;
}

TEST(ControlLoop, ReceiverRegisterGetsAssignmentAndEveryChain) {
    Hub hub;
    Node sender, receiver;
    hub.register_node(sender, kSend, 0, "Mic");
    hub.config.put_route(route_with_two_chains());

    hub.register_node(receiver, kRecv, 1, "Stage");
    auto msgs = receiver.drain();
    ASSERT_EQ(types_of(msgs), (std::vector<uint8_t>{18, 23, 23}));
    ks::KSHubAssignmentBody a;
    ASSERT_TRUE(ks::parse_hub_assignment(msgs[0].body.data(), msgs[0].body.size(), a));
    EXPECT_TRUE(a.enabled);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].ip, "127.0.0.1");
    EXPECT_EQ(a.entries[0].port, 4464);
    ks::KSHubEffectsBody e;
    ASSERT_TRUE(ks::parse_hub_effects(msgs[1].body.data(), msgs[1].body.size(), e));
    EXPECT_EQ(e.channel, 0);
    ASSERT_TRUE(ks::parse_hub_effects(msgs[2].body.data(), msgs[2].body.size(), e));
    EXPECT_EQ(e.channel, 2);
    EXPECT_EQ(e.out_channel, 1);
    EXPECT_EQ(hub.config.last_known_name(kRecv), "Stage");

    hub.register_node(receiver, kRecv, 1, "Stage");  // every register repeats them
    EXPECT_EQ(receiver.drain().size(), 3u);
}

TEST(ControlLoop, SenderRegisterReachesRoutesThatPlayIt) {
    Hub hub;
    Node sender, r1, r2, r3;
    hub.register_node(r1, kRecv, 1);
    hub.register_node(r2, kRecv2, 1);
    hub.register_node(r3, "aaaaaaaa-0000-4000-8000-000000000003", 1);
    r1.drain(100), r2.drain(100), r3.drain(100);
    ks::Route a;
    a.receiver_uuid = kRecv;
    a.primary_sender_uuid = kSend;
    ks::Route b;
    b.receiver_uuid = kRecv2;
    b.primary_sender_uuid = kSend2;
    b.fallback_sender_uuids = {kSend};
    ks::Route c;
    c.receiver_uuid = "aaaaaaaa-0000-4000-8000-000000000003";
    c.taps.push_back({kSend, 0, -1});
    hub.config.put_route(a);
    hub.config.put_route(b);
    hub.config.put_route(c);

    hub.register_node(sender, kSend, 0);
    EXPECT_EQ(types_of(r1.drain()), std::vector<uint8_t>{18});
    EXPECT_EQ(types_of(r2.drain()), std::vector<uint8_t>{18});
    EXPECT_EQ(types_of(r3.drain()), std::vector<uint8_t>{18}) << "a tap plays the sender too";
    EXPECT_TRUE(sender.drain(300).empty()) << "no hub list without peers";
}

// A hub that has just started (or a standby that took over) has not heard from the senders yet:
// the assignment names them where the configuration last knew them, so a receiver playing them
// goes on. A sender heard since goes by what it reports.
TEST(ControlLoop, SendersNotHeardYetAreAssignedWhereTheyWereLastHeard) {
    Hub hub;
    Node receiver, sender;
    ks::Route route;
    route.receiver_uuid = kRecv;
    route.primary_sender_uuid = kSend;
    route.taps.push_back({kSend2, 2, -1});
    hub.config.put_route(route);
    hub.config.touch_sender_address(kSend, {"127.0.0.1", 4464});
    hub.config.touch_sender_address(kSend2, {"127.0.0.1", 5000});

    auto assignment = [&] {
        const auto msgs = receiver.drain();
        ks::KSHubAssignmentBody a;
        EXPECT_FALSE(msgs.empty());
        if (!msgs.empty()) {
            EXPECT_TRUE(ks::parse_hub_assignment(msgs[0].body.data(), msgs[0].body.size(), a));
        }
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        for (const auto& e : a.entries) entries.emplace_back(e.port, e.channel);
        return entries;
    };
    hub.register_node(receiver, kRecv, 1);
    EXPECT_EQ(assignment(), (std::vector<std::pair<uint16_t, uint16_t>>{{5000, 3}, {4464, 0}}));

    hub.register_node(sender, kSend, 0);  // heard now: its register gives its control port, 4464
    EXPECT_EQ(assignment(), (std::vector<std::pair<uint16_t, uint16_t>>{{5000, 3}, {4464, 0}}));
    EXPECT_TRUE(hub.config.sender_address(kSend).has_value());
}

// What the operator set of a node's levels is sent to it at every register, in full.
TEST(ControlLoop, RegisterSendsTheLevelsTheHubKeeps) {
    Hub hub;
    Node receiver, other;
    hub.config.set_level(kRecv, "", ks::HubConfig::Level::gain, 0x2000);
    hub.config.set_level(kRecv, "", ks::HubConfig::Level::mute, 0);
    hub.config.set_level(kRecv, kSend, ks::HubConfig::Level::gain, 0x0900);
    hub.config.set_level(kRecv, kSend, ks::HubConfig::Level::pan, 0xC000);
    hub.config.set_level(kRecv, kSend2, ks::HubConfig::Level::mute, 1);
    hub.register_node(receiver, kRecv, 1);
    std::vector<std::tuple<uint8_t, uint16_t, std::string>> controls;
    for (const auto& m : receiver.drain()) {
        ks::KSHubControlBody c;
        if (m.type == static_cast<uint8_t>(ks::KSPacketType::HUB_CONTROL) &&
            ks::parse_hub_control(m.body.data(), m.body.size(), c))
            controls.emplace_back(c.op, c.value, c.source == ks::KSPackedUuid{} ? "" : ks::uuid_text_from_packed(c.source).substr(0, 8));
    }
    using Op = ks::KSHubControlOp;
    auto op = [](Op o) { return static_cast<uint8_t>(o); };
    EXPECT_EQ(controls, (std::vector<std::tuple<uint8_t, uint16_t, std::string>>{
                            {op(Op::SET_GAIN), 0x2000, ""},
                            {op(Op::SET_MUTE), 0, ""},
                            {op(Op::SET_INPUT_GAIN), 0x0900, "bbbbbbbb"},
                            {op(Op::SET_INPUT_PAN), 0xC000, "bbbbbbbb"},
                            {op(Op::SET_INPUT_MUTE), 1, "bbbbbbbb"},
                        }));
    hub.register_node(other, kRecv2, 1);
    for (const auto& m : other.drain(200)) EXPECT_NE(m.type, static_cast<uint8_t>(ks::KSPacketType::HUB_CONTROL));
}

TEST(ControlLoop, AssignmentEntryOrderDedupAndCap) {
    Hub hub;
    Node receiver;
    std::vector<std::unique_ptr<Node>> senders;
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        senders.push_back(std::make_unique<Node>());
        ids.push_back("bbbbbbbb-0000-4000-8000-00000000001" + std::to_string(i));
        hub.register_node(*senders.back(), ids.back(), 0);
    }
    hub.register_node(receiver, kRecv, 1);
    receiver.drain(300);

    ks::Route route;
    route.receiver_uuid = kRecv;
    route.primary_sender_uuid = ids[0];
    route.fallback_sender_uuids = {ids[1], ids[2], ids[0]};
    route.taps.push_back({ids[0], 3, 1});
    hub.config.put_route(route);
    ASSERT_EQ(ks::push_assignment(hub.sock, hub.config, hub.inventory, kRecv), 4);
    auto msgs = receiver.drain();
    ks::KSHubAssignmentBody a;
    ASSERT_TRUE(ks::parse_hub_assignment(msgs.at(0).body.data(), msgs[0].body.size(), a));
    std::vector<std::pair<uint16_t, uint16_t>> fields;
    for (const auto& e : a.entries) fields.push_back({e.channel, e.out_channel});
    EXPECT_EQ(fields, (std::vector<std::pair<uint16_t, uint16_t>>{{4, 2}, {0, 0}, {0, 0}, {0, 0}}));

    route.taps.clear();
    route.fallback_sender_uuids.assign(ids.begin() + 1, ids.end());
    hub.config.put_route(route);
    EXPECT_EQ(ks::push_assignment(hub.sock, hub.config, hub.inventory, kRecv), 8) << "at most 8 entries";
    receiver.drain();

    route.primary_sender_uuid = "offline-sender";
    route.fallback_sender_uuids.clear();
    hub.config.put_route(route);
    EXPECT_EQ(ks::push_assignment(hub.sock, hub.config, hub.inventory, kRecv), 0);
    EXPECT_TRUE(receiver.drain(300).empty()) << "only source offline: nothing sent";

    hub.config.remove_route(kRecv);
    EXPECT_EQ(ks::push_assignment(hub.sock, hub.config, hub.inventory, kRecv), 0);
    msgs = receiver.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body.size(), 40u) << "no route: an empty, disabled assignment";
    EXPECT_EQ(msgs[0].body[37], 0);
}

TEST(ControlLoop, HubListAnswersRegisterWithAtMostEightPeers) {
    Hub hub;
    for (int i = 0; i < 10; ++i) {
        sockaddr_in a{};
        const std::string ip = "10.0.0." + std::to_string(i + 1);
        ks::make_ipv4_address(ip, 4465, a);
        hub.ha.add_configured_hub(a);
        hub.ha.note_peer("cccccccc-0000-4000-8000-00000000000" + std::to_string(i), false, 1, a, false);
    }
    Node sender;
    hub.register_node(sender, kSend, 0);
    auto msgs = sender.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, 0x22);
    EXPECT_EQ(msgs[0].body.size() + 36, 184u);
    ks::KSHubListBody list;
    ASSERT_TRUE(ks::parse_hub_list(msgs[0].body.data(), msgs[0].body.size(), list));
    EXPECT_EQ(list.entries.front().ip, "10.0.0.1");
}

// The reports feed the inventory and the meters from the node's own address only: the same
// datagrams from another address, under the node's UUID, change nothing and show no level.
TEST(ControlLoop, ReportsFeedInventoryAndMeterFrames) {
    Hub hub;
    Node node;
    hub.register_node(node, kRecv, 1);
    node.drain(200);
    Node stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok());

    ks::KSHubStatusBody st;
    st.uuid = kRecv;
    st.role = 1;
    st.peak_l = 32767;
    st.peak_r = 0;
    ks::KSHubSourcesBody so;
    so.uuid = kRecv;
    ks::KSHubSourcesBody::Entry e;
    e.source_uuid = ks::pack_uuid(kSend);
    e.peak_l = 16384;
    e.peak_r = 1;
    so.entries.push_back(e);
    ks::KSHubChannelsBody ch;
    ch.uuid = kRecv;
    ch.inputs = {{32767, 0, "L"}, {0, 1, "R"}};
    ch.outputs = {{0, 0, "o1"}, {0, 1, "o2"}};
    ks::KSHubDevicesBody dev;
    dev.uuid = kRecv;
    dev.entries = {{"Speakers", 2, true}};
    auto report_from = [&](const sockaddr_in& from) {
        hub.feed(ks::encode_hub_status(st), from);
        hub.feed(ks::encode_hub_sources(so), from);
        hub.feed(ks::encode_hub_channels(ch), from);
        hub.feed(ks::encode_hub_devices(dev), from);
    };

    testing::internal::CaptureStderr();
    report_from(stranger.addr());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hub.frames().empty()) << "a stranger's levels are not shown";
    ks::EndpointRecord r;
    ASSERT_TRUE(hub.inventory.find(kRecv, &r));
    EXPECT_EQ(r.peak_l, 0.0f);
    EXPECT_TRUE(r.sources.empty());
    EXPECT_TRUE(r.channels_detail.empty());
    EXPECT_TRUE(r.devices.empty());

    report_from(node.addr());
    auto frames = hub.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].dump(), R"({"pl":1.0,"pr":0.0,"u":")" + kRecv + "\"}");
    EXPECT_EQ(frames[1]["s"][0]["u"], kSend);
    EXPECT_EQ(frames[1]["s"][0]["pl"].get<double>(), 16384 / 32767.0) << "decoded without float rounding";
    EXPECT_EQ(frames[2]["c"].size(), 2u);
    EXPECT_EQ(frames[2]["c"][1]["lbl"], "R");

    ASSERT_TRUE(hub.inventory.find(kRecv, &r));
    EXPECT_FLOAT_EQ(r.peak_l, 1.0f);
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].source_uuid, kSend);
    EXPECT_EQ(r.channels_detail.size(), 4u);
    EXPECT_EQ(r.devices.size(), 1u);
}

TEST(ControlLoop, MalformedAndOverLimitDatagramsAreDropped) {
    Hub hub;
    Node node;
    hub.register_node(node, kSend, 0);
    hub.inventory.update_devices(kSend, {{"Old", 2, true}}, 0);

    std::vector<uint8_t> status36 = ks::build_message(ks::make_header(ks::KSPacketType::HUB_STATUS), nullptr, 0);
    hub.feed(status36, node.addr());
    EXPECT_TRUE(hub.frames().empty()) << "status below its 96-byte minimum";

    ks::KSHubDevicesBody d;
    d.uuid = kSend;
    for (int i = 0; i < 16; ++i) d.entries.push_back({"dev" + std::to_string(i), 2, false});
    auto datagram = ks::encode_hub_devices(d);
    datagram[36 + 36] = 17;  // claim 17 entries
    hub.feed(datagram, node.addr());
    ks::EndpointRecord r;
    hub.inventory.find(kSend, &r);
    EXPECT_EQ(r.devices.size(), 1u) << "17 entries: dropped whole";

    ks::KSHubDevicesBody empty;
    empty.uuid = kSend;
    hub.feed(ks::encode_hub_devices(empty), node.addr());
    hub.inventory.find(kSend, &r);
    EXPECT_TRUE(r.devices.empty());

    const std::vector<std::vector<uint8_t>> junk = {
        {}, {'K', 'S', 'R', 'G'}, std::vector<uint8_t>(36, 0xFF), std::vector<uint8_t>(2000, 'K')};
    for (const auto& j : junk) hub.feed(j, node.addr());
    auto long_claim = ks::encode_hub_status(ks::KSHubStatusBody{});
    long_claim.pop_back();  // payload_len beyond the datagram
    hub.feed(long_claim, node.addr());
    EXPECT_TRUE(hub.frames().empty());
}

// A hub that says hello from `node`'s address with the given generation (port field 0: the
// datagram's source port counts).
void hello_from(Hub& hub, const Node& node, const std::string& uuid, uint32_t gen, bool preferred = false,
                bool leader = true) {
    ks::KSHubHelloBody hello;
    hello.uuid = uuid;
    hello.leader = leader;
    hello.config_gen = gen;
    hello.preferred = preferred;
    hub.feed(ks::encode_hub_hello(hello), node.addr());
}

const std::string kPeerHub = "00000000-0000-4000-8000-000000000009";

TEST(ControlLoop, HelloAndSyncFromTheLeaderOnly) {
    Hub hub;
    Node peer;
    hub.ha.add_configured_hub(peer.addr());

    // A sync while this hub leads is ignored.
    ks::KSHubSyncBody sync;
    sync.uuid = kPeerHub;
    sync.config_gen = 7;
    sync.json = R"({"labels":{")" + kSend + R"(":"from leader"},"routes":[],"version":1})";
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    EXPECT_EQ(hub.config.label(kSend), "");

    // A higher-generation hub says hello and leads.
    hello_from(hub, peer, kPeerHub, 50);
    ASSERT_FALSE(hub.ha.is_leader());
    uint16_t port = 0;
    EXPECT_EQ(hub.ha.leader_ip(&port), "127.0.0.1");
    EXPECT_EQ(port, peer.sock.local_port());

    // The same sync from another address is not the leader's.
    Node impostor("127.0.0.2");
    hub.feed(ks::encode_hub_sync(sync), impostor.addr());
    EXPECT_EQ(hub.config.label(kSend), "");

    const uint32_t gen_before = hub.config.generation();
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    EXPECT_EQ(hub.config.label(kSend), "from leader");
    EXPECT_EQ(hub.config.generation(), std::max<uint32_t>(gen_before, 7)) << "the replica's generation, never lower";
    EXPECT_NE(ks::test::read_file(hub.dir.file("kestrune_hub.json")).find("from leader"), std::string::npos)
        << "saved";

    hub.config.set_label(kSend, "local edit");
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    EXPECT_EQ(hub.config.label(kSend), "local edit") << "the same sync is applied once";

    sync.json = "{not json";
    sync.config_gen = 8;
    testing::internal::CaptureStderr();
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    sync.json = R"({"record_profiles":[{"name":5,"base_path":"/x"}],"routes":[],"version":1})";
    sync.config_gen = 9;
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub.config.label(kSend), "local edit");
    const std::string first = "[hub] configuration from hub " + kPeerHub + " (generation 8) rejected: not a JSON document\n";
    const std::string second =
        "[hub] configuration from hub " + kPeerHub + " (generation 9) rejected: record_profiles[0]: 'name' must be a text, not number\n";
    EXPECT_EQ(err.substr(0, first.size() + second.size()), first + second) << "each rejected document is reported once";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// Only the hub that claims the lead tells nodes what to play: a hub still listening after its
// start, or a standby, may hold an old file (here a route and levels the leader no longer has),
// and nodes take pushes from every hub they know. A register is then answered with the hub list
// alone; when the hub comes to lead, every node it knows gets its assignment, chains and levels.
TEST(ControlLoop, OnlyTheHubThatLeadsPushesToNodes) {
    struct Case {
        const char* name;
        bool peer_leads;           // else this hub has heard no leader yet
        int64_t settled_after_ms;  // when this hub comes to lead
    };
    const Case cases[] = {
        {"just started", false, ks::HubHA::kSettleMs},
        {"standby", true, ks::HubHA::kSettleMs + 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub;
        if (!c.peer_leads) hub.now_ns = 0;  // the hub's first moment
        Node peer, sender, receiver;
        hub.ha.add_configured_hub(peer.addr());
        hello_from(hub, peer, kPeerHub, c.peer_leads ? 50 : 0, false, c.peer_leads);
        ks::Route route;
        route.receiver_uuid = kRecv;
        route.primary_sender_uuid = kSend;
        route.effect_chains[kSend] = gain_chain();
        hub.config.put_route(route);
        hub.config.set_level(kRecv, "", ks::HubConfig::Level::gain, 0x2000);
        ASSERT_FALSE(hub.ha.claims_lead());

        hub.register_node(sender, kSend, 0);
        hub.register_node(receiver, kRecv, 1);
        constexpr uint8_t kList = static_cast<uint8_t>(ks::KSPacketType::HUB_LIST);
        EXPECT_EQ(types_of(receiver.drain()), (std::vector<uint8_t>{kList}));
        ks::push_on_taking_the_lead(hub.loop);
        EXPECT_EQ(types_of(sender.drain()), (std::vector<uint8_t>{kList}));

        hub.now_ns = c.settled_after_ms * 1000000;
        hub.ha.reap(5000);  // the leader fell silent
        ASSERT_TRUE(hub.ha.claims_lead());
        ks::push_on_taking_the_lead(hub.loop);
        EXPECT_EQ(types_of(receiver.drain()), (std::vector<uint8_t>{18, 23, 21}));
        ks::push_on_taking_the_lead(hub.loop);  // once, when it takes the lead
        hub.register_node(receiver, kRecv, 1);
        std::vector<uint8_t> answer = types_of(receiver.drain());
        answer.erase(std::remove(answer.begin(), answer.end(), kList), answer.end());
        EXPECT_EQ(answer, (std::vector<uint8_t>{18, 23, 21}));
    }
}

// Hellos and syncs from an address this hub does not know change nothing, however they rank.
TEST(ControlLoop, StrangersCannotLeadOrReplaceTheConfiguration) {
    Hub hub;
    hub.config.set_label("x", "mine");
    hub.config.save();
    const std::string saved = ks::test::read_file(hub.dir.file("kestrune_hub.json"));
    hub.ha.set_preferred(true);

    Node stranger("127.0.0.2");
    hello_from(hub, stranger, kPeerHub, 4000000000u, true);
    EXPECT_EQ(hub.ha.peer_count(), 0u);
    EXPECT_TRUE(hub.ha.is_leader());
    EXPECT_TRUE(hub.ha.preferred());

    ks::KSHubSyncBody sync;
    sync.uuid = kPeerHub;
    sync.config_gen = 4000000000u;
    sync.json = R"({"routes":[],"version":1})";
    hub.feed(ks::encode_hub_sync(sync), stranger.addr());
    EXPECT_EQ(hub.config.label("x"), "mine");
    EXPECT_EQ(ks::test::read_file(hub.dir.file("kestrune_hub.json")), saved);
}

// A standby that takes a replica hands its nodes everything again: assignments and chains.
TEST(ControlLoop, AppliedSyncPushesNothingTheNewLeaderPushesAll) {
    Hub hub;
    Node peer, sender, receiver;
    hub.ha.add_configured_hub(peer.addr());
    hub.register_node(sender, kSend, 0);
    hub.register_node(receiver, kRecv, 1);
    receiver.drain(300);
    hello_from(hub, peer, kPeerHub, 50);

    ks::KSHubSyncBody sync;
    sync.uuid = kPeerHub;
    sync.config_gen = 50;
    sync.json = json{{"version", 1},
                     {"routes",
                      {{{"receiver_uuid", kRecv},
                        {"primary_sender_uuid", kSend},
                        {"effect_chains", {{kSend, {{{"node_id", "g1"}, {"type", "gain"}}}}}}}}}}
                    .dump();
    hub.feed(ks::encode_hub_sync(sync), peer.addr());
    ASSERT_TRUE(hub.config.find_route(kRecv).has_value());
    ks::push_on_taking_the_lead(hub.loop);
    EXPECT_TRUE(receiver.drain(300).empty()) << "a standby pushes nothing; the leader does";

    hub.now_ns += 6000 * 1000000LL;
    hub.ha.reap(5000);  // the leader fell silent: this hub leads with the leader's configuration
    ks::push_on_taking_the_lead(hub.loop);
    auto msgs = receiver.drain();
    ASSERT_EQ(types_of(msgs), (std::vector<uint8_t>{18, 23}));
    ks::KSHubEffectsBody e;
    ASSERT_TRUE(ks::parse_hub_effects(msgs[1].body.data(), msgs[1].body.size(), e));
    EXPECT_NE(e.json.find("\"g1\""), std::string::npos);
}

// A node on another machine is never told a loopback address: for it a hub on this machine's
// loopback is this machine's address toward it, and without a way there it is left out.
TEST(ControlLoop, HubListHasNoLoopbackAddressForRemoteNodes) {
    auto at = [](const char* ip, uint16_t port) {
        sockaddr_in a{};
        ks::make_ipv4_address(ip, port, a);
        return a;
    };
    const std::vector<sockaddr_in> peers = {at("127.0.0.1", 4475), at("192.168.1.10", 4465), at("127.0.0.3", 4485)};

    ks::KSHubListBody local = ks::hub_list_for_node(peers, at("127.0.0.1", 5000));
    ASSERT_EQ(local.entries.size(), 3u);
    EXPECT_EQ(local.entries[0].ip, "127.0.0.1");
    EXPECT_EQ(local.entries[2].ip, "127.0.0.3");
    EXPECT_EQ(ks::hub_list_for_node(peers, at("127.0.0.2", 5000)).entries.size(), 3u) << "127/8 is loopback";

    // In the test's namespace (loopback only) there is no way to 10.9.0.2, elsewhere there may be.
    const std::string way = ks::local_ipv4_toward(at("10.9.0.2", 5000));
    ks::KSHubListBody remote = ks::hub_list_for_node(peers, at("10.9.0.2", 5000));
    std::vector<std::string> listed;
    for (const auto& e : remote.entries) listed.push_back(e.ip + ":" + std::to_string(e.port));
    if (way.empty())
        EXPECT_EQ(listed, std::vector<std::string>{"192.168.1.10:4465"});
    else
        EXPECT_EQ(listed, (std::vector<std::string>{way + ":4475", "192.168.1.10:4465", way + ":4485"}));
}

// A receiver on another machine is never told to subscribe to a loopback address: a sender the
// hub knows there runs beside the hub, and the receiver reaches it at the hub's address toward
// the receiver. A receiver on loopback and senders elsewhere are told the addresses as they are.
TEST(ControlLoop, RemoteReceiverIsToldTheHubsAddressForSendersOnLoopback) {
    ks::test::OtherMachine far("10.9.0.1", "10.9.0.2");
    if (!far.problem().empty()) GTEST_SKIP() << far.problem();
    Hub hub("0.0.0.0");
    Node local_sender;       // started beside the hub, reporting to 127.0.0.1
    Node sender_control("0.0.0.0");  // that sender's control socket, on every interface as the sender opens it
    std::unique_ptr<Node> receiver, far_sender;
    far.run_inside([&] {
        receiver = std::make_unique<Node>("10.9.0.2");
        far_sender = std::make_unique<Node>("10.9.0.2");
    });
    ASSERT_TRUE(receiver->ok() && far_sender->ok());

    auto register_at = [&](const sockaddr_in& from, const std::string& uuid, uint8_t role, uint16_t node_port) {
        ks::KSHubRegisterBody b;
        b.uuid = uuid;
        b.role = role;
        b.node_port = node_port;
        hub.feed(ks::encode_hub_register(b), from);
        ks::KSHubStatusBody st;
        st.uuid = uuid;
        st.role = role;
        hub.feed(ks::encode_hub_status(st), from);
    };
    register_at(local_sender.addr(), kSend, 0, sender_control.port());
    register_at(far_sender->addr(), kSend2, 0, 4464);
    ks::Route route;
    route.receiver_uuid = kRecv;
    route.primary_sender_uuid = kSend;
    route.fallback_sender_uuids = {kSend2};
    hub.config.put_route(route);
    route.receiver_uuid = kRecv2;
    hub.config.put_route(route);

    auto assignment_of = [&](Node& node, const std::string& uuid) {
        register_at(node.addr(), uuid, 1, 5000);
        ks::KSHubAssignmentBody a;
        for (const auto& m : node.drain())
            if (m.type == 18) {
                EXPECT_TRUE(ks::parse_hub_assignment(m.body.data(), m.body.size(), a));
            }
        std::vector<std::string> entries;
        for (const auto& e : a.entries) entries.push_back(e.ip + ":" + std::to_string(e.port));
        return entries;
    };
    const std::string local_port = std::to_string(sender_control.port());
    EXPECT_EQ(assignment_of(*receiver, kRecv), (std::vector<std::string>{"10.9.0.1:" + local_port, "10.9.0.2:4464"}));
    Node local_receiver;
    EXPECT_EQ(assignment_of(local_receiver, kRecv2),
              (std::vector<std::string>{"127.0.0.1:" + local_port, "10.9.0.2:4464"}));

    // The address leads there: what the far receiver sends to it reaches the sender.
    sockaddr_in to{};
    ASSERT_TRUE(ks::make_ipv4_address("10.9.0.1", sender_control.port(), to));
    const auto probe = ks::encode_hub_register(ks::KSHubRegisterBody{});
    ASSERT_TRUE(receiver->sock.send_to(to, probe.data(), probe.size()));
    const auto got = sender_control.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ks::ipv4_text(got[0].from), "10.9.0.2");
}

// A hub that hears a node report without knowing it (it has just started, or the node reported
// to another hub so far), or from an address it never registered from, asks it to register,
// rather than waiting for its next register.
TEST(ControlLoop, AStatusFromANodeItDoesNotKnowAsksItToRegister) {
    Hub hub;
    Node node;
    ks::KSHubStatusBody st;
    st.uuid = kSend;
    hub.feed(ks::encode_hub_status(st), node.addr());
    auto msgs = node.drain();
    ASSERT_EQ(types_of(msgs), std::vector<uint8_t>{static_cast<uint8_t>(ks::KSPacketType::HUB_ASK_REGISTER)});
    ks::KSHubAskRegisterBody ask;
    ASSERT_TRUE(ks::parse_hub_ask_register(msgs[0].body.data(), msgs[0].body.size(), ask));
    EXPECT_EQ(ask.target, kSend);
    EXPECT_FALSE(hub.inventory.find(kSend, nullptr)) << "a status alone makes no record";

    st.uuid = "not a uuid";
    hub.feed(ks::encode_hub_status(st), node.addr());
    EXPECT_TRUE(node.drain(200).empty()) << "nothing could ever register as that";

    hub.register_node(node, kSend, 0);
    st.uuid = kSend;
    hub.feed(ks::encode_hub_status(st), node.addr());
    EXPECT_TRUE(node.drain(200).empty()) << "a node the hub knows is not asked";

    // Reports from an address the node never registered from: asked there.
    hub.pass_ms(ks::HubInventory::kAddressHoldMs + 1);
    Node moved("127.0.0.3");
    ASSERT_TRUE(moved.ok());
    hub.feed(ks::encode_hub_status(st), moved.addr());
    EXPECT_EQ(types_of(moved.drain()), std::vector<uint8_t>{static_cast<uint8_t>(ks::KSPacketType::HUB_ASK_REGISTER)});
}

// A register from a stranger under a sender's UUID, while the sender is silent, redirects no
// receiver and is not saved: receivers stay with the sender's own address. A stranger that does
// report takes the address (nothing tells it apart), and the sender's own reports take it back
// with every receiver that plays it told at once, and the file with it.
TEST(ControlLoop, OnlyTheSendersOwnReportsMoveWhereReceiversPlayIt) {
    Hub hub;
    Node sender, receiver, tap_receiver;
    Node stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok());
    ks::Route route;
    route.receiver_uuid = kRecv;
    route.primary_sender_uuid = kSend;
    hub.config.put_route(route);
    ks::Route tap_route;
    tap_route.receiver_uuid = kRecv2;
    tap_route.taps.push_back({kSend, 1, -1});
    hub.config.put_route(tap_route);
    hub.register_node(sender, kSend, 0, "Stage", 4464);
    hub.register_node(receiver, kRecv, 1);
    hub.register_node(tap_receiver, kRecv2, 1);
    receiver.drain(200), tap_receiver.drain(200);
    const std::string file = hub.dir.file("kestrune_hub.json");

    auto assigned = [&](Node& r) {
        std::vector<std::string> entries;
        for (const auto& m : r.drain(300)) {
            ks::KSHubAssignmentBody a;
            if (m.type == 18 && ks::parse_hub_assignment(m.body.data(), m.body.size(), a))
                for (const auto& e : a.entries) entries.push_back(e.ip + ":" + std::to_string(e.port));
        }
        return entries;
    };
    const std::vector<std::string> own = {"127.0.0.1:4464"};
    const std::vector<std::string> none;

    hub.pass_ms(ks::HubInventory::kAddressHoldMs + 200);  // the sender stopped
    ks::KSHubRegisterBody forged;
    forged.uuid = kSend;
    forged.role = 0;
    forged.name = "forged";
    forged.node_port = 4999;
    hub.feed(ks::encode_hub_register(forged), stranger.addr());
    EXPECT_EQ(assigned(receiver), none) << "a register alone redirects nothing";
    EXPECT_EQ(assigned(tap_receiver), none);
    EXPECT_EQ(ks::test::read_file(file).find("127.0.0.2"), std::string::npos);
    hub.register_node(receiver, kRecv, 1);  // any later push names the sender's own address
    EXPECT_EQ(assigned(receiver), own);
    hub.pass_ms(300);
    hub.report(sender, kSend, 0);  // the sender runs again
    EXPECT_EQ(assigned(receiver), none) << "nothing moved, nothing to tell";

    // The stranger reports too, once the sender is silent: it is where the sender reports from now.
    hub.pass_ms(ks::HubInventory::kAddressHoldMs + 1);
    hub.feed(ks::encode_hub_register(forged), stranger.addr());
    hub.report(stranger, kSend, 0);
    EXPECT_EQ(assigned(receiver), std::vector<std::string>{"127.0.0.2:4999"});
    EXPECT_EQ(assigned(tap_receiver), std::vector<std::string>{"127.0.0.2:4999"});
    EXPECT_NE(ks::test::read_file(file).find("127.0.0.2:4999"), std::string::npos);

    // The sender's own reports take it back, once the stranger is silent: at once, for both.
    hub.pass_ms(ks::HubInventory::kAddressHoldMs + 1);
    testing::internal::CaptureStderr();
    hub.report(sender, kSend, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(assigned(receiver), own);
    EXPECT_EQ(assigned(tap_receiver), own);
    EXPECT_EQ(ks::test::read_file(file).find("127.0.0.2"), std::string::npos);
    EXPECT_NE(ks::test::read_file(file).find("127.0.0.1:4464"), std::string::npos);
}

// A hub that comes to know another hub tells every node it knows at once: the nodes then report
// to that hub too, before this one may fail, rather than from their next register on.
TEST(ControlLoop, NodesAreToldOfAnotherHubAsSoonAsItIsHeard) {
    Hub hub;
    Node sender, receiver, peer;
    hub.register_node(sender, kSend, 0);
    hub.register_node(receiver, kRecv, 1);
    receiver.drain(200);
    hub.ha.add_configured_hub(peer.addr());
    ks::tell_nodes_of_new_hubs(hub.loop);
    EXPECT_TRUE(sender.drain(200).empty()) << "a hub configured but not heard is not named";

    hello_from(hub, peer, kPeerHub, 0, false, false);
    ks::tell_nodes_of_new_hubs(hub.loop);
    for (Node* node : {&sender, &receiver}) {
        const auto msgs = node->drain();
        ASSERT_EQ(types_of(msgs), std::vector<uint8_t>{0x22});
        ks::KSHubListBody list;
        ASSERT_TRUE(ks::parse_hub_list(msgs[0].body.data(), msgs[0].body.size(), list));
        ASSERT_EQ(list.entries.size(), 1u);
        EXPECT_EQ(list.entries[0].port, peer.port());
    }
    ks::tell_nodes_of_new_hubs(hub.loop);
    EXPECT_TRUE(sender.drain(200).empty()) << "told once";
}


// ---- What nodes apply, brought to what the hub that leads holds.

// A receiver (or sender) as it applies what it is sent, and reports it.
struct Applying {
    std::optional<ks::KSHubAssignmentBody> assignment;
    ks::KSLevels levels;
    std::map<ks::KSChainSlot, uint64_t> chains;

    void apply(const std::vector<UdpMessage>& pushes) {
        for (const UdpMessage& m : pushes) {
            const uint8_t* b = m.body.data();
            const size_t n = m.body.size();
            switch (static_cast<ks::KSPacketType>(m.type)) {
                case ks::KSPacketType::HUB_ASSIGNMENT: {
                    ks::KSHubAssignmentBody a;
                    if (ks::parse_hub_assignment(b, n, a)) assignment = a;
                    break;
                }
                case ks::KSPacketType::HUB_LEVELS: {
                    ks::KSHubLevelsBody l;
                    if (ks::parse_hub_levels(b, n, l)) levels = l.levels;
                    break;
                }
                case ks::KSPacketType::HUB_CHAIN_KEYS: {
                    ks::KSHubChainKeysBody k;
                    if (!ks::parse_hub_chain_keys(b, n, k)) break;
                    std::erase_if(chains, [&](const auto& c) {
                        return std::find(k.slots.begin(), k.slots.end(), c.first) == k.slots.end();
                    });
                    break;
                }
                case ks::KSPacketType::HUB_EFFECTS: {
                    ks::KSHubEffectsBody e;
                    if (ks::parse_hub_effects(b, n, e)) chains[{e.sender, e.channel, e.out_channel}] = ks::chain_text_hash(e.json);
                    break;
                }
                case ks::KSPacketType::HUB_CONTROL: {
                    ks::KSHubControlBody c;
                    if (!ks::parse_hub_control(b, n, c)) break;
                    using Op = ks::KSHubControlOp;
                    switch (static_cast<Op>(c.op)) {
                        case Op::SET_GAIN: levels.own.gain = c.value; break;
                        case Op::SET_MUTE: levels.own.muted = c.value != 0; break;
                        case Op::SET_INPUT_GAIN: levels.sources[c.source].gain = c.value; break;
                        case Op::SET_INPUT_PAN: levels.sources[c.source].pan = c.value; break;
                        case Op::SET_INPUT_MUTE: levels.sources[c.source].muted = c.value != 0; break;
                        default: break;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
    ks::KSHubAppliedBody report(const std::string& uuid, const std::string& follows = "") const {
        ks::KSHubAppliedBody r;
        r.uuid = uuid;
        if (!follows.empty()) r.follows = ks::pack_uuid(follows);
        r.assignment = assignment ? ks::assignment_digest(*assignment) : 0;
        r.levels = ks::levels_digest(levels);
        r.chains = ks::chains_digest(chains);
        return r;
    }
};

// A receiver routed with a chain, a level of its own and one of its source's: what the hub holds.
void hold_a_route_and_levels(Hub& hub) {
    hub.config.put_route(route_with_two_chains());
    hub.config.set_level(kRecv, "", ks::HubConfig::Level::gain, 0x2000);
    hub.config.set_level(kRecv, kSend, ks::HubConfig::Level::mute, 1);
}

// A sender and a receiver that registered, the route and levels of hold_a_route_and_levels held,
// what the registers were sent drained.
struct RoutedReceiver {
    Hub hub;
    Node sender, receiver;
    RoutedReceiver() {
        hub.register_node(sender, kSend, 0);
        hub.register_node(receiver, kRecv, 1);
        hold_a_route_and_levels(hub);
        receiver.drain(300);
    }
};

constexpr uint8_t kLevels = static_cast<uint8_t>(ks::KSPacketType::HUB_LEVELS);
constexpr uint8_t kChainKeys = static_cast<uint8_t>(ks::KSPacketType::HUB_CHAIN_KEYS);

// What the hub sent a node, and when (ms of the convergence's clock).
struct Sent {
    int64_t at;
    std::vector<uint8_t> types;
};

// A node reporting every 50 ms, as nodes do, from `from` until `to` (ms): what it was sent. When
// it `applies` what it is sent, its next report says so.
std::vector<Sent> report_over(Hub& hub, Node& socket, Applying& node, const std::string& uuid, int64_t from, int64_t to,
                              bool applies = true, bool leads = true, const std::string& follows = "") {
    std::vector<Sent> sent;
    testing::internal::CaptureStderr();  // what the hub says as it sends again
    for (int64_t t = from; t <= to; t += 50) {
        hub.loop.convergence.on_applied(node.report(uuid, follows), leads, t);
        const std::vector<UdpMessage> got = socket.drain(0);
        if (got.empty()) continue;
        sent.push_back({t, types_of(got)});
        if (applies) node.apply(got);
    }
    testing::internal::GetCapturedStderr();
    return sent;
}

const std::vector<uint8_t> kEveryKind = {18, kLevels, kChainKeys, 23, 23};

// A receiver that applies none of what the hub holds (it followed another hub) is sent, once the
// difference has lasted kGraceMs, each kind whole: the assignment, every level, the chains kept
// and each chain. Having applied them it reports what the hub holds, and nothing more is sent. A
// difference of one kind later is sent again alone, and while it lasts, again after 1, 2, 4 s,
// then every 4 s.
TEST(NodeConvergence, WhatAReceiverAppliesOtherwiseIsSentUntilItAgrees) {
    RoutedReceiver routed;
    Hub& hub = routed.hub;
    Node& receiver = routed.receiver;
    ks::NodeConvergence& c = hub.loop.convergence;

    Applying node;
    testing::internal::CaptureStderr();
    c.on_applied(node.report(kRecv), true, 1000);
    EXPECT_EQ(c.differs(kRecv), ks::NodeConvergence::assignment | ks::NodeConvergence::levels | ks::NodeConvergence::chains);
    for (int64_t t = 1050; t < 1000 + ks::NodeConvergence::kGraceMs; t += 50) c.on_applied(node.report(kRecv), true, t);
    EXPECT_TRUE(receiver.drain(200).empty()) << "an edit's own push is given its time";
    c.on_applied(node.report(kRecv), true, 1000 + ks::NodeConvergence::kGraceMs + ks::NodeConvergence::kLookEveryMs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hub] receiver aaaaaaaa applies other what it plays, levels, effect chains than this hub holds: sent again\n");
    const auto sent = receiver.drain();
    EXPECT_EQ(types_of(sent), kEveryKind);
    node.apply(sent);
    EXPECT_TRUE(node.levels.own.gain == 0x2000 && node.levels.sources[ks::pack_uuid(kSend)].muted);
    EXPECT_TRUE(report_over(hub, receiver, node, kRecv, 3000, 9000).empty()) << "what it applied is what the hub holds";
    EXPECT_EQ(c.differs(kRecv), 0);

    // Muted at the receiver by another hub: the levels alone, again and again while it lasts.
    node.levels.own.muted = true;
    const std::vector<Sent> again = report_over(hub, receiver, node, kRecv, 10000, 22000, /*applies=*/false);
    ASSERT_EQ(again.size(), 5u);
    EXPECT_GE(again[0].at - 10000, ks::NodeConvergence::kGraceMs);
    EXPECT_LE(again[0].at - 10000, ks::NodeConvergence::kGraceMs + ks::NodeConvergence::kLookEveryMs);
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].types, (std::vector<uint8_t>{kLevels}));
        if (i > 0) gaps.push_back(again[i].at - again[i - 1].at);
    }
    EXPECT_EQ(gaps, (std::vector<int64_t>{1000, 2000, 4000, 4000}));
}

// A standby sends nothing, nor does the leader to a node that follows another hub (it heard that
// one claim the lead and ranks it first); a node that comes over to this hub is sent what differs
// at once; one that names no hub (older hubs only) is looked after as one of this hub's.
TEST(NodeConvergence, OnlyTheLeaderSendsAndOnlyToTheNodesThatFollowIt) {
    RoutedReceiver routed;
    Hub& hub = routed.hub;
    Node& receiver = routed.receiver;
    Applying node;
    EXPECT_TRUE(report_over(hub, receiver, node, kRecv, 0, 3000, true, /*leads=*/false).empty()) << "a standby";
    EXPECT_TRUE(report_over(hub, receiver, node, kRecv, 3000, 6000, true, true, kPeerHub).empty())
        << "a node that follows another hub";
    const std::vector<Sent> came_over = report_over(hub, receiver, node, kRecv, 6050, 6050, true, true, kHub);
    ASSERT_EQ(came_over.size(), 1u) << "come over: at once";
    EXPECT_EQ(came_over[0].types, kEveryKind);

    Applying older;
    const std::vector<Sent> no_hub_named = report_over(hub, receiver, older, kRecv, 20000, 21000);
    ASSERT_EQ(no_hub_named.size(), 1u) << "a node that names no hub";
    EXPECT_EQ(no_hub_named[0].types, kEveryKind);
}

// What the hub holds changes while a difference is waited out (an edit, whose own push is on its
// way): the wait starts again.
TEST(NodeConvergence, AnEditOfWhatTheHubHoldsStartsTheWaitAgain) {
    Hub hub;
    Node receiver;
    hub.register_node(receiver, kRecv, 1);
    Applying node;
    node.apply(receiver.drain());  // its assignment, as it registered
    node.levels.own.gain = 0x1000;
    EXPECT_TRUE(report_over(hub, receiver, node, kRecv, 0, 400).empty());
    hub.config.set_level(kRecv, "", ks::HubConfig::Level::gain, 0x3000);
    const std::vector<Sent> sent = report_over(hub, receiver, node, kRecv, 450, 2000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent[0].at, 400 + ks::NodeConvergence::kGraceMs);
    EXPECT_EQ(sent[0].types, (std::vector<uint8_t>{kLevels}));
    EXPECT_EQ(node.levels.own.gain, 0x3000);
}

// A sender's own gain and mute are all of its levels: what the hub holds for it of sources (an
// imported file may name some) is neither compared nor sent.
TEST(NodeConvergence, ASendersLevelsAreItsOwn) {
    Hub hub;
    Node sender;
    hub.register_node(sender, kSend, 0);
    hub.config.set_level(kSend, "", ks::HubConfig::Level::mute, 1);
    hub.config.set_level(kSend, kSend2, ks::HubConfig::Level::gain, 0x1000);
    sender.drain(300);
    ks::NodeConvergence& c = hub.loop.convergence;
    ks::KSHubAppliedBody report;
    report.uuid = kSend;
    report.levels = ks::levels_digest({});
    testing::internal::CaptureStderr();
    for (int64_t t = 0; t <= ks::NodeConvergence::kGraceMs + ks::NodeConvergence::kLookEveryMs; t += 50)
        c.on_applied(report, true, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hub] sender bbbbbbbb applies other levels than this hub holds: sent again\n");
    const auto sent = sender.drain();
    ASSERT_EQ(types_of(sent), (std::vector<uint8_t>{kLevels}));
    ks::KSHubLevelsBody l;
    ASSERT_TRUE(ks::parse_hub_levels(sent[0].body.data(), sent[0].body.size(), l));
    EXPECT_TRUE(l.levels.own.muted);
    EXPECT_TRUE(l.levels.sources.empty());
    report.levels = ks::levels_digest(l.levels);
    c.on_applied(report, true, 2000);
    EXPECT_EQ(c.differs(kSend), 0);
}

// What the status says of a node (NodeConvergence::said): a difference once it has outlived the
// wait and a first send, never while an edit's own push may be on its way; the hub the node
// follows when that is another, and no difference then, nor on a standby; nothing once it agrees.
TEST(NodeConvergence, WhatIsSaidOfANodeWaitsForTheFirstSendToFail) {
    RoutedReceiver routed;
    Hub& hub = routed.hub;
    ks::NodeConvergence& c = hub.loop.convergence;
    constexpr uint8_t kAll = ks::NodeConvergence::assignment | ks::NodeConvergence::levels | ks::NodeConvergence::chains;
    constexpr int64_t kSay = ks::NodeConvergence::kSayAfterMs;
    Applying node;
    EXPECT_EQ(c.said(kRecv, 0), ks::AppliedState{}) << "never reported";

    struct Step {
        const char* what;
        int64_t from, to;
        bool applies, leads;
        std::string follows;
        ks::AppliedState said;
    };
    const std::vector<Step> steps = {
        {"within the wait and the first send", 1000, 1000 + kSay - 50, false, true, "", {}},
        {"past them", 1000 + kSay, 1000 + kSay + 200, false, true, "", {{}, kAll}},
        {"follows another hub", 3000, 3400, false, true, kPeerHub, {ks::pack_uuid(kPeerHub), 0}},
        {"a standby", 4000, 4000 + 2 * kSay, false, false, "", {}},
        {"agrees", 10000, 10000 + 2 * kSay, true, true, kHub, {}},
    };
    for (const Step& step : steps) {
        report_over(hub, routed.receiver, node, kRecv, step.from, step.to, step.applies, step.leads, step.follows);
        EXPECT_EQ(c.said(kRecv, step.to), step.said) << step.what;
    }
}

ks::KSHubLeadBody lead_of(const UdpMessage& m) {
    ks::KSHubLeadBody lead;
    EXPECT_TRUE(ks::parse_hub_lead(m.body.data(), m.body.size(), lead));
    return lead;
}

// The hub that leads tells each node it knows so: before it serves a register, about once a
// second, and before it pushes as it comes to lead; whether it hears the node, when its
// configuration was edited. When it lets go it says so to every node at once.
TEST(ControlLoop, TheLeaderTellsItsNodesItLeadsAndThatItLetGo) {
    Hub hub;
    Node peer, receiver;
    hub.config.set_label(kRecv, "Stage");
    hub.register_node(receiver, kRecv, 1);
    receiver.drain(300);
    ASSERT_EQ(receiver.leads.size(), 1u) << "told before the pushes of its register";
    ks::KSHubLeadBody lead = lead_of(receiver.leads[0]);
    EXPECT_EQ(lead.target, kRecv);
    EXPECT_EQ(lead.hub, ks::pack_uuid(kHub));
    EXPECT_TRUE(lead.leads);
    EXPECT_TRUE(lead.hears_you) << "served at its first status";
    EXPECT_EQ(lead.edited_at, hub.ha.my_edited_at());

    ks::push_on_taking_the_lead(hub.loop);
    receiver.drain(300);
    ASSERT_EQ(receiver.leads.size(), 2u) << "as it comes to lead";
    EXPECT_TRUE(lead_of(receiver.leads[1]).hears_you);
    ks::tell_nodes_this_hub_leads(hub.loop);
    EXPECT_TRUE(receiver.drain(200).empty());
    EXPECT_EQ(receiver.leads.size(), 2u) << "not again before a second has passed";
    hub.loop.next_lead_told = {};
    hub.pass_ms(ks::kHearsNodeMs + 1);
    ks::tell_nodes_this_hub_leads(hub.loop);
    receiver.drain(300);
    ASSERT_EQ(receiver.leads.size(), 3u);
    EXPECT_FALSE(lead_of(receiver.leads[2]).hears_you) << "its reports stopped";

    // A hub pinned by the operator leads: this one lets go, and says so.
    hub.ha.add_configured_hub(peer.addr());
    hello_from(hub, peer, kPeerHub, 50, true);
    ks::push_on_taking_the_lead(hub.loop);
    receiver.drain(300);
    ASSERT_EQ(receiver.leads.size(), 4u);
    EXPECT_FALSE(lead_of(receiver.leads[3]).leads);
    hub.loop.next_lead_told = {};
    ks::tell_nodes_this_hub_leads(hub.loop);
    EXPECT_TRUE(receiver.drain(200).empty());
    EXPECT_EQ(receiver.leads.size(), 4u) << "a standby tells nothing";
}

}  // namespace
