#include "common/node/record_command.h"

#include <nlohmann/json.hpp>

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

bool read_record_command_json(const std::string& json_text, RecordCommandText& out, bool with_node_id) {
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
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

std::string record_folder(const std::string& path, const RecordRoots& roots) {
    const RecordPlace place = roots.place(path);
    if (!place.ok || place.parts.empty()) return "";
    const size_t slash = place.path.rfind('/');
    return slash == 0 ? "/" : place.path.substr(0, slash);
}

}  // namespace ks
