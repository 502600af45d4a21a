// Cost of the effect processors in nanoseconds per stereo frame (48000 Hz, blocks of 960 frames,
// as the receiver renders them), and a three-effect chain beside sox doing comparable work.
//
// Processors/<type>/noise: uniform noise at 0.25.
// Processors/<type>/tail: after a second of noise, input 800 dB down (denormal samples), the
//   level every decaying tail ends in; with flush-to-zero it must cost at most twice the noise.
// Processors/reverb/tail_no_ftz and Processors/parametric_eq/tail_no_ftz: the same without
//   flush-to-zero, to show what it saves.
// ChainVsSox: compressor + 5-band EQ + reverb over 10 s of stereo noise, run in process, then
//   sox with compand, five equalizer bands and reverb on the same noise from a raw float file
//   (best of three runs, spawned after the timed loop). Counters: ns_per_frame (ours),
//   sox_ns_per_frame (whole sox run), sox_effects_ns_per_frame (minus a sox run without
//   effects: file reading and start-up), ratio = ours / sox_effects_ns_per_frame (target 0.5 or
//   less).
//
// A table of every processor's noise and tail cost and their ratio follows the benchmark output.
// Run inside a loopback-only network namespace, like every program here:
//     unshare -n build-test/bin/bench_dsp_processors       (root; otherwise unshare -rn)

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base/flush_to_zero.h"
#include "dsp/processor_state.h"

extern char** environ;

namespace {

constexpr uint32_t kRate = 48000;
constexpr int kBlock = 960;

using Clock = std::chrono::steady_clock;

struct Stereo {
    std::vector<float> l, r;
};

Stereo noise(size_t frames, float amplitude, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) {
        s.l[i] = dist(gen);
        s.r[i] = dist(gen);
    }
    return s;
}

// Five peaking bands with the same centres, widths and gains as the sox run below.
struct BandSetting {
    float hz, q, gain_db;
};
constexpr BandSetting kBands[] = {{100, 0.7f, 3}, {400, 0.7f, -2}, {1000, 0.7f, 2}, {3000, 0.7f, -3}, {8000, 0.7f, 4}};

ks::EffectNode node_of(uint8_t type) {
    ks::EffectNode n;
    n.node_id = ks::effect_type_name(type);
    n.type = type;
    for (size_t i = 0; i < 5; ++i) {
        n.parametric_eq.bands[i] = {ks::eq_band_type::peak, kBands[i].hz, kBands[i].gain_db, kBands[i].q};
    }
    return n;
}

enum class Input { noise, tail, tail_no_ftz };

// Results of the last run of each processor benchmark, for the table at the end.
std::map<std::string, std::map<Input, double>> g_ns_per_frame;

void process_blocks(const ks::EffectNode& node, ks::ProcessorState& state, Stereo& audio) {
    const int frames = static_cast<int>(audio.l.size());
    for (int at = 0; at + kBlock <= frames; at += kBlock)
        ks::process_node(node, state, audio.l.data() + at, audio.r.data() + at, kBlock);
}

void BM_Processor(benchmark::State& st, uint8_t type, Input input) {
    const ks::EffectNode node = node_of(type);
    ks::ProcessorState state = ks::make_processor_state(node, kRate);
    const Stereo source = noise(kRate, 0.25f, 1);
    Stereo pattern = source;
    if (input != Input::noise) {
        for (auto* ch : {&pattern.l, &pattern.r})
            for (float& x : *ch) x *= 1e-40f;
    }
    {
        // A second of signal, then for a tail twenty seconds of it, so that every line and
        // filter has decayed to the tail's level before the timing starts.
        ks::ScopedFlushToZero ftz;
        Stereo warm = source;
        process_blocks(node, state, warm);
        for (int s = 0; input != Input::noise && s < 20; ++s) {
            warm = pattern;
            process_blocks(node, state, warm);
        }
    }
    std::optional<ks::ScopedFlushToZero> ftz;
    if (input != Input::tail_no_ftz) ftz.emplace();
    Stereo block{std::vector<float>(kBlock), std::vector<float>(kBlock)};
    size_t at = 0;
    double ns = 0;
    for (auto _ : st) {
        std::copy_n(pattern.l.begin() + at, kBlock, block.l.begin());
        std::copy_n(pattern.r.begin() + at, kBlock, block.r.begin());
        at = (at + kBlock) % (pattern.l.size() - kBlock);
        const auto t0 = Clock::now();
        ks::process_node(node, state, block.l.data(), block.r.data(), kBlock);
        benchmark::ClobberMemory();
        const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ns += elapsed;
        st.SetIterationTime(elapsed * 1e-9);
    }
    const double per_frame = ns / (static_cast<double>(st.iterations()) * kBlock);
    st.counters["ns_per_frame"] = per_frame;
    g_ns_per_frame[node.node_id][input] = per_frame;
}

// ---- our chain beside sox ----

ks::EffectNode chain_node(uint8_t type) {
    ks::EffectNode n = node_of(type);
    n.compressor.threshold_db = -20.0f;  // 4:1 above -20 dB, 10 ms attack, 100 ms release
    n.reverb.pre_delay_ms = 20.0f;
    n.reverb.mix = 0.5f;
    return n;
}

