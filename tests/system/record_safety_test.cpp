// Recordings through a real hub, sender and receiver: record commands from another address on the
// network write only below the nodes' recording folders, whatever the paths and names say; a take
// cut by kill -9 stays readable and alignable; a full disk leaves a consistent take, no empty
// sidecar, and the hub's status says which track stopped and why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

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
using ks::test::ProcessOptions;
namespace fs = std::filesystem;

const std::string kSender = "5e4de700-0000-4000-8000-00000000ec41";
const std::string kReceiver = "2ece1e00-0000-4000-8000-00000000ec41";
constexpr uint16_t kHubPort = 4465;
constexpr uint16_t kHttpPort = 4466;
constexpr size_t kHeaderBytes = 654;     // mono and stereo WAV header

// A request to the hub's HTTP port from `source`, another address of this network namespace, as
// another machine on the network would send it.
ks::test::RawReply post_from(const char* source, const std::string& path, const json& body) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(kHttpPort);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return {};
    }
    ks::test::send_bytes(s, ks::test::request("POST", path, body.dump()));
    const std::string raw = ks::test::read_to_end(s);
    ::close(s);
    return ks::test::parse_reply(raw);
}

json post(const std::string& path, const json& body) { return json::parse(post_from("127.0.0.2", path, body).body); }

json status() {
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/status"));
    return json::parse(reply.body, nullptr, false);
}

// The tracks of the takes the hub lists, or an empty array.
json listed_tracks() {
    const auto reply = ks::test::exchange(kHttpPort, ks::test::request("GET", "/api/record"));
    const json doc = json::parse(reply.body, nullptr, false);
    json tracks = json::array();
    if (doc.is_object())
        for (const json& take : doc.value("takes", json::array()))
            for (const json& t : take.value("tracks", json::array())) tracks.push_back(t);
    return tracks;
}

// The node's entry in the hub's status, or null.
json node_status(const std::string& uuid) {
    const json doc = status();
    if (doc.is_discarded()) return nullptr;
    for (const char* role : {"senders", "receivers"})
        for (const json& node : doc.value(role, json::array()))
            if (node.value("uuid", "") == uuid && !node.value("ip", "").empty()) return node;
    return nullptr;
}

std::string soxi(const std::string& option, const std::string& path) {
    Process p({"/usr/bin/soxi", option, path});
    p.wait(60s);
    return p.out();
}

// Whole frames of audio that a mono or stereo file holds on disk, whatever its header says.
uint64_t frames_on_disk(const std::string& wav, unsigned channels) {
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    return ec || size < kHeaderBytes ? 0 : (size - kHeaderBytes) / (channels * 4);
}

// Seconds of stereo audio that the file holds on disk, whatever its header says.
double seconds_on_disk(const std::string& wav) {
    return static_cast<double>(frames_on_disk(wav, 2)) / 48000.0;
}

// Every file below `folder`, by path.
std::set<std::string> files_below(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(it->path().string());
    return out;
}

