/*
 * Handles each interleaved float block the capture thread delivers for one input. process_captured
 * meters the block, hands it to the recorders and the compressed stream, and then cuts it into
 * audio packets for each listener. Recorder taps are atomic pointers that feed_recorders reads
 * inside a tap_epoch section, and withdraw_tap clears a pointer and then waits on that epoch. A
 * partial frame left at the end of a block is kept, already gained, in pending and leads the next
 * block, so each packet holds whole frames.
 */
#include "sender/sender_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/peak_meter.h"
#include "audio/pcm16.h"
#include "common/base/clock.h"
#include "common/wire/stream_messages.h"

namespace ks {

SenderState::SenderState() {
    for (auto& t : recorder_taps) t.store(nullptr);
}

SenderState::~SenderState() {
    // Nothing can feed any more: the capture device is stopped before the state goes.
    aac_tap.store(nullptr);
    // Taps are cleared before the recorders they point at are reset, and the sockets close last.
    for (auto& t : recorder_taps) t.store(nullptr);
    for (auto& r : recorders) r.reset();
    ctrl_sock.close();
    audio_sock.close();
}

void SenderState::set_channels(uint8_t count) {
    // A zero count becomes 1; the per-channel peak array is replaced and zeroed at that size, and
    // meter_block reads it through channel_peak_count.
    channels = count == 0 ? 1 : count;
    channel_peak_count = channels;
    channel_peaks = std::make_unique<std::atomic<float>[]>(channel_peak_count);
    for (size_t i = 0; i < channel_peak_count; ++i) channel_peaks[i].store(0.0f);
}

void SenderState::wait_capture_grace() { tap_epoch.wait(); }

void SenderState::withdraw_tap(int slot) {
    // An out-of-range slot is ignored.
    if (slot < 0 || slot >= kRecorderSlots) return;
    recorder_taps[slot].store(nullptr, std::memory_order_seq_cst);
    // The store comes first, so that the wait on tap_epoch, which each feed_recorders call enters,
    // covers any section that may have loaded the old pointer.
    wait_capture_grace();
}

namespace {

inline void put_sample_le(uint8_t* p, float v) {
    uint32_t bits;
    // memcpy reads the float's bits without aliasing, and the swap on big-endian hosts keeps the
    // bytes little-endian.
    std::memcpy(&bits, &v, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(p, &bits, sizeof bits);
}

void meter_block(SenderState& st, const float* data, int n, int c) {
    if (st.meter != nullptr) {
        float left = 0.0f, right = 0.0f;
        if (c == 1) {
            for (int i = 0; i < n; ++i) left = std::max(left, std::fabs(data[i]));
        } else {
            // Samples alternate left and right whatever the channel count, so with four channels,
            // channels 0 and 2 both count as left; a trailing odd sample goes to left.
            for (int i = 0; i + 1 < n; i += 2) {
                left = std::max(left, std::fabs(data[i]));
                right = std::max(right, std::fabs(data[i + 1]));
            }
            if (n % 2 == 1) left = std::max(left, std::fabs(data[n - 1]));
        }
        if (left > 0.0f) raise_peak(st.meter->peak_l, left);
        if (right > 0.0f) raise_peak(st.meter->peak_r, right);
        st.meter->blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // Per-channel peaks step by c, e.g. channel 1 of stereo reads samples 1, 3, 5; channels beyond
    // the array set up by set_channels are skipped.
    size_t tracked = std::min(st.channel_peak_count, static_cast<size_t>(c));
    for (size_t ch = 0; ch < tracked; ++ch) {
        float m = 0.0f;
        for (int i = static_cast<int>(ch); i < n; i += c) m = std::max(m, std::fabs(data[i]));
        raise_peak(st.channel_peaks[ch], m);
    }
}

void feed_recorders(SenderState& st, const float* data, uint32_t frames, int c) {
    // The section spans the whole feed, so withdraw_tap's wait covers every tap loaded below.
    RealtimeEpoch::Section section(st.tap_epoch);
    // One time for the whole block: the recordings of this input start and end on the same frame.
    StreamBlock block{0, st.captured_frames, &st.take_starts};
    // captured_frames counts every frame fed, so the next block's frame numbers start where this
    // block's end.
    st.captured_frames += frames;
    if (FloatTap* whole = st.recorder_taps[kWholeInputSlot].load(std::memory_order_seq_cst))
        whole->feed_pcm(data, frames, block.stamped());
    // Only channels below both the input's count and kChannelSlots have a per-channel slot.
    for (int k = 0; k < c && k < kChannelSlots; ++k) {
        FloatTap* tap = st.recorder_taps[k].load(std::memory_order_seq_cst);
        if (tap == nullptr) continue;
        for (uint32_t done = 0; done < frames;) {
            // Each channel is deinterleaved into deint_buf in pieces of at most kWorkFrames;
            // piece.frame moves by done, so each piece carries its own first frame.
            uint32_t chunk = std::min<uint32_t>(frames - done, SenderState::kWorkFrames);
            const float* src = data + static_cast<size_t>(done) * c + k;
            for (uint32_t f = 0; f < chunk; ++f) st.deint_buf[f] = src[static_cast<size_t>(f) * c];
            StreamBlock piece = block.stamped();
            piece.frame += done;
            tap->feed_pcm(st.deint_buf.data(), chunk, piece);
            done += chunk;
        }
    }
}

void feed_stream(SenderState& st, const float* data, int n, int c, bool muted, float gain) {
    Pcm16Tap* aac = st.aac_tap.load(std::memory_order_seq_cst);
    // Nothing is converted unless a stream tap exists and wants data.
    if (aac == nullptr || !aac->wanted()) return;
    int chunk_frames = static_cast<int>(st.pcm16_buf.size()) / c;
    int frames = n / c;
    for (int done = 0; done < frames;) {
        // Chunks are sized by pcm16_buf in whole frames; a trailing partial frame is not passed to
        // the stream.
        int chunk = std::min(frames - done, chunk_frames);
        int count = chunk * c;
        const float* src = data + static_cast<size_t>(done) * c;
        // Muted still feeds silence, so the compressed stream keeps running.
        if (muted) {
            std::fill_n(st.pcm16_buf.begin(), count, int16_t{0});
        } else {
            floats_to_pcm16(src, st.pcm16_buf.data(), static_cast<size_t>(count), gain);
        }
        aac->feed_pcm(st.pcm16_buf.data(), static_cast<uint32_t>(chunk));
        done += chunk;
    }
}

void send_to_listeners(const SenderState& st, const ListenerList& to, int count, const uint8_t* data, size_t len) {
    for (int j = 0; j < count; ++j) st.audio_sock.send_to(to[j], data, len);
}

void write_audio_header(SenderState& st, int frames) {
    // Every packet, keepalives included, takes the next sequence number.
    const uint32_t sequence = st.seq.fetch_add(1, std::memory_order_relaxed);
    write_packet_header(st.packet_buf.data(), make_audio_header(st.channels, st.sample_rate, sequence,
                                                                static_cast<uint16_t>(frames), st.uuid_bytes));
}

}  // namespace

void process_captured(SenderState& st, const float* data, int n) {
    // A negative count, or samples with null data, is treated as an empty block.
    if (n < 0 || (n > 0 && data == nullptr)) n = 0;
    const int c = st.channels == 0 ? 1 : st.channels;

    meter_block(st, data, n, c);
    const uint32_t frames = static_cast<uint32_t>(n / c);
    if (frames > 0) feed_recorders(st, data, frames, c);

    const bool muted = st.muted.load(std::memory_order_relaxed);
    const uint16_t gain_q14 = st.gain_q14.load(std::memory_order_relaxed);
    // Gain is Q14 fixed point: 8192 gives 0.5.
    const float gain = static_cast<float>(gain_q14) * (1.0f / 16384.0f);
    const bool unity = gain_q14 == kUnityGainQ14;
    if (frames > 0) feed_stream(st, data, n, c, muted, gain);

    ListenerList to;
    const int count = st.listeners.copy(to);
    if (count == 0) return;

    if (muted) {
        int64_t now = st.clock_ms();
        // While muted, only a zero-frame header is sent, at most once in any 1000 ms, and any
        // carried partial frame is dropped.
        if (now - st.last_keepalive_ms > 999) {
            st.last_keepalive_ms = now;
            write_audio_header(st, 0);
            send_to_listeners(st, to, count, st.packet_buf.data(), kPacketHeaderSize);
        }
        st.pending_count = 0;
        return;
    }

    // The stream is the carried-over partial frame followed by this block, gained on the way out.
    const int carried = st.pending_count;
    const int total = carried + n;
    auto sample_at = [&](int i) -> float {
        if (i < carried) return st.pending[i];
        float v = data[i - carried];
        return unity ? v : v * gain;
    };
    // Fewer samples than one frame are all kept, gained, for the next block; e.g. stereo with
    // nothing carried and n = 1 stores one sample.
    if (c > total) {
        for (int i = carried; i < total; ++i) st.pending[i] = sample_at(i);
        st.pending_count = total;
        return;
    }

    const int m = max_packet_samples(c);
    int offset = 0;
    for (;;) {
        int take = std::min(m, total - offset);
        // Trimmed to whole frames: for stereo with one sample carried and n = 5, total is 6, so
        // take is 6 (3 frames), the first sample from pending and the rest from data[0..4].
        take -= take % c;
        if (take <= 0) break;
        write_audio_header(st, take / c);
        uint8_t* payload = st.packet_buf.data() + kPacketHeaderSize;
        int i = 0;
        // Pending samples were gained when they were stored, so only samples from data are scaled
        // below; src then points at the first of them not yet sent.
        for (; i < take && offset + i < carried; ++i) put_sample_le(payload + 4 * i, st.pending[offset + i]);
        const float* src = data + (offset + i - carried);
        if (unity) {
            for (; i < take; ++i, ++src) put_sample_le(payload + 4 * i, *src);
        } else {
            for (; i < take; ++i, ++src) put_sample_le(payload + 4 * i, *src * gain);
        }
        send_to_listeners(st, to, count, st.packet_buf.data(), kPacketHeaderSize + static_cast<size_t>(take) * 4);
        offset += take;
        // Stops once less than one frame is left.
        if (offset + c > total) break;
    }
    // At most a partial frame remains; at least one packet was cut, so it all comes from `data`.
    int rest = total - offset;
    // E.g. stereo with nothing carried and n = 5 sends one packet of 4 samples and carries
    // data[4], gained.
    for (int i = 0; i < rest; ++i) st.pending[i] = sample_at(offset + i);
    st.pending_count = rest;
}

}  // namespace ks
