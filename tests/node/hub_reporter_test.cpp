#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "common/wire/byte_order.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"
#include "common/node/hub_reporter.h"
#include "common/net/udp_socket.h"
#include "tests/support/fake_hub.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"
#include "tests/support/udp_endpoint.h"

namespace {

using namespace std::chrono_literals;
using ks::test::FakeHub;

const std::string kUuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// Everything the inbound function was given.
struct Inbound {
    std::mutex mu;
    std::vector<std::pair<ks::KSPacketHeader, std::vector<uint8_t>>> got;
    ks::HubReporter::InboundFn fn() {
        return [this](const ks::KSPacketHeader& h, const uint8_t* body, unsigned len) {
            std::lock_guard<std::mutex> lock(mu);
            got.emplace_back(h, std::vector<uint8_t>(body, body + len));
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
    std::pair<ks::KSPacketHeader, std::vector<uint8_t>> at(size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return got.at(i);
    }
};

ks::HubReporter::StatusFn fixed_status() {
    return [] {
        ks::HubStatusSnapshot s;
        s.role = ks::KSRole::SENDER;
        s.state = 2;
        s.sample_rate = 48000;
        s.channels = 2;
        s.peak_l = 0.5f;
        return s;
    };
}

bool start_on(ks::HubReporter& r, const FakeHub& hub, ks::HubReporter::InboundFn inbound = nullptr,
              ks::KSRole role = ks::KSRole::SENDER) {
    return r.start(hub.ip(), hub.port(), role, kUuid, "host-a", "Studio A", 4464, fixed_status(),
                   inbound ? std::move(inbound) : [](const ks::KSPacketHeader&, const uint8_t*, unsigned) {});
}

std::vector<uint8_t> control(uint16_t value) {
    return ks::encode_hub_control(ks::KSHubControlBody{kUuid, 2, value, {}});
}

TEST(HubReporter, BadHubAddressAndSecondStartAreRefused) {
    FakeHub hub;
    ks::HubReporter r;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.start("localhost", hub.port(), ks::KSRole::SENDER, kUuid, "h", "n", 1, fixed_status(), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hub_reporter: bad hub IP 'localhost'\n");
    EXPECT_FALSE(r.is_running());
    EXPECT_EQ(r.local_port(), 0);

    ASSERT_TRUE(start_on(r, hub));
    EXPECT_FALSE(r.start("127.0.0.2", 9, ks::KSRole::SENDER, kUuid, "h", "n", 1, fixed_status(), nullptr));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 3)) << "the first hub keeps getting reports";
    r.stop();
    r.stop();
    EXPECT_FALSE(r.is_running());

    ks::HubReporter never;
    never.stop();
}

TEST(HubReporter, RegistersFirstThenDevicesWithIdentity) {
    FakeHub hub;
    ks::HubReporter r;
    r.set_devices({{"Line In", 2, true}}, [] { return 0; });
    r.aac_available = true;
    r.fs_port = 8123;
    ASSERT_TRUE(start_on(r, hub, nullptr, ks::KSRole::RECEIVER));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 1));
    auto all = hub.reports();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].header.type, 0x10);
    EXPECT_EQ(all[1].header.type, 0x14);
    auto reg = hub.last_register(kUuid);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->role, 1);
    EXPECT_TRUE(reg->aac_available);
    EXPECT_EQ(reg->node_port, 4464);
    EXPECT_EQ(reg->hostname, "host-a");
    EXPECT_EQ(reg->name, "Studio A");
    EXPECT_EQ(reg->fs_port, 8123);
    auto dev = hub.last_devices(kUuid);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->entries.size(), 1u);
    EXPECT_EQ(dev->entries[0].name, "Line In");
    EXPECT_EQ(dev->selected, 0);
    auto st = hub.last_status(kUuid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->sample_rate, 48000u);
    EXPECT_EQ(st->peak_l, 16383);
    EXPECT_EQ(st->selected_device, 0);
    EXPECT_EQ(all[0].header.sender_uuid, ks::KSPackedUuid{}) << "report headers carry no UUID";
}

