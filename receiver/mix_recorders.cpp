/*
 * A fixed set of 33 slots each owns a FileRecorder in owned_ and exposes its raw pointer in
 * published_ for the render thread. The mutex serialises command calls. Every teardown goes
 * through free_slot_locked, which unpublishes, waits on the epoch, and only then stops and
 * destroys. feed hands slot 0 the interleaved mix and gives each channel slot a mono copy.
 */
#include "receiver/mix_recorders.h"

#include <algorithm>

namespace ks {

bool MixRecorders::start(int out_channel, const RecorderConfig& config) {
    // Example: -1 maps to slot 0, channel 5 to slot 6, and channel 32 to slot 33, which is
    // refused.
    const int slot = slot_of(out_channel);
    if (slot >= kSlots) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (owned_[slot]) {
        if (!owned_[slot]->ending()) return false;  // the running recording goes on
        free_slot_locked(slot);
    }
    auto recorder = std::make_unique<FileRecorder>();
    if (!recorder->start(config)) return false;
    owned_[slot] = std::move(recorder);
    // The pointer is published only after start succeeded, so feed never sees a recorder that
    // failed to open.
    published_[slot].store(owned_[slot].get(), std::memory_order_seq_cst);
    return true;
}

void MixRecorders::end(int out_channel, uint64_t end_unix_ns) {
    const int slot = slot_of(out_channel);
    if (slot >= kSlots) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (owned_[slot]) owned_[slot]->end_at(end_unix_ns);
}

void MixRecorders::stop(int out_channel) {
    const int slot = slot_of(out_channel);
    if (slot >= kSlots) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_slot_locked(slot);
}

void MixRecorders::free_slot_locked(int slot) {
    published_[slot].store(nullptr, std::memory_order_seq_cst);
    if (!owned_[slot]) return;
    // The wait runs while the mutex is held, so no concurrent start can republish the slot in the
    // meantime.
    epoch_.wait();
    owned_[slot]->stop();
    owned_[slot].reset();
}

void MixRecorders::reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int slot = 0; slot < kSlots; ++slot)
        if (owned_[slot] && owned_[slot]->completed()) free_slot_locked(slot);
}

void MixRecorders::stop_all() {
    // Channels -1 through 31 cover slots 0 through 32.
    for (int channel = -1; channel < kSlots - 1; ++channel) stop(channel);
}

bool MixRecorders::recording(int out_channel) const {
    const int slot = slot_of(out_channel);
    if (slot >= kSlots) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return owned_[slot] != nullptr && !owned_[slot]->ending();
}

void MixRecorders::feed(const float* out, uint32_t frames, uint32_t channels, StreamBlock& block) noexcept {
    if (FileRecorder* whole = published_[0].load(std::memory_order_seq_cst)) whole->feed_pcm(out, frames, block.stamped());
    // Channel recordings get at most the configure size. Example: configure(512) with a 1024-frame
    // block gives each channel 512 frames, while slot 0 gets all 1024.
    const uint32_t n = std::min<uint32_t>(frames, static_cast<uint32_t>(channel_pcm_.size()));
    for (uint32_t c = 0; c < channels && c + 1 < kSlots; ++c) {
        FileRecorder* recorder = published_[c + 1].load(std::memory_order_seq_cst);
        if (recorder == nullptr) continue;
        for (uint32_t f = 0; f < n; ++f) channel_pcm_[f] = out[static_cast<size_t>(f) * channels + c];
        recorder->feed_pcm(channel_pcm_.data(), n, block.stamped());
    }
}

}  // namespace ks
