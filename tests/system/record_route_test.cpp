// A real hub and sender: a recording started and stopped through the hub's "/api/record" leaves a
// WAV file and its sidecar that sox reads, at the path the hub built; the hub's folder proxy lists
// the new session folder through the sender's own folder browser. A real receiver that no sender
// plays to records its mix all the same: the take's length of silence, named after the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/recorded_take.h"
#include "tests/support/temp_dir.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::test::Process;

const std::string kSender = "5e4de700-0000-4000-8000-00000000ec01";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000ec02";
constexpr uint16_t kHttpPort = 4466;

ks::test::RawReply post(const std::string& path, const json& body) {
    return ks::test::exchange(kHttpPort, ks::test::request("POST", path, body.dump()));
}

std::string soxi(const ks::test::TempDir& dir, const std::string& arg, const std::string& file) {
    const std::string out = dir.file("soxi.txt");
    const std::string command = "soxi " + arg + " '" + file + "' > '" + out + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << file;
    return ks::test::read_file(out);
}

// A hub with nothing routed, its programs' folder holding the sender's and the receiver's
// identities, and "<dir>/rec" for the takes.
class RecordEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "no soxi";
        programs.identities({{"sender.rec", kSender}, {"receiver.quiet", kReceiver}});
        std::filesystem::create_directories(dir.file("rec"));
        hub = std::make_unique<Process>(ks::test::hub_command(programs.program("ks_hub"), dir, kHttpPort), opts);
        ASSERT_TRUE(hub->wait_for_text("Hub running.")) << hub->out() << hub->err();
        ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub->err();
    }

    void record_silent_take(std::chrono::milliseconds frozen_past_start);

    ks::test::TempDir dir;
    const ks::test::ProgramFolder programs{dir};
    const ks::ProcessOptions opts = ks::test::on_virtual_devices(dir);
    std::unique_ptr<Process> hub;
};

TEST_F(RecordEndToEnd, SenderRecordsWhatTheHubStarts) {
    Process sender({programs.program("ks_sender"), "--hub", "127.0.0.1:4465", "--id", "rec", "--device",
                    "Test Tone 2ch", "4464", "--record-root", dir.file("rec")},
                   opts);
    ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_lists(kSender, kHttpPort); }, 60s))
        << sender.out() << sender.err();

    const auto start = post("/api/record", {{"session", "take1"},
                                            {"base_path", dir.file("rec")},
                                            {"tracks", json::array({json{{"target_uuid", kSender}}})}});
    ASSERT_EQ(start.status_line, "HTTP/1.1 200 OK") << start.body;
    const json started = json::parse(start.body);
    ASSERT_EQ(started["sent"], 1) << start.body;
    const std::string wav = started["results"][0]["path"];
    EXPECT_EQ(wav.rfind(dir.file("rec/take1/"), 0), 0u) << wav;
    EXPECT_NE(wav.find("_mix_" + std::to_string(started["start_unix_ns"].get<uint64_t>()) + ".wav"), std::string::npos);

    // Half a second of stereo float audio past the header, then stop.
    ASSERT_TRUE(ks::test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(wav, ec) > 48000 * 2 * 4 / 2 && !ec;
    }, 60s)) << sender.out() << sender.err();
    const auto stop = post("/api/record", {{"action", "stop"}, {"tracks", json::array({json{{"target_uuid", kSender}}})}});
    EXPECT_EQ(json::parse(stop.body)["sent"], 1) << stop.body;
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(wav); }, 60s))
        << sender.out() << sender.err();

    EXPECT_EQ(soxi(dir, "-c", wav), "2\n");
    EXPECT_EQ(soxi(dir, "-r", wav), "48000\n");
    EXPECT_GE(std::stol(soxi(dir, "-s", wav)), 20000);  // what the wait above saw, less the header
    const json sidecar = json::parse(ks::test::read_file(wav + ".json"));
    EXPECT_NE(sidecar.dump().find("take1"), std::string::npos) << sidecar.dump();

    // The folder proxy reaches the sender's folder browser.
    const auto listed = post("/api/fs", {{"target_uuid", kSender}, {"path", dir.file("rec")}});
    ASSERT_EQ(listed.status_line, "HTTP/1.1 200 OK") << listed.body;
    EXPECT_EQ(json::parse(listed.body)["entries"][0]["name"], "take1") << listed.body;

    sender.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
    hub->send_signal(SIGTERM);
    EXPECT_EQ(hub->wait(), 0) << hub->err();
}

