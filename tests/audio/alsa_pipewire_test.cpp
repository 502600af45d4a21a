// The ALSA backend against a real sound server, as on a desktop: a private PipeWire with a virtual
// sink and a tone source, reached through ALSA's "default" device (the pipewire-alsa plugin).
// Levels are read back independently with pw-record from the sink's monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "tests/support/fake_hub.h"
#include "tests/support/pipewire_server.h"
#include "tests/support/process.h"
#include "tests/support/timer_lateness.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;

constexpr uint32_t kRate = 48000;
constexpr const char* kSink = "ks_sink";
constexpr const char* kSource = "ks_source";
// The tone source: 440 Hz, each channel at its own level so that swapped or mixed channels show.
constexpr float kToneLevels[2] = {0.5f, 0.25f};
constexpr double kToneFrequency = 440.0;
// How long the server or a client is held still: far longer than any device buffer here.
constexpr auto kStall = 200ms;

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Tone {
    float peak[2] = {0.0f, 0.0f};
    double frequency = 0.0;  // the strongest of the left channel
};

// Index of the first frame with sound at or after `from`, or the frame count.
size_t first_sound(const std::vector<float>& stereo, size_t from = 0) {
    for (size_t f = from; f < stereo.size() / 2; ++f)
        if (std::fabs(stereo[f * 2]) > 0.01f || std::fabs(stereo[f * 2 + 1]) > 0.01f) return f;
    return stereo.size() / 2;
}

// The strongest frequency of the left channel from 100 to 2000 Hz in 2 Hz steps (Goertzel). A
// loaded machine makes the server skip or silence a late client's cycle now and then, which
// spreads a little energy but leaves the peak where it is.
double strongest_frequency(const std::vector<float>& stereo, size_t first, size_t frames) {
    double best = 0.0, best_power = -1.0;
    for (double f = 100.0; f <= 2000.0; f += 2.0) {
        const double coeff = 2.0 * std::cos(2.0 * M_PI * f / kRate);
        double s1 = 0.0, s2 = 0.0;
        for (size_t i = first; i < first + frames; ++i) {
            const double s0 = stereo[i * 2] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

Tone measure(const std::vector<float>& stereo, size_t first, size_t frames) {
    Tone t;
    for (size_t f = first; f < first + frames; ++f)
        for (int c = 0; c < 2; ++c) t.peak[c] = std::max(t.peak[c], std::fabs(stereo[f * 2 + c]));
    t.frequency = strongest_frequency(stereo, first, frames);
    return t;
}

void expect_tone(const Tone& t, const float (&levels)[2], double frequency, const std::string& where) {
    EXPECT_NEAR(t.peak[0], levels[0], 0.01) << where;
    EXPECT_NEAR(t.peak[1], levels[1], 0.01) << where;
    // A capture overrun the server drops without a word shortens the sine a little.
    EXPECT_NEAR(t.frequency, frequency, frequency * 0.03) << where;
}

// Frames that a capture callback hands over, kept in memory reserved up front (the callback must
// not allocate).
class CaptureLog {
public:
    explicit CaptureLog(size_t max_frames) { samples_.reserve(max_frames * 2); }
    void add(const float* frames, uint32_t n) {
        std::lock_guard lock(mu_);
        const size_t room = (samples_.capacity() - samples_.size()) / 2;
        samples_.insert(samples_.end(), frames, frames + std::min<size_t>(n, room) * 2);
        total_ += n;
    }
    uint64_t total() const {
        std::lock_guard lock(mu_);
        return total_;
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mu_);
        return samples_;
    }

private:
    mutable std::mutex mu_;
    std::vector<float> samples_;
    uint64_t total_ = 0;
};

// A sine per channel, continuous across render calls.
class SineRenderer {
public:
    SineRenderer(double frequency, const float (&levels)[2]) : step_(2.0 * M_PI * frequency / kRate) {
        levels_[0] = levels[0];
        levels_[1] = levels[1];
    }
    uint32_t render(float* out, uint32_t frames) {
        for (uint32_t f = 0; f < frames; ++f, ++n_) {
            const float v = static_cast<float>(std::sin(step_ * static_cast<double>(n_)));
            out[f * 2] = v * levels_[0];
            out[f * 2 + 1] = v * levels_[1];
        }
        calls_.fetch_add(1);
        return frames;
    }
    uint64_t calls() const { return calls_.load(); }

private:
    double step_;
    float levels_[2];
    uint64_t n_ = 0;
    std::atomic<uint64_t> calls_{0};
};

class AlsaPipeWire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.start()) GTEST_SKIP() << "no private PipeWire on this machine: " << server.why();
        ASSERT_TRUE(server.add_sink(kSink)) << server.why();
        ASSERT_TRUE(server.add_tone_source(kSource, kToneLevels[0], kToneLevels[1])) << server.why();
        ASSERT_TRUE(server.wait_for_defaults(kSink, kSource)) << server.why();
        server.make_alsa_default();
        ::setenv("KS_AUDIO_BACKEND", "alsa", 1);
    }

    static ks::DeviceInfo default_device(bool input) {
        auto list = ks::enumerate_scope(input);
        return list.empty() ? ks::DeviceInfo{} : list.front();
    }

    // The monitor recording as far as it has been written.
    std::vector<float> monitor() const { return ks::test::read_float_wav(monitor_file(), 2); }
    std::string monitor_file() const { return server.dir().file("monitor.wav"); }

    ks::test::PipeWireServer server;
};

