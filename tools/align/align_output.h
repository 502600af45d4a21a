#pragma once
// The three forms of a session's alignment: a table for people, CSV for other programs, and a
// Reaper project with every recording placed at its offset. Every number is written the same
// whatever the process locale. `tracks` are valid and sorted by start; the first is the anchor.

#include <string>
#include <vector>

#include "tools/align/align_track.h"

namespace ks {

// The recorded file's path, or the sidecar's own path when the sidecar names no file.
const std::string& display_name(const AlignTrack& track);

std::string format_table(const std::vector<AlignTrack>& tracks);

// Fields quoted as RFC 4180 has it (a quote inside a field is doubled); lines end in "\n".
std::string format_csv(const std::vector<AlignTrack>& tracks);

// Track names and file paths have their double quotes turned into single quotes and their line
// breaks into spaces: the project format has no escapes, and either would break the file.
std::string format_reaper_project(const std::vector<AlignTrack>& tracks);

// True when `text` goes into the project unchanged (no double quote, no line break).
bool fits_reaper_text(const std::string& text);

}  // namespace ks
