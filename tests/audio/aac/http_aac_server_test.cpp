/*
 * Tests ks::HttpAacServer, which serves one live AAC stream over HTTP as a chunked body of ADTS
 * frames, and its per-client ClientQueue. Clients are plain loopback sockets: StreamClient reads
 * on its own thread into a buffer, and helpers split off the answer head, undo the chunked framing
 * and count ADTS frames. feed_tones pushes PCM through feed_pcm and, after each quarter second,
 * waits until a pacing client has caught up, so fed audio is not dropped. Cases cover decoding the
 * tones back, encoding only while a listener is attached, joining mid-stream, request parsing, the
 * client limit, stop, a stalled client, start failures and the request deadline.
 */
#include "audio/http_aac_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio/ffmpeg_loader.h"
#include "tests/audio/aac/aac_test_util.h"

namespace {

using namespace std::chrono_literals;
using ks::test::wait_until;

// The whole head of a stream answer, compared byte for byte: chunked, not cached, closed at the
// end, and open to any origin.
const std::string k200 =
    "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-cache, no-store\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kGet = "GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void load_ffmpeg() {
    std::string error;
    ASSERT_TRUE(ks::ffmpeg::ffmpeg_load("", &error)) << error;
}

// A blocking loopback connection; `rcvbuf` > 0 shrinks its receive buffer first.
int connect_to(uint16_t port, int rcvbuf = 0) {
    // The receive buffer is set before connect so that the small size applies to the connection
    // from its start.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes (bounded wait).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 30s) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Polls in 100 ms steps so the deadline is checked even when nothing arrives; a recv of 0
    // means the server closed, and what came is returned.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "connection still open after the time limit";
    return all;
}

// The answer head as the server sent it, through its blank line (bounded wait). Reads a byte at a
// time so that nothing after the head is taken.
std::string read_head(int fd) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Stops at the blank line, at end of stream or at the deadline; a head cut short then fails
    // the caller's comparison.
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) break;
        head.push_back(c);
    }
    return head;
}

// Where the body starts in `raw`, or npos before the whole head is there.
size_t body_start(const std::string& raw) {
    // npos stays npos; otherwise gives the index just past the blank line.
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? end : end + 4;
}

// The payload of a chunked body; `last` tells whether the final zero-length chunk was there.
// Stops at an incomplete chunk.
std::vector<uint8_t> dechunk(const std::string& body, bool* last = nullptr) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    if (last) *last = false;
    for (;;) {
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        // Each chunk is a hex length line, the data and CRLF; a length of 0 ends the body.
        size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (len == 0) {
            // last is true only when the zero chunk is followed by the empty trailer line and
            // nothing else: "0\r\n\r\n" at the very end.
            if (last) *last = body.compare(eol, 4, "\r\n\r\n") == 0 && eol + 4 == body.size();
            break;
        }
        // A chunk not yet fully received ends the walk, so a client read mid-transfer gives a
        // prefix of the payload.
        if (body.size() < eol + 2 + len + 2) break;
        EXPECT_EQ(body.compare(eol + 2 + len, 2, "\r\n"), 0);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(eol + 2),
                   body.begin() + static_cast<std::ptrdiff_t>(eol + 2 + len));
        pos = eol + 2 + len + 2;
    }
    return out;
}