TEST(HubReporter, SourcesAndChannelsOnlyWithProviders) {
    FakeHub hub;
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 3));
    EXPECT_EQ(hub.count_of(ks::KSPacketType::HUB_SOURCES), 0u);
    EXPECT_EQ(hub.count_of(ks::KSPacketType::HUB_CHANNELS), 0u);
    EXPECT_EQ(hub.count_of(ks::KSPacketType::HUB_DEVICES), 0u) << "no device list, no devices report";
    EXPECT_EQ(hub.last_status()->selected_device, 0xFFFF) << "no selected-index provider";

    r.set_channels_fn([] { return std::vector<ks::HubChannelInfo>{}; });
    r.set_sources_fn([] { return std::vector<ks::HubSourceInfo>(9); });
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_CHANNELS, 3));
    auto ch = hub.reports_of(ks::KSPacketType::HUB_CHANNELS);
    EXPECT_EQ(ch.back().body.size() + ks::kPacketHeaderSize, 76u);
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_SOURCES, 2));
    EXPECT_EQ(hub.last_sources()->entries.size(), 8u);

    // Within one cycle: status, then sources, then channels.
    auto all = hub.reports();
    for (size_t i = 0; i + 2 < all.size(); ++i) {
        if (all[i].header.type == 0x11 && all[i + 1].header.type == 0x16) {
            EXPECT_EQ(all[i + 2].header.type, 0x18);
        }
        if (i > 0 && all[i].header.type == 0x16) {
            EXPECT_EQ(all[i - 1].header.type, 0x11);
        }
    }
}

// A clock the test moves by hand; every read by the reporter is counted so the test knows when
// the reporter has seen a new time.
struct ManualClock {
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<int64_t> offset_ms{0};
    std::atomic<uint64_t> reads{0};
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] {
            ++reads;
            return base + std::chrono::milliseconds(offset_ms.load());
        };
    }
    // Moves to `ms` and waits until the reporter has read the clock since.
    void set(int64_t ms) {
        offset_ms = ms;
        uint64_t seen = reads.load();
        ASSERT_TRUE(ks::test::wait_until([&] { return reads.load() > seen + 1; }, 30s));
    }
};

TEST(HubReporter, RegisterScheduleFastThenSlow) {
    FakeHub hub;
    ManualClock clock;
    ks::HubReporter r;
    r.set_devices({{"Mic", 1, false}}, [] { return 0; });
    r.set_timing({.now = clock.fn()});
    ASSERT_TRUE(start_on(r, hub));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_DEVICES, 1));

    // `at(t)` moves the clock and waits for the status that time produces. A cycle sends its
    // status before its register, so the reports before the latest status hold everything the
    // earlier cycles sent.
    size_t statuses = 0;
    auto at = [&](int64_t ms) {
        clock.set(ms);
        ++statuses;
        ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, statuses));
    };
    auto before_last_status = [&](ks::KSPacketType type) {
        auto all = hub.reports();
        size_t seen_status = 0, n = 0;
        for (const auto& rep : all) {
            if (rep.header.type == 0x11 && ++seen_status == statuses) break;
            if (rep.header.type == static_cast<uint8_t>(type)) ++n;
        }
        return n;
    };
    auto registers = [&] { return before_last_status(ks::KSPacketType::HUB_REGISTER); };

    // Each step is at least 50 ms after the one before, so each brings one status.
    at(1000);
    at(1999);
    at(2049);
    EXPECT_EQ(registers(), 1u) << "nothing before 2 s";
    at(2100);
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(before_last_status(ks::KSPacketType::HUB_DEVICES), 2u) << "devices follow every register";
    at(4048);
    at(4100);
    EXPECT_EQ(registers(), 2u) << "2 s after the last register, not before";
    at(4150);
    EXPECT_EQ(registers(), 3u);
    at(29999);
    at(30100);
    EXPECT_EQ(registers(), 4u);
    at(59998);
    at(60049);
    EXPECT_EQ(registers(), 4u) << "after 30 s the interval is 30 s";
    at(60100);
    EXPECT_EQ(registers(), 5u);
    at(60150);
    EXPECT_EQ(registers(), 5u);
}

// The schedule starts with the first register, however late its thread reads the clock after
// sending it (a busy machine): the clock's first read here waits until the test, having seen the
// node's first reports, has moved the clock 1 s on, or 2 s at most.
TEST(HubReporter, TheScheduleStartsAtTheFirstRegisterHoweverLateTheClockIsRead) {
    FakeHub hub;
    ManualClock clock;
    std::atomic<bool> moved{false};
    std::atomic<bool> read_once{false};
    ks::HubReporter r;
    r.set_devices({{"Mic", 1, false}}, [] { return 0; });
    r.set_timing({.now = [&, read = clock.fn()] {
        if (!read_once.exchange(true)) ks::test::wait_until([&] { return moved.load(); }, 2s);
        return read();
    }});
    ASSERT_TRUE(start_on(r, hub));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_DEVICES, 1));
    clock.offset_ms = 1000;
    moved = true;
    EXPECT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 1, 10s)) << "no status 1 s after the first register";
}

