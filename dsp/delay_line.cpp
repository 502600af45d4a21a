#include "dsp/delay_line.h"

#include <algorithm>
#include <bit>

namespace ks {

void DelayLine::size_for(uint32_t wanted) {
    const uint32_t length = std::bit_ceil(std::max(wanted, 1u));
    if (length == buffer.size()) return;
    buffer.assign(length, 0.0f);
    mask = length - 1;
    pos = 0;
}

float DelayLine::read(float delay) const noexcept {
    const uint32_t length = this->length();
    if (length == 0) return 0.0f;
    if (!(delay > 0.0f)) delay = 0.0f;  // NaN included
    delay = std::min(delay, static_cast<float>(length));
    // pos - delay = (pos - whole - 1) + (1 - frac): integer arithmetic keeps the fraction exact
    // however long the line is.
    const auto whole = static_cast<uint32_t>(delay);
    const float frac = delay - static_cast<float>(whole);
    const uint32_t k = (pos - whole - 1) & mask;
    return frac * buffer[k] + (1.0f - frac) * buffer[(k + 1) & mask];
}

}  // namespace ks
