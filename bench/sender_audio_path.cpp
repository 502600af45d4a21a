// Throughput of the capture thread's per-block routine: 480-frame blocks with 2 or 8 channels
// sent to 1 or 10 listeners on loopback; with "recording", the whole input and channel 1 are
// recorded too (files in a temporary folder, removed afterwards). Counters: allocs_per_block and
// locks_per_block, what the capture thread allocates and the mutexes it locks per block: no
// allocation, and one lock (the listener table's copy), with or without recordings, whose feed
// takes none.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sender/sender_instance.h"
#include "sender/sender_state.h"
#include "tests/support/allocation_counter/allocation_counter.h"
#include "tests/support/allocation_counter/lock_counter.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_ProcessCaptured(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int listener_count = static_cast<int>(state.range(1));
    const bool recording = state.range(2) != 0;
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
    ks::test::TempDir folder;  // removed with what was recorded into it
    const ks::RecordRoots roots = ks::RecordRoots::open({folder.path()}, nullptr);
    if (recording) {
        for (int slot : {ks::kWholeInputSlot, 0}) {
            ks::RecorderConfig config;
            config.path = "slot" + std::to_string(slot) + ".wav";
            config.sample_rate = 48000;
            config.channels = static_cast<uint8_t>(slot == ks::kWholeInputSlot ? channels : 1);
            config.roots = &roots;
            ks::sender_start_recording(st, slot, config);
        }
    }
    std::vector<float> block(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    st.gain_q14 = 0x3000;

    uint64_t blocks = 0, allocations = 0, locks = 0;
    for (auto _ : state) {
        ks::test::AllocationCount allocation_count(ks::test::AllocationCount::Threads::this_one);
        ks::test::LockCount lock_count;
        ks::process_captured(st, block.data(), static_cast<int>(block.size()));
        allocations += allocation_count.value();
        locks += lock_count.value();
        ++blocks;
        benchmark::ClobberMemory();
    }
    for (int slot = 0; slot < ks::kRecorderSlots; ++slot) ks::sender_stop_recording(st, slot);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["samples_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(block.size()),
                           benchmark::Counter::kIsRate);
    state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(blocks);
    state.counters["locks_per_block"] = static_cast<double>(locks) / static_cast<double>(blocks);
    if (allocations != 0) state.SkipWithError("the capture thread allocated");
}

// 5000 blocks each (50 s of audio), so the recordings stay small.
BENCHMARK(BM_ProcessCaptured)
    ->ArgNames({"channels", "listeners", "recording"})
    ->ArgsProduct({{2, 8}, {1, 10}, {0, 1}})
    ->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
