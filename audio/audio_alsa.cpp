#include "audio/audio_alsa.h"

#include <cstdio>

namespace ks {

namespace {

class UnavailableCapture final : public AudioCapture {
public:
    bool open(const DeviceInfo&, const AudioFormat&, uint32_t) override {
        std::fprintf(stderr, "ALSA capture is not available in this build\n");
        return false;
    }
    bool start(CaptureCallback) override { return false; }
    void stop() override {}
    bool is_running() const override { return false; }
    AudioFormat actual_format() const override { return {}; }
};

class UnavailablePlayback final : public AudioPlayback {
public:
    bool open(const DeviceInfo&, const AudioFormat&, uint32_t) override {
        std::fprintf(stderr, "ALSA playback is not available in this build\n");
        return false;
    }
    bool start(RenderCallback) override { return false; }
    void stop() override {}
    bool is_running() const override { return false; }
    AudioFormat actual_format() const override { return {}; }
};

}  // namespace

std::unique_ptr<AudioCapture> create_alsa_capture() { return std::make_unique<UnavailableCapture>(); }
std::unique_ptr<AudioPlayback> create_alsa_playback() { return std::make_unique<UnavailablePlayback>(); }
std::vector<DeviceInfo> alsa_devices(bool) { return {}; }

}  // namespace ks
