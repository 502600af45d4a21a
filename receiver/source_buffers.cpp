#include "receiver/source_buffers.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>

#include "common/base/realtime_priority.h"
#include "common/net/udp_socket.h"
#include "common/node/console.h"
#include "common/wire/uuid_text.h"
#include "dsp/dsp_math.h"
#include "receiver/mix_plan.h"

namespace ks {

static_assert(std::endian::native == std::endian::little,
              "audio payloads are little-endian floats and are buffered as they arrive");

SourceRing::SourceRing(uint32_t capacity_bytes, uint32_t frame_bytes, uint32_t rewind_bytes)
    : frame_bytes_(frame_bytes == 0 ? 1 : frame_bytes) {
    capacity_ = capacity_bytes - capacity_bytes % frame_bytes_;
    rewind_ = rewind_bytes - rewind_bytes % frame_bytes_;
    data_.assign(static_cast<size_t>(capacity_) + rewind_, 0);
}

uint32_t SourceRing::fill() const {
    const uint64_t r = read_.load(std::memory_order_acquire);
    return static_cast<uint32_t>(written_.load(std::memory_order_acquire) - r);
}

// Positions are counted in bytes ever written; the storage holds capacity_ + rewind_ bytes of them.
// The writer stays within capacity_ of the read position it last saw, and the reader moves back
// by at most rewind_, so the frames it moves back over were never overwritten, whichever read
// position a write in flight saw.
uint32_t SourceRing::write(const uint8_t* data, uint32_t len) {
    const uint64_t w = written_.load(std::memory_order_relaxed);
    const uint32_t held = static_cast<uint32_t>(w - read_.load(std::memory_order_acquire));
    if (held >= capacity_) return 0;
    uint32_t n = std::min(len, capacity_ - held);
    n -= n % frame_bytes_;
    if (n == 0) return 0;
    const uint32_t size = static_cast<uint32_t>(data_.size());
    const uint32_t at = static_cast<uint32_t>(w % size);
    const uint32_t first = std::min(n, size - at);
    std::memcpy(data_.data() + at, data, first);
    if (n > first) std::memcpy(data_.data(), data + first, n - first);
    written_.store(w + n, std::memory_order_release);
    return n;
}

uint32_t SourceRing::readable(uint32_t max_bytes) const {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    uint32_t take = std::min(max_bytes, static_cast<uint32_t>(written_.load(std::memory_order_acquire) - r));
    return take - take % frame_bytes_;
}

void SourceRing::copy_out(uint8_t* dst, uint64_t from, uint32_t take) const {
    const uint32_t size = static_cast<uint32_t>(data_.size());
    const uint32_t at = static_cast<uint32_t>(from % size);
    const uint32_t first = std::min(take, size - at);
    std::memcpy(dst, data_.data() + at, first);
    if (take > first) std::memcpy(dst + first, data_.data(), take - first);
}

uint32_t SourceRing::read(uint8_t* dst, uint32_t max_bytes) {
    const uint32_t take = readable(max_bytes);
    if (take == 0) return 0;
    const uint64_t r = read_.load(std::memory_order_relaxed);
    copy_out(dst, r, take);
    read_.store(r + take, std::memory_order_release);
    return take;
}

uint32_t SourceRing::peek(uint8_t* dst, uint32_t max_bytes) const {
    const uint32_t take = readable(max_bytes);
    if (take != 0) copy_out(dst, read_.load(std::memory_order_relaxed), take);
    return take;
}

uint32_t SourceRing::discard(uint32_t bytes) {
    const uint32_t take = readable(bytes);
    if (take != 0) read_.store(read_.load(std::memory_order_relaxed) + take, std::memory_order_release);
    return take;
}

// Crossfades `fade_frames` frames from position `at` on: each becomes `from` (interleaved, fading
// out) weighed against itself (fading in) by `curve`. The frames are the reader's.
void SourceRing::fade_in_place(uint64_t at, const float* from, const float* curve, uint32_t fade_frames) {
    const uint32_t channels = frame_bytes_ / 4;
    const uint64_t size = data_.size();
    for (uint32_t f = 0; f < fade_frames; ++f) {
        const float w = curve[f];
        for (uint32_t c = 0; c < channels; ++c) {
            uint8_t* p = data_.data() + (at + static_cast<uint64_t>(f) * frame_bytes_ + 4ull * c) % size;
            float v;
            std::memcpy(&v, p, 4);
            v = from[f * channels + c] * (1.0f - w) + v * w;
            std::memcpy(p, &v, 4);
        }
    }
}

uint32_t SourceRing::drop_faded(uint32_t drop_frames, const float* curve, uint32_t fade_frames, float* scratch) {
    const uint32_t held = readable(capacity_ + rewind_) / frame_bytes_;
    if (drop_frames == 0 || drop_frames > held) return 0;
    fade_frames = std::min(fade_frames, held - drop_frames);
    const uint64_t r = read_.load(std::memory_order_relaxed);
    copy_out(reinterpret_cast<uint8_t*>(scratch), r, fade_frames * frame_bytes_);
    // The frames after the drop are still the reader's until `read_` passes them: the writer never
    // touches them, so they are faded in place.
    const uint64_t kept = r + static_cast<uint64_t>(drop_frames) * frame_bytes_;
    fade_in_place(kept, scratch, curve, fade_frames);
    read_.store(kept, std::memory_order_release);
    return drop_frames;
}

uint32_t SourceRing::rewind_room() const {
    return static_cast<uint32_t>(std::min<uint64_t>(read_.load(std::memory_order_relaxed), rewind_) / frame_bytes_);
}

uint32_t SourceRing::repeat_faded(uint32_t repeat_frames, const float* curve, uint32_t fade_frames, float* scratch) {
    if (repeat_frames == 0 || repeat_frames > rewind_room()) return 0;
    const uint32_t held = readable(capacity_ + rewind_) / frame_bytes_;
    fade_frames = std::min(fade_frames, held + repeat_frames);
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t back = r - static_cast<uint64_t>(repeat_frames) * frame_bytes_;
    // What would have played next fades out into the frames played again.
    const uint32_t ahead = std::min(fade_frames, held);
    copy_out(reinterpret_cast<uint8_t*>(scratch), r, ahead * frame_bytes_);
    fade_frames = ahead;
    // The frames moved back over were read, and the writer never comes within the rewind room of
    // them: once `read_` is back they are the reader's again.
    read_.store(back, std::memory_order_release);
    fade_in_place(back, scratch, curve, fade_frames);
    return repeat_frames;
}

float SourceRing::sample(int64_t frame, uint32_t channel) const {
    const uint64_t at = read_.load(std::memory_order_relaxed) + static_cast<uint64_t>(frame * frame_bytes_) + 4ull * channel;
    float v;
    std::memcpy(&v, data_.data() + at % data_.size(), 4);
    return v;
}

namespace {

uint32_t frames_in_us(uint32_t rate, uint32_t us) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(rate) * us / 1'000'000));
}

