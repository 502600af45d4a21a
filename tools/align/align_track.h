#pragma once
// One recording's sidecar ("<file>.wav.json", written by the file recorder) as the alignment tool
// reads it.

#include <cstdint>
#include <string>

namespace ks {

struct AlignTrack {
    std::string path;  // the sidecar file itself, as the folder walk found it
    std::string file;  // the WAV file, as the recorder was given it
    std::string session;
    std::string node;
    std::string tap;
    uint32_t channels = 0;
    uint32_t nominal_sample_rate = 0;  // Hz, as in the WAV header
    double measured_sample_rate = 0;   // Hz against the recorder's own clock
    uint64_t start_unix_ns = 0;        // recorder's wall clock
    uint64_t total_frames = 0;
    uint64_t dropped_frames = 0;
    double duration_seconds = 0;
    bool valid = false;       // can be aligned: a start time and a nominal rate, both non-zero
    bool unfinished = false;  // the sidecar was never completed: the length is what the recording holds
};

// Reads the file at `path` whole. A file that cannot be opened, is not a regular file or does
// not hold a usable sidecar gives a record with only `path` set (`valid` false).
AlignTrack parse_sidecar(const std::string& path);

// The record of sidecar text `text` read from `path`. Anything that is not a JSON object holding
// "start_unix_ns" and "nominal_sample_rate" is quietly not a track (a session folder may hold
// other JSON files). Numbers of any kind are read into the member's type, a fraction in a whole
// number cut off (96000.9 Hz is 96000). A sidecar whose members have the wrong type, or whole
// numbers that are negative or out of range, is not a track, and one line on standard error says
// why.
AlignTrack parse_sidecar_json(const std::string& text, const std::string& path);

// The first `limit` bytes of the regular file at `path` (all of a shorter one) into `bytes`, and
// the file's size; false when it cannot be opened or read or is no regular file. Opened without
// blocking, so that a FIFO with a recording's name cannot stall the tool (it is refused).
bool read_file_start(const std::string& path, size_t limit, std::string& bytes, uint64_t& file_size);

// The part of `path` after its last '/' (the whole text without one; '\' is no separator).
std::string basename_of(const std::string& path);

}  // namespace ks