// A hub whose route makes the receiver play the sender, and the two nodes, each allowed to record
// below the folders given; the sender captures `sender_device`.
class Studio {
public:
    Studio(const ks::test::TempDir& dir, const std::vector<std::string>& sender_roots,
           const std::vector<std::string>& receiver_roots, const char* sender_device = ks::kTestTone2Name)
        : folder_(dir) {
        const std::string hub_bin = folder_.program("ks_hub");
        const std::string sender_bin = folder_.program("ks_sender");
        const std::string receiver_bin = folder_.program("ks_receiver");
        folder_.identity("sender.rec", kSender);
        folder_.identity("receiver.rec", kReceiver);
        const json route = {{"receiver_uuid", kReceiver}, {"primary_sender_uuid", kSender}};
        ks::test::write_file(dir.file("hub.json"), json{{"version", 1}, {"routes", {route}}}.dump());

        ProcessOptions opts;
        opts.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir.path()}};
        hub = std::make_unique<Process>(std::vector<std::string>{hub_bin, "--udp-port", std::to_string(kHubPort),
                                                                 "--http-port", std::to_string(kHttpPort), "--config",
                                                                 dir.file("hub.json")},
                                        opts);
        EXPECT_TRUE(hub->wait_for_text("Hub running.")) << hub->out() << hub->err();
        EXPECT_TRUE(ks::test::wait_until([] { return ks::test::hub_leads(kHttpPort); }, 60s)) << hub->err();
        const std::string at = "127.0.0.1:" + std::to_string(kHubPort);
        if (!receiver_roots.empty()) {
            std::vector<std::string> argv = {receiver_bin, "--hub", at, "--id", "rec", "--device", ks::kNullOutputName};
            for (const auto& root : receiver_roots) argv.insert(argv.end(), {"--record-root", root});
            receiver = std::make_unique<Process>(argv, opts);
            receiver->close_stdin();
        }
        std::vector<std::string> argv = {sender_bin, "--hub", at, "--id", "rec", "--device", sender_device, "4464"};
        for (const auto& root : sender_roots) argv.insert(argv.end(), {"--record-root", root});
        sender = std::make_unique<Process>(argv, opts);
    }

    // Both nodes (or the sender alone) are in the hub's status.
    bool ready() const {
        return ks::test::wait_until(
            [&] { return !node_status(kSender).is_null() && (!receiver || !node_status(kReceiver).is_null()); }, 90s);
    }
    std::string logs() const {
        return "sender: " + sender->err() + (receiver ? "\nreceiver: " + receiver->err() : "") + "\nhub: " + hub->err();
    }

    std::unique_ptr<Process> hub, sender, receiver;

private:
    ks::test::ProgramFolder folder_;
};

json tracks(const json& extra) {
    json list = json::array();
    for (const std::string& uuid : {kSender, kReceiver}) {
        json track = extra;
        track["target_uuid"] = uuid;
        list.push_back(track);
    }
    return list;
}

