// Two hubs, each the other's --peer, and a receiver, on the loopback of a network of their own.
// The hub that leads hangs (SIGSTOP) for 15 s: the standby leads once the leader has been silent
// as long as a failed hub, and a mute sent there mutes the receiver. Then the hung hub resumes,
// holding the receiver unmuted in its configuration, with the receiver's reports and registers
// (every 2 s in its first 30 s) waiting on its socket from the hang. For 20 s after it resumes the
// receiver stays muted and the hub that took over keeps the lead. Ten runs at once, each in a
// namespace of its own. A run whose takeover and mute did not fit in the hang tests nothing: a
// fault on a quiet machine, noted on a busy one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"
#include "tests/system/listed_nodes.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;
using Clock = std::chrono::steady_clock;

const std::string kHubUuids[2] = {"0b0b0000-0000-4000-8000-00000000a000", "0b0b0000-0000-4000-8000-00000000a001"};
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000a001";
constexpr uint16_t kUdpPorts[2] = {4465, 4475};
constexpr auto kHang = 15s;
constexpr auto kWatchAfterResume = 20s;

json status_of(int hub) {
    const uint16_t http_port = static_cast<uint16_t>(kUdpPorts[hub] + 1);
    return json::parse(ks::test::exchange(http_port, ks::test::request("GET", "/api/status")).body, nullptr, false);
}

std::string role_of(const json& status) {
    if (!status.is_object() || !status.contains("hub")) return {};
    return status["hub"]["ha"].value("role", "");
}

ks::test::RawReply mute(int hub, bool muted) {
    const uint16_t http_port = static_cast<uint16_t>(kUdpPorts[hub] + 1);
    return ks::test::exchange(http_port, ks::test::request("POST", "/api/mute",
                                                           json{{"receiver_uuid", kReceiver}, {"muted", muted}}.dump()));
}

// The receiver's mute as it last reported it to `hub`; empty while it is not listed live there.
std::optional<bool> reported_mute(const json& status) {
    const json node = ks::test::listed_node(status, kReceiver);
    if (!ks::test::is_live(node)) return std::nullopt;
    return node.value("muted", false);
}

struct ResumeRun {
    std::string problem;
    std::vector<std::string> faults;
    std::string too_busy;  // why the run tested nothing, on a machine too busy for it
    size_t samples = 0;
};

// One run, inside its own namespace.
using Programs = ks::test::HubAndReceiverCopies;

