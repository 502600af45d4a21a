/*
 * Checks that the hub's push calls find a node in the inventory, send it a datagram at the address
 * it registered from, and encode controls and record commands so the node can parse them back.
 * Each test builds a Hub, which is an inventory plus a loopback socket. Where a datagram is
 * expected, a FakeNode registers its own socket's port so the pushes land on it, then reads the
 * datagram, parses header and body, and compares fields. Pushes to unknown nodes, or to nodes
 * without a usable registration, return false.
 */
#include <gtest/gtest.h>

#include "common/wire/packet_header.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_push.h"

namespace {

const std::string kNode = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kSource = "11111111-2222-4333-8444-555555555555";

// A node's reporter socket on loopback, known to the inventory under `uuid`.
struct FakeNode {
    ks::UdpSocket sock;
    // Registering this socket's ephemeral port as the node's address is what makes the hub's
    // pushes arrive at this socket.
    FakeNode(ks::HubInventory& inv, const std::string& uuid, uint8_t role) {
        EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false));
        ks::KSHubRegisterBody b;
        b.uuid = uuid;
        b.role = role;
        b.node_port = 4464;
        inv.upsert_register(b, "127.0.0.1", sock.local_port());
    }
    // The next datagram's header and body, or an empty body after the wait.
    std::vector<uint8_t> next(ks::KSPacketHeader& h) {
        std::vector<uint8_t> buf(65536);
        // Waits at most the given timeout for one datagram; a timeout or an unparsable header
        // yields an empty body, which the callers' size and parse checks then fail on.
        auto r = sock.recv_from(buf.data(), buf.size(), 5000);
        if (r.status != ks::RecvStatus::ok || !ks::read_packet_header(buf.data(), r.size, h)) return {};
        // The datagram must be exactly the header plus the payload length the header announces,
        // with no trailing bytes.
        EXPECT_EQ(r.size, ks::kPacketHeaderSize + h.payload_len);
        return std::vector<uint8_t>(buf.begin() + 36, buf.begin() + static_cast<long>(r.size));
    }
    bool nothing_waiting() {
        uint8_t buf[16];
        // A zero wait makes this a poll: only a timeout status counts as nothing waiting.
        return sock.recv_from(buf, sizeof buf, 0).status == ks::RecvStatus::timeout;
    }
};

struct Hub {
    ks::HubInventory inv;
    ks::UdpSocket sock;
    Hub() { EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false)); }
};

TEST(HubPush, ControlValuesAndClamps) {
    Hub hub;
    FakeNode node(hub.inv, kNode, 1);
    // Each case pairs a push with the op and value the node must see; has_source says whether the
    // body carries the packed source prefix or a value-initialized KSPackedUuid.
    struct Case {
        std::function<bool()> push;
        uint8_t op;
        uint16_t value;
        bool has_source;
    } cases[] = {
        {[&] { return ks::push_set_gain(hub.sock, hub.inv, kNode, 0x9000); }, 3, 0x7fff, false},
        {[&] { return ks::push_set_mute(hub.sock, hub.inv, kNode, true); }, 2, 1, false},
        {[&] { return ks::push_select_device(hub.sock, hub.inv, kNode, 3); }, 1, 3, false},
        {[&] { return ks::push_set_input_pan(hub.sock, hub.inv, kNode, kSource, 0xffff); }, 6, 0xffff, true},
        {[&] { return ks::push_set_input_gain(hub.sock, hub.inv, kNode, kSource, 0x8000); }, 4, 0x7fff, true},
        {[&] { return ks::push_set_input_mute(hub.sock, hub.inv, kNode, kSource, false); }, 5, 0, true},
    };
    // Gains clamp, so 0x9000 and 0x8000 both arrive as 0x7fff, while pan keeps 0xffff and booleans
    // travel as 1 or 0.
    for (const auto& c : cases) {
        ASSERT_TRUE(c.push());
        ks::KSPacketHeader h;
        auto body = node.next(h);
        // Every control body has the same fixed size, whichever op it carries.
        ASSERT_EQ(body.size(), 56u);
        EXPECT_EQ(h.type, 21);
        ks::KSHubControlBody b;
        ASSERT_TRUE(ks::parse_hub_control(body.data(), body.size(), b));
        EXPECT_EQ(b.target, kNode);
        EXPECT_EQ(b.op, c.op);
        EXPECT_EQ(b.value, c.value);
        EXPECT_EQ(b.source, c.has_source ? ks::pack_uuid_prefix(kSource) : ks::KSPackedUuid{});
    }
    // An unknown target fails, and the node's socket must still be empty afterwards, so no stray
    // datagram went out.
    EXPECT_FALSE(ks::push_set_mute(hub.sock, hub.inv, "unknown", true));
    EXPECT_TRUE(node.nothing_waiting());
}

