// End-to-end latency from capture to playback on loopback, on two kinds of devices.
//
// Virtual devices: a sender input's audio path (`process_captured`) fed by a clock-paced capture
// period carrying an impulse, UDP on 127.0.0.1, and a receiver instance whose null output is ticked
// by a clock-paced playback period, as the virtual devices run. The latency of one impulse is the
// time its frame is played minus the time it was captured (both taken on the monotonic clock at
// frame resolution).
//
// Through PipeWire: the same sender path and receiver instance on ALSA's "default" devices, which a
// private PipeWire server (tests/support/pipewire_server.h) routes from a virtual source to a
// virtual sink. pw-play feeds the source impulses; one pw-record stream takes the source's output
// on its left channel and the sink's monitor on its right. Both channels are filled in the same
// cycles of one driver, so the distance between an impulse on the left and the same impulse on the
// right, in samples, is the latency on the server's own clock: from the moment the capture device
// could have the frame to the moment the sink plays it, device buffers included.
//
// The PipeWire run goes through five phases, each measured on its own over every impulse in it,
// the first after its event included: the start; a 300 ms stall of the stream (the sender holds
// its packets, then sends them all at once, as a network that stalls does); a 300 ms stall of the
// receiver's render thread (as when the receiver is stopped and continued: the device runs dry and
// the audio waits meanwhile); the source muted on the receiver for 300 ms, then unmuted; and a
// capture that overruns (30 ms of what the device captured never reaches the sender's path). Each
// phase's latency should be within the
// receiver's prefill + two device periods (the capture and the playback buffer, `buffer_ms` each)
// + 5 ms, and after each event it should be back within 5 ms of the start's. The line also gives
// the largest block the playback device asked the receiver for.
//
// Settings: "default" = 20 ms device buffers on both sides and 50 ms prefill; "minimal" = 2 ms
// buffers and 2 ms prefill. Counters in milliseconds; the PipeWire lines also give the ratio to
// the virtual devices' mean with the same settings.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_virtual.h"
#include "audio/audio_device.h"
#include "audio/wav_format.h"
#include "receiver/receiver_instance.h"
#include "sender/sender_state.h"
#include "tests/support/pipewire_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;

double ms_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// Makes `sender` a stereo 48000 Hz sender streaming to the receiver instance.
void send_to(ks::SenderState& sender, const ks::ReceiverInstance& inst, uint8_t id) {
    sender.audio_sock.open(0, false);
    sender.set_channels(2);
    sender.sample_rate = kRate;
    sender.uuid_bytes[15] = id;
    sockaddr_in dest{};
    ks::make_ipv4_address("127.0.0.1", inst.audio_port(), dest);
    sender.listeners.subscribe(dest, ks::steady_now_ms());
}

// The virtual devices' mean latency per (buffer, prefill), for the PipeWire lines' ratio.
std::map<std::pair<uint32_t, uint32_t>, double>& virtual_means() {
    static std::map<std::pair<uint32_t, uint32_t>, double> means;
    return means;
}

