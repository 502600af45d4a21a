/*
 * Tests the receive path that feeds each source's audio to the mixer. SourceRing is a byte ring
 * that moves only whole frames; the receive side writes to it and the mix side reads, peeks or
 * discards, and it can step back over frames it has already read. source_ring_bytes sizes that
 * ring. accept_audio_datagram checks a datagram and finds or creates its Source in a UDPState,
 * updating StreamStats and the MixControl source count. expire_idle_sources removes sources after
 * a quiet period, and udp_recv_loop calls accept on a real socket until its running flag goes
 * false.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <arpa/inet.h>
#include <vector>

#include "common/wire/byte_order.h"
#include "common/net/udp_socket.h"
#include "dsp/dsp_math.h"
#include "receiver/mix_plan.h"
#include "receiver/source_buffers.h"
#include "tests/receiver/audio_packets.h"
#include "tests/support/process.h"
#include "tests/support/joined_thread.h"

namespace {

using ks::test::audio_packet;

// n bytes counting up from start and wrapping at 256, so each byte read back can be traced to the
// write it came from.
std::vector<uint8_t> bytes_of(uint32_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

TEST(SourceRing, WritesAndReadsWrapAroundTheEnd) {
    // A 64-byte ring with 8-byte frames.
    ks::SourceRing ring(64, 8);
    std::vector<uint8_t> sink(64);
    ASSERT_EQ(ring.write(bytes_of(48, 0).data(), 48), 48u);
    // After this read 8 bytes remain in the ring, the read position is 40 and the write position
    // is 48.
    ASSERT_EQ(ring.read(sink.data(), 40), 40u);
    // write_pos is 48: 32 bytes go to 48..63 and 0..15
    auto w = bytes_of(32, 100);
    ASSERT_EQ(ring.write(w.data(), 32), 32u);
    EXPECT_EQ(ring.fill(), 40u);
    std::vector<uint8_t> out(40);
    ASSERT_EQ(ring.read(out.data(), 40), 40u);
    // The first 8 bytes are 40..47, left over from the first write; the 32 bytes after them are
    // the second write, wrapped across the end.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 40 + i);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[8 + i], 100 + i) << i;
    EXPECT_EQ(ring.fill(), 0u);
    // Reading an empty ring returns 0, not an error.
    EXPECT_EQ(ring.read(out.data(), 40), 0u);
}

TEST(SourceRing, OverflowKeepsTheOldestAudioAndMovesWholeFramesOnly) {
    // The capacity is rounded down to whole frames: 100/8 gives 12 frames, which is 96 bytes.
    ks::SourceRing ring(100, 8);  // rounded down to 96 bytes, 12 stereo frames
    EXPECT_EQ(ring.capacity(), 96u);
    auto a = bytes_of(90, 0);
    // 90 bytes are 11 frames plus 2 bytes, so 88 are taken.
    EXPECT_EQ(ring.write(a.data(), 90), 88u);  // the half frame is never written
    auto b = bytes_of(16, 200);
    // 96 - 88 leaves room for one 8-byte frame; the rest of b is not taken.
    EXPECT_EQ(ring.write(b.data(), 16), 8u);  // room for one frame: the tail is lost
    EXPECT_EQ(ring.write(b.data(), 16), 0u);
    std::vector<uint8_t> out(96);
    // A 12-byte request is rounded down to one frame, 8 bytes.
    EXPECT_EQ(ring.read(out.data(), 12), 8u);  // a read of a frame and a half moves one frame
    // peek does not consume. 88 bytes remain: 80 bytes of a, then b's frame at offset 80.
    EXPECT_EQ(ring.peek(out.data(), 96), 88u);
    EXPECT_EQ(out[80], 200);
    // A 20-byte discard is rounded down to two frames, 16 bytes, which leaves 88 - 16 = 72.
    EXPECT_EQ(ring.discard(20), 16u);
    EXPECT_EQ(ring.fill(), 72u);
}

// Beyond its capacity the ring keeps the frames last read, which a full ring does not overwrite:
// the reader moves back over them and they play again, faded in over what was at the front.
TEST(SourceRing, RepeatsWhatItReadWithinItsRewindRoom) {
    // 32 bytes of capacity, 4-byte mono frames, and 16 bytes, or 4 frames, of rewind room.
    ks::SourceRing ring(8 * 4, 4, 4 * 4);  // 8 mono frames, 4 more kept behind the front
    auto frames = [](float first, uint32_t n) {
        std::vector<float> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
        return v;
    };
    auto write = [&](const std::vector<float>& v) {
        return ring.write(reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size() * 4)) / 4;
    };
    std::vector<float> out(16);
    ASSERT_EQ(write(frames(0, 6)), 6u);
    EXPECT_EQ(ring.rewind_room(), 0u);  // nothing read yet
    // Frames 0..4 are read and the front is now frame 5. Only 4 of the 5 read frames are kept
    // behind the front.
    ASSERT_EQ(ring.read(reinterpret_cast<uint8_t*>(out.data()), 5 * 4), 20u);
    EXPECT_EQ(ring.rewind_room(), 4u);
    // Offsets are counted from the front: -1 is the last frame read, 4, and 0 is the front, 5.
    EXPECT_EQ(ring.sample(-1, 0), 4.0f);
    EXPECT_EQ(ring.sample(0, 0), 5.0f);
    // Full: the writer stops at the capacity and leaves the frames behind the front alone.
    EXPECT_EQ(write(frames(6, 10)), 7u);
    EXPECT_EQ(ring.fill(), 8u * 4);
    EXPECT_EQ(ring.sample(-4, 0), 1.0f);
    // Nothing beyond the rewind room.
    const float curve[] = {0.5f, 1.0f};
    float scratch[2];
    // 5 frames is more than the 4 kept, so nothing is repeated. 3 frames (2, 3, 4) are put back in
    // front, which brings the fill to 11 frames.
    EXPECT_EQ(ring.repeat_faded(5, curve, 2, scratch), 0u);
    EXPECT_EQ(ring.repeat_faded(3, curve, 2, scratch), 3u);
    EXPECT_EQ(ring.fill(), 11u * 4);
    // 11 frames is more than the 8-frame capacity, so the ring still takes nothing.
    EXPECT_EQ(write(frames(20, 1)), 0u);  // still full
    ASSERT_EQ(ring.read(reinterpret_cast<uint8_t*>(out.data()), 11 * 4), 44u);
    // The curve fades the first repeated frames in over what was at the front. Curve 0.5 blends 2
    // with 5 to give 3.5, and curve 1.0 gives 3 unmixed.
    const std::vector<float> want{(5.0f + 2.0f) / 2, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 11), want);
}

TEST(SourceRing, WindowSizes) {
    struct Case {
        uint8_t channels;
        uint32_t rate;
        unsigned prefill;
        uint32_t bytes;
    } cases[] = {
        {2, 48000, 50, 96000},  // 250 ms
        {2, 48000, 10, 38400},  // the 100 ms floor
        {1, 44100, 20, 17640},
        {2, 11025, 50, 22048},  // 22050 bytes would end inside a frame
        {0, 48000, 50, 0},
        {2, 0, 50, 0},
        {255, 0xFFFFFFFFu, 500, 0x40000000u - 0x40000000u % 1020},
    };
    // A zero channel count or a zero rate gives an empty window. The last case shows the cap,
    // rounded down to whole 1020-byte frames of 255 channels.
    for (const Case& c : cases) {
        EXPECT_EQ(ks::source_ring_bytes(c.channels, c.rate, c.prefill), c.bytes)
            << int(c.channels) << " ch " << c.rate << " Hz " << c.prefill << " ms";
    }
}

// Concurrent writer and reader keep every byte in order: the ring is lock-free on both sides.
TEST(SourceRing, OneWriterAndOneReaderKeepTheStreamIntact) {
    // A ring much smaller than the two million bytes sent, so both sides wrap and wait on each
    // other many times.
    ks::SourceRing ring(4096, 8);
    constexpr uint32_t kTotal = 2'000'000;
    std::thread writer([&] {
        uint32_t next = 0;
        std::vector<uint8_t> chunk;
        while (next < kTotal) {
            // Chunks run from 1 to 37 frames. Each byte holds its stream position mod 256, so the
            // reader can check the order.
            chunk.resize(8 * (1 + next % 37));
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(next + i);
            // Never asks for more than remains. A partial write into a full ring moves next only
            // by what was taken, and the next chunk starts again from there.
            next += ring.write(chunk.data(), static_cast<uint32_t>(std::min<size_t>(chunk.size(), kTotal - next)));
        }
    });
    uint32_t got = 0;
    bool intact = true;
    std::vector<uint8_t> out(512);
    while (got < kTotal && intact) {
        // Switches between read and peek-plus-discard by the parity of the frame count, so both
        // read paths run against the live writer. The largest read, 488 bytes, fits out.
        const uint32_t n = (got / 8) % 2 == 0 ? ring.read(out.data(), 8 * (1 + got % 61))
                                              : ring.peek(out.data(), 64);
        if ((got / 8) % 2 != 0 && n != 0) ring.discard(n);
        // Each byte must equal its position in the stream mod 256.
        for (uint32_t i = 0; i < n; ++i) intact = intact && out[i] == static_cast<uint8_t>(got + i);
        got += n;
    }
    writer.join();
    EXPECT_TRUE(intact) << "at byte " << got;
    EXPECT_EQ(ring.fill(), 0u);
}

// The loopback address in network byte order, the form the subscription list and the sender
// address use here.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Ties together what one receiver needs: the subscription holds only the loopback address, and the
// UDPState points at this fixture's mix, stats and senders. epoch is declared before mix because
// mix is built from it.
struct Receiver {
    ks::RealtimeEpoch epoch;
    ks::MixControl mix{epoch};
    ks::StreamStats stats;
    ks::SubscribedSenders senders;
    ks::UDPState state;
    Receiver(uint32_t mix_rate = 48000) {
        senders.set({loopback()});
        state.mix = &mix;
        state.stats = &stats;
        state.senders = &senders;
        state.mix_rate = mix_rate;
    }
    // The prefill, the sender's address and the arrival time can each be set, so a test can refuse
    // a stranger or move time forward without waiting.
    ks::AudioDatagramResult take(std::vector<uint8_t> d, unsigned prefill = 50, uint32_t from = loopback(),
                                 int64_t now = ks::steady_now_ns()) {
        return ks::accept_audio_datagram(state, d.data(), d.size(), from, prefill, now);
    }
    // Finds the source whose packed uuid is all zero except for its last byte, which is id. It
    // returns null when there is no such source.
    ks::Source* source(uint8_t id) {
        ks::KSPackedUuid u{};
        u[15] = id;
        auto it = state.sources.find(u);
        return it == state.sources.end() ? nullptr : it->second.get();
    }
};

TEST(ReceiveAudio, AcceptsFullPacketsAndDropsTruncatedOrForeignOnes) {
    Receiver r;
    // 350 samples make a 1400-byte payload; with the 36-byte header the packet is 1436 bytes.
    auto full = audio_packet(1, 0, 2, 48000, 1400 / 4);
    ASSERT_EQ(full.size(), 1436u);
    EXPECT_EQ(r.take(full), ks::AudioDatagramResult::new_source);
    EXPECT_EQ(r.source(1)->ring->fill(), 1400u);
    EXPECT_EQ(r.stats.packets_rx.load(), 1u);
    EXPECT_EQ(r.mix.source_count(), 1u);

    // The packet is shorter than the payload its header announces. It is dropped, and it does not
    // count as refused.
    auto cut = audio_packet(1, 1, 2, 48000, 1400 / 4);
    cut.resize(1000);
    EXPECT_EQ(r.take(cut), ks::AudioDatagramResult::dropped);

    auto bad_magic = audio_packet(1, 1, 2, 48000, 4);
    bad_magic[0] = 'X';
    EXPECT_EQ(r.take(bad_magic), ks::AudioDatagramResult::dropped);

    auto ack = audio_packet(1, 1, 2, 48000, 4);
    // A changed type byte makes the packet something other than audio, so it is dropped. The 20
    // zero bytes below are shorter than a header.
    ack[5] = 3;
    EXPECT_EQ(r.take(ack), ks::AudioDatagramResult::dropped);
    EXPECT_EQ(r.take(std::vector<uint8_t>(20, 0)), ks::AudioDatagramResult::dropped);

    auto extra = audio_packet(1, 1, 2, 48000, 4);
    extra.resize(extra.size() + 30, 0xEE);  // bytes after the announced payload are ignored
    EXPECT_EQ(r.take(extra), ks::AudioDatagramResult::accepted);
    // 1400 + 4 samples × 4 bytes = 1416.
    EXPECT_EQ(r.source(1)->ring->fill(), 1416u);
    EXPECT_EQ(r.stats.packets_rx.load(), 2u);
    EXPECT_EQ(r.stats.packets_refused.load(), 0u);
}

TEST(ReceiveAudio, RateNoteOnlyWhenTheRatesDiffer) {
    Receiver r(48000);
    r.take(audio_packet(1, 0, 2, 44100, 4));
    r.take(audio_packet(2, 0, 2, 48000, 4));
    EXPECT_EQ(r.source(1)->rate_note,
              "sample-rate conversion: 44100 Hz -> 48000 Hz (linear interp; for best quality match the mixer rate at "
              "source)");
    EXPECT_TRUE(r.source(1)->resample);
    EXPECT_TRUE(r.source(2)->rate_note.empty());
    EXPECT_FALSE(r.source(2)->resample);
    // The ring is sized at the source's own rate: 44100 × 2 × 4 × 0.25 s = 88200 bytes.
    EXPECT_EQ(r.source(1)->ring->capacity(), 88200u);

    // With a mix rate of 0 there is nothing to convert to, so no resampling is set up.
    Receiver unknown(0);
    unknown.take(audio_packet(1, 0, 2, 44100, 4));
    EXPECT_FALSE(unknown.source(1)->resample);
}

// Audio is taken only from a subscribed sender's address, in the formats a sender can send, and
// from a bounded number of sources; everything else is refused and counted, and creates nothing.
TEST(ReceiveAudio, RefusesStrangersImpossibleFormatsAndSourcesBeyondTheBound) {
    Receiver r;
    const uint32_t stranger = htonl(0x7F000002);  // 127.0.0.2, not subscribed

    // A bare header claiming 255 channels at 0xFFFFFFFF Hz, from an address nobody subscribed to.
    auto hostile = audio_packet(1, 0, 255, 0xFFFFFFFFu, 0);
    ASSERT_EQ(hostile.size(), 36u);
    EXPECT_EQ(r.take(hostile, 500, stranger), ks::AudioDatagramResult::refused);
    // The same from a subscribed address: the format is refused.
    EXPECT_EQ(r.take(hostile, 500), ks::AudioDatagramResult::refused);
    // A sound packet from the stranger.
    EXPECT_EQ(r.take(audio_packet(2, 0, 2, 48000, 8), 50, stranger), ks::AudioDatagramResult::refused);

    struct Format {
        uint8_t channels;
        uint32_t rate;
        bool taken;
    } formats[] = {{0, 48000, false}, {33, 48000, false}, {2, 0, false},      {2, 7999, false},
                   {2, 192001, false}, {1, 8000, true},   {32, 192000, true}, {8, 44100, true}};
    uint8_t id = 10;
    for (const Format& f : formats) {
        // Each payload holds as many samples as there are channels, which is one frame.
        auto d = audio_packet(id++, 0, f.channels, f.rate, f.channels);
        EXPECT_EQ(r.take(d), f.taken ? ks::AudioDatagramResult::new_source : ks::AudioDatagramResult::refused)
            << int(f.channels) << " ch " << f.rate << " Hz";
    }
    // Refused: the three packets above plus the five bad formats. Received: the three formats that
    // were taken, none of which created sources 1 or 2.
    EXPECT_EQ(r.stats.packets_refused.load(), 3u + 5u);
    EXPECT_EQ(r.stats.packets_rx.load(), 3u);
    EXPECT_EQ(r.mix.source_count(), 3u);
    EXPECT_EQ(r.source(1), nullptr);
    EXPECT_EQ(r.source(2), nullptr);

    // The table stops at its bound.
    for (int i = 0; r.mix.source_count() < ks::kMaxSources; ++i) r.take(audio_packet(uint8_t(100 + i), 0, 2, 48000, 2));
    EXPECT_EQ(r.take(audio_packet(250, 0, 2, 48000, 2)), ks::AudioDatagramResult::refused);
    EXPECT_EQ(r.mix.source_count(), ks::kMaxSources);
}

TEST(ReceiveAudio, IdleSourcesExpire) {
    Receiver r;
    const int64_t t0 = ks::steady_now_ns();
    // Source 1 is last heard at t0 and source 2 half an expiry period later.
    r.take(audio_packet(1, 0, 2, 48000, 2), 50, loopback(), t0);
    r.take(audio_packet(2, 0, 2, 48000, 2), 50, loopback(), t0 + ks::kSourceIdleExpiryNs / 2);
    ks::expire_idle_sources(r.state, t0 + ks::kSourceIdleExpiryNs);
    // At exactly one expiry period, source 1 is kept; one nanosecond later it is removed. The idle
    // time has to exceed the expiry.
    EXPECT_EQ(r.mix.source_count(), 2u);
    ks::expire_idle_sources(r.state, t0 + ks::kSourceIdleExpiryNs + 1);
    EXPECT_EQ(r.mix.source_count(), 1u);
    EXPECT_EQ(r.source(1), nullptr);
    ASSERT_NE(r.source(2), nullptr);
    // A sender that comes back after expiry starts a new source.
    EXPECT_EQ(r.take(audio_packet(1, 5, 2, 48000, 2)), ks::AudioDatagramResult::new_source);

    // The instance chooses the expiry.
    r.state.idle_expiry_ns = 500'000'000;
    const int64_t t1 = ks::steady_now_ns();
    r.take(audio_packet(3, 0, 2, 48000, 2), 50, loopback(), t1);
    ks::expire_idle_sources(r.state, t1 + 500'000'001);
    EXPECT_EQ(r.source(3), nullptr);
}

TEST(ReceiveAudio, LossCountingWaitsForTheSettlePeriod) {
    struct Case {
        const char* what;
        uint32_t warmup;  // packets before the pair
        uint32_t first, second;
        uint64_t lost;
        uint32_t last_seq;
    } cases[] = {
        {"gap after settling", ks::kSettlePackets, 10, 14, 3, 14},
        {"late packet after settling: not lost, not played", ks::kSettlePackets, 14, 12, 0, 14},
        {"repeat after settling", ks::kSettlePackets, 14, 14, 0, 14},
        {"gap across the 32-bit wrap", ks::kSettlePackets, 0xFFFFFFFEu, 1, 2, 1},
        {"far back: the sender started again", ks::kSettlePackets, 5000, 3, 0, 3},
        {"gap while settling", 10, 10, 14, 0, 14},
        {"gap on the last settling packet", ks::kSettlePackets - 2, 10, 14, 0, 14},
        {"gap on the first packet after settling", ks::kSettlePackets - 1, 10, 14, 3, 14},
    };
    // The pair is packets warmup+1 and warmup+2. With kSettlePackets-2 warm-up packets the gap
    // lands on packet kSettlePackets and is not counted; with one more it lands after settling and
    // is counted.
    for (const Case& c : cases) {
        Receiver r;
        // The warm-up sequence runs up to just below `first`, without gaps.
        for (uint32_t i = 0; i < c.warmup; ++i) r.take(audio_packet(1, c.first - c.warmup + i, 2, 48000, 2));
        // Empties the ring, so overflow plays no part in the counts.
        r.source(1)->ring->discard(1u << 30);
        r.take(audio_packet(1, c.first, 2, 48000, 2));
        r.take(audio_packet(1, c.second, 2, 48000, 2));
        EXPECT_EQ(r.stats.packets_lost.load(), c.lost) << c.what;
        EXPECT_EQ(r.source(1)->sequence.last_seq(), c.last_seq) << c.what;
        EXPECT_EQ(r.stats.packets_rx.load(), c.warmup + 2) << c.what;
    }
}

// A reordered packet is late, never lost; its audio is not played out of place.
TEST(ReceiveAudio, ReorderedPacketsCountAsLateNotLost) {
    struct Case {
        const char* what;
        std::vector<uint32_t> sequence;
        uint64_t lost, late;
    } cases[] = {
        {"one swapped pair", {300, 302, 301, 303}, 0, 1},
        {"swapped across the wrap", {0xFFFFFFFEu, 0, 0xFFFFFFFFu, 1}, 0, 1},
        {"two late", {10, 13, 11, 12, 14}, 0, 2},
        {"one lost, one late", {10, 13, 11, 14}, 1, 1},
        {"a repeat", {10, 11, 11, 12}, 0, 1},
        {"a late repeat of a late packet", {10, 12, 11, 11, 13}, 0, 2},
        {"late beyond the window is a restart", {1000, 1100, 1001}, 99, 0},
    };
    for (const Case& c : cases) {
        Receiver r;
        // Unsigned subtraction, so the warm-up wraps correctly below the wrap cases.
        const uint32_t start = c.sequence.front() - ks::kSettlePackets;
        for (uint32_t i = 0; i < ks::kSettlePackets; ++i) r.take(audio_packet(1, start + i, 2, 48000, 2));
        // settle() reaching 0 means settling is over, so every case starts out settled.
        ASSERT_EQ(r.source(1)->sequence.settle(), 0u) << c.what;
        r.source(1)->ring->discard(1u << 30);
        for (uint32_t seq : c.sequence) r.take(audio_packet(1, seq, 2, 48000, 2));
        EXPECT_EQ(r.stats.packets_lost.load(), c.lost) << c.what;
        EXPECT_EQ(r.stats.packets_late.load(), c.late) << c.what;
        // Each packet holds 2 samples, 8 bytes. Late and repeated packets add nothing to the ring.
        EXPECT_EQ(r.source(1)->ring->fill(), (c.sequence.size() - c.late) * 8u) << c.what;
    }
}

TEST(ReceiveAudio, OverflowCountsOneLostPacketOutsideSettling) {
    for (bool settled : {true, false}) {
        Receiver r;
        uint32_t seq = 0;
        r.take(audio_packet(1, seq++, 2, 48000, 2));
        ks::Source* s = r.source(1);
        // At 48000 Hz stereo with the default prefill of 50 ms, the ring holds 96000 bytes.
        ASSERT_EQ(s->ring->capacity(), 96000u);
        if (settled) {
            while (s->sequence.settle() != 0) r.take(audio_packet(1, seq++, 2, 48000, 2));
        }
        s->ring->discard(1u << 30);
        std::vector<uint8_t> filler(95000);
        // Leaves 1000 bytes free. The next 350-sample packet carries 1400 bytes, so 1000 fit and
        // 400 overflow.
        ASSERT_EQ(s->ring->write(filler.data(), 95000), 95000u);
        uint64_t before = r.stats.packets_lost.load();
        r.take(audio_packet(1, seq++, 2, 48000, 350));
        EXPECT_EQ(s->ring->fill(), 96000u);
        // The overflow counts one lost packet, but only after settling.
        EXPECT_EQ(r.stats.packets_lost.load() - before, settled ? 1u : 0u);
    }
}

TEST(ReceiveAudio, ForeignChannelCountAndNonFiniteSamplesStayOutOfTheRing) {
    Receiver r;
    r.take(audio_packet(1, 0, 2, 48000, 4));
    // The source was created as stereo, so a mono packet from it is refused and its ring keeps
    // just the first 16 bytes.
    EXPECT_EQ(r.take(audio_packet(1, 1, 1, 48000, 2)), ks::AudioDatagramResult::refused);
    EXPECT_EQ(r.source(1)->ring->fill(), 16u);

    std::vector<float> samples = {1.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), -0.5f};
    // Nothing was read yet, so out[0..3] are the first packet's samples and out[4..7] are this
    // packet's, with NaN and infinity turned into 0.
    auto d = ks::test::audio_packet_with(1, 2, 2, 48000, samples);
    EXPECT_EQ(r.take(d), ks::AudioDatagramResult::accepted);
    std::vector<float> out(8);
    ASSERT_EQ(r.source(1)->ring->read(reinterpret_cast<uint8_t*>(out.data()), 32), 32u);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[6], 0.0f);
    EXPECT_EQ(out[7], -0.5f);

    // Finite samples beyond any real level are held at the largest one a mix takes.
    auto loud = ks::test::audio_packet_with(1, 3, 2, 48000, {1e6f, -std::numeric_limits<float>::max()});
    EXPECT_EQ(r.take(loud), ks::AudioDatagramResult::accepted);
    // The previous read emptied the ring, so these 8 bytes are the loud packet alone.
    ASSERT_EQ(r.source(1)->ring->read(reinterpret_cast<uint8_t*>(out.data()), 8), 8u);
    EXPECT_EQ(out[0], ks::kMaxSampleLevel);
    EXPECT_EQ(out[1], -ks::kMaxSampleLevel);
}

// Each argument plus one, the first in the high 32 bits and the second in the low 32 bits, so -1
// maps to 0. With -2, the low half is -1 held as 32 bits, 0xFFFFFFFF.
TEST(ReceiveAudio, PlacementKeyHalvesAreThePlusOneValues) {
    EXPECT_EQ(ks::placement_key(-1, -1), 0);
    EXPECT_EQ(ks::placement_key(0, -1), int64_t(1) << 32);
    EXPECT_EQ(ks::placement_key(2, 5), (int64_t(3) << 32) | 6);
    EXPECT_EQ(ks::placement_key(-1, -2), int64_t(0xFFFFFFFFu));
}

TEST(ReceiveLoop, ReceivesOnItsSocketUntilStopped) {
    Receiver r;
    ks::UdpSocket sock, tx;
    // Port 0 lets the system choose a free port. The 200 ms receive timeout lets the loop see
    // running go false.
    ASSERT_TRUE(sock.open(0, false));
    ASSERT_TRUE(sock.set_recv_timeout_ms(200));
    ASSERT_TRUE(tx.open(0, false));
    std::atomic<bool> running{true};
    r.state.sock = &sock;
    r.state.running = &running;
    // 50 is the prefill passed to each accepted packet. JoinedThread clears running if the test
    // leaves early.
    ks::test::JoinedThread t([&] { ks::udp_recv_loop(&r.state, 50u); }, [&] { running = false; });
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", sock.local_port(), to);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        auto d = audio_packet(7, seq, 2, 48000, 10);
        ASSERT_TRUE(tx.send_to(to, d.data(), d.size()));
    }
    // A 2000-byte datagram of zeros; the wait below expects the count to stay at 3.
    std::vector<uint8_t> big(2000, 0);
    tx.send_to(to, big.data(), big.size());
    EXPECT_TRUE(ks::test::wait_until([&] { return r.stats.packets_rx.load() == 3; }));
    running = false;
    t.join();
    // Three 10-sample packets, 40 bytes each, all in the ring of source 7.
    EXPECT_EQ(r.source(7)->ring->fill(), 3u * 40u);
}

}  // namespace