uint32_t frames_in(uint32_t rate, uint32_t ms) { return frames_in_us(rate, ms * 1000); }

}  // namespace

LatencyHold::LatencyHold(uint32_t channels, uint32_t sample_rate, uint32_t prefill_frames)
    : prefill_frames_(prefill_frames),
      window_frames_(frames_in(sample_rate, kWindowMs)),
      tolerance_frames_(frames_in_us(sample_rate, kToleranceUs)),
      aim_frames_(frames_in_us(sample_rate, kAimUs)),
      repeat_frames_(repeat_frames(sample_rate)),
      // Bounded, so that the search costs the render thread at most a few hundred thousand
      // multiplications whatever the rate.
      match_frames_(std::min<uint32_t>(frames_in(sample_rate, kMatchMs), 128)),
      compared_channels_(std::min<uint32_t>(channels, 2)) {
    const uint32_t fade = frames_in(sample_rate, kFadeMs);
    // A raised cosine: it starts and ends without a bend.
    curve_.resize(fade);
    for (uint32_t f = 0; f < fade; ++f)
        curve_[f] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (f + 1) / (fade + 1)));
    faded_.assign(static_cast<size_t>(fade) * channels, 0.0f);
    front_.assign(static_cast<size_t>(match_frames_) * compared_channels_, 0.0f);
    later_.assign(static_cast<size_t>(2 * aim_frames_ + 1 + match_frames_) * compared_channels_, 0.0f);
}

