// Cost of the receiver's render call per 20 ms block (48000 Hz stereo mix):
// - BM_RenderBlock: 1 to 64 dry sources, at the mix rate and resampled from 44100 Hz;
// - BM_RenderWithChains: 8, 32 and 64 sources, each through a typical 6-node effect chain (gate,
//   EQ, compressor, de-esser, gain, limiter), as a fraction of real time on one core;
// - BM_RenderAllocations: heap allocations per render call after warm-up (must be 0; every
//   operator new in this program is counted), also while a backlog builds up in every ring and
//   the render drops it;
// - BM_RenderWhileRecording: the same with the whole mix, output channel 0 and (with chains) one
//   effect node's output recorded; the render feeds the recorders' rings without a lock, so
//   allocs_per_render and locks_per_render (mutex locks the render thread takes) must be 0. The
//   files go to a temporary folder, removed afterwards; 3000 renders each (60 s of audio).
// - BM_RenderWhileControlling: 32 sources with chains, first quiet, then while another thread
//   swaps chains, adds and removes sources and applies hub controls as fast as it can; the
//   render never waits for it, so the busy 99.9th percentile should stay within 2x the quiet one.
//   The render runs as the playback devices run it: on a thread of its own that asks for
//   SCHED_FIFO, one block every 10 ms (twice real time).
//
// Counters: cpu_ms_per_s = CPU milliseconds (the rendering thread's own CPU time, so a loaded
// machine does not count) the render needs per second of audio; realtime_fraction = the same as
// a fraction of one core; p50_block_us / p999_block_us = percentiles of one block's render time
// on the wall clock; allocs_per_render.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "common/base/flush_to_zero.h"
#include "common/wire/hub_messages.h"
#include "receiver/receiver_mix.h"
#include "tests/support/allocation_counter/allocation_counter.h"
#include "tests/support/allocation_counter/lock_counter.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kMixRate = 48000;
constexpr uint32_t kBlockFrames = 960;  // 20 ms
constexpr double kBlockMs = 20.0;
const std::string kUuid = "11111111-2222-4333-8444-555555555555";

ks::KSPackedUuid packed(int i) {
    ks::KSPackedUuid u{};
    u[0] = static_cast<uint8_t>(i);
    u[1] = static_cast<uint8_t>(i >> 8);
    return u;
}

// A vocal-style chain; `variant` moves parameters only (the node states carry over).
std::string typical_chain(int variant) {
    const double v = variant % 7;
    return R"([{"node_id":"gate","type":"noise_gate","threshold_db":)" + std::to_string(-50 - v) +
           R"(},{"node_id":"eq","type":"parametric_eq","bands":[{"type":"high_pass","frequency":80},)"
           R"({"type":"peak","frequency":)" + std::to_string(2500 + 100 * v) +
           R"(,"gain_db":3,"q":1}]},{"node_id":"comp","type":"compressor","threshold_db":)" +
           std::to_string(-18 - v) +
           R"(,"ratio":3},{"node_id":"ess","type":"de_esser"},{"node_id":"trim","type":"gain","gain_db":)" +
           std::to_string(-1 - 0.1 * v) + R"(},{"node_id":"lim","type":"hard_limiter","lookahead_ms":2}])";
}

// The same nodes in another order: a new layout, so every state starts afresh.
std::string reordered_chain() {
    return R"([{"node_id":"eq","type":"parametric_eq"},{"node_id":"gate","type":"noise_gate"},)"
           R"({"node_id":"comp","type":"compressor"},{"node_id":"ess","type":"de_esser"},)"
           R"({"node_id":"lim","type":"hard_limiter","lookahead_ms":2},{"node_id":"trim","type":"gain"}])";
}

std::vector<uint8_t> chain_push(int source, const std::string& json) {
    ks::KSHubEffectsBody b;
    b.target = kUuid;
    b.sender = packed(source);
    b.json = json;
    return ks::encode_hub_effects(b);
}

std::vector<uint8_t> control_push(ks::KSHubControlOp op, uint16_t value, int source) {
    ks::KSHubControlBody b;
    b.target = kUuid;
    b.op = static_cast<uint8_t>(op);
    b.value = value;
    b.source = packed(source);
    return ks::encode_hub_control(b);
}

template <typename Apply>
void push(const std::vector<uint8_t>& datagram, Apply apply) {
    apply(datagram.data() + ks::kPacketHeaderSize, datagram.size() - ks::kPacketHeaderSize);
}