TEST_F(AlsaPipeWire, DefaultDeviceIsTheServer) {
    for (bool input : {true, false}) {
        auto list = ks::enumerate_scope(input);
        ASSERT_FALSE(list.empty()) << input;
        EXPECT_EQ(list[0].id, "default");
        EXPECT_EQ(list[0].name, "Default");
        EXPECT_TRUE(list[0].is_default);
        EXPECT_EQ(list[0].is_input, input);
        EXPECT_EQ(list[0].channels, 2u);
        EXPECT_EQ(list[0].sample_rate, kRate);
    }
}

TEST_F(AlsaPipeWire, CaptureTakesTheSourceToneAtItsLevel) {
    auto cap = ks::create_capture();
    ASSERT_TRUE(cap->open(default_device(true), {kRate, 2, ks::kSampleFloat32}, 0));
    CaptureLog log(10 * kRate);
    ASSERT_TRUE(cap->start([&](const float* f, uint32_t n) { log.add(f, n); }));
    ASSERT_TRUE(ks::test::wait_until([&] {
        auto s = log.samples();
        return s.size() / 2 >= first_sound(s) + 2 * kRate;
    })) << "frames: " << log.total();
    cap->stop();
    auto s = log.samples();
    expect_tone(measure(s, first_sound(s) + kRate / 2, kRate), kToneLevels, kToneFrequency, "captured");
    EXPECT_EQ(cap->xruns(), 0u);
}

TEST_F(AlsaPipeWire, PlaybackIsHeardOnTheSinkMonitorAtItsLevel) {
    auto recorder = server.record(kSink, true, monitor_file());
    auto play = ks::create_playback();
    ASSERT_TRUE(play->open(default_device(false), {kRate, 2, ks::kSampleFloat32}, 0));
    EXPECT_EQ(play->actual_format(), (ks::AudioFormat{kRate, 2, ks::kSampleFloat32}));
    const float levels[2] = {0.4f, 0.2f};
    SineRenderer sine(1000.0, levels);
    ASSERT_TRUE(play->start([&](float* out, uint32_t n) { return sine.render(out, n); }));
    ASSERT_TRUE(ks::test::wait_until([&] {
        auto m = monitor();
        return m.size() / 2 >= first_sound(m) + 2 * kRate;
    })) << "render calls: " << sine.calls() << "\n" << recorder->err();
    play->stop();
    EXPECT_FALSE(play->device_lost());
    ASSERT_TRUE(ks::test::PipeWireServer::stop_tool(*recorder));
    // The levels tell this tone from the source's; its pitch is not checked, as a loaded server
    // skips a late client's cycle now and then without telling it.
    auto m = monitor();
    const Tone t = measure(m, first_sound(m) + kRate / 2, kRate);
    EXPECT_NEAR(t.peak[0], levels[0], 0.01);
    EXPECT_NEAR(t.peak[1], levels[1], 0.01);
}

