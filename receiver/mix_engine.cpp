/*
 * Mixes the sources of a MixPlan into one interleaved block of mix_channels_ channels at
 * mix_rate_. render reads each playing source through read_source (a plain ring read when rates
 * match, else resample_read's linear interpolation) into scratch_, then mix_source splits the
 * chosen input channels into bus_l_ and bus_r_, runs the placement's chain plan with the recorder
 * tap, and adds the result into mix_ with pan gains while updating the source's held levels.
 * configure must run first, since render treats a too-small mix_ as nothing to play.
 */
#include "receiver/mix_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/peak_meter.h"

namespace ks {

// Gain is fixed point with 16384 as unity. Pan 0x8000 leaves both sides at gain; lower values
// scale only the right side by pan / 32768 (0x4000 halves it), higher values scale only the left
// by (65535 - pan) / 32768, reaching 0 at 0xFFFF.
PanGains pan_gains(uint16_t gain, uint16_t pan) {
    float g = static_cast<float>(gain) / 16384.0f;
    if (pan == 0x8000) return {g, g};
    if (pan < 0x8000) return {g, g * static_cast<float>(pan) / 32768.0f};
    return {g * static_cast<float>(65535 - pan) / 32768.0f, g};
}

// Output frame n sits at source position (n * source_rate + phase) / mix_rate, between source
// frames k - 1 and k, where k = 0 means prev_frame, the last frame consumed by the previous call;
// phase carries the remainder in units of 1/mix_rate of a source frame.
ResampleResult resample_read(SourceRing& ring, uint32_t channels, uint32_t source_rate, uint32_t mix_rate,
                             uint32_t frames, uint64_t& phase, std::vector<float>& prev_frame,
                             std::vector<float>& tmp, float* out) {
    ResampleResult r;
    // prev_frame must already hold one value per channel; otherwise, or with any zero argument,
    // nothing is read.
    if (channels == 0 || source_rate == 0 || mix_rate == 0 || frames == 0 || prev_frame.size() != channels) return r;
    const uint64_t rs = source_rate;
    const uint64_t rm = mix_rate;
    // Source frames the block reaches into, plus the frames interpolation may look at beyond it.
    const uint64_t need = (rs * (frames - 1) + phase + rm - 1) / rm;
    const uint64_t extra = std::max<uint64_t>(2, (rs + rm - 1) / rm + 1);
    const uint64_t want = std::min<uint64_t>(need + extra, tmp.size() / channels);
    std::fill_n(tmp.begin(), static_cast<ptrdiff_t>(want * channels), 0.0f);
    const uint32_t want_bytes = static_cast<uint32_t>(std::min<uint64_t>(want * channels * 4, 0xFFFFFFFFu));
    // Peeks without removing; only the frames actually passed are discarded at the end.
    r.bytes_read = ring.peek(reinterpret_cast<uint8_t*>(tmp.data()), want_bytes);
    const uint64_t avail = r.bytes_read / 4 / channels;
    if (avail == 0) return r;

    uint32_t n = 0;
    for (; n < frames; ++n) {
        const uint64_t pos = n * rs + phase;
        const uint64_t k = pos / rm;
        // Stops early when source frame k has not arrived, so frames_out can be below frames.
        if (k >= avail) break;
        const float t = static_cast<float>(static_cast<double>(pos % rm) / static_cast<double>(rm));
        const float* a = k == 0 ? prev_frame.data() : tmp.data() + (k - 1) * channels;
        const float* b = tmp.data() + k * channels;
        float* o = out + static_cast<size_t>(n) * channels;
        for (uint32_t c = 0; c < channels; ++c) o[c] = a[c] + (b[c] - a[c]) * t;
    }
    r.frames_out = n;
    if (n == 0) return r;

    const uint64_t p = n * rs + phase;
    const uint64_t q = p / rm;
    // Continuing the example, after 256 outputs p = 12,288,000, so q = 278 source frames are
    // passed and phase keeps 28,200.
    phase = p % rm;
    // Never more than the ring held: an underrun skips over the frames that did not arrive.
    const uint64_t taken = std::min(q, avail);
    if (taken >= 1) std::copy_n(tmp.data() + (taken - 1) * channels, channels, prev_frame.data());
    r.frames_taken = ring.discard(static_cast<uint32_t>(taken * channels * 4)) / 4 / channels;
    return r;
}

void MixEngine::configure(uint32_t mix_rate, uint8_t mix_channels) {
    mix_rate_ = mix_rate;
    // A channel count of 0 is treated as 1. Every buffer is sized for kRenderChunkFrames, the most
    // frames render handles; scratch_ fits the widest source, fx_scratch_ one interleaved stereo
    // block.
    mix_channels_ = mix_channels == 0 ? 1 : mix_channels;
    mix_.assign(static_cast<size_t>(kRenderChunkFrames) * mix_channels_, 0.0f);
    scratch_.assign(static_cast<size_t>(kRenderChunkFrames) * kMaxSourceChannels, 0.0f);
    bus_l_.assign(kRenderChunkFrames, 0.0f);
    bus_r_.assign(kRenderChunkFrames, 0.0f);
    fx_scratch_.assign(static_cast<size_t>(kRenderChunkFrames) * 2, 0.0f);
}

void MixEngine::RecorderTap::node_output(size_t step, const EffectNode&, const float* left, const float* right,
                                         int frames) noexcept {
    // step indexes the recorders bound for the current placement; steps past the list or with a
    // null recorder are not recorded.
    if (recorders_ == nullptr || step >= recorders_->size()) return;
    FileRecorder* recorder = (*recorders_)[step];
    if (recorder == nullptr) return;
    for (int i = 0; i < frames; ++i) {
        scratch_[2 * i] = left[i];
        scratch_[2 * i + 1] = right[i];
    }
    recorder->feed_pcm(scratch_, static_cast<uint32_t>(frames));
}

// Reads up to `frames` frames of the source into `scratch_`; the frames produced, with the ring
// bytes looked at in `taken`.
uint32_t MixEngine::read_source(Source& src, uint32_t frames, uint32_t& taken) {
    const uint32_t S = src.channels;
    // Plain read when resampling is off or the rates match, with the frame count capped at frames;
    // on the resample path taken is the bytes peeked, not the bytes consumed.
    if (!src.resample || src.sample_rate == mix_rate_) {
        taken = src.ring->read(reinterpret_cast<uint8_t*>(scratch_.data()), frames * S * 4);
        return std::min(taken / 4 / S, frames);
    }
    ResampleResult r = resample_read(*src.ring, S, src.sample_rate, mix_rate_, frames, src.resample_phase,
                                     src.prev_frame, src.resample_tmp, scratch_.data());
    taken = r.bytes_read;
    return r.frames_out;
}

void MixEngine::mix_source(const PlannedSource& planned, uint32_t n) {
    Source& src = *planned.source;
    const int M = mix_channels_;
    const int S = src.channels;
    const PanGains g = pan_gains(src.gain.load(std::memory_order_relaxed), src.pan.load(std::memory_order_relaxed));
    float* bl = bus_l_.data();
    float* br = bus_r_.data();
    float* mix = mix_.data();
    float pl = 0.0f, pr = 0.0f;

    for (const PlannedPlacement& pp : planned.placements) {
        const int o = pp.output;
        // Inputs default to channels 0 and 1, or 0 twice for a mono source; a placement channel of
        // 0 or more feeds that one input to both sides.
        int left_ch = 0, right_ch = S > 1 ? 1 : 0;
        if (pp.placement.channel >= 0) left_ch = right_ch = placement_input(pp.placement.channel, S);
        for (uint32_t f = 0; f < n; ++f) {
            bl[f] = scratch_[static_cast<size_t>(f) * S + left_ch];
            br[f] = scratch_[static_cast<size_t>(f) * S + right_ch];
        }

        // The tap is rebound for each placement and passed only when it has recorders. A failed
        // chain leaves the buffers as they came, so they are zeroed to silence the placement.
        if (pp.chain != nullptr) {
            recorder_tap_.bind(&pp.taps, fx_scratch_.data());
            ChainTap* tap = pp.taps.empty() ? nullptr : &recorder_tap_;
            if (!pp.chain->process(bl, br, static_cast<int>(n), tap)) {
                std::fill_n(bl, n, 0.0f);
                std::fill_n(br, n, 0.0f);
            } else {
                // Buses get the mean of the two pan gains; buses for channels the device lacks are
                // dropped, and each bus sample counts toward both meters.
                const float bus_gain = (g.left + g.right) * 0.5f;
                for (size_t b = 0; b < pp.chain->bus_count(); ++b) {
                    const int channel = pp.chain->bus_channel(b);
                    if (channel >= M) continue;
                    const float* samples = pp.chain->bus_samples(b);
                    for (uint32_t f = 0; f < n; ++f) {
                        const float v = samples[f] * bus_gain;
                        mix[static_cast<size_t>(f) * M + channel] += v;
                        const float a = std::fabs(v);
                        pl = std::max(pl, a);
                        pr = std::max(pr, a);
                    }
                }
            }
        }

        // Main-side peaks are taken after the chain but before pan gain, and accumulate over all
        // placements of the source.
        for (uint32_t f = 0; f < n; ++f) {
            pl = std::max(pl, std::fabs(bl[f]));
            pr = std::max(pr, std::fabs(br[f]));
        }

        // A placement bound to one output adds the halved sum of its gained sides there; otherwise
        // left goes to channel 0 and right to channel 1, or their halved sum to a mono device.
        if (o >= 0) {
            for (uint32_t f = 0; f < n; ++f) mix[static_cast<size_t>(f) * M + o] += (bl[f] * g.left + br[f] * g.right) * 0.5f;
        } else if (M > 1) {
            for (uint32_t f = 0; f < n; ++f) {
                mix[static_cast<size_t>(f) * M] += bl[f] * g.left;
                mix[static_cast<size_t>(f) * M + 1] += br[f] * g.right;
            }
        } else {
            for (uint32_t f = 0; f < n; ++f) mix[f] += (bl[f] * g.left + br[f] * g.right) * 0.5f;
        }
    }
    const float held_l = src.level_l.load(std::memory_order_relaxed);
    const float held_r = src.level_r.load(std::memory_order_relaxed);
    // A higher block peak replaces the level, otherwise it decays by 0.8 per block: held 0.5 with
    // a block peak of 0.1 becomes 0.4.
    src.level_l.store(pl > held_l ? pl : held_l * 0.8f, std::memory_order_relaxed);
    src.level_r.store(pr > held_r ? pr : held_r * 0.8f, std::memory_order_relaxed);
}

void MixEngine::hold_latency(const MixPlan* plan, uint32_t frames, int32_t device_delay_frames) noexcept {
    if (plan == nullptr || mix_rate_ == 0 || plan->sources.empty()) return;
    const int64_t now = steady_now_ns();
    // Within a second either way: a source silent for longer has run dry long since.
    constexpr int64_t kSecond = 1'000'000'000;
    const int64_t delay_ns = std::clamp<int64_t>(int64_t{device_delay_frames} * kSecond / mix_rate_, -kSecond, kSecond);
    for (const PlannedSource& planned : plan->sources) {
        Source& src = *planned.source;
        // Block length in source frames, rounded up: 480 frames at 48000 for a 44100 source gives
        // 441.
        const uint64_t block = (static_cast<uint64_t>(frames) * src.sample_rate + mix_rate_ - 1) / mix_rate_;
        // From the newest packet's arrival until the block plays.
        const int64_t wait_ns =
            std::clamp<int64_t>(now - src.last_seen.load(std::memory_order_relaxed), 0, kSecond) + delay_ns;
        src.hold.update(*src.ring, static_cast<uint32_t>(block),
                        static_cast<int32_t>(wait_ns * static_cast<int64_t>(src.sample_rate) / kSecond));
    }
}

bool MixEngine::render(const MixPlan* plan, float* out, uint32_t frames, StreamStats& stats, uint16_t master_gain,
                       bool master_muted) noexcept {
    const uint32_t M = mix_channels_;
    // Only the first kRenderChunkFrames frames of out are written; a false return leaves them
    // silent.
    frames = std::min(frames, kRenderChunkFrames);
    const size_t total = static_cast<size_t>(frames) * M;
    if (plan == nullptr || plan->sources.empty() || mix_.size() < total) {
        std::fill_n(out, total, 0.0f);
        return false;
    }
    std::fill_n(mix_.begin(), total, 0.0f);

    uint32_t maxtake = 0;
    for (const PlannedSource& planned : plan->sources) {
        Source& src = *planned.source;
        if (!src.hold.playing()) continue;
        uint32_t taken = 0;
        const uint32_t n = read_source(src, frames, taken);
        // Muted sources and sources without placements are still read, draining their ring, but
        // add nothing and do not count toward maxtake.
        if (taken == 0 || src.muted.load(std::memory_order_relaxed) || planned.placements.empty()) continue;
        maxtake = std::max(maxtake, taken);
        if (n == 0) continue;
        mix_source(planned, n);
    }
    if (maxtake == 0) {
        std::fill_n(out, total, 0.0f);
        return false;
    }

    if (master_gain == 0x4000) {
        std::copy_n(mix_.begin(), total, out);
    } else {
        const float mg = static_cast<float>(master_gain) / 16384.0f;
        for (size_t i = 0; i < total; ++i) out[i] = mix_[i] * mg;
    }

    float peak_l = 0.0f, peak_r = 0.0f;
    // With one channel every sample counts toward peak_l and peak_r stays 0; with two, channel 0
    // is left and channel 1 right.
    const uint32_t sides = std::min<uint32_t>(M, 2);
    for (size_t i = 0; i < total; ++i) {
        const float a = std::fabs(out[i]);
        if (i % sides == 0) peak_l = std::max(peak_l, a);
        else peak_r = std::max(peak_r, a);
    }
    raise_peak(stats.out_peak_l, peak_l);
    raise_peak(stats.out_peak_r, peak_r);

    // Muting comes after metering, so the output meters keep showing level while muted, and the
    // call still returns true.
    if (master_muted) std::fill_n(out, total, 0.0f);
    return true;
}

}  // namespace ks
