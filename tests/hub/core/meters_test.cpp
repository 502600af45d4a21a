// The live-meters path: frame texts, the board of latest readings, and the whole way from a
// node's UDP report through the control loop and the meters thread to browser sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/tcp_listener.h"
#include "common/wire/uuid_text.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/meter_board.h"
#include "hub/meter_frames.h"
#include "hub/ws_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_endpoint.h"
#include "tests/support/ws_frames.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Writes compact output, keeps non-ASCII as raw bytes, and replaces invalid UTF-8 instead of
// throwing, so reference frames exist even for the malformed uuids and labels below. nlohmann
// objects sort their keys, which fixes the key order the direct writers must match.
std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The frames as the JSON library writes them, to hold the direct writer to.
std::string reference_status(const std::string& uuid, uint16_t l, uint16_t r) {
    return dumped({{"pl", ks::level_from_wire(l)}, {"pr", ks::level_from_wire(r)}, {"u", uuid}});
}

// Source uuids are written as text converted from their packed form.
std::string reference_sources(const ks::KSHubSourcesBody& b) {
    json list = json::array();
    for (const auto& e : b.entries)
        list.push_back({{"pl", ks::level_from_wire(e.peak_l)},
                        {"pr", ks::level_from_wire(e.peak_r)},
                        {"u", ks::uuid_text_from_packed(e.source_uuid)}});
    return dumped({{"s", list}, {"u", b.uuid}});
}

std::string reference_channels(const ks::KSHubChannelsBody& b) {
    json list = json::array();
    for (const auto& e : b.inputs)
        list.push_back({{"idx", static_cast<unsigned>(e.index & 0xFF)}, {"lbl", e.label}, {"p", ks::level_from_wire(e.level)}});
    return dumped({{"c", list}, {"u", b.uuid}});
}

// The texts of the whole frames at the front of `stream`; an unfinished one stays there.
std::vector<std::string> split_frames(std::string& stream) {
    std::vector<std::string> out;
    ks::test::each_ws_text_frame(stream, [&](unsigned char opcode_byte, std::string_view text) {
        EXPECT_EQ(opcode_byte, 0x81);
        out.emplace_back(text);
    });
    return out;
}

const std::string kNode = "aaaaaaaa-0000-4000-8000-000000000001";

TEST(MeterFrames, SameTextAsTheJsonLibrary) {
    // The levels cover zero, small values, the 32767 edge and values above it, so rounding and any
    // clamping in level_from_wire are compared at their boundaries.
    const std::vector<uint16_t> levels = {0, 1, 3, 7, 33, 327, 10000, 16384, 32766, 32767, 40000, 65535};
    // The uuids include a quote and a backslash, control characters, a truncated UTF-8 sequence
    // and valid multibyte text, holding the writer's escaping and replacement to the library's.
    const std::vector<std::string> uuids = {kNode, "", "we\"ird\\", std::string("ctl\x01\n", 5), "bad\xC3", "\xC3\xA4\xE2\x82\xAC"};
    for (uint16_t l : levels)
        for (const auto& u : uuids) {
            ks::KSHubStatusBody st;
            st.uuid = u;
            st.peak_l = l;
            // Mirroring the right peak makes both channels sweep the range; for example, a left of
            // 1 pairs with a right of 65534.
            st.peak_r = static_cast<uint16_t>(65535 - l);
            EXPECT_EQ(ks::status_meter_frame(st), reference_status(u, l, st.peak_r)) << l << " " << u;
        }

    ks::KSHubSourcesBody so;
    so.uuid = kNode;
    // An empty report must still produce a frame, with an empty list.
    EXPECT_EQ(ks::sources_meter_frame(so), reference_sources(so)) << "empty report";
    for (uint16_t l : levels) {
        ks::KSHubSourcesBody::Entry e;
        // The last four uuid digits come from the level. For example, 40000 % 9000 = 4000, plus
        // 1000 gives 5000. Since the sum always lies between 1000 and 9999, the suffix always has
        // four digits.
        e.source_uuid = ks::pack_uuid("0123abcd-ef01-4567-89ab-cdef0123" + std::to_string(1000 + l % 9000).substr(0, 4));
        e.peak_l = l;
        e.peak_r = static_cast<uint16_t>(l / 2);
        so.entries.push_back(e);
    }
    EXPECT_EQ(ks::sources_meter_frame(so), reference_sources(so));

    ks::KSHubChannelsBody ch;
    // A uuid ending in a byte that is never valid UTF-8 must come out replaced exactly as the
    // library writes it.
    ch.uuid = "bad\xFF";
    EXPECT_EQ(ks::channels_meter_frame(ch), reference_channels(ch)) << "no inputs";
    const std::vector<std::string> labels = {"", "L", "In12", "\xC3\xA4", "ab\xC3", "\"\\", std::string("\t\0", 2)};
    uint16_t index = 0;
    // Channel indexes step by 150, so later ones exceed a byte (the third gets 300) and exercise
    // the masking in reference_channels.
    for (const auto& label : labels) ch.inputs.push_back({levels[index % levels.size()], static_cast<uint16_t>(index * 150), label}), ++index;
    // The reference lists inputs only, so adding an output must not change the frame text.
    ch.outputs.push_back({0, 0, "out"});
    EXPECT_EQ(ks::channels_meter_frame(ch), reference_channels(ch));
}

