// A real hub (or a pair of hubs), two senders and a receiver on loopback, the receiver playing
// sender A (its route) and one channel of sender B (a tap). The hub is stopped and started again,
// or the leader of the pair is killed: whatever the new leader has heard from the senders so far,
// both must go on sounding in what the receiver plays, without a gap.
//
// The senders' registers decide when a hub hears from them: every 2 s for their first 30 s, then
// every 30 s. B is started well before, so that a hub starting later hears from B last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"
#include "tests/system/played_audio.h"
#include "tests/system/listed_nodes.h"
#include "tests/system/loopback_hub.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;
using ks::test::is_live;
using ks::test::listed_node;

const std::string kSenderA = "5e4de700-0000-4000-8000-0000000a0a49";
const std::string kSenderB = "5e4de700-0000-4000-8000-0000000b0b49";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000ab49";
const std::string kHubUuids[2] = {"0b0b0000-0000-4000-8000-000000000049", "0b0b0000-0000-4000-8000-000000000149"};
constexpr uint16_t kUdpPorts[2] = {4465, 4475};
constexpr int kRate = 48000;
constexpr double kToneA = ks::kTestToneFrequencies[0];  // A's left: 400 Hz
constexpr int kTappedChannel = 2;
constexpr double kToneB = ks::kTestToneFrequencies[kTappedChannel];  // B's channel 2: 600 Hz
// 20 ms: whole periods of both tones, so that each is measured alone.
constexpr size_t kWindow = kRate / 50;
// The receiver's cushion against packets that come late.
constexpr int kPrefillMs = 200;
// A sender in its slow phase registers every 30 s.
constexpr auto kIntoSlowPhase = 32s;
// A source the new leader left out of what the receiver plays is missing until the sender's next
// register, seconds on end: a fault unless the machine held a program up for as long. A shorter
// gap says something only on a machine that held no program up (see expect_no_gap).
constexpr auto kSourceLeftOut = 1s;

uint16_t http_port(int hub) { return static_cast<uint16_t>(kUdpPorts[hub] + 1); }

// Hub `index` of the pair, peered with the other (when `peered`).
std::unique_ptr<ks::test::LoopbackHub> make_hub(int index, bool peered) {
    std::vector<uint16_t> peers;
    if (peered) peers.push_back(kUdpPorts[1 - index]);
    return std::make_unique<ks::test::LoopbackHub>(kUdpPorts[index], kHubUuids[index], peers);
}

json get(int hub, const std::string& path) {
    const auto reply = ks::test::exchange(http_port(hub), ks::test::request("GET", path));
    return json::parse(reply.body, nullptr, false);
}

bool leads(int hub) {
    const json status = get(hub, "/api/status");
    return status.is_object() && status.contains("hub") && status["hub"]["ha"].value("role", "") == "leader";
}

// The stereo frames played from `from` on, `count` of them; empty while fewer were played.
std::vector<float> played_range(const std::string& path, size_t from, size_t count) {
    const std::string bytes = ks::test::read_file(path);
    if (bytes.size() / 8 < from + count) return {};
    std::vector<float> v(count * 2);
    std::memcpy(v.data(), bytes.data() + from * 8, count * 8);
    return v;
}

struct Tones {
    double a = 0, b = 0;
};

Tones tones_in(const std::vector<float>& stereo) {
    return {ks::test::tone_amplitude(stereo, 0, kToneA), ks::test::tone_amplitude(stereo, 0, kToneB)};
}

enum class Event { hub_restart, leader_killed };

class HubRestart : public ::testing::TestWithParam<Event> {};

