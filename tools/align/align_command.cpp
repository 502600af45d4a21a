/*
 * Runs the ks_align command. parse_align_arguments fills AlignOptions, run_align checks the
 * folder, and read_session turns each sidecar found below it into an AlignTrack; the tracks are
 * then sorted by start before being formatted. With --reaper the project file is written, and CSV
 * goes to standard output only if also asked for; otherwise a table or CSV goes there. Warnings
 * and errors go to standard error, so standard output carries only the formatted result. The exit
 * status is 0 on success, 1 when the folder, the sidecars or an output fail, and 2 for usage
 * errors.
 */
#include "tools/align/align_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/align/align_output.h"
#include "tools/align/align_track.h"
#include "tools/align/alignment.h"
#include "tools/align/sidecar_scan.h"
#include "tools/align/unfinished_take.h"

namespace ks {

namespace {

// On standard output when asked for, on standard error after a mistake.
void print_usage(const std::string& program, std::FILE* to) {
    std::fprintf(to,
                 "ks_align \u2014 align a Kestrune multitrack recording session.\n"
                 "\n"
                 "Usage: %s <session-dir> [options]\n"
                 "\n"
                 "  <session-dir>      folder containing recorded .wav + .wav.json files\n"
                 "                     (searched recursively)\n"
                 "\n"
                 "Options:\n"
                 "  --csv              emit machine-readable CSV instead of a table\n"
                 "  --reaper <file>    write a Reaper .RPP with items pre-placed at offsets\n"
                 "  -h, --help         this help\n"
                 "\n"
                 "With no options it prints a human-readable alignment table.\n",
                 program.c_str());
}

// A take cut short keeps its audio in its file, and the alignment lists it with that length; the
// line says why its sidecar did not give it.
void warn_about_unfinished_take(const AlignTrack& track) {
    // The length shown is track.duration_seconds as it stands after take_length_from_recording has
    // run on the track.
    std::fprintf(stderr,
                 "ks_align: %s: sidecar unfinished (the take was cut short by a crash, a kill or a power cut, or "
                 "still records): listed with the %.3f s its file holds, drift not measured\n",
                 display_name(track).c_str(), track.duration_seconds);
}

// The valid tracks below `folder`, in the order the walk found them.
std::vector<AlignTrack> read_session(const std::string& folder) {
    // Each sidecar is parsed in turn; those that parse_sidecar marks invalid are dropped without a
    // message.
    std::vector<std::string> candidates;
    find_sidecars(folder, candidates);
    std::vector<AlignTrack> tracks;
    for (const std::string& path : candidates) {
        AlignTrack track = parse_sidecar(path);
        if (!track.valid) continue;
        // A true result marks an unfinished take; its warning is printed now, before any output is
        // formatted, and the take is still kept.
        if (take_length_from_recording(track)) warn_about_unfinished_take(track);
        tracks.push_back(std::move(track));
    }
    return tracks;
}

bool write_whole_file(const std::string& path, const std::string& text) {
    // Mode "w" empties an existing file before writing.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked too, because data still buffered is written at close; both it and the
    // fwrite must succeed.
    return std::fclose(f) == 0 && written;
}

void warn_about_changed_paths(const std::vector<AlignTrack>& tracks, const std::string& project_path) {
    // Checks the path each track gets inside the project; reaper_text has already replaced quotes
    // and line breaks in the written file.
    for (const AlignTrack& track : tracks)
        if (!fits_reaper_text(project_file_path(track, project_path)))
            std::fprintf(stderr,
                         "ks_align: %s: the recorded file's path holds a double quote or line break, which the "
                         "project cannot hold; it is written with them replaced\n",
                         track.path.c_str());
}

// One line naming the takes too short for their drift (and the resample ratio from it) to mean
// anything, so that nobody resamples on noise; the outputs themselves stay as they are. An
// unfinished take's drift was never measured, and its own line says so.
void warn_about_short_takes(const std::vector<AlignTrack>& tracks) {
    std::string names;
    // Names are base names joined by ", "; no line is printed when every take is either long
    // enough or unfinished.
    for (const AlignTrack& track : tracks)
        if (!track.unfinished && !drift_measurable(track))
            names += (names.empty() ? "" : ", ") + basename_of(display_name(track));
    if (names.empty()) return;
    std::fprintf(stderr,
                 "ks_align: takes under %.0f s are too short to know their drift within %.0f ppm (ignore their drift "
                 "and resample ratio): %s\n",
                 kMeasurableTakeSeconds, kDriftResolutionPpm, names.c_str());
}

// A full disk or a closed pipe must not pass for success.
bool write_standard_output(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // fflush pushes out buffered output here, so a write error is reported instead of being lost
    // at exit.
    if (written && std::fflush(stdout) == 0) return true;
    std::fprintf(stderr, "ks_align: cannot write the output: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

std::optional<int> parse_align_arguments(const std::vector<std::string>& args, AlignOptions& options) {
    // An empty args list still gets a program name for the usage text.
    const std::string program = args.empty() ? "ks_align" : args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help ends the reading at once with status 0, so later arguments are never checked.
        if (arg == "-h" || arg == "--help") {
            print_usage(program, stdout);
            return 0;
        }
        if (arg == "--csv") {
            options.csv = true;
        } else if (arg == "--reaper") {
            if (i + 1 == args.size()) {
                std::fprintf(stderr, "ks_align: --reaper needs a path (try --help)\n");
                return 2;
            }
            // The next argument is taken as the path even if it starts with '-'; a repeated
            // --reaper keeps the last path.
            options.reaper_path = args[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "ks_align: unknown option '%s' (try --help)\n", arg.c_str());
            return 2;
        } else if (!options.folder.empty()) {
            std::fprintf(stderr, "ks_align: unexpected argument '%s' (try --help)\n", arg.c_str());
            return 2;
        } else {
            options.folder = arg;
        }
    }
    if (options.folder.empty()) {
        print_usage(program, stderr);
        return 2;
    }
    return std::nullopt;
}

int run_align(const std::vector<std::string>& args) {
    AlignOptions options;
    // A returned status means help or an error has already been printed.
    if (auto status = parse_align_arguments(args, options)) return *status;

    struct stat folder{};
    // stat follows links, so a link to a folder passes; a missing path is reported as no such
    // folder.
    if (::stat(options.folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "ks_align: %s: %s\n", options.folder.c_str(),
                     errno == ENOENT ? "no such folder" : "not a folder");
        return 1;
    }
    std::vector<AlignTrack> tracks = read_session(options.folder);
    if (tracks.empty()) {
        std::fprintf(stderr, "ks_align: no recording sidecars found under %s\n", options.folder.c_str());
        return 1;
    }
    // Sorting puts the earliest start first, which the formatters take as the anchor T0 for every
    // offset.
    sort_by_start(tracks);

    if (!options.reaper_path.empty()) {
        // The project is given its own path, because each recording is named relative to the
        // project file's folder when it lies below it.
        if (!write_whole_file(options.reaper_path, format_reaper_project(tracks, options.reaper_path))) {
            std::fprintf(stderr, "ks_align: cannot write %s\n", options.reaper_path.c_str());
            return 1;
        }
        warn_about_changed_paths(tracks, options.reaper_path);
        // In this mode the table is never printed; messages go to standard error, leaving standard
        // output for CSV if --csv was given.
        std::fprintf(stderr, "ks_align: wrote %s (%zu tracks)\n", options.reaper_path.c_str(), tracks.size());
        warn_about_short_takes(tracks);
        if (options.csv && !write_standard_output(format_csv(tracks))) return 1;
        return 0;
    }
    warn_about_short_takes(tracks);
    return write_standard_output(options.csv ? format_csv(tracks) : format_table(tracks)) ? 0 : 1;
}

}  // namespace ks
