#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "hub/hub_inventory.h"

namespace {

using ks::EndpointRecord;
using ks::HubInventory;

const std::string kNode = "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kOther = "0a1b2c3d-4e5f-4a7b-8c9d-000000000002";
const std::string kU1 = "00000000-0000-4000-8000-0000000000a1";
const std::string kU2 = "00000000-0000-4000-8000-0000000000a2";
const std::string kU3 = "00000000-0000-4000-8000-0000000000a3";

struct ManualClock {
    int64_t ns = 1'000'000'000;
    HubInventory::Clock fn() {
        return [this] { return ns; };
    }
    void advance_ms(int64_t ms) { ns += ms * 1'000'000; }
};

ks::KSHubRegisterBody reg(const std::string& uuid, uint8_t role, const std::string& name) {
    ks::KSHubRegisterBody b;
    b.uuid = uuid;
    b.role = role;
    b.name = name;
    b.hostname = "host";
    b.node_port = 4464;
    b.fs_port = 4500;
    b.aac_available = true;
    return b;
}

ks::KSHubStatusBody status(const std::string& uuid) {
    ks::KSHubStatusBody s;
    s.uuid = uuid;
    s.role = 0;
    s.state = 2;
    s.gain = 0x4000;
    s.sample_rate = 48000;
    s.channels = 2;
    s.peak_l = 32767;
    s.peak_r = 0;
    s.selected_device = 0xFFFF;
    s.muted = true;
    s.packets_rx = 5;
    return s;
}

TEST(HubInventory, RegisterCreatesAndStatusFills) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    inv.update_status(status(kNode), "10.0.0.2", 5000);
    EXPECT_EQ(inv.size(), 0u) << "a status never creates a record";

    EndpointRecord r = inv.upsert_register(reg(kNode, 0, "Mic"), "10.0.0.2", 5000).value();
    EXPECT_EQ(r.uuid, kNode);
    EXPECT_EQ(r.ip, "10.0.0.2");
    EXPECT_EQ(r.push_port, 5000);
    EXPECT_EQ(r.node_port, 4464);
    EXPECT_TRUE(r.aac);
    EXPECT_EQ(r.fs_port, 4500);
    EXPECT_EQ(r.selected_device_index, -1);

    inv.update_status(status(kNode), "10.0.0.2", 5001);
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.push_port, 5001);
    EXPECT_FLOAT_EQ(r.peak_l, 1.0f);
    EXPECT_FLOAT_EQ(r.peak_r, 0.0f);
    EXPECT_TRUE(r.muted);
    EXPECT_TRUE(r.gain_reported);
    EXPECT_EQ(r.selected_device_index, -1);
    EXPECT_EQ(r.sample_rate, 48000u);

    inv.update_devices(kNode, {{"A", 2, true}, {"B", 8, false}}, 1);
    inv.update_devices(kNode, {{"C", 2, true}}, -1);  // 255 on the wire: list replaced, index kept
    ASSERT_TRUE(inv.find(kNode, &r));
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].name, "C");
    EXPECT_EQ(r.selected_device_index, 1);
    EXPECT_FALSE(inv.find("unknown", nullptr));
}

TEST(HubInventory, LoopbackRule) {
    struct Case {
        const char* first_ip;
        const char* second_ip;
        const char* kept_ip;
        uint16_t kept_port;
    } cases[] = {
        {"192.168.1.20", "127.0.0.1", "192.168.1.20", 1000},
        {"127.0.0.1", "192.168.1.20", "192.168.1.20", 2000},
        {"127.0.0.1", "127.0.0.2", "127.0.0.2", 2000},
    };
    for (const auto& c : cases) {
        HubInventory inv;
        inv.upsert_register(reg(kNode, 0, "n"), c.first_ip, 1000);
        EndpointRecord r = inv.upsert_register(reg(kNode, 0, "n"), c.second_ip, 2000).value();
        EXPECT_EQ(r.ip, c.kept_ip) << c.first_ip << " then " << c.second_ip;
        EXPECT_EQ(r.push_port, c.kept_port) << c.first_ip << " then " << c.second_ip;
    }
    HubInventory inv;
    inv.upsert_register(reg(kNode, 0, "n"), "192.168.1.20", 1000);
    inv.update_status(status(kNode), "127.0.0.1", 3000);
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.ip, "192.168.1.20");
    EXPECT_EQ(r.push_port, 3000) << "a status always moves the push port";
}

TEST(HubInventory, UuidCollisionWarnings) {
    HubInventory inv;
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.1", 1000);
    testing::internal::CaptureStderr();
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.2", 1000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hub] WARNING: UUID " + kNode + " now registering from 10.0.0.2 \xE2\x80\x94 was 10.0.0.1."),
              std::string::npos)
        << err;

    testing::internal::CaptureStderr();
    inv.update_status(status(kNode), "10.0.0.3", 1000);
    inv.update_status(status(kNode), "10.0.0.3", 1000);  // same address: no second warning
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("status now arriving from 10.0.0.3 \xE2\x80\x94 was 10.0.0.2. Two endpoints"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("status now arriving", err.find("status now arriving") + 1), std::string::npos);
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_TRUE(r.uuid_collision);
    EXPECT_EQ(r.uuid_collision_other_ip, "10.0.0.2");
    EXPECT_EQ(r.ip, "10.0.0.3");
}

