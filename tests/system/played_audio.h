#pragma once
// What the null output played, read back from its playback file (raw native float32 stereo at
// 48000 Hz), and the level of each test tone in it.

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/core_time.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timer_lateness.h"

namespace ks::test {

// Stereo frames played so far.
inline size_t frames_played(const std::string& path) { return read_file(path).size() / 8; }

// The last `frames` stereo frames played; empty while fewer were played. Only those are read: a
// file that grows for minutes is read in a moment.
inline std::vector<float> last_played(const std::string& path, size_t frames) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : 0;
    const auto wanted = static_cast<std::streamoff>(frames * 8);
    if (frames == 0 || size / 8 * 8 < wanted) return {};
    std::vector<float> v(frames * 2);
    file.seekg(size / 8 * 8 - wanted);
    if (!file.read(reinterpret_cast<char*>(v.data()), wanted)) return {};
    return v;
}

// Amplitude of the sine at `hz` in `channel` of `stereo`; exact when the frames hold whole periods
// of every tone in the channel.
inline double tone_amplitude(const std::vector<float>& stereo, int channel, double hz) {
    const size_t n = stereo.size() / 2;
    if (n == 0) return 0.0;
    std::complex<double> sum;
    for (size_t f = 0; f < n; ++f)
        sum += static_cast<double>(stereo[2 * f + channel]) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0);
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

inline float channel_peak(const std::vector<float>& stereo, int channel) {
    float peak = 0.0f;
    for (size_t i = channel; i < stereo.size(); i += 2) peak = std::max(peak, std::fabs(stereo[i]));
    return peak;
}

// Judges the longest run of windows missing a source from what a receiver played since `since`
// (its cushion `prefill`): one of `left_out` or longer is a fault unless a thread of the programs
// `waits` watches waited as long for a core. A shorter one says something only where the test's
// timers ran within 10 ms and no thread of the programs waited more than a quarter of the cushion
// for a core: a machine that holds the receiver up past its cushion drops a window, while sleeping
// threads, the test's timers among them, still wake nearly on time.
inline void expect_no_gap(const TimerLateness& lateness, TimerLateness::Clock::time_point since,
                          std::chrono::milliseconds gap, const CoreWaits& waits, std::chrono::milliseconds prefill,
                          std::chrono::milliseconds left_out, const std::string& what) {
    using std::chrono::milliseconds;
    if (gap >= left_out)
        lateness.expect_within(since, gap, left_out - milliseconds(1), what, left_out, waits, left_out);
    else
        lateness.expect_within(since, gap, milliseconds(0), what, milliseconds(10), waits, prefill / 4);
}

}  // namespace ks::test
