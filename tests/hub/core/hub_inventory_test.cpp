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

// A node's address follows its own reports: a status from another address moves the record only
// once the address it holds has been silent for longer than the hold (at once when that address
// has never reported); a register from there is held until that address reports, and then gives
// the record its ports and name.
TEST(HubInventory, AddressFollowsTheNode) {
    const int64_t hold = HubInventory::kAddressHoldMs;
    using ks::StatusTaken;
    struct Case {
        const char* name;
        bool first_reported;    // the first address sent a status after its register
        const char* second_ip;
        bool second_is_status;
        int64_t after_ms;       // silence of the first address before the second datagram
        bool then_status;       // and a status from the second address 50 ms later
        const char* kept_ip;
        uint16_t kept_port;
        uint16_t kept_fs_port;
        uint16_t kept_node_port;
        StatusTaken last_status;  // what the last status did (refused when none was sent)
    } cases[] = {
        {"a register from elsewhere while the node reports", true, "192.168.1.66", false, 50, false, "192.168.1.20",
         1000, 4500, 4464, StatusTaken::refused},
        {"a status from elsewhere while the node reports", true, "192.168.1.66", true, 50, false, "192.168.1.20", 1000,
         4500, 4464, StatusTaken::refused},
        {"a loopback register while the node reports", true, "127.0.0.1", false, hold, false, "192.168.1.20", 1000, 4500,
         4464, StatusTaken::refused},
        {"a register from elsewhere once the address fell silent", true, "192.168.1.66", false, hold + 1, false,
         "192.168.1.20", 1000, 4500, 4464, StatusTaken::refused},
        {"that register once its address reports", true, "192.168.1.66", false, hold + 1, true, "192.168.1.66", 2000,
         4600, 5000, StatusTaken::address_confirmed},
        {"a status once the address fell silent: its register is wanted", true, "127.0.0.2", true, hold + 1, false,
         "127.0.0.2", 2000, 4500, 4464, StatusTaken::register_wanted},
        {"a status from elsewhere while the address has only registered", false, "192.168.1.66", true, 50, false,
         "192.168.1.66", 2000, 4500, 4464, StatusTaken::register_wanted},
        {"the same address", true, "192.168.1.20", false, 0, false, "192.168.1.20", 2000, 4600, 5000,
         StatusTaken::refused},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        HubInventory inv(60000, clock.fn());
        inv.upsert_register(reg(kNode, 0, "n"), "192.168.1.20", 1000);
        if (c.first_reported) {
            EXPECT_EQ(inv.update_status(status(kNode), "192.168.1.20", 1000), StatusTaken::address_confirmed) << c.name;
        }
        clock.advance_ms(c.after_ms);
        testing::internal::CaptureStderr();
        StatusTaken last = StatusTaken::refused;
        if (c.second_is_status) {
            last = inv.update_status(status(kNode), c.second_ip, 2000);
        } else {
            auto moved = reg(kNode, 0, "n");
            moved.fs_port = 4600;
            moved.node_port = 5000;
            inv.upsert_register(moved, c.second_ip, 2000);
        }
        if (c.then_status) {
            clock.advance_ms(50);
            last = inv.update_status(status(kNode), c.second_ip, 2000);
        }
        testing::internal::GetCapturedStderr();
        EndpointRecord r;
        ASSERT_TRUE(inv.find(kNode, &r));
        EXPECT_EQ(r.ip, c.kept_ip) << c.name;
        EXPECT_EQ(r.push_port, c.kept_port) << c.name;
        EXPECT_EQ(r.fs_port, c.kept_fs_port) << c.name;
        EXPECT_EQ(r.node_port, c.kept_node_port) << c.name;
        EXPECT_EQ(last, c.last_status) << c.name;
    }
}

