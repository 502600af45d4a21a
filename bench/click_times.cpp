// Times clicks in a recording, for bench/latency_outside.sh: channel 0 holds the clicks as they
// went in, each further channel what one system played. Every channel was recorded in the same
// cycles of one sound server, so a click's latency through a system is the distance in samples
// between it on channel 0 and its arrival on that system's channel: the outside view, device
// buffers and everything else on the way included.
//
//   bench_click_times --make <clicks.wav> <seconds>
//   bench_click_times <recording.wav> <name of channel 1> [<name of channel 2> ...]
//                     [--events <seconds,...>] [--list <file>]
//
// `--make` writes the clicks to play: stereo, 48000 Hz, a second of silence, then a full-scale
// one-sample click every 500 ms.
//
// A click that went in and did not arrive before the next one went in is lost. Per system it
// prints the clicks, those lost, the latency at the start (median of the first ten clicks), at
// the end (median of the last ten), the drift between them, the lowest and the highest latency,
// the furthest any click was from the start, and how many clicks were more than 5 ms from it.
// `--events` names times (seconds from the recording's start) of stalls: for each, the furthest
// from the start of the clicks from 2 s after it until 5 s after it. `--list` writes every click
// (its time, then each system's latency in ms or "lost"). Ends with status 1 when the file holds
// no clicks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/wav_format.h"