TEST(HubReporter, StatusSpacingFollowsTheInterval) {
    FakeHub hub;
    ManualClock clock;
    std::mutex mu;
    std::vector<int64_t> status_times;
    ks::HubReporter r;
    r.set_timing({.receive_wait = std::chrono::milliseconds(2), .now = clock.fn()});
    ASSERT_TRUE(r.start(hub.ip(), hub.port(), ks::KSRole::SENDER, kUuid, "h", "n", 1,
                        [&] {
                            std::lock_guard<std::mutex> lock(mu);
                            status_times.push_back(clock.offset_ms.load());
                            return ks::HubStatusSnapshot{};
                        },
                        nullptr));
    for (int64_t t = 10; t <= 1000; t += 10) clock.set(t);
    r.stop();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(status_times.size(), 10u);
    for (size_t i = 1; i < status_times.size(); ++i) {
        int64_t gap = status_times[i] - status_times[i - 1];
        EXPECT_GE(gap, 50) << i;
        EXPECT_LE(gap, 70) << i;
    }
}

TEST(HubReporter, PushesOnlyFromTheHub) {
    FakeHub hub;
    Inbound in;
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub, in.fn()));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_REGISTER, 1));
    auto node = *hub.node_address();

    ks::UdpSocket stranger;
    ASSERT_TRUE(stranger.open(0, false));
    auto bad = control(111);
    ASSERT_TRUE(stranger.send_to(node, bad.data(), bad.size()));
    ASSERT_TRUE(hub.push(control(222)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 1; }, 30s));
    auto [h, body] = in.at(0);
    EXPECT_EQ(h.type, 21);
    ks::KSHubControlBody c;
    ASSERT_TRUE(ks::parse_hub_control(body.data(), body.size(), c));
    EXPECT_EQ(c.value, 222) << "the stranger's push was dropped";

    // A list from a stranger adds nothing; reports keep going only to the hub.
    auto list = ks::encode_hub_list(ks::KSHubListBody{{{"127.0.0.1", stranger.local_port()}}});
    ASSERT_TRUE(stranger.send_to(node, list.data(), list.size()));
    ASSERT_TRUE(hub.push(control(333)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 2; }, 30s));
    EXPECT_TRUE(r.peers().empty());
    EXPECT_EQ(in.size(), 2u);
}

// Two hubs both claim the lead: what to play is taken from the one the node follows alone, a device
// selection and a record command from either; what the node applies names the hub it follows.
TEST(HubReporter, WhatToPlayComesOnlyFromTheHubFollowed) {
    FakeHub show, newcomer;
    Inbound in;
    ks::HubReporter r;
    r.add_hubs({[&] {
        sockaddr_in a{};
        EXPECT_TRUE(ks::make_ipv4_address(newcomer.ip(), newcomer.port(), a));
        return a;
    }()});
    r.set_applied_fn([] {
        ks::KSHubAppliedBody applied;
        applied.levels = 42;
        return applied;
    });
    ASSERT_TRUE(start_on(r, show, in.fn(), ks::KSRole::RECEIVER));
    ASSERT_TRUE(show.wait_for(ks::KSPacketType::HUB_STATUS, 1));
    ASSERT_TRUE(newcomer.wait_for(ks::KSPacketType::HUB_STATUS, 1));
    auto applied_follows = [&](const FakeHub& hub) {
        const auto applied = hub.reports_of(ks::KSPacketType::HUB_APPLIED);
        ks::KSHubAppliedBody body;
        if (applied.empty() || !ks::parse_hub_applied(applied.back().body.data(), applied.back().body.size(), body))
            return ks::KSPackedUuid{0xFF};
        EXPECT_EQ(body.levels, std::optional<uint64_t>(42));
        return body.follows;
    };
    ASSERT_TRUE(ks::test::wait_until([&] { return applied_follows(show) == ks::KSPackedUuid{}; }, 30s))
        << "before any claim the node follows no hub in particular";

    const ks::KSPackedUuid show_uuid = ks::pack_uuid("aaaaaaaa-0000-4000-8000-000000000001");
    ASSERT_TRUE(show.push(ks::encode_hub_lead({kUuid, show_uuid, true, true, 1, 9})));
    ASSERT_TRUE(newcomer.push(ks::encode_hub_lead({kUuid, ks::pack_uuid("bbbbbbbb-0000-4000-8000-000000000002"), true, true, 0, 0})));
    ASSERT_TRUE(ks::test::wait_until([&] { return applied_follows(show) == show_uuid && applied_follows(newcomer) == show_uuid; }, 30s))
        << "every hub is told which hub the node follows";

    auto select_device = ks::encode_hub_control(ks::KSHubControlBody{kUuid, 1, 0, {}});
    auto record = ks::encode_hub_record(ks::KSHubRecordBody{kUuid, {}, 1, 0, 0, 0, 0, "{}"});
    for (const auto& datagram : {control(1), ks::encode_hub_assignment({kUuid, false, {}}), ks::encode_hub_levels({kUuid, {}}),
                                 ks::encode_hub_chain_keys({kUuid, {}}), select_device, record})
        ASSERT_TRUE(newcomer.push(datagram));
    ASSERT_TRUE(show.push(control(2)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 3; }, 30s));
    std::vector<uint8_t> types;
    for (size_t i = 0; i < in.size(); ++i) types.push_back(in.at(i).first.type);
    EXPECT_EQ(types, (std::vector<uint8_t>{0x15, 0x19, 0x15})) << "the newcomer's device selection and record only, then the show's control";
    ks::KSHubControlBody last;
    ASSERT_TRUE(ks::parse_hub_control(in.at(2).second.data(), in.at(2).second.size(), last));
    EXPECT_EQ(last.value, 2);
}