uint32_t LatencyHold::repeat_frames(uint32_t sample_rate) { return frames_in(sample_rate, kRepeatMs); }

uint32_t LatencyHold::best_amount(const SourceRing& ring, uint32_t low, uint32_t high, int sign, uint32_t held) noexcept {
    const uint32_t C = compared_channels_;
    const uint32_t match = std::min(match_frames_, held);
    const uint32_t target = low + (high - low) / 2;
    if (C == 0 || match == 0 || high <= low) return target;
    for (uint32_t f = 0; f < match; ++f)
        for (uint32_t c = 0; c < C; ++c) front_[f * C + c] = ring.sample(f, c);
    // The candidates' frames, from the one that starts furthest back.
    const uint32_t span = high - low;
    const int64_t first = sign > 0 ? static_cast<int64_t>(low) : -static_cast<int64_t>(high);
    for (uint32_t f = 0; f < span + match; ++f)
        for (uint32_t c = 0; c < C; ++c) later_[f * C + c] = ring.sample(first + f, c);
    auto amount_of = [&](uint32_t i) { return sign > 0 ? low + i : high - i; };
    auto cost_at = [&](uint32_t i) {
        float cost = 0.0f;
        const float* later = later_.data() + static_cast<size_t>(i) * C;
        for (uint32_t j = 0; j < match * C; ++j) {
            const float d = later[j] - front_[j];
            cost += d * d;
        }
        return cost;
    };
    // Coarse steps over the whole range, then every candidate around the best of them: a sixth of
    // the work of trying them all, and a steady tone still lines up to the frame.
    constexpr uint32_t kStep = 8;
    uint32_t best = 0;
    float best_cost = std::numeric_limits<float>::infinity();
    auto distance = [&](uint32_t i) { return amount_of(i) > target ? amount_of(i) - target : target - amount_of(i); };
    auto consider = [&](uint32_t i) {  // a tie goes to the amount nearest the one asked for
        const float cost = cost_at(i);
        if (cost < best_cost || (cost == best_cost && distance(i) < distance(best))) {
            best_cost = cost;
            best = i;
        }
    };
    for (uint32_t i = 0; i <= span; i += kStep) consider(i);
    consider(span);
    consider(span / 2);
    const uint32_t centre = best;
    for (uint32_t i = centre > kStep ? centre - kStep : 0; i <= std::min(span, centre + kStep); ++i) consider(i);
    return amount_of(best);
}

int32_t LatencyHold::correct(SourceRing& ring, int64_t error, uint32_t held, uint32_t block_frames) noexcept {
    const uint32_t fade = static_cast<uint32_t>(curve_.size());
    const uint64_t want = static_cast<uint64_t>(error > 0 ? error : -error);
    // The most it may take: a drop leaves the block about to be read whole, and frames to compare;
    // a repeat stays within the frames kept behind the front.
    const uint32_t keep = std::max(std::min(match_frames_, held), block_frames);
    const uint64_t most = error > 0 ? (held > keep ? held - keep : 0) : std::min(repeat_frames_, ring.rewind_room());
    const uint32_t high = static_cast<uint32_t>(std::min<uint64_t>(want + aim_frames_, most));
    if (high == 0) return 0;
    const uint32_t low = static_cast<uint32_t>(std::clamp<uint64_t>(want > aim_frames_ ? want - aim_frames_ : 1, 1, high));
    if (error > 0) {
        const uint32_t drop = best_amount(ring, low, high, 1, held);
        return static_cast<int32_t>(ring.drop_faded(drop, curve_.data(), fade, faded_.data()));
    }
    const uint32_t repeat = best_amount(ring, low, high, -1, held);
    return -static_cast<int32_t>(ring.repeat_faded(repeat, curve_.data(), fade, faded_.data()));
}

