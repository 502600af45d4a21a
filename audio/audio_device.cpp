/*
 * Picks the audio backend from the KS_AUDIO_BACKEND environment variable and routes each device to
 * ALSA or to the virtual devices by its id. create_capture and create_playback return Dispatch
 * wrappers that hold no concrete device until open. At open, the id's prefix decides which backend
 * to build. Every other call forwards to that device, or returns a neutral value before one
 * exists. Enumeration joins the lists of the enabled backends, keeping the default mark on ALSA's
 * side when it has one. The variable is read afresh at every call, so changing it between
 * enumerating and opening can make open refuse a listed device.
 */
#include "audio/audio_device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audio/audio_alsa.h"
#include "audio/audio_virtual.h"
#include "common/base/flush_to_zero.h"
#include "common/base/realtime_priority.h"

namespace ks {

namespace {

struct Backends {
    bool alsa = true;
    bool virt = false;
};

// Unset, empty or "alsa" gives ALSA alone. Any unrecognised value also falls back to ALSA, and the
// atomic flag limits the warning to one per process however many threads ask.
Backends enabled_backends() {
    const char* env = std::getenv("KS_AUDIO_BACKEND");
    std::string_view v = env != nullptr ? env : "";
    if (v.empty() || v == "alsa") return {true, false};
    if (v == "virtual") return {false, true};
    if (v == "both") return {true, true};
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        std::fprintf(stderr, "audio: unknown KS_AUDIO_BACKEND '%s' (alsa, virtual or both); using alsa\n", env);
    return {true, false};
}

// rfind from position 0 can only match at the start, so this is a prefix test: "virtual:tone2"
// counts as virtual, while a name with "virtual:" further in does not.
bool is_virtual_id(const std::string& id) { return id.rfind(kVirtualIdPrefix, 0) == 0; }

// Creates the concrete device at `open`, from the backend that the device id belongs to.
template <class Interface, class Callback, class Virtual>
class Dispatch : public Interface {
public:
    using Factory = std::unique_ptr<Interface> (*)();
    explicit Dispatch(Factory alsa) : alsa_(alsa) {}
    ~Dispatch() override {
        if (impl_) impl_->stop();
    }

    // Refuses only while a stream runs. An opened but stopped device is dropped and replaced by
    // the next open, so a reopen may even switch backends.
    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t buffer_frames) override {
        if (impl_ && impl_->is_running()) return false;
        Backends b = enabled_backends();
        bool virt = is_virtual_id(device.id);
        if (virt ? !b.virt : !b.alsa) {
            std::fprintf(stderr, "audio: device '%s' belongs to a backend that KS_AUDIO_BACKEND leaves off\n",
                         device.id.c_str());
            return false;
        }
        // A fresh concrete device on every successful backend check; assigning it destroys the
        // previous one, whose own destructor handles its teardown.
        impl_ = virt ? std::unique_ptr<Interface>(std::make_unique<Virtual>()) : alsa_();
        return impl_->open(device, format, buffer_frames);
    }
    // Before any open there is no device, so start fails without taking the callback.
    bool start(Callback callback) override { return impl_ && impl_->start(std::move(callback)); }
    void stop() override {
        if (impl_) impl_->stop();
    }
    bool is_running() const override { return impl_ && impl_->is_running(); }
    // A default AudioFormat is 48000 Hz, 2 channels, float32, the format the interface promises
    // before open.
    AudioFormat actual_format() const override { return impl_ ? impl_->actual_format() : AudioFormat{}; }
    uint64_t xruns() const override { return impl_ ? impl_->xruns() : 0; }

protected:
    Factory alsa_;
    std::unique_ptr<Interface> impl_;
};

class DispatchCapture final : public Dispatch<AudioCapture, CaptureCallback, VirtualCapture> {
public:
    DispatchCapture() : Dispatch(&create_alsa_capture) {}
};

class DispatchPlayback final : public Dispatch<AudioPlayback, RenderCallback, VirtualPlayback> {
public:
    DispatchPlayback() : Dispatch(&create_alsa_playback) {}
    bool device_lost() const override { return impl_ && impl_->device_lost(); }
    int32_t render_delay_frames() const override { return impl_ ? impl_->render_delay_frames() : 0; }
};

}  // namespace

std::unique_ptr<AudioCapture> create_capture() { return std::make_unique<DispatchCapture>(); }
std::unique_ptr<AudioPlayback> create_playback() { return std::make_unique<DispatchPlayback>(); }

const char* backend_name() {
    Backends b = enabled_backends();
    if (b.alsa && b.virt) return "ALSA+Virtual";
    return b.virt ? "Virtual" : "ALSA";
}

std::string no_devices_hint() {
    if (enabled_backends().virt) return {};
    return "  No sound card? KS_AUDIO_BACKEND=virtual runs on a test-tone input and a null output "
           "(KS_AUDIO_BACKEND=both adds them to ALSA's devices).\n";
}

// In "both" mode the virtual list's default mark survives only when ALSA marked none. In "virtual"
// mode `out` starts empty, so the first virtual device stays the default.
std::vector<DeviceInfo> enumerate_scope(bool is_input) {
    Backends b = enabled_backends();
    std::vector<DeviceInfo> out;
    if (b.alsa) out = alsa_devices(is_input);
    if (b.virt) {
        bool have_default = false;
        for (const auto& d : out) have_default = have_default || d.is_default;
        for (auto& d : virtual_devices(is_input)) {
            d.is_default = d.is_default && !have_default;
            out.push_back(std::move(d));
        }
    }
    return out;
}

std::vector<DeviceInfo> enumerate_input_devices() { return enumerate_scope(true); }
std::vector<DeviceInfo> enumerate_output_devices() { return enumerate_scope(false); }

// Must run on the device thread itself, since flush-to-zero affects only the calling thread; a
// refused priority is dropped through the void cast.
void prepare_audio_thread(bool realtime) {
    if (realtime) (void)ask_realtime_priority(audio_thread_priority());
    enable_flush_to_zero();
}

}  // namespace ks
