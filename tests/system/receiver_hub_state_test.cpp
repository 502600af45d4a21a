// A real hub, sender and receiver on loopback, the receiver forgetting a silent sender's buffers
// after one second: what the hub set for the sender (a chain in its configuration, an input gain,
// an effect-tap recording) applies from the sender's first packet, survives the sender's silence
// beyond that expiry and applies again when it comes back.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/recorded_take.h"
#include "tests/support/temp_dir.h"
#include "tests/system/played_audio.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;

// The sender's UUID, written to its identity file under the role "sender.state", which the sender
// picks up through "--id state".
const std::string kSender = "5e4de700-0000-4000-8000-00000000c5e1";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000c5e1";
constexpr uint16_t kHttpPort = 4466;
// About -6.02 dB, the gain that halves an amplitude; it is the chain's "half" node.
const double kHalfDb = 20.0 * std::log10(0.5);

// A reply other than 200 OK fails the test but does not stop it; a body that is not JSON parses to
// a discarded value instead of throwing.
json post(const std::string& path, const json& body) {
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("POST", path, body.dump()));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << path << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

// The sources the receiver reports to the hub, by UUID.
std::vector<std::string> reported_sources() {
    // An unreachable hub or an unexpected status shape yields an empty list, the same as a
    // receiver with no sources.
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/status"));
    const json doc = json::parse(reply.body, nullptr, false);
    std::vector<std::string> list;
    if (!doc.is_object() || !doc.contains("receivers")) return list;
    for (const json& r : doc["receivers"])
        if (r.value("uuid", "") == kReceiver && r.contains("sources"))
            for (const json& s : r["sources"]) list.push_back(s.value("source_uuid", ""));
    return list;
}

// Frames played from the first one that carries sound.
std::vector<float> played_since_sound(const std::string& played) {
    std::vector<float> all = ks::test::last_played(played, ks::test::frames_played(played));
    size_t first = 0;
    while (first < all.size() && all[first] == 0.0f) ++first;
    // The start is rounded down to a whole frame so left and right stay interleaved: a first sound
    // at index 5, the right sample of frame 2, starts the copy at index 4.
    return std::vector<float>(all.begin() + static_cast<ptrdiff_t>(first - first % 2), all.end());
}

bool plays_at(const std::string& played, double left) {
    // 9600 frames are 0.2 s at 48000 Hz; on any other length the amplitude is only exact if both
    // tones fit whole periods into it.
    const std::vector<float> v = ks::test::last_played(played, 9600);
    // The right channel is expected at 0.9 times the left: for left 0.125, right 0.1125, each
    // within 0.003.
    return std::fabs(ks::test::tone_amplitude(v, 0, ks::kTestToneFrequencies[0]) - left) < 0.003 &&
           std::fabs(ks::test::tone_amplitude(v, 1, ks::kTestToneFrequencies[1]) - left * 0.9) < 0.003;
}

uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    // A tap file that does not exist yet counts as 0 bytes, so the waits below simply keep
    // polling.
    return ec ? 0 : n;
}

