// A real hub and real senders on loopback, and a stranger on another loopback address of the
// test's namespace (127.0.0.2) that sends the hub what anyone on the network can: a register
// under a real node's UUID, a node of its own whose folder browser is some other service, and a
// flood of registers under ever new UUIDs that fills the node table, a node of neither role,
// labels and positions for ever new UUIDs; and pages from a few more loopback addresses that hold
// every meter place.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_virtual.h"
#include "common/net/tcp_listener.h"
#include "common/wire/hub_messages.h"
#include "hub/hub_inventory.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_endpoint.h"
#include "tests/system/played_audio.h"
#include "tests/system/program_folder.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;
using ks::test::ProcessOptions;
using ks::test::RawReply;
using ks::test::UdpEndpoint;
using Clock = std::chrono::steady_clock;

const std::string kStage = "5e4de700-0000-4000-8000-00000000a001";
const std::string kLate = "5e4de700-0000-4000-8000-00000000a002";
const std::string kStrangersNode = "dddddddd-0000-4000-8000-00000000a003";
constexpr uint16_t kHubPort = 4465;
constexpr uint16_t kHubHttp = 4466;

// A TCP service of the stranger's that answers every connection with plain text.
class PlainTextService {
public:
    explicit PlainTextService(const std::string& ip) {
        fd_ = ks::open_tcp_listener(0, ip, 16, "test: ", true);
        port_ = ks::bound_port(fd_, 0);
        thread_ = std::thread([this] {
            while (running_) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nINTERNAL SECRET PAYLOAD";
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~PlainTextService() {
        running_ = false;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class HubWithStranger : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.identity("sender.stage", kStage);
        folder_.identity("sender.late", kLate);
        hub_bin_ = folder_.program("ks_hub");
        sender_bin_ = folder_.program("ks_sender");
        opts_.env = {{"KS_AUDIO_BACKEND", "virtual"}, {"HOME", dir_.path()}};
        hub_ = std::make_unique<Process>(std::vector<std::string>{hub_bin_, "--udp-port", std::to_string(kHubPort),
                                                                  "--http-port", std::to_string(kHubHttp), "--config",
                                                                  dir_.file("hub.json")},
                                         opts_);
        ASSERT_TRUE(hub_->wait_for_text("Hub running.")) << hub_->err();
        ASSERT_TRUE(stranger_.ok()) << "no 127.0.0.2 in this namespace";
    }
    void TearDown() override {
        for (auto* p : {&late_, &stage_})
            if (*p) (*p)->send_signal(SIGTERM);
        if (hub_) hub_->send_signal(SIGTERM);
    }

    std::unique_ptr<Process> start_sender(const std::string& id, uint16_t port) {
        return std::make_unique<Process>(std::vector<std::string>{sender_bin_, "--hub", "127.0.0.1:4465", "--id", id,
                                                                  "--device", "Test Tone 2ch", std::to_string(port)},
                                         opts_);
    }
    // The node `uuid` as /api/status shows it; null when it is not listed.
    nlohmann::json node(const std::string& uuid) const {
        const RawReply r = ks::test::exchange(kHubHttp, ks::test::request("GET", "/api/status"));
        const auto doc = nlohmann::json::parse(r.body, nullptr, false);
        if (!doc.is_object()) return nullptr;
        for (const char* list : {"senders", "receivers", "endpoints"}) {
            if (!doc.contains(list) || !doc[list].is_array()) continue;
            for (const auto& n : doc[list])
                if (n.value("uuid", "") == uuid) return n;
        }
        return nullptr;
    }
    RawReply browse(const std::string& uuid) const {
        return ks::test::exchange(kHubHttp, ks::test::request("POST", "/api/fs", R"({"target_uuid":")" + uuid + "\"}"));
    }
    void send_register(const std::string& uuid, uint16_t fs_port, uint8_t role = 0) {
        ks::KSHubRegisterBody reg;
        reg.uuid = uuid;
        reg.role = role;
        reg.name = "forged";
        reg.node_port = 4464;
        reg.fs_port = fs_port;
        const auto d = ks::encode_hub_register(reg);
        sockaddr_in hub{};
        ks::make_ipv4_address("127.0.0.1", kHubPort, hub);
        stranger_.sock.send_to(hub, d.data(), d.size());
    }

    ks::test::TempDir dir_;
    ks::test::ProgramFolder folder_{dir_};
    std::string hub_bin_, sender_bin_;
    ProcessOptions opts_;
    std::unique_ptr<Process> hub_, stage_, late_;
    UdpEndpoint stranger_{"127.0.0.2"};
};

// One register under a reporting sender's UUID from the stranger's address moves nothing: the
// sender stays at its own address for the next second and more, and the folder browser the hub
// reaches for it is still the sender's own.
TEST_F(HubWithStranger, ARegisterFromElsewhereDoesNotMoveANode) {
    stage_ = start_sender("stage", 4464);
    ASSERT_TRUE(ks::wait_until([&] { return node(kStage).is_object(); }, 60s)) << stage_->err();
    ASSERT_TRUE(ks::wait_until([&] { return browse(kStage).status_line == "HTTP/1.1 200 OK"; }, 30s));

    PlainTextService service("127.0.0.2");
    send_register(kStage, service.port());
    const auto sent = Clock::now();
    size_t looks = 0;
    while (Clock::now() - sent < 1500ms) {  // the window watched: every look must show the node's own address
        const auto n = node(kStage);
        ASSERT_TRUE(n.is_object());
        EXPECT_EQ(n.value("ip", ""), "127.0.0.1") << "after " << looks << " looks";
        ++looks;
    }
    const RawReply r = browse(kStage);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << r.body;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
    EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("entries")) << r.body;
    EXPECT_NE(hub_->err().find("reports from 127.0.0.1 and from 127.0.0.2 at once: what comes from 127.0.0.2 is ignored"),
              std::string::npos)
        << hub_->err();
}

// The stranger's own node names a plain-text service as its folder browser: the hub hands back
// one fixed error, never the service's answer.
TEST_F(HubWithStranger, OnlyAFolderBrowsersAnswerIsRelayed) {
    PlainTextService service("127.0.0.2");
    send_register(kStrangersNode, service.port());
    ASSERT_TRUE(ks::wait_until([&] { return node(kStrangersNode).is_object(); }, 30s));
    const RawReply r = browse(kStrangersNode);
    EXPECT_EQ(r.status_line, "HTTP/1.1 502 Bad Gateway") << r.body;
    EXPECT_EQ(r.body, R"({"error":"node answer is not a folder browser's"})");
}

// The stranger fills the node table with registers under ever new UUIDs and keeps registering
// them (about 100 a second once full): a real sender that starts meanwhile is listed (a table that
// turned newcomers away would never list it, the flood keeps every entry fresh), and one that was
// reporting before keeps its place. How long it took is printed, not judged: on a loaded machine
// most of it is the sender's own start.
TEST_F(HubWithStranger, ARealNodeGetsInWhileAFloodFillsTheTable) {
    stage_ = start_sender("stage", 4464);
    ASSERT_TRUE(ks::wait_until([&] { return node(kStage).is_object(); }, 60s)) << stage_->err();
    auto flood_uuid = [](size_t i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "f100d000-0000-4000-8000-%012zx", i);
        return std::string(uuid);
    };
    const size_t table = ks::HubInventory::kMaxNodes;
    for (size_t i = 0; i < table; ++i) {
        send_register(flood_uuid(i), 0);
        if (i % 256 == 0) std::this_thread::sleep_for(5ms);  // the stranger's pace, kept under the socket's buffer
    }
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (size_t i = 0; flooding; i = (i + 1) % table) {
            send_register(flood_uuid(i), 0);
            std::this_thread::sleep_for(10ms);  // about 100 registers a second
        }
    });
    // The table is full once the last flood UUID is listed or the hub said so.
    EXPECT_TRUE(ks::wait_until([&] { return hub_->err().find("node table is full") != std::string::npos; }, 60s))
        << hub_->err();

    const auto started = Clock::now();
    late_ = start_sender("late", 4484);
    const bool listed = ks::wait_until([&] { return node(kLate).is_object(); }, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    flooding = false;
    flood.join();
    ASSERT_TRUE(listed) << late_->err();
    std::printf("a new sender was listed %lld ms after it started, during the flood\n", static_cast<long long>(took));
    EXPECT_TRUE(node(kStage).is_object()) << "a node that reports keeps its place";
}

