// ks_sender as a whole process: virtual test-tone input, a subscriber on loopback, a fake hub.
#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/audio_virtual.h"
#include "common/wire/byte_order.h"
#include "common/wire/stream_messages.h"
#include "common/wire/hub_messages.h"
#include "common/net/mdns_discovery.h"
#include "sender/subscriptions.h"
#include "tests/support/aac_check.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process.h"
#include "tests/support/recorded_take.h"
#include "tests/support/screen_frame.h"
#include "tests/support/temp_dir.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using test::Process;

// Subscribes to a sender input once every 500 ms and keeps every datagram it gets back.
class Subscriber {
public:
    // Listens on an ephemeral loopback port and sends its subscriptions from there, so the sender
    // answers to that port; the thread starts last, once sock_ and to_ are ready.
    explicit Subscriber(uint16_t sender_port) {
        EXPECT_TRUE(sock_.open_on("127.0.0.1", 0, false));
        // The checks below want every datagram in sequence: room for seconds of audio while this
        // thread waits for a core on a busy machine.
        sock_.grow_recv_buffer(8 << 20);
        // to_ is the sender's control port on loopback, where subscriptions are sent.
        make_ipv4_address("127.0.0.1", sender_port, to_);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is checked every loop, and recv_from waits at most 50 ms, so join returns soon after.
    ~Subscriber() {
        stop_ = true;
        thread_.join();
    }
    struct Datagram {
        KSPacketHeader h;
        std::vector<float> samples;
    };
    // Returns a copy made under the lock, so callers can read it while the thread keeps appending.
    std::vector<Datagram> audio() const {
        std::lock_guard<std::mutex> lock(mu_);
        return audio_;
    }
    // Drops what came before, so later checks see only datagrams that arrived after the call.
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        audio_.clear();
    }
    size_t acks() const {
        std::lock_guard<std::mutex> lock(mu_);
        return acks_;
    }
    std::string ack_name() const {
        std::lock_guard<std::mutex> lock(mu_);
        return ack_name_;
    }
    // Interleaved samples of every data packet received since the last clear.
    std::vector<float> samples() const {
        // Concatenates datagrams in arrival order; since sequences are checked as consecutive,
        // this is the stream's interleaved audio.
        std::vector<float> out;
        for (auto& d : audio()) out.insert(out.end(), d.samples.begin(), d.samples.end());
        return out;
    }
    size_t frames() const {
        size_t n = 0;
        // Sums the frames each header declares; keep-alive headers add 0.
        for (auto& d : audio()) n += d.h.frames;
        return n;
    }

private:
    void run() {
        // The subscribe request names this socket's port, and it is resent every 500 ms so that
        // the subscription is renewed.
        auto sub = encode_subscribe({sock_.local_port()});
        auto next = std::chrono::steady_clock::now();
        std::vector<uint8_t> buf(2048);
        while (!stop_) {
            if (std::chrono::steady_clock::now() >= next) {
                sock_.send_to(to_, sub.data(), sub.size());
                // next advances by a fixed step, not from now, so the cadence holds; after a
                // stall, requests go out on consecutive loops until next catches up.
                next += 500ms;
            }
            RecvResult r = sock_.recv_from(buf.data(), buf.size(), 50);
            // Timeouts and errors just loop again, so the stop flag and the resend time are
            // checked at least every 50 ms.
            if (r.status != RecvStatus::ok) continue;
            KSPacketHeader h;
            if (!read_packet_header(buf.data(), r.size, h)) continue;
            std::lock_guard<std::mutex> lock(mu_);
            if (h.type == uint8_t(KSPacketType::SUBSCRIBE_ACK)) {
                ++acks_;
                // The ack's name is the bytes after the first 36, up to the datagram's end.
                ack_name_.assign(reinterpret_cast<char*>(buf.data()) + 36, r.size - 36);
            } else if (h.type == uint8_t(KSPacketType::AUDIO)) {
                Datagram d{h, {}};
                // Samples from byte 36 on are read four bytes at a time as little-endian 32-bit
                // floats; a trailing partial sample is dropped.
                for (size_t i = 36; i + 4 <= r.size; i += 4) {
                    uint32_t bits = uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16 |
                                    uint32_t(buf[i + 3]) << 24;
                    float v;
                    std::memcpy(&v, &bits, 4);
                    d.samples.push_back(v);
                }
                audio_.push_back(std::move(d));
            }
        }
    }
    UdpSocket sock_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // mutable so the const readers above can lock it.
    mutable std::mutex mu_;
    std::vector<Datagram> audio_;
    size_t acks_ = 0;
    std::string ack_name_;
};

