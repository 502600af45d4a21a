#pragma once
// What a sender input does with the hub's HUB_CONTROL (input mute and gain) and HUB_RECORD
// (recordings of the whole input or of single channels) messages.

#include <cstdint>
#include <optional>
#include <string>

#include "common/node/record_command.h"
#include "common/wire/hub_messages.h"
#include "sender/sender_state.h"

namespace ks {

// Applies a HUB_CONTROL body addressed to `uuid`: mute or gain. False when ignored.
bool apply_hub_control(SenderState& state, const std::string& uuid, const uint8_t* body, uint32_t len);
// Applies a HUB_LEVELS body addressed to `uuid`: the input's gain and mute (a sender has no
// sources). False when ignored.
bool apply_hub_levels(SenderState& state, const std::string& uuid, const uint8_t* body, uint32_t len);
// What the input applies of what the hubs set (its gain and mute), as HUB_APPLIED reports it.
KSHubAppliedBody sender_applied_report(const SenderState& state);

struct RecordCommand {
    uint8_t op = 0;          // 0 or 1 start, 2 stop, others ignored
    int slot = kWholeInputSlot;
    uint64_t start_unix_ns = 0;
    std::string path, session, tap;
    KSRecording recording;  // a start: the recording as the hub named it
};

// Reads a HUB_RECORD body addressed to `uuid`; nothing when the body is to be ignored (short,
// another target, channel out of range, JSON that does not fit or is not an object of strings).
// An empty tap is already replaced ("all" or "ch<n>").
std::optional<RecordCommand> parse_record_packet(const uint8_t* body, uint32_t len, const std::string& uuid);

}  // namespace ks
