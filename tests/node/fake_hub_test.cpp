/*
 * Drives the test FakeHub from a plain UDP socket that stands in for a node. The hub decodes
 * register and status datagrams into its reports and drops one with a bad magic. It remembers the
 * node's address by uuid and answers a register with its hub list, then with what the on_register
 * hook sends. push reaches a node by uuid, and clear empties the reports.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/wire/hub_messages.h"
#include "common/net/udp_socket.h"
#include "tests/support/fake_hub.h"

namespace {

const std::string kUuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

TEST(FakeHub, DecodesReportsAndAnswersRegisterWithListAndPushes) {
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    hub.set_hub_list({{"10.1.2.3", 4465}});
    hub.on_register([&](const ks::KSHubRegisterBody& reg, const sockaddr_in& from) {
        // The hook answers the register with a control message for the same uuid, sent back to the
        // address the register came from.
        hub.send_to(from, ks::encode_hub_control(ks::KSHubControlBody{reg.uuid, 2, 1, {}}));
    });

    ks::UdpSocket node;
    ASSERT_TRUE(node.open(0, false));
    sockaddr_in to{};
    ASSERT_TRUE(ks::make_ipv4_address("127.0.0.1", hub.port(), to));
    ks::KSHubRegisterBody reg;
    reg.uuid = kUuid;
    reg.name = "node";
    auto d = ks::encode_hub_register(reg);
    ASSERT_TRUE(node.send_to(to, d.data(), d.size()));
    // A datagram with a bad magic is not recorded.
    std::vector<uint8_t> junk(40, 0);
    ASSERT_TRUE(node.send_to(to, junk.data(), junk.size()));
    d = ks::encode_hub_status(ks::make_status_body(kUuid, {}, 0));
    ASSERT_TRUE(node.send_to(to, d.data(), d.size()));

    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 1));
    // The status was sent last, so waiting for it means the junk before it was already handled;
    // two reports show it was not recorded.
    EXPECT_EQ(hub.reports().size(), 2u);
    ASSERT_TRUE(hub.last_register(kUuid));
    EXPECT_EQ(hub.last_register(kUuid)->name, "node");
    EXPECT_EQ(hub.last_status()->uuid, kUuid);
    EXPECT_FALSE(hub.last_status("other"));
    ASSERT_TRUE(hub.node_address(kUuid));
    EXPECT_EQ(ntohs(hub.node_address(kUuid)->sin_port), node.local_port());

    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> types;
    for (int i = 0; i < 2; ++i) {
        auto r = node.recv_from(buf.data(), buf.size(), 30000);
        ASSERT_EQ(r.status, ks::RecvStatus::ok);
        // Byte 5 of each answer is collected and compared as the datagram's type.
        types.push_back(buf[5]);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{0x22, 21})) << "hub list first, then the register hook's push";

    ASSERT_TRUE(hub.push(ks::encode_hub_record(ks::KSHubRecordBody{kUuid, {}, 2, 0, 0, 0, 0, ""}), kUuid));
    auto r = node.recv_from(buf.data(), buf.size(), 30000);
    ASSERT_EQ(r.status, ks::RecvStatus::ok);
    EXPECT_EQ(buf[5], 25);
    hub.clear();
    EXPECT_TRUE(hub.reports().empty());
}

}  // namespace