// take_frames appends whole frames to the stream and returns their count. Every frame must be
// complete, and the count must match what was split off.
std::vector<std::string> taken_texts(ks::MeterBoard& board) {
    std::string stream;
    const size_t count = board.take_frames(stream);
    auto texts = split_frames(stream);
    EXPECT_EQ(texts.size(), count);
    EXPECT_TRUE(stream.empty());
    return texts;
}

ks::KSHubStatusBody status_of(const std::string& uuid, uint16_t l, uint16_t r = 0) {
    ks::KSHubStatusBody st;
    st.uuid = uuid;
    st.peak_l = l;
    st.peak_r = r;
    return st;
}

// kNode reported first, so its status (the newer reading, 2) and its sources come before other's
// status and channels. A second take returns nothing, and a later change yields only the changed
// frame.
TEST(MeterBoard, NewestReadingPerNodeAndKindInTheOrderNodesFirstReported) {
    const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
    ks::MeterBoard board;
    board.set_wanted(true);
    board.put_status(status_of(kNode, 1));
    board.put_status(status_of(other, 5));
    board.put_status(status_of(kNode, 2));
    ks::KSHubSourcesBody so;
    so.uuid = kNode;
    board.put_sources(so);
    ks::KSHubChannelsBody ch;
    ch.uuid = other;
    ch.inputs = {{32767, 0, "L"}};
    board.put_channels(ch);

    EXPECT_EQ(taken_texts(board), (std::vector<std::string>{reference_status(kNode, 2, 0), reference_sources(so),
                                                            reference_status(other, 5, 0), reference_channels(ch)}));
    EXPECT_TRUE(taken_texts(board).empty()) << "nothing changed since";

    board.put_status(status_of(other, 9));
    EXPECT_EQ(taken_texts(board), (std::vector<std::string>{reference_status(other, 9, 0)}));
}

