#pragma once
// One recording: a 32-bit float WAV file with a "bext" chunk, and "<wav path>.json" beside it.
//
//   ks::FileRecorder rec;                       // one object per recording
//   ks::RecorderConfig cfg;
//   cfg.path = "take1/mix.wav"; cfg.sample_rate = 48000; cfg.channels = 2;
//   cfg.roots = &node_roots;                    // the file goes only below these folders
//   if (rec.start(cfg)) {                       // command thread
//       rec.feed_pcm(frames, n, block);         // audio thread: copies into a 4 s ring, no lock, no I/O
//       rec.end_at(unix_ns);                    // command thread, optional: the take ends then, the
//                                               // writer completes the files on its own
//       rec.stop();                             // command thread: ends the take now unless it has ended,
//   }                                           // waits for the final header and the final sidecar
//
// The path is placed below the recording roots (a relative one in the first root); a path that
// leaves them is refused with one line and nothing is created. The WAV and the sidecar are
// created new (O_EXCL, O_NOFOLLOW): an existing file is never replaced, `start` fails instead.
// Missing folders below the root are created. The sidecar is written at `start` and completed
// when the take ends, and the header's sizes are brought up to date twice a second and after each
// half second of audio written (a writer catching up), so a crash loses at most the last second
// and the take stays readable and alignable. A write that
// fails (a full disk) ends the file at its last whole frame; that and every refused start are
// noted in `failures`. Each block of audio comes with the system-clock time its caller read for
// it and its place in the stream, the same for every recorder fed from one stream: with
// `start_unix_ns` set, blocks before that time are ignored, and a start that comes after it (a
// late command) begins the file with silence from that time, so the file and its sidecar keep the
// take's start (more than kMaxLateStartNs late, it starts at once); a recording of the stream that
// starts later than another of the same take gets the silence that lines it up with that one
// (TakeStarts); with an end time, the blocks from then on are not taken. So the recordings of one
// stream (an input's stems, a mix's channels) start and end on the same frame of it. A WAV stops
// taking audio before its 32-bit sizes would overflow; what comes after counts as dropped. Names
// written into the header and the sidecar have their control characters replaced.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_format.h"
#include "common/base/clock.h"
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

// The stream frame each recent take of one stream starts at, as the take's first recording to
// start worked it out from the clock. A recording of the take that starts later (its command came
// late) begins at that frame too, where the clock, read at another block, would put it some frames
// off. The audio thread's alone: no lock, no allocation.
class TakeStarts {
public:
    // The silence a recording of the take starting at `start_unix_ns` puts before the block at
    // stream frame `frame`: `clock_lead`, what the clock says, for the take's first recording;
    // for a later one what lines it up with the first.
    uint64_t lead(uint64_t start_unix_ns, uint64_t frame, uint64_t clock_lead);

private:
    struct Take {
        uint64_t start_unix_ns = 0;
        int64_t frame = 0;  // may lie before the stream's first frame
    };
    std::array<Take, 8> takes_{};
    size_t next_ = 0;
};

// A block as the audio thread feeds it to the recorders of its stream.
struct StreamBlock {
    uint64_t unix_ns = 0;             // the system clock, read once for the block (0: not yet, see stamped)
    uint64_t frame = 0;               // frames of the stream before the block
    TakeStarts* starts = nullptr;     // the stream's; null: a late start is lined up by the clock alone

    // The block with its clock reading, taken at the first call: every recording of the block gets
    // the same one, and a block that no recording takes costs no reading of the clock.
    const StreamBlock& stamped() {
        if (unix_ns == 0) unix_ns = unix_now_ns();
        return *this;
    }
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
    // Audio thread: `frames` interleaved frames of config.channels floats of `block`. Lock-free;
    // what does not fit into the ring is counted as dropped.
    void feed_pcm(const float* interleaved, uint32_t frames, const StreamBlock& block);
    // The same, the block's time read here, of a stream of this recording alone.
    void feed_pcm(const float* interleaved, uint32_t frames);
    // Ends the take at system-clock time `unix_ns`: no block from then on is taken, and once one
    // came (or a second after that time, should none come) the writer completes the files on
    // its own. Returns at once; an earlier end stays. Command thread, while recording.
    void end_at(uint64_t unix_ns);
    // Ends the take now unless it has ended, and returns once the ring is drained to disk, the
    // header rewritten and the sidecar completed. No-op when not recording.
    void stop();

    // True from a successful `start` until `stop`, also once the take has ended.
    bool is_recording() const { return recording_.load(); }
    // True once `end_at` gave the take an end.
    bool ending() const { return end_unix_ns_.load() != kNoEnd; }
    // True once the files are complete, before `stop` when the take ended at its end time.
    bool completed() const { return completed_.load(); }
    // True once a write failed: the file ends there and the rest is counted as dropped.
    bool failed() const { return failed_.load(); }
    uint64_t frames_written() const { return frames_written_.load(); }
    uint64_t dropped_frames() const { return dropped_frames_.load(); }
    // The configuration as started; `path` is the absolute path of the file.
    const RecorderConfig& config() const { return config_; }

    // How often the writer brings the header's sizes up to date (and flushes) while recording; it
    // also does (without flushing) after each half second of audio it writes.
    static constexpr int64_t kHeaderRefreshNs = 500'000'000;
    // The latest a start is still lined up with its scheduled time by leading silence.
    static constexpr uint64_t kMaxLateStartNs = 30'000'000'000;
    // How long after its end time a take whose audio stopped coming (a device that stalled) is
    // completed anyway.
    static constexpr uint64_t kEndWaitNs = 1'000'000'000;

private:
    struct Ring;
    bool create_files(int folder, const std::string& name);
    void refuse(const std::string& why);
    void note_failure(const std::string& why);
    void writer_loop();
    bool take_ended() const;
    void complete_files();
    void write_chunk(const uint8_t* data, size_t size);
    void write_silence(uint64_t frames, std::vector<uint8_t>& chunk);
    uint64_t write_sizes(bool keep);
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
    static constexpr uint64_t kNoEnd = UINT64_MAX;
    std::atomic<uint64_t> end_unix_ns_{kNoEnd};
    std::atomic<bool> audio_ended_{false};  // the audio thread fed a block at or after the end
    std::atomic<bool> completed_{false};    // the writer completed the files
    uint64_t first_write_unix_ns_ = 0;    // writer thread
    int64_t first_write_steady_ns_ = 0;   // same
};

// When the stops a node gets end their recordings. A hub stops a take with one command per track,
// and the node handles them one after another: each stop ends its recording kEndDelayNs after the
// first stop of its run, so that the recordings of one stream end on the same frame whatever
// completing each file takes and however late a busy machine handles the later stops. A stop
// joins the run while the run's end is at least half the delay ahead; later it begins the next
// run. No recording ends before its stop came. The node's command thread only.
class StopSchedule {
public:
    static constexpr uint64_t kEndDelayNs = 500'000'000;
    // The end time for a stop that comes at `now_unix_ns` (the system clock).
    uint64_t end_for(uint64_t now_unix_ns);

private:
    uint64_t run_end_ = 0;
};

}  // namespace ks
