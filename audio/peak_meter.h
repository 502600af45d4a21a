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

// Takes the period's `peak` (leaving 0) and folds it into `held`: a higher peak replaces the held
// value, otherwise the held value falls to 0.6 of itself. The new held value.
inline float fold_held_peak(std::atomic<float>& peak, std::atomic<float>& held) {
    const float now = peak.exchange(0.0f);
    const float before = held.load(std::memory_order_relaxed);
    const float next = now > before ? now : before * 0.6f;
    held.store(next, std::memory_order_relaxed);
    return next;
}

}  // namespace ks
