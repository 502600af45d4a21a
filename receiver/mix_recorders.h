#pragma once
// Recordings of what a receiver plays: the whole mix (slot 0) and single output channels 0 to 31
// (slots 1 to 32). Start, end and stop run on a command thread and serialise on one mutex; the
// render thread feeds through published atomic pointers. An end gives the take its end time and
// returns; the recorder stays published, and its writer completes the files, until `reap` or a
// new start in its slot. A stop unpublishes the recorder, waits until no render call can still
// hold it, then finishes the file.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/file_recorder.h"
#include "common/base/realtime_epoch.h"

namespace ks {

class MixRecorders {
public:
    static constexpr int kSlots = 33;

    explicit MixRecorders(RealtimeEpoch& epoch) : epoch_(epoch) {}
    ~MixRecorders() { stop_all(); }
    MixRecorders(const MixRecorders&) = delete;
    MixRecorders& operator=(const MixRecorders&) = delete;

    // Sizes the mono buffer of the channel recordings; before the first render.
    void configure(uint32_t max_frames) { channel_pcm_.assign(max_frames, 0.0f); }

    // `out_channel` -1 (or any negative value) is the whole mix. False when the channel is 32 or
    // more, the slot already records (a recording that an end has ended gives way, ending now
    // should its end time still lie ahead), or the recorder does not start.
    bool start(int out_channel, const RecorderConfig& config);
    // The take ends at system-clock time `end_unix_ns` (FileRecorder::end_at); returns at once.
    void end(int out_channel, uint64_t end_unix_ns);
    void stop(int out_channel);
    // Whole mix, then channels 0 to 31.
    void stop_all();
    // Frees the recorders whose takes have ended and whose files are complete.
    void reap();
    // True while the slot holds a recording that no end has ended.
    bool recording(int out_channel) const;

    // Render thread, inside a section of the epoch: `frames` interleaved frames of `channels`,
    // the mix's `block`, whose clock is read (StreamBlock::stamped) only when a recording takes it.
    void feed(const float* out, uint32_t frames, uint32_t channels, StreamBlock& block) noexcept;

private:
    static int slot_of(int out_channel) { return out_channel < 0 ? 0 : out_channel + 1; }
    void free_slot_locked(int slot);

    RealtimeEpoch& epoch_;
    mutable std::mutex mutex_;
    std::array<std::unique_ptr<FileRecorder>, kSlots> owned_;
    std::array<std::atomic<FileRecorder*>, kSlots> published_{};
    std::vector<float> channel_pcm_;
};

}  // namespace ks
