/*
 * Implements the virtual test-tone capture devices and the null playback device. Both derive from
 * VirtualDeviceBase, which turns the requested buffer into a period at open. At start, the base
 * either launches a thread that calls run_period once per period as the steady clock makes each
 * one due, or, under manual pacing, leaves run_period to tick on the caller's thread. Capture's
 * run_period writes the tone and hands it to the callback. Playback's asks the callback to render,
 * zero-fills the rest and may append the result to a file. stop joins the thread, so no period
 * runs after it returns.
 */
#include "audio/audio_virtual.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace ks {

namespace {

using Clock = std::chrono::steady_clock;

// Rates open accepts: capture fails outside its range, while playback falls back to 48000 Hz
// stereo. The 8000 floor also keeps the period clamp in set_opened well ordered.
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxCaptureRate = 384000;
constexpr uint32_t kMaxPlaybackRate = 192000;

struct VirtualInput {
    const char* name;
    const char* id;
    unsigned channels;
};
// Each input's channel count is the most a capture may open on it; fewer channels take the first
// tones of the table.
constexpr VirtualInput kInputs[] = {{kTestTone2Name, kTestTone2Id, 2}, {kTestTone8Name, kTestTone8Id, 8}};

// Writes all of `size` bytes, retrying short writes and EINTR.
bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write advances past what was written and retries only the rest.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

float test_tone_sample(unsigned channel, uint64_t frame, uint32_t rate) {
    // Channels past the tables and a zero rate yield silence instead of an out-of-range read or a
    // division by zero.
    if (channel >= kTestToneMaxChannels || rate == 0) return 0.0f;
    // The frequencies are whole numbers, so the tone repeats every second: taking the frame
    // within its second keeps the phase exact however long the device runs.
    double t = static_cast<double>(frame % rate) / rate;
    return kTestTonePeaks[channel] *
           static_cast<float>(std::sin(2.0 * std::numbers::pi * kTestToneFrequencies[channel] * t));
}

// Interleaved, so frame i of channel c lands at out[i * channels + c]. Channels 8 and up come out
// as zeros through test_tone_sample.
void fill_test_tone(float* out, uint32_t frames, unsigned channels, uint32_t rate, uint64_t first_frame) {
    for (uint32_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) *out++ = test_tone_sample(c, first_frame + i, rate);
}

// Every entry is built non-default and only the front is then marked; both lists always hold at
// least one device, so front() is valid.
std::vector<DeviceInfo> virtual_devices(bool is_input) {
    std::vector<DeviceInfo> out;
    if (is_input) {
        for (const auto& in : kInputs) out.push_back({in.name, in.id, in.channels, kVirtualRate, true, false});
    } else {
        out.push_back({kNullOutputName, kNullOutputId, 2, kVirtualRate, false, false});
    }
    out.front().is_default = true;
    return out;
}

// ---- shared pacing ----

VirtualDeviceBase::~VirtualDeviceBase() { end(); }

void VirtualDeviceBase::set_opened(const AudioFormat& format, uint32_t buffer_frames) {
    format_ = format;
    format_.sample_type = kSampleFloat32;
    // Half the buffer per period, as a double-buffered device would run, within 1..100 ms.
    uint32_t period = buffer_frames == 0 ? format_.sample_rate / 100 : buffer_frames / 2;
    // At 48000 Hz, a buffer of 960 gives 480 frames (10 ms), and 0 also gives 480. A buffer of
    // 100000 asks for 50000 and is clamped to 4800 (100 ms); a buffer of 10 asks for 5 and is
    // raised to 48 (1 ms).
    period_frames_ = std::clamp(period, std::max(1u, format_.sample_rate / 1000), format_.sample_rate / 10);
    opened_ = true;
}

// The stop flag is cleared under the mutex before the thread exists, so a restart after stop does
// not see the old request and exit at once. Under manual pacing, only running_ is set.
bool VirtualDeviceBase::begin() {
    {
        std::lock_guard lock(wake_mutex_);
        stop_requested_ = false;
    }
    running_.store(true);
    if (pacing_ == VirtualPacing::clock) thread_ = std::thread([this] { loop(); });
    return true;
}

// The exchange makes repeated calls, including the destructor's, no-ops and lets only one caller
// join. Setting the flag under the mutex keeps the thread from missing the notify between testing
// its predicate and sleeping.
void VirtualDeviceBase::end() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard lock(wake_mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void VirtualDeviceBase::loop() {
    prepare_audio_thread(true);  // as a sound card's thread: the virtual devices stand in for one under load
    const uint32_t rate = format_.sample_rate;
    const uint32_t period = period_frames_;
    const auto t0 = Clock::now();
    uint64_t produced = 0;  // frames handed over since t0
    // Deadlines come from the frame count since t0, not from summed period durations, so rounding
    // never drifts. At 48000 Hz with 480-frame periods, the wakes fall at t0 + 10 ms, 20 ms and so
    // on.
    auto time_of = [&](uint64_t frames) {
        return t0 + std::chrono::nanoseconds(static_cast<int64_t>(frames * 1'000'000'000ull / rate));
    };
    for (;;) {
        {
            std::unique_lock lock(wake_mutex_);
            if (wake_.wait_until(lock, time_of(produced + period), [this] { return stop_requested_; })) return;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        uint64_t due = static_cast<uint64_t>(elapsed) * rate / 1'000'000'000ull;
        // A thread held up for more than a second skips ahead, as a real device overruns.
        if (due > produced + rate) produced = due - due % period;
        // A late wake runs every overdue period back to back, recording the lag for
        // render_delay_frames. The running_ check lets stop cut a long catch-up short.
        while (produced + period <= due && running_.load()) {
            behind_frames_ = static_cast<int64_t>(due - produced);
            run_period(period);
            produced += period;
        }
    }
}

// ---- capture ----

VirtualCapture::~VirtualCapture() { stop(); }

// Refused while running. The device is found only by exact id; a name match is not enough.
bool VirtualCapture::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (running_.load()) return false;
    const VirtualInput* input = nullptr;
    for (const auto& in : kInputs)
        if (device.id == in.id) input = &in;
    if (input == nullptr) {
        std::fprintf(stderr, "VirtualCapture::open: no virtual input '%s'\n", device.id.c_str());
        return false;
    }
    if (format.channels == 0 || format.channels > input->channels || format.sample_rate < kMinRate ||
        format.sample_rate > kMaxCaptureRate) {
        std::fprintf(stderr, "VirtualCapture::open: %s cannot run %u Hz, %u ch\n", input->name,
                     format.sample_rate, static_cast<unsigned>(format.channels));
        return false;
    }
    set_opened(format, buffer_frames);
    // Sized for one clock-paced period; tick grows the buffer when asked for more, and never
    // shrinks it.
    buffer_.assign(static_cast<size_t>(period_frames_) * format_.channels, 0.0f);
    return true;
}

bool VirtualCapture::start(CaptureCallback callback) {
    if (!opened_ || running_.load()) return false;
    callback_ = std::move(callback);
    // Restarting the tone at frame 0 gives every start the same first sample, as the header
    // promises.
    next_frame_ = 0;
    return begin();
}

void VirtualCapture::stop() { end(); }

bool VirtualCapture::tick(uint32_t frames) {
    if (pacing_ != VirtualPacing::manual || !running_.load() || frames == 0) return false;
    if (buffer_.size() < static_cast<size_t>(frames) * format_.channels)
        buffer_.resize(static_cast<size_t>(frames) * format_.channels);
    run_period(frames);
    return true;
}

void VirtualCapture::run_period(uint32_t frames) {
    fill_test_tone(buffer_.data(), frames, format_.channels, format_.sample_rate, next_frame_);
    next_frame_ += frames;
    // The tone advances even without a callback, so frame numbering follows time, not delivery.
    if (!callback_) return;
    try {
        callback_(buffer_.data(), frames);
    } catch (...) {
        // A throwing callback loses its block; the device keeps running.
    }
}

// ---- playback ----

VirtualPlayback::~VirtualPlayback() {
    stop();
    if (file_fd_ >= 0) ::close(file_fd_);
}

// Unlike capture, an out-of-range format does not fail: playback falls back to 48000 Hz stereo and
// reports it, so callers must read actual_format.
bool VirtualPlayback::open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) {
    if (running_.load()) return false;
    if (device.id != kNullOutputId) {
        std::fprintf(stderr, "VirtualPlayback::open: no virtual output '%s'\n", device.id.c_str());
        return false;
    }
    AudioFormat run = format;
    if (format.channels == 0 || format.channels > kNullOutputMaxChannels || format.sample_rate < kMinRate ||
        format.sample_rate > kMaxPlaybackRate) {
        run = AudioFormat{kVirtualRate, 2, kSampleFloat32};
        std::fprintf(stderr, "playback: using device mix format %u Hz, %u ch\n", run.sample_rate,
                     static_cast<unsigned>(run.channels));
    }
    const char* path = std::getenv(kVirtualPlaybackFileEnv);
    // The file is opened only once per object: a later open keeps the first descriptor even if the
    // variable changed. O_APPEND adds each run to the end, and O_NOFOLLOW refuses a symbolic link
    // as the last component.
    if (path != nullptr && path[0] != '\0' && file_fd_ < 0) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "VirtualPlayback::open: open(%s) failed: %s\n", path, std::strerror(errno));
            return false;
        }
        file_fd_ = fd;
        file_path_ = path;
    }
    set_opened(run, buffer_frames);
    buffer_.assign(static_cast<size_t>(period_frames_) * format_.channels, 0.0f);
    return true;
}