void hang_and_resume(const Programs& programs, const ks::test::TimerLateness& lateness, ResumeRun& run) {
    ks::test::TempDir dirs[3];
    std::unique_ptr<Process> hubs[2];
    for (int i = 0; i < 2; ++i) {
        ks::test::ProgramFolder folder(dirs[i]);
        folder.identity("hub", kHubUuids[i]);
        const std::string program = folder.program_as(programs.hub);
        ProcessOptions opts;
        opts.env = {{"HOME", dirs[i].path()}};
        hubs[i] = std::make_unique<Process>(
            std::vector<std::string>{program, "--udp-port", std::to_string(kUdpPorts[i]), "--http-port",
                                     std::to_string(kUdpPorts[i] + 1), "--config", dirs[i].file("hub.json"), "--peer",
                                     "127.0.0.1:" + std::to_string(kUdpPorts[1 - i])},
            opts);
    }
    auto logs = [&] { return "\nhub 0:\n" + hubs[0]->err() + "\nhub 1:\n" + hubs[1]->err(); };
    int leader = -1;
    const bool settled = ks::test::wait_until(
        [&] {
            const std::string roles[2] = {role_of(status_of(0)), role_of(status_of(1))};
            if (roles[0] == "leader" && roles[1] == "standby") leader = 0;
            if (roles[1] == "leader" && roles[0] == "standby") leader = 1;
            return leader >= 0;
        },
        60s);
    if (!settled) return run.faults.push_back("no hub came to lead:" + logs());
    const int standby = 1 - leader;

    ks::test::ProgramFolder nodes(dirs[2]);
    nodes.identity("receiver.r1", kReceiver);
    Process receiver({nodes.program_as(programs.receiver), "--hub", "127.0.0.1:" + std::to_string(kUdpPorts[leader]), "--id",
                      "r1", "--device", ks::kNullOutputName},
                     ks::test::on_virtual_devices(dirs[2]));
    receiver.close_stdin();
    const bool reporting = ks::test::wait_until(
        [&] { return reported_mute(status_of(0)).has_value() && reported_mute(status_of(1)).has_value(); }, 60s);
    if (!reporting) return run.faults.push_back("the receiver is not live on both hubs:\n" + receiver.err() + logs());
    // The leader's configuration holds the receiver unmuted.
    const ks::test::RawReply unmuted = mute(leader, false);
    if (unmuted.status_line != "HTTP/1.1 200 OK") return run.faults.push_back("unmute: " + unmuted.raw);

    hubs[leader]->send_signal(SIGSTOP);
    const auto hung = Clock::now();
    // What did not happen within the hang: a fault where the machine's timers ran on time.
    auto late = [&](const std::string& what) {
        const auto ms = lateness.late_since(hung);
        if (ms <= ks::test::TimerLateness::kQuiet) return run.faults.push_back(what + logs());
        run.too_busy = what + " (timers ran up to " + std::to_string(ms.count()) + " ms late)";
    };
    if (!ks::test::wait_until([&] { return role_of(status_of(standby)) == "leader"; }, 30s))
        return run.faults.push_back("the standby did not take over" + logs());
    const ks::test::RawReply muted = mute(standby, true);
    if (muted.status_line != "HTTP/1.1 200 OK") return run.faults.push_back("mute on the new leader: " + muted.raw);
    const bool taken = ks::test::wait_until(
        [&] { return reported_mute(status_of(standby)) == std::optional<bool>(true) || Clock::now() > hung + kHang; }, 30s);
    if (!taken || reported_mute(status_of(standby)) != std::optional<bool>(true))
        return late("the receiver did not take the mute within the hang:\n" + receiver.err());
    if (Clock::now() > hung + kHang) return late("the takeover and the mute took longer than the hang");
    std::this_thread::sleep_until(hung + kHang);
    hubs[leader]->send_signal(SIGCONT);

    const auto resumed = Clock::now();
    while (Clock::now() < resumed + kWatchAfterResume) {
        const json status = status_of(standby);
        const std::optional<bool> mute_now = reported_mute(status);
        const std::string role = role_of(status);
        ++run.samples;
        const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count();
        if (mute_now == std::optional<bool>(false)) {
            run.faults.push_back("the receiver played unmuted " + std::to_string(after_ms) +
                                 " ms after the old leader resumed" + logs());
            break;
        }
        if (role != "leader") {
            run.faults.push_back("the hub that took over said \"" + role + "\" " + std::to_string(after_ms) +
                                 " ms after the old leader resumed" + logs());
            break;
        }
        std::this_thread::sleep_for(100ms);  // the watch's pace
    }
    receiver.send_signal(SIGTERM);
    receiver.wait(60s);
    for (auto& hub : hubs) {
        hub->send_signal(SIGTERM);
        hub->wait(60s);
    }
}

TEST(HubResume, AnEditMadeWhileTheLeaderHungHoldsOnceItResumes) {
    constexpr int kRuns = 10;
    std::vector<ResumeRun> runs(kRuns);
    const Programs programs;
    const ks::test::TimerLateness lateness;
    ks::test::run_each_in_a_namespace<ResumeRun>(runs, [&](ResumeRun& run) { hang_and_resume(programs, lateness, run); });
    for (const ResumeRun& run : runs)
        if (!run.problem.empty()) GTEST_SKIP() << run.problem;
    int tested = 0;
    for (int r = 0; r < kRuns; ++r) {
        if (!runs[r].too_busy.empty())
            std::printf("note: run %d tested nothing, the machine was too busy: %s\n", r, runs[r].too_busy.c_str());
        else
            std::printf("run %d: %zu samples after the resume\n", r, runs[r].samples);
        tested += runs[r].too_busy.empty() && runs[r].faults.empty() ? 1 : 0;
        EXPECT_TRUE(runs[r].faults.empty()) << "run " << r << ": " << runs[r].faults.front();
    }
    if (tested == 0 && !::testing::Test::HasFailure()) GTEST_SKIP() << "the machine was too busy for every run";
}

}  // namespace
