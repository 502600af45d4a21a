#pragma once
// Checks on a compressed stream fetched from "/stream.aac": the body of the chunked answer, and
// what Debian's ffmpeg decodes it to.

#include <string>
#include <vector>

namespace ks::test {

// The body of a chunked HTTP answer (complete chunks only).
std::string dechunk_http_body(const std::string& answer);

// Decodes ADTS AAC bytes with /usr/bin/ffmpeg to interleaved float samples at `rate` with
// `channels`; empty when ffmpeg is missing or fails.
std::vector<float> decode_aac(const std::string& adts, int rate, int channels);

struct ToneMeasure {
    float peak = 0.0f;
    double frequency = 0.0;
};

// Peak and frequency (from upward zero crossings) of one channel, from frame `skip` on.
ToneMeasure measure_tone(const std::vector<float>& interleaved, int channels, int channel, double rate, size_t skip);

}  // namespace ks::test
