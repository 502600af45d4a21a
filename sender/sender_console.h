#pragma once
// The sender's console: the device picker and the status screen.

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_device.h"
#include "sender/sender_instance.h"

namespace ks {

// Interactive list on the console: the chosen index, or -1 when the list is empty, the user
// cancels, or standard input is not a terminal (no key could ever come).
int pick_device_menu(const std::vector<DeviceInfo>& devices, const std::string& title);

// A 14-character level bar: '#' up to the level, '.' after it.
std::string meter_bar(float level);

struct ScreenInfo {
    std::string hostname;
    std::string program_uuid;
    std::string hub;  // empty: no hub
};

// One frame of the status screen.
std::string render_status_screen(const ScreenInfo& info, const std::vector<std::unique_ptr<SenderInstance>>& instances);

}  // namespace ks