// Requests one after another on one connection from `source` (an address of 127/8), as a page
// there sends them; a connection the hub closes is made again.
class PageAt {
public:
    explicit PageAt(std::string source) : source_(std::move(source)) {}
    ~PageAt() {
        if (sock_ >= 0) ::close(sock_);
    }
    PageAt(const PageAt&) = delete;
    PageAt& operator=(const PageAt&) = delete;

    RawReply post(const std::string& path, const nlohmann::json& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (sock_ < 0) sock_ = ks::test::connect_from(source_, kHubHttp);
            if (sock_ < 0) break;
            ks::test::send_bytes(sock_, ks::test::request("POST", path, body.dump()));
            RawReply reply = ks::test::parse_reply(ks::test::read_answer(sock_));
            if (!reply.raw.empty()) return reply;
            ::close(sock_);
            sock_ = -1;
        }
        return RawReply{};
    }

private:
    std::string source_;
    int sock_ = -1;
};

int status_of(const RawReply& reply) {
    const size_t space = reply.status_line.find(' ');
    return space == std::string::npos ? 0 : std::atoi(reply.status_line.c_str() + space + 1);
}

nlohmann::json get_json(const std::string& path) {
    return nlohmann::json::parse(ks::test::exchange(kHubHttp, ks::test::request("GET", path)).body, nullptr, false);
}

