/*
 * Builds the room reverb: prepare sizes every delay line for a rate, and process_reverb works out
 * feedback, damping, mix, width and read taps once per block, then per frame feeds the mono
 * average through the pre-delay, four damped combs and two all-pass stages on each side.
 */
#include "dsp/reverb.h"

#include <algorithm>

#include "dsp/dsp_math.h"

namespace ks {
namespace {

constexpr float kMaxPreDelayMs = 200.0f;

// A line for `ms` at `rate`, with one millisecond and four samples of headroom.
uint32_t line_length(float ms, uint32_t rate) {
    // At 48000 Hz a 29.7 ms comb gets (29.7 + 1) / 1000 x 48000 = 1473.6, cut to 1473, plus 4 =
    // 1477 samples.
    return static_cast<uint32_t>((static_cast<double>(ms) + 1.0) / 1000.0 * rate) + 4;
}

float samples_for(float ms, uint32_t rate) noexcept { return ms / 1000.0f * static_cast<float>(rate); }

// One all-pass stage: returns the stage's output for input x.
inline float allpass(DelayLine& line, const DelayLine::Tap& tap, float x) noexcept {
    // All-pass with coefficient 0.5: the input feeds forward with -0.5 and the output feeds back
    // into the line with +0.5.
    const float o = line.read(tap) - 0.5f * x;
    line.write(x + 0.5f * o);
    return o;
}

// One damped comb: returns the line's output before this frame's write.
inline float comb(DelayLine& line, float& damp, const DelayLine::Tap& tap, float damp1, float damp2, float fb,
                  float in) noexcept {
    const float y = line.read(tap);
    // One-pole low-pass in the feedback path: with damp1 at 0 the store just copies the comb's
    // output; a larger damp1 makes high frequencies fade faster on each pass.
    damp = damp * damp1 + y * damp2;
    line.write(damp * fb + in);
    return y;
}

}  // namespace

void ReverbState::prepare(uint32_t rate) {
    const uint32_t r = effective_rate(rate);
    // Sized for 200 ms, matching kMaxPreDelayMs, plus four samples.
    pre_l.size_for(static_cast<uint32_t>(0.2 * r) + 4);
    pre_r.size_for(static_cast<uint32_t>(0.2 * r) + 4);
    for (size_t i = 0; i < 4; ++i) {
        comb_l[i].size_for(line_length(kReverbCombMsLeft[i], r));
        comb_r[i].size_for(line_length(kReverbCombMsRight[i], r));
    }
    for (size_t i = 0; i < 2; ++i) {
        allpass_l[i].size_for(line_length(kReverbAllpassMsLeft[i], r));
        allpass_r[i].size_for(line_length(kReverbAllpassMsRight[i], r));
    }
    ready = true;
}

void process_reverb(const ReverbEffect& p, float* left, float* right, int frames, uint32_t rate,
                    ReverbState& s) noexcept {
    if (!s.ready) return;
    const uint32_t R = effective_rate(rate);
    // Room size maps to feedback 0.5 .. 0.92 and damping to damp1 0 .. 0.4; feedback below 1 and
    // damping weights summing to 1 keep the combs decaying.
    const float fb = 0.5f + 0.42f * unit_clamp(p.room_size);
    const float damp1 = 0.4f * unit_clamp(p.damping);
    const float damp2 = 1.0f - damp1;
    const float wet = unit_clamp(p.mix);
    const float dry = 1.0f - wet;
    const float width = unit_clamp(p.width);
    std::array<DelayLine::Tap, 4> comb_tl, comb_tr;
    for (size_t i = 0; i < 4; ++i) {
        comb_tl[i] = s.comb_l[i].tap(samples_for(kReverbCombMsLeft[i], R));
        comb_tr[i] = s.comb_r[i].tap(samples_for(kReverbCombMsRight[i], R));
    }
    std::array<DelayLine::Tap, 2> ap_tl, ap_tr;
    for (size_t i = 0; i < 2; ++i) {
        ap_tl[i] = s.allpass_l[i].tap(samples_for(kReverbAllpassMsLeft[i], R));
        ap_tr[i] = s.allpass_r[i].tap(samples_for(kReverbAllpassMsRight[i], R));
    }
    // The line is written and advanced before it is read, so a read at pd gives pd - 1 samples
    // of delay; below one sample the read stays on the frame just written.
    const float pd = std::max(static_cast<float>(R) * std::clamp(p.pre_delay_ms, 0.0f, kMaxPreDelayMs) / 1000.0f, 1.0f);
    // At 48000 Hz a 10 ms pre-delay gives pd 480, a 479-sample delay.
    const DelayLine::Tap pre_tl = s.pre_l.tap(pd), pre_tr = s.pre_r.tap(pd);

    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(left[i]);
        const float r = finite_or_zero(right[i]);
        const float m = (l + r) * 0.5f;
        s.pre_l.write(m);
        s.pre_r.write(m);
        const float pl = s.pre_l.read(pre_tl);
        const float pr = s.pre_r.read(pre_tr);
        float sl = 0.0f, sr = 0.0f;
        for (size_t c = 0; c < 4; ++c) {
            sl += comb(s.comb_l[c], s.damp_l[c], comb_tl[c], damp1, damp2, fb, pl);
            sr += comb(s.comb_r[c], s.damp_r[c], comb_tr[c], damp1, damp2, fb, pr);
        }
        float xl = sl * 0.25f;
        float xr = sr * 0.25f;
        for (size_t a = 0; a < 2; ++a) {
            xl = allpass(s.allpass_l[a], ap_tl[a], xl);
            xr = allpass(s.allpass_r[a], ap_tr[a], xr);
        }
        const float mid = (xl + xr) * 0.5f;
        // Width scales only the side: at 1 each output gets its own side's wet signal (mid + side
        // = xl), at 0 both get the mono mid.
        const float side = 0.5f * (xl - xr) * width;
        left[i] = l * dry + (mid + side) * wet;
        right[i] = r * dry + (mid - side) * wet;
    }
}

}  // namespace ks