TEST_P(HubRestart, RouteAndTapSoundWithoutAGap) {
    const ks::test::TimerLateness lateness;
    const bool pair = GetParam() == Event::leader_killed;
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.a", kSenderA}, {"sender.b", kSenderB}, {"receiver.r", kReceiver}});
    const std::string played = dir.file("played.f32");

    std::vector<std::unique_ptr<ks::test::LoopbackHub>> hubs;
    hubs.push_back(make_hub(0, pair));
    if (pair) hubs.push_back(make_hub(1, true));
    const json route = {{"receiver_uuid", kReceiver},
                        {"primary_sender_uuid", kSenderA},
                        {"taps", {{{"sender", kSenderB}, {"channel", kTappedChannel}, {"out_channel", -1}}}}};
    hubs[0]->write_config(json{{"version", 1}, {"routes", {route}}}.dump());
    ASSERT_NO_FATAL_FAILURE(hubs[0]->start());

    const auto opts = ks::test::on_virtual_devices(dir);
    const std::string hub_address = "127.0.0.1:" + std::to_string(kUdpPorts[0]);
    auto start_sender = [&](const char* id, const char* device, const char* port) {
        return std::make_unique<Process>(
            std::vector<std::string>{sender_bin, "--hub", hub_address, "--id", id, "--device", device, port}, opts);
    };
    auto b = start_sender("b", ks::kTestTone8Name, "5000");
    std::this_thread::sleep_for(kIntoSlowPhase);  // B's registers are 30 s apart from now on

    if (pair) {
        // The standby holds the leader's configuration before any node reports to it.
        ASSERT_NO_FATAL_FAILURE(hubs[1]->start());
        ASSERT_TRUE(ks::test::wait_until([&] { return get(1, "/api/config").dump().find(kReceiver) != std::string::npos; },
                                         30s))
            << hubs[1]->err();
    }
    ProcessOptions receiver_opts = opts;
    receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    // The prefill an operator gives a receiver on a busy machine: every thread of it, of the
    // senders and of the tests around it can be held up for tens of milliseconds at once here.
    Process receiver({receiver_bin, "--hub", hub_address, "--id", "r", "--device", ks::kNullOutputName, "", "", "",
                      std::to_string(kPrefillMs)},
                     receiver_opts);
    receiver.close_stdin();
    auto a = start_sender("a", ks::kTestTone2Name, "4464");

    // Both sounding: the levels each plays at, as the reference.
    Tones reference;
    ASSERT_TRUE(ks::test::wait_until([&] {
        reference = tones_in(ks::test::last_played(played, kRate / 5));
        return reference.a > 0.4 && reference.b > 0.1;
    }, 60s)) << "A " << reference.a << ", B " << reference.b << "\n" << receiver.err();

    // The hub goes away and a hub that has not heard from the nodes takes over.
    int now_leading = 0;
    if (pair) {
        ASSERT_TRUE(ks::test::wait_until([&] { return leads(0) != leads(1); }, 30s));
        const int old_leader = leads(0) ? 0 : 1;
        now_leading = 1 - old_leader;
        hubs[old_leader]->end(SIGKILL);
        ASSERT_TRUE(ks::test::wait_until([&] { return leads(now_leading); }, 30s)) << hubs[now_leading]->err();
    } else {
        hubs[0]->end(SIGTERM);
        ASSERT_NO_FATAL_FAILURE(hubs[0]->start());
        ASSERT_TRUE(ks::test::wait_until([&] { return get(0, "/api/health").value("ok", false); }, 30s));
    }
    const size_t answered_at = ks::test::frames_played(played);
    const auto answered = std::chrono::steady_clock::now();
    const ks::test::CoreWaits waits({receiver.pid(), a->pid(), b->pid(), hubs[now_leading]->pid()});

    // From 2 s after the new leader answers, for 20 s, every 20 ms holds both: a source missing
    // for a second or more is a fault wherever it happens; a shorter gap, where the tests' timers
    // ran on time meanwhile.
    const size_t from = answered_at + 2 * kRate;
    const size_t count = 20 * kRate;
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::frames_played(played) >= from + count; }, 60s));
    const std::vector<float> span = played_range(played, from, count);
    size_t missing = 0, in_a_row = 0, most_in_a_row = 0;
    std::string gaps;
    for (size_t w = 0; w + kWindow <= count; w += kWindow) {
        const std::vector<float> window(span.begin() + static_cast<ptrdiff_t>(2 * w),
                                        span.begin() + static_cast<ptrdiff_t>(2 * (w + kWindow)));
        const Tones t = tones_in(window);
        if (t.a >= 0.5 * reference.a && t.b >= 0.5 * reference.b) {
            in_a_row = 0;
            continue;
        }
        most_in_a_row = std::max(most_in_a_row, ++in_a_row);
        if (missing++ < 5)
            gaps += " at " + std::to_string(2.0 + static_cast<double>(w) / kRate) + " s: A " + std::to_string(t.a) +
                    ", B " + std::to_string(t.b) + ";";
    }
    const auto longest_gap = std::chrono::milliseconds(most_in_a_row * kWindow * 1000 / kRate);
    const std::string said = std::to_string(missing) + " windows of 20 ms missing a source, the first" + gaps;
    ks::test::expect_no_gap(lateness, answered, longest_gap, waits, std::chrono::milliseconds(kPrefillMs), kSourceLeftOut,
                            "the longest run of windows missing a source (" + said + ")\n" + receiver.err());

    a->send_signal(SIGTERM);
    b->send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    hubs[now_leading]->end(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Events, HubRestart, ::testing::Values(Event::hub_restart, Event::leader_killed),
                         [](const auto& info) {
                             return info.param == Event::hub_restart ? std::string("HubRestart")
                                                                     : std::string("LeaderKilled");
                         });