struct Bench {
    ks::StreamStats stats;
    std::atomic<uint16_t> master_gain{0x4000};
    std::atomic<bool> master_muted{false};
    ks::ReceiverMix mix{stats, master_gain, master_muted};
    std::vector<std::shared_ptr<ks::Source>> sources;
    std::vector<float> block;  // one block of source audio
    std::vector<float> out;
    uint32_t source_frames_per_block;

    Bench(int count, bool resample, bool chains) {
        mix.configure(kMixRate, 2);
        const uint32_t source_rate = resample ? 44100 : kMixRate;
        source_frames_per_block = static_cast<uint32_t>(uint64_t(kBlockFrames) * source_rate / kMixRate);
        for (int i = 0; i < count; ++i) {
            auto s = std::make_shared<ks::Source>(packed(i), 2, source_rate, 50, kMixRate);
            s->pan = static_cast<uint16_t>(0x1000 * (i % 16));
            s->gain = 0x3000;
            mix.control().add_source(s);
            sources.push_back(s);
            if (chains) push(chain_push(i, typical_chain(0)), [&](const uint8_t* b, size_t n) {
                    mix.apply_effect_chain(kUuid, b, n);
                });
        }
        block.resize(size_t(source_frames_per_block + 2) * 2);
        for (size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
        out.resize(kBlockFrames * 2);
    }

    // What the receive thread does between two blocks: one block of audio into every ring.
    void feed() {
        for (auto& s : sources) s->ring->write(reinterpret_cast<const uint8_t*>(block.data()), source_frames_per_block * 8);
    }

    void render() {
        mix.render(out.data(), kBlockFrames);
        benchmark::DoNotOptimize(out.data());
    }

    // Renders `blocks` blocks, one every `period`; one time in microseconds per block.
    std::vector<double> timed_blocks(size_t blocks, std::chrono::microseconds period) {
        std::vector<double> times;
        times.reserve(blocks);
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; i < blocks; ++i) {
            next += period;
            feed();
            auto t0 = std::chrono::steady_clock::now();
            render();
            auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            std::this_thread::sleep_until(next);
        }
        return times;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

void warm_up(Bench& b) {
    for (int i = 0; i < 8; ++i) {
        b.feed();
        b.render();
    }
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void run_timed(benchmark::State& state, Bench& b) {
    ks::ScopedFlushToZero ftz;
    warm_up(b);
    std::vector<double> times;
    times.reserve(1 << 16);
    double cpu = 0;
    for (auto _ : state) {
        b.feed();
        const double c0 = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        b.render();
        auto t1 = std::chrono::steady_clock::now();
        cpu += thread_cpu_seconds() - c0;
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        times.push_back(s * 1e6);
    }
    if (times.empty()) return;
    const double mean_ms = cpu / static_cast<double>(times.size()) * 1000.0;
    state.counters["cpu_ms_per_s"] = mean_ms * (1000.0 / kBlockMs);
    state.counters["realtime_fraction"] = mean_ms / kBlockMs;
    state.counters["p50_block_us"] = percentile(times, 0.5);
    state.counters["p999_block_us"] = percentile(times, 0.999);
}

void BM_RenderBlock(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), state.range(1) != 0, false);
    run_timed(state, b);
    state.SetLabel(state.range(1) ? "44100 -> 48000 Hz" : "48000 Hz");
}
BENCHMARK(BM_RenderBlock)
    ->ArgsProduct({{1, 8, 32, 64}, {0, 1}})
    ->ArgNames({"sources", "resample"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RenderWithChains(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), false, true);
    run_timed(state, b);
    state.SetLabel("6-node chain per source");
}
BENCHMARK(BM_RenderWithChains)->Arg(8)->Arg(32)->Arg(64)->ArgName("sources")->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RenderAllocations(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    warm_up(b);
    uint64_t renders = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        b.feed();
        if (state.range(3) != 0 && renders % 4 == 0) b.feed();  // a backlog for the render to drop
        ks::test::AllocationCount count;
        b.render();
        allocations += count.value();
        ++renders;
    }
    state.counters["allocs_per_render"] =
        renders ? static_cast<double>(allocations) / static_cast<double>(renders) : 0.0;
    if (allocations != 0) state.SkipWithError("the render call allocated in steady state");
}
BENCHMARK(BM_RenderAllocations)
    ->ArgsProduct({{1, 64}, {0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"sources", "resample", "chains", "backlog"});

void BM_RenderWhileRecording(benchmark::State& state) {
    const bool chains = state.range(1) != 0;
    Bench b(static_cast<int>(state.range(0)), false, chains);
    ks::test::TempDir folder;  // removed with what was recorded into it
    b.mix.set_record_roots(ks::RecordRoots::open({folder.path()}, nullptr));
    bool started = b.mix.start_mix_recording("mix.wav", "bench", "", -1, 0) &&
                   b.mix.start_mix_recording("ch1.wav", "bench", "", 0, 0);
    if (chains) started = started && b.mix.start_fx_recording(packed(0), -1, -1, "comp", "comp.wav", "bench", "", 0);
    if (!started) {
        state.SkipWithError("the recordings did not start");
        return;
    }
    warm_up(b);
    uint64_t renders = 0, allocations = 0, locks = 0;
    for (auto _ : state) {
        b.feed();
        ks::test::AllocationCount allocation_count(ks::test::AllocationCount::Threads::this_one);
        ks::test::LockCount lock_count;
        b.render();
        allocations += allocation_count.value();
        locks += lock_count.value();
        ++renders;
    }
    b.mix.stop_all_mix_recording();
    b.mix.stop_fx_recording(packed(0), -1, -1, "comp");
    state.counters["allocs_per_render"] = static_cast<double>(allocations) / static_cast<double>(renders);
    state.counters["locks_per_render"] = static_cast<double>(locks) / static_cast<double>(renders);
    if (allocations != 0) state.SkipWithError("the render call allocated while recording");
    if (locks != 0) state.SkipWithError("the render call took a lock while recording");
}
BENCHMARK(BM_RenderWhileRecording)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"sources", "chains"})
    ->Iterations(3000);