namespace {

constexpr double kThreshold = 0.5;    // of a full-scale click
constexpr double kQuietSeconds = 0.1; // a new click comes at least this long after the last

struct Options {
    std::string file;
    std::vector<std::string> names;
    std::vector<double> events;
    std::string list;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--events" || a == "--list") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--list") {
                o.list = v;
                continue;
            }
            for (size_t at = 0; at < v.size();) {
                const size_t comma = std::min(v.find(',', at), v.size());
                if (comma > at) o.events.push_back(std::atof(v.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            o.names.push_back(a);
        }
    }
    if (o.file.empty() || o.names.empty()) return std::nullopt;
    return o;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int make_clicks(const char* path, double seconds) {
    constexpr uint32_t kRate = 48000;
    const uint32_t frames = static_cast<uint32_t>((1.0 + std::max(seconds, 0.0)) * kRate);
    std::vector<float> samples(static_cast<size_t>(frames) * 2, 0.0f);
    for (uint32_t at = kRate; at < frames; at += kRate / 2) samples[at * 2] = samples[at * 2 + 1] = 1.0f;
    ks::WavHeader h;
    h.sample_rate = kRate;
    h.channels = 2;
    h.data_bytes = frames * 8;
    const std::vector<uint8_t> head = ks::encode_wav_header(h);
    FILE* f = std::fopen(path, "wb");
    const bool ok = f != nullptr && std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                    std::fwrite(samples.data(), 8, frames, f) == frames;
    if (f != nullptr && std::fclose(f) != 0) return 1;
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0) return make_clicks(argv[2], std::atof(argv[3]));
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s <recording.wav> <name of channel 1> [<name of channel 2> ...] [--events <s,...>] "
                     "[--list <file>]\n",
                     argv[0]);
        return 2;
    }
    FILE* f = std::fopen(options->file.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", options->file.c_str());
        return 1;
    }
    std::vector<uint8_t> head(65536);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    ks::WavHeader h;
    if (!ks::parse_wav_header(head.data(), head.size(), h) || h.channels < options->names.size() + 1) {
        std::fprintf(stderr, "%s: not a 32-bit float WAV of %zu channels\n", options->file.c_str(),
                     options->names.size() + 1);
        return 1;
    }
    const unsigned channels = h.channels;
    const double rate = h.sample_rate;
    const uint64_t quiet = static_cast<uint64_t>(kQuietSeconds * rate);
    std::fseek(f, static_cast<long>(h.data_offset), SEEK_SET);

    // Where each channel's clicks start, in frames.
    std::vector<std::vector<uint64_t>> clicks(channels);
    std::vector<float> block(static_cast<size_t>(channels) * 4096);
    uint64_t frame = 0;
    for (;;) {
        const size_t got = std::fread(block.data(), sizeof(float) * channels, 4096, f);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i, ++frame)
            for (unsigned c = 0; c <= options->names.size(); ++c) {
                if (std::fabs(block[i * channels + c]) < kThreshold) continue;
                std::vector<uint64_t>& at = clicks[c];
                if (at.empty() || frame - at.back() > quiet) at.push_back(frame);
            }
    }
    std::fclose(f);
    const std::vector<uint64_t>& in = clicks[0];
    if (in.empty()) {
        std::fprintf(stderr, "%s: no clicks went in\n", options->file.c_str());
        return 1;
    }

    // latency[s][k]: system s, click k, in ms; NAN when lost. The last click that went in may
    // still be on its way when the recording ended: it is left out.
    const size_t counted = in.size() > 1 ? in.size() - 1 : in.size();
    std::vector<std::vector<double>> latency(options->names.size(), std::vector<double>(counted, NAN));
    for (size_t s = 0; s < options->names.size(); ++s) {
        const std::vector<uint64_t>& out = clicks[s + 1];
        for (size_t k = 0; k < counted; ++k) {
            const uint64_t end = k + 1 < in.size() ? in[k + 1] : in[k] + static_cast<uint64_t>(rate);
            auto it = std::lower_bound(out.begin(), out.end(), in[k]);
            if (it != out.end() && *it < end) latency[s][k] = static_cast<double>(*it - in[k]) * 1000.0 / rate;
        }
    }

    if (!options->list.empty()) {
        if (FILE* l = std::fopen(options->list.c_str(), "w")) {
            std::fprintf(l, "seconds");
            for (const std::string& n : options->names) std::fprintf(l, " %s", n.c_str());
            std::fprintf(l, "\n");
            for (size_t k = 0; k < counted; ++k) {
                std::fprintf(l, "%.3f", static_cast<double>(in[k]) / rate);
                for (size_t s = 0; s < options->names.size(); ++s) {
                    if (std::isnan(latency[s][k])) std::fprintf(l, " lost");
                    else std::fprintf(l, " %.2f", latency[s][k]);
                }
                std::fprintf(l, "\n");
            }
            std::fclose(l);
        }
    }

    for (size_t s = 0; s < options->names.size(); ++s) {
        std::vector<double> arrived;
        size_t lost = 0;
        for (double l : latency[s]) {
            if (std::isnan(l)) ++lost;
            else arrived.push_back(l);
        }
        if (arrived.empty()) {
            std::printf("%-10s clicks %zu, lost %zu: nothing arrived\n", options->names[s].c_str(), counted, lost);
            continue;
        }
        const size_t edge = std::min<size_t>(10, arrived.size());
        const double start = median({arrived.begin(), arrived.begin() + static_cast<long>(edge)});
        const double end = median({arrived.end() - static_cast<long>(edge), arrived.end()});
        double furthest = 0;
        size_t beyond = 0;
        for (double l : arrived) {
            furthest = std::max(furthest, std::fabs(l - start));
            if (std::fabs(l - start) > 5.0) ++beyond;
        }
        const auto [lo, hi] = std::minmax_element(arrived.begin(), arrived.end());
        std::printf("%-10s clicks %zu, lost %zu; start %.2f ms, end %.2f ms, drift %+.2f ms; lowest %.2f, highest %.2f, "
                    "furthest from start %.2f ms, %zu clicks more than 5 ms from it\n",
                    options->names[s].c_str(), counted, lost, start, end, end - start, *lo, *hi, furthest, beyond);
        for (double t : options->events) {
            double worst = 0;
            size_t seen = 0;
            for (size_t k = 0; k < counted; ++k) {
                const double at = static_cast<double>(in[k]) / rate;
                if (at < t + 2.0 || at >= t + 5.0) continue;
                ++seen;
                if (std::isnan(latency[s][k])) continue;
                const double d = latency[s][k] - start;
                if (std::fabs(d) > std::fabs(worst)) worst = d;
            }
            std::printf("%-10s   2 s after the stall at %.1f s: furthest %+.2f ms from the start over %zu clicks\n",
                        options->names[s].c_str(), t, worst, seen);
        }
    }
    return 0;
}