// A client that reads its stream continuously on a thread of its own.
class StreamClient {
public:
    // The constructor connects and sends the request before starting the reader thread, which
    // stops on close, on error, or within one 50 ms poll of quit_ being set.
    explicit StreamClient(uint16_t port) : fd_(connect_to(port)) {
        send_text(fd_, kGet);
        thread_ = std::thread([this] {
            char buf[8192];
            while (!quit_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                // A recv of 0 or an error ends the loop; closed_ then reports that the connection
                // ended.
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mu_);
                data_.append(buf, static_cast<size_t>(n));
            }
            closed_ = true;
        });
    }
    // The socket is closed only after join, so the thread never reads a closed descriptor.
    ~StreamClient() {
        quit_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Returns a copy under the lock, since the reader thread keeps appending.
    std::string raw() const {
        std::lock_guard<std::mutex> lock(mu_);
        return data_;
    }
    bool closed() const { return closed_; }
    // Re-parses everything received on every call, so payload and frames need no state of their
    // own.
    std::vector<uint8_t> payload(bool* last = nullptr) const {
        std::string all = raw();
        size_t body = body_start(all);
        if (body == std::string::npos) return {};
        return dechunk(all.substr(body), last);
    }
    // Whole ADTS frames received so far.
    size_t frames() const {
        auto bytes = payload();
        return ks::test::adts_frame_offsets(bytes).size();
    }

private:
    int fd_;
    std::thread thread_;
    // Atomic because the test thread sets quit_ and reads closed_ while the reader runs.
    std::atomic<bool> quit_{false}, closed_{false};
    mutable std::mutex mu_;
    std::string data_;
};

// Feeds `seconds` of test tones (one frequency and level per channel) in blocks of 480 frames,
// once the server encodes for its listeners; after every quarter of a second waits until `pace`
// has received the ADTS frames of (nearly) everything fed since `pace` had `pace_start` frames,
// so the server's one-second ring never overflows.
void feed_tones(ks::HttpAacServer& server, uint32_t rate, size_t seconds, const StreamClient* pace,
                const std::vector<double>& freqs = {1000, 2500}, const std::vector<double>& amps = {0.5, 0.25},
                size_t pace_start = 0) {
    // Waits until a listener exists and the encoder is running; audio fed before then is not
    // encoded.
    ASSERT_TRUE(wait_until([&] { return server.listener_count() > 0 && server.encoding(); })) << "no listener";
    // step is a quarter second of frames: 12000 at 48000 Hz.
    const size_t channels = freqs.size(), block = 480, step = rate / 4, total = rate * seconds;
    auto pcm = ks::test::make_tones(rate, freqs, amps, total);
    for (size_t from = 0; from < total; from += step) {
        size_t to = std::min(total, from + step);
        for (size_t at = from; at < to; at += block) {
            server.feed_pcm(pcm.data() + at * channels, static_cast<uint32_t>(std::min(block, to - at)));
        }
        // After `to` frames fed, the pacing client must have at least to/1024 - 3 frames beyond
        // pace_start. The slack of 3 covers the partial frame and the encoder's look-ahead; for
        // example, after 12000 frames, 11 - 3 = 8. Pacing starts once to/1024 exceeds 3.
        if (pace != nullptr && to / 1024 > 3) {
            size_t expected = pace_start + to / 1024 - 3;
            ASSERT_TRUE(wait_until([&] { return pace->frames() >= expected; }, 60s))
                << "after " << to << " frames: " << pace->frames() << " ADTS frames of " << expected;
        }
    }
}

TEST(ClientQueue, KeepsTheNewest128Chunks) {
    // 130 one-byte chunks valued 0 to 129 go into a queue of 128, so the two oldest, 0 and 1, are
    // dropped and the first pop returns 2.
    ks::ClientQueue q;
    std::atomic<bool> running{true};
    for (int i = 0; i < 130; ++i) q.push(std::make_shared<const std::vector<uint8_t>>(1, static_cast<uint8_t>(i)));
    EXPECT_EQ(q.size(), 128u);
    EXPECT_EQ(q.dropped(), 2u);
    auto first = q.pop(running);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 2);
    // pop gives nothing when running is false, after request_stop, and on an empty queue once its
    // wait ends.
    running = false;
    EXPECT_FALSE(q.pop(running)) << "a stopped server gets nothing";
    running = true;
    q.request_stop();
    EXPECT_FALSE(q.pop(running));
    ks::ClientQueue empty;
    EXPECT_FALSE(empty.pop(running)) << "returns after its wait";
}