TEST(HubReporter, HubListAddsPeersThatGetReportsAndMayPush) {
    FakeHub hub;
    FakeHub other;
    Inbound in;
    hub.set_hub_list({{"127.0.0.1", hub.port()},    // the primary itself: nothing
                      {"not-an-ip", 1},             // skipped, the rest still taken
                      {"127.0.0.1", other.port()},
                      {"127.0.0.1", other.port()}});  // once only
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub, in.fn()));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_STATUS, 2)) << "the listed hub receives reports";
    auto peers = r.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(ntohs(peers[0].sin_port), other.port());
    EXPECT_EQ(in.size(), 0u) << "hub lists are not handed to the owner";

    ASSERT_TRUE(other.push(control(7)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 1; }, 30s));

    // Peers are capped at eight, whatever further lists say.
    ks::KSHubListBody many;
    for (uint16_t p = 1; p <= 8; ++p) many.entries.push_back({"127.0.0.1", static_cast<uint16_t>(40000 + p)});
    ASSERT_TRUE(hub.push(ks::encode_hub_list(many)));
    many.entries = {{"127.0.0.3", 1}};
    ASSERT_TRUE(hub.push(ks::encode_hub_list(many)));
    ASSERT_TRUE(hub.push(control(8)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 2; }, 30s));
    EXPECT_EQ(r.peers().size(), 8u);

    // The peers survive a restart.
    r.stop();
    ASSERT_TRUE(start_on(r, hub, in.fn()));
    EXPECT_EQ(r.peers().size(), 8u);
}

// The hubs a node is given (--hub, KS_HUB): a comma-separated list, every hub of which gets its
// reports from the start and may push to it, as hubs a list named do.
TEST(HubReporter, EveryGivenHubGetsReports) {
    struct Case {
        std::string text;
        std::string problem;
    } cases[] = {
        {"10.0.0.1", ""},
        {"10.0.0.1:4475,10.0.0.2", ""},
        {"10.0.0.1,studio", "'studio' is not an IPv4 address"},
        {"10.0.0.1,", "'' is not an IPv4 address"},
        {",10.0.0.1", "'' is not an IPv4 address"},
        {"10.0.0.1,10.0.0.2:0", "port '0' is not a number from 1 to 65535"},
    };
    for (const Case& c : cases) EXPECT_EQ(ks::given_hubs_problem(c.text), c.problem) << c.text;
    const ks::GivenHubs two = ks::given_hubs("10.0.0.1:4475,10.0.0.2");
    EXPECT_EQ(two.ip, "10.0.0.1");
    EXPECT_EQ(two.port, 4475);
    ASSERT_EQ(two.more.size(), 1u);
    EXPECT_EQ(ks::ipv4_text(two.more[0]), "10.0.0.2");
    EXPECT_EQ(ntohs(two.more[0].sin_port), 4465);

    FakeHub hub;
    FakeHub other;
    Inbound in;
    const ks::GivenHubs given = ks::given_hubs(hub.ip() + ":" + std::to_string(hub.port()) + "," + other.ip() + ":" +
                                               std::to_string(other.port()) + "," + hub.ip() + ":" +
                                               std::to_string(hub.port()));
    ks::HubReporter r;
    r.add_hubs(given.more);
    ASSERT_TRUE(r.start(given.ip, given.port, ks::KSRole::SENDER, kUuid, "host-a", "Studio A", 4464, fixed_status(),
                        in.fn()));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_REGISTER, 1)) << "the second hub gets the first register";
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 2));
    ASSERT_EQ(r.peers().size(), 1u) << "the hub given twice is reported to once";
    ASSERT_TRUE(other.push(control(7)));
    EXPECT_TRUE(ks::test::wait_until([&] { return in.size() >= 1; }, 30s));
}