int32_t LatencyHold::update(SourceRing& ring, uint32_t block_frames, int32_t wait_frames) noexcept {
    const uint32_t held = ring.fill() / ring.frame_bytes();
    if (fresh_) {  // a new source waits for its prefill
        fresh_ = false;
        playing_ = false;
        anchored_ = false;
    }
    if (!playing_) {
        if (held < prefill_frames_) return 0;
        // The delay held is the one the source first played with, also after it ran dry: where a
        // new start lands depends on what the device held at that moment.
        playing_ = true;
        window_ = 0;
        short_windows_ = 0;
        // Nothing of a backlog has played yet: playing starts from its newest prefill.
        if (held <= prefill_frames_ + block_frames) return 0;
        return static_cast<int32_t>(ring.discard((held - prefill_frames_) * ring.frame_bytes()) / ring.frame_bytes());
    }
    if (held == 0) {  // run dry: the cushion is built again before the source plays on
        playing_ = false;
        return 0;
    }
    const int64_t level = int64_t{held} + wait_frames;
    lowest_ = window_ == 0 ? level : std::min(lowest_, level);
    highest_ = window_ == 0 ? level : std::max(highest_, level);
    window_ += block_frames;
    if (window_ < window_frames_) return 0;
    window_ = 0;
    if (!anchored_) {
        anchored_ = true;
        anchor_low_ = lowest_;
        anchor_high_ = highest_;
        return 0;
    }
    // Only a move of both the lowest and the highest level counts: late packets lower the lowest,
    // and neither they nor a device asking at odd times change the delay.
    const int64_t up = std::min(lowest_ - anchor_low_, highest_ - anchor_high_);
    const int64_t down = std::min(anchor_low_ - lowest_, anchor_high_ - highest_);
    if (up > tolerance_frames_) {
        short_windows_ = 0;
        return correct(ring, up, held, block_frames);
    }
    if (down <= tolerance_frames_) {
        short_windows_ = 0;
        return 0;
    }
    // One window below may be a stretch of late packets; two in a row are audio gone missing.
    if (++short_windows_ < 2) return 0;
    short_windows_ = 0;
    return correct(ring, -down, held, block_frames);
}

uint32_t source_ring_bytes(uint8_t channels, uint32_t sample_rate, unsigned prefill_ms) {
    uint64_t window_ms = std::max<uint64_t>(5ull * prefill_ms, 100);
    uint64_t frame_bytes = 4ull * channels;
    uint64_t size = frame_bytes * sample_rate * window_ms / 1000;
    if (frame_bytes == 0) return 0;
    size -= size % frame_bytes;
    // A ring is indexed with 32-bit positions; keep it well inside that range.
    const uint64_t limit = 0x40000000ull - 0x40000000ull % frame_bytes;
    return static_cast<uint32_t>(std::min(size, limit));
}

std::string rate_conversion_note(uint32_t source_rate, uint32_t mix_rate) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "sample-rate conversion: %u Hz -> %u Hz (linear interp; for best quality match the mixer rate at "
                  "source)",
                  source_rate, mix_rate);
    return text;
}