// A register from a stranger moves neither a node that reports nor one that is silent: it is held,
// and the node's own reports drop it. A stranger whose reports took a silent node's address (it
// reports, so nothing tells it apart) loses it to the node's own reports once it is silent itself,
// and with it what it registered: the node's ports and name come back.
TEST(HubInventory, NodesOwnReportsKeepAndTakeBackItsAddress) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.2", 1000);
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.2", 1000), ks::StatusTaken::address_confirmed);
    auto forged = reg(kNode, 0, "stolen");
    forged.fs_port = 22;
    forged.node_port = 9;
    for (int i = 0; i < 20; ++i) {
        clock.advance_ms(50);
        EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.2", 1000), ks::StatusTaken::taken);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(inv.upsert_register(forged, "10.0.0.66", 6000).has_value());
        testing::internal::GetCapturedStderr();
    }
    auto unchanged = [&](const char* when) {
        EndpointRecord r;
        ASSERT_TRUE(inv.find(kNode, &r));
        EXPECT_EQ(r.ip, "10.0.0.2") << when;
        EXPECT_EQ(r.push_port, 1000) << when;
        EXPECT_EQ(r.fs_port, 4500) << when;
        EXPECT_EQ(r.node_port, 4464) << when;
        EXPECT_EQ(r.name, "n") << when;
        EXPECT_TRUE(ks::address_confirmed(r)) << when;
    };
    unchanged("while the node reports");

    // The node falls silent; the stranger's register is held and moves nothing.
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    EXPECT_FALSE(inv.upsert_register(forged, "10.0.0.66", 6000).has_value());
    unchanged("after a register from elsewhere");
    // The node reports again: the held register is gone, so a status from the stranger's address,
    // once the node is silent again, brings none of the stranger's ports or name along.
    clock.advance_ms(200);
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.2", 1000), ks::StatusTaken::taken);
    unchanged("after the node's own status");
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.66", 6000), ks::StatusTaken::register_wanted);
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.ip, "10.0.0.66");
    EXPECT_FALSE(ks::address_confirmed(r)) << "its ports are the node's, not said from there";
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.2", 1000), ks::StatusTaken::address_confirmed);
    unchanged("after the node's reports took it back");

    // A stranger that registers and reports takes the address with its ports and name; the node's
    // own reports take all of it back.
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    EXPECT_FALSE(inv.upsert_register(forged, "10.0.0.66", 6000).has_value());
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.66", 6000), ks::StatusTaken::address_confirmed);
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.node_port, 9);
    EXPECT_EQ(r.name, "stolen");
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    EXPECT_EQ(inv.update_status(status(kNode), "10.0.0.2", 1000), ks::StatusTaken::address_confirmed);
    testing::internal::GetCapturedStderr();
    unchanged("after the node's reports took all of it back");
}

TEST(HubInventory, UuidCollisionWarnings) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.1", 1000);
    clock.advance_ms(HubInventory::kAddressHoldMs + 1);
    testing::internal::CaptureStderr();
    inv.upsert_register(reg(kNode, 0, "n"), "10.0.0.2", 1000);
    inv.update_status(status(kNode), "10.0.0.2", 1000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hub] WARNING: UUID " + kNode + " now reports from 10.0.0.2 \xE2\x80\x94 was 10.0.0.1."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("registering"), std::string::npos) << "a held register says nothing: " << err;

    // Another address while the node reports, then the node again: two endpoints at once.
    testing::internal::CaptureStderr();
    clock.advance_ms(20);
    inv.update_status(status(kNode), "10.0.0.3", 1000);
    clock.advance_ms(20);
    inv.update_status(status(kNode), "10.0.0.2", 1000);
    clock.advance_ms(20);
    inv.update_status(status(kNode), "10.0.0.3", 1000);  // same address: no second warning
    clock.advance_ms(20);
    inv.update_status(status(kNode), "10.0.0.2", 1000);
    err = testing::internal::GetCapturedStderr();
    const std::string warning = "[hub] WARNING: UUID " + kNode + " reports from 10.0.0.2 and from 10.0.0.3 at once: " +
                                "what comes from 10.0.0.3 is ignored. Two endpoints";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find("at once", err.find("at once") + 1), std::string::npos) << err;
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_TRUE(r.uuid_collision);
    EXPECT_EQ(r.uuid_collision_other_ip, "10.0.0.3");
    EXPECT_EQ(r.ip, "10.0.0.2");
}

