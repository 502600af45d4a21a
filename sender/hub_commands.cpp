#include "sender/hub_commands.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/wire/byte_order.h"

namespace ks {

namespace {

bool targets(const uint8_t* body, const std::string& uuid) { return wire::get_text(body, 36) == uuid; }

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
    if (len < kHubControlBodySize || !targets(body, uuid)) return false;
    uint8_t op = body[36];
    uint16_t value = wire::get_u16(body + 38);
    if (op == kHubControlSetMute) {
        st.muted.store(value != 0);
        return true;
    }
    if (op == kHubControlSetGain) {
        st.gain_q14.store(value > kMaxGainQ14 ? kMaxGainQ14 : value);
        return true;
    }
    return false;
}

std::optional<RecordCommand> parse_record_packet(const uint8_t* body, uint32_t len, const std::string& uuid) {
    if (len < kHubRecordHeadSize || !targets(body, uuid)) return std::nullopt;
    RecordCommand cmd;
    uint16_t channel_plus_one = wire::get_u16(body + 56);
    if (channel_plus_one > 33) return std::nullopt;
    cmd.slot = channel_plus_one == 0 ? kWholeInputSlot : channel_plus_one - 1;
    uint32_t json_len = wire::get_u32(body + 76);
    if (len - kHubRecordHeadSize < json_len) return std::nullopt;
    if (json_len != 0) {
        auto doc = nlohmann::json::parse(body + kHubRecordHeadSize, body + kHubRecordHeadSize + json_len, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
        if (!string_member(doc, "path", cmd.path) || !string_member(doc, "session", cmd.session) ||
            !string_member(doc, "tap", cmd.tap))
            return std::nullopt;
    }
    if (cmd.tap.empty()) cmd.tap = channel_plus_one == 0 ? "all" : "ch" + std::to_string(cmd.slot + 1);
    cmd.op = body[52];
    cmd.start_unix_ns = wire::get_u64(body + 68);
    return cmd;
}

std::string record_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace ks