TEST(HttpAacServer, StreamOverLoopbackDecodesToTheTones) {
    load_ffmpeg();
    ks::HttpAacServer server;
    // Port 0 lets the system choose a free port; port() then reports it.
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    ASSERT_NE(server.port(), 0);
    StreamClient client(server.port());
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 1; }));
    // Waits for the answer head before feeding, so everything fed afterwards is body.
    ASSERT_TRUE(wait_until([&] { return body_start(client.raw()) != std::string::npos; })) << "no answer head";
    feed_tones(server, 48000, 3, &client);
    // stop ends the stream, so the client's thread sees the close.
    server.stop();
    ASSERT_TRUE(wait_until([&] { return client.closed(); }));

    std::string raw = client.raw();
    ASSERT_NE(body_start(raw), std::string::npos);
    EXPECT_EQ(raw.substr(0, body_start(raw)), k200);
    bool last = false;
    auto adts = client.payload(&last);
    EXPECT_TRUE(last) << "the stream ends with the last chunk";
    auto frames = ks::test::adts_frame_offsets(adts);
    // Three seconds are 140 whole frames of 1024; up to 3 may be held back.
    ASSERT_GE(frames.size(), 3u * 48000 / 1024 - 3);

    auto decoded = ks::test::decode_adts(adts);
    ASSERT_GE(decoded.size(), 2u * 48000 * 2);
    // Measures from half a second to one and a half, away from the start and end of the stream.
    auto left = ks::test::measure(decoded, 2, 0, 48000, 24000, 48000);
    auto right = ks::test::measure(decoded, 2, 1, 48000, 24000, 48000);
    EXPECT_NEAR(left.frequency, 1000, 2);
    EXPECT_NEAR(right.frequency, 2500, 2);
    EXPECT_NEAR(20 * std::log10(left.rms / (0.5 / std::sqrt(2.0))), 0, 0.5);
    EXPECT_NEAR(20 * std::log10(right.rms / (0.25 / std::sqrt(2.0))), 0, 0.5);
    EXPECT_GT(left.purity, 0.98);
    EXPECT_GT(right.purity, 0.98);
}