// Two addresses under one UUID, each registering and then reporting every 60 ms while it runs, the
// reaper's pass once a second. One process that takes over its own identity at a new address of
// its machine (the old one silent, however shortly) is no collision: never flagged, the record
// follows it. Two that report at once are flagged as soon as both are heard, and the flag clears
// once one of them has fallen silent (within two of the reaper's passes), whichever stays.
TEST(HubInventory, ACollisionIsTwoAddressesHeardAtOnceAndEndsWithOne) {
    constexpr int64_t kRunMs = 12000;
    struct Case {
        const char* name;
        int64_t first_ends_ms;     // the first address (10.9.0.1) registers at 0 and reports until then
        int64_t second_starts_ms;  // the second (127.0.0.1) registers then and reports until its end
        int64_t second_ends_ms;
        bool both_at_once;
        const char* ip_at_end;
    } cases[] = {
        {"the same machine's new address 10 ms after the old one ended", 1000, 1010, kRunMs, false, "127.0.0.1"},
        {"the same machine's new address 300 ms after the old one ended", 1000, 1300, kRunMs, false, "127.0.0.1"},
        {"two at once for 4 s, the newcomer ends", kRunMs, 1000, 5000, true, "10.9.0.1"},
        {"two at once for 4 s, the first one ends", 5000, 1000, kRunMs, true, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        HubInventory inv(60000, clock.fn());
        testing::internal::CaptureStderr();
        int64_t flagged_at = -1, last_flagged = -1;
        for (int64_t t = 0; t < kRunMs; t += 10) {
            const auto speak = [&](const char* ip, int64_t from, int64_t to, int64_t phase) {
                if (t < from || t >= to) return;
                if (t == from) inv.upsert_register(reg(kNode, 1, "Room"), ip, 2000);
                else if ((t - from) % 60 == phase) inv.update_status(status(kNode), ip, 2000);
            };
            speak("10.9.0.1", 0, c.first_ends_ms, 0);
            speak("127.0.0.1", c.second_starts_ms, c.second_ends_ms, 30);
            if (t % 1000 == 0) inv.note_silent_nodes();
            EndpointRecord r;
            ASSERT_TRUE(inv.find(kNode, &r));
            if (r.uuid_collision) {
                if (flagged_at < 0) flagged_at = t;
                last_flagged = t;
            }
            clock.advance_ms(10);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EndpointRecord r;
        ASSERT_TRUE(inv.find(kNode, &r));
        EXPECT_EQ(r.ip, c.ip_at_end) << c.name;
        EXPECT_FALSE(r.uuid_collision) << c.name << ": still flagged at the end";
        if (!c.both_at_once) {
            EXPECT_EQ(flagged_at, -1) << c.name << ": flagged at " << flagged_at << " ms\n" << err;
            EXPECT_EQ(err.find("sharing this identity"), std::string::npos) << c.name << ": " << err;
            continue;
        }
        const int64_t both_from = c.second_starts_ms, both_until = std::min(c.first_ends_ms, c.second_ends_ms);
        EXPECT_GE(flagged_at, both_from) << c.name;
        EXPECT_LE(flagged_at, both_from + 200) << c.name << ": flagged only at " << flagged_at << " ms";
        EXPECT_LE(last_flagged, both_until + 2000) << c.name << ": the collision ended at " << both_until
                                                   << " ms, still flagged at " << last_flagged << " ms";
        EXPECT_NE(err.find("sharing this identity"), std::string::npos) << c.name << ": " << err;
    }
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
// bound. Beyond it a new UUID takes the place of the entry heard least recently among those that
// neither report nor are routed; nodes that report or that a route names keep theirs. Said once
// a minute.
TEST(HubInventory, TableIsBoundedUnderAFloodAndKnownNodesKeepWorking) {
    ManualClock clock;
    HubInventory inv(60000, clock.fn());
    const std::string routed_uuid = numbered_uuid(7);
    const HubInventory::Routed routed = [&](const std::string& u) { return u == routed_uuid; };
    ASSERT_TRUE(inv.upsert_register(reg(kNode, 0, "Mic"), "10.0.0.2", 5000));
    inv.update_status(status(kNode), "10.0.0.2", 5000);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50000; ++i) {
        if (i % 1000 == 0) {
            clock.advance_ms(100);
            inv.update_status(status(kNode), "10.0.0.2", 5000);  // the node keeps reporting
        }
        inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000, routed);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inv.size(), HubInventory::kMaxNodes);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("4096"), std::string::npos) << err;
    EXPECT_TRUE(inv.find(kNode, nullptr)) << "a node that reports keeps its place";
    EXPECT_TRUE(inv.find(routed_uuid, nullptr)) << "a node a route names keeps its place";
    EXPECT_FALSE(inv.find(numbered_uuid(8), nullptr)) << "an early flood entry gave its place up";
    EXPECT_TRUE(inv.find(numbered_uuid(49999), nullptr));

    // A known node registers, reports and is found as before; a new one gets in at once.
    clock.advance_ms(1000);
    auto again = inv.upsert_register(reg(kNode, 0, "Mic 2"), "10.0.0.2", 5001);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->name, "Mic 2");
    inv.update_status(status(kNode), "10.0.0.2", 5002);
    EndpointRecord r;
    ASSERT_TRUE(inv.find(kNode, &r));
    EXPECT_EQ(r.push_port, 5002);
    EXPECT_EQ(r.packets_rx, 5u);
    EXPECT_TRUE(inv.upsert_register(reg(kOther, 1, "late"), "10.0.0.3", 5000, routed).has_value());
    inv.update_status(status(kOther), "10.0.0.3", 5000);
    EXPECT_EQ(inv.size(), HubInventory::kMaxNodes);

    // One line a minute while the flood goes on; the new node, reporting, stays.
    testing::internal::CaptureStderr();
    for (int i = 50000; i < 50100; ++i) inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000);
    clock.advance_ms(60000);
    inv.update_status(status(kNode), "10.0.0.2", 5002);
    inv.update_status(status(kOther), "10.0.0.3", 5000);
    for (int i = 50100; i < 54300; ++i)
        inv.upsert_register(reg(numbered_uuid(i), 0, "flood"), "10.0.0.66", 6000, routed);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(inv.find(kOther, nullptr));
    EXPECT_TRUE(inv.find(kNode, nullptr));

    // A table full of nodes that report or are routed turns new UUIDs away.
    HubInventory busy(60000, clock.fn());
    for (int i = 0; i < static_cast<int>(HubInventory::kMaxNodes); ++i) {
        busy.upsert_register(reg(numbered_uuid(i), 0, "real"), "10.0.1.1", static_cast<uint16_t>(1000 + i));
        busy.update_status(status(numbered_uuid(i)), "10.0.1.1", static_cast<uint16_t>(1000 + i));
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(busy.upsert_register(reg(kOther, 1, "late"), "10.0.0.3", 5000).has_value());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(busy.size(), HubInventory::kMaxNodes);
}
