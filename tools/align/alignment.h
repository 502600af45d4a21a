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

// A take's drift is its frame count over its length on the recorder's own clock, and both ends of
// that length carry the recorder's start-up and its packet granularity: some tens of milliseconds
// on the nodes as they run. Only a take at least kMeasurableTakeSeconds long has its drift known
// to within kDriftResolutionPpm.
inline constexpr double kDriftResolutionPpm = 50;
inline constexpr double kTakeLengthDoubtSeconds = 0.025;
inline constexpr double kMeasurableTakeSeconds = kTakeLengthDoubtSeconds / (kDriftResolutionPpm / 1e6);  // 500 s

// True when the take is long enough for its drift to mean something: its "duration_seconds", or
// when that is 0 its frames at the nominal rate, reach kMeasurableTakeSeconds.
bool drift_measurable(const AlignTrack& track);

// Orders the tracks by start time; tracks that start together keep their order.
void sort_by_start(std::vector<AlignTrack>& tracks);

// `anchor_unix_ns` is the earliest start of the session (the first track after sorting), so
// the offset is never negative. `track` must be valid (non-zero nominal and measured rates).
TrackAlignment align_track(const AlignTrack& track, uint64_t anchor_unix_ns);

}  // namespace ks