// A device that is stopped returns at once, also while the server does not answer.
TEST_F(AlsaPipeWire, StopIsPromptAlsoWhileTheServerIsStalled) {
    const ks::test::TimerLateness lateness;
    for (bool stalled : {false, true}) {
        auto cap = ks::create_capture();
        auto play = ks::create_playback();
        ASSERT_TRUE(cap->open(default_device(true), {}, 0));
        ASSERT_TRUE(play->open(default_device(false), {}, 0));
        CaptureLog log(0);
        SineRenderer sine(1000.0, kToneLevels);
        ASSERT_TRUE(cap->start([&](const float* f, uint32_t n) { log.add(f, n); }));
        ASSERT_TRUE(play->start([&](float* out, uint32_t n) { return sine.render(out, n); }));
        ASSERT_TRUE(ks::test::wait_until([&] { return log.total() >= kRate / 10 && sine.calls() >= 10; }));

        if (stalled) ::kill(server.server_pid(), SIGSTOP);
        std::atomic<bool> stopped{false};
        const auto before = std::chrono::steady_clock::now();
        const ks::test::CoreWaits waits({getpid()});
        std::thread stopper([&] {
            cap->stop();
            play->stop();
            stopped = true;
        });
        // A hang shows as a stop that only ends once the server goes on.
        const bool prompt = ks::test::wait_until([&] { return stopped.load(); }, 10s);
        const auto took = std::chrono::steady_clock::now() - before;
        ::kill(server.server_pid(), SIGCONT);
        stopper.join();
        EXPECT_TRUE(prompt) << "stalled: " << stalled;
        // The bound a user sees is 200 ms; a machine of some load gets ten times that.
        lateness.expect_within(before, took, 2s, std::string("a stop, the server ") + (stalled ? "stalled" : "running"),
                               ks::test::TimerLateness::kQuiet, waits, 1s);
        EXPECT_FALSE(cap->is_running());
        EXPECT_FALSE(play->is_running());
        // Closing the devices does not wait on the server either.
        cap.reset();
        play.reset();
    }
}

// Capture and playback run together; `stall` holds something still for a while, and afterwards
// both go on by themselves.
struct RunningPair {
    explicit RunningPair(const ks::DeviceInfo& in, const ks::DeviceInfo& out)
        : cap(ks::create_capture()), play(ks::create_playback()), log(60 * kRate), sine(1000.0, kToneLevels) {
        opened = cap->open(in, {kRate, 2, ks::kSampleFloat32}, 0) && play->open(out, {kRate, 2, ks::kSampleFloat32}, 0);
    }
    ~RunningPair() {  // the callbacks use the members below
        cap->stop();
        play->stop();
    }
    bool start() {
        return opened && cap->start([this](const float* f, uint32_t n) {
            if (hold_capture.exchange(false)) std::this_thread::sleep_for(kStall);
            log.add(f, n);
        }) && play->start([this](float* out, uint32_t n) {
            if (hold_playback.exchange(false)) std::this_thread::sleep_for(kStall);
            return sine.render(out, n);
        });
    }
    // True once both have moved on by `frames` of capture and a second of render calls.
    bool both_flow(uint64_t frames) {
        const uint64_t captured = log.total() + frames;
        const uint64_t calls = sine.calls() + 50;
        return ks::test::wait_until([&] { return log.total() >= captured && sine.calls() >= calls; });
    }

    std::unique_ptr<ks::AudioCapture> cap;
    std::unique_ptr<ks::AudioPlayback> play;
    CaptureLog log;
    SineRenderer sine;
    bool opened = false;
    std::atomic<bool> hold_capture{false}, hold_playback{false};
};

// The server's plugin keeps its descriptor readable between its cycles; a device thread that
// polled again at once would spin through every period, at real-time priority.
TEST_F(AlsaPipeWire, DeviceThreadsSleepBetweenPeriods) {
    RunningPair pair(default_device(true), default_device(false));
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.both_flow(kRate / 2));
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    ASSERT_TRUE(pair.both_flow(2 * kRate));
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    // Both streams with the server's client code take about a tenth of a core; one spinning
    // device thread takes a whole one.
    EXPECT_LT(cpu, 0.5 * wall) << "CPU seconds over " << wall << " s";
}

