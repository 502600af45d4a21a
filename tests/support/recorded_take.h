#pragma once
// A node's recording as the tests read it back. The sidecar ("<wav>.json") is written when the
// take starts, with no frames, and completed once the node has finished the files, which comes
// after the stop's answer (a stop ends its take a moment later, so that the tracks of one stream
// end on one frame): a test reads a take's header only once its sidecar is complete.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/temp_dir.h"

namespace ks::test {

// The frames a completed sidecar counts, or 0 while the take has not been completed.
inline uint64_t completed_frames(const std::string& wav) {
    const nlohmann::json sidecar = nlohmann::json::parse(read_file(wav + ".json"), nullptr, false);
    if (!sidecar.is_object() || !sidecar["total_frames"].is_number_unsigned()) return 0;
    return sidecar["total_frames"].get<uint64_t>();
}

// Whether the node has finished the take's files (a take with audio).
inline bool take_completed(const std::string& wav) { return completed_frames(wav) != 0; }

}  // namespace ks::test
