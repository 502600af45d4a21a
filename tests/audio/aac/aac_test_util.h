#pragma once
// Helpers of the AAC tests: test tones, decoding with Debian's ffmpeg and measuring what came back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/aac_encoder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

// Interleaved 16-bit sine tones, one frequency and peak amplitude (0..1) per channel.
inline std::vector<int16_t> make_tones(uint32_t rate, const std::vector<double>& freqs,
                                       const std::vector<double>& amps, size_t frames, size_t start = 0) {
    const size_t ch = freqs.size();
    std::vector<int16_t> out(frames * ch);
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < ch; ++c) {
            double t = static_cast<double>(start + i) / rate;
            out[i * ch + c] = static_cast<int16_t>(std::lround(amps[c] * 32767.0 * std::sin(2 * M_PI * freqs[c] * t)));
        }
    }
    return out;
}

// Offsets of the ADTS frames of `data`, walked by their length fields. Empty when the bytes are
// not a clean sequence of whole ADTS frames.
inline std::vector<size_t> adts_frame_offsets(const std::vector<uint8_t>& data) {
    std::vector<size_t> offsets;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < kAdtsHeaderSize || data[pos] != 0xFF || (data[pos + 1] & 0xF6) != 0xF0) return {};
        size_t len = (static_cast<size_t>(data[pos + 3] & 3) << 11) | (static_cast<size_t>(data[pos + 4]) << 3) |
                     (data[pos + 5] >> 5);
        if (len < kAdtsHeaderSize || pos + len > data.size()) return {};
        offsets.push_back(pos);
        pos += len;
    }
    return offsets;
}

// Decodes an ADTS byte stream with ffmpeg into interleaved floats of its own channel count.
inline std::vector<float> decode_adts(const std::vector<uint8_t>& adts) {
    TempDir dir;
    std::string in = dir.file("in.aac"), out = dir.file("out.raw");
    write_file(in, std::string(adts.begin(), adts.end()));
    Process p({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", in, "-f", "f32le", "-acodec", "pcm_f32le", out});
    auto status = p.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, std::optional<int>(0)) << p.err();
    EXPECT_EQ(p.err(), "") << "ffmpeg reported errors while decoding";
    std::string raw = file_exists(out) ? read_file(out) : std::string();
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// One line of ffprobe's description of the first audio stream, e.g. "codec_name=aac".
inline std::string probe_stream(const std::vector<uint8_t>& adts) {
    TempDir dir;
    std::string in = dir.file("in.aac");
    write_file(in, std::string(adts.begin(), adts.end()));
    Process p({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
               "stream=codec_name,profile,sample_rate,channels", "-of", "default=noprint_wrappers=1", in});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), std::optional<int>(0)) << p.err();
    // The child may be gone before its output has been read to the end.
    p.wait_for_output([](const std::string& s) {
        size_t at = s.find("channels=");
        return at != std::string::npos && s.find('\n', at) != std::string::npos;
    });
    return p.out();
}

struct ToneMeasure {
    double frequency = 0;  // from the zero crossings
    double rms = 0;
    double purity = 0;  // share of the power at `frequency` (1 for a clean sine)
};

// Measures channel `c` of interleaved `samples` over `count` frames from `first`.
inline ToneMeasure measure(const std::vector<float>& samples, size_t channels, size_t c, uint32_t rate,
                           size_t first, size_t count) {
    ToneMeasure m;
    if ((first + count) * channels > samples.size() || count < 2) return m;
    auto at = [&](size_t i) { return static_cast<double>(samples[(first + i) * channels + c]); };
    double power = 0;
    size_t crossings = 0, first_cross = 0, last_cross = 0;
    for (size_t i = 0; i < count; ++i) {
        power += at(i) * at(i);
        if (i > 0 && (at(i - 1) < 0) != (at(i) < 0)) {
            if (crossings == 0) first_cross = i;
            last_cross = i;
            ++crossings;
        }
    }
    m.rms = std::sqrt(power / count);
    if (crossings >= 2) m.frequency = (crossings - 1) / 2.0 * rate / static_cast<double>(last_cross - first_cross);
    // Goertzel at the measured frequency.
    double w = 2 * M_PI * m.frequency / rate, k = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        double s0 = at(i) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double tone_power = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (static_cast<double>(count) * count);
    m.purity = power > 0 ? tone_power / (power / count) : 0;
    return m;
}

}  // namespace ks::test
