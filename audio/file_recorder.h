#pragma once
// One recording: a 32-bit float WAV file with a "bext" chunk, and "<wav path>.json" beside it.
//
//   ks::FileRecorder rec;                       // one object per recording
//   ks::RecorderConfig cfg;
//   cfg.path = "/rec/take1/mix.wav"; cfg.sample_rate = 48000; cfg.channels = 2;
//   if (rec.start(cfg)) {                       // command thread
//       rec.feed_pcm(frames, n);                // audio thread: copies into a 4 s ring, never blocks on I/O
//       rec.stop();                             // command thread: final header, then the sidecar
//   }
//
// The WAV and the sidecar are created new (O_EXCL, O_NOFOLLOW): an existing file is never
// replaced, `start` fails instead. Missing parent folders are created. With `start_unix_ns` set,
// audio fed before that system-clock time is ignored. A WAV stops taking audio before its 32-bit
// sizes would overflow; what comes after counts as dropped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_format.h"

namespace ks {

struct RecorderConfig {
    std::string path;            // the WAV file to create; folders separated by '/'
    uint32_t sample_rate = 0;    // nominal rate of the fed audio; must not be 0
    uint8_t channels = 0;        // channels of every fed block; must not be 0
    int reserved = 0;            // kept as 0 by every caller; unused
    std::string session;         // may be empty
    std::string node;            // may be empty
    std::string tap;             // what is recorded; may be empty
    uint64_t start_unix_ns = 0;  // scheduled start (system clock, ns since 1970); 0 = at once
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
    // file cannot be created ("FileRecorder: cannot open ..." on standard error).
    bool start(const RecorderConfig& config);
    // Audio thread: `frames` interleaved frames of config.channels floats.
    void feed_pcm(const float* interleaved, uint32_t frames);
    // Drains the ring to disk, rewrites the header, writes the sidecar. No-op when not recording.
    void stop();

    bool is_recording() const { return recording_.load(); }
    uint64_t frames_written() const { return frames_written_.load(); }
    uint64_t dropped_frames() const { return dropped_frames_.load(); }
    const RecorderConfig& config() const { return config_; }

private:
    struct Ring;
    void writer_loop();
    bool write_chunk(const uint8_t* data, size_t size);
    void write_sidecar(uint64_t total, double measured_rate);

    const uint64_t max_data_override_;
    RecorderConfig config_;
    int fd_ = -1;
    std::unique_ptr<Ring> ring_;
    std::thread writer_;
    std::atomic<bool> recording_{false};
    bool start_gate_passed_ = false;  // audio thread only
    std::atomic<uint64_t> frames_written_{0};
    std::atomic<uint64_t> dropped_frames_{0};
    uint64_t first_write_unix_ns_ = 0;    // writer thread, read after it is joined
    int64_t first_write_steady_ns_ = 0;   // same
    bool write_error_reported_ = false;   // writer thread
};

}  // namespace ks