// The first bytes a client of the compressed stream gets within `timeout`.
std::string fetch_stream(uint16_t port, size_t want, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    make_ipv4_address("127.0.0.1", port, a);
    // Each recv waits at most one second, so the loop rechecks the deadline even while no bytes
    // arrive.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        // Reads until `want` bytes arrive, the deadline passes or the server closes; a timed-out
        // recv returns -1 and the loop just tries again.
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) got.append(buf, size_t(n));
        }
    }
    ::close(fd);
    // The raw response, status line and headers included; callers check the status and take the
    // body apart themselves.
    return got;
}

struct Tone {
    float peak = 0;
    double frequency = 0;
};

// Peak and frequency (from upward zero crossings) of one channel of interleaved samples.
Tone analyse(const std::vector<float>& s, int channels, int channel, double rate) {
    Tone t;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = channel; i < s.size(); i += channels) {
        t.peak = std::max(t.peak, std::fabs(s[i]));
        // The i >= channels check keeps the first frame, which has no predecessor, from being read
        // one frame early.
        if (i >= size_t(channels) && s[i - channels] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i / channels;
            last = i / channels;
            ++crossings;
        }
    }
    // Whole cycles between the first and last crossing divided by their span: 11 crossings at
    // frames 100 and 580 give 10 × 48000 / 480 = 1000 Hz; with fewer than two crossings it stays
    // 0.
    if (crossings > 1) t.frequency = (crossings - 1) * rate / double(last - first);
    return t;
}

