// A real hub, sender and receiver on loopback, the receiver started as the launcher starts it (a
// hub address, no sender, nothing on its standard input): the hub's route makes it play the
// sender's tone, an effect chain in the hub's configuration halves what it plays, and record
// commands from the hub's address record the mix and one effect node's output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "common/net/udp_socket.h"
#include "common/wire/hub_messages.h"
#include "common/wire/uuid_text.h"
#include "tests/support/process.h"
#include "tests/support/sox_stat.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;
using ks::test::ProcessOptions;

const std::string kSender = "5e4de700-0000-4000-8000-00000000e2e1";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000e2e1";
constexpr uint16_t kHubPort = 4465;
const float kHalfDb = 20.0f * std::log10(0.5f);

std::string hub_config(bool with_chain) {
    nlohmann::json route = {{"receiver_uuid", kReceiver}, {"primary_sender_uuid", kSender}};
    if (with_chain) route["effect_chains"][kSender] = {{{"node_id", "half"}, {"type", "gain"}, {"gain_db", kHalfDb}}};
    return nlohmann::json{{"version", 1}, {"routes", {route}}}.dump();
}

// Peaks of the last `frames` stereo frames the null output played (raw native float32).
struct Peaks {
    float left = 0.0f, right = 0.0f;
    size_t frames = 0;  // frames played so far
};
Peaks recent_peaks(const std::string& played, size_t frames) {
    const std::string bytes = ks::test::read_file(played);
    Peaks p;
    p.frames = bytes.size() / 8;
    if (frames == 0 || p.frames < frames) return p;
    std::vector<float> v(frames * 2);
    std::memcpy(v.data(), bytes.data() + (p.frames - frames) * 8, frames * 8);
    for (size_t f = 0; f < frames; ++f) {
        p.left = std::max(p.left, std::fabs(v[2 * f]));
        p.right = std::max(p.right, std::fabs(v[2 * f + 1]));
    }
    return p;
}

bool plays_at(const std::string& played, float left, float right) {
    Peaks p = recent_peaks(played, 24000);  // the last half second
    return std::fabs(p.left - left) < 0.005f && std::fabs(p.right - right) < 0.005f;
}

// What soxi answers.
std::string soxi(const std::string& option, const std::string& path) {
    Process p({"/usr/bin/soxi", option, path});
    p.wait(60s);
    return p.out();
}

// Sends `body` as a hub push from the hub's own address to the receiver's reporter socket.
void push_record(const ks::UdpSocket& hub_sock, const sockaddr_in& to, uint8_t op, bool fx_tap,
                 const nlohmann::json& doc) {
    ks::KSHubRecordBody b;
    b.target = kReceiver;
    b.op = op;
    b.fx_tap = fx_tap ? 1 : 0;
    if (fx_tap) b.source = ks::pack_uuid(kSender);
    b.json = doc.dump();
    const auto datagram = ks::encode_hub_record(b);
    ASSERT_TRUE(hub_sock.send_to(to, datagram.data(), datagram.size()));
}

