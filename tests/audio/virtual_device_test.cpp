/*
 * Drives the virtual audio backend through the same factories and device contracts the real
 * backend uses. It covers the test tone's content, enumeration, backend choice through
 * KS_AUDIO_BACKEND, the open/start/stop rules, zero-filling of short playback periods, teardown
 * and thread priority. Tests share one process environment, so each one sets the backend variable
 * before creating devices. The manual-pacing tests build devices directly, and tick() runs their
 * callbacks on the calling thread.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_device.h"
#include "audio/audio_virtual.h"
#include "tests/support/callback_watch.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_policy.h"

namespace {

using namespace std::chrono_literals;

// Overwrite is on, so each test replaces whatever backend an earlier test chose.
void use_backend(const char* name) { ::setenv("KS_AUDIO_BACKEND", name, 1); }

// On a miss it records a non-fatal failure and returns an empty DeviceInfo, which a later open()
// then rejects.
ks::DeviceInfo find_device(bool input, const std::string& id) {
    for (const auto& d : ks::enumerate_scope(input))
        if (d.id == id) return d;
    ADD_FAILURE() << "no device " << id;
    return {};
}

// ---- tone ----

TEST(TestTone, EachChannelHasItsPeakAndFrequency) {
    const uint32_t rate = ks::kVirtualRate;
    // One second of interleaved 8-channel samples.
    std::vector<float> second(static_cast<size_t>(rate) * 8);
    ks::fill_test_tone(second.data(), rate, 8, rate, 0);
    for (unsigned c = 0; c < 8; ++c) {
        float peak = 0;
        int rising = 0;
        for (uint32_t i = 0; i < rate; ++i) {
            float v = second[i * 8 + c];
            peak = std::max(peak, std::fabs(v));
            // The index wraps to the last frame, so a crossing at the one-second seam is counted
            // too. Rising zero crossings per second equal the frequency in Hz.
            float prev = second[((i + rate - 1) % rate) * 8 + c];
            if (prev < 0 && v >= 0) ++rising;
        }
        EXPECT_FLOAT_EQ(peak, ks::kTestTonePeaks[c]) << "channel " << c;
        EXPECT_EQ(rising, static_cast<int>(ks::kTestToneFrequencies[c])) << "channel " << c;
    }
    // The tone repeats exactly every second, so long runs keep their phase.
    EXPECT_EQ(ks::test_tone_sample(3, 17, rate), ks::test_tone_sample(3, 17 + 1000ull * rate, rate));
    // Channel 8 lies past the eight tone channels and yields silence.
    EXPECT_EQ(ks::test_tone_sample(8, 5, rate), 0.0f);
}

// ---- enumeration and backend selection ----

TEST(VirtualBackend, EnumerationListsUniqueNamedDevicesWithOneDefault) {
    use_backend("virtual");
    EXPECT_STREQ(ks::backend_name(), "Virtual");
    for (bool input : {true, false}) {
        auto list = input ? ks::enumerate_input_devices() : ks::enumerate_output_devices();
        ASSERT_FALSE(list.empty());
        std::set<std::string> names, ids;
        int defaults = 0;
        for (const auto& d : list) {
            names.insert(d.name);
            ids.insert(d.id);
            defaults += d.is_default;
            EXPECT_EQ(d.is_input, input);
            EXPECT_EQ(d.sample_rate, ks::kVirtualRate);
            EXPECT_GT(d.channels, 0u);
            EXPECT_EQ(d.id.rfind(ks::kVirtualIdPrefix, 0), 0u);
        }
        EXPECT_EQ(names.size(), list.size());
        EXPECT_EQ(ids.size(), list.size());
        EXPECT_EQ(defaults, 1);
        // The single default device is always listed first.
        EXPECT_TRUE(list[0].is_default);
    }
    auto inputs = ks::enumerate_input_devices();
    // The virtual inputs are exactly the 2-channel and 8-channel tone devices.
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, ks::kTestTone2Name);
    EXPECT_EQ(inputs[0].channels, 2u);
    EXPECT_EQ(inputs[1].name, ks::kTestTone8Name);
    EXPECT_EQ(inputs[1].channels, 8u);
    EXPECT_EQ(ks::enumerate_output_devices()[0].name, ks::kNullOutputName);
}

TEST(VirtualBackend, BackendSelection) {
    struct Case {
        const char* env;
        const char* name;
        bool virtual_listed;
    };
    // An empty value selects ALSA alone. "both" lists the virtual devices alongside ALSA.
    for (const Case& c : {Case{"alsa", "ALSA", false}, Case{"", "ALSA", false}, Case{"both", "ALSA+Virtual", true},
                          Case{"virtual", "Virtual", true}}) {
        use_backend(c.env);
        EXPECT_STREQ(ks::backend_name(), c.name) << c.env;
        bool listed = false;
        for (const auto& d : ks::enumerate_input_devices()) listed = listed || d.id == ks::kTestTone2Id;
        EXPECT_EQ(listed, c.virtual_listed) << c.env;
    }
}

TEST(VirtualBackend, VirtualIdIsRefusedWhenTheBackendIsOff) {
    use_backend("alsa");
    auto cap = ks::create_capture();
    // Built by hand because enumeration under ALSA alone does not list virtual ids.
    ks::DeviceInfo tone{ks::kTestTone2Name, ks::kTestTone2Id, 2, 48000, true, true};
    EXPECT_FALSE(cap->open(tone, {}, 0));
    EXPECT_FALSE(cap->start([](const float*, uint32_t) {}));
    EXPECT_FALSE(cap->is_running());
}

// ---- the contracts, through the factories on the virtual backend ----

TEST(DeviceContract, FormatBeforeOpenAndStartBeforeOpen) {
    use_backend("virtual");
    auto cap = ks::create_capture();
    auto play = ks::create_playback();
    // Before open, both devices report the default format {48000, 2, 3}.
    EXPECT_EQ(cap->actual_format(), (ks::AudioFormat{48000, 2, 3}));
    EXPECT_EQ(play->actual_format(), (ks::AudioFormat{48000, 2, 3}));
    bool called = false;
    EXPECT_FALSE(cap->start([&](const float*, uint32_t) { called = true; }));
    EXPECT_FALSE(play->start([&](float*, uint32_t) -> uint32_t {
        called = true;
        return 0;
    }));
    EXPECT_FALSE(cap->is_running());
    EXPECT_FALSE(play->is_running());
    EXPECT_FALSE(play->device_lost());
    // stop() on a device that never started is allowed, even twice in a row.
    cap->stop();
    cap->stop();
    play->stop();
    EXPECT_FALSE(called);
}

TEST(DeviceContract, FailedOpenLeavesDeviceUnopened) {
    use_backend("virtual");
    struct Case {
        const char* id;
        ks::AudioFormat format;
    };
    // Rejected cases: an unknown virtual id, an empty id, 3 or 0 channels on the 2-channel tone,
    // and a zero rate on the 8-channel tone.
    for (const Case& c : {Case{"virtual:nope", {48000, 2, 3}}, Case{"", {48000, 2, 3}},
                          Case{ks::kTestTone2Id, {48000, 3, 3}}, Case{ks::kTestTone2Id, {48000, 0, 3}},
                          Case{ks::kTestTone8Id, {0, 2, 3}}}) {
        auto cap = ks::create_capture();
        ks::DeviceInfo d;
        d.id = c.id;
        d.is_input = true;
        EXPECT_FALSE(cap->open(d, c.format, 0)) << c.id;
        EXPECT_FALSE(cap->start([](const float*, uint32_t) {})) << c.id;
        EXPECT_FALSE(cap->is_running());
    }
    auto play = ks::create_playback();
    ks::DeviceInfo tone = find_device(true, ks::kTestTone2Id);
    EXPECT_FALSE(play->open(tone, {}, 0));  // an input is no output
    EXPECT_FALSE(play->start([](float*, uint32_t) -> uint32_t { return 0; }));
}

TEST(DeviceContract, CaptureDeliversTheToneInOrderAndNothingAfterStop) {
    use_backend("virtual");
    for (unsigned channels : {1u, 2u, 8u}) {
        auto cap = ks::create_capture();
        // One and two channels both come from the 2-channel tone. Eight channels need the
        // 8-channel device.
        ks::DeviceInfo dev = find_device(true, channels <= 2 ? ks::kTestTone2Id : ks::kTestTone8Id);
        ASSERT_TRUE(cap->open(dev, {44100, static_cast<uint8_t>(channels), 3}, 441));
        EXPECT_EQ(cap->actual_format(), (ks::AudioFormat{44100, static_cast<uint8_t>(channels), 3}));
        std::mutex mu;
        std::vector<float> got;
        bool zero_frames = false, after_stop = false;
        std::atomic<bool> stopped{false};
        ASSERT_TRUE(cap->start([&](const float* f, uint32_t n) {
            std::lock_guard lock(mu);
            zero_frames = zero_frames || n == 0;
            after_stop = after_stop || stopped.load();
            got.insert(got.end(), f, f + static_cast<size_t>(n) * channels);
        }));
        EXPECT_TRUE(cap->is_running());
        ASSERT_TRUE(ks::test::wait_until([&] {
            std::lock_guard lock(mu);
            // 4410 frames is 0.1 s at 44100 Hz.
            return got.size() >= 4410u * channels;
        }));
        cap->stop();
        // This flag is set only after stop() returns, so any callback that sees it true ran after
        // stop.
        stopped = true;
        EXPECT_FALSE(cap->is_running());
        cap->stop();
        std::lock_guard lock(mu);
        EXPECT_FALSE(zero_frames);
        EXPECT_FALSE(after_stop);
        std::vector<float> want(got.size());
        // The tone is regenerated from frame 0 at the requested 44100 Hz. Equality shows delivery
        // in order with no gaps or repeats across periods.
        ks::fill_test_tone(want.data(), static_cast<uint32_t>(got.size() / channels), channels, 44100, 0);
        EXPECT_EQ(got, want) << channels << " channels";
    }
}

TEST(DeviceContract, RestartReplacesTheCallback) {
    use_backend("virtual");
    auto cap = ks::create_capture();
    ASSERT_TRUE(cap->open(find_device(true, ks::kTestTone2Id), {}, 0));
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(cap->start([&](const float*, uint32_t) { ++first; }));
    ASSERT_TRUE(ks::test::wait_until([&] { return first.load() > 0; }));
    cap->stop();
    int first_total = first.load();
    ASSERT_TRUE(cap->start([&](const float*, uint32_t) { ++second; }));
    ASSERT_TRUE(ks::test::wait_until([&] { return second.load() > 0; }));
    cap->stop();
    // The first callback's count is frozen once stop returns, so the second start replaced it
    // rather than adding to it.
    EXPECT_EQ(first.load(), first_total);
}

TEST(DeviceContract, PlaybackFillsAfterTheReturnedCountWithZeros) {
    use_backend("virtual");
    ks::test::TempDir dir;
    std::string sink = dir.file("played.f32");
    ::setenv(ks::kVirtualPlaybackFileEnv, sink.c_str(), 1);
    auto play = ks::create_playback();
    ASSERT_TRUE(play->open(find_device(false, ks::kNullOutputId), {48000, 2, 3}, 960));
    ::unsetenv(ks::kVirtualPlaybackFileEnv);
    // Calls cycle through: nothing, half, everything, more than asked.
    std::atomic<int> calls{0};
    std::atomic<bool> bad_frames{false};
    std::atomic<uint32_t> period{0};
    ASSERT_TRUE(play->start([&](float* out, uint32_t frames) -> uint32_t {
        if (frames == 0) bad_frames = true;
        period = frames;
        int k = calls.fetch_add(1);
        // Writes the whole period with 1 + k. Any value past the returned count that survives
        // shows up as nonzero.
        for (uint32_t i = 0; i < frames * 2; ++i) out[i] = 1.0f + static_cast<float>(k);  // junk past the count
        switch (k % 4) {
            case 0: return 0;
            case 1: return frames / 2;
            case 2: return frames;
            // A count above the period is treated as the full period.
            default: return frames + 100;
        }
    }));
    ASSERT_TRUE(ks::test::wait_until([&] { return calls.load() >= 8; }));
    play->stop();
    EXPECT_FALSE(play->is_running());
    EXPECT_FALSE(bad_frames.load());
    const uint32_t n = period.load();
    ASSERT_EQ(n, 480u);  // half of the 960-frame buffer

    std::string raw = ks::test::read_file(sink);
    // The file holds whole periods of n frames x 2 channels of float, one period per callback.
    ASSERT_EQ(raw.size() % (n * 2 * sizeof(float)), 0u);
    const size_t periods = raw.size() / (n * 2 * sizeof(float));
    ASSERT_EQ(periods, static_cast<size_t>(calls.load()));
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), raw.size());
    for (size_t k = 0; k < periods; ++k) {
        // Frames kept per call cycle 0, n/2, n, n. With n = 480, period 1 holds 240 frames (480
        // samples) of 2.0 and then 480 zeros.
        uint32_t kept = k % 4 == 0 ? 0 : k % 4 == 1 ? n / 2 : n;
        for (uint32_t i = 0; i < n * 2; ++i) {
            float want = i < kept * 2 ? 1.0f + static_cast<float>(k) : 0.0f;
            ASSERT_EQ(samples[k * n * 2 + i], want) << "period " << k << " sample " << i;
        }
    }
}

TEST(DeviceContract, PlaybackFallsBackToItsOwnFormat) {
    use_backend("virtual");
    auto play = ks::create_playback();
    ks::DeviceInfo null_out = find_device(false, ks::kNullOutputId);
    // Twelve channels are unsupported, so the device falls back to 48000 Hz stereo. The 8-channel,
    // 96000 Hz request below is kept as asked.
    ASSERT_TRUE(play->open(null_out, {48000, 12, 3}, 0));
    EXPECT_EQ(play->actual_format(), (ks::AudioFormat{48000, 2, 3}));
    auto play8 = ks::create_playback();
    ASSERT_TRUE(play8->open(null_out, {96000, 8, 3}, 0));
    EXPECT_EQ(play8->actual_format(), (ks::AudioFormat{96000, 8, 3}));
}

TEST(DeviceContract, ThrowingCallbacksDoNotEndTheDevice) {
    use_backend("virtual");
    auto cap = ks::create_capture();
    ASSERT_TRUE(cap->open(find_device(true, ks::kTestTone2Id), {}, 0));
    std::atomic<int> calls{0};
    // Every call throws. Reaching three calls shows the device thread keeps running past the
    // exceptions.
    ASSERT_TRUE(cap->start([&](const float*, uint32_t) {
        ++calls;
        throw std::runtime_error("boom");
    }));
    ASSERT_TRUE(ks::test::wait_until([&] { return calls.load() >= 3; }));
    cap->stop();
}

TEST(DeviceContract, NoCallbackRunsAfterTheDeviceIsDestroyed) {
    use_backend("virtual");
    // A second device's periods measure the time after the destruction.
    std::atomic<int> ticks{0};
    // This capture keeps ticking independently, which gives a time reference after the playback
    // device is gone.
    auto clock = ks::create_capture();
    ASSERT_TRUE(clock->open(find_device(true, ks::kTestTone2Id), {}, 0));
    ASSERT_TRUE(clock->start([&](const float*, uint32_t) { ++ticks; }));

    auto watch = std::make_shared<ks::test::CallbackWatch>();
    auto play = ks::create_playback();
    ASSERT_TRUE(play->open(find_device(false, ks::kNullOutputId), {}, 0));
    // The lambda holds its own copy of the shared_ptr, so the watch stays valid for any callback
    // still in flight.
    ASSERT_TRUE(play->start([watch](float*, uint32_t) -> uint32_t {
        watch->on_callback();
        return 0;
    }));
    // play.reset() destroys the device inside the watch, with the clock's tick count as its time
    // measure. No callback may arrive afterward.
    EXPECT_EQ(watch->late_calls_around([&] { play.reset(); }, [&] { return ticks.load(); }), 0);
}

// ---- scheduling ----

// Virtual devices stand in for sound cards under the same load, so their threads ask for the
// same real-time priority as the ALSA path's, and get it where the process may.
TEST(VirtualScheduling, DeviceThreadsRunAtTheAudioPriority) {
    use_backend("virtual");
    // Compares against what the process is actually granted, so the test also passes without
    // real-time permission.
    const ks::test::Policy want = ks::test::granted_realtime(ks::audio_thread_priority());
    std::mutex mu;
    // -1 means the callback has not recorded its thread's policy yet.
    ks::test::Policy capture_got{-1, -1}, playback_got{-1, -1};
    auto cap = ks::create_capture();
    ASSERT_TRUE(cap->open(find_device(true, ks::kTestTone2Id), {}, 0));
    ASSERT_TRUE(cap->start([&](const float*, uint32_t) {
        std::lock_guard lock(mu);
        capture_got = ks::test::thread_policy();
    }));
    auto play = ks::create_playback();
    ASSERT_TRUE(play->open(find_device(false, ks::kNullOutputId), {}, 0));
    ASSERT_TRUE(play->start([&](float*, uint32_t) -> uint32_t {
        std::lock_guard lock(mu);
        playback_got = ks::test::thread_policy();
        return 0;
    }));
    ASSERT_TRUE(ks::test::wait_until([&] {
        std::lock_guard lock(mu);
        return capture_got.first != -1 && playback_got.first != -1;
    }));
    cap->stop();
    play->stop();
    EXPECT_EQ(capture_got, want) << "capture: policy, priority";
    EXPECT_EQ(playback_got, want) << "playback: policy, priority";
    // Printed so a run shows whether real-time scheduling was in effect.
    std::printf("device threads: policy %d, priority %d\n", want.first, want.second);
}

// ---- manual pacing ----

TEST(ManualPacing, CaptureTicksRunTheCallbackOnTheCallersThread) {
    // Manual pacing starts no thread. tick(n) runs the callback for n frames on the caller and
    // returns false when the device is stopped or n is 0.
    ks::VirtualCapture cap(ks::VirtualPacing::manual);
    EXPECT_FALSE(cap.tick(10));  // not running
    // Index 1 is the 8-channel tone, following the enumeration order.
    ASSERT_TRUE(cap.open(ks::virtual_devices(true)[1], {48000, 8, 3}, 0));
    std::vector<float> got;
    std::thread::id where;
    ASSERT_TRUE(cap.start([&](const float* f, uint32_t n) {
        where = std::this_thread::get_id();
        got.insert(got.end(), f, f + n * 8);
    }));
    EXPECT_TRUE(got.empty());  // nothing runs by itself
    ASSERT_TRUE(cap.tick(100));
    // A tick bigger than a period still continues the tone without a break: 100 + 2000 frames
    // match a 2100-frame tone from frame 0.
    ASSERT_TRUE(cap.tick(2000));  // larger than a period
    EXPECT_FALSE(cap.tick(0));
    EXPECT_EQ(where, std::this_thread::get_id());
    std::vector<float> want(2100 * 8);
    ks::fill_test_tone(want.data(), 2100, 8, 48000, 0);
    EXPECT_EQ(got, want);
    cap.stop();
    EXPECT_FALSE(cap.tick(10));
}

TEST(ManualPacing, PlaybackTickReturnsWhatIsPlayed) {
    ks::VirtualPlayback play(ks::VirtualPacing::manual);
    ASSERT_TRUE(play.open(ks::virtual_devices(false)[0], {48000, 1, 3}, 0));
    // Before start, a tick plays nothing and returns an empty vector.
    EXPECT_TRUE(play.tick(4).empty());
    uint32_t give = 0;
    ASSERT_TRUE(play.start([&](float* out, uint32_t frames) -> uint32_t {
        for (uint32_t i = 0; i < frames; ++i) out[i] = 0.5f;
        return give;
    }));
    struct Case {
        uint32_t give;
        std::vector<float> played;
    };
    // Returned counts of 0, 2 and 4 keep that many frames and zero the rest. 9 is clamped to the 4
    // frames asked for.
    for (const Case& c : {Case{0, {0, 0, 0, 0}}, Case{2, {0.5f, 0.5f, 0, 0}}, Case{4, {0.5f, 0.5f, 0.5f, 0.5f}},
                          Case{9, {0.5f, 0.5f, 0.5f, 0.5f}}}) {
        give = c.give;
        EXPECT_EQ(play.tick(4), c.played) << c.give;
    }
    play.stop();
}

}  // namespace