TEST(ReceiverHubState, KeptForASenderThatIsAwayAndAppliedWhenItSends) {
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identities({{"sender.state", kSender}, {"receiver.state", kReceiver}});
    const std::string played = dir.file("played.f32");
    json route = {{"receiver_uuid", kReceiver}, {"primary_sender_uuid", kSender}};
    route["effect_chains"][kSender] = {{{"node_id", "half"}, {"type", "gain"}, {"gain_db", kHalfDb}}};
    // The chain sits in the hub's configuration before the hub starts, so the receiver gets it at
    // registration, before any packet arrives.
    ks::test::write_file(dir.file("hub.json"), json{{"version", 1}, {"routes", {route}}}.dump());
    // The record root must exist before the receiver starts with it.
    std::filesystem::create_directories(dir.file("rec"));

    const auto opts = ks::test::on_virtual_devices(dir);
    Process hub(ks::test::hub_command(hub_bin, dir, kHttpPort), opts);
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.out() << hub.err();
    ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub.err();
    auto receiver_opts = opts;
    receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    // A 1000 ms source expiry lets the test see the receiver drop the silent sender quickly.
    Process receiver({receiver_bin, "--hub", "127.0.0.1:4465", "--id", "state", "--device", ks::kNullOutputName,
                      "--source-expiry-ms", "1000", "--record-root", dir.file("rec")},
                     receiver_opts);
    receiver.close_stdin();
    // The hub pushes the chain when the receiver registers, while the sender does not run yet.
    ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_lists(kReceiver, kHttpPort); }, 60s)) << receiver.err();

    auto start_sender = [&] {
        return std::make_unique<Process>(std::vector<std::string>{sender_bin, "--hub", "127.0.0.1:4465", "--id",
                                                                  "state", "--device", ks::kTestTone2Name, "4464"},
                                         opts);
    };
    auto sender = start_sender();
    // 48000 frames are one second of sound after the first non-zero sample.
    ASSERT_TRUE(ks::test::wait_until([&] { return played_since_sound(played).size() >= 48000; }, 60s))
        << receiver.err();
    const std::vector<float> first = played_since_sound(played);
    // A peak of 0.25 is what the chain's halving leaves; a first packet played without the chain
    // would peak at twice that.
    EXPECT_NEAR(ks::test::channel_peak(first, 0), 0.25f, 0.002f) << "the chain from the first packet on";

    // The input gain stacks on the chain: 0.25 halved again gives the 0.125 that plays_at waits
    // for.
    post("/api/input_gain", {{"receiver_uuid", kReceiver}, {"source_uuid", kSender}, {"gain", 0.5}});
    ASSERT_TRUE(ks::test::wait_until([&] { return plays_at(played, 0.125); })) << receiver.err();
    const json started = post("/api/record", {{"session", "s"},
                                              {"base_path", dir.file("rec")},
                                              {"tracks", {{{"target_uuid", kReceiver},
                                                           {"tap_kind", "postfx"},
                                                           {"source_uuid", kSender},
                                                           {"node_id", "half"}}}}});
    // Exactly one track must have gone out; its path is where the receiver writes the postfx tap
    // after the "half" node.
    ASSERT_EQ(started.value("sent", 0), 1) << started.dump();
    const std::string tap = started["results"][0]["path"];
    // 48000 * 8 / 2 is 192000 bytes.
    ASSERT_TRUE(ks::test::wait_until([&] { return size_of(tap) > 48000 * 8 / 2; })) << receiver.err();

    // Silent well beyond the expiry: the receiver lets the source go.
    sender->send_signal(SIGTERM);
    EXPECT_EQ(sender->wait(), 0);
    // An empty list means the receiver has expired the source; the tap's size is read only after
    // that.
    ASSERT_TRUE(ks::test::wait_until([&] { return reported_sources().empty(); })) << receiver.err();
    const uintmax_t recorded_before = size_of(tap);

    // A new process with the same identity, so the receiver must apply the kept gain, chain and
    // tap again.
    sender = start_sender();
    ASSERT_TRUE(ks::test::wait_until([&] { return plays_at(played, 0.125); }, 60s))
        << "gain and chain again; the left plays at "
        << ks::test::tone_amplitude(ks::test::last_played(played, 9600), 0, ks::kTestToneFrequencies[0]) << "\n"
        << receiver.err();
    // The tap must grow by another 192000 bytes past its size at the expiry, proving that
    // recording resumed.
    ASSERT_TRUE(ks::test::wait_until([&] { return size_of(tap) > recorded_before + 48000 * 8 / 2; }))
        << "the effect tap records again";

    // The stop names the same track as the start.
    post("/api/record", {{"action", "stop"},
                         {"tracks", {{{"target_uuid", kReceiver},
                                      {"tap_kind", "postfx"},
                                      {"source_uuid", kSender},
                                      {"node_id", "half"}}}}});
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(tap); }, 60s)) << receiver.err();

    // The sender stops first, then the receiver, then the hub; each is expected to exit with
    // status 0.
    sender->send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    hub.send_signal(SIGTERM);
    EXPECT_EQ(sender->wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
