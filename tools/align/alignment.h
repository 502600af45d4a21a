#pragma once
// Lining the tracks of one session up against the earliest start.

#include <cstdint>
#include <vector>

#include "tools/align/align_track.h"

namespace ks {

// Where a track sits against the session's anchor, and how far its clock ran off.
struct TrackAlignment {
    double offset_seconds = 0;
    int64_t offset_samples = 0;  // at the nominal rate, rounded to the nearest sample (halves up)
    double drift_ppm = 0;        // measured against nominal rate, parts per million
    double resample_ratio = 1;   // nominal / measured
};

// Orders the tracks by start time; tracks that start together keep their order.
void sort_by_start(std::vector<AlignTrack>& tracks);

// `anchor_unix_ns` is the earliest start of the session (the first track after sorting), so
// the offset is never negative. `track` must be valid (non-zero nominal and measured rates).
TrackAlignment align_track(const AlignTrack& track, uint64_t anchor_unix_ns);

}  // namespace ks
