#include "receiver/mix_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/peak_meter.h"

namespace ks {

PanGains pan_gains(uint16_t gain, uint16_t pan) {
    float g = static_cast<float>(gain) / 16384.0f;
    if (pan == 0x8000) return {g, g};
    if (pan < 0x8000) return {g, g * static_cast<float>(pan) / 32768.0f};
    return {g * static_cast<float>(65535 - pan) / 32768.0f, g};
}

int placement_output(int out_channel, int mix_channels) {
    return out_channel < mix_channels ? out_channel : mix_channels - 1;
}

int placement_input(int channel, int source_channels) { return std::min(channel, source_channels - 1); }

ResampleResult resample_read(SourceRing& ring, uint32_t channels, uint32_t source_rate, uint32_t mix_rate,
                             uint32_t frames, uint64_t& phase, std::vector<float>& prev_frame,
                             std::vector<float>& tmp, float* out) {
    ResampleResult r;
    if (channels == 0 || source_rate == 0 || mix_rate == 0 || frames == 0) return r;
    const uint64_t rs = source_rate;
    const uint64_t rm = mix_rate;
    // Source frames the block reaches into, plus the frames interpolation may look at beyond it.
    const uint64_t need = (rs * (frames - 1) + phase + rm - 1) / rm;
    const uint64_t extra = std::max<uint64_t>(2, (rs + rm - 1) / rm + 1);
    const uint64_t want = need + extra;
    if (tmp.size() < want * channels) tmp.resize(want * channels);
    std::fill(tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(want * channels), 0.0f);
    const uint32_t want_bytes = static_cast<uint32_t>(std::min<uint64_t>(want * channels * 4, 0xFFFFFFFFu));
    r.bytes_read = ring.peek(reinterpret_cast<uint8_t*>(tmp.data()), want_bytes);
    const uint64_t avail = r.bytes_read / 4 / channels;
    if (avail == 0) return r;
    if (prev_frame.size() != channels) prev_frame.assign(channels, 0.0f);

    uint32_t n = 0;
    for (; n < frames; ++n) {
        const uint64_t pos = n * rs + phase;
        const uint64_t k = pos / rm;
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
    phase = p % rm;
    // Never more than the ring held: an underrun skips over the frames that did not arrive.
    const uint64_t taken = std::min(q, avail);
    if (taken >= 1) std::copy_n(tmp.data() + (taken - 1) * channels, channels, prev_frame.data());
    r.frames_taken = ring.discard(static_cast<uint32_t>(taken * channels * 4)) / 4 / channels;
    return r;
}

void MixEngine::configure(uint32_t mix_rate, uint8_t mix_channels) {
    mix_rate_ = mix_rate;
    mix_channels_ = mix_channels == 0 ? 1 : mix_channels;
}

void MixEngine::reserve(uint32_t frames, uint32_t source_channels) {
    size_t m = static_cast<size_t>(frames) * mix_channels_;
    if (mix_.size() < m) mix_.resize(m);
    size_t s = static_cast<size_t>(frames) * source_channels;
    if (scratch_.size() < s) scratch_.resize(s);
    if (bus_l_.size() < frames) bus_l_.resize(frames);
    if (bus_r_.size() < frames) bus_r_.resize(frames);
    if (placements_.capacity() < 16) placements_.reserve(16);
}

bool MixEngine::render(float* out, uint32_t frames, SourceTable& table, StreamStats& stats, uint16_t master_gain,
                       bool master_muted) noexcept {
    try {
        return render_unsafe(out, frames, table, stats, master_gain, master_muted);
    } catch (...) {
        // Nothing may unwind into the device thread; a block that failed plays as silence.
        std::fill_n(out, static_cast<size_t>(frames) * mix_channels_, 0.0f);
        return false;
    }
}

void MixEngine::mix_source(Source& src, uint32_t n, uint32_t frames) {
    (void)frames;
    const int M = mix_channels_;
    const int S = src.channels;
    const PanGains g = pan_gains(src.gain, src.pan);
    float* bl = bus_l_.data();
    float* br = bus_r_.data();
    float* mix = mix_.data();
    float pl = 0.0f, pr = 0.0f;

    std::lock_guard<std::mutex> chains_lock(src.chains_mutex);
    for (const Source::Placement& pm : placements_) {
        const int o = placement_output(pm.out_channel, M);
        int left_ch = 0, right_ch = S > 1 ? 1 : 0;
        if (pm.channel >= 0) left_ch = right_ch = placement_input(pm.channel, S);
        for (uint32_t f = 0; f < n; ++f) {
            bl[f] = scratch_[static_cast<size_t>(f) * S + left_ch];
            br[f] = scratch_[static_cast<size_t>(f) * S + right_ch];
        }

        auto chain = src.chains.find(placement_key(pm.channel, pm.out_channel));
        if (chain != src.chains.end() && chain->second.has_nodes()) {
            if (!chain->second.process(bl, br, static_cast<int>(n), mix_rate_, EffectTapFn{}, &buses_)) {
                std::fill_n(bl, n, 0.0f);
                std::fill_n(br, n, 0.0f);
                buses_.clear();
            } else {
                const float bus_gain = (g.left + g.right) * 0.5f;
                for (const ChannelBus& bus : buses_) {
                    if (bus.channel < 0 || bus.channel >= M) continue;
                    const uint32_t len = std::min<uint32_t>(n, static_cast<uint32_t>(bus.samples.size()));
                    for (uint32_t f = 0; f < len; ++f) {
                        const float v = bus.samples[f] * bus_gain;
                        mix[static_cast<size_t>(f) * M + bus.channel] += v;
                        const float a = std::fabs(v);
                        pl = std::max(pl, a);
                        pr = std::max(pr, a);
                    }
                }
            }
        }

        for (uint32_t f = 0; f < n; ++f) {
            pl = std::max(pl, std::fabs(bl[f]));
            pr = std::max(pr, std::fabs(br[f]));
        }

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
    src.level_l = pl > src.level_l ? pl : src.level_l * 0.8f;
    src.level_r = pr > src.level_r ? pr : src.level_r * 0.8f;
}

bool MixEngine::render_unsafe(float* out, uint32_t frames, SourceTable& table, StreamStats& stats,
                              uint16_t master_gain, bool master_muted) {
    const uint32_t M = mix_channels_;
    const size_t total = static_cast<size_t>(frames) * M;
    reserve(frames, 2);
    std::fill_n(mix_.begin(), total, 0.0f);

    uint32_t maxtake = 0;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.sources.empty()) {
            std::fill_n(out, total, 0.0f);
            return false;
        }
        for (auto& entry : table.sources) {
            Source& src = *entry.second;
            if (!src.ring || src.muted || src.channels == 0) continue;
            const uint32_t S = src.channels;
            {
                std::lock_guard<std::mutex> pl(src.placements_mutex);
                placements_.assign(src.placements.begin(), src.placements.end());
            }
            if (placements_.empty()) placements_.push_back(Source::Placement{});
            if (scratch_.size() < static_cast<size_t>(frames) * S) scratch_.resize(static_cast<size_t>(frames) * S);

            uint32_t n = 0;
            uint32_t taken = 0;
            if (!src.resample || src.sample_rate == mix_rate_) {
                taken = src.ring->read(reinterpret_cast<uint8_t*>(scratch_.data()), frames * S * 4);
                n = std::min(taken / 4 / S, frames);
            } else {
                ResampleResult r = resample_read(*src.ring, S, src.sample_rate, mix_rate_, frames,
                                                 src.resample_phase, src.prev_frame, resample_tmp_, scratch_.data());
                taken = r.bytes_read;
                n = r.frames_out;
            }
            if (taken == 0) continue;
            maxtake = std::max(maxtake, taken);
            if (n == 0) continue;
            mix_source(src, n, frames);
        }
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
    const uint32_t sides = std::min<uint32_t>(M, 2);
    for (size_t i = 0; i < total; ++i) {
        const float a = std::fabs(out[i]);
        if (i % sides == 0) peak_l = std::max(peak_l, a);
        else peak_r = std::max(peak_r, a);
    }
    raise_peak(stats.out_peak_l, peak_l);
    raise_peak(stats.out_peak_r, peak_r);

    if (master_muted) std::fill_n(out, total, 0.0f);
    return true;
}

}  // namespace ks
