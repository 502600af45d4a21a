#pragma once
// The --device lists of the programs: comma-separated device numbers and name parts, matched
// against the names of the devices found. The programs read a number each by a rule of their own.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ks {

// Reads one piece of a list as a device number: its index when the piece is a number below
// `device_count`, else nothing (the piece is then looked for as part of a name).
using DeviceNumberRule = std::optional<size_t> (*)(const std::string& piece, size_t device_count);

// Indices selected by `spec`, in list order without duplicates. Empty pieces are skipped; a piece
// that is no number is matched against the names, ignoring ASCII case, and the first name that
// contains it is taken. Pieces that match nothing are appended to `unmatched` (when not null) as
// written.
std::vector<size_t> select_devices(const std::vector<std::string>& names, const std::string& spec,
                                   DeviceNumberRule number, std::vector<std::string>* unmatched);

// Lower-case ASCII letters; every other byte unchanged.
std::string ascii_lower(std::string text);

}  // namespace ks