// A node whose readings stop is shown at zero once, a second after its last reading, however
// many other nodes go on reporting; a node that reports again is shown as it reports.
TEST(MeterBoard, ANodeWhoseReadingsStopIsShownOnceAtZero) {
    const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
    ks::MeterBoard board;
    board.set_wanted(true);
    board.put_status(status_of(kNode, 30000, 20000));
    ks::KSHubSourcesBody so;
    so.uuid = kNode;
    ks::KSHubSourcesBody::Entry source;
    source.source_uuid = ks::pack_uuid(other);
    source.peak_l = 16000;
    source.peak_r = 8000;
    so.entries = {source};
    board.put_sources(so);
    ks::KSHubChannelsBody ch;
    ch.uuid = kNode;
    ch.inputs = {{32767, 0, "L"}};
    board.put_channels(ch);
    EXPECT_EQ(taken_texts(board).size(), 3u);

    ks::KSHubSourcesBody silent_sources = so;
    silent_sources.entries[0].peak_l = silent_sources.entries[0].peak_r = 0;
    ks::KSHubChannelsBody silent_channels = ch;
    silent_channels.inputs[0].level = 0;
    const std::vector<std::string> at_zero = {reference_status(kNode, 0, 0), reference_sources(silent_sources),
                                              reference_channels(silent_channels)};
    // Each pass refreshes only the other node, so its status always leads the taken texts;
    // anything after it can only be kNode's frames shown at zero.
    std::vector<uint32_t> passes_with_frames;
    // Running three times kSilentPasses lets the zero frames appear and then checks that they are
    // never repeated.
    for (uint32_t pass = 1; pass <= 3 * ks::MeterBoard::kSilentPasses; ++pass) {
        board.put_status(status_of(other, 5));
        std::vector<std::string> texts = taken_texts(board);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), reference_status(other, 5, 0));
        texts.erase(texts.begin());
        if (texts.empty()) continue;
        passes_with_frames.push_back(pass);
        EXPECT_EQ(texts, at_zero) << "pass " << pass;
    }
    // The zero frames must come exactly once, no sooner than kSilentPasses passes and at most
    // eight passes later.
    ASSERT_EQ(passes_with_frames.size(), 1u);
    EXPECT_GE(passes_with_frames[0], ks::MeterBoard::kSilentPasses);
    EXPECT_LE(passes_with_frames[0], ks::MeterBoard::kSilentPasses + 8) << "within 200 ms of its second";

    // A new reading from the silent node goes out as reported rather than staying at zero.
    board.put_status(status_of(kNode, 7));
    EXPECT_EQ(taken_texts(board), (std::vector<std::string>{reference_status(kNode, 7, 0)}));
}

// A reading put while nothing is wanted is not kept, and turning wanted off drops what was held,
// so only readings put after set_wanted(true) come out.
TEST(MeterBoard, KeepsNothingWhileNoBrowserWantsIt) {
    ks::MeterBoard board;
    board.put_status(status_of(kNode, 1));
    board.set_wanted(true);
    EXPECT_TRUE(taken_texts(board).empty());

    board.put_status(status_of(kNode, 2));
    board.set_wanted(false);
    board.put_status(status_of(kNode, 3));
    board.set_wanted(true);
    EXPECT_TRUE(taken_texts(board).empty()) << "readings from before the browsers came back are stale";
}

// With no browser attached, publish_meters turns wanted off without taking frames. The reading put
// before it stays on the board; the one put after is dropped.
TEST(MeterBoard, PublishWithoutBrowsersBuildsNothing) {
    ks::MeterBoard board;
    ks::WsHub ws;
    board.set_wanted(true);
    board.put_status(status_of(kNode, 1));
    ks::publish_meters(board, ws);
    EXPECT_FALSE(board.wanted());
    board.put_status(status_of(kNode, 2));
    EXPECT_EQ(taken_texts(board), (std::vector<std::string>{reference_status(kNode, 1, 0)}))
        << "the pass took nothing from the board, and the later report was not kept";
}

// A browser's end of a TCP connection on loopback; the hub's end is handed to the WsHub.
struct Browser {
    int sock = -1;
    int hub_end = -1;
    // A small receive buffer lets the browser's side fill quickly when it never reads, which is
    // how the stalled browser in MetersThread is made.
    explicit Browser(int receive_buffer = 0) {
        // The listener lives only long enough to accept this one connection; bound_port gives the
        // port it got, since it was opened on port 0.
        const int listener = ks::open_tcp_listener(0, "127.0.0.1", 1, "test: ", false);
        EXPECT_GE(listener, 0);
        sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to{};
        ks::make_ipv4_address("127.0.0.1", ks::bound_port(listener, 0), to);
        EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        hub_end = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(hub_end, 0);
        ::close(listener);
    }
    // hub_end is not closed here; the tests hand it to the WsHub.
    ~Browser() { ::close(sock); }
};

