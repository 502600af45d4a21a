/*
 * Turns hub messages addressed to one sender input into changes of its SenderState, and that state
 * back into a report. apply_hub_control and apply_hub_levels parse a body, drop it unless its
 * target equals the input's uuid, and store mute and gain into the state's atomics.
 * sender_applied_report reads those same two atomics back into a levels digest.
 * parse_record_packet only reads a HUB_RECORD body into a RecordCommand; acting on it is left to
 * the caller.
 */
#include "sender/hub_commands.h"

#include <algorithm>

#include "common/wire/applied_digest.h"
#include "common/wire/hub_messages.h"

namespace ks {

bool apply_hub_control(SenderState& st, const std::string& uuid, const uint8_t* body, uint32_t len) {
    KSHubControlBody control;
    // A body that fails to parse or names another input leaves the state untouched, and the false
    // tells the caller so.
    if (!parse_hub_control(body, len, control) || control.target != uuid) return false;
    if (control.op == static_cast<uint8_t>(KSHubControlOp::SET_MUTE)) {
        st.muted.store(control.value != 0);
        return true;
    }
    if (control.op == static_cast<uint8_t>(KSHubControlOp::SET_GAIN)) {
        // A gain above kMaxGainQ14 is stored as kMaxGainQ14 rather than refused.
        st.gain_q14.store(control.value > kMaxGainQ14 ? kMaxGainQ14 : control.value);
        return true;
    }
    // Any other op is ignored.
    return false;
}

bool apply_hub_levels(SenderState& st, const std::string& uuid, const uint8_t* body, uint32_t len) {
    KSHubLevelsBody levels;
    if (!parse_hub_levels(body, len, levels) || levels.target != uuid) return false;
    // The same clamp as HUB_CONTROL, here through std::min.
    st.gain_q14.store(std::min(levels.levels.own.gain, kMaxGainQ14));
    st.muted.store(levels.levels.own.muted);
    return true;
}

KSHubAppliedBody sender_applied_report(const SenderState& st) {
    KSLevels levels;
    levels.own.gain = st.gain_q14.load();
    levels.own.muted = st.muted.load();
    KSHubAppliedBody applied;
    applied.levels = levels_digest(levels);
    return applied;
}

std::optional<RecordCommand> parse_record_packet(const uint8_t* body, uint32_t len, const std::string& uuid) {
    KSHubRecordBody record;
    if (!parse_hub_record(body, len, record) || record.target != uuid) return std::nullopt;
    // Channel 0 is the whole input and channel n is slot n - 1, so channel 3 records slot 2.
    if (record.channel > kChannelSlots + 1) return std::nullopt;
    RecordCommand cmd;
    cmd.slot = record.channel == 0 ? kWholeInputSlot : record.channel - 1;
    RecordCommandText text;
    // An empty JSON string keeps the defaults. Non-empty JSON that cannot be read drops the whole
    // command.
    if (!record.json.empty() && !read_record_command_json(record.json, text, false)) return std::nullopt;
    // Channel 0 gives the tap "all", and channel 3 (slot 2) gives "ch3".
    if (text.tap.empty()) text.tap = record.channel == 0 ? "all" : "ch" + std::to_string(cmd.slot + 1);
    cmd.recording = recording_named_by(record, text);
    cmd.path = std::move(text.path);
    cmd.session = std::move(text.session);
    cmd.tap = std::move(text.tap);
    cmd.op = record.op;
    cmd.start_unix_ns = record.start_unix_ns;
    return cmd;
}

}  // namespace ks
