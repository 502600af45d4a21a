// The sidecar beside a recording, as the alignment tool reads it from a session folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/align/align_track.h"
#include "tools/align/alignment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ks::AlignTrack track = ks::parse_sidecar_json(text, "session/take.wav.json");
    if (track.valid) (void)ks::align_track(track, 1);
    return 0;
}
