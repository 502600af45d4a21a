/*
 * Formats aligned tracks as a text table, as CSV or as a Reaper project. Each formatter takes the
 * first track's start as the anchor, so the tracks must arrive sorted by start. Each track's
 * offsets, drift and resample ratio come from align_track. Numbers are written with std::to_chars,
 * so the decimal point does not depend on the locale, and padding never cuts a field. Recording
 * paths are rebuilt from the folder part of track.path and the file's base name; in a project they
 * become relative to the project file's folder when they lie below it.
 */
#include "tools/align/align_output.h"

#include <charconv>
#include <cstdint>
#include <filesystem>

#include "tools/align/alignment.h"

namespace ks {

namespace {

// printf's "%.Nf" in the C locale.
std::string fixed(double value, int decimals) {
    // The largest double has 309 integer digits; with a sign, a point and the few decimals used
    // here, it fits in 400 bytes.
    char buf[400];  // the widest double in fixed notation, with its decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// "%+.Nf": a sign always.
std::string signed_fixed(double value, int decimals) {
    std::string text = fixed(value, decimals);
    // 2 with one decimal gives "+2.0" and zero gives "+0.0"; a negative value keeps its own '-'.
    return text[0] == '-' ? text : "+" + text;
}

template <typename Integer>
std::string whole(Integer value) {
    // 24 bytes hold any 64-bit integer: at most 20 digits and a sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// "%Ns" and "%-Ns": padded to at least `width` bytes, never cut.
std::string right(const std::string& text, size_t width) {
    // right("ch", 8) gives six spaces then "ch"; text at or over the width is returned whole.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string left(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Every field is quoted and inner quotes are doubled, so a"b becomes "a""b"; commas and line
// breaks stay inside the quotes.
std::string csv_field(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Project strings sit in double quotes with no escape, so quotes become single quotes and CR or LF
// becomes a space; fits_reaper_text tests for the same three characters.
std::string reaper_text(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '"') c = '\'';
        else if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

std::string reaper_track_name(const AlignTrack& track) {
    const std::string name = track.node + " / " + track.tap;
    // When node and tap are both empty the joined name is only " / ", so the file's base name is
    // used instead.
    return name == " / " ? basename_of(track.file) : name;
}

uint64_t anchor_of(const std::vector<AlignTrack>& tracks) {
    // The anchor is zero for an empty list, so the formatters still run on it.
    return tracks.empty() ? 0 : tracks.front().start_unix_ns;
}

std::string table_header() {
    std::string text = "  " + left("file", 34) + " " + right("ch", 8) + " " + right("offset(smp)", 12) + " " +
                       right("offset(s)", 12) + " " + right("meas.rate", 11) + " " + right("drift", 7) + " " +
                       right("drops", 6) + "\n";
    return text + "  " + std::string(94, '-') + "\n";
}

std::string table_row(const AlignTrack& track, const TrackAlignment& a) {
    // Long names widen their row instead of being cut, so the columns line up only while names fit
    // in 34 bytes.
    return "  " + left(basename_of(display_name(track)), 34) + " " + right(whole(track.channels), 8) + " " +
           right(whole(a.offset_samples), 12) + " " + right(fixed(a.offset_seconds, 4), 12) + " " +
           right(fixed(track.measured_sample_rate, 2), 11) + " " + right(signed_fixed(a.drift_ppm, 1), 6) + "ppm " +
           right(whole(track.dropped_frames), 6) + "\n";
}

std::string csv_row(const AlignTrack& track, const TrackAlignment& a) {
    // Columns follow the header in format_csv; drift is not a column, while resample_ratio is
    // given to nine decimals.
    return csv_field(display_name(track)) + "," + csv_field(track.node) + "," + csv_field(track.tap) + "," +
           whole(track.channels) + "," + whole(track.nominal_sample_rate) + "," +
           fixed(track.measured_sample_rate, 4) + "," + whole(a.offset_samples) + "," + fixed(a.offset_seconds, 6) +
           "," + fixed(a.resample_ratio, 9) + "," + whole(track.total_frames) + "," + whole(track.dropped_frames) +
           "\n";
}

std::string reaper_track(const AlignTrack& track, const TrackAlignment& a, const std::string& file) {
    // POSITION is the offset from the anchor in seconds and LENGTH the take's duration, both with
    // six decimals.
    return "  <TRACK\n    NAME \"" + reaper_text(reaper_track_name(track)) + "\"\n" +
           "    <ITEM\n      POSITION " + fixed(a.offset_seconds, 6) + "\n      LENGTH " +
           fixed(track.duration_seconds, 6) + "\n" +
           "      <SOURCE WAVE\n        FILE \"" + reaper_text(file) + "\"\n      >\n    >\n  >\n";
}

// The folder of `path` made absolute against the working folder, with links, "." and ".."
// resolved as far as it exists.
std::filesystem::path folder_of(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(path).parent_path();
    // A bare file name has an empty parent, which is read as the working folder.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    // If the absolute path cannot be made, the path stays relative; weakly_canonical resolves the
    // part that exists and leaves the rest as written.
    if (ec) return folder.lexically_normal();
    const fs::path real = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : real;
}

}  // namespace

std::string recording_path(const AlignTrack& track) {
    const std::string name = basename_of(track.file);
    if (name.empty()) return {};
    // With a path such as "s/a/x", the file's base name is put after "s/a/"; a path with no '/'
    // gives the bare name.
    const size_t slash = track.path.rfind('/');
    return slash == std::string::npos ? name : track.path.substr(0, slash + 1) + name;
}

std::string display_name(const AlignTrack& track) {
    std::string now = recording_path(track);
    return now.empty() ? track.path : now;
}

bool fits_reaper_text(const std::string& text) { return text.find_first_of("\"\r\n") == std::string::npos; }

std::string format_table(const std::vector<AlignTrack>& tracks) {
    const uint64_t anchor = anchor_of(tracks);
    std::string text = "\nKestrune session alignment\n";
    text += "  anchor T0 = " + whole(anchor) + " (unix ns) \u2014 earliest start\n\n";
    text += table_header();
    for (const AlignTrack& track : tracks) text += table_row(track, align_track(track, anchor));
    // 1 ppm over an hour is 3600 s × 0.000001 = 3.6 ms.
    text +=
        "\n  To align in a DAW: import each file, then nudge it later by the\n"
        "  listed offset. Resample-correct drift by stretching each track by\n"
        "  (nominal / measured) if your concert is long enough to matter\n"
        "  (~1 ppm = ~3.6 ms per hour).\n\n";
    return text;
}

std::string format_csv(const std::vector<AlignTrack>& tracks) {
    const uint64_t anchor = anchor_of(tracks);
    std::string text =
        "file,node,tap,channels,nominal_rate,measured_rate,offset_samples,offset_seconds,resample_ratio,"
        "total_frames,dropped\n";
    for (const AlignTrack& track : tracks) text += csv_row(track, align_track(track, anchor));
    return text;
}

std::string project_file_path(const AlignTrack& track, const std::string& project_path) {
    const std::string now = recording_path(track);
    // With no recording name, the project's FILE line is left empty.
    if (now.empty()) return {};
    // Both sides go through folder_of, so links and ".." cannot make a file below the project look
    // as if it were outside.
    const std::filesystem::path recording = folder_of(now) / basename_of(now);
    const std::filesystem::path below = recording.lexically_relative(folder_of(project_path));
    // Project /s/p.rpp and recording /s/a/t.wav give "a/t.wav". A recording in /x would give
    // "../x/t.wav", which starts with "..", so the full path is kept; the same happens when no
    // relative path exists.
    const bool is_below = !below.empty() && *below.begin() != "..";
    return (is_below ? below : recording).string();
}

std::string format_reaper_project(const std::vector<AlignTrack>& tracks, const std::string& project_path) {
    const uint64_t anchor = anchor_of(tracks);
    // The project header is the same for every session: tempo 120 in 4/4.
    std::string text = "<REAPER_PROJECT 0.1 \"6.0\" 0\n  RIPPLE 0\n  TEMPO 120 4 4\n";
    for (const AlignTrack& track : tracks)
        text += reaper_track(track, align_track(track, anchor), project_file_path(track, project_path));
    return text + ">\n";
}

}  // namespace ks
