#pragma once
// The three forms of a session's alignment: a table for people, CSV for other programs, and a
// Reaper project with every recording placed at its offset. Every number is written the same
// whatever the process locale. `tracks` are valid and sorted by start; the first is the anchor.

#include <string>
#include <vector>

#include "tools/align/align_track.h"

namespace ks {

// Where a track's recording lies now: the file the sidecar names, in the sidecar's own folder as
// the folder walk found it. The sidecar keeps the path the recorder was given, which still names
// the node's folder after the session was copied or moved. Empty when the sidecar names no file.
std::string recording_path(const AlignTrack& track);

// The recording's path now, or the sidecar's own path when the sidecar names no file.
std::string display_name(const AlignTrack& track);

std::string format_table(const std::vector<AlignTrack>& tracks);

// Fields quoted as RFC 4180 has it (a quote inside a field is doubled); lines end in "\n".
std::string format_csv(const std::vector<AlignTrack>& tracks);

// Where the project written to `project_path` finds a track's recording: the file the sidecar
// names, in the sidecar's own folder (wherever the session has moved since, and whatever folder
// the recorder's path was relative to), as a path relative to the project's folder when it lies
// below it, else as an absolute one. Empty when the sidecar names no file.
std::string project_file_path(const AlignTrack& track, const std::string& project_path);

// The project to be written to `project_path`. Track names and file paths have their double
// quotes turned into single quotes and their line breaks into spaces: the project format has no
// escapes, and either would break the file.
std::string format_reaper_project(const std::vector<AlignTrack>& tracks, const std::string& project_path);

// True when `text` goes into the project unchanged (no double quote, no line break).
bool fits_reaper_text(const std::string& text);

}  // namespace ks