// A label and a canvas position an operator gave a node that neither reports nor is routed (a
// spare stage box) outlast ever new ones from a page elsewhere on the network: each past the bound
// is refused with 413 naming it, none answered 200 is dropped later, and the operator's stay in
// what the hub serves and in its file.
TEST_F(HubWithStranger, AnOperatorsLabelAndPositionOutlastAFloodOfNewOnes) {
    ASSERT_TRUE(ks::wait_until([] { return ks::test::hub_leads(kHubHttp); }, 60s)) << hub_->err();
    const std::string spare = "5bac0000-0000-4000-8000-00000000a005";
    PageAt operators("127.0.0.1");
    ASSERT_EQ(status_of(operators.post("/api/label", {{"uuid", spare}, {"name", "Spare box"}})), 200);
    ASSERT_EQ(status_of(operators.post("/api/layout", {{"uuid", spare}, {"x", 10.0}, {"y", 20.0}})), 200);

    PageAt stranger("127.0.0.2");
    constexpr size_t kMore = 1100;
    struct Edit {
        const char* path;
        const char* what;
        nlohmann::json (*body)(const std::string& uuid);
    };
    const Edit edits[] = {
        {"/api/label", "labels", [](const std::string& uuid) { return nlohmann::json{{"uuid", uuid}, {"name", "x"}}; }},
        {"/api/layout", "layout positions",
         [](const std::string& uuid) { return nlohmann::json{{"uuid", uuid}, {"x", 1.0}, {"y", 2.0}}; }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.path);
        std::map<int, size_t> answered;
        std::set<std::string> refusals;
        for (size_t i = 0; i < kMore; ++i) {
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "f100d000-0000-4000-8000-%012zx", i);
            const RawReply r = stranger.post(edit.path, edit.body(uuid));
            ++answered[status_of(r)];
            if (status_of(r) != 200) refusals.insert(r.body);
        }
        const size_t bound = 1024;
        EXPECT_EQ(answered, (std::map<int, size_t>{{200, bound - 1}, {413, kMore - bound + 1}}));
        EXPECT_EQ(refusals, (std::set<std::string>{nlohmann::json{
                                {"error", "the configuration keeps at most 1024 " + std::string(edit.what)}}
                                                                    .dump()}));
    }
    for (const nlohmann::json& held :
         {get_json("/api/config"), nlohmann::json::parse(ks::test::read_file(dir_.file("hub.json")), nullptr, false)}) {
        EXPECT_EQ(held["labels"].value(spare, ""), "Spare box");
        EXPECT_EQ(held["layout"].value(spare, nlohmann::json()), (nlohmann::json{{"x", 10.0}, {"y", 20.0}}));
        EXPECT_EQ(held["labels"].size(), 1024u);
        EXPECT_EQ(held["layout"].size(), 1024u);
    }
}

