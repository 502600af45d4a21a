#pragma once
// The live-meter frames (compact JSON, members in ascending key order), written straight into a
// text buffer: they have fixed shapes, and the hub writes tens of thousands of them a second.
//
//   status:   {"pl":L,"pr":R,"u":"<node uuid>"}
//   sources:  {"s":[{"pl":L,"pr":R,"u":"<source uuid>"},...],"u":"<receiver uuid>"}
//   channels: {"c":[{"idx":I,"lbl":"<label>","p":P},...],"u":"<node uuid>"}   (inputs only)
//
// Levels are the 16-bit wire values decoded by level_from_wire and written as the JSON library
// writes doubles; texts are escaped as it escapes them (invalid UTF-8 replaced).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

void append_status_meter(std::string& out, std::string_view node_uuid, uint16_t peak_l, uint16_t peak_r);
void append_sources_meter(std::string& out, std::string_view receiver_uuid,
                          const std::vector<KSHubSourcesBody::Entry>& entries);
void append_channels_meter(std::string& out, std::string_view node_uuid,
                           const std::vector<KSHubChannelsBody::Entry>& inputs);

// Whole frames for one report.
std::string status_meter_frame(const KSHubStatusBody& status);
std::string sources_meter_frame(const KSHubSourcesBody& sources);
std::string channels_meter_frame(const KSHubChannelsBody& channels);

}  // namespace ks
