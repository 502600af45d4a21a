#pragma once
// Algorithmic room: a pre-delayed mono feed drives two banks of four damped feedback combs (one
// bank per output side), each followed by two all-pass stages; the result is mixed with the dry
// signal through a stereo width control.
//
// Threads: `prepare` (control thread) sizes every line for a rate; processing (audio thread)
// never allocates or throws. A non-finite input sample counts as 0; delays that a later rate
// would make longer than the lines are cut to the line length.

#include <array>
#include <cstdint>

#include "dsp/delay_line.h"
#include "effects/effect_blocks.h"

namespace ks {

struct ReverbState {
    DelayLine pre_l, pre_r;              // pre-delay; both carry the same mono feed
    std::array<DelayLine, 4> comb_l, comb_r;
    std::array<float, 4> damp_l{}, damp_r{};  // low-pass store in each comb's feedback
    std::array<DelayLine, 2> allpass_l, allpass_r;
    bool ready = false;  // lines sized

    // Control thread: sizes the lines for `rate` (pre-delay up to 200 ms) and sets `ready`.
    void prepare(uint32_t rate);
};

// Comb and all-pass times in milliseconds, left and right.
inline constexpr std::array<float, 4> kReverbCombMsLeft = {29.7f, 37.1f, 41.1f, 43.7f};
inline constexpr std::array<float, 4> kReverbCombMsRight = {30.5f, 36.5f, 42.5f, 44.7f};
inline constexpr std::array<float, 2> kReverbAllpassMsLeft = {5.0f, 1.7f};
inline constexpr std::array<float, 2> kReverbAllpassMsRight = {5.1f, 1.8f};

// A pre-delay shorter than one sample gives no delay (the comb banks hear the current frame). A
// record that is not `ready` leaves the audio unchanged.
void process_reverb(const ReverbEffect& p, float* left, float* right, int frames, uint32_t rate,
                    ReverbState& state) noexcept;

}  // namespace ks