TEST(HubInventory, ReapAfterSixtySecondsOfSilence) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.1", 1000);
    inv.upsert_register(reg(kOther, 1, "m"), "10.0.0.1", 1001);
    clock.advance_ms(30000);
    inv.update_sources(kOther, {});
    clock.advance_ms(30000);
    EXPECT_EQ(inv.reap(), 0u) << "60000 ms is not more than the time-out";
    clock.advance_ms(1);
    EXPECT_EQ(inv.reap(), 1u);
    EXPECT_FALSE(inv.find(kNode, nullptr));
    EXPECT_TRUE(inv.find(kOther, nullptr));
    EndpointRecord r;
    inv.find(kOther, &r);
    EXPECT_FALSE(ks::is_stale(r, 30001, clock.ns));
    EXPECT_TRUE(ks::is_stale(r, 30000, clock.ns));
}

TEST(HubInventory, SnapshotOrderAndLoopbackText) {
    HubInventory inv;
    inv.upsert_register(reg(kU1, 0, "B"), "10.0.0.1", 1);
    inv.upsert_register(reg(kU2, 1, "A"), "10.0.0.1", 1);
    inv.upsert_register(reg(kU3, 0, "A"), "10.0.0.1", 1);
    auto snap = inv.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].uuid, kU3);
    EXPECT_EQ(snap[1].uuid, kU1);
    EXPECT_EQ(snap[2].uuid, kU2);
    EXPECT_TRUE(ks::is_loopback_ip("127.5.5.5"));
    EXPECT_TRUE(ks::is_loopback_ip("::1"));
    EXPECT_FALSE(ks::is_loopback_ip("::ffff:127.0.0.1"));
}

TEST(HubInventory, RegisterWithoutAWholeUuidIsIgnored) {
    HubInventory inv;
    for (const std::string uuid : {"", "not-a-uuid", "0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5", "0a1b2c3d+4e5f-4a7b-8c9d-0e1f2a3b4c5d"}) {
        EXPECT_FALSE(inv.upsert_register(reg(uuid, 1, "Stage"), "10.0.0.1", 1000)) << "'" << uuid << "'";
        inv.update_status(status(uuid), "10.0.0.1", 1000);
        EXPECT_FALSE(inv.find(uuid, nullptr)) << "'" << uuid << "'";
    }
    EXPECT_EQ(inv.size(), 0u);
    EXPECT_TRUE(inv.upsert_register(reg("0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D", 1, "Stage"), "10.0.0.1", 1000))
        << "upper-case digits are a whole UUID text";
}

}  // namespace

namespace {

std::string numbered_uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-00000000f100", i);
    return text;
}

}  // namespace

// Registers under ever new UUIDs (anyone on the network can send them) fill the table only to its
// bound; beyond it new UUIDs are ignored with one line a minute, while every node already in the
// table keeps working. Once silent entries are reaped, new nodes get in again.
TEST(HubInventory, TableIsBoundedUnderAFloodAndKnownNodesKeepWorking) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    ASSERT_TRUE(inv.upsert_register(reg(kNode, 0, "Mic"), "10.0.0.2", 5000));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50000; ++i) inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inv.size(), HubInventory::kMaxNodes);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("4096"), std::string::npos) << err;

    // A known node registers, reports and is found as before.
    clock.advance_ms(1000);
    auto again = inv.upsert_register(reg(kNode, 0, "Mic 2"), "10.0.0.2", 5001);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->name, "Mic 2");
    inv.update_status(status(kNode), "10.0.0.2", 5002);
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.push_port, 5002);
    EXPECT_EQ(r.packets_rx, 5u);
    EXPECT_FALSE(inv.upsert_register(reg(kOther, 1, "late"), "10.0.0.3", 5000).has_value()) << "no room";
    EXPECT_FALSE(inv.find(kOther, nullptr));

    // One line a minute while the flood goes on.
    testing::internal::CaptureStderr();
    for (int i = 50000; i < 50100; ++i) inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000);
    clock.advance_ms(60000);
    for (int i = 50100; i < 50200; ++i) inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The flood's entries fall silent and are reaped; the known node, still reporting, stays.
    inv.update_status(status(kNode), "10.0.0.2", 5002);
    clock.advance_ms(1);
    EXPECT_EQ(inv.reap(), HubInventory::kMaxNodes - 1);
    EXPECT_TRUE(inv.find(kNode, nullptr));
    EXPECT_TRUE(inv.upsert_register(reg(kOther, 1, "late"), "10.0.0.3", 5000).has_value());
}