// A level is answered as done only for a node that acts on it: its own gain and mute for a sender
// or a receiver, a source's levels for a receiver. For any other node each level route answers
// 404 and the hub stores nothing; a node of neither role is sent no recording either.
TEST_F(HubWithStranger, ALevelForANodeThatPlaysNothingIsRefused) {
    ASSERT_TRUE(ks::wait_until([] { return ks::test::hub_leads(kHubHttp); }, 60s)) << hub_->err();
    send_register(kStrangersNode, 0, 2);  // neither sender nor receiver
    const std::string sender = "5e4de700-0000-4000-8000-00000000a006";
    send_register(sender, 0, 0);
    ASSERT_TRUE(ks::wait_until([&] { return node(kStrangersNode).is_object() && node(sender).is_object(); }, 60s))
        << hub_->err();
    PageAt page("127.0.0.1");
    const std::string source = kStage;
    struct Level {
        const char* path;
        nlohmann::json body;
    };
    auto levels_of = [&](const std::string& uuid) {
        return std::vector<Level>{
            {"/api/mute", {{"receiver_uuid", uuid}, {"muted", true}}},
            {"/api/gain", {{"receiver_uuid", uuid}, {"gain", 0.5}}},
            {"/api/input_gain", {{"receiver_uuid", uuid}, {"source_uuid", source}, {"gain", 0.5}}},
            {"/api/input_mute", {{"receiver_uuid", uuid}, {"source_uuid", source}, {"muted", true}}},
            {"/api/input_pan", {{"receiver_uuid", uuid}, {"source_uuid", source}, {"pan", -0.5}}},
        };
    };
    for (const Level& level : levels_of(kStrangersNode)) {
        const RawReply r = page.post(level.path, level.body);
        EXPECT_EQ(status_of(r), 404) << level.path << " " << r.body;
    }
    // A sender takes its own gain and mute, and no source's levels.
    const std::vector<Level> of_sender = levels_of(sender);
    for (size_t i = 0; i < of_sender.size(); ++i) {
        const RawReply r = page.post(of_sender[i].path, of_sender[i].body);
        EXPECT_EQ(status_of(r), i < 2 ? 200 : 404) << of_sender[i].path << " " << r.body;
    }
    // Nor does it record: a take is not answered as sent to it.
    const RawReply record = page.post("/api/record", {{"action", "start"}, {"tracks", {{{"target_uuid", kStrangersNode}}}}});
    EXPECT_EQ(status_of(record), 200) << record.body;
    const nlohmann::json taken = nlohmann::json::parse(record.body, nullptr, false);
    EXPECT_EQ(taken.value("ok", true), false) << record.body;
    EXPECT_EQ(taken["results"][0].value("sent", true), false) << record.body;
    for (const nlohmann::json& held :
         {get_json("/api/config"), nlohmann::json::parse(ks::test::read_file(dir_.file("hub.json")), nullptr, false)})
        EXPECT_EQ(held.value("node_levels", nlohmann::json()),
                  (nlohmann::json{{sender, {{"gain", 0.5}, {"muted", true}}}}))
            << held.dump();
}