// sox's own reading of a file's largest sample, from "sox FILE -n stat".
double max_amplitude(const ks::test::TempDir& dir, const std::string& file) {
    const std::string out = dir.file("stat.txt");
    const std::string command = "sox '" + file + "' -n stat > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << file;
    const std::string text = ks::test::read_file(out);
    const size_t at = text.find("Maximum amplitude:");
    if (at == std::string::npos) {
        ADD_FAILURE() << text;
        return -1;
    }
    return std::stod(text.substr(at + std::string("Maximum amplitude:").size()));
}

// A receiver with no source records a 5 s take of the mix's silence. `frozen_past_start` > 0
// holds the receiver stopped from before the start command until that long after the take's
// start, as a loaded machine may: the command then arrives late, and the file must still begin
// at the take's start.
void RecordEndToEnd::record_silent_take(std::chrono::milliseconds frozen_past_start) {
    Process receiver({programs.program("ks_receiver"), "--hub", "127.0.0.1:4465", "--id", "quiet", "--device", ks::kNullOutputName,
                      "--record-root", dir.file("rec")},
                     opts);
    receiver.close_stdin();
    std::string name;
    ASSERT_TRUE(ks::test::wait_until([&] {
        const auto status = ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/status"));
        const json doc = json::parse(status.body, nullptr, false);
        if (doc.is_discarded() || !doc["receivers"].is_array()) return false;
        for (const json& r : doc["receivers"])
            if (r.value("uuid", "") == kReceiver && !r.value("name", "").empty()) name = r["name"];
        return !name.empty();
    }, 60s)) << receiver.out() << receiver.err();

    // No sender plays to it: the take is 5 s of the mix's silence from its start time.
    const json track = {{"target_uuid", kReceiver}};
    if (frozen_past_start > 0ms) receiver.send_signal(SIGSTOP);
    const auto start = post("/api/record", {{"session", "quiet"}, {"base_path", dir.file("rec")}, {"tracks", {track}}});
    const json started = json::parse(start.body, nullptr, false);
    const std::chrono::system_clock::time_point take_start{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(started.value("start_unix_ns", uint64_t{0})))};
    if (frozen_past_start > 0ms) {
        std::this_thread::sleep_until(take_start + frozen_past_start);  // the load's length, not a wait for anything
        receiver.send_signal(SIGCONT);
    }
    ASSERT_EQ(start.status_line, "HTTP/1.1 200 OK") << start.body;
    ASSERT_EQ(started["sent"], 1) << start.body;
    const std::string wav = started["results"][0]["path"];
    std::this_thread::sleep_until(take_start + 5s);  // the take's length, not a wait for anything
    const auto stop = post("/api/record", {{"action", "stop"}, {"tracks", {track}}});
    EXPECT_EQ(json::parse(stop.body)["sent"], 1) << stop.body;
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(wav); }, 60s))
        << receiver.out() << receiver.err();
    // The stop reaches a loaded receiver when it does; a file that begins at the take's start
    // holds no more than the time from that start until the file was closed.
    const double start_to_close =
        std::chrono::duration<double>(std::chrono::system_clock::now() - take_start).count();

    EXPECT_EQ(soxi(dir, "-r", wav), "48000\n");
    const double seconds = std::stod(soxi(dir, "-D", wav));
    EXPECT_GE(seconds, 4.5) << wav;
    EXPECT_LE(seconds, start_to_close + 0.5) << wav;
    EXPECT_EQ(max_amplitude(dir, wav), 0.0);
    const json sidecar = json::parse(ks::test::read_file(wav + ".json"));
    EXPECT_EQ(sidecar.value("node", ""), name) << sidecar.dump();
    EXPECT_EQ(sidecar.value("session", ""), "quiet") << sidecar.dump();

    receiver.send_signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    hub->send_signal(SIGTERM);
    EXPECT_EQ(hub->wait(), 0) << hub->err();
}

