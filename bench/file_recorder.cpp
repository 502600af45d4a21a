// What a running recording costs the audio thread: one feed_pcm call per device period, while
// the writer thread drains the ring to a real file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_virtual.h"
#include "audio/file_recorder.h"

namespace {

void BM_FeedPcm(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const uint32_t frames = static_cast<uint32_t>(state.range(1));
    char folder[] = "/tmp/ksbench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    ks::RecorderConfig cfg;
    cfg.path = std::string(folder) + "/bench.wav";
    cfg.sample_rate = 48000;
    cfg.channels = static_cast<uint8_t>(channels);
    std::vector<float> block(static_cast<size_t>(frames) * channels);
    ks::fill_test_tone(block.data(), frames, channels, 48000, 0);
    {
        ks::FileRecorder rec;
        if (!rec.start(cfg)) {
            state.SkipWithError("start failed");
            return;
        }
        // Keep the ring from filling (a device feeds in real time; this loop does not), so every
        // call measures the copy rather than the overflow path.
        uint64_t fed = 0;
        for (auto _ : state) {
            rec.feed_pcm(block.data(), frames);
            fed += frames;
            if (fed % 48000 < frames) {
                state.PauseTiming();
                while (rec.frames_written() + rec.dropped_frames() < fed) std::this_thread::yield();
                state.ResumeTiming();
            }
        }
        rec.stop();
        state.counters["dropped"] = static_cast<double>(rec.dropped_frames());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * channels * 4);
    ::unlink(cfg.path.c_str());
    ::unlink((cfg.path + ".json").c_str());
    ::rmdir(folder);
}
BENCHMARK(BM_FeedPcm)->Args({2, 480})->Args({8, 480})->Args({1, 64});

void BM_TestTone(benchmark::State& state) {
    std::vector<float> block(480 * 8);
    uint64_t frame = 0;
    for (auto _ : state) {
        ks::fill_test_tone(block.data(), 480, 8, 48000, frame);
        frame += 480;
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_TestTone);

}  // namespace

BENCHMARK_MAIN();
