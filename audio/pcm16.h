#pragma once
// Float samples to 16-bit PCM, as the compressed streams take them. Safe on an audio thread.

#include <cstddef>
#include <cstdint>

namespace ks {

// x * 32767, saturated to the 16-bit range, truncated toward zero; not a number counts as silence.
inline int16_t float_to_pcm16(float x) {
    const float v = x * 32767.0f;
    if (v != v) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

// float_to_pcm16 over `count` samples, each times `gain`.
inline void floats_to_pcm16(const float* in, int16_t* out, size_t count, float gain = 1.0f) {
    for (size_t i = 0; i < count; ++i) out[i] = float_to_pcm16(in[i] * gain);
}

}  // namespace ks
