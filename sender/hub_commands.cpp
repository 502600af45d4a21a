#include "sender/hub_commands.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/wire/hub_messages.h"

namespace ks {

namespace {

// Reads a member that must be a string when present.
bool string_member(const nlohmann::json& doc, const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

bool apply_hub_control(SenderState& st, const std::string& uuid, const uint8_t* body, uint32_t len) {
    KSHubControlBody control;
    if (!parse_hub_control(body, len, control) || control.target != uuid) return false;
    if (control.op == static_cast<uint8_t>(KSHubControlOp::SET_MUTE)) {
        st.muted.store(control.value != 0);
        return true;
    }
    if (control.op == static_cast<uint8_t>(KSHubControlOp::SET_GAIN)) {
        st.gain_q14.store(control.value > kMaxGainQ14 ? kMaxGainQ14 : control.value);
        return true;
    }
    return false;
}

std::optional<RecordCommand> parse_record_packet(const uint8_t* body, uint32_t len, const std::string& uuid) {
    KSHubRecordBody record;
    if (!parse_hub_record(body, len, record) || record.target != uuid) return std::nullopt;
    if (record.channel > kChannelSlots + 1) return std::nullopt;
    RecordCommand cmd;
    cmd.slot = record.channel == 0 ? kWholeInputSlot : record.channel - 1;
    if (!record.json.empty()) {
        auto doc = nlohmann::json::parse(record.json, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
        if (!string_member(doc, "path", cmd.path) || !string_member(doc, "session", cmd.session) ||
            !string_member(doc, "tap", cmd.tap))
            return std::nullopt;
    }
    if (cmd.tap.empty()) cmd.tap = record.channel == 0 ? "all" : "ch" + std::to_string(cmd.slot + 1);
    cmd.op = record.op;
    cmd.start_unix_ns = record.start_unix_ns;
    return cmd;
}

std::string record_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace ks