TEST(HttpAacServer, EncodesOnlyWhileAClientListens) {
    load_ffmpeg();
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    std::vector<int16_t> silence(480 * 2);
    // Audio keeps coming; without a listener nothing is encoded.
    auto feed_until = [&](auto done) {
        return wait_until([&] {
            server.feed_pcm(silence.data(), 480);
            return done();
        });
    };
    EXPECT_TRUE(feed_until([&] { return !server.encoding(); }));
    {
        // A request that is not for the stream does not count.
        int other = connect_to(server.port());
        send_text(other, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(read_to_end(other), k404);
        ::close(other);
        EXPECT_FALSE(server.encoding());
        StreamClient client(server.port());
        EXPECT_TRUE(feed_until([&] { return server.listener_count() == 1 && server.encoding(); }));
        // Leaving the block destroys client and closes its socket; the server notices this on a
        // later send, which the continued feeding supplies.
        EXPECT_TRUE(feed_until([&] { return client.frames() >= 5; })) << "the listener gets the stream";
    }
    EXPECT_TRUE(feed_until([&] { return server.listener_count() == 0 && !server.encoding(); }))
        << "the encoder stops with the last listener";
    // The next listener's stream starts with a new encoder: it decodes from its first byte.
    StreamClient again(server.port());
    feed_tones(server, 48000, 2, &again);
    server.stop();
    ASSERT_TRUE(wait_until([&] { return again.closed(); }));
    auto decoded = ks::test::decode_adts(again.payload());
    ASSERT_GE(decoded.size(), 48000u * 2);
    auto left = ks::test::measure(decoded, 2, 0, 48000, 4800, 48000);
    EXPECT_NEAR(left.frequency, 1000, 2);
    EXPECT_NEAR(20 * std::log10(left.rms / (0.5 / std::sqrt(2.0))), 0, 0.5);
}

class HttpAacServerChannels : public testing::TestWithParam<uint8_t> {};

// A client that joins a running stream of more than two channels gets every channel back at its
// frequency and level.
TEST_P(HttpAacServerChannels, ClientJoiningMidStreamDecodesEveryChannel) {
    load_ffmpeg();
    const uint8_t channels = GetParam();
    const std::vector<double> all_freqs{1000, 2500, 700, 1900, 1300, 3100, 550};
    const std::vector<double> all_amps{0.5, 0.25, 0.4, 0.3, 0.45, 0.2, 0.35};
    const std::vector<double> freqs(all_freqs.begin(), all_freqs.begin() + channels);
    const std::vector<double> amps(all_amps.begin(), all_amps.begin() + channels);
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 48000, channels, "127.0.0.1"));
    StreamClient first(server.port());
    // One second for the first client alone; then late joins and both receive three more seconds.
    feed_tones(server, 48000, 1, &first, freqs, amps);
    StreamClient late(server.port());
    ASSERT_TRUE(wait_until([&] { return server.listener_count() == 2; }));
    const size_t first_had = first.frames();
    // first_had is passed as the pacing base, since first already holds the frames of the first
    // second.
    feed_tones(server, 48000, 3, &first, freqs, amps, first_had);
    // 140 frames for three seconds, less 6 of slack for where late joined the running stream.
    ASSERT_TRUE(wait_until([&] { return late.frames() >= 3 * 48000 / 1024 - 6; }));
    server.stop();
    ASSERT_TRUE(wait_until([&] { return late.closed(); }));

    const std::vector<uint8_t> joined = late.payload();
    const std::string info = ks::test::probe_stream(joined);
    EXPECT_NE(info.find("channels=" + std::to_string(channels)), std::string::npos) << info;
    const std::vector<float> decoded = ks::test::decode_adts(joined);  // fails on any error ffmpeg reports
    ASSERT_GE(decoded.size(), 2u * 48000 * channels);
    for (size_t c = 0; c < channels; ++c) {
        auto m = ks::test::measure(decoded, channels, c, 48000, 24000, 48000);
        EXPECT_NEAR(m.frequency, freqs[c], 2) << "channel " << c;
        EXPECT_NEAR(20 * std::log10(m.rms / (amps[c] / std::sqrt(2.0))), 0, 1.0) << "channel " << c;
        EXPECT_GT(m.purity, 0.98) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HttpAacServerChannels, testing::Values(uint8_t{3}, uint8_t{6}, uint8_t{7}),
                         [](const auto& info) { return std::to_string(int{info.param}) + "ch"; });

// The request head is read as every HTTP server of the system reads it: the stream is "GET
// /stream.aac" (a query string aside), and a head HTTP says to refuse is refused.
TEST(HttpAacServer, RequestHeadIsReadAsHttpSays) {
    load_ffmpeg();
    ks::HttpAacServer server;
    // An empty bind address still accepts loopback connections.
    ASSERT_TRUE(server.start(0, 48000, 2, ""));
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // for 200 the whole head; else the status line, or the whole answer
    };
    // Builds a stream GET from the given header lines and adds the blank line that ends the head.
    auto get = [](const std::string& lines) { return "GET /stream.aac HTTP/1.1\r\n" + lines + "\r\n"; };
    // The path must be exactly /stream.aac, optionally with a query. 70000 header bytes exceed the
    // head limit before any blank line is sent. Host is required, a folded line or a NUL is
    // refused, and an Origin on the same machine is served while a foreign one is forbidden.
    const std::vector<Case> cases = {
        {"query string", "GET /stream.aac?t=1 HTTP/1.1\r\nHost: h\r\n\r\n", k200},
        {"letters after the path", "GET /stream.aacxyz HTTP/1.1\r\nHost: h\r\n\r\n", k404},
        {"other path", "GET /other HTTP/1.1\r\nHost: h\r\n\r\n", k404},
        {"other method", "POST /stream.aac HTTP/1.1\r\nHost: h\r\n\r\n", k404},
        {"the path inside another request line", "XGET /stream.aac HTTP/1.1\r\nHost: h\r\n\r\n", k404},
        {"a head beyond the limit", "GET /stream.aac HTTP/1.1\r\nX: " + std::string(70000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"no Host", get(""), "HTTP/1.1 400 Bad Request"},
        {"a folded header line", get("Host: h\r\nX-A: 1\r\n more\r\n"), "HTTP/1.1 400 Bad Request"},
        {"NUL in a value", get("Host: h\r\nX-A: a" + std::string(1, '\0') + "\r\n"), "HTTP/1.1 400 Bad Request"},
        {"HTTP/9.9", "GET /stream.aac HTTP/9.9\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"page of the same machine", get("Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:4466\r\n"), k200},
        {"page of a foreign site", get("Host: 127.0.0.1\r\norigin: https://example.com\r\n"), k403},
    };
    for (const Case& c : cases) {
        int fd = connect_to(server.port());
        send_text(fd, c.request);
        // A 200 answer never ends, so only its head is read. Answers written as a bare status line
        // are compared on their first line; the others are compared whole.
        if (c.answer == k200) {
            EXPECT_EQ(read_head(fd), k200) << c.name;
        } else if (c.answer.find("\r\n") == std::string::npos) {
            const std::string answer = read_to_end(fd);
            EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.answer) << c.name;
        } else {
            EXPECT_EQ(read_to_end(fd), c.answer) << c.name;
        }
        ::close(fd);
    }
}

