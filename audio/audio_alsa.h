#pragma once
// The ALSA backend of audio/audio_device.h; callers go through create_capture/create_playback.

#include <memory>
#include <vector>

#include "audio/audio_device.h"

namespace ks {

std::unique_ptr<AudioCapture> create_alsa_capture();
std::unique_ptr<AudioPlayback> create_alsa_playback();
// The "default" PCM first (the default device), then one shared device per card PCM device.
std::vector<DeviceInfo> alsa_devices(bool is_input);

}  // namespace ks
