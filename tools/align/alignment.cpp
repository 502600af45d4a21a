/*
 * Places one valid track against the session anchor, the earliest start once sort_by_start has
 * run; drift_measurable separately says whether its reported drift means anything.
 */
#include "tools/align/alignment.h"

#include <algorithm>
#include <limits>

namespace ks {

namespace {

// Rounds a non-negative sample position to the nearest sample; positions beyond what int64_t
// holds (start times centuries apart) saturate instead of overflowing.
int64_t nearest_sample(double position) {
    // The negated test sends both overflow and NaN to the maximum instead of an undefined cast.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double rounded = position + 0.5;
    if (!(rounded < kTwoTo63)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(rounded);
}

}  // namespace

bool drift_measurable(const AlignTrack& track) {
    double length = track.duration_seconds;
    // With no duration, frames at nominal rate stand in: 48,000,000 frames at 48000 Hz is 1000 s,
    // measurable.
    if (length <= 0 && track.nominal_sample_rate != 0)
        length = static_cast<double>(track.total_frames) / track.nominal_sample_rate;
    return length >= kMeasurableTakeSeconds;
}

void sort_by_start(std::vector<AlignTrack>& tracks) {
    std::stable_sort(tracks.begin(), tracks.end(),
                     [](const AlignTrack& a, const AlignTrack& b) { return a.start_unix_ns < b.start_unix_ns; });
}

TrackAlignment align_track(const AlignTrack& track, uint64_t anchor_unix_ns) {
    const double nominal = track.nominal_sample_rate;
    TrackAlignment a;
    // Clamped at 0 so unsigned subtraction cannot wrap for a start before the anchor.
    const uint64_t offset_ns = track.start_unix_ns >= anchor_unix_ns ? track.start_unix_ns - anchor_unix_ns : 0;
    a.offset_seconds = static_cast<double>(offset_ns) / 1'000'000'000.0;
    a.offset_samples = nearest_sample(nominal * a.offset_seconds);
    a.drift_ppm = (track.measured_sample_rate - nominal) / nominal * 1'000'000.0;
    a.resample_ratio = nominal / track.measured_sample_rate;
    return a;
}

}  // namespace ks