SequenceTracker::Step SequenceTracker::take(uint32_t seq) {
    Step step;
    if (!started_) {
        started_ = true;
        last_ = seq;
        missing_ = 0;
        if (settle_ != 0) --settle_;
        return step;
    }
    const int32_t ahead = static_cast<int32_t>(seq - last_);
    if (ahead > 0) {
        const bool counting = settle_ == 0;
        if (settle_ != 0) --settle_;
        missing_ = ahead >= 64 ? 0 : missing_ << ahead;
        const uint32_t gap = static_cast<uint32_t>(ahead) - 1;
        if (counting && gap != 0) {
            step.lost = gap;
            missing_ |= gap >= 64 ? ~0ull : (1ull << gap) - 1;
        }
        last_ = seq;
        return step;
    }
    const uint32_t back = last_ - seq;
    if (back > kLateWindow) {  // far behind: the sender started its count again
        last_ = seq;
        missing_ = 0;
        return step;
    }
    step.play = false;
    const uint64_t bit = back == 0 ? 0 : 1ull << (back - 1);
    if (missing_ & bit) {
        missing_ &= ~bit;
        step.recovered = true;
    }
    return step;
}

Source::Source(const KSPackedUuid& id, uint8_t channel_count, uint32_t rate, unsigned prefill_ms, uint32_t mix_rate)
    : uuid(id),
      sample_rate(rate),
      channels(channel_count),
      rate_note(mix_rate != 0 && mix_rate != rate ? rate_conversion_note(rate, mix_rate) : std::string()),
      resample(mix_rate != 0 && mix_rate != rate),
      ring(std::make_unique<SourceRing>(source_ring_bytes(channel_count, rate, prefill_ms), 4u * channel_count,
                                        LatencyHold::repeat_frames(rate) * 4u * channel_count)),
      prev_frame(channel_count, 0.0f),
      hold(channel_count, rate, static_cast<uint32_t>(static_cast<uint64_t>(rate) * prefill_ms / 1000)) {
    if (resample) {
        // A chunk reaches ratio x frames source frames, plus the frames interpolation looks at.
        const uint64_t r = rate, m = mix_rate;
        const uint64_t reach = (r * kRenderChunkFrames + m - 1) / m + (r + m - 1) / m + 3;
        resample_tmp.assign(reach * channel_count, 0.0f);
    }
}

void SubscribedSenders::set(std::vector<uint32_t> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_ = std::move(addresses);
}

