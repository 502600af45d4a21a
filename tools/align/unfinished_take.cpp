#include "tools/align/unfinished_take.h"

#include "audio/wav_format.h"
#include "tools/align/align_output.h"

namespace ks {

namespace {

// Room for the header's chunks before the audio: the recorder writes well under a kilobyte,
// other programs that rewrote the file may put more there.
constexpr size_t kMaxHeaderBytes = 1 << 16;

}  // namespace

bool take_length_from_recording(AlignTrack& track) {
    if (track.total_frames != 0 || track.duration_seconds != 0 || track.nominal_sample_rate == 0) return false;
    const std::string wav = recording_path(track);
    std::string start;
    uint64_t file_size = 0;
    WavHeader header;
    if (wav.empty() || !read_file_start(wav, kMaxHeaderBytes, start, file_size) ||
        !parse_wav_header(reinterpret_cast<const uint8_t*>(start.data()), start.size(), header))
        return false;
    const uint64_t frames = wav_frames_held(header, file_size);
    if (frames == 0) return false;
    track.total_frames = frames;
    track.duration_seconds = static_cast<double>(frames) / track.nominal_sample_rate;
    track.unfinished = true;
    return true;
}

}  // namespace ks