// Sorts the latencies, sets the counters and returns the mean.
double report(benchmark::State& state, std::vector<double>& latencies) {
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies) sum += l;
    const double mean = sum / static_cast<double>(latencies.size());
    state.counters["latency_ms_mean"] = mean;
    state.counters["latency_ms_min"] = latencies.front();
    state.counters["latency_ms_max"] = latencies.back();
    return mean;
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
        inst.set_dests({{"127.0.0.1", 9}});  // audio is taken from subscribed addresses only

        ks::SenderState sender;
        send_to(sender, inst, 1);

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
    const double mean = report(state, latencies);
    virtual_means()[{buffer_ms, prefill_ms}] = mean;
    std::printf("capture to playback, virtual devices, buffer %u ms, prefill %u ms: mean %.2f ms, min %.2f ms, "
                "max %.2f ms\n",
                buffer_ms, prefill_ms, mean, latencies.front(), latencies.back());
}
BENCHMARK(BM_CaptureToPlayback)
    ->Args({20, 50})
    ->Args({2, 2})
    ->ArgNames({"buffer_ms", "prefill_ms"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- through PipeWire ----

constexpr int kPipeWireImpulses = 22;
constexpr uint32_t kImpulseSpacing = kRate / 2;  // longer than any latency here, so pairs are plain
constexpr uint32_t kStallFrames = kRate * 3 / 10;

// The phases of the run, by impulse. The stall starts 100 ms after impulse 3 was captured; the
// receiver's stall 150 ms after impulse 9; the mute 150 ms after impulse 15 was captured, the
// unmute 300 ms later; the capture's overrun 100 ms after impulse 18. Every impulse counts, the
// one that follows an event too: what it finds is what a listener hears.
constexpr int kStallAfter = 3;
constexpr int kReceiverStallAfter = 9;
constexpr int kMuteAfter = 15;
constexpr int kOverrunAfter = 18;
constexpr uint32_t kOverrunFrames = kRate * 3 / 100;
struct Phase {
    const char* name;
    const char* counter;
    int first, last;
};
constexpr Phase kPhases[] = {{"at start", "start_ms_max", 0, kStallAfter},
                             {"after a sender stall", "stall_ms_max", kStallAfter + 1, kReceiverStallAfter},
                             {"after a receiver stall", "receiver_stall_ms_max", kReceiverStallAfter + 1, kMuteAfter},
                             {"after an unmute", "unmute_ms_max", kMuteAfter + 1, kOverrunAfter},
                             {"after a capture overrun", "overrun_ms_max", kOverrunAfter + 1, kPipeWireImpulses - 1}};

// The playback device as the receiver opens it, noting the largest block it asks for; once
// `stall` is set, the render thread stops for kStallFrames' time in its next call.
class BlockWatch final : public ks::AudioPlayback {
public:
    explicit BlockWatch(std::unique_ptr<ks::AudioPlayback> inner, std::atomic<uint32_t>& largest,
                        std::atomic<bool>& stall)
        : inner_(std::move(inner)), largest_(largest), stall_(stall) {}
    bool open(const ks::DeviceInfo& device, const ks::AudioFormat& format, uint32_t buffer_frames) override {
        return inner_->open(device, format, buffer_frames);
    }
    bool start(ks::RenderCallback callback) override {
        return inner_->start([this, callback = std::move(callback)](float* out, uint32_t frames) {
            if (frames > largest_.load(std::memory_order_relaxed)) largest_.store(frames, std::memory_order_relaxed);
            if (stall_.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(kStallFrames * 1000 / kRate));
            return callback(out, frames);
        });
    }
    void stop() override { inner_->stop(); }
    bool is_running() const override { return inner_->is_running(); }
    ks::AudioFormat actual_format() const override { return inner_->actual_format(); }
    int32_t render_delay_frames() const override { return inner_->render_delay_frames(); }

private:
    std::unique_ptr<ks::AudioPlayback> inner_;
    std::atomic<uint32_t>& largest_;
    std::atomic<bool>& stall_;
};

// The sender's side of the run, on the capture thread: finds the impulses it captures, and holds
// the stream for kStallFrames 100 ms after impulse kStallAfter.
class StalledStream {
public:
    explicit StalledStream(ks::SenderState& sender) : sender_(sender), held_(static_cast<size_t>(kRate) * 2, 0.0f) {}

    void captured(const float* frames, uint32_t n) {
        for (uint32_t j = 0; j < n; ++j) {
            const uint64_t f = frame_ + j;
            if (frames[j * 2] > 0.5f && (impulses_ == 0 || f - last_impulse_ > kRate / 10)) {
                last_impulse_ = f;
                last_impulse_frame.store(f);
                impulses_seen.store(++impulses_);
            }
        }
        frame_ += n;
        frames_captured.store(frame_);
        // The overrun: the frames of kOverrunFrames from 100 ms after impulse kOverrunAfter are lost.
        if (impulses_ == kOverrunAfter + 1 && frame_ >= last_impulse_ + kRate / 10 && overrun_frames_ < kOverrunFrames) {
            overrun_frames_ += n;
            return;
        }
        const bool stalling = impulses_ == kStallAfter + 1 && frame_ >= last_impulse_ + kRate / 10 &&
                              held_frames_ < kStallFrames && !stalled_;
        if (stalling && held_frames_ + n <= held_.size() / 2) {
            std::copy_n(frames, n * 2, held_.begin() + static_cast<ptrdiff_t>(held_frames_ * 2));
            held_frames_ += n;
            if (held_frames_ >= kStallFrames) release();
            return;
        }
        ks::process_captured(sender_, frames, static_cast<int>(n * 2));
    }

    std::atomic<int> impulses_seen{0};
    std::atomic<uint64_t> last_impulse_frame{0};
    std::atomic<uint64_t> frames_captured{0};

private:
    // Everything held goes out at once, in device-sized blocks.
    void release() {
        stalled_ = true;
        for (uint32_t at = 0; at < held_frames_; at += 240) {
            const uint32_t n = std::min<uint32_t>(240, static_cast<uint32_t>(held_frames_ - at));
            ks::process_captured(sender_, held_.data() + static_cast<size_t>(at) * 2, static_cast<int>(n * 2));
        }
    }

    ks::SenderState& sender_;
    std::vector<float> held_;
    uint64_t held_frames_ = 0;
    bool stalled_ = false;
    uint64_t overrun_frames_ = 0;
    uint64_t frame_ = 0;
    uint64_t last_impulse_ = 0;
    int impulses_ = 0;
};

// A stereo 32-bit float WAV: a second of silence, then an impulse every half second.
std::string impulse_wav() {
    const uint32_t frames = kRate + kImpulseSpacing * (kPipeWireImpulses + 1);
    std::vector<float> samples(static_cast<size_t>(frames) * 2, 0.0f);
    for (int k = 0; k < kPipeWireImpulses; ++k) {
        const size_t at = kRate + static_cast<size_t>(k) * kImpulseSpacing;
        samples[at * 2] = samples[at * 2 + 1] = 1.0f;
    }
    ks::WavHeader header;
    header.sample_rate = kRate;
    header.channels = 2;
    header.data_bytes = frames * 8;
    const std::vector<uint8_t> head = ks::encode_wav_header(header);
    std::string wav(head.begin(), head.end());
    wav.append(reinterpret_cast<const char*>(samples.data()), header.data_bytes);
    return wav;
}

// Frames of `channel` where an impulse starts.
std::vector<size_t> impulses_on(const std::vector<float>& stereo, int channel) {
    std::vector<size_t> at;
    for (size_t f = 0; f < stereo.size() / 2; ++f)
        if (stereo[f * 2 + channel] > 0.5f && (at.empty() || f - at.back() > kRate / 10)) at.push_back(f);
    return at;
}

void BM_CaptureToPlaybackThroughPipeWire(benchmark::State& state) {
    const uint32_t buffer_ms = static_cast<uint32_t>(state.range(0));
    const uint32_t prefill_ms = static_cast<uint32_t>(state.range(1));
    ks::test::PipeWireServer server;
    if (!server.start() || !server.add_sink("ks_sink") || !server.add_virtual_source("ks_source") ||
        !server.wait_for_defaults("ks_sink", "ks_source")) {
        state.SkipWithError(("no private PipeWire: " + server.why()).c_str());
        return;
    }
    server.make_alsa_default();
    ::setenv("KS_AUDIO_BACKEND", "alsa", 1);

    std::vector<double> latencies;
    std::vector<std::vector<double>> by_phase(std::size(kPhases));
    std::atomic<uint32_t> largest_block{0};
    std::atomic<bool> render_stall{false};
    int sent = 0, lost = 0;
    for (auto _ : state) {
        std::atomic<bool> running{true};
        ks::ReceiverInstance inst;
        inst.device = ks::enumerate_output_devices().at(0);
        inst.uuid = "00000000-0000-4000-8000-000000000002";
        inst.buffer_ms = buffer_ms;
        inst.prefill_ms = prefill_ms;
        inst.playback_factory = [&] { return std::make_unique<BlockWatch>(ks::create_playback(), largest_block, render_stall); };
        if (!inst.start(&running)) {
            state.SkipWithError(inst.last_error.c_str());
            return;
        }
        inst.set_dests({{"127.0.0.1", 9}});  // audio is taken from subscribed addresses only
        ks::SenderState sender;
        send_to(sender, inst, 2);
        StalledStream stream(sender);
        // Capture only once the sink takes the receiver's playback: audio captured before that
        // would wait in the receiver's buffer until the receiver drops it.
        auto playback_linked = [&] {
            std::string links;
            return server.run_tool("pw-link", {"--links"}, &links) &&
                   links.find("ks_sink:playback_FL\n  |<- ") != std::string::npos;
        };
        if (!ks::test::wait_until(playback_linked, std::chrono::seconds(30))) {
            state.SkipWithError("the playback stream was not linked to the sink");
            return;
        }
        auto capture = ks::create_capture();
        if (!capture->open(ks::enumerate_input_devices().at(0), {kRate, 2, ks::kSampleFloat32}, kRate * buffer_ms / 1000) ||
            !capture->start([&](const float* frames, uint32_t n) { stream.captured(frames, n); })) {
            state.SkipWithError("the capture device did not start");
            return;
        }

        const std::string probe_file = server.dir().file("probe.wav");
        const std::string impulses_file = server.dir().file("impulses.wav");
        ks::test::write_file(impulses_file, impulse_wav());
        auto probe = server.spawn_tool("pw-record", {"--target", "0", "-P", "{ node.name = ks_probe node.group = ks-test }",
                                                     "--rate", "48000", "--channels", "2", "--format", "f32", probe_file});
        bool linked = server.link("ks_source:capture_FL", "ks_probe:input_FL") &&
                      server.link("ks_sink:monitor_FL", "ks_probe:input_FR");
        auto player = server.spawn_tool(
            "pw-play", {"--target", "0", "-P", "{ node.name = ks_impulses node.group = ks-test }", impulses_file});
        linked = linked && server.link("ks_impulses:output_FL", "ks_source:input_FL") &&
                 server.link("ks_impulses:output_FR", "ks_source:input_FR");
        // The receiver's stall, the mute and the unmute (as the hub would send them), timed by the
        // capture side. The player ends with its file; the last impulse then still has the path
        // to go.
        ks::KSPackedUuid source = sender.uuid_bytes;
        bool receiver_stalled = false;
        int muted = 0;  // 1 muted, 2 unmuted again
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        bool played = false;
        while (linked && !played && Clock::now() < deadline) {
            played = player->wait(std::chrono::milliseconds(2)).has_value();
            const uint64_t since = stream.frames_captured.load() - stream.last_impulse_frame.load();
            if (!receiver_stalled && stream.impulses_seen.load() == kReceiverStallAfter + 1 &&
                since >= kRate * 15 / 100) {
                render_stall = true;
                receiver_stalled = true;
            }
            if (stream.impulses_seen.load() != kMuteAfter + 1) continue;
            if (muted == 0 && since >= kRate * 15 / 100) {
                inst.mix().control().set_source_control(source, ks::MixControl::SourceControl::mute, 1);
                muted = 1;
            } else if (muted == 1 && since >= kRate * 45 / 100) {
                inst.mix().control().set_source_control(source, ks::MixControl::SourceControl::mute, 0);
                muted = 2;
            }
        }
        if (played)
            ks::test::wait_until(
                [&] {
                    auto v = ks::test::read_float_wav(probe_file, 2);
                    return impulses_on(v, 1).size() >= kPipeWireImpulses;
                },
                std::chrono::seconds(10));
        ks::test::PipeWireServer::stop_tool(*probe);
        capture->stop();
        running = false;
        inst.join();
        if (!linked) {
            state.SkipWithError(("cannot link the probe: " + server.why()).c_str());
            return;
        }
        const auto recorded = ks::test::read_float_wav(probe_file, 2);
        const auto in = impulses_on(recorded, 0);
        const auto out = impulses_on(recorded, 1);
        // Each impulse that came out belongs to the last one that went in before it (they are
        // further apart than any latency); one lost on the way is counted, not guessed at.
        for (size_t o : out) {
            auto after = std::upper_bound(in.begin(), in.end(), o);
            if (after == in.begin() || o - *std::prev(after) >= kImpulseSpacing) continue;
            const double ms = static_cast<double>(o - *std::prev(after)) * 1000.0 / kRate;
            latencies.push_back(ms);
            const int k = static_cast<int>(std::prev(after) - in.begin());
            for (size_t p = 0; p < std::size(kPhases); ++p)
                if (k >= kPhases[p].first && k <= kPhases[p].last) by_phase[p].push_back(ms);
        }
        // A loaded machine can make the server skip the player's cycle too: only what reached the
        // source counts.
        sent += static_cast<int>(in.size());
        lost += static_cast<int>(in.size()) - static_cast<int>(out.size());
        if (latencies.empty()) {
            const std::string why = "impulses in " + std::to_string(in.size()) + ", out " + std::to_string(out.size()) +
                                    " of " + std::to_string(kPipeWireImpulses);
            state.SkipWithError(why.c_str());
            return;
        }
    }
    state.counters["impulses_lost"] = lost;
    const double mean = report(state, latencies);
    const auto virt = virtual_means().find({buffer_ms, prefill_ms});
    const double ratio = virt == virtual_means().end() ? 0.0 : mean / virt->second;
    state.counters["vs_virtual"] = ratio;
    const double block_ms = largest_block.load() * 1000.0 / kRate;
    const double bound = prefill_ms + 2.0 * buffer_ms + 5.0;
    std::printf("capture to playback, through PipeWire, buffer %u ms, prefill %u ms: mean %.2f ms, min %.2f ms, "
                "max %.2f ms (%.2f x the virtual devices), %d of %d impulses lost\n",
                buffer_ms, prefill_ms, mean, latencies.front(), latencies.back(), ratio, lost, sent);
    double start_mean = 0;
    for (size_t p = 0; p < std::size(kPhases); ++p) {
        std::vector<double>& v = by_phase[p];
        if (v.empty()) {
            std::printf("  %-24s no impulse came through\n", kPhases[p].name);
            continue;
        }
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double l : v) sum += l;
        const double phase_mean = sum / static_cast<double>(v.size());
        if (p == 0) start_mean = phase_mean;
        state.counters[kPhases[p].counter] = v.back();
        std::printf("  %-24s mean %6.2f ms, max %6.2f ms over %zu impulses: %s %.0f ms (prefill + 2 x %u ms + 5 ms; "
                    "render blocks up to %.2f ms)",
                    kPhases[p].name, phase_mean, v.back(), v.size(), v.back() <= bound ? "within" : "OVER", bound,
                    buffer_ms, block_ms);
        if (p > 0)
            std::printf("; %+.2f ms from the start's mean: %s", phase_mean - start_mean,
                        std::fabs(v.back() - start_mean) <= 5.0 && std::fabs(v.front() - start_mean) <= 5.0
                            ? "back within 5 ms"
                            : "NOT back within 5 ms");
        std::printf("\n");
    }
}
BENCHMARK(BM_CaptureToPlaybackThroughPipeWire)
    ->Args({20, 50})
    ->Args({2, 2})
    ->ArgNames({"buffer_ms", "prefill_ms"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