class SenderProcess : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::string tag() const {
        // The test's name becomes the sender's --id, so each test's sender runs under its own id.
        return std::string("pt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::unique_ptr<Process> launch(std::vector<std::string> extra, bool pty = false,
                                    std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {test::bin_path("ks_sender"), "--id", tag()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Every launch runs on the virtual backend with HOME inside the temporary folder, whatever
        // env the caller passes.
        env["KS_AUDIO_BACKEND"] = "virtual";
        env["HOME"] = tmp.path();
        test::ProcessOptions o;
        o.env = env;
        o.pty = pty;
        return std::make_unique<Process>(argv, o);
    }
    // The control port from the ready line.
    static uint16_t ready_port(const Process& p) {
        EXPECT_TRUE(p.wait_for_text("[sender] ready: ", 30s)) << p.out() << p.err();
        std::string out = p.out();
        // The port is the number after " on :" that follows the ready line; 0 means no port was
        // found, which callers assert against.
        size_t at = out.find(" on :", out.find("[sender] ready: "));
        return at == std::string::npos ? 0 : uint16_t(std::stoi(out.substr(at + 5)));
    }
};

TEST_F(SenderProcess, StreamsTheTestToneObeysTheHubAndRecords) {
    test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    std::filesystem::create_directory(tmp.file("rec"));
    // Positional 4464 is the port; --record-root makes tmp/rec the folder record paths must lie
    // in.
    auto p = launch({"--hub", hub.address(), "--device", "Test Tone 2ch", "4464", "--record-root", tmp.file("rec")});
    uint16_t port = ready_port(*p);
    ASSERT_EQ(port, 4464);

    Subscriber sub(port);
    ASSERT_TRUE(test::wait_until([&] { return sub.frames() >= 48000; }, 30s));
    EXPECT_EQ(sub.ack_name(), kTestTone2Name);
    auto audio = sub.audio();
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0].h.channels, 2);
    EXPECT_EQ(audio[0].h.sample_rate, 48000u);
    // Consecutive sequence numbers show no datagram was lost or reordered over at least a second
    // of audio, which the 8 MiB receive buffer is there to allow.
    for (size_t i = 1; i < audio.size(); ++i) ASSERT_EQ(audio[i].h.sequence, audio[i - 1].h.sequence + 1);
    auto s = sub.samples();
    for (int ch = 0; ch < 2; ++ch) {
        // Each channel must carry its own test tone: peak within 0.01 and frequency within 1 %.
        Tone t = analyse(s, 2, ch, 48000);
        EXPECT_NEAR(t.peak, kTestTonePeaks[ch], 0.01) << ch;
        EXPECT_NEAR(t.frequency, kTestToneFrequencies[ch], kTestToneFrequencies[ch] * 0.01) << ch;
    }

    // Registered with its UUID and control port, reporting one device and two channel labels.
    ASSERT_TRUE(hub.wait_for(KSPacketType::HUB_REGISTER, 1));
    auto reg = hub.last_register();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->node_port, port);
    EXPECT_EQ(reg->role, uint8_t(KSRole::SENDER));
    const std::string uuid = reg->uuid;
    ASSERT_TRUE(hub.wait_until([&](auto&) {
        auto ch = hub.last_channels(uuid);
        auto st = hub.last_status(uuid);
        // Waits until the channel report lists both inputs and the status reports state 2.
        return ch && ch->inputs.size() == 2 && st && st->state == 2;
    }));
    EXPECT_EQ(hub.last_channels(uuid)->inputs[1].label, "R");
    EXPECT_EQ(hub.last_devices(uuid)->entries.at(0).name, kTestTone2Name);

    // Where FFmpeg is present the input also serves its compressed stream on port + 1000.
    if (p->out().find("/stream.aac") != std::string::npos) {
        EXPECT_TRUE(reg->aac_available);
        // Up to 40000 bytes or 30 s; the body is de-chunked before it is decoded.
        std::string stream = fetch_stream(port + 1000, 40000, 30s);
        EXPECT_EQ(stream.rfind("HTTP/1.1 200", 0), 0u) << stream.substr(0, 200);
        EXPECT_GT(stream.size(), 1000u);
        // What arrives decodes back to the test tone of each channel.
        const std::vector<float> pcm = test::decode_aac(test::dechunk_http_body(stream), 48000, 2);
        // The decoded tone is checked only where /usr/bin/ffmpeg can be executed, and with looser
        // limits than the raw stream, since AAC is lossy.
        if (::access("/usr/bin/ffmpeg", X_OK) == 0) {
            EXPECT_GT(pcm.size(), 48000u);
            for (int ch = 0; ch < 2; ++ch) {
                const test::ToneMeasure t = test::measure_tone(pcm, 2, ch, 48000, 4800);
                EXPECT_NEAR(t.peak, kTestTonePeaks[ch], 0.06) << ch;
                EXPECT_NEAR(t.frequency, kTestToneFrequencies[ch], kTestToneFrequencies[ch] * 0.02) << ch;
            }
        }
    }

    // Mute: only keep-alive headers arrive, and the status says so.
    KSHubControlBody mute{uuid, uint8_t(KSHubControlOp::SET_MUTE), 1, {}};
    ASSERT_TRUE(hub.push(encode_hub_control(mute), uuid));
    ASSERT_TRUE(hub.wait_until([&](auto&) { auto st = hub.last_status(uuid); return st && st->muted; }));
    // Audio sent before the mute may still wait in the socket's large buffer on a busy machine:
    // what the muted sender sends is what follows its first keep-alive.
    sub.clear();
    std::vector<Subscriber::Datagram> muted;
    ASSERT_TRUE(test::wait_until([&] {
        const auto a = sub.audio();
        // The first datagram with no frames marks where the muted sender's output begins;
        // everything from it on must be keep-alive only.
        const auto first = std::find_if(a.begin(), a.end(), [](const auto& d) { return d.h.frames == 0; });
        muted.assign(first, a.end());
        return muted.size() >= 3;
    }, 30s));
    for (auto& d : muted) {
        EXPECT_EQ(d.h.frames, 0);
        EXPECT_EQ(d.h.payload_len, 0);
    }

    // Unmute at half gain: the tone comes back at half its level.
    mute.value = 0;
    KSHubControlBody gain{uuid, uint8_t(KSHubControlOp::SET_GAIN), 0x2000, {}};
    ASSERT_TRUE(hub.push(encode_hub_control(gain), uuid));
    ASSERT_TRUE(hub.push(encode_hub_control(mute), uuid));
    ASSERT_TRUE(hub.wait_until([&](auto&) {
        auto st = hub.last_status(uuid);
        return st && !st->muted && st->gain == 0x2000;
    }));
    sub.clear();
    ASSERT_TRUE(test::wait_until([&] { return sub.frames() >= 24000; }, 30s));
    // 0x2000 halves the level: the received peak must be half the test tone's.
    EXPECT_NEAR(analyse(sub.samples(), 2, 0, 48000).peak, kTestTonePeaks[0] / 2, 0.01);
    // Meters stay unscaled.
    EXPECT_TRUE(hub.wait_until([&](auto&) {
        // The status peak is on a 32767 scale; back to 0–1 it must still match the full test tone,
        // since the meter reads before the gain.
        double peak = hub.last_status(uuid)->peak_l / 32767.0;
        return std::fabs(peak - kTestTonePeaks[0]) < 0.01;
    }));

    // Record the whole input and channel 2 alone.
    const std::string whole = tmp.file("rec/session/all.wav"), right = tmp.file("rec/session/right.wav");
    auto record = [&](uint8_t op, uint16_t channel, const std::string& path) {
        KSHubRecordBody r;
        r.target = uuid;
        r.op = op;
        r.channel = channel;
        // The same JSON for both commands except the path; the stops reuse it, so each stop names
        // the file its start opened.
        r.json = R"({"node":"x","path":")" + path + R"(","session":"S1","tap":""})";
        ASSERT_TRUE(hub.push(encode_hub_record(r), uuid));
    };
    record(1, 0, whole);
    // Channel 2 records the right channel alone to a mono file, while channel 0 records the whole
    // input.
    record(1, 2, right);
    ASSERT_TRUE(test::wait_until([&] {
        auto st = hub.last_status(uuid);
        return test::file_exists(whole) && test::file_exists(right);
    }, 30s));
    size_t start_blocks = hub.last_status(uuid)->packets_rx;
    // The stops wait until packets_rx has grown by more than 50 beyond its value at start, so both
    // files hold audio.
    ASSERT_TRUE(hub.wait_until([&](auto&) { return hub.last_status(uuid)->packets_rx > start_blocks + 50; }));
    record(2, 0, whole);
    record(2, 2, right);
    // take_completed waits for each file's sidecar to be finished, not just for the file to exist.
    ASSERT_TRUE(test::wait_until([&] { return test::take_completed(whole) && test::take_completed(right); }, 30s));
    std::string sidecar = test::read_file(right + ".json");
    EXPECT_NE(sidecar.find("\"ch2\""), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("S1"), std::string::npos) << sidecar;

    // sox reads both files: stereo and mono, 48 kHz, float.
    auto soxi = [&](const std::string& arg, const std::string& file) {
        std::string out = tmp.file("soxi.txt");
        // soxi's answer is written to a file and read back, since std::system returns only the
        // exit status.
        std::string cmd = "soxi " + arg + " '" + file + "' > '" + out + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
        return test::read_file(out);
    };
    EXPECT_EQ(soxi("-c", whole), "2\n");
    EXPECT_EQ(soxi("-c", right), "1\n");
    EXPECT_EQ(soxi("-r", right), "48000\n");
    EXPECT_GT(std::stol(soxi("-s", right)), 0);

    p->send_signal(SIGTERM);
    auto status = p->wait(30s);
    ASSERT_TRUE(status);
    // SIGTERM ends the sender cleanly: exit status 0 and its closing line.
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p->out().find("Sender stopped."), std::string::npos);
}