// Reads a browser's frames on a thread of its own and keeps the newest text per node.
class Reader {
public:
    explicit Reader(int sock) : sock_(sock), thread_([this] { run(); }) {}
    // Shutting down the read side wakes a recv blocked in run, which then returns 0 and ends the
    // loop; only then can join return.
    ~Reader() {
        stop_ = true;
        ::shutdown(sock_, SHUT_RD);
        thread_.join();
    }
    size_t frames() const { return count_.load(); }
    std::map<std::string, json> latest_status() const {
        std::lock_guard<std::mutex> lock(mu_);
        return status_;
    }
    std::set<std::string> nodes() const {
        std::lock_guard<std::mutex> lock(mu_);
        return nodes_;
    }

private:
    // Bytes accumulate in stream, so a frame split across recv calls is parsed once it is
    // complete. Frames without pl (sources, channels) only add their node to nodes_, while status
    // frames replace that node's entry in status_.
    void run() {
        std::string stream;
        char buf[65536];
        while (!stop_) {
            const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
            if (n <= 0) break;
            stream.append(buf, static_cast<size_t>(n));
            for (const auto& text : split_frames(stream)) {
                const json j = json::parse(text);
                std::lock_guard<std::mutex> lock(mu_);
                nodes_.insert(j["u"].get<std::string>());
                if (j.contains("pl")) status_[j["u"].get<std::string>()] = j;
                // count_ counts frames of every kind and is atomic, so frames() reads it without
                // the mutex.
                ++count_;
            }
        }
    }
    int sock_;
    mutable std::mutex mu_;
    std::map<std::string, json> status_;
    std::set<std::string> nodes_;
    std::atomic<size_t> count_{0};
    std::atomic<bool> stop_{false};
    // Declared last, because members are built in declaration order and run() must not start
    // before the other members exist.
    std::thread thread_;
};

// A hub's control loop and meters thread on a real UDP socket.
struct RunningHub {
    ks::test::TempDir dir;
    ks::UdpSocket sock;
    ks::HubInventory inventory;
    ks::HubConfig config;
    ks::HubHA ha{"00000000-0000-4000-8000-000000000000"};
    ks::WsHub ws;
    // Takes references to members declared above it, which member order constructs first.
    ks::ControlLoop loop{sock, inventory, config, ha, ws};
    std::atomic<bool> running{true};
    // Declared last, so everything the threads use exists before they start.
    std::thread control, meters;

    RunningHub() {
        EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false));
        config.load(dir.file("kestrune_hub.json"));
        // The config is loaded from a path in a fresh temporary directory before either thread
        // starts.
        control = std::thread([this] { ks::run_control_loop(loop, running); });
        meters = std::thread([this] { ks::run_meters_loop(loop.meters, ws, running); });
    }
    ~RunningHub() {
        // Both threads watch running. They are joined before ws.stop, so neither uses the WsHub
        // after it stops.
        running = false;
        control.join();
        meters.join();
        ws.stop();
    }
    sockaddr_in addr() const {
        sockaddr_in a{};
        ks::make_ipv4_address("127.0.0.1", sock.local_port(), a);
        return a;
    }
};

std::string node_uuid(int i) {
    char buf[40];
    // The index is zero-padded into the last twelve digits; for example, 7 gives ...000000000007,
    // so each index yields a distinct uuid.
    std::snprintf(buf, sizeof buf, "bbbbbbbb-0000-4000-8000-%012d", i);
    return buf;
}

void send_datagram(ks::test::UdpEndpoint& from, const sockaddr_in& to, const std::vector<uint8_t>& d) {
    // A failed ASSERT in a void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(from.sock.send_to(to, d.data(), d.size()));
}

// One sender's status and eight-channel report.
void report(ks::test::UdpEndpoint& node, const sockaddr_in& hub, int i, uint16_t level) {
    // The status carries level on both sides, and the channel report gives all eight inputs that
    // same level.
    send_datagram(node, hub, ks::encode_hub_status(status_of(node_uuid(i), level, level)));
    ks::KSHubChannelsBody ch;
    ch.uuid = node_uuid(i);
    for (uint16_t k = 0; k < 8; ++k) ch.inputs.push_back({level, k, "In" + std::to_string(k + 1)});
    send_datagram(node, hub, ks::encode_hub_channels(ch));
}

