#include "tools/align/align_track.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace ks {

namespace {

using nlohmann::json;

// A recorder's sidecar is well under a kilobyte; anything this large is some other file, and
// reading it whole could exhaust memory.
constexpr size_t kMaxSidecarBytes = 1 << 20;

// 2^64 as a double: the first value a uint64_t cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Each reader leaves `out` as it is when the member is absent, and returns what is wrong with
// the member (empty when nothing is).
std::string read_text(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_string()) return std::string("\"") + key + "\" must be a text";
    out = it->get<std::string>();
    return {};
}

// A number of any kind, its fraction cut off, into a whole-number member. Negative numbers and
// those whose whole part exceeds `max` are refused: the conversion would not be defined for them.
std::string read_whole(const json& object, const char* key, uint64_t max, uint64_t& out) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    const std::string wrong = std::string("\"") + key + "\" must be a number from 0 to " + std::to_string(max);
    const json& v = *it;
    uint64_t value = 0;
    if (v.is_number_unsigned()) {
        value = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        const int64_t signed_value = v.get<int64_t>();
        if (signed_value < 0) return wrong + ", not " + v.dump();
        value = static_cast<uint64_t>(signed_value);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= 0) || d >= kTwoTo64) return wrong + ", not " + v.dump();
        value = static_cast<uint64_t>(d);  // the fraction cut off
    } else {
        return wrong;
    }
    if (value > max) return wrong + ", not " + v.dump();
    out = value;
    return {};
}

template <typename Field>
std::string read_whole(const json& object, const char* key, Field& out) {
    uint64_t value = out;
    std::string problem = read_whole(object, key, std::numeric_limits<Field>::max(), value);
    if (problem.empty()) out = static_cast<Field>(value);
    return problem;
}

std::string read_real(const json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_number()) return std::string("\"") + key + "\" must be a number";
    out = it->get<double>();  // the parser refuses numbers beyond the double range
    return {};
}

// Reads every member the tool uses into `track`; what is wrong with the first bad one, or empty.
std::string read_members(const json& object, AlignTrack& track) {
    std::string problem;
    auto check = [&](std::string p) {
        if (problem.empty()) problem = std::move(p);
    };
    check(read_text(object, "file", track.file));
    check(read_text(object, "session", track.session));
    check(read_text(object, "node", track.node));
    check(read_text(object, "tap", track.tap));
    check(read_whole(object, "channels", track.channels));
    check(read_whole(object, "nominal_sample_rate", track.nominal_sample_rate));
    track.measured_sample_rate = track.nominal_sample_rate;
    check(read_real(object, "measured_sample_rate", track.measured_sample_rate));
    check(read_whole(object, "start_unix_ns", track.start_unix_ns));
    check(read_whole(object, "total_frames", track.total_frames));
    check(read_whole(object, "dropped_frames", track.dropped_frames));
    check(read_real(object, "duration_seconds", track.duration_seconds));
    if (problem.empty() && track.duration_seconds < 0)
        problem = "\"duration_seconds\" must not be negative, not " + object["duration_seconds"].dump();
    return problem;
}

AlignTrack record_of(const std::string& path) {
    AlignTrack track;
    track.path = path;
    return track;
}

}  // namespace

AlignTrack parse_sidecar_json(const std::string& text, const std::string& path) {
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("start_unix_ns") ||
        !doc.contains("nominal_sample_rate"))
        return record_of(path);
    AlignTrack track = record_of(path);
    const std::string problem = read_members(doc, track);
    if (!problem.empty()) {
        std::fprintf(stderr, "ks_align: %s: %s; not used\n", path.c_str(), problem.c_str());
        return record_of(path);
    }
    track.valid = track.nominal_sample_rate != 0 && track.start_unix_ns != 0;
    if (track.valid && !(track.measured_sample_rate > 0)) track.measured_sample_rate = track.nominal_sample_rate;
    return track;
}

bool read_file_start(const std::string& path, size_t limit, std::string& bytes, uint64_t& file_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    file_size = static_cast<uint64_t>(st.st_size);
    bytes.clear();
    char piece[4096];
    bool read_failed = false;
    while (!read_failed && bytes.size() < limit) {
        const ssize_t n = ::read(fd, piece, std::min(sizeof piece, limit - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) read_failed = true;
        else bytes.append(piece, static_cast<size_t>(n));
    }
    ::close(fd);
    return !read_failed;
}

AlignTrack parse_sidecar(const std::string& path) {
    std::string text;
    uint64_t size = 0;
    // One byte more than a sidecar may hold tells a larger file.
    if (!read_file_start(path, kMaxSidecarBytes + 1, text, size)) return record_of(path);
    if (text.size() > kMaxSidecarBytes) {
        std::fprintf(stderr, "ks_align: %s: larger than %zu bytes, not a sidecar; not used\n", path.c_str(),
                     kMaxSidecarBytes);
        return record_of(path);
    }
    return parse_sidecar_json(text, path);
}

std::string basename_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace ks
