#pragma once
// Peak meters shared by an audio thread and a reporting thread: the audio thread raises the peak
// of the current period, the reporter takes it and folds it into a held value that falls back
// slowly. Lock-free; safe on an audio thread.

#include <atomic>

namespace ks {

// Raises `peak` to `value` when `value` is larger.
inline void raise_peak(std::atomic<float>& peak, float value) {
    float cur = peak.load(std::memory_order_relaxed);
    while (value > cur && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

// Takes the period's `peak` (leaving 0) and folds it into `held`: the larger of the new peak and
// 0.6 of the held value, so a steady tone holds still and silence falls back by 40 % per call.
// The new held value.
inline float fold_held_peak(std::atomic<float>& peak, std::atomic<float>& held) {
    const float now = peak.exchange(0.0f);
    const float decayed = held.load(std::memory_order_relaxed) * 0.6f;
    const float next = now > decayed ? now : decayed;
    held.store(next, std::memory_order_relaxed);
    return next;
}

}  // namespace ks