// Each registration is unusable in a different way: an address that does not parse, port 0, and a
// role of 7 instead of the 1 FakeNode uses. Every push to them must return false.
TEST(HubPush, NodeWithoutUsableAddressGetsNothing) {
    Hub hub;
    ks::KSHubRegisterBody b;
    b.uuid = kNode;
    hub.inv.upsert_register(b, "not-an-ip", 5000);
    EXPECT_FALSE(ks::push_set_mute(hub.sock, hub.inv, kNode, true));
    b.uuid = kSource;
    hub.inv.upsert_register(b, "127.0.0.1", 0);
    EXPECT_FALSE(ks::push_set_mute(hub.sock, hub.inv, kSource, true));
    b.role = 7;
    const std::string odd_role = "0a1b2c3d-4e5f-4a7b-8c9d-00000000000d";
    b.uuid = odd_role;
    hub.inv.upsert_register(b, "127.0.0.1", 5000);
    EXPECT_FALSE(ks::push_set_mute(hub.sock, hub.inv, odd_role, true));
}

// The record body must hold op 1, channel 3 and output channel 0 from the arguments 2, -3, 1, keep
// the start time unchanged, and gather the text fields into one JSON object with its keys in
// sorted order.
TEST(HubPush, RecordCommand) {
    Hub hub;
    FakeNode node(hub.inv, kNode, 1);
    ASSERT_TRUE(ks::push_record(hub.sock, hub.inv, kNode, 2, -3, 1, 0x0102030405060708ull, "/rec/a.wav", "S1",
                                "Stage", "mix", 1, kSource, "fx1"));
    ks::KSPacketHeader h;
    auto body = node.next(h);
    EXPECT_EQ(h.type, 25);
    ks::KSHubRecordBody r;
    ASSERT_TRUE(ks::parse_hub_record(body.data(), body.size(), r));
    EXPECT_EQ(r.op, 1);
    EXPECT_EQ(r.fx_tap, 1);
    EXPECT_EQ(r.channel, 3);
    EXPECT_EQ(r.out_channel, 0) << "negative output travels as 0";
    EXPECT_EQ(r.start_unix_ns, 0x0102030405060708ull);
    EXPECT_EQ(r.source, ks::pack_uuid_prefix(kSource));
    EXPECT_EQ(r.json, R"({"node":"Stage","node_id":"fx1","path":"/rec/a.wav","session":"S1","tap":"mix"})");
    // The body is a fixed 84-byte part followed by the JSON text, so its length grows only with
    // the text.
    EXPECT_EQ(body.size(), 84u + r.json.size());

    // An empty node_id leaves that key out entirely, while the other empty fields still appear as
    // empty strings.
    EXPECT_EQ(ks::record_command_json("", "", "n", "", ""), R"({"node":"n","path":"","session":"","tap":""})");
    EXPECT_FALSE(ks::push_record(hub.sock, hub.inv, "nobody", 0, 0, 2, 0, "", "", "", "", 0, "", ""));
}

}  // namespace