// How often a thread of this process has gone to sleep by itself so far.
uint64_t voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
    return 0;
}

// A device thread that has taken the server's cycle waits for the next one: it wakes once a block,
// also at 2 ms buffers, where waking again in between costs more than the block itself.
TEST_F(AlsaPipeWire, DeviceThreadsWakeOnceABlock) {
    constexpr uint32_t kTwoMs = kRate / 500;
    auto cap = ks::create_capture();
    auto play = ks::create_playback();
    ASSERT_TRUE(cap->open(default_device(true), {kRate, 2, ks::kSampleFloat32}, kTwoMs));
    ASSERT_TRUE(play->open(default_device(false), {kRate, 2, ks::kSampleFloat32}, kTwoMs));
    std::atomic<pid_t> cap_tid{0}, play_tid{0};
    std::atomic<uint64_t> cap_blocks{0}, play_blocks{0};
    ASSERT_TRUE(cap->start([&](const float*, uint32_t) {
        cap_tid = ::gettid();
        ++cap_blocks;
    }));
    ASSERT_TRUE(play->start([&](float* out, uint32_t n) {
        play_tid = ::gettid();
        ++play_blocks;
        std::fill(out, out + n * 2, 0.0f);
        return n;
    }));
    ASSERT_TRUE(ks::test::wait_until([&] { return cap_blocks >= 100 && play_blocks >= 100; }))
        << "capture blocks " << cap_blocks << ", playback blocks " << play_blocks;
    struct Count {
        uint64_t blocks, sleeps;
    };
    auto count = [&] {
        return std::array<Count, 2>{Count{cap_blocks, voluntary_switches(cap_tid)},
                                    Count{play_blocks, voluntary_switches(play_tid)}};
    };
    const auto before = count();
    ASSERT_TRUE(ks::test::wait_until(
        [&] { return cap_blocks >= before[0].blocks + 500 && play_blocks >= before[1].blocks + 500; }));
    const auto after = count();
    cap->stop();
    play->stop();
    for (int i = 0; i < 2; ++i) {
        const double blocks = static_cast<double>(after[i].blocks - before[i].blocks);
        const double sleeps = static_cast<double>(after[i].sleeps - before[i].sleeps);
        // Once a block, and a little more where a loaded machine makes the server late.
        EXPECT_LT(sleeps / blocks, 1.5) << (i == 0 ? "capture: " : "playback: ") << sleeps << " sleeps in " << blocks
                                        << " blocks";
    }
}

TEST_F(AlsaPipeWire, ServerStallIsRiddenOut) {
    RunningPair pair(default_device(true), default_device(false));
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.both_flow(kRate / 2));
    server.stall(kStall);
    ASSERT_TRUE(pair.both_flow(kRate)) << "captured " << pair.log.total() << ", render calls " << pair.sine.calls();
    EXPECT_TRUE(pair.cap->is_running());
    EXPECT_TRUE(pair.play->is_running());
    EXPECT_FALSE(pair.play->device_lost());
    // The plugin lets the streams wait for the server, so the stall may or may not reach them as
    // an xrun; whatever did was recovered from.
    std::printf("xruns after a server stall: capture %llu, playback %llu\n",
                static_cast<unsigned long long>(pair.cap->xruns()), static_cast<unsigned long long>(pair.play->xruns()));
    const uint64_t before = pair.log.total();
    ASSERT_TRUE(pair.both_flow(kRate));
    auto s = pair.log.samples();
    expect_tone(measure(s, before, kRate / 2), kToneLevels, kToneFrequency, "captured after the stall");
}

