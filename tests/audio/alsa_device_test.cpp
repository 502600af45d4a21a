// The ALSA backend against ALSA's own software PCMs ("null", and "file" to see what is played),
// through a user configuration the test writes. Cards, dsnoop/dmix sharing, xruns on real hardware
// and unplugging need a sound card and are not covered here.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "audio/audio_device.h"
#include "tests/support/alsa_user_config.h"
#include "tests/support/callback_watch.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// The null PCM never waits, so a device thread on it runs flat out; at real-time priority (the
// backend asks for it, and tests run as root) that would starve the rest of a loaded machine.
void forbid_realtime_priority() {
    // Soft and hard limits of zero forbid real-time scheduling, and without CAP_SYS_NICE the
    // process cannot raise the limit back.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    // Version 3 of the capability interface uses two 32-bit data words, so the array must have two
    // entries.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
        // CAP_SYS_NICE is below 32, so its bit is in the first word; only the effective set is
        // changed. If capget fails, capabilities stay as they were.
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        ::syscall(SYS_capset, &header, data);
    }
}

// Each test gets a fresh directory, an ALSA user configuration that defines "default",
// "stereo_only" and "tapped", and the ALSA backend chosen through KS_AUDIO_BACKEND.
class AlsaNull : public ::testing::Test {
protected:
    void SetUp() override {
        forbid_realtime_priority();
        // Must be set before the configuration is written, because the "tapped" PCM names this
        // file.
        played = dir.file("played.raw");
        // Read after the machine's own files, whose "default" may be a sound server.
        ks::test::use_alsa_user_config(
            dir.path(), default_pcm() +
                            "pcm.!stereo_only { type multi slaves.a.pcm \"null\" slaves.a.channels 2 "
                            "bindings.0.slave a bindings.0.channel 0 bindings.1.slave a bindings.1.channel 1 }\n"
                            "pcm.!tapped { type file slave.pcm \"null\" file \"" + played + "\" format \"raw\" }\n");
        ::setenv("KS_AUDIO_BACKEND", "alsa", 1);
    }
    // Subclasses override this to give "default" another definition; the other PCMs stay the same.
    virtual std::string default_pcm() const { return "pcm.!default { type plug slave.pcm \"null\" }\n"; }

    // Names a PCM directly instead of taking it from enumeration; fields not set here keep their
    // default values.
    static ks::DeviceInfo pcm(const std::string& id, bool input) {
        ks::DeviceInfo d;
        d.name = id;
        d.id = id;
        d.is_input = input;
        return d;
    }

    ks::test::TempDir dir;
    std::string played;
};

// For both directions, "default" must come first, as 2 channels at 48000 Hz, be the only default
// entry, and no two entries may share a name.
TEST_F(AlsaNull, DefaultPcmIsTheFirstAndDefaultDevice) {
    EXPECT_STREQ(ks::backend_name(), "ALSA");
    for (bool input : {true, false}) {
        auto list = ks::enumerate_scope(input);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].id, "default");
        EXPECT_EQ(list[0].name, "Default");
        EXPECT_TRUE(list[0].is_default);
        EXPECT_EQ(list[0].is_input, input);
        EXPECT_EQ(list[0].channels, 2u);
        EXPECT_EQ(list[0].sample_rate, 48000u);
        int defaults = 0;
        std::set<std::string> names;
        for (const auto& d : list) {
            defaults += d.is_default;
            names.insert(d.name);
        }
        EXPECT_EQ(defaults, 1);
        EXPECT_EQ(names.size(), list.size());
    }
}

// With both backends, ALSA's default stays first and is the only default entry, and the other
// backend's devices follow it.
TEST_F(AlsaNull, BothBackendsKeepTheAlsaDefault) {
    ::setenv("KS_AUDIO_BACKEND", "both", 1);
    auto list = ks::enumerate_input_devices();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list.front().id, "default");
    EXPECT_TRUE(list.front().is_default);
    EXPECT_EQ(list.back().name, "Test Tone 8ch");
    for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].is_default) << list[i].name;
    // One factory opens devices of either backend.
    for (const auto& d : {list.front(), list.back()}) {
        auto cap = ks::create_capture();
        ASSERT_TRUE(cap->open(d, {48000, 2, 3}, 0)) << d.name;
        std::atomic<int> calls{0};
        ASSERT_TRUE(cap->start([&](const float*, uint32_t) { ++calls; }));
        ASSERT_TRUE(ks::test::wait_until([&] { return calls.load() > 0; })) << d.name;
        cap->stop();
    }
}