// A hub on this machine, reached on loopback (as the launcher's nodes reach theirs), is named by
// the machine's other hubs at this machine's address: such an entry is the node's own hub, and
// adds nothing, so that the hub hears the node from one address only.
TEST(HubReporter, AListNamingTheLoopbackHubAtThisMachinesAddressAddsNothing) {
    // This test's namespace has loopback alone: an address of its own on it stands for the LAN's.
    if (std::getenv("KS_IN_NETNS") == nullptr) GTEST_SKIP() << "changes addresses: only in the test's own namespace";
    if (!ks::test::run_command({"ip", "addr", "add", "10.77.0.5/32", "dev", "lo"}))
        GTEST_SKIP() << "no address can be added here";
    FakeHub hub;
    FakeHub other;
    hub.set_hub_list({{"10.77.0.5", hub.port()}, {"127.0.0.1", other.port()}, {"10.77.0.5", other.port()}});
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_STATUS, 2));
    const std::vector<sockaddr_in> peers = r.peers();
    ASSERT_EQ(peers.size(), 2u);
    for (const sockaddr_in& peer : peers) EXPECT_EQ(ntohs(peer.sin_port), other.port()) << ks::ipv4_text(peer);
}

// A hub that does not know the node (it has just started) asks it to register: the node registers
// with that hub at once, devices included, and with no other. An ask from an address that is no
// hub of the node's, or for another UUID, is dropped, and a hub that keeps asking is answered at
// most once per gap.
TEST(HubReporter, RegistersAtOnceWithTheHubThatAsks) {
    FakeHub hub;
    FakeHub other;
    hub.set_hub_list({{"127.0.0.1", other.port()}});
    ks::test::UdpEndpoint stranger;
    ManualClock clock;
    ks::HubReporter r;
    r.set_devices({{"Mic", 1, false}}, [] { return 0; });
    r.set_timing({.now = clock.fn()});
    ASSERT_TRUE(start_on(r, hub, [](const ks::KSPacketHeader&, const uint8_t*, unsigned) {}));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_DEVICES, 1));
    ASSERT_NO_FATAL_FAILURE(clock.set(100));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_STATUS, 1)) << "the listed hub gets reports";
    EXPECT_EQ(other.count_of(ks::KSPacketType::HUB_REGISTER), 0u) << "its next register is 2 s away";

    const sockaddr_in node = *other.node_address();
    const auto ask = ks::encode_hub_ask_register({kUuid});
    ASSERT_TRUE(stranger.sock.send_to(node, ask.data(), ask.size()));
    ASSERT_TRUE(other.send_to(node, ks::encode_hub_ask_register({"0a1b2c3d-4e5f-6a7b-8c9d-000000000000"})));
    ASSERT_TRUE(other.send_to(node, ask));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_DEVICES, 1));
    EXPECT_EQ(other.count_of(ks::KSPacketType::HUB_REGISTER), 1u);
    EXPECT_EQ(other.last_register()->uuid, kUuid);
    EXPECT_EQ(hub.count_of(ks::KSPacketType::HUB_REGISTER), 1u) << "only the hub that asked";
    EXPECT_TRUE(stranger.drain(200).empty()) << "a stranger's ask is not answered";

    // Asked again at once: answered once the gap has passed.
    ASSERT_TRUE(other.send_to(node, ask));
    ASSERT_NO_FATAL_FAILURE(clock.set(150));
    EXPECT_EQ(other.count_of(ks::KSPacketType::HUB_REGISTER), 1u);
    ASSERT_NO_FATAL_FAILURE(clock.set(100 + ks::HubReporter::kAskedRegisterGap.count()));
    ASSERT_TRUE(other.send_to(node, ask));
    ASSERT_TRUE(other.wait_for(ks::KSPacketType::HUB_REGISTER, 2));
    EXPECT_EQ(hub.count_of(ks::KSPacketType::HUB_REGISTER), 1u);
}

