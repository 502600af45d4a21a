// The alignment tool's input side on a large session: a tree of 10 000 sidecars (100 nodes, 10
// takes each, 10 recordings per take, each sidecar beside its WAV file), built once in a
// temporary folder. The walk alone is compared with find(1) over the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/align/align_output.h"
#include "tools/align/align_track.h"
#include "tools/align/alignment.h"
#include "tools/align/sidecar_scan.h"

// Passed to posix_spawnp so find runs with this process's environment.
extern char** environ;

namespace {

constexpr int kNodes = 100, kTakes = 10, kTracks = 10;
// 100 × 10 × 10 = 10 000. BM_FindSidecars and BM_ReadSession fail the run when they see any other
// count.
constexpr size_t kSidecars = kNodes * kTakes * kTracks;

// Only the tap and the start differ between sidecars. The tap cycles over eight names and the
// start grows by a fixed step with n, so every start is distinct.
std::string sidecar_text(const std::string& wav, int n) {
    return "{\n  \"session\": \"Bench\",\n  \"node\": \"node\",\n  \"tap\": \"in " + std::to_string(n % 8) +
           "\",\n  \"file\": \"" + wav +
           "\",\n  \"format\": \"wav_float32\",\n  \"channels\": 2,\n  \"nominal_sample_rate\": 48000,\n"
           "  \"measured_sample_rate\": 48000.0123,\n  \"start_unix_ns\": " +
           std::to_string(1700000000000000000ull + static_cast<uint64_t>(n) * 7'919'003ull) +
           ",\n  \"total_frames\": 172800000,\n  \"duration_seconds\": 3599.9991,\n  \"dropped_frames\": 0\n}\n";
}

void write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Any failed open or short write aborts, since benchmarks over a partial tree would measure
    // the wrong thing.
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
}

class SessionTree {
public:
    SessionTree() {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern's own buffer is handed to
        // it and then kept as the root.
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ksalign.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        int n = 0;
        // mkdir results are not checked; a folder that could not be made shows up as the abort in
        // write_text.
        for (int node = 0; node < kNodes; ++node) {
            const std::string node_dir = root_ + "/node" + std::to_string(node);
            ::mkdir(node_dir.c_str(), 0755);
            for (int take = 0; take < kTakes; ++take) {
                const std::string take_dir = node_dir + "/take" + std::to_string(take);
                ::mkdir(take_dir.c_str(), 0755);
                // n runs over every track of every take, 0 to 9999, so each sidecar gets its own
                // text.
                for (int track = 0; track < kTracks; ++track, ++n) {
                    const std::string wav = take_dir + "/track" + std::to_string(track) + ".wav";
                    // The WAV is written empty; only the sidecars carry content.
                    write_text(wav, "");
                    write_text(wav + ".json", sidecar_text(wav, n));
                }
            }
        }
    }
    ~SessionTree() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing while statics are destroyed
        // at exit.
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

const SessionTree& tree() {
    // A function-local static: the first benchmark to use the tree builds it, all of them share
    // it, and it is removed when the program ends.
    static SessionTree t;
    return t;
}

// Seconds find(1) takes to list the same candidates, best of three (its start-up included).
double find_seconds() {
    // Computed once per process, so repeated benchmark runs reuse the three find runs instead of
    // spawning again.
    static const double seconds = [] {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // find's listing goes to /dev/null: it is still printed, but not onto the benchmark's
            // console.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            // Copied because argv needs writable char pointers; the literal arrays below exist for
            // the same reason.
            std::string root = tree().root();
            char find[] = "find", name[] = "-name", pattern[] = "*.json", print[] = "-print";
            char* argv[] = {find, root.data(), name, pattern, print, nullptr};
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = 0;
            // A spawn failure or a failing exit gives 0.0, and BM_FindSidecars then leaves out its
            // ratio.
            if (::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) return 0.0;
            int status = 0;
            ::waitpid(pid, &status, 0);
            posix_spawn_file_actions_destroy(&actions);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0.0;
            // Timed from before the spawn to after the wait, so process start-up counts.
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    }();
    return seconds;
}

void BM_FindSidecars(benchmark::State& state) {
    const std::string& root = tree().root();
    // Called before the timed loop, so find's runs stay out of the loop's time.
    const double find_s = find_seconds();
    std::vector<std::string> paths;
    // One wall-clock span covers the whole loop and is divided by the iteration count below.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        paths.clear();
        ks::find_sidecars(root, paths);
        benchmark::DoNotOptimize(paths.data());
    }
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
    // Checks only the last iteration's paths, which the loop leaves in place.
    if (paths.size() != kSidecars) state.SkipWithError("the walk missed sidecars");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
    // For example, find at 0.06 s and the walk at 0.02 s give 3.
    if (find_s > 0) state.counters["find_time_ratio"] = find_s / ours_s;  // above 1: faster than find
}
BENCHMARK(BM_FindSidecars)->Unit(benchmark::kMillisecond);

// Walk and read every sidecar: what the tool does before it aligns.
void BM_ReadSession(benchmark::State& state) {
    const std::string& root = tree().root();
    size_t valid = 0;
    for (auto _ : state) {
        // Declared inside the loop, so every iteration pays for its own allocations.
        std::vector<std::string> paths;
        ks::find_sidecars(root, paths);
        std::vector<ks::AlignTrack> tracks;
        for (const auto& p : paths) {
            ks::AlignTrack t = ks::parse_sidecar(p);
            if (t.valid) tracks.push_back(std::move(t));
        }
        valid = tracks.size();
        benchmark::DoNotOptimize(tracks.data());
    }
    if (valid != kSidecars) state.SkipWithError("sidecars did not parse");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSidecars));
}
BENCHMARK(BM_ReadSession)->Unit(benchmark::kMillisecond);

// Sorting the read tracks and writing all three outputs.
void BM_AlignAndFormat(benchmark::State& state) {
    // Walked and parsed once, outside the timing; invalid tracks are kept here, unlike in
    // BM_ReadSession.
    std::vector<std::string> paths;
    ks::find_sidecars(tree().root(), paths);
    std::vector<ks::AlignTrack> read;
    for (const auto& p : paths) read.push_back(ks::parse_sidecar(p));
    size_t bytes = 0;
    for (auto _ : state) {
        // A fresh copy each iteration, so every sort starts from the walk's order.
        std::vector<ks::AlignTrack> tracks = read;
        ks::sort_by_start(tracks);
        const std::string table = ks::format_table(tracks);
        const std::string csv = ks::format_csv(tracks);
        const std::string project = ks::format_reaper_project(tracks, tree().root() + "/session.rpp");
        bytes = table.size() + csv.size() + project.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSidecars));
    // Counts the last iteration's output size once per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AlignAndFormat)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main for the registered benchmarks.
BENCHMARK_MAIN();
