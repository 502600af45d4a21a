#pragma once
// A circular line of floats whose length is a power of two, with the fractional read that the
// delay and the reverb use. Sizing allocates (control thread); reading and writing never do.

#include <cstdint>
#include <vector>

namespace ks {

struct DelayLine {
    std::vector<float> buffer;  // length is a power of two, or 0 before sizing
    uint32_t mask = 0;          // length - 1
    uint32_t pos = 0;           // write index

    // The smallest power of two not below `wanted` (1 for 1 or less). When the line's length
    // differs, it is refilled with zeros and `pos` returns to 0; otherwise nothing changes.
    void size_for(uint32_t wanted);

    uint32_t length() const noexcept { return static_cast<uint32_t>(buffer.size()); }

    // A read position `delay` samples before `pos`, worked out once for many frames. The delay
    // is limited to 0..length (a longer one would wrap into newer samples).
    struct Tap {
        uint32_t back = 1;        // whole samples + 1
        float newer = 1.0f;       // weight of buffer[pos - back + 1]
        float older = 0.0f;       // weight of buffer[pos - back]
    };
    Tap tap(float delay) const noexcept;

    // The value `delay` samples before `pos`, linearly interpolated: (1 - f) x buffer[k] +
    // f x buffer[k + 1] with k + f = pos - delay. A line of length 0 reads as 0.
    float read(const Tap& t) const noexcept {
        if (buffer.empty()) return 0.0f;
        const uint32_t k = (pos - t.back) & mask;
        return t.older * buffer[k] + t.newer * buffer[(k + 1) & mask];
    }

    // Stores `x` at `pos` and moves `pos` on by one.
    void write(float x) noexcept {
        buffer[pos] = x;
        pos = (pos + 1) & mask;
    }
};

}  // namespace ks