// Refused paths go nowhere, names from the request stay one folder below a recording folder, and
// a path inside one records as before.
TEST(RecordingFolders, CommandsFromTheNetworkWriteOnlyBelowThem) {
    ks::test::TempDir dir;
    const std::string root = dir.file("rec"), outside = dir.file("outside");
    fs::create_directory(root);
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, root + "/link");
    Studio studio(dir, {root}, {root});
    ASSERT_TRUE(studio.ready()) << studio.logs();
    const std::string default_root = dir.file("bin/config/recordings");
    const std::string roots = default_root + ", " + root;

    // One take whose tracks all lead out: none starts, each node says why, on its standard error
    // and in its status.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"path", outside + "/abs.wav"}}, "outside the recording folders (" + roots + ")"},
        {{{"path", "../escape.wav"}}, "'..' in the path"},
        {{{"base_path", root + "/../outside"}}, "'..' in the path"},
        {{{"base_path", root + "/link"}}, "a link leads outside the recording folders at " + root + "/link"},
    };
    json list = json::array();
    for (const auto& [track, why] : refused)
        for (const json& t : tracks(track)) list.push_back(t);
    const json started = post("/api/record", {{"session", "s"}, {"tracks", list}});
    ASSERT_EQ(started["sent"], 8) << started.dump();
    for (const std::string& uuid : {kSender, kReceiver}) {
        json failures;
        ASSERT_TRUE(ks::test::wait_until([&] {
            failures = node_status(uuid).value("record_failures", json::array());
            return failures.size() == refused.size();
        }, 60s)) << uuid << ": " << failures.dump() << "\n" << studio.logs();
        std::set<std::string> reasons;
        for (const json& f : failures) reasons.insert(f["reason"].get<std::string>());
        for (const auto& [track, why] : refused) EXPECT_EQ(reasons.count(why), 1u) << uuid << ": " << why;
    }
    for (const Process* node : {studio.sender.get(), studio.receiver.get()}) {
        const std::string err = node->err();
        EXPECT_NE(err.find("FileRecorder: refused " + outside + "/abs.wav: outside the recording folders (" + roots +
                           ")\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("FileRecorder: refused ../escape.wav: '..' in the path\n"), std::string::npos) << err;
    }

    // Names that would climb or break lines stay one folder below the first recording folder, and
    // the take's texts keep no control character.
    // Starts a take on both nodes and waits until each file holds some audio.
    auto take = [&](const json& body, const std::string& folder) {
        const json reply = post("/api/record", body);
        EXPECT_EQ(reply["sent"], 2) << reply.dump();
        std::vector<std::string> paths;
        for (const json& r : reply["results"]) {
            const std::string path = r["path"];
            paths.push_back(path.rfind("./", 0) == 0 ? folder + "/" + path.substr(2) : path);
        }
        EXPECT_TRUE(ks::test::wait_until(
            [&] { return seconds_on_disk(paths[0]) > 0.2 && seconds_on_disk(paths[1]) > 0.2; }, 90s))
            << reply.dump() << "\n" << studio.logs();
        return paths;
    };
    auto stop = [&] { post("/api/record", {{"action", "stop"}, {"tracks", tracks(json::object())}}); };
    for (const json& names : {json{{"session", "../../outside"}, {"tap", "../x"}},
                              json{{"session", "Take\n1\x1b[2J"}, {"tap", "t\r"}}}) {
        json track = {{"tap", names["tap"]}};
        const auto paths = take({{"session", names["session"]}, {"tracks", tracks(track)}}, default_root);
        stop();
        for (const std::string& wav : paths) {
            ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(wav); }, 60s)) << wav;
            const std::string sidecar = ks::test::read_file(wav + ".json");
            EXPECT_TRUE(json::parse(sidecar, nullptr, false).is_object()) << sidecar;
            for (char c : sidecar) EXPECT_FALSE(c != '\n' && static_cast<unsigned char>(c) < 0x20) << sidecar;
            EXPECT_EQ(sidecar.find("\\u"), std::string::npos) << sidecar;
            // The bext chunk's description and originator reference, zero-padded.
            const std::string bext = ks::test::read_file(wav).substr(44, 288);
            for (char c : bext) EXPECT_FALSE(c != '\0' && static_cast<unsigned char>(c) < 0x20) << wav;
        }
    }
    EXPECT_TRUE(fs::is_directory(default_root + "/.._.._outside"));
    EXPECT_TRUE(fs::is_directory(default_root + "/Take_1_[2J"));

    // A path inside a recording folder records as before.
    const auto paths = take({{"session", "good"}, {"base_path", root}, {"tracks", tracks(json::object())}}, root);
    for (const std::string& path : paths) EXPECT_EQ(path.rfind(root + "/good/", 0), 0u) << path;
    ASSERT_TRUE(ks::test::wait_until([&] { return seconds_on_disk(paths[0]) > 0.5 && seconds_on_disk(paths[1]) > 0.5; },
                                     60s))
        << studio.logs();
    stop();
    for (const std::string& path : paths) {
        ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(path); }, 60s)) << path;
        EXPECT_EQ(soxi("-c", path), "2\n") << path;
        EXPECT_GT(std::strtod(soxi("-D", path).c_str(), nullptr), 0.4) << path;
    }

    EXPECT_TRUE(fs::is_empty(outside)) << "nothing outside the recording folders";
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path())) top.insert(entry.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"bin", "hub.json", "outside", "rec"}));

    // The folder browser, through the hub, starts at the recording folders and goes nowhere else.
    for (const std::string& uuid : {kSender, kReceiver}) {
        const json start = post("/api/fs", {{"target_uuid", uuid}, {"path", ""}});
        ASSERT_EQ(start["entries"].size(), 2u) << start.dump();
        EXPECT_EQ(start["entries"][0]["path"], default_root);
        EXPECT_EQ(start["entries"][1]["path"], root);
        for (const std::string& path : {std::string("/"), std::string("/etc"), root + "/..", std::string("..")}) {
            const json answer = post("/api/fs", {{"target_uuid", uuid}, {"path", path}});
            EXPECT_TRUE(answer.contains("error") && !answer.contains("entries")) << path << ": " << answer.dump();
        }
        EXPECT_EQ(post("/api/fs", {{"target_uuid", uuid}, {"path", root}})["entries"][0]["name"], "good");
    }

    studio.sender->send_signal(SIGTERM);
    studio.receiver->send_signal(SIGTERM);
    EXPECT_EQ(studio.sender->wait(), 0);
    EXPECT_EQ(studio.receiver->wait(), 0);
}