TEST_F(SenderProcess, FindsTheHubByMdns) {
    test::FakeHub hub;
    mdns::advertise_hub(hub.port(), "test-hub");
    // The sender browses once, for 800 ms, as it starts: it starts once the advertisement answers
    // (the advertiser's thread opens its socket on its own time, later still on a busy machine).
    ASSERT_TRUE(test::wait_until([] { return !mdns::browse_hub(200).empty(); }, 30s));
    // No --hub is given, so the hub can come only from mDNS; the output must say it was found that
    // way.
    auto p = launch({"--device", "0"});
    ASSERT_NE(ready_port(*p), 0);
    EXPECT_NE(p->out().find(hub.address() + "  (via mDNS)"), std::string::npos) << p->out();
    EXPECT_TRUE(hub.wait_for(KSPacketType::HUB_REGISTER, 1));
    p->send_signal(SIGTERM);
    auto status = p->wait(30s);
    // Stopped only after the sender has exited, so it cannot lose the hub while the test still
    // runs.
    mdns::stop_advertising();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(SenderProcess, QuitsOnQOnATerminal) {
    // pty=true gives the sender a terminal, where a single q on standard input makes it quit with
    // status 0.
    auto p = launch({"--hub="}, true);
    ASSERT_NE(ready_port(*p), 0);
    ASSERT_TRUE(p->wait_for_text("q = quit", 30s));
    p->write_stdin("q");
    auto status = p->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// On a terminal the status screen keeps the banner in view above the inputs: where each input's
// stream is (the ports it bound, the AAC address), the recording folders.
TEST_F(SenderProcess, TheStatusScreenKeepsTheBannerInView) {
    auto p = launch({"--hub=", "--device", "Test Tone 2ch", "4464"}, true);
    std::string frame;
    ASSERT_TRUE(p->wait_for_output([&](const std::string& out) {
        // Keeps only the last full screen redraw, so the checks read what the terminal shows now,
        // not earlier frames.
        frame = test::last_screen_frame(out);
        return frame.find("q = quit") != std::string::npos;
    }, 30s)) << p->out() << p->err();
    EXPECT_NE(frame.find("Kestrune Sender v1.4.4+412  |  buffer 20ms  |  "), std::string::npos) << frame;
    EXPECT_NE(frame.find("  Recordings  : "), std::string::npos) << frame;
    EXPECT_NE(frame.find(std::string("  UDP stream  : 127.0.0.1:4464  ") + kTestTone2Name + "\n"), std::string::npos)
        << frame;
    if (p->out().find("/stream.aac") != std::string::npos) {
        EXPECT_NE(frame.find("  AAC stream  : http://127.0.0.1:5464/stream.aac\n"), std::string::npos) << frame;
    }
    // Below it, the input's live line.
    EXPECT_NE(frame.find(std::string("  ") + kTestTone2Name, frame.find("  UDP stream  : ")), std::string::npos) << frame;
    p->write_stdin("q");
    EXPECT_EQ(p->wait(30s), std::optional<int>(0));
}

TEST_F(SenderProcess, CommandLineErrorsAndExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"--bogus"}, 2, "ks_sender: unknown option '--bogus' (try --help)\n"},
        {{"--hub"}, 2, "ks_sender: missing value for --hub (try --help)\n"},
        {{"-v"}, 0, "ks_sender 1.4.4+412\n"},
        {{"--help"}, 0, "Usage: ks_sender [options] [port] [sample_rate] [channels] [buffer_ms]\nValid options:\n"},
        {{"--hub=", "--device", "nothing-like-this"}, 1,
         "[sender] --device 'nothing-like-this' matched no input (skipped)\nNo matching input devices; nothing to do.\n"},
        {{"--hub=", "--device", "pick"}, 0, "(cancelled)"},
        {{"abc"}, 2, "ks_sender: port 'abc' is not a number from 1 to 65535\n"},
        {{"70000"}, 2, "ks_sender: port '70000' is not a number from 1 to 65535\n"},
        {{"--hub", "127.0.0.1:abc"}, 2, "ks_sender: --hub '127.0.0.1:abc': port 'abc' is not a number from 1 to 65535\n"},
    };
    for (auto& c : cases) {
        auto p = launch(c.args);
        // With standard input closed, the "pick" device prompt reads end of input and cancels with
        // status 0.
        p->close_stdin();
        auto status = p->wait(30s);
        ASSERT_TRUE(status) << c.args[0];
        EXPECT_EQ(*status, c.status) << c.args[0];
        // Some texts go to standard output and some to standard error, so both are searched
        // together.
        EXPECT_NE((p->out() + p->err()).find(c.text), std::string::npos) << p->out() << p->err();
    }
}

