/*
 * Helpers for checking a compressed audio stream. dechunk_http_body takes the body out of a
 * chunked HTTP answer, decode_aac has ffmpeg turn the ADTS bytes into raw float samples in a
 * temporary folder, and measure_tone reads peak and frequency from one channel of those samples.
 */
#include "tests/support/aac_check.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

// Skips the headers up to the first blank line, then reads hex length, CRLF, data and CRLF in
// turn; "5\r\nhello\r\n0\r\n\r\n" yields "hello" and stops at the length 0.
std::string dechunk_http_body(const std::string& answer) {
    std::string body;
    size_t pos = answer.find("\r\n\r\n");
    if (pos == std::string::npos) return body;
    pos += 4;
    for (;;) {
        const size_t eol = answer.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const size_t len = std::stoul(answer.substr(pos, eol - pos), nullptr, 16);
        // The trailing +2 is the CRLF after the data; a chunk that is not complete ends the body.
        if (len == 0 || eol + 2 + len + 2 > answer.size()) break;
        body.append(answer, eol + 2, len);
        pos = eol + 2 + len + 2;
    }
    return body;
}

std::vector<float> decode_aac(const std::string& adts, int rate, int channels) {
    // Without ffmpeg the result is empty, the same as a failed decode.
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) return {};
    TempDir dir;
    write_file(dir.file("in.aac"), adts);
    Process decode({"/usr/bin/ffmpeg", "-v", "error", "-i", dir.file("in.aac"), "-f", "f32le", "-ac",
                    std::to_string(channels), "-ar", std::to_string(rate), dir.file("out.raw")});
    if (decode.wait(std::chrono::seconds(60)) != 0) return {};
    const std::string raw = read_file(dir.file("out.raw"));
    // Integer division drops any trailing bytes that do not make a whole float.
    std::vector<float> pcm(raw.size() / sizeof(float));
    std::memcpy(pcm.data(), raw.data(), pcm.size() * sizeof(float));
    return pcm;
}

ToneMeasure measure_tone(const std::vector<float>& s, int channels, int channel, double rate, size_t skip) {
    ToneMeasure t;
    int crossings = 0;
    size_t first = 0, last = 0;
    const size_t frames = s.size() / static_cast<size_t>(channels);
    // Starting one frame past skip keeps f - 1 within the frames being measured.
    for (size_t f = skip + 1; f < frames; ++f) {
        const float v = s[f * channels + channel];
        t.peak = std::max(t.peak, std::fabs(v));
        if (s[(f - 1) * channels + channel] < 0 && v >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    // Counts whole cycles between the first and last upward crossings: 11 crossings at frames 100
    // and 1100 at 44100 Hz give 10 × 44100 / 1000 = 441 Hz.
    if (crossings > 1) t.frequency = (crossings - 1) * rate / static_cast<double>(last - first);
    return t;
}

}  // namespace ks::test
