#pragma once
// The sender's console: the device picker, the banner and the status screen's lines.

#include <cstdint>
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

// The banner's head: the program and what it runs with, its identity, its hub and the hub's
// dashboard.
struct SenderBannerInfo {
    uint32_t buffer_ms = 0;
    std::string backend;
    std::string uuid;
    std::string display_name;
    std::string hub;       // empty: none
    std::string hub_note;  // how the hub was found, when not given
};
std::string sender_banner(const SenderBannerInfo& info);

// The banner's lines of where each running input is reached from other machines, at this
// machine's address `local_ip`: the ports it bound (an input whose port was taken moved up to the
// next free one) and its AAC stream, or why it has none.
std::string stream_addresses(const std::vector<std::unique_ptr<SenderInstance>>& instances, const std::string& local_ip,
                             const std::string& http_bind);

// The status screen's lines under the banner, laid out for a terminal `columns` wide: each
// input's port, state, receivers and levels.
std::string sender_status_lines(const std::vector<std::unique_ptr<SenderInstance>>& instances, int columns = 80);

}  // namespace ks