// The state the hub lists for the track writing `wav`; empty when it lists none.
std::string listed_state(const std::string& wav) {
    const json doc = json::parse(ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/record")).body, nullptr, false);
    if (!doc.is_object()) return "";
    for (const json& take : doc.value("takes", json::array()))
        for (const json& track : take.value("tracks", json::array()))
            if (track.value("path", "") == wav) return track.value("state", "");
    return "";
}

// While a receiver records its mix (a take of the Record tab), a second take of that mix (a record
// node's tap on it) is refused with a reason naming the take that holds it, and writes nothing;
// its stop (naming the file it would have written) leaves the first take running, whose file is
// as long as that take.
TEST_F(RecordEndToEnd, ASecondTakeOfABusyMixIsRefusedAndItsStopEndsNothing) {
    Process receiver({programs.program("ks_receiver"), "--hub", "127.0.0.1:4465", "--id", "quiet", "--device",
                      ks::kNullOutputName, "--record-root", dir.file("rec")},
                     opts);
    receiver.close_stdin();
    ASSERT_TRUE(ks::test::wait_until([] { return ks::test::hub_lists(kReceiver, kHttpPort); }, 60s))
        << receiver.out() << receiver.err();
    const json mix = {{"target_uuid", kReceiver}};
    const json first = json::parse(
        post("/api/record", {{"session", "first"}, {"base_path", dir.file("rec")}, {"tracks", {mix}}}).body);
    ASSERT_EQ(first["sent"], 1) << first.dump();
    const std::string wav = first["results"][0]["path"];
    const std::chrono::system_clock::time_point take_start{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(first["start_unix_ns"].get<uint64_t>()))};
    ASSERT_TRUE(ks::test::wait_until([&] { return listed_state(wav) == "recording"; }, 60s)) << receiver.err();

    const auto second = post("/api/record", {{"session", "second"}, {"base_path", dir.file("rec")}, {"tracks", {mix}}});
    const json refused = json::parse(second.body);
    EXPECT_EQ(refused["sent"], 0) << second.body;
    const std::string why = refused["results"][0].value("error", "");
    EXPECT_NE(why.find("\"first\""), std::string::npos) << second.body;
    EXPECT_NE(why.find(wav), std::string::npos) << second.body;
    // Its stop names the file it would have written.
    json second_track = mix;
    second_track["path"] = refused["results"][0].value("path", "");
    post("/api/record", {{"action", "stop"}, {"tracks", {second_track}}});

    std::this_thread::sleep_until(take_start + 4s);  // the first take's length, not a wait for anything
    EXPECT_EQ(listed_state(wav), "recording");
    json first_track = mix;
    first_track["path"] = wav;
    const json stop = json::parse(post("/api/record", {{"action", "stop"}, {"tracks", {first_track}}}).body);
    EXPECT_EQ(stop["sent"], 1) << stop.dump();
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(wav); }, 60s)) << receiver.err();
    const double start_to_close = std::chrono::duration<double>(std::chrono::system_clock::now() - take_start).count();
    const double seconds = std::stod(soxi(dir, "-D", wav));
    EXPECT_GE(seconds, 4.0) << "the first take ended early";
    EXPECT_LE(seconds, start_to_close + 0.5);
    EXPECT_FALSE(std::filesystem::exists(dir.file("rec/second"))) << "the second take wrote nothing";

    receiver.send_signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
}

TEST_F(RecordEndToEnd, ReceiverWithoutSourceRecordsTheTakesSilenceUnderItsName) { record_silent_take(0ms); }

TEST_F(RecordEndToEnd, ReceiverThatGetsTheStartLateStillRecordsFromTheTakesStart) {
    record_silent_take(1000ms);
}

}  // namespace
