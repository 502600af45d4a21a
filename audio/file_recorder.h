#pragma once
// One recording: a 32-bit float WAV file with a "bext" chunk, and "<wav path>.json" beside it.
//
//   ks::FileRecorder rec;                       // one object per recording
//   ks::RecorderConfig cfg;
//   cfg.path = "take1/mix.wav"; cfg.sample_rate = 48000; cfg.channels = 2;
//   cfg.roots = &node_roots;                    // the file goes only below these folders
//   if (rec.start(cfg)) {                       // command thread
//       rec.feed_pcm(frames, n);                // audio thread: copies into a 4 s ring, no lock, no I/O
//       rec.stop();                             // command thread: final header, then the final sidecar
//   }
//
// The path is placed below the recording roots (a relative one in the first root); a path that
// leaves them is refused with one line and nothing is created. The WAV and the sidecar are
// created new (O_EXCL, O_NOFOLLOW): an existing file is never replaced, `start` fails instead.
// Missing folders below the root are created. The sidecar is written at `start` and completed at
// `stop`, and the header's sizes are brought up to date at least once a second, so a crash loses
// at most the last second and the take stays readable and alignable. A write that fails (a full
// disk) ends the file at its last whole frame; that and every refused start are noted in
// `failures`. With `start_unix_ns` set, audio fed before that system-clock time is ignored, and a
// start that comes after it (a late command) begins the file with silence from that time, so the
// file and its sidecar keep the take's start; more than kMaxLateStartNs late, it starts at once. A WAV
// stops taking audio before its 32-bit sizes would overflow; what comes after counts as dropped.
// Names written into the header and the sidecar have their control characters replaced.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_format.h"
#include "common/node/record_failures.h"
#include "common/node/record_roots.h"

namespace ks {

struct RecorderConfig {
    std::string path;            // the WAV file to create; folders separated by '/'; relative: in the first root
    uint32_t sample_rate = 0;    // nominal rate of the fed audio; must not be 0
    uint8_t channels = 0;        // channels of every fed block; must not be 0
    int reserved = 0;            // kept as 0 by every caller; unused
    std::string session;         // may be empty
    std::string node;            // may be empty
    std::string tap;             // what is recorded; may be empty
    uint64_t start_unix_ns = 0;  // scheduled start (system clock, ns since 1970); 0 = at once
    const RecordRoots* roots = nullptr;    // where the file may go; none: nothing may be recorded
    RecordFailureLog* failures = nullptr;  // where a refused start or a failed write is noted; may be null
};

// The header the recorder writes for `data_bytes` of audio; `header_unix_s` is the time the
// "bext" chunk carries (local time, whole seconds since 1970).
std::vector<uint8_t> build_wav_header(const RecorderConfig& config, uint32_t data_bytes, int64_t header_unix_s);

class FileRecorder {
public:
    // `max_data_bytes` caps the audio data of the file (0 = the WAV limit, wav_max_data_bytes).
    explicit FileRecorder(uint64_t max_data_bytes = 0);
    ~FileRecorder();  // stops a running recording
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    // False when already recording or the configuration is invalid (no message), or when the
    // path is refused or the files cannot be created (one line on standard error, noted in
    // `failures`; nothing is left behind).
    bool start(const RecorderConfig& config);
    // Audio thread: `frames` interleaved frames of config.channels floats. Lock-free; what does
    // not fit into the ring is counted as dropped.
    void feed_pcm(const float* interleaved, uint32_t frames);
    // Drains the ring to disk, rewrites the header, completes the sidecar. No-op when not recording.
    void stop();

    bool is_recording() const { return recording_.load(); }
    // True once a write failed: the file ends there and the rest is counted as dropped.
    bool failed() const { return failed_.load(); }
    uint64_t frames_written() const { return frames_written_.load(); }
    uint64_t dropped_frames() const { return dropped_frames_.load(); }
    // The configuration as started; `path` is the absolute path of the file.
    const RecorderConfig& config() const { return config_; }

    // How often the writer brings the header's sizes up to date (and flushes) while recording.
    static constexpr int64_t kHeaderRefreshNs = 500'000'000;
    // The latest a start is still lined up with its scheduled time by leading silence.
    static constexpr uint64_t kMaxLateStartNs = 30'000'000'000;

private:
    struct Ring;
    bool create_files(int folder, const std::string& name);
    void refuse(const std::string& why);
    void note_failure(const std::string& why);
    void writer_loop();
    void write_chunk(const uint8_t* data, size_t size);
    void write_silence(uint64_t frames, std::vector<uint8_t>& chunk);
    void write_sizes();
    std::string sidecar_text(uint64_t total, double measured_rate, uint64_t start_ns) const;
    void finish_sidecar(uint64_t total, double measured_rate);

    const uint64_t max_data_override_;
    RecorderConfig config_;
    uint64_t take_ns_ = 0;  // the start as the failure log knows it
    int fd_ = -1;
    int sidecar_fd_ = -1;
    std::unique_ptr<Ring> ring_;
    std::thread writer_;
    std::atomic<bool> recording_{false};
    bool start_gate_passed_ = false;  // audio thread only
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> frames_written_{0};
    std::atomic<uint64_t> dropped_frames_{0};
    std::atomic<uint64_t> lead_frames_{0};  // silence owed before the ring's audio: set once by the audio thread
    uint64_t first_write_unix_ns_ = 0;    // writer thread, read after it is joined
    int64_t first_write_steady_ns_ = 0;   // same
};

}  // namespace ks