// A page's meter socket opened from `source` (an address of 127/8): the connection and the status
// line of the hub's answer to its upgrade.
struct MetersPage {
    int sock = -1;
    std::string status_line;
    bool ended = false;  // the hub has closed it

    explicit MetersPage(const std::string& source) {
        sock = ks::test::new_tcp_socket();
        sockaddr_in from{};
        ks::make_ipv4_address(source, 0, from);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            !ks::test::connect_socket(sock, kHubHttp))
            return;
        ks::test::send_bytes(sock, "GET /ws/meters HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(sock, &c, 1, 0) == 1) head.push_back(c);
        status_line = head.substr(0, head.find("\r\n"));
    }
    ~MetersPage() { ::close(sock); }
    MetersPage(const MetersPage&) = delete;
    MetersPage& operator=(const MetersPage&) = delete;

    // Reads what the hub sent; true once it has closed the connection.
    bool closed_by_hub() {
        char buf[4096];
        ssize_t n;
        while (!ended && (n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT)) != 0)
            if (n < 0) return false;
        ended = true;
        return true;
    }
};

// Four addresses hold every meter place of the hub (eight pages each, the most one address may
// hold): a page from a fifth address still gets its meters, one of theirs giving way, and that
// address does not take the place back at once.
TEST_F(HubWithStranger, AFreshPageGetsItsMetersWhileFourAddressesHoldEveryPlace) {
    const std::string kOpened = "HTTP/1.1 101 Switching Protocols";
    std::vector<std::unique_ptr<MetersPage>> crowd;
    for (int address = 2; address <= 5; ++address) {
        for (int i = 0; i < 8; ++i) {
            crowd.push_back(std::make_unique<MetersPage>("127.0.0." + std::to_string(address)));
            ASSERT_EQ(crowd.back()->status_line, kOpened) << "page " << crowd.size();
        }
    }
    const MetersPage page("127.0.0.6");
    EXPECT_EQ(page.status_line, kOpened);

    auto ended = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const auto& p) { return p->closed_by_hub(); });
    };
    ASSERT_TRUE(ks::wait_until([&] { return ended() > 0; }, 30s)) << "no page of the four addresses gave way";
    EXPECT_EQ(ended(), 1);
    const size_t gave_way = static_cast<size_t>(
        std::find_if(crowd.begin(), crowd.end(), [](const auto& p) { return p->ended; }) - crowd.begin());
    const MetersPage again("127.0.0." + std::to_string(2 + gave_way / 8));
    EXPECT_EQ(again.status_line, "HTTP/1.1 503 Service Unavailable");
}

