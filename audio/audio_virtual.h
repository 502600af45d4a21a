#pragma once
// Virtual audio devices, for machines without a sound card and for tests.
//
// Capture: "Test Tone 2ch" and "Test Tone 8ch". Channel c carries a sine of
// kTestToneFrequencies[c] Hz with the peak kTestTonePeaks[c]; at 48000 Hz every frequency has a
// whole number of samples per period, a multiple of 4, so each period hits its peak exactly.
// Frame n of channel c is test_tone_sample(c, n, rate), the first delivered frame being n = 0.
//
// Playback: "Null Output" takes any format of 1..8 channels at 8000..192000 Hz; anything else
// falls back to its own 48000 Hz stereo (as a real device refusing a format would). When the
// environment variable KS_VIRTUAL_PLAYBACK_FILE names a file at `open`, every rendered buffer
// (zero fill included) is appended to it as raw interleaved native float32 frames of
// actual_format(): tests read back exactly what was played.
//
// Both are paced by the monotonic clock in periods of half the requested buffer (10 ms when
// the buffer is 0, kept within 1..100 ms), and `stop` wakes the device thread at once.
// VirtualPacing::manual builds the same devices without a thread: `start` only arms them and
// each `tick` runs one period on the caller's thread, for deterministic unit tests.
//
//   ks::VirtualCapture cap(ks::VirtualPacing::manual);
//   cap.open(ks::virtual_devices(true)[0], {48000, 2, 3}, 0);
//   cap.start([&](const float* f, uint32_t n) { ... });
//   cap.tick(480);                                   // the callback runs here, once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"

namespace ks {

inline constexpr const char* kVirtualIdPrefix = "virtual:";
inline constexpr const char* kTestTone2Name = "Test Tone 2ch";
inline constexpr const char* kTestTone2Id = "virtual:tone2";
inline constexpr const char* kTestTone8Name = "Test Tone 8ch";
inline constexpr const char* kTestTone8Id = "virtual:tone8";
inline constexpr const char* kNullOutputName = "Null Output";
inline constexpr const char* kNullOutputId = "virtual:null";
inline constexpr const char* kVirtualPlaybackFileEnv = "KS_VIRTUAL_PLAYBACK_FILE";

inline constexpr uint32_t kVirtualRate = 48000;          // rate the virtual devices report
inline constexpr unsigned kTestToneMaxChannels = 8;
inline constexpr double kTestToneFrequencies[kTestToneMaxChannels] = {400, 500, 600, 750, 800, 1000, 1200, 1500};
inline constexpr float kTestTonePeaks[kTestToneMaxChannels] = {0.50f, 0.45f, 0.40f, 0.35f, 0.30f, 0.25f, 0.20f, 0.15f};
inline constexpr unsigned kNullOutputMaxChannels = 8;

// Sample `frame` of tone channel `channel` (< kTestToneMaxChannels) at `rate`.
float test_tone_sample(unsigned channel, uint64_t frame, uint32_t rate);
// `frames` interleaved frames of `channels` tone channels, starting at frame `first_frame`.
void fill_test_tone(float* out, uint32_t frames, unsigned channels, uint32_t rate, uint64_t first_frame);

// The virtual devices of one direction, the first marked default.
std::vector<DeviceInfo> virtual_devices(bool is_input);

enum class VirtualPacing { clock, manual };

// What both virtual devices share: format, period and the clock-paced (or manual) thread.
class VirtualDeviceBase {
public:
    explicit VirtualDeviceBase(VirtualPacing pacing) : pacing_(pacing) {}
    VirtualDeviceBase(const VirtualDeviceBase&) = delete;
    VirtualDeviceBase& operator=(const VirtualDeviceBase&) = delete;
    uint32_t period_frames() const { return period_frames_; }

protected:
    ~VirtualDeviceBase();
    void set_opened(const AudioFormat& format, uint32_t buffer_frames);
    bool begin();  // arms the device and, when paced by the clock, starts the thread
    void end();
    // One period of `frames` frames on the device thread (or in `tick`).
    virtual void run_period(uint32_t frames) = 0;

    const VirtualPacing pacing_;
    AudioFormat format_;
    bool opened_ = false;
    uint32_t period_frames_ = 0;
    int64_t behind_frames_ = 0;  // the device thread's: how far behind its clock this period runs
    std::atomic<bool> running_{false};

private:
    void loop();

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::thread thread_;
};

class VirtualCapture final : public AudioCapture, public VirtualDeviceBase {
public:
    explicit VirtualCapture(VirtualPacing pacing = VirtualPacing::clock) : VirtualDeviceBase(pacing) {}
    ~VirtualCapture() override;

    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override;
    bool start(CaptureCallback callback) override;
    void stop() override;
    bool is_running() const override { return running_.load(); }
    AudioFormat actual_format() const override { return format_; }

    // Manual pacing only: delivers the next `frames` tone frames to the callback on this thread.
    // False when not running, not manual, or `frames` is 0.
    bool tick(uint32_t frames);

private:
    void run_period(uint32_t frames) override;

    CaptureCallback callback_;
    std::vector<float> buffer_;
    uint64_t next_frame_ = 0;
};

class VirtualPlayback final : public AudioPlayback, public VirtualDeviceBase {
public:
    explicit VirtualPlayback(VirtualPacing pacing = VirtualPacing::clock) : VirtualDeviceBase(pacing) {}
    ~VirtualPlayback() override;

    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override;
    bool start(RenderCallback callback) override;
    void stop() override;
    bool is_running() const override { return running_.load(); }
    AudioFormat actual_format() const override { return format_; }
    // A period plays from the moment it was due; one rendered late plays that much earlier than
    // its turn comes.
    int32_t render_delay_frames() const override;

    // Manual pacing only: calls the render callback once for `frames` frames on this thread and
    // returns the buffer as the device plays it (zero-filled after the returned count). Empty
    // when not running, not manual, or `frames` is 0.
    std::vector<float> tick(uint32_t frames);

private:
    void run_period(uint32_t frames) override;

    RenderCallback callback_;
    std::vector<float> buffer_;
    int file_fd_ = -1;
    std::string file_path_;
    bool file_error_reported_ = false;
};

}  // namespace ks
