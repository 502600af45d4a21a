// Cost of the receiver's render call per 20 ms block (48000 Hz stereo mix) for 1 to 64 sources,
// with sources at the mix rate and with sources that need rate conversion (44100 Hz), and a check
// that a steady render allocates nothing (every operator new in this program is counted).
//
// Counters: cpu_ms_per_s = CPU milliseconds the render needs per second of audio;
// p999_block_ms = 99.9th percentile of one block's render time; allocs_per_render = heap
// allocations per render call after warm-up (must be 0).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "receiver/mix_engine.h"
#include "tests/support/allocation_counter/allocation_counter.h"

namespace {

constexpr uint32_t kMixRate = 48000;
constexpr uint32_t kBlockFrames = 960;  // 20 ms

struct Bench {
    ks::SourceTable table;
    ks::StreamStats stats;
    ks::MixEngine engine;
    std::vector<ks::Source*> sources;
    std::vector<float> block;  // one block of source audio
    std::vector<float> out;
    uint32_t source_rate;
    uint32_t source_frames_per_block;

    Bench(int count, bool resample) : source_rate(resample ? 44100 : kMixRate) {
        engine.configure(kMixRate, 2);
        source_frames_per_block = static_cast<uint32_t>(uint64_t(kBlockFrames) * source_rate / kMixRate);
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<ks::Source>();
            s->channels = 2;
            s->sample_rate = source_rate;
            s->resample = resample;
            s->ring = std::make_unique<ks::SourceRing>(ks::source_ring_bytes(2, source_rate, 50), 8);
            s->pan = static_cast<uint16_t>(0x1000 * (i % 16));
            s->gain = 0x3000;
            ks::KSPackedUuid u{};
            u[0] = static_cast<uint8_t>(i);
            sources.push_back(s.get());
            table.sources.emplace(u, std::move(s));
        }
        block.resize(size_t(source_frames_per_block + 2) * 2);
        for (size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
        out.resize(kBlockFrames * 2);
    }

    // What the receive thread does between two blocks: one block of audio into every ring.
    void feed() {
        for (ks::Source* s : sources) {
            s->ring->write(reinterpret_cast<const uint8_t*>(block.data()), source_frames_per_block * 8);
        }
    }

    void render() {
        engine.render(out.data(), kBlockFrames, table, stats, 0x4000, false);
        benchmark::DoNotOptimize(out.data());
    }
};

void BM_RenderBlock(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (int i = 0; i < 8; ++i) {
        b.feed();
        b.render();
    }
    std::vector<double> times;
    times.reserve(1 << 16);
    for (auto _ : state) {
        b.feed();
        auto t0 = std::chrono::steady_clock::now();
        b.render();
        auto t1 = std::chrono::steady_clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        times.push_back(s * 1000.0);
    }
    if (times.empty()) return;
    double sum = 0;
    for (double t : times) sum += t;
    const double mean_ms = sum / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    const size_t idx = std::min(times.size() - 1, static_cast<size_t>(static_cast<double>(times.size()) * 0.999));
    state.counters["cpu_ms_per_s"] = mean_ms * (1000.0 / 20.0);
    state.counters["p999_block_ms"] = times[idx];
    state.SetLabel(state.range(1) ? "44100 -> 48000 Hz" : "48000 Hz");
}
BENCHMARK(BM_RenderBlock)
    ->ArgsProduct({{1, 8, 32, 64}, {0, 1}})
    ->ArgNames({"sources", "resample"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RenderAllocations(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (int i = 0; i < 8; ++i) {
        b.feed();
        b.render();
    }
    uint64_t renders = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        b.feed();
        ks::test::AllocationCount count;
        b.render();
        allocations += count.value();
        ++renders;
    }
    state.counters["allocs_per_render"] =
        renders ? static_cast<double>(allocations) / static_cast<double>(renders) : 0.0;
    if (allocations != 0) state.SkipWithError("the render call allocated in steady state");
}
BENCHMARK(BM_RenderAllocations)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"sources", "resample"});

}  // namespace

BENCHMARK_MAIN();
