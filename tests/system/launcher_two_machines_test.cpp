// Two machines joined by a network: on the first the launcher starts the hub and its nodes (which
// report to 127.0.0.1), on the second a receiver reports to the first machine's address. A
// browser on the second machine routes the launcher's sender to that receiver as the dashboard
// does (the configuration read, changed and written back): the receiver plays it, and the status
// shows the browser addresses that lead to the first machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/other_machine.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ks::test::Process;
using ks::test::ProcessOptions;

const std::string kFarReceiver = "2ece1e00-0000-4000-8000-00000000fa20";
constexpr const char* kHere = "10.9.0.1";
constexpr const char* kThere = "10.9.0.2";

// The loudest sample of the last half second the null output played (raw native float32 stereo).
float recent_peak(const std::string& played) {
    const std::string bytes = ks::test::read_file(played);
    constexpr size_t kSamples = 48000;
    if (bytes.size() < kSamples * sizeof(float)) return 0.0f;
    std::vector<float> v(kSamples);
    std::memcpy(v.data(), bytes.data() + bytes.size() - kSamples * sizeof(float), kSamples * sizeof(float));
    float peak = 0.0f;
    for (float s : v) peak = std::max(peak, std::fabs(s));
    return peak;
}

TEST(TwoMachines, LaunchersSenderPlaysOnAReceiverElsewhere) {
    ks::test::OtherMachine far(kHere, kThere);
    if (!far.problem().empty()) GTEST_SKIP() << far.problem();
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const ks::test::MainCommand programs = ks::test::main_command_programs(folder);
    folder.identity("receiver.far", kFarReceiver);
    const std::string played = dir.file("played.f32");

    const ProcessOptions opts = ks::test::headless_on_virtual_devices(dir);
    Process launcher({programs.launcher, "--no-browser"}, opts);
    launcher.close_stdin();
    ASSERT_TRUE(launcher.wait_for_text("Running", 60s)) << launcher.out() << launcher.err();

    std::unique_ptr<Process> receiver;
    ProcessOptions far_opts = opts;
    far_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    far.run_inside([&] {
        receiver = std::make_unique<Process>(std::vector<std::string>{programs.receiver, "--hub", std::string(kHere) + ":4465",
                                                                      "--id", "far", "--device", ks::kNullOutputName},
                                             far_opts);
    });
    receiver->close_stdin();

    // The browser on the far machine.
    auto browser = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        ks::test::RawReply reply;
        far.run_inside([&] { reply = ks::test::exchange_at(kHere, 4466, ks::test::request(method, path, body)); });
        return reply;
    };
    json sender, far_receiver;
    ASSERT_TRUE(ks::test::wait_until(
        [&] {
            const json status = json::parse(browser("GET", "/api/status").body, nullptr, false);
            if (status.is_discarded()) return false;
            for (const json& s : status["senders"])
                if (s.value("state", "") != "absent") sender = s;
            for (const json& r : status["receivers"])
                if (r["uuid"] == kFarReceiver) far_receiver = r;
            // The hub takes edits once it knows that it leads.
            return sender.is_object() && far_receiver.is_object() && status["hub"]["ha"]["role"] == "leader";
        },
        60s))
        << launcher.out() << launcher.err() << receiver->err();
    // The launcher's sender reports on loopback; the far browser is shown it at this machine.
    EXPECT_EQ(sender["ip"], kHere) << sender.dump();
    if (sender.contains("aac_url")) {
        EXPECT_EQ(sender["aac_url"].get<std::string>().rfind("http://10.9.0.1:", 0), 0u) << sender.dump();
    }
    EXPECT_EQ(far_receiver["ip"], kThere);

    // Routed as the dashboard routes: the configuration read, the route put in, written back.
    json config = json::parse(browser("GET", "/api/config").body);
    config["routes"].push_back({{"receiver_uuid", kFarReceiver}, {"primary_sender_uuid", sender["uuid"]}});
    const ks::test::RawReply saved = browser("PUT", "/api/config", config.dump());
    ASSERT_EQ(saved.status_line, "HTTP/1.1 200 OK") << saved.raw;

    EXPECT_TRUE(ks::test::wait_until([&] { return recent_peak(played) > 0.1f; }, 60s))
        << "peak " << recent_peak(played) << "\nreceiver: " << receiver->err() << "\nlauncher: " << launcher.err();
    const json status = json::parse(browser("GET", "/api/status").body, nullptr, false);
    for (const json& r : status["receivers"]) {
        if (r["uuid"] == kFarReceiver) {
            EXPECT_EQ(r["current_peer_ip"], kHere) << r.dump();
        }
    }

    receiver->send_signal(SIGTERM);
    EXPECT_EQ(receiver->wait(), 0) << receiver->err();
    launcher.send_signal(SIGTERM);
    EXPECT_EQ(launcher.wait(60s), 0) << launcher.out() << launcher.err();
}

}  // namespace
