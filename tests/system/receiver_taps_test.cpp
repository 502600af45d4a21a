// A real hub, two senders and a receiver on loopback, the route "sender A whole, plus sender B's
// channel 1 on output 0": each sender's audio plays only where the route places it, with A away
// (known to the hub, so in the receiver's assignment) and with A playing, and nothing goes over
// full scale.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/system/played_audio.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;

const std::string kSenderA = "5e4de700-0000-4000-8000-0000000a0a01";
const std::string kSenderB = "5e4de700-0000-4000-8000-0000000b0b01";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000ab01";
constexpr double kLeftHz = ks::kTestToneFrequencies[0];   // 400 Hz at 0.5
constexpr double kRightHz = ks::kTestToneFrequencies[1];  // 500 Hz at 0.45

struct Levels {
    double left_400 = 0, left_500 = 0, right_400 = 0, right_500 = 0;
    float peak_left = 0, peak_right = 0;
};

// The last 200 ms played: whole periods of both tones.
Levels recent_levels(const std::string& played) {
    const std::vector<float> v = ks::test::last_played(played, 9600);
    Levels l;
    l.left_400 = ks::test::tone_amplitude(v, 0, kLeftHz);
    l.left_500 = ks::test::tone_amplitude(v, 0, kRightHz);
    l.right_400 = ks::test::tone_amplitude(v, 1, kLeftHz);
    l.right_500 = ks::test::tone_amplitude(v, 1, kRightHz);
    l.peak_left = ks::test::channel_peak(v, 0);
    l.peak_right = ks::test::channel_peak(v, 1);
    return l;
}

bool near(double value, double want) { return std::fabs(value - want) < 0.005; }

std::string describe(const Levels& l) {
    return "left 400 Hz " + std::to_string(l.left_400) + ", left 500 Hz " + std::to_string(l.left_500) +
           ", right 400 Hz " + std::to_string(l.right_400) + ", right 500 Hz " + std::to_string(l.right_500) +
           ", peaks " + std::to_string(l.peak_left) + " / " + std::to_string(l.peak_right);
}

TEST(ReceiverTaps, EachSenderPlaysOnlyWhereTheRoutePlacesIt) {
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.a", kSenderA}, {"sender.b", kSenderB}, {"receiver.taps", kReceiver}});
    const std::string played = dir.file("played.f32");

    nlohmann::json route = {{"receiver_uuid", kReceiver},
                            {"primary_sender_uuid", kSenderA},
                            {"taps", {{{"sender", kSenderB}, {"channel", 1}, {"out_channel", 0}}}}};
    ks::test::write_file(dir.file("hub.json"), nlohmann::json{{"version", 1}, {"routes", {route}}}.dump());

    const auto opts = ks::test::on_virtual_devices(dir);
    Process hub(ks::test::hub_command(hub_bin, dir), opts);
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.out() << hub.err();
    auto receiver_opts = opts;
    receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    Process receiver({receiver_bin, "--hub", "127.0.0.1:4465", "--id", "taps", "--device", ks::kNullOutputName},
                     receiver_opts);
    receiver.close_stdin();
    auto start_sender = [&](const char* id, const char* port) {
        return std::make_unique<Process>(std::vector<std::string>{sender_bin, "--hub", "127.0.0.1:4465", "--id", id,
                                                                  "--device", ks::kTestTone2Name, port},
                                         opts);
    };
    // A alone first, so that the hub knows it from then on: A whole.
    auto a = start_sender("a", "4464");
    ASSERT_TRUE(ks::test::wait_until([&] {
        const Levels l = recent_levels(played);
        return near(l.left_400, ks::kTestTonePeaks[0]) && near(l.right_500, ks::kTestTonePeaks[1]) &&
               l.left_500 < 0.005 && l.right_400 < 0.005;
    }, 90s)) << describe(recent_levels(played)) << "\n" << receiver.err();
    a->send_signal(SIGTERM);
    EXPECT_EQ(a->wait(), 0);

    // A away, still in the route and known to the hub (which forgets it after 60 s of silence, so
    // A's absence is judged well before that): B's channel 1 alone, on the left.
    constexpr auto kBeforeTheHubForgetsA = 40s;
    auto only_b_tap = [&] {
        const Levels l = recent_levels(played);
        return near(l.left_500, ks::kTestTonePeaks[1]) && l.left_400 < 0.005 && l.peak_right < 0.001;
    };
    auto b = start_sender("b", "5000");
    ASSERT_TRUE(ks::test::wait_until(only_b_tap, kBeforeTheHubForgetsA)) << describe(recent_levels(played)) << "\n" << receiver.err();

    // A playing again: A on both sides, B's channel 1 added on the left only.
    a = start_sender("a", "4464");
    ASSERT_TRUE(ks::test::wait_until([&] {
        const Levels l = recent_levels(played);
        return near(l.left_400, ks::kTestTonePeaks[0]) && near(l.left_500, ks::kTestTonePeaks[1]) &&
               near(l.right_500, ks::kTestTonePeaks[1]) && l.right_400 < 0.005 &&
               near(l.peak_right, ks::kTestTonePeaks[1]);
    }, 90s)) << describe(recent_levels(played)) << "\n" << receiver.err();
    EXPECT_LE(recent_levels(played).peak_left, ks::kTestTonePeaks[0] + ks::kTestTonePeaks[1] + 0.001f);

    // A away again.
    a->send_signal(SIGTERM);
    EXPECT_EQ(a->wait(), 0);
    ASSERT_TRUE(ks::test::wait_until(only_b_tap, kBeforeTheHubForgetsA)) << describe(recent_levels(played));

    const std::vector<float> all = ks::test::last_played(played, ks::test::frames_played(played));
    EXPECT_LE(std::max(ks::test::channel_peak(all, 0), ks::test::channel_peak(all, 1)), 1.0f) << "over full scale";

    b->send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    hub.send_signal(SIGTERM);
    EXPECT_EQ(b->wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