// Points "default" at a card that does not exist, so enumeration must leave it out and mark no
// entry as default.
class AlsaNoDefault : public AlsaNull {
    std::string default_pcm() const override { return "pcm.!default { type hw card 99 }\n"; }
};

TEST_F(AlsaNoDefault, NoDeviceIsDefault) {
    for (bool input : {true, false})
        for (const auto& d : ks::enumerate_scope(input)) {
            EXPECT_FALSE(d.is_default) << d.name;
            EXPECT_NE(d.id, "default");
        }
}

// Each case fails inside a different ALSA call; start after a failed open must fail too, and
// standard error must begin with the message (rfind at position 0).
TEST_F(AlsaNull, OpenFailuresNameTheCall) {
    struct Case {
        const char* id;
        bool input;
        ks::AudioFormat format;
        const char* message;
    };
    for (const Case& c : {Case{"no_such_pcm", true, {}, "ALSA capture: snd_pcm_open(no_such_pcm) failed: "},
                          Case{"no_such_pcm", false, {}, "ALSA playback: snd_pcm_open(no_such_pcm) failed: "},
                          Case{"stereo_only", true, {48000, 8, 3},
                               "ALSA capture: snd_pcm_hw_params_set_channels(stereo_only) failed: "},
                          Case{"default", true, {48000, 0, 3},
                               "ALSA capture: snd_pcm_hw_params_set_channels(default) failed: "}}) {
        ::testing::internal::CaptureStderr();
        bool opened, started;
        if (c.input) {
            auto cap = ks::create_capture();
            opened = cap->open(pcm(c.id, true), c.format, 0);
            started = cap->start([](const float*, uint32_t) {});
        } else {
            auto play = ks::create_playback();
            opened = play->open(pcm(c.id, false), c.format, 0);
            started = play->start([](float*, uint32_t) -> uint32_t { return 0; });
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened) << c.message;
        EXPECT_FALSE(started) << c.message;
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
}

// "stereo_only" accepts only 2 channels, so asking for 8 at 44100 Hz makes playback fall back to
// the device format and report that in one line.
TEST_F(AlsaNull, PlaybackThatRefusesTheFormatRunsItsOwn) {
    auto play = ks::create_playback();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(play->open(pcm("stereo_only", false), {44100, 8, 3}, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "playback: using device mix format 48000 Hz, 2 ch\n");
    EXPECT_EQ(play->actual_format(), (ks::AudioFormat{48000, 2, 3}));
    std::atomic<uint32_t> calls{0};
    ASSERT_TRUE(play->start([&](float*, uint32_t) -> uint32_t {
        ++calls;
        return 0;
    }));
    ASSERT_TRUE(ks::test::wait_until([&] { return calls.load() > 0; }));
    play->stop();
}

// Before open, the format is the 48000 Hz stereo default and start is refused; after open, the
// requested 3 channels at 44100 Hz are kept as asked.
TEST_F(AlsaNull, CaptureContract) {
    auto cap = ks::create_capture();
    EXPECT_EQ(cap->actual_format(), (ks::AudioFormat{48000, 2, 3}));
    EXPECT_FALSE(cap->start([](const float*, uint32_t) {}));
    ASSERT_TRUE(cap->open(ks::enumerate_input_devices().at(0), {44100, 3, 3}, 441));
    EXPECT_EQ(cap->actual_format(), (ks::AudioFormat{44100, 3, 3}));
    // The second round checks that start works again after stop, and that a second stop does
    // nothing.
    for (int round = 0; round < 2; ++round) {  // stop, then start again
        std::atomic<uint64_t> frames{0};
        std::atomic<bool> zero{false}, after_stop{false}, stopped{false};
        ASSERT_TRUE(cap->start([&](const float* f, uint32_t n) {
            zero = zero || n == 0 || f == nullptr;
            after_stop = after_stop || stopped.load();
            frames += n;
        }));
        EXPECT_TRUE(cap->is_running());
        // 44100 frames is one second at the requested rate.
        ASSERT_TRUE(ks::test::wait_until([&] { return frames.load() >= 44100; }));
        cap->stop();
        stopped = true;
        EXPECT_FALSE(cap->is_running());
        cap->stop();
        EXPECT_FALSE(zero.load());
        EXPECT_FALSE(after_stop.load());
    }
}

// Calls cycle through returning 0, half, all and 7 more than the frames asked for, so the file
// shows how each return value is handled.
TEST_F(AlsaNull, PlaybackPlaysWhatWasRenderedAndZeroFillsTheRest) {
    auto play = ks::create_playback();
    ASSERT_TRUE(play->open(pcm("tapped", false), {48000, 2, 3}, 960));
    EXPECT_FALSE(play->device_lost());
    struct Call {
        uint32_t frames, returned;
    };
    std::mutex mu;
    std::vector<Call> calls;  // reserved: the callback must not allocate
    calls.reserve(1 << 16);
    std::atomic<bool> stopped{false}, after_stop{false};
    ASSERT_TRUE(play->start([&](float* out, uint32_t frames) -> uint32_t {
        std::lock_guard lock(mu);
        after_stop = after_stop || stopped.load();
        // Once the reserved space is full, returning 0 keeps push_back from reallocating.
        if (calls.size() == calls.capacity()) return 0;
        const uint32_t k = static_cast<uint32_t>(calls.size());
        // Every sample of call k is k + 1, so each call's output can be told apart in the file.
        for (uint32_t i = 0; i < frames * 2; ++i) out[i] = static_cast<float>(k + 1);
        // For example, if call 1 is asked for 960 frames it returns 480: 480 stereo frames of 2.0
        // are expected, then 480 frames of zeros.
        uint32_t ret = k % 4 == 0 ? 0 : k % 4 == 1 ? frames / 2 : k % 4 == 2 ? frames : frames + 7;
        calls.push_back({frames, ret});
        return ret;
    }));
    ASSERT_TRUE(ks::test::wait_until([&] {
        std::lock_guard lock(mu);
        return calls.size() >= 64;
    }));
    play->stop();
    stopped = true;
    EXPECT_FALSE(after_stop.load());
    play.reset();  // closes the PCM, which flushes the file

    std::vector<float> want;
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_GT(calls[k].frames, 0u);
        // A return above the frames asked for counts as all of them, never more.
        uint32_t kept = std::min(calls[k].returned, calls[k].frames);
        want.insert(want.end(), kept * 2, static_cast<float>(k + 1));
        want.insert(want.end(), (calls[k].frames - kept) * 2, 0.0f);
    }
    std::string raw = ks::test::read_file(played);
    std::vector<float> got(raw.size() / sizeof(float));
    std::memcpy(got.data(), raw.data(), got.size() * sizeof(float));
    ASSERT_GE(got.size(), 32u * 2);
    // The file may end before the last calls' output, so only the part that was written is
    // compared, as a prefix of the expected samples.
    ASSERT_LE(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
}

// The capture under test is destroyed while running, and no callback may arrive once reset
// returns.
TEST_F(AlsaNull, NoCallbackRunsAfterTheDeviceIsDestroyed) {
    // A second device's periods measure the time after the destruction.
    std::atomic<int> ticks{0};
    auto clock = ks::create_capture();
    ASSERT_TRUE(clock->open(pcm("null", true), {48000, 2, 3}, 0));
    ASSERT_TRUE(clock->start([&](const float*, uint32_t) { ++ticks; }));

    auto watch = std::make_shared<ks::test::CallbackWatch>();
    auto cap = ks::create_capture();
    ASSERT_TRUE(cap->open(ks::enumerate_input_devices().at(0), {}, 0));
    ASSERT_TRUE(cap->start([watch](const float*, uint32_t) { watch->on_callback(); }));
    EXPECT_EQ(watch->late_calls_around([&] { cap.reset(); }, [&] { return ticks.load(); }), 0);
}

}  // namespace