// Arguments that the sender uses otherwise than given are said on standard error, with what is used.
TEST_F(SenderProcess, ArgumentsUsedOtherwiseThanGivenAreSaid) {
    // The positional arguments after the port are sample rate, channels and buffer_ms; all three
    // differ from what is used, and each is reported on standard error.
    auto p = launch({"--hub=", "--device", "Test Tone 2ch", "4464", "44100", "8", "1000"});
    ASSERT_NE(ready_port(*p), 0);
    EXPECT_NE(p->out().find("|  buffer 200ms  |"), std::string::npos) << p->out();
    const std::string err = p->err();
    for (const char* line : {"[sender] buffer_ms 1000 is outside 2 to 200: using 200\n",
                             "[sender] Test Tone 2ch: 8 channels asked for; the device has 2, so 2 are sent\n",
                             "[sender] Test Tone 2ch: sample rate 44100 asked for; the device runs at 48000, so "
                             "48000 is sent\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST_F(SenderProcess, TwoInputsTakeTheirOwnPortRanges) {
    auto blocker = std::make_unique<UdpSocket>();
    // The first input moves on to 5001; the second input's range starts 100 above the given port,
    // at 5100.
    ASSERT_TRUE(blocker->open(5000, false));  // the first input moves on to 5001
    auto p = launch({"5000"});
    ASSERT_TRUE(p->wait_for_output([](const std::string& s) {
        size_t a = s.find("[sender] ready: ");
        return a != std::string::npos && s.find("[sender] ready: ", a + 1) != std::string::npos;
    }, 30s)) << p->out() << p->err();
    EXPECT_NE(p->out().find(std::string("[sender] ready: ") + kTestTone2Name + " on :5001"), std::string::npos) << p->out();
    EXPECT_NE(p->out().find(std::string("[sender] ready: ") + kTestTone8Name + " on :5100"), std::string::npos) << p->out();
    // The banner shows the ports each input actually bound, not the ones it first tried.
    // Addresses another machine could use: this one's own (on a loopback-only machine, 127.0.0.1).
    EXPECT_NE(p->out().find(std::string("  UDP stream  : 127.0.0.1:5001  ") + kTestTone2Name), std::string::npos)
        << p->out();
    EXPECT_NE(p->out().find(std::string("  UDP stream  : 127.0.0.1:5100  ") + kTestTone8Name), std::string::npos)
        << p->out();
    // No line may show the port first tried, or "localhost" in place of an address.
    EXPECT_EQ(p->out().find(":5000"), std::string::npos) << p->out();
    EXPECT_EQ(p->out().find("localhost"), std::string::npos) << p->out();
    if (p->out().find("/stream.aac") != std::string::npos) {
        // The AAC port is the bound UDP port plus 1000, 6001 here, not one derived from the 5000
        // asked for.
        EXPECT_NE(p->out().find("  AAC stream  : http://127.0.0.1:6001/stream.aac\n"), std::string::npos) << p->out();
        // Eight channels have no preview: said once, as a fact, not as an error.
        EXPECT_NE(p->out().find("  AAC stream  : none: no AAC preview for 8 channels (1 to 7 have one)\n"),
                  std::string::npos) << p->out();
        EXPECT_EQ(p->err().find("AAC"), std::string::npos) << p->err();
    }
    // No hub given and none found by mDNS: the default, said so.
    EXPECT_NE(p->out().find("127.0.0.1:4465  (default; pass --hub <ip> for a LAN hub)"), std::string::npos)
        << p->out();
    Subscriber sub(5100);
    ASSERT_TRUE(test::wait_until([&] { return sub.frames() >= 4800; }, 30s));
    // The subscriber on 5100 gets the eight-channel input and its name in the ack.
    EXPECT_EQ(sub.audio()[0].h.channels, 8);
    EXPECT_EQ(sub.ack_name(), kTestTone8Name);
    // SIGINT ends the sender with status 0, as SIGTERM does.
    p->send_signal(SIGINT);
    auto status = p->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(SenderProcess, NoInputDeviceTellsHowToUseTheVirtualOnes) {
    // ALSA with a configuration that defines no device at all: a machine without a sound card.
    test::write_file(tmp.file("asound.conf"), "");
    test::ProcessOptions o;
    o.env = {{"KS_AUDIO_BACKEND", "alsa"}, {"ALSA_CONFIG_PATH", tmp.file("asound.conf")}, {"HOME", tmp.path()}};
    // Built directly rather than through launch(), which would force the virtual backend; an empty
    // ALSA configuration leaves no devices, so the sender exits with 1 and suggests the virtual
    // backend.
    Process p({test::bin_path("ks_sender"), "--id", tag(), "--hub="}, o);
    EXPECT_EQ(p.wait(30s), std::optional<int>(1));
    EXPECT_NE(p.err().find("No input devices found.\n  No sound card? KS_AUDIO_BACKEND=virtual runs on a test-tone "
                           "input and a null output (KS_AUDIO_BACKEND=both adds them to ALSA's devices).\n"),
              std::string::npos)
        << p.err();
}

}  // namespace
}  // namespace ks