TEST(HttpAacServer, ThirtyThirdClientGets503UntilOneLeaves) {
    load_ffmpeg();
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 44100, 1, "127.0.0.1"));
    std::vector<int> fds;
    // 32 listeners fill the server; the 33rd connection gets 503 without even sending a request.
    for (int i = 0; i < 32; ++i) {
        fds.push_back(connect_to(server.port()));
        send_text(fds.back(), kGet);
    }
    for (int fd : fds) EXPECT_EQ(read_head(fd), k200);
    EXPECT_EQ(server.client_count(), 32u);

    int extra = connect_to(server.port());
    EXPECT_EQ(read_to_end(extra), k503);
    ::close(extra);

    ::close(fds.back());
    fds.pop_back();
    // The leaving client is noticed at its next send: give it something to send.
    std::vector<int16_t> silence(4096);
    // Keeps feeding until the closed socket is noticed; the freed place then takes a new request.
    ASSERT_TRUE(wait_until([&] {
        server.feed_pcm(silence.data(), 1024);
        return server.client_count() == 31;
    }));
    int again = connect_to(server.port());
    send_text(again, kGet);
    EXPECT_EQ(read_head(again), k200);
    ::close(again);
    for (int fd : fds) ::close(fd);
}

TEST(HttpAacServer, StopEndsEveryStreamWithTheLastChunk) {
    load_ffmpeg();
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    std::vector<std::unique_ptr<StreamClient>> clients;
    // Three listeners; only the first paces the feed, while the others read on their own threads.
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<StreamClient>(server.port()));
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 3; }));
    for (auto& c : clients) ASSERT_TRUE(wait_until([&] { return body_start(c->raw()) != std::string::npos; }));
    feed_tones(server, 48000, 1, clients[0].get());
    // Also one connection still in its request head.
    int pending = connect_to(server.port());

    // stop runs on another thread so that a hang shows up as a failed wait instead of blocking the
    // test.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
    stopper.join();
    for (auto& c : clients) {
        ASSERT_TRUE(wait_until([&] { return c->closed(); }));
        std::string raw = c->raw();
        ASSERT_GE(raw.size(), 5u);
        // Each stream ends with the zero-length chunk and its empty trailer line.
        EXPECT_EQ(raw.substr(raw.size() - 5), "0\r\n\r\n");
        bool last = false;
        EXPECT_FALSE(ks::test::adts_frame_offsets(c->payload(&last)).empty());
        EXPECT_TRUE(last);
    }
    // The connection still in its request head is closed with no answer at all.
    EXPECT_EQ(read_to_end(pending), "");
    ::close(pending);
    EXPECT_EQ(server.client_count(), 0u);
    EXPECT_FALSE(server.running());
    // After stop, port reads 0 and feeding does nothing; the same object can then be started
    // again.
    EXPECT_EQ(server.port(), 0);
    std::vector<int16_t> pcm(2048);
    server.feed_pcm(pcm.data(), 1024);  // harmless once stopped

    // And it starts again.
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    StreamClient next(server.port());
    EXPECT_TRUE(wait_until([&] { return body_start(next.raw()) != std::string::npos; }));
}

