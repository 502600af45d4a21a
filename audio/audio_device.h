#pragma once
// Audio capture and playback devices behind one interface.
//
//   auto devices = ks::enumerate_input_devices();          // pick one DeviceInfo
//   auto cap = ks::create_capture();
//   if (cap->open(devices[0], {48000, 2, 3}, 480)) {
//       cap->start([](const float* frames, uint32_t n) { /* device thread: copy, never block */ });
//       ...
//       cap->stop();                                        // no callback runs after this
//   }
//
// Playback is the same with a render callback that returns how many frames it wrote; the device
// zero-fills the rest. Always render in `actual_format()`: a playback device may run another
// format than the one asked for.
//
// Backends: KS_AUDIO_BACKEND selects "alsa" (the default), "virtual" (test tones and a null
// output, see audio/audio_virtual.h) or "both". Device ids carry their backend ("virtual:..."
// for the virtual devices, an ALSA PCM name otherwise), so `create_capture` and `create_playback`
// return devices that open whichever backend the id belongs to.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

// Sample type codes, the WAVE format tags.
inline constexpr uint8_t kSamplePcm16 = 1;
inline constexpr uint8_t kSampleFloat32 = 3;

struct AudioFormat {
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    uint8_t sample_type = kSampleFloat32;  // devices always run float32

    bool operator==(const AudioFormat&) const = default;
};

struct DeviceInfo {
    std::string name;          // stable and unique within its direction: identities derive from it
    std::string id;            // what `open` uses to find the device
    uint32_t channels = 0;     // channels of the device's shared format; 0 = unknown
    uint32_t sample_rate = 0;  // rate of the device's shared format; 0 = unknown
    bool is_input = false;
    bool is_default = false;
};

// Capture callback: `frames` (> 0) interleaved float frames of actual_format().channels.
using CaptureCallback = std::function<void(const float* interleaved, uint32_t frames)>;
// Render callback: write at most `frames` frames into `out`, return how many were written.
using RenderCallback = std::function<uint32_t(float* out, uint32_t frames)>;

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Prepares the device in `format` (float32). `buffer_frames` 0 = the backend's default.
    // False after one line on standard error.
    virtual bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) = 0;
    // Takes the callback and starts the device thread. False when not opened (the callback is
    // not taken) or when the stream does not start.
    virtual bool start(CaptureCallback callback) = 0;
    // Ends the device thread at once and waits for it; a no-op when not running.
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    // 48000 Hz, 2 channels, float32 before `open`; the requested format after it.
    virtual AudioFormat actual_format() const = 0;
    // Overruns the device recovered from since the last `start`.
    virtual uint64_t xruns() const { return 0; }
};

class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    virtual bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) = 0;
    // The device zero-fills every frame after the returned count; a return >= frames is a full
    // buffer.
    virtual bool start(RenderCallback callback) = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    // May differ from the requested format after `open` when the device refused it.
    virtual AudioFormat actual_format() const = 0;
    // True once the device went away (unplugged); the stream then stays silent until stopped.
    virtual bool device_lost() const { return false; }
    // Underruns the device recovered from since the last `start`.
    virtual uint64_t xruns() const { return 0; }
    // Only from inside the render callback: the frames the device plays before the first frame of
    // the block being rendered (what it holds queued; negative when it renders behind its clock),
    // so that a block asked for late, or several asked for at once, is known for what it is. 0
    // where a device cannot tell.
    virtual int32_t render_delay_frames() const { return 0; }
};

// New, unopened devices; each opens devices of every backend that KS_AUDIO_BACKEND enables.
std::unique_ptr<AudioCapture> create_capture();
std::unique_ptr<AudioPlayback> create_playback();

// Display name of the active backends: "ALSA", "Virtual" or "ALSA+Virtual".
const char* backend_name();

// One line (with its line end) telling a user without a sound card how to run on the virtual
// devices; empty when the virtual devices are already on.
std::string no_devices_hint();

// Devices of the enabled backends: ALSA's first (with its "default" PCM as the default device),
// then the virtual ones. In "virtual" mode the first virtual device of each direction is the
// default.
std::vector<DeviceInfo> enumerate_input_devices();
std::vector<DeviceInfo> enumerate_output_devices();
std::vector<DeviceInfo> enumerate_scope(bool is_input);

// For device threads: asks for SCHED_FIFO at `audio_thread_priority()` (common/base/
// realtime_priority.h; refusal is ignored) when `realtime`, and turns on flush-to-zero and
// denormals-are-zero for the calling thread.
void prepare_audio_thread(bool realtime);

}  // namespace ks
