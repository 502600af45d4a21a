#pragma once
// Where played audio holds no gap. A gap (a source that ran dry, playback that started late, a
// device thread held up on a loaded machine) plays silence: samples that are exactly zero on every
// channel. A level, a peak or a frequency measured over a span with a gap tells how steady the
// machine kept the audio, not what a route plays at; such checks take a span without one.
//
//   const size_t at = ks::test::whole_span(samples, 2, from, 9600);
//   if (at != ks::test::kNoSpan) judge(samples, at, 9600);   // 200 ms of sound from `at` on
//   if (!ks::test::has_gap(window, 2)) judge(window);         // a window read as it is

#include <cstddef>
#include <vector>

namespace ks::test {

constexpr size_t kNoSpan = static_cast<size_t>(-1);
// Silence this long (1 ms at 48 kHz) is a gap; no tone the tests play is zero on every channel
// for that long.
constexpr size_t kGapFrames = 48;

// The first frame at or after `from` from which `frames` frames of interleaved `channels`-channel
// audio follow without a gap; kNoSpan when the samples hold no such span (yet). Silence before the
// span's first frame does not count: a span starts at a frame that carries sound.
inline size_t whole_span(const std::vector<float>& samples, int channels, size_t from, size_t frames) {
    const size_t total = samples.size() / static_cast<size_t>(channels);
    size_t start = kNoSpan;  // of the current run of sound
    size_t silent = 0;       // frames of silence at its end
    for (size_t f = from; f < total; ++f) {
        bool zero = true;
        for (int c = 0; c < channels; ++c) zero = zero && samples[f * static_cast<size_t>(channels) + c] == 0.0f;
        if (!zero) {
            if (start == kNoSpan) start = f;
            silent = 0;
        } else if (start != kNoSpan && ++silent >= kGapFrames) {
            start = kNoSpan;
        }
        if (start != kNoSpan && f + 1 - start >= frames) return start;
    }
    return kNoSpan;
}

// Whether interleaved `channels`-channel audio holds a gap anywhere.
inline bool has_gap(const std::vector<float>& samples, int channels) {
    const size_t total = samples.size() / static_cast<size_t>(channels);
    size_t silent = 0;
    for (size_t f = 0; f < total; ++f) {
        bool zero = true;
        for (int c = 0; c < channels; ++c) zero = zero && samples[f * static_cast<size_t>(channels) + c] == 0.0f;
        silent = zero ? silent + 1 : 0;
        if (silent >= kGapFrames) return true;
    }
    return false;
}

}  // namespace ks::test