bool VirtualPlayback::start(RenderCallback callback) {
    if (!opened_ || running_.load()) return false;
    callback_ = std::move(callback);
    return begin();
}

void VirtualPlayback::stop() { end(); }

// A period rendered 240 frames behind its clock reports -240. Lag is capped at one second of
// frames, and tick resets it to 0.
int32_t VirtualPlayback::render_delay_frames() const {
    return -static_cast<int32_t>(std::clamp<int64_t>(behind_frames_, 0, format_.sample_rate));
}

std::vector<float> VirtualPlayback::tick(uint32_t frames) {
    if (pacing_ != VirtualPacing::manual || !running_.load() || frames == 0) return {};
    if (buffer_.size() < static_cast<size_t>(frames) * format_.channels)
        buffer_.resize(static_cast<size_t>(frames) * format_.channels);
    behind_frames_ = 0;
    run_period(frames);
    // Copies only this tick's frames, because the buffer may be larger after an earlier, longer
    // tick.
    return std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(frames) * format_.channels);
}

// A return of at least `frames` counts as a full buffer, and a throwing callback counts as zero
// frames written, so the whole period plays as silence.
void VirtualPlayback::run_period(uint32_t frames) {
    const size_t channels = format_.channels;
    uint32_t written = 0;
    if (callback_) {
        try {
            written = callback_(buffer_.data(), frames);
        } catch (...) {
            written = 0;
        }
    }
    if (written < frames)
        std::fill(buffer_.begin() + static_cast<ptrdiff_t>(written * channels),
                  buffer_.begin() + static_cast<ptrdiff_t>(frames * channels), 0.0f);
    // The file stands in for the loudspeaker; only tests set it, and it is written from the
    // device thread, never from the render callback.
    if (file_fd_ >= 0 && !write_all(file_fd_, buffer_.data(), frames * channels * sizeof(float)) &&
        !file_error_reported_) {
        file_error_reported_ = true;
        std::fprintf(stderr, "VirtualPlayback: write(%s) failed: %s\n", file_path_.c_str(), std::strerror(errno));
    }
}

}  // namespace ks