// kill -9 in the middle of a take: each file's header says how much audio it holds, to within a
// second, and the alignment tool finds the take by its sidecars.
TEST(CrashSafeTakes, KillNineLeavesReadableAlignableFiles) {
    if (::access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "no soxi";
    ks::test::TempDir dir;
    const std::string root = dir.file("rec");
    fs::create_directory(root);
    Studio studio(dir, {root}, {root});
    ASSERT_TRUE(studio.ready()) << studio.logs();
    const std::string align_bin = ks::test::bin_path("ks_align");

    // The receiver records what it plays, once the route has brought the sender's audio.
    const json reply = post("/api/record", {{"session", "crash"}, {"base_path", root}, {"tracks", tracks(json::object())}});
    ASSERT_EQ(reply["sent"], 2) << reply.dump();
    const std::vector<std::string> paths = {reply["results"][0]["path"], reply["results"][1]["path"]};
    ASSERT_TRUE(ks::test::wait_until([&] { return seconds_on_disk(paths[0]) > 3 && seconds_on_disk(paths[1]) > 3; },
                                     90s))
        << studio.logs();
    studio.sender->send_signal(SIGKILL);
    studio.receiver->send_signal(SIGKILL);
    studio.sender->wait();
    studio.receiver->wait();

    for (const std::string& path : paths) {
        const double on_disk = seconds_on_disk(path);
        const double header = std::strtod(soxi("-D", path).c_str(), nullptr);
        std::printf("%s: %.2f s of audio on disk, %.2f s by its header\n", path.c_str(), on_disk, header);
        EXPECT_GT(on_disk, 3.0) << path;
        EXPECT_NEAR(header, on_disk, 1.0) << path;
        EXPECT_TRUE(ks::test::file_exists(path + ".json")) << path;
    }
    Process align({align_bin, "--csv", root + "/crash"});
    ASSERT_EQ(align.wait(60s), 0) << align.err();
    for (const std::string& path : paths) EXPECT_NE(align.out().find("\"" + path + "\""), std::string::npos) << align.out();
}

// The CSV line of `wav` in the alignment tool's output, its fields split (the file's own field
// first, the numbers after it; the quoted texts hold no comma here), or empty.
std::vector<std::string> csv_fields_of(const std::string& csv, const std::string& wav) {
    const size_t at = csv.find("\"" + wav + "\",");
    if (at == std::string::npos) return {};
    std::vector<std::string> fields;
    std::stringstream line(csv.substr(at, csv.find('\n', at) - at));
    for (std::string field; std::getline(line, field, ',');) fields.push_back(field);
    return fields;
}

// The LENGTH of the item that plays `wav` (as the project names it) in a project the alignment tool
// wrote, or -1.
double project_length_of(const std::string& project, const std::string& wav) {
    const size_t file = project.find("FILE \"" + wav + "\"");
    const size_t length = file == std::string::npos ? file : project.rfind("LENGTH ", file);
    return length == std::string::npos ? -1 : std::strtod(project.c_str() + length + 7, nullptr);
}

// kill -9 while a sender records the eight channels of its input as stems: the sidecars stay as
// the take's start wrote them, but every file keeps its audio, and the alignment tool lists each
// stem with the length its file holds and says that the sidecar was never completed.
TEST(CrashSafeTakes, AlignmentListsTheStemsOfAKilledSenderWithTheAudioTheirFilesHold) {
    if (::access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "no soxi";
    ks::test::TempDir dir;
    const std::string root = dir.file("rec");
    fs::create_directory(root);
    Studio studio(dir, {root}, {}, ks::kTestTone8Name);
    ASSERT_TRUE(studio.ready()) << studio.logs();

    json stems = json::array();
    for (int channel = 0; channel < 8; ++channel) stems.push_back({{"target_uuid", kSender}, {"channel", channel}});
    const json started = post("/api/record", {{"session", "stems"}, {"base_path", root}, {"tracks", stems}});
    ASSERT_EQ(started["sent"], 8) << started.dump();
    std::vector<std::string> paths;
    for (const json& result : started["results"]) paths.push_back(result["path"]);
    ASSERT_TRUE(ks::test::wait_until([&] {
        return std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return frames_on_disk(p, 1) > 3 * 48000; });
    }, 90s)) << studio.logs();
    studio.sender->send_signal(SIGKILL);
    studio.sender->wait();
    // The operator stops the take afterwards; the hub sends that to a node that is gone.
    ASSERT_EQ(post("/api/record", {{"action", "stop"}, {"tracks", stems}})["sent"], 8);

    const std::string project = dir.file("stems.rpp");
    Process align({ks::test::bin_path("ks_align"), "--csv", root + "/stems", "--reaper", project});
    ASSERT_EQ(align.wait(60s), 0) << align.err();
    const std::string project_text = ks::test::read_file(project);
    const std::string err = align.err();
    for (const std::string& path : paths) {
        const uint64_t on_disk = frames_on_disk(path, 1);
        const double by_header = std::strtod(soxi("-D", path).c_str(), nullptr);
        std::printf("%s: %.3f s of audio on disk, %.3f s by its header\n", path.c_str(), on_disk / 48000.0, by_header);
        const std::vector<std::string> fields = csv_fields_of(align.out(), path);
        ASSERT_EQ(fields.size(), 11u) << path << "\n" << align.out();
        const uint64_t listed = std::stoull(fields[9]);
        EXPECT_EQ(listed, on_disk) << path;
        EXPECT_NEAR(listed / 48000.0, by_header, 1.0) << path;
        // The project lies above the recordings and names them relative to its folder.
        const std::string in_project = fs::relative(path, dir.path()).string();
        EXPECT_NEAR(project_length_of(project_text, in_project), on_disk / 48000.0, 1e-6) << path << "\n"
                                                                                           << project_text;
        EXPECT_NE(err.find("ks_align: " + path + ": sidecar unfinished"), std::string::npos) << path << "\n" << err;
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 9) << err;  // and the line that names the project
}

