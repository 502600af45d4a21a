// End-to-end latency from capture to playback on loopback: a sender input's audio path
// (`process_captured`) fed by a clock-paced capture period carrying an impulse, UDP on 127.0.0.1,
// and a receiver instance whose null output is ticked by a clock-paced playback period, as the
// virtual devices run. The latency of one impulse is the time its frame is played minus the time
// it was captured (both taken on the monotonic clock at frame resolution).
//
// Settings: "default" = 20 ms device buffers on both sides (10 ms periods) and 50 ms prefill;
// "minimal" = 2 ms buffers (1 ms periods) and 2 ms prefill. Counters in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio_virtual.h"
#include "receiver/receiver_instance.h"
#include "sender/sender_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;

double ms_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

void BM_CaptureToPlayback(benchmark::State& state) {
    const uint32_t buffer_ms = static_cast<uint32_t>(state.range(0));
    const uint32_t prefill_ms = static_cast<uint32_t>(state.range(1));
    const int impulses = 20;
    const uint32_t period = std::max<uint32_t>(kRate * buffer_ms / 1000 / 2, kRate / 1000);

    std::vector<double> latencies;
    for (auto _ : state) {
        std::atomic<bool> running{true};
        ks::VirtualPlayback* device = nullptr;
        ks::ReceiverInstance inst;
        inst.device = ks::virtual_devices(false).front();
        inst.uuid = "00000000-0000-4000-8000-000000000001";
        inst.buffer_ms = buffer_ms;
        inst.prefill_ms = prefill_ms;
        inst.playback_factory = [&] {
            auto p = std::make_unique<ks::VirtualPlayback>(ks::VirtualPacing::manual);
            device = p.get();
            return std::unique_ptr<ks::AudioPlayback>(std::move(p));
        };
        if (!inst.start(&running)) {
            state.SkipWithError(inst.last_error.c_str());
            return;
        }

        ks::SenderState sender;
        sender.audio_sock.open(0, false);
        sender.set_channels(2);
        sender.sample_rate = kRate;
        sender.uuid_bytes[15] = 1;
        sockaddr_in dest{};
        ks::make_ipv4_address("127.0.0.1", inst.audio_port(), dest);
        sender.listeners.subscribe(dest, ks::steady_now_ms());

        // Capture: one period every `period` frames of clock time; impulse k at frame 4800 x (k + 1).
        std::vector<Clock::time_point> captured(impulses);
        std::vector<Clock::time_point> played(impulses);
        std::atomic<int> played_count{0};
        const Clock::time_point origin = Clock::now();
        std::thread capture([&] {
            ks::prepare_audio_thread(false);
            std::vector<float> block(period * 2);
            uint64_t frame = 0;
            const uint64_t last = 4800ull * (impulses + 1);
            for (uint64_t p = 1; frame < last && running; ++p) {
                std::this_thread::sleep_until(origin + std::chrono::nanoseconds(p * period * 1'000'000'000ull / kRate));
                const Clock::time_point now = Clock::now();
                std::fill(block.begin(), block.end(), 0.0f);
                for (uint32_t j = 0; j < period; ++j) {
                    const uint64_t f = frame + j;
                    if (f % 4800 == 0 && f > 0 && f / 4800 <= static_cast<uint64_t>(impulses)) {
                        block[j * 2] = 1.0f;
                        block[j * 2 + 1] = 1.0f;
                        // The frame was taken by the device (period - j) frames before the block was handed over.
                        captured[f / 4800 - 1] =
                            now - std::chrono::nanoseconds((period - j) * 1'000'000'000ull / kRate);
                    }
                }
                ks::process_captured(sender, block.data(), static_cast<int>(block.size()));
                frame += period;
            }
        });

        // Playback: the device's period, rendered at the start of each period and played from then on.
        const uint32_t out_period = device->period_frames();
        const Clock::time_point deadline = origin + std::chrono::seconds(impulses / 10 + 5);
        for (uint64_t p = 1; played_count < impulses && Clock::now() < deadline; ++p) {
            std::this_thread::sleep_until(origin +
                                          std::chrono::nanoseconds(p * out_period * 1'000'000'000ull / kRate));
            const Clock::time_point now = Clock::now();
            std::vector<float> out = device->tick(out_period);
            for (uint32_t j = 0; j < out_period; ++j) {
                if (out[j * 2] > 0.5f && played_count < impulses) {
                    played[played_count++] = now + std::chrono::nanoseconds(j * 1'000'000'000ull / kRate);
                }
            }
        }
        running = false;
        capture.join();
        inst.join();
        if (played_count < impulses) {
            state.SkipWithError("not every impulse came through");
            return;
        }
        for (int k = 0; k < impulses; ++k) latencies.push_back(ms_since(captured[k], played[k]));
    }
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies) sum += l;
    state.counters["latency_ms_mean"] = sum / static_cast<double>(latencies.size());
    state.counters["latency_ms_min"] = latencies.front();
    state.counters["latency_ms_max"] = latencies.back();
    std::printf("capture to playback, buffer %u ms, prefill %u ms: mean %.2f ms, min %.2f ms, max %.2f ms\n",
                buffer_ms, prefill_ms, sum / static_cast<double>(latencies.size()), latencies.front(),
                latencies.back());
}
BENCHMARK(BM_CaptureToPlayback)
    ->Args({20, 50})
    ->Args({2, 2})
    ->ArgNames({"buffer_ms", "prefill_ms"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
