// CPU of one sender input with its compressed stream, with and without a client listening: the
// capture routine runs in real time (one 480-frame stereo block every 10 ms) for three seconds,
// and the process's CPU time over that wall time is reported as cpu_percent. The encoder thread
// and, with a listener, the client's connection thread on loopback are part of the process.
//
// Run (loopback up in a namespace of its own): bash tests/netns_run.sh build-test/bin/bench_sender_aac_stream
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio/ffmpeg_loader.h"
#include "audio/http_aac_server.h"
#include "sender/sender_state.h"

namespace {

// Hands each captured block on to the stream server, so the sender's capture routine drives the
// encoder through its aac_tap.
class StreamTap final : public ks::Pcm16Tap {
public:
    explicit StreamTap(ks::HttpAacServer& server) : server_(server) {}
    void feed_pcm(const int16_t* interleaved, uint32_t frames) override { server_.feed_pcm(interleaved, frames); }

private:
    // A reference: the server must outlive the tap, which holds in the benchmark because the
    // server is declared first.
    ks::HttpAacServer& server_;
};

// Reads "/stream.aac" until told to stop.
class Listener {
public:
    explicit Listener(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        }
        // The 50 ms poll timeout bounds how long the destructor waits for the thread to notice
        // quit_; recv returning 0 or an error ends the loop early.
        thread_ = std::thread([this] {
            char buf[8192];
            while (!quit_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) break;
            }
        });
    }
    ~Listener() {
        quit_ = true;
        // Joined before the socket is closed, so the thread never polls or reads a closed
        // descriptor.
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// CPU time of every thread in the process, which is how the encoder and client threads enter
// cpu_percent.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SenderWithAacStream(benchmark::State& state) {
    const bool listening = state.range(0) != 0;
    std::string error;
    if (!ks::ffmpeg::ffmpeg_load("", &error)) {
        state.SkipWithError(("FFmpeg libraries not found: " + error).c_str());
        return;
    }
    constexpr int kChannels = 2, kFrames = 480;
    ks::HttpAacServer server;
    // Port 0 is passed; the client later connects to whatever server.port() reports.
    if (!server.start(0, 48000, kChannels, "127.0.0.1")) {
        state.SkipWithError("the stream server did not start");
        return;
    }
    StreamTap tap(server);
    ks::SenderState st;
    ks::SenderMeter meter;
    st.meter = &meter;
    st.set_channels(kChannels);
    st.aac_tap.store(&tap);

    std::unique_ptr<Listener> listener;
    if (listening) {
        listener = std::make_unique<Listener>(server.port());
        // Waits up to 5 s, in 1 ms steps, for the server to count the client, and skips rather
        // than measure a run in which nobody listens.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.listener_count() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (server.listener_count() == 0) {
            state.SkipWithError("no client could connect on loopback (is the loopback interface up?)");
            return;
        }
    }
    std::vector<float> block(static_cast<size_t>(kFrames) * kChannels);
    size_t phase = 0;

    const double cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    auto next = wall_start;
    for (auto _ : state) {
        for (size_t i = 0; i < block.size(); ++i, ++phase)
            block[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(phase / kChannels) / 48000.0f);
        ks::process_captured(st, block.data(), static_cast<int>(block.size()));
        // Deadlines step 10 ms from wall_start rather than from the end of the work, so processing
        // time adds no drift; a late block makes sleep_until return at once.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    // Can exceed 100 when several threads run at once; for example, 0.06 s of CPU over 3 s of wall
    // time gives 2.
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.aac_tap.store(nullptr);
    listener.reset();
    server.stop();
}

// 300 iterations of 10 ms give the three seconds of real time, once without and once with a
// listener.
BENCHMARK(BM_SenderWithAacStream)
    ->ArgName("listener")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