// The reading browser must get frames while the stalled one, whose small buffer fills, is
// detached; afterwards all fifty nodes must reach the reader at their newest level.
TEST(MetersThread, FramesReachTheReaderWhileAStalledBrowserIsDropped) {
    RunningHub hub;
    Browser reading, stalled(4096);
    ASSERT_TRUE(hub.ws.attach("meters", reading.hub_end, "127.0.0.1"));
    ASSERT_TRUE(hub.ws.attach("meters", stalled.hub_end, "127.0.0.1"));
    Reader reader(reading.sock);
    ks::test::UdpEndpoint node;
    constexpr int kNodes = 50;
    // The hub shows the reports of the nodes it knows.
    for (int i = 0; i < kNodes; ++i) {
        ks::KSHubRegisterBody reg;
        reg.uuid = node_uuid(i);
        send_datagram(node, hub.addr(), ks::encode_hub_register(reg));
    }
    // Reporting starts only once the last registration is visible in the inventory.
    ASSERT_TRUE(ks::test::wait_until([&] { return hub.inventory.find(node_uuid(kNodes - 1), nullptr); }));

    // Reports keep coming until the browser that never reads has been let go.
    uint16_t level = 1;
    const bool dropped = ks::test::wait_until([&] {
        for (int i = 0; i < kNodes; ++i) report(node, hub.addr(), i, level);
        // The level cycles from 1 to 32767 and back to 1 (32767 % 32767 + 1 = 1), never 0, so each
        // round is a change the board will send.
        level = static_cast<uint16_t>(level % 32767 + 1);
        std::this_thread::sleep_for(10ms);  // pacing the load, not waiting for a result
        // The stalled browser has been dropped once only one meters socket remains.
        return hub.ws.size("meters") == 1;
    }, 60s);
    ASSERT_TRUE(dropped) << "the stalled browser was never dropped";
    EXPECT_GE(reader.frames(), static_cast<size_t>(kNodes)) << "the reading browser got frames meanwhile";

    // The reader keeps getting every node's newest level.
    const uint16_t final_level = 32767;
    // Reports are resent on each try until the reader holds a status for all fifty nodes and each
    // shows pl 1.0, the value 32767 appears as.
    EXPECT_TRUE(ks::test::wait_until([&] {
        for (int i = 0; i < kNodes; ++i) report(node, hub.addr(), i, final_level);
        auto status = reader.latest_status();
        if (status.size() != static_cast<size_t>(kNodes)) return false;
        for (const auto& [uuid, frame] : status)
            if (frame["pl"].get<double>() != 1.0) return false;
        return true;
    }));
}

TEST(MetersThread, ReportsFromBeforeAnyBrowserAreNotSent) {
    RunningHub hub;
    ks::test::UdpEndpoint node;
    // This status arrives while no browser wants meters, so the board must not keep it.
    send_datagram(node, hub.addr(), ks::encode_hub_status(status_of(node_uuid(1), 100)));
    ks::KSHubRegisterBody reg;
    reg.uuid = node_uuid(2);
    send_datagram(node, hub.addr(), ks::encode_hub_register(reg));
    ASSERT_TRUE(ks::test::wait_until([&] { return hub.inventory.find(node_uuid(2), nullptr); }));  // both handled
    // With no browser attached yet, the meters board must not be wanted.
    EXPECT_FALSE(hub.loop.meters.wanted());

    Browser browser;
    ASSERT_TRUE(hub.ws.attach("meters", browser.hub_end, "127.0.0.1"));
    Reader reader(browser.sock);
    // Node 2's status is resent until the reader sees it, which proves frames flow; only then does
    // the absence of node 1 show anything.
    ASSERT_TRUE(ks::test::wait_until([&] {
        send_datagram(node, hub.addr(), ks::encode_hub_status(status_of(node_uuid(2), 200)));
        std::this_thread::sleep_for(5ms);  // pacing the reports, not waiting for a result
        return reader.nodes().count(node_uuid(2)) == 1;
    }));
    EXPECT_EQ(reader.nodes().count(node_uuid(1)), 0u) << "a report from before the browser came was kept";
}

}  // namespace