// A take stopped cleanly, as the hub stops one: a command for each track, one after another. The
// stems of the sender's input and the channels of the receiver's mix, each set cut from one
// stream, start on one frame of it (the take's start) and end on one frame of it.
TEST(CleanStop, TracksCutFromOneStreamEndOnOneFrame) {
    ks::test::TempDir dir;
    const std::string root = dir.file("rec");
    fs::create_directory(root);
    Studio studio(dir, {root}, {root}, ks::kTestTone8Name);
    ASSERT_TRUE(studio.ready()) << studio.logs();
    json tracks = json::array();
    for (int channel = 0; channel < 8; ++channel) tracks.push_back({{"target_uuid", kSender}, {"channel", channel}});
    for (int out_channel = 0; out_channel < 2; ++out_channel)
        tracks.push_back({{"target_uuid", kReceiver}, {"out_channel", out_channel}});

    for (int take = 0; take < 2; ++take) {
        const json started = post("/api/record", {{"session", "take" + std::to_string(take)}, {"base_path", root},
                                                  {"tracks", tracks}});
        ASSERT_EQ(started["sent"], 10) << started.dump();
        std::vector<std::string> paths;
        for (const json& result : started["results"]) paths.push_back(result["path"]);
        ASSERT_TRUE(ks::test::wait_until([&] {
            return std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return frames_on_disk(p, 1) > 48000; });
        }, 90s)) << studio.logs();
        ASSERT_EQ(post("/api/record", {{"action", "stop"}, {"tracks", tracks}})["sent"], 10);
        std::vector<uint64_t> frames;
        for (const std::string& path : paths) {
            ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::completed_frames(path) != 0; }, 60s)) << path;
            frames.push_back(ks::test::completed_frames(path));
            EXPECT_EQ(frames.back(), frames_on_disk(path, 1)) << path;
        }
        for (const auto& [first, last, node] : {std::tuple{0, 8, "sender"}, std::tuple{8, 10, "receiver"}}) {
            const auto [shortest, longest] = std::minmax_element(frames.begin() + first, frames.begin() + last);
            EXPECT_EQ(*shortest, *longest) << "take " << take << ": the " << node << "'s tracks end "
                                           << *longest - *shortest << " frames apart";
        }
    }
    studio.sender->send_signal(SIGTERM);
    studio.receiver->send_signal(SIGTERM);
    EXPECT_EQ(studio.sender->wait(), 0);
    EXPECT_EQ(studio.receiver->wait(), 0);
}