TEST_F(AlsaPipeWire, ClientStallIsAnXrunCountedAndRecovered) {
    RunningPair pair(default_device(true), default_device(false));
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.both_flow(kRate / 2));
    pair.hold_capture = true;
    pair.hold_playback = true;
    // The server's plugin reports a playback underrun; a capture overrun it drops silently, so
    // that side can only show that it goes on.
    ASSERT_TRUE(ks::test::wait_until([&] { return pair.play->xruns() >= 1; })) << "playback xruns " << pair.play->xruns();
    ASSERT_TRUE(ks::test::wait_until([&] { return !pair.hold_capture.load(); }));
    ASSERT_TRUE(pair.both_flow(kRate)) << "captured " << pair.log.total() << ", render calls " << pair.sine.calls();
    EXPECT_TRUE(pair.cap->is_running());
    EXPECT_TRUE(pair.play->is_running());
    const uint64_t before = pair.log.total();
    ASSERT_TRUE(pair.both_flow(kRate));
    auto s = pair.log.samples();
    expect_tone(measure(s, before, kRate / 2), kToneLevels, kToneFrequency, "captured after the xrun");
}

// The programs through the server, as on a desktop: ks_sender captures the tone source,
// ks_receiver plays what it receives into the sink, and the sink's monitor carries the tone at its
// level; the path goes on by itself after the server, and then both programs, stood still.
TEST_F(AlsaPipeWire, SenderToReceiverCarriesTheToneAtItsLevel) {
    for (const char* program : {"ks_sender", "ks_receiver"})
        if (::access(ks::test::bin_path(program).c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    auto recorder = server.record(kSink, true, monitor_file());
    // Each run its own identities, so runs side by side never share an identity lock.
    const std::string tag = std::to_string(::getpid());
    Process sender({ks::test::bin_path("ks_sender"), "--id", "pw-sender-" + tag, "--hub", hub.address(), "--device",
                    "Default", "4464"});
    Process receiver({ks::test::bin_path("ks_receiver"), "--id", "pw-receiver-" + tag, "--hub", hub.address(),
                      "--device", "Default", "127.0.0.1", "4464"});
    auto logs = [&] {
        return "sender: " + sender.out().substr(0, 3000) + sender.err() + "\nreceiver: " + receiver.out().substr(0, 3000) + receiver.err() + "\nmonitor frames " + std::to_string(monitor().size() / 2) + "\n" + server.daemon_log();
    };

    // Where a second and a half of sound has reached the monitor from frame `from` on.
    auto sound_from = [&](size_t from) -> std::optional<size_t> {
        size_t start = 0;
        if (!ks::test::wait_until(
                [&] {
                    auto m = monitor();
                    start = first_sound(m, from);
                    return m.size() / 2 >= start + 3 * kRate / 2;
                },
                60s))
            return std::nullopt;
        return start;
    };
    // Half a second of the tone, a second in, at the source's level on each channel. (Its pitch
    // is not checked here: on a loaded machine the path loses a packet now and then, which the
    // receiver counts, and a steady loss shortens the sine.)
    auto expect_tone_after = [&](size_t from, const std::string& when) {
        const auto start = sound_from(from);
        ASSERT_TRUE(start) << when << "\n" << logs();
        const Tone t = measure(monitor(), *start + kRate, kRate / 2);
        EXPECT_NEAR(t.peak[0], kToneLevels[0], 0.01) << when;
        EXPECT_NEAR(t.peak[1], kToneLevels[1], 0.01) << when;
    };
    expect_tone_after(0, "at first");
    if (HasFatalFailure()) return;

    server.stall(kStall);
    expect_tone_after(monitor().size() / 2, "after the server stood still");
    if (HasFatalFailure()) return;

    sender.send_signal(SIGSTOP);
    receiver.send_signal(SIGSTOP);
    std::this_thread::sleep_for(kStall);  // the stall itself
    sender.send_signal(SIGCONT);
    receiver.send_signal(SIGCONT);
    expect_tone_after(monitor().size() / 2, "after the programs stood still");
    if (HasFatalFailure()) return;

    EXPECT_FALSE(sender.wait(0ms).has_value()) << logs();
    EXPECT_FALSE(receiver.wait(0ms).has_value()) << logs();
    sender.send_signal(SIGTERM);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(10s), 0) << logs();
    EXPECT_EQ(receiver.wait(10s), 0) << logs();
    EXPECT_TRUE(ks::test::PipeWireServer::stop_tool(*recorder));
}

}  // namespace