// A sender that a receiver plays stops for 1.5 s (SIGSTOP), past its first 30 s, so that its next
// register is far off; 0.7 s into the pause the stranger registers under its UUID with a port of
// its own. The receiver plays the sender again as soon as it runs (within 2 s of its SIGCONT), and
// the hub's file never names the stranger's address for it.
TEST(HubStrangerDuringAPause, TheReceiverPlaysTheSenderAgainAtOnce) {
    const ks::test::TimerLateness lateness;
    ks::test::TempDir dir;
    ks::test::ProgramFolder folder(dir);
    folder.identity("sender.stage", kStage);
    const std::string kListener = "2ece1e00-0000-4000-8000-00000000a004";
    folder.identity("receiver.desk", kListener);
    const std::string hub_bin = folder.program("ks_hub");
    const std::string sender_bin = folder.program("ks_sender");
    const std::string receiver_bin = folder.program("ks_receiver");
    UdpEndpoint stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok()) << "no 127.0.0.2 in this namespace";
    const nlohmann::json route = {{"receiver_uuid", kListener}, {"primary_sender_uuid", kStage}};
    ks::test::write_file(dir.file("hub.json"), nlohmann::json{{"version", 1}, {"routes", {route}}}.dump());
    const ProcessOptions opts = ks::test::on_virtual_devices(dir);
    Process hub(ks::test::hub_command(hub_bin, dir), opts);
    ASSERT_TRUE(hub.wait_for_text("Hub running.")) << hub.err();

    const std::string played = dir.file("played.f32");
    ProcessOptions receiver_opts = opts;
    receiver_opts.env[ks::kVirtualPlaybackFileEnv] = played;
    // A cushion for a loaded machine, as an operator gives a receiver there.
    constexpr auto kCushion = std::chrono::milliseconds(200);
    Process receiver({receiver_bin, "--hub", "127.0.0.1:4465", "--id", "desk", "--device", ks::kNullOutputName, "", "",
                      "", std::to_string(kCushion.count())},
                     receiver_opts);
    receiver.close_stdin();
    Process sender({sender_bin, "--hub", "127.0.0.1:4465", "--id", "stage", "--device", ks::kTestTone2Name, "4464"},
                   opts);
    const auto started = Clock::now();
    constexpr double kTone = ks::kTestToneFrequencies[0];
    constexpr size_t kWindow = 48000 / 50;  // 20 ms: whole periods of the tone
    double reference = 0;
    ASSERT_TRUE(ks::wait_until([&] {
        reference = ks::test::tone_amplitude(ks::test::last_played(played, 48000 / 5), 0, kTone);
        return reference > 0.4;
    }, 60s)) << reference << "\n" << receiver.err();
    std::this_thread::sleep_until(started + 32s);  // the sender registers every 30 s from now on

    sender.send_signal(SIGSTOP);
    const auto stopped = Clock::now();
    std::this_thread::sleep_until(stopped + 700ms);
    ks::KSHubRegisterBody forged;
    forged.uuid = kStage;
    forged.role = 0;
    forged.name = "forged";
    forged.node_port = 4999;
    const auto datagram = ks::encode_hub_register(forged);
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", kHubPort, to);
    stranger.sock.send_to(to, datagram.data(), datagram.size());
    std::this_thread::sleep_until(stopped + 1500ms);
    const size_t resumed_at = ks::test::frames_played(played);
    sender.send_signal(SIGCONT);
    const auto resumed = Clock::now();
    const ks::test::CoreWaits waits({receiver.pid(), sender.pid(), hub.pid()});

    // From 2 s after the sender runs again, for 2 s, every 20 ms holds it.
    const size_t from = resumed_at + 2 * 48000;
    const size_t count = 2 * 48000;
    ASSERT_TRUE(ks::wait_until([&] { return ks::test::frames_played(played) >= from + count; }, 60s));
    const std::string bytes = ks::test::read_file(played);
    size_t missing = 0, in_a_row = 0, most_in_a_row = 0;
    for (size_t w = from; w + kWindow <= from + count; w += kWindow) {
        std::vector<float> window(kWindow * 2);
        std::memcpy(window.data(), bytes.data() + w * 8, kWindow * 8);
        const bool heard = ks::test::tone_amplitude(window, 0, kTone) >= 0.5 * reference;
        in_a_row = heard ? 0 : in_a_row + 1;
        most_in_a_row = std::max(most_in_a_row, in_a_row);
        missing += heard ? 0 : 1;
    }
    // A receiver that plays the stranger's address in the sender's place lacks the sender until
    // its next register, 30 s away: every window.
    ks::test::expect_no_gap(lateness, resumed, std::chrono::milliseconds(most_in_a_row * 20), waits, kCushion, 1s,
                            "the longest run of windows of 20 ms without the sender, 2 to 4 s after it ran again (" +
                                std::to_string(missing) + " in all)\n" + hub.err());
    const std::string file = ks::test::read_file(dir.file("hub.json"));
    EXPECT_EQ(file.find("127.0.0.2"), std::string::npos) << file;

    sender.send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err();
    hub.send_signal(SIGTERM);
    EXPECT_EQ(hub.wait(), 0) << hub.err();
    EXPECT_EQ(ks::test::read_file(dir.file("hub.json")).find("127.0.0.2"), std::string::npos);
}

}  // namespace
