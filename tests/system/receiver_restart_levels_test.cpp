// A real hub, two senders and a receiver on loopback: the operator sets the receiver's levels
// through the hub (a source's gain and pan, another source muted, the output gain), the receiver
// is killed and started again at once with the same identity, and its sound from 2 s into its
// output on is at the levels it had before.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/sound_span.h"
#include "tests/support/temp_dir.h"
#include "tests/system/played_audio.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;

const std::string kSenderA = "5e4de700-0000-4000-8000-0000000a0a52";
const std::string kSenderB = "5e4de700-0000-4000-8000-0000000b0b52";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000ab52";
constexpr uint16_t kHttpPort = 4466;
constexpr size_t kRate = 48000;
constexpr size_t kWindow = kRate / 5;  // 200 ms: whole periods of the tones

void post(const std::string& path, const json& body) {
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("POST", path, body.dump()));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << path << ": " << reply.body;
}

bool receiver_reported() {
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/status"));
    const json doc = json::parse(reply.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("receivers")) return false;
    for (const json& r : doc["receivers"])
        if (r.value("uuid", "") == kReceiver && r.value("last_seen_ms_ago", -1) >= 0) return true;
    return false;
}

double rms_db(const std::vector<float>& stereo, int channel) {
    double sum = 0;
    for (size_t i = static_cast<size_t>(channel); i < stereo.size(); i += 2) sum += double(stereo[i]) * stereo[i];
    return 10.0 * std::log10(sum / static_cast<double>(stereo.size() / 2) + 1e-20);
}

struct Level {
    double left = 0, right = 0;
};

Level level_of(const std::vector<float>& stereo) { return {rms_db(stereo, 0), rms_db(stereo, 1)}; }

std::string describe(const Level& l) { return std::to_string(l.left) + " / " + std::to_string(l.right) + " dB"; }

bool within(const Level& a, const Level& b, double db) {
    return std::fabs(a.left - b.left) <= db && std::fabs(a.right - b.right) <= db;
}

TEST(ReceiverRestartLevels, TheHubSetsThemAgain) {
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.a", kSenderA}, {"sender.b", kSenderB}, {"receiver.r", kReceiver}});
    const json route = {{"receiver_uuid", kReceiver},
                        {"primary_sender_uuid", kSenderA},
                        {"taps", {{{"sender", kSenderB}, {"channel", -1}, {"out_channel", -1}}}}};
    ks::test::write_file(dir.file("hub.json"), json{{"version", 1}, {"routes", {route}}}.dump());

    const auto opts = ks::test::on_virtual_devices(dir);
    Process hub(ks::test::hub_command(hub_bin, dir, kHttpPort), opts);
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.out() << hub.err();
    ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub.err();
    auto start_sender = [&](const char* id, const char* port) {
        return std::make_unique<Process>(std::vector<std::string>{sender_bin, "--hub", "127.0.0.1:4465", "--id", id,
                                                                  "--device", ks::kTestTone2Name, port},
                                         opts);
    };
    auto a = start_sender("a", "4464");
    auto b = start_sender("b", "5000");
    auto start_receiver = [&](const std::string& played) {
        auto receiver_opts = opts;
        receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
        auto p = std::make_unique<Process>(
            std::vector<std::string>{receiver_bin, "--hub", "127.0.0.1:4465", "--id", "r", "--device",
                                     ks::kNullOutputName},
            receiver_opts);
        p->close_stdin();
        return p;
    };
    const std::string first_played = dir.file("played1.f32");
    auto receiver = start_receiver(first_played);
    ASSERT_TRUE(ks::test::wait_until(receiver_reported, 60s)) << receiver->err();

    post("/api/input_gain", {{"receiver_uuid", kReceiver}, {"source_uuid", kSenderA}, {"gain", 0.143}});
    post("/api/input_pan", {{"receiver_uuid", kReceiver}, {"source_uuid", kSenderA}, {"pan", 0.5}});
    post("/api/input_mute", {{"receiver_uuid", kReceiver}, {"source_uuid", kSenderB}, {"muted", true}});
    post("/api/gain", {{"receiver_uuid", kReceiver}, {"gain", 0.8}});
    // A alone, at about -17 dB and -2 dB more, panned right.
    const double a_left = 20.0 * std::log10(ks::kTestTonePeaks[0] / std::sqrt(2.0));
    // The latest 200 ms played, when they hold no gap.
    auto latest_level = [&](Level& level) {
        const std::vector<float> window = ks::test::last_played(first_played, kWindow);
        if (window.empty() || ks::test::has_gap(window, 2)) return false;
        level = level_of(window);
        return true;
    };
    Level before;
    ASSERT_TRUE(ks::test::wait_until([&] {
        return latest_level(before) && before.left < a_left - 17.0 && before.left > a_left - 40.0;
    }, 30s)) << describe(before) << "\n" << receiver->err();
    // Steady: readings of windows half a second apart agree.
    ASSERT_TRUE(ks::test::wait_until([&] {
        const size_t at = ks::test::frames_played(first_played);
        if (!ks::test::wait_until([&] { return ks::test::frames_played(first_played) >= at + kRate / 2; })) return false;
        Level again;
        if (!latest_level(again)) return false;
        const bool steady = within(again, before, 0.1);
        before = again;
        return steady;
    }, 30s)) << describe(before);

    // Killed and started again at once, as the launcher does after a crash. 2 s into its output
    // (which starts playing no later than it first reports) it plays at the levels it had before:
    // judged over the first 200 ms of sound from there, since on a loaded machine its first sound
    // can come later than that, or a moment can go missing.
    receiver->send_signal(SIGKILL);
    receiver->wait();
    const std::string second_played = dir.file("played2.f32");
    receiver = start_receiver(second_played);
    const size_t from = 2 * kRate - kWindow;
    std::vector<float> played;
    size_t at = ks::test::kNoSpan;
    ASSERT_TRUE(ks::test::wait_until([&] {
        played = ks::test::last_played(second_played, ks::test::frames_played(second_played));
        at = ks::test::whole_span(played, 2, from, kWindow);
        return at != ks::test::kNoSpan;
    }, 60s)) << "no 200 ms of sound after 1.8 s of the restarted receiver's output\n" << receiver->err();
    const std::vector<float> window(played.begin() + static_cast<ptrdiff_t>(2 * at),
                                    played.begin() + static_cast<ptrdiff_t>(2 * (at + kWindow)));
    const Level after = level_of(window);
    EXPECT_TRUE(within(after, before, 0.5)) << "before " << describe(before) << ", " << at * 1000 / kRate
                                            << " ms into the restarted receiver's output " << describe(after) << "\n"
                                            << receiver->err();

    a->send_signal(SIGTERM);
    b->send_signal(SIGTERM);
    receiver->send_signal(SIGTERM);
    hub.send_signal(SIGTERM);
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    EXPECT_EQ(receiver->wait(), 0) << receiver->err();
    EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