// Everything a control thread may do to a running mix, over and over: chain replacements (mostly
// parameter changes, now and then a new layout), sources coming and going, gain, pan and mute.
void churn(Bench& b, int sources, std::atomic<bool>& stop, std::atomic<uint64_t>& operations) {
    auto apply_chain = [&](const uint8_t* d, size_t n) { b.mix.apply_effect_chain(kUuid, d, n); };
    auto apply_control = [&](const uint8_t* d, size_t n) { b.mix.apply_control(kUuid, d, n); };
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const int target = i % sources;
        push(chain_push(target, i % 16 == 15 ? reordered_chain() : typical_chain(i)), apply_chain);
        auto extra = std::make_shared<ks::Source>(packed(1000 + i % 16), 2, kMixRate, 50, kMixRate);
        if (b.mix.control().add_source(extra)) b.mix.control().remove_source(extra->uuid);
        push(control_push(ks::KSHubControlOp::SET_INPUT_GAIN, static_cast<uint16_t>(0x3000 + i % 256), target),
             apply_control);
        push(control_push(ks::KSHubControlOp::SET_INPUT_PAN, static_cast<uint16_t>(0x7000 + i % 4096), target),
             apply_control);
        push(control_push(ks::KSHubControlOp::SET_INPUT_MUTE, 0, target), apply_control);
        b.mix.control().reclaim();
        operations.fetch_add(1, std::memory_order_relaxed);
    }
}

void BM_RenderWhileControlling(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    const size_t blocks = 3000;  // one minute of audio per phase
    const std::chrono::microseconds period(10000);
    double quiet_p50 = 0, quiet_p999 = 0, busy_p50 = 0, busy_p999 = 0;
    uint64_t ops = 0;
    for (auto _ : state) {
        Bench b(sources, false, true);
        std::vector<double> quiet, busy;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> operations{0};
        std::thread control;
        std::thread playback([&] {
            ks::prepare_audio_thread(true);
            warm_up(b);
            quiet = b.timed_blocks(blocks, period);
            control = std::thread([&] { churn(b, sources, stop, operations); });
            busy = b.timed_blocks(blocks, period);
            stop = true;
        });
        playback.join();
        control.join();
        quiet_p50 = percentile(quiet, 0.5);
        quiet_p999 = percentile(quiet, 0.999);
        busy_p50 = percentile(busy, 0.5);
        busy_p999 = percentile(busy, 0.999);
        ops = operations.load();
    }
    state.counters["quiet_p50_us"] = quiet_p50;
    state.counters["quiet_p999_us"] = quiet_p999;
    state.counters["busy_p50_us"] = busy_p50;
    state.counters["busy_p999_us"] = busy_p999;
    state.counters["p999_ratio"] = quiet_p999 > 0 ? busy_p999 / quiet_p999 : 0.0;
    state.counters["control_ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_RenderWhileControlling)->Arg(32)->ArgName("sources")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