TEST(ReceiverWithHub, PlaysTheRouteAppliesTheChainAndRecords) {
    if (::access("/usr/bin/sox", X_OK) != 0 || ::access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "no sox";
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    folder.identity("sender.e2e", kSender);
    folder.identity("receiver.e2e", kReceiver);
    const std::string played = dir.file("played.f32");

    ProcessOptions opts;
    opts.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}};
    const std::vector<std::string> hub_argv = {hub_bin, "--udp-port", std::to_string(kHubPort), "--http-port", "4466",
                                               "--config", dir.file("hub.json")};
    ks::test::write_file(dir.file("hub.json"), hub_config(false));
    auto hub = std::make_unique<Process>(hub_argv, opts);
    ASSERT_TRUE(hub->wait_for_text("Hub running.")) << hub->out() << hub->err();

    ProcessOptions receiver_opts = opts;
    receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    const std::string hub_address = "127.0.0.1:" + std::to_string(kHubPort);
    std::filesystem::create_directory(dir.file("rec"));
    Process receiver({receiver_bin, "--hub", hub_address, "--id", "e2e", "--device", ks::kNullOutputName,
                      "--record-root", dir.file("rec")},
                     receiver_opts);
    receiver.close_stdin();
    Process sender({sender_bin, "--hub", hub_address, "--id", "e2e", "--device", ks::kTestTone2Name, "4464"}, opts);

    // The route alone: the tone as the sender makes it.
    ASSERT_TRUE(ks::test::wait_until([&] { return plays_at(played, 0.5f, 0.45f); }, 90s))
        << "receiver: " << receiver.err() << "\nsender: " << sender.err();
    EXPECT_EQ(receiver.out().find("Searching for Kestrune senders"), std::string::npos);

    // The hub comes back with a chain that halves the sender: it pushes it when the nodes
    // register again.
    hub->send_signal(SIGTERM);
    ASSERT_EQ(hub->wait(), 0);
    ks::test::write_file(dir.file("hub.json"), hub_config(true));
    hub = std::make_unique<Process>(hub_argv, opts);
    ASSERT_TRUE(hub->wait_for_text("Hub running.")) << hub->out() << hub->err();
    ASSERT_TRUE(ks::test::wait_until([&] { return plays_at(played, 0.25f, 0.225f); }, 90s))
        << "left " << recent_peaks(played, 24000).left << "\n" << receiver.err();

    // Record commands come from the hub's address: the test takes the hub's place there.
    hub->send_signal(SIGTERM);
    ASSERT_EQ(hub->wait(), 0);
    ks::UdpSocket hub_sock;
    ASSERT_TRUE(hub_sock.open_on("127.0.0.1", kHubPort, false));
    sockaddr_in reporter{};
    bool found = false;
    for (int i = 0; i < 600 && !found; ++i) {  // the receiver reports every 50 ms
        uint8_t buf[2048];
        ks::RecvResult r = hub_sock.recv_from(buf, sizeof buf, 100);
        ks::KSPacketHeader h;
        if (r.status != ks::RecvStatus::ok || !ks::read_packet_header(buf, r.size, h) ||
            h.type != static_cast<uint8_t>(ks::KSPacketType::HUB_STATUS))
            continue;
        ks::KSHubStatusBody s;
        if (ks::parse_hub_status(buf + 36, h.payload_len, s) && s.uuid == kReceiver) {
            reporter = r.from;
            found = true;
        }
    }
    ASSERT_TRUE(found) << "no status from the receiver";

    const std::string mix_path = dir.file("rec/session/mix.wav");
    const std::string tap_path = dir.file("rec/session/half.wav");
    push_record(hub_sock, reporter, 1, false, {{"path", mix_path}, {"session", "session"}, {"tap", "mix"}});
    push_record(hub_sock, reporter, 1, true,
                {{"path", tap_path}, {"session", "session"}, {"tap", "half"}, {"node_id", "half"}});
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::file_exists(tap_path); }));
    const size_t at_start = recent_peaks(played, 0).frames;
    ASSERT_TRUE(ks::test::wait_until([&] { return recent_peaks(played, 0).frames > at_start + 72000; }));
    push_record(hub_sock, reporter, 2, false, nlohmann::json::object());
    push_record(hub_sock, reporter, 2, true, {{"node_id", "half"}});
    ASSERT_TRUE(ks::test::wait_until([&] {
        return ks::test::file_exists(mix_path + ".json") && ks::test::file_exists(tap_path + ".json");
    })) << receiver.err();

    for (const std::string& path : {mix_path, tap_path}) {
        EXPECT_EQ(soxi("-c", path), "2\n") << path;
        EXPECT_EQ(soxi("-r", path), "48000\n") << path;
        EXPECT_GE(std::strtod(soxi("-D", path).c_str(), nullptr), 1.0) << path;
        const std::string left = ks::test::sox_channel_stat({path}, 1);
        const std::string right = ks::test::sox_channel_stat({path}, 2);
        EXPECT_NEAR(ks::test::sox_stat_value(left, "Maximum amplitude"), 0.25, 2e-3) << path << "\n" << left;
        EXPECT_NEAR(ks::test::sox_stat_value(right, "Maximum amplitude"), 0.225, 2e-3) << path << "\n" << right;
        EXPECT_NEAR(ks::test::sox_stat_value(left, "Rough   frequency"), 400, 20) << path << "\n" << left;
    }

    sender.send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
}

}  // namespace