// sox's counterpart: compand with a 4:1 slope above -20 dB and the same times, the five bands,
// and its reverb with 20 ms of pre-delay.
std::vector<std::string> sox_effects() {
    std::vector<std::string> e = {"compand", "0.01,0.1", "-90,-90,-20,-20,0,-15", "0", "-90", "0"};
    for (const auto& b : kBands) {
        e.insert(e.end(), {"equalizer", std::to_string(b.hz), std::to_string(b.q) + "q", std::to_string(b.gain_db)});
    }
    e.insert(e.end(), {"reverb", "50", "50", "100", "100", "20"});
    return e;
}

// Wall-clock seconds of one sox run reading `input` (raw float stereo) into the null output.
double sox_seconds(const std::string& input, const std::vector<std::string>& effects) {
    std::vector<std::string> args = {"sox", "-D", "-q", "-t", "raw", "-e", "floating-point", "-b", "32",
                                     "-c", "2", "-r", std::to_string(kRate), input, "-n"};
    args.insert(args.end(), effects.begin(), effects.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double best_of_three(const std::string& input, const std::vector<std::string>& effects) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double s = sox_seconds(input, effects);
        if (s < 0) return -1;
        best = std::min(best, s);
    }
    return best;
}

void BM_ChainVsSox(benchmark::State& st) {
    ks::ScopedFlushToZero ftz;
    const size_t frames = 10 * kRate;
    const Stereo source = noise(frames, 0.25f, 3);
    const std::vector<ks::EffectNode> chain = {chain_node(ks::effect_type::compressor),
                                               chain_node(ks::effect_type::parametric_eq),
                                               chain_node(ks::effect_type::reverb)};
    std::vector<ks::ProcessorState> states;
    for (const auto& n : chain) states.push_back(ks::make_processor_state(n, kRate));
    Stereo audio;
    double ns = 0;
    for (auto _ : st) {
        audio = source;
        const auto t0 = Clock::now();
        for (size_t at = 0; at + kBlock <= frames; at += kBlock)
            for (size_t i = 0; i < chain.size(); ++i)
                ks::process_node(chain[i], states[i], audio.l.data() + at, audio.r.data() + at, kBlock);
        benchmark::ClobberMemory();
        const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ns += elapsed;
        st.SetIterationTime(elapsed * 1e-9);
    }
    const double ours = ns / (static_cast<double>(st.iterations()) * frames);

    // The same noise for sox, interleaved in a raw float file in a temporary folder.
    char dir_template[] = "/tmp/ks_bench_dsp_XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (!dir) {
        st.SkipWithError("no temporary folder");
        return;
    }
    const std::string input = std::string(dir) + "/noise.f32";
    {
        std::vector<float> interleaved;
        interleaved.reserve(2 * frames);
        for (size_t i = 0; i < frames; ++i) interleaved.insert(interleaved.end(), {source.l[i], source.r[i]});
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float));
    }
    const double sox_total = best_of_three(input, sox_effects());
    const double sox_bare = best_of_three(input, {});
    std::filesystem::remove_all(dir);
    if (sox_total < 0 || sox_bare < 0) {
        st.SkipWithError("sox failed (is it installed?)");
        return;
    }
    const double sox_ns = sox_total * 1e9 / frames;
    const double sox_effects_ns = (sox_total - sox_bare) * 1e9 / frames;
    st.counters["ns_per_frame"] = ours;
    st.counters["sox_ns_per_frame"] = sox_ns;
    st.counters["sox_effects_ns_per_frame"] = sox_effects_ns;
    st.counters["ratio"] = ours / sox_effects_ns;
}

void register_all() {
    const uint8_t types[] = {ks::effect_type::gain,       ks::effect_type::pan,        ks::effect_type::hard_limiter,
                             ks::effect_type::compressor, ks::effect_type::parametric_eq,
                             ks::effect_type::noise_gate, ks::effect_type::de_esser,   ks::effect_type::delay,
                             ks::effect_type::reverb,     ks::effect_type::saturator,  ks::effect_type::dynamics,
                             ks::effect_type::multiband_compressor, ks::effect_type::de_click,
                             ks::effect_type::mono};
    for (uint8_t t : types) {
        const std::string name = std::string("Processors/") + ks::effect_type_name(t);
        benchmark::RegisterBenchmark((name + "/noise").c_str(), BM_Processor, t, Input::noise)->UseManualTime();
        benchmark::RegisterBenchmark((name + "/tail").c_str(), BM_Processor, t, Input::tail)->UseManualTime();
        if (t == ks::effect_type::reverb || t == ks::effect_type::parametric_eq) {
            benchmark::RegisterBenchmark((name + "/tail_no_ftz").c_str(), BM_Processor, t, Input::tail_no_ftz)
                ->UseManualTime();
        }
    }
    benchmark::RegisterBenchmark("ChainVsSox", BM_ChainVsSox)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseManualTime();
}

void print_table() {
    if (g_ns_per_frame.empty()) return;
    std::printf("\n%-22s %14s %14s %12s\n", "processor", "noise ns/frame", "tail ns/frame", "tail/noise");
    for (const auto& [name, r] : g_ns_per_frame) {
        if (!r.count(Input::noise) || !r.count(Input::tail)) continue;
        std::printf("%-22s %14.2f %14.2f %12.2f\n", name.c_str(), r.at(Input::noise), r.at(Input::tail),
                    r.at(Input::tail) / r.at(Input::noise));
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    return 0;
}