// A recording folder on a small file system that fills up: the take ends at its last whole frame,
// its sidecar is complete, the hub's status names the track and the reason, and a take started on
// the full disk leaves nothing behind.
TEST(FullDisk, StatusNamesTheTrackAndNoSidecarIsLeftEmpty) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ks::test::TempDir dir;
    const std::string full = dir.file("full");
    fs::create_directory(full);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=640k,mode=0755"), 0);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};

    Studio studio(dir, {full}, {});
    ASSERT_TRUE(studio.ready()) << studio.logs();
    const json track = json::array({json{{"target_uuid", kSender}}});
    const json started = post("/api/record", {{"session", "big"}, {"base_path", full}, {"tracks", track}});
    ASSERT_EQ(started["sent"], 1) << started.dump();
    const std::string wav = started["results"][0]["path"];

    json failures;
    ASSERT_TRUE(ks::test::wait_until([&] {
        failures = node_status(kSender).value("record_failures", json::array());
        return !failures.empty();
    }, 60s)) << studio.logs();
    EXPECT_EQ(failures, json::parse(R"([{"path":")" + wav + R"(","reason":"stopped: No space left on device",)"
                                    R"("tap":"mix"}])"));
    EXPECT_NE(studio.sender->err().find("FileRecorder: " + wav + " stopped: No space left on device\n"),
              std::string::npos)
        << studio.sender->err();
    // The hub's list of takes says so too (the status that named the failure listed the track),
    // until the stop closes the file.
    const json listed = listed_tracks();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["path"], wav);
    EXPECT_EQ(listed[0]["state"], "failed") << listed.dump();
    EXPECT_EQ(listed[0].value("reason", ""), "stopped: No space left on device") << listed.dump();

    post("/api/record", {{"action", "stop"}, {"tracks", track}});
    ASSERT_TRUE(ks::test::wait_until([&] { return ks::test::take_completed(wav); }, 60s))
        << ks::test::read_file(wav + ".json");
    ASSERT_TRUE(ks::test::wait_until([] { return listed_tracks().empty(); }, 60s)) << listed_tracks().dump();
    const uint64_t frames = ks::test::completed_frames(wav);
    EXPECT_EQ(soxi("-s", wav), std::to_string(frames) + "\n");
    EXPECT_EQ(fs::file_size(wav), kHeaderBytes + frames * 8);

    // A take started on the full disk fails at once and leaves no file.
    const std::set<std::string> before = files_below(full);
    const json again = post("/api/record", {{"session", "more"}, {"base_path", full}, {"tracks", track}});
    ASSERT_TRUE(ks::test::wait_until([&] {
        failures = node_status(kSender).value("record_failures", json::array());
        return failures.size() == 1 && failures[0]["path"] == again["results"][0]["path"];
    }, 60s)) << failures.dump();
    EXPECT_EQ(failures[0]["reason"].get<std::string>().rfind("cannot ", 0), 0u) << failures.dump();
    for (const std::string& path : files_below(full)) {
        if (fs::is_directory(path)) continue;
        EXPECT_TRUE(before.count(path)) << "left behind: " << path;
        EXPECT_GT(fs::file_size(path), 0u) << path;
    }

    studio.sender->send_signal(SIGTERM);
    EXPECT_EQ(studio.sender->wait(), 0);
}

}  // namespace