TEST(HttpAacServer, StalledClientSlowsNeitherFeedNorOthers) {
    load_ffmpeg();
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    // Asks for the stream and never reads: its buffers fill after a few seconds of audio.
    int stalled = connect_to(server.port(), 4096);
    send_text(stalled, kGet);
    StreamClient good(server.port());
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 2; }));

    // 40 s of stream is far more than the stalled connection's buffers and its queue hold, so a
    // feed that waited for it would stop making progress here.
    feed_tones(server, 48000, 40, &good);
    // Bytes waiting unread on the stalled socket: some arrived, but fewer than the 40 * 16000
    // bound.
    int queued = 0;
    ::ioctl(stalled, FIONREAD, &queued);
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 40 * 16000) << "the stalled client cannot have taken the whole stream";
    // A socket that takes nothing for 10 s is dropped; the reading one stays.
    EXPECT_TRUE(wait_until([&] { return server.client_count() == 1; }, 60s));
    EXPECT_FALSE(good.closed());

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    EXPECT_TRUE(wait_until([&] { return stopped.load(); })) << "stop must not wait for the stalled client";
    stopper.join();
    ::close(stalled);
    bool last = false;
    auto frames = ks::test::adts_frame_offsets(good.payload(&last));
    // good paced the whole feed: 40 s are 1875 frames of 1024, less the 3 that may be held back.
    EXPECT_GE(frames.size(), 40u * 48000 / 1024 - 3);
}

TEST(HttpAacServer, StartFailuresAndBindAddresses) {
    load_ffmpeg();
    struct Case {
        uint32_t rate;
        std::string bind;
        std::string message;
    };
    // Bind addresses are taken as numeric text only, so "localhost" fails as an invalid IP; an
    // unsupported rate fails with the encoder's message.
    const std::vector<Case> cases = {
        {48000, "300.1.1.1", "AAC HTTP invalid bind IP: 300.1.1.1\n"},
        {48000, "localhost", "AAC HTTP invalid bind IP: localhost\n"},
        {50000, "", "AAC encoder: unsupported sample rate 50000 Hz (must be one of 7350..96000)\n"},
    };
    for (const Case& c : cases) {
        ks::HttpAacServer server;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.start(0, c.rate, 2, c.bind));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(server.running());
    }

    for (std::string all : {"", "0.0.0.0"}) {
        ks::HttpAacServer server;
        ASSERT_TRUE(server.start(0, 48000, 2, all));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.start(0, 48000, 2, all)) << "already running";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        int fd = connect_to(server.port());
        send_text(fd, kGet);
        EXPECT_EQ(read_head(fd), k200);
        ::close(fd);

        ks::HttpAacServer second;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(second.start(server.port(), 48000, 2, "127.0.0.1"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "AAC HTTP bind failed on port " + std::to_string(server.port()) + "\n");
    }
}

TEST(HttpAacServer, SilentConnectionIsClosedAfterTheRequestDeadline) {
    load_ffmpeg();
    ks::HttpAacServer server;
    ASSERT_TRUE(server.start(0, 48000, 2, "127.0.0.1"));
    int fd = connect_to(server.port());
    // Half a request head; the server closes the connection at its deadline without sending
    // anything, within the 60 s read limit.
    send_text(fd, "GET /stream.aac HTTP/1.1\r\n");  // and never the rest
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 1; }));
    EXPECT_EQ(read_to_end(fd, 60s), "");
    EXPECT_TRUE(wait_until([&] { return server.client_count() == 0; }));
    ::close(fd);
}

}  // namespace
