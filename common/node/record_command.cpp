/*
 * Reads the text members of a hub record command and combines them with the command's binary
 * fields into the KSRecording a node reports. It also names the recorder slot a recording
 * occupies, so callers can spot a busy slot or a start that came again, and maps a recording path
 * through RecordRoots::place to the absolute folder it would land in.
 */
#include "common/node/record_command.h"

#include <nlohmann/json.hpp>

#include "common/wire/uuid_text.h"

namespace ks {

namespace {

// Reads a member that must be a string when present.
bool string_member(const nlohmann::json& doc, const char* key, std::string& out) {
    auto it = doc.find(key);
    // An absent key counts as success and leaves `out` as it was, so the caller's earlier value
    // survives.
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

bool read_record_command_json(const std::string& json_text, RecordCommandText& out, bool with_node_id) {
    // Parsing with exceptions off turns malformed text into a discarded value instead of throwing.
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    // Members are read into a copy and committed only at the end, so a bad member found after good
    // ones still leaves `out` untouched.
    RecordCommandText read = out;
    if (!string_member(doc, "path", read.path) || !string_member(doc, "session", read.session) ||
        !string_member(doc, "tap", read.tap) || !string_member(doc, "node", read.node) || (with_node_id && !string_member(doc, "node_id", read.node_id)))
        return false;
    out = std::move(read);
    return true;
}

KSRecording recording_named_by(const KSHubRecordBody& command, const RecordCommandText& text) {
    return {command.start_unix_ns, command.channel, command.out_channel, command.fx_tap == 1, command.source,
            text.path, text.session, text.tap, text.node_id};
}

std::string record_slot(KSRole role, const KSRecording& recording) {
    if (role == KSRole::SENDER)
        return "in:" + (recording.channel == 0 ? std::string("all") : std::to_string(recording.channel - 1));
    if (recording.fx_tap) return "fx:" + uuid_text_from_packed(recording.source) + ":" + recording.node_id;
    // The cast to int comes before subtracting, so out_channel 0 (the whole mix) gives "mix:-1"
    // and 2 gives "mix:1".
    return "mix:" + std::to_string(static_cast<int>(recording.out_channel) - 1);
}

bool same_take(const KSRecording& a, const KSRecording& b) {
    // Only the start time and the path are compared, so the other fields may differ between the
    // two.
    return a.start_unix_ns == b.start_unix_ns && a.path == b.path;
}

std::string busy_slot_reason(const KSRecording& holder) {
    const size_t slash = holder.path.rfind('/');
    // Only the file name after the last '/' is shown: "/r/take1/mix.wav" gives "mix.wav".
    return "busy: records the take \"" + holder.session + "\" (" +
           (slash == std::string::npos ? holder.path : holder.path.substr(slash + 1)) + ")";
}

std::string record_folder(const std::string& path, const RecordRoots& roots) {
    const RecordPlace place = roots.place(path);
    // A path naming a root itself has no parts and so no folder to land in.
    if (!place.ok || place.parts.empty()) return "";
    const size_t slash = place.path.rfind('/');
    // A file directly under "/" gives "/"; otherwise the parent is taken, as
    // "/home/u/rec/take1/mix.wav" gives "/home/u/rec/take1".
    return slash == 0 ? "/" : place.path.substr(0, slash);
}

}  // namespace ks
