#pragma once
// The JSON part of a hub record command, as senders and receivers read it, and the folder a
// recording path lands in below the node's recording folders.

#include <string>

#include "common/node/record_roots.h"
#include "common/wire/hub_messages.h"

namespace ks {

struct RecordCommandText {
    std::string path;     // the file to write
    std::string session;
    std::string tap;      // the track's tap name
    std::string node;     // the recording node's name, as the hub knows it
    std::string node_id;  // receivers: the effect node whose output is recorded
};

// Reads "path", "session", "tap", "node" and, with `with_node_id` (receivers), "node_id" from a record
// command's JSON text. Members that are absent keep the values `out` came with. False, with `out`
// unchanged, when the text is not a JSON object or one of the members read is not a string.
bool read_record_command_json(const std::string& json_text, RecordCommandText& out, bool with_node_id);

// The recording a start command names, for the node's status (its texts as the command carried them).
KSRecording recording_named_by(const KSHubRecordBody& command, const RecordCommandText& text);

// The recorder of its node that a recording takes, as text: a node records one take at a time in
// each. A sender's are its input channels and its whole input; a receiver's are its output
// channels, its whole mix and the effect nodes of each sender's chain (the input channel of a
// mix recording is not looked at). The hub names a node's recorders by the same rule.
std::string record_slot(KSRole role, const KSRecording& recording);

// Whether two recordings are one take of one recorder: a start that came again.
bool same_take(const KSRecording& a, const KSRecording& b);
// Why a start for a recorder that records the take `holder` is refused, as a node reports it.
std::string busy_slot_reason(const KSRecording& holder);

// The folder a recording path lands in below `roots` (a relative path in the first root), as an
// absolute path; empty when the path is refused there.
std::string record_folder(const std::string& path, const RecordRoots& roots);

}  // namespace ks
