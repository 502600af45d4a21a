#pragma once
// File primitives of the configuration store: whole-file read that tells a missing file from an
// unreadable one, replacement through a synced temporary file, and moving a damaged file aside
// without ever replacing an earlier moved-aside file.

#include <string>

namespace ks::config_file {

enum class ReadStatus { ok, missing, unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::missing;
    std::string text;
    std::string error;  // for `unreadable`: the reason
};

ReadResult read_whole(const std::string& path);

// Writes `text` to path + ".tmp", syncs it, renames it over `path` and syncs the folder. On
// failure the old file is untouched, the temporary file removed, and `error` says why.
bool replace_atomically(const std::string& path, const std::string& text, std::string& error);

// Renames `path` to path + ".broken-" + `seconds` (with "-2", "-3", ... appended when that name is
// taken). Returns the new name, or an empty text with `error` set when it could not be moved.
std::string move_aside(const std::string& path, long long seconds, std::string& error);

// Writes `text` to a new file under the name move_aside would give (an existing file is never
// replaced) and leaves `path` where it is; `kind` takes the place of "broken" in the name. Returns
// the new name, or an empty text with `error` set.
std::string keep_copy(const std::string& path, const std::string& text, long long seconds, std::string& error,
                      const std::string& kind = "broken");

// A copy keep_copy made of `text` beside `path` under `kind`, found by its text; empty when there
// is none.
std::string find_copy(const std::string& path, const std::string& text, const std::string& kind = "broken");

}  // namespace ks::config_file
