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

DelayLine::Tap DelayLine::tap(float delay) const noexcept {
    if (!(delay > 0.0f)) delay = 0.0f;  // NaN included
    delay = std::min(delay, static_cast<float>(length()));
    // pos - delay = (pos - whole - 1) + (1 - frac): k = pos - whole - 1 and f = 1 - frac, in
    // integer arithmetic so the fraction stays exact however long the line is.
    const auto whole = static_cast<uint32_t>(delay);
    const float frac = delay - static_cast<float>(whole);
    return {whole + 1, 1.0f - frac, frac};
}

}  // namespace ks