TEST(HubReporter, MalformedListsAreIgnoredWhole) {
    FakeHub hub;
    FakeHub other;
    Inbound in;
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub, in.fn()));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_REGISTER, 1));
    ks::KSHubListBody l{{{"127.0.0.1", other.port()}, {"127.0.0.1", 1}}};
    auto two = ks::encode_hub_list(l);
    // Count 2 with payload length 39.
    auto short_list = two;
    short_list.resize(36 + 39);
    ks::wire::put_u16(&short_list[18], 39);
    ASSERT_TRUE(hub.push(short_list));
    // Count 9.
    std::vector<uint8_t> nine_body(4 + 18 * 9, 0);
    nine_body[0] = 9;
    auto nine = ks::build_message(ks::make_header(ks::KSPacketType::HUB_LIST), nine_body.data(), nine_body.size());
    ASSERT_TRUE(hub.push(nine));
    ASSERT_TRUE(hub.push(control(1)));
    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 1; }, 30s));
    EXPECT_TRUE(r.peers().empty());
}

TEST(HubReporter, LargeDatagramsArriveWholeAndEmptyBodiesPass) {
    FakeHub hub;
    Inbound in;
    ks::HubReporter r;
    ASSERT_TRUE(start_on(r, hub, in.fn()));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_REGISTER, 1));

    // 2049 bytes: an effect chain longer than the old 2048-byte limit.
    ks::KSHubEffectsBody fx;
    fx.target = kUuid;
    fx.json = std::string(2049 - 96, 'x');
    auto big = ks::encode_hub_effects(fx);
    ASSERT_EQ(big.size(), 2049u);
    ASSERT_TRUE(hub.push(big));
    // The largest datagram IPv4 carries.
    fx.json = std::string(65507 - 96, 'y');
    auto largest = ks::encode_hub_effects(fx);
    ASSERT_EQ(largest.size(), 65507u);
    ASSERT_TRUE(hub.push(largest));
    // A bare header of type 21 with payload 0.
    auto bare = ks::build_message(ks::make_header(ks::KSPacketType::HUB_CONTROL), nullptr, 0);
    ASSERT_TRUE(hub.push(bare));
    // A header announcing more body than it carries is dropped.
    auto cut = control(5);
    cut.pop_back();
    ASSERT_TRUE(hub.push(cut));
    ASSERT_TRUE(hub.push(control(6)));

    ASSERT_TRUE(ks::test::wait_until([&] { return in.size() >= 4; }, 30s));
    EXPECT_EQ(in.at(0).first.type, 23);
    EXPECT_EQ(in.at(0).second.size(), 2049u - 36);
    ks::KSHubEffectsBody back;
    ASSERT_TRUE(ks::parse_hub_effects(in.at(0).second.data(), in.at(0).second.size(), back));
    EXPECT_EQ(back.json, std::string(2049 - 96, 'x'));
    EXPECT_EQ(in.at(1).second.size(), 65507u - 36);
    EXPECT_EQ(in.at(2).first.type, 21);
    EXPECT_EQ(in.at(2).second.size(), 0u);
    ks::KSHubControlBody c;
    ASSERT_TRUE(ks::parse_hub_control(in.at(3).second.data(), in.at(3).second.size(), c));
    EXPECT_EQ(c.value, 6);
}

TEST(HubReporter, NoInboundFunctionDropsEverythingIncludingLists) {
    FakeHub hub;
    FakeHub other;
    hub.set_hub_list({{"127.0.0.1", other.port()}});
    ks::HubReporter r;
    ASSERT_TRUE(r.start(hub.ip(), hub.port(), ks::KSRole::SENDER, kUuid, "h", "n", 1, fixed_status(), nullptr));
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_STATUS, 5));
    EXPECT_TRUE(r.peers().empty());
    EXPECT_EQ(other.reports().size(), 0u);
}

}  // namespace
