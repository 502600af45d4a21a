#pragma once

#include <cstdint>
#include <string>

namespace ks {

// Free bytes available to this program on the file system that holds (or would hold) `path`:
// the nearest existing folder of the path is measured. 0 for an empty path or when unreadable.
uint64_t filesystem_free_bytes(const std::string& path);

// The whole content of the regular file at `path`, byte for byte. Empty when it cannot be opened or
// read, or is not a regular file: callers treat an empty result as "no file".
std::string read_file(const std::string& path);

// Free bytes where recordings go: in `folder`, or in the home folder ($HOME, else the working
// folder) while no recording folder is known.
uint64_t recording_free_bytes(const std::string& folder);

}  // namespace ks
