#include "receiver/source_buffers.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/wire/byte_order.h"
#include "common/node/console.h"
#include "common/net/udp_socket.h"

namespace ks {

static_assert(std::endian::native == std::endian::little,
              "audio payloads are little-endian floats and are buffered as they arrive");

SourceRing::SourceRing(uint32_t capacity_bytes, uint32_t frame_bytes)
    : frame_bytes_(frame_bytes == 0 ? 1 : frame_bytes) {
    capacity_ = capacity_bytes - capacity_bytes % frame_bytes_;
    data_.assign(capacity_, 0);
}

uint32_t SourceRing::fill() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fill_;
}

uint32_t SourceRing::write(const uint8_t* data, uint32_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t n = std::min(len, capacity_ - fill_);
    n -= n % frame_bytes_;
    if (n == 0) return 0;
    uint32_t first = std::min(n, capacity_ - write_pos_);
    std::memcpy(data_.data() + write_pos_, data, first);
    if (n > first) std::memcpy(data_.data(), data + first, n - first);
    fill_ += n;
    write_pos_ = (write_pos_ + n) % capacity_;
    return n;
}

uint32_t SourceRing::copy_out(uint8_t* dst, uint32_t take) const {
    uint32_t first = std::min(take, capacity_ - read_pos_);
    std::memcpy(dst, data_.data() + read_pos_, first);
    if (take > first) std::memcpy(dst + first, data_.data(), take - first);
    return take;
}

uint32_t SourceRing::read(uint8_t* dst, uint32_t max_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t take = std::min(max_bytes, fill_);
    take -= take % frame_bytes_;
    if (take == 0) return 0;
    copy_out(dst, take);
    fill_ -= take;
    read_pos_ = (read_pos_ + take) % capacity_;
    return take;
}

uint32_t SourceRing::peek(uint8_t* dst, uint32_t max_bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t take = std::min(max_bytes, fill_);
    take -= take % frame_bytes_;
    if (take == 0) return 0;
    return copy_out(dst, take);
}

uint32_t SourceRing::discard(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t take = std::min(bytes, fill_);
    take -= take % frame_bytes_;
    if (take == 0) return 0;
    fill_ -= take;
    read_pos_ = (read_pos_ + take) % capacity_;
    return take;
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

namespace {

std::string uuid_text(const KSPackedUuid& u) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[u[i] >> 4];
        s += hex[u[i] & 15];
    }
    return s;
}

void copy_placements(UDPState& state, Source& src) {
    std::lock_guard<std::mutex> a(state.placements_mutex);
    std::lock_guard<std::mutex> b(src.placements_mutex);
    if (src.placements != state.placements) src.placements = state.placements;
}

// Samples that are not finite would poison the mix and every meter after it; they become silence.
void clean_samples(uint8_t* payload, uint32_t len) {
    for (uint32_t off = 0; off + 4 <= len; off += 4) {
        float v;
        std::memcpy(&v, payload + off, 4);
        if (!std::isfinite(v)) std::memset(payload + off, 0, 4);
    }
}

}  // namespace

AudioDatagramResult accept_audio_datagram(UDPState& state, uint8_t* data, size_t len, unsigned prefill_ms,
                                          int64_t now_ns) {
    KSPacketHeader h;
    if (!read_packet_header(data, len, h)) return AudioDatagramResult::dropped;
    if (h.type != static_cast<uint8_t>(KSPacketType::AUDIO)) return AudioDatagramResult::dropped;
    if (!has_full_body(h, len)) return AudioDatagramResult::dropped;

    Source* src = nullptr;
    AudioDatagramResult result = AudioDatagramResult::accepted;
    {
        std::unique_lock<std::mutex> lock(state.table->mutex);
        auto it = state.table->sources.find(h.sender_uuid);
        if (it != state.table->sources.end()) {
            src = it->second.get();
            // A packet whose channel count differs from the source's cannot be laid into its
            // frames without mixing up channels.
            if (!src->ring || h.channels != src->channels) return AudioDatagramResult::dropped;
            copy_placements(state, *src);
        } else {
            auto fresh = std::make_unique<Source>();
            fresh->sample_rate = h.sample_rate;
            fresh->channels = h.channels;
            uint32_t bytes = source_ring_bytes(h.channels, h.sample_rate, prefill_ms);
            if (bytes > 0) fresh->ring = std::make_unique<SourceRing>(bytes, 4u * h.channels);
            fresh->last_seen.store(now_ns);
            if (state.mix_rate != 0 && state.mix_rate != h.sample_rate) {
                fresh->rate_note = rate_conversion_note(h.sample_rate, state.mix_rate);
                fresh->resample = true;
            }
            copy_placements(state, *fresh);
            src = fresh.get();
            state.table->sources.emplace(h.sender_uuid, std::move(fresh));
            lock.unlock();
            std::fprintf(stderr, "[mixer] new source: %s (%u Hz / %u ch)\n", uuid_text(h.sender_uuid).c_str(),
                         h.sample_rate, static_cast<unsigned>(h.channels));
            if (!src->ring) return AudioDatagramResult::new_source;
            result = AudioDatagramResult::new_source;
        }
    }

    // Sequence state belongs to this (the receive) thread.
    if (src->settle != 0) {
        --src->settle;
    } else if (src->last_seq != kNoSequence && src->last_seq + 1 < h.sequence) {
        state.stats->packets_lost.fetch_add(h.sequence - 1 - src->last_seq);
    }
    src->last_seq = h.sequence;
    state.stats->packets_rx.fetch_add(1);
    src->last_seen.store(now_ns);

    uint8_t* payload = data + kPacketHeaderSize;
    uint32_t frame_bytes = src->ring->frame_bytes();
    uint32_t whole = h.payload_len - h.payload_len % frame_bytes;
    clean_samples(payload, whole);
    uint32_t written = src->ring->write(payload, whole);
    if (written < whole && src->settle == 0) state.stats->packets_lost.fetch_add(1);
    return result;
}

void udp_recv_loop(UDPState* state, unsigned prefill_ms) {
    const std::atomic<bool>& running = state->running ? *state->running : g_running;
    uint8_t buf[kMaxReceiveDatagram];
    while (running.load()) {
        RecvResult r = state->sock->recv_from(buf, sizeof buf);
        if (r.status == RecvStatus::timeout || r.status == RecvStatus::oversize) continue;
        if (r.status != RecvStatus::ok) {
            if (r.status == RecvStatus::error) std::fprintf(stderr, "recv error: %d\n", errno);
            return;
        }
        accept_audio_datagram(*state, buf, r.size, prefill_ms, steady_now_ns());
    }
}

}  // namespace ks