// A sender and a receiver that have run for more than 30 s (their registers are 30 s apart) and a
// hub that stops and starts again: both are listed as they are, the receiver with its route, its
// tap and the sender it plays, within 2 s of the hub's health answering on a quiet machine.
TEST(HubRestartListing, NodesThatRunOnAreListedWithTheirRoutesAtOnce) {
    const ks::test::TimerLateness lateness;
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.a", kSenderA}, {"receiver.r", kReceiver}});
    ks::test::LoopbackHub hub(kUdpPorts[0], kHubUuids[0], {});
    const json route = {{"receiver_uuid", kReceiver},
                        {"primary_sender_uuid", kSenderA},
                        {"taps", {{{"sender", kSenderA}, {"channel", 1}, {"out_channel", -1}}}}};
    hub.write_config(json{{"version", 1}, {"routes", {route}}}.dump());
    ASSERT_NO_FATAL_FAILURE(hub.start());

    const auto opts = ks::test::on_virtual_devices(dir);
    const std::string hub_address = "127.0.0.1:" + std::to_string(kUdpPorts[0]);
    Process receiver({receiver_bin, "--hub", hub_address, "--id", "r", "--device", ks::kNullOutputName}, opts);
    receiver.close_stdin();
    Process sender({sender_bin, "--hub", hub_address, "--id", "a", "--device", ks::kTestTone2Name, "4464"}, opts);
    const auto started = std::chrono::steady_clock::now();

    // As it is: both reporting, the receiver with its route and tap, playing the sender.
    auto shown_as_it_is = [&] {
        const json status = get(0, "/api/status");
        const json s = listed_node(status, kSenderA);
        const json r = listed_node(status, kReceiver);
        if (!is_live(s) || !is_live(r) || r.value("assigned_primary_uuid", "") != kSenderA) return false;
        if (!r.contains("taps") || r["taps"].size() != 1) return false;
        for (const json& source : r.value("sources", json::array()))
            if (source.value("source_uuid", "") == kSenderA && source.value("state", "") == "active") return true;
        return false;
    };
    ASSERT_TRUE(ks::test::wait_until(shown_as_it_is, 60s)) << get(0, "/api/status").dump() << receiver.err();
    std::this_thread::sleep_until(started + kIntoSlowPhase);

    hub.end(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(hub.start());
    ASSERT_TRUE(ks::test::wait_until([&] { return get(0, "/api/health").value("ok", false); }, 30s));
    const auto answered = std::chrono::steady_clock::now();
    const bool shown = ks::test::wait_until(shown_as_it_is, 40s);
    const auto took = std::chrono::steady_clock::now() - answered;
    ASSERT_TRUE(shown) << get(0, "/api/status").dump() << hub.err();
    lateness.expect_within(answered, took, 2s, "listed as they are after the hub's health answered");

    sender.send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    hub.end(SIGTERM);
}

}  // namespace