bool SubscribedSenders::contains(uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

namespace {

bool format_taken(uint8_t channels, uint32_t rate) {
    return channels >= 1 && channels <= kMaxSourceChannels && rate >= kMinSourceRate && rate <= kMaxSourceRate;
}

// Samples that are not finite would poison the mix and every meter after it; they become silence.
// Finite ones beyond any real level would overflow once gained and summed; they are held at it.
void clean_samples(uint8_t* payload, uint32_t len) {
    for (uint32_t off = 0; off + 4 <= len; off += 4) {
        float v;
        std::memcpy(&v, payload + off, 4);
        v = bounded_sample(v);
        std::memcpy(payload + off, &v, 4);
    }
}

AudioDatagramResult refuse(UDPState& state) {
    state.stats->packets_refused.fetch_add(1);
    return AudioDatagramResult::refused;
}

// The source of `h`, created when it is new; null when the receiver does not take it.
Source* source_for(UDPState& state, const KSPacketHeader& h, uint32_t from_address, unsigned prefill_ms, int64_t now_ns,
                   bool& created) {
    created = false;
    auto it = state.sources.find(h.sender_uuid);
    if (it != state.sources.end()) {
        // A packet whose channel count differs from the source's cannot be laid into its frames
        // without mixing up channels.
        return h.channels == it->second->channels ? it->second.get() : nullptr;
    }
    if (state.sources.size() >= kMaxSources) return nullptr;
    auto fresh = std::make_shared<Source>(h.sender_uuid, h.channels, h.sample_rate, prefill_ms, state.mix_rate);
    fresh->last_seen.store(now_ns);
    fresh->address = from_address;
    if (!state.mix->add_source(fresh)) return nullptr;
    state.sources.emplace(h.sender_uuid, fresh);
    created = true;
    std::fprintf(stderr, "[mixer] new source: %s (%u Hz / %u ch)\n", uuid_text_from_packed(h.sender_uuid).c_str(),
                 h.sample_rate, static_cast<unsigned>(h.channels));
    return fresh.get();
}

}  // namespace

AudioDatagramResult accept_audio_datagram(UDPState& state, uint8_t* data, size_t len, uint32_t from_address,
                                          unsigned prefill_ms, int64_t now_ns) {
    KSPacketHeader h;
    if (!read_packet_header(data, len, h)) return AudioDatagramResult::dropped;
    if (h.type != static_cast<uint8_t>(KSPacketType::AUDIO)) return AudioDatagramResult::dropped;
    if (!has_full_body(h, len)) return AudioDatagramResult::dropped;
    if (state.senders == nullptr || !state.senders->contains(from_address)) return refuse(state);
    if (!format_taken(h.channels, h.sample_rate)) return refuse(state);

    bool created = false;
    Source* src = source_for(state, h, from_address, prefill_ms, now_ns, created);
    if (src == nullptr) return refuse(state);

    if (now_ns - src->last_seen.load() > kSequenceRestartNs) src->sequence.restart();
    const SequenceTracker::Step step = src->sequence.take(h.sequence);
    state.stats->packets_rx.fetch_add(1);
    src->last_seen.store(now_ns);
    if (step.lost != 0) state.stats->packets_lost.fetch_add(step.lost);
    if (step.recovered) state.stats->packets_lost.fetch_sub(1);
    if (!step.play) {
        state.stats->packets_late.fetch_add(1);
        return AudioDatagramResult::late;
    }

    uint8_t* payload = data + kPacketHeaderSize;
    const uint32_t frame_bytes = src->ring->frame_bytes();
    const uint32_t whole = h.payload_len - h.payload_len % frame_bytes;
    clean_samples(payload, whole);
    const uint32_t written = src->ring->write(payload, whole);
    if (written < whole && src->sequence.settle() == 0) state.stats->packets_lost.fetch_add(1);
    return created ? AudioDatagramResult::new_source : AudioDatagramResult::accepted;
}

void expire_idle_sources(UDPState& state, int64_t now_ns) {
    for (auto it = state.sources.begin(); it != state.sources.end();) {
        if (now_ns - it->second->last_seen.load() <= state.idle_expiry_ns) {
            ++it;
            continue;
        }
        state.mix->remove_source(it->first);
        it = state.sources.erase(it);
    }
}

void udp_recv_loop(UDPState* state, unsigned prefill_ms) {
    // The audio waits in the socket for this thread: on a busy machine an ordinary thread's wait
    // for a core empties the sources' rings before the playback has played them.
    (void)ask_realtime_priority(network_thread_priority());
    const std::atomic<bool>& running = state->running ? *state->running : g_running;
    uint8_t buf[kMaxReceiveDatagram];
    while (running.load()) {
        RecvResult r = state->sock->recv_from(buf, sizeof buf);
        const int64_t now = steady_now_ns();
        if (now >= state->next_expiry_check_ns) {
            expire_idle_sources(*state, now);
            state->next_expiry_check_ns = now + std::clamp<int64_t>(state->idle_expiry_ns / 4, 1, 1'000'000'000);
        }
        if (r.status == RecvStatus::timeout || r.status == RecvStatus::oversize) continue;
        if (r.status != RecvStatus::ok) {
            if (r.status == RecvStatus::error) std::fprintf(stderr, "recv error: %d\n", errno);
            return;
        }
        accept_audio_datagram(*state, buf, r.size, r.from.sin_addr.s_addr, prefill_ms, now);
    }
}

}  // namespace ks
