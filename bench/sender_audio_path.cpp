// Throughput of the capture thread's per-block routine: 480-frame blocks with 2 or 8 channels
// sent to 1 or 10 listeners on loopback.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sender/sender_state.h"

namespace {

void BM_ProcessCaptured(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int listener_count = static_cast<int>(state.range(1));
    const int frames = 480;

    ks::SenderState st;
    ks::SenderMeter meter;
    st.meter = &meter;
    st.set_channels(static_cast<uint8_t>(channels));
    st.audio_sock.open_on("127.0.0.1", 0, false);
    std::vector<std::unique_ptr<ks::UdpSocket>> listeners;
    for (int i = 0; i < listener_count; ++i) {
        auto s = std::make_unique<ks::UdpSocket>();
        s->open_on("127.0.0.1", 0, false);
        sockaddr_in a{};
        ks::make_ipv4_address("127.0.0.1", s->local_port(), a);
        st.listeners.subscribe(a, ks::steady_now_ms() + 3600 * 1000);
        listeners.push_back(std::move(s));
    }
    std::vector<float> block(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    st.gain_q14 = 0x3000;

    for (auto _ : state) {
        ks::process_captured(st, block.data(), static_cast<int>(block.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["samples_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(block.size()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ProcessCaptured)->ArgNames({"channels", "listeners"})->Args({2, 1})->Args({2, 10})->Args({8, 1})->Args({8, 10});

}  // namespace

BENCHMARK_MAIN();
