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

namespace {

using ks::test::audio_packet;

std::vector<uint8_t> bytes_of(uint32_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

TEST(SourceRing, WritesAndReadsWrapAroundTheEnd) {
    ks::SourceRing ring(64, 8);
    std::vector<uint8_t> sink(64);
    ASSERT_EQ(ring.write(bytes_of(48, 0).data(), 48), 48u);
    ASSERT_EQ(ring.read(sink.data(), 40), 40u);
    // write_pos is 48: 32 bytes go to 48..63 and 0..15
    auto w = bytes_of(32, 100);
    ASSERT_EQ(ring.write(w.data(), 32), 32u);
    EXPECT_EQ(ring.fill(), 40u);
    std::vector<uint8_t> out(40);
    ASSERT_EQ(ring.read(out.data(), 40), 40u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 40 + i);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[8 + i], 100 + i) << i;
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.read(out.data(), 40), 0u);
}

TEST(SourceRing, OverflowKeepsTheOldestAudioAndMovesWholeFramesOnly) {
    ks::SourceRing ring(100, 8);  // rounded down to 96 bytes, 12 stereo frames
    EXPECT_EQ(ring.capacity(), 96u);
    auto a = bytes_of(90, 0);
    EXPECT_EQ(ring.write(a.data(), 90), 88u);  // the half frame is never written
    auto b = bytes_of(16, 200);
    EXPECT_EQ(ring.write(b.data(), 16), 8u);  // room for one frame: the tail is lost
    EXPECT_EQ(ring.write(b.data(), 16), 0u);
    std::vector<uint8_t> out(96);
    EXPECT_EQ(ring.read(out.data(), 12), 8u);  // a read of a frame and a half moves one frame
    EXPECT_EQ(ring.peek(out.data(), 96), 88u);
    EXPECT_EQ(out[80], 200);
    EXPECT_EQ(ring.discard(20), 16u);
    EXPECT_EQ(ring.fill(), 72u);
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
    for (const Case& c : cases) {
        EXPECT_EQ(ks::source_ring_bytes(c.channels, c.rate, c.prefill), c.bytes)
            << int(c.channels) << " ch " << c.rate << " Hz " << c.prefill << " ms";
    }
}

// Concurrent writer and reader keep every byte in order: the ring is lock-free on both sides.
TEST(SourceRing, OneWriterAndOneReaderKeepTheStreamIntact) {
    ks::SourceRing ring(4096, 8);
    constexpr uint32_t kTotal = 2'000'000;
    std::thread writer([&] {
        uint32_t next = 0;
        std::vector<uint8_t> chunk;
        while (next < kTotal) {
            chunk.resize(8 * (1 + next % 37));
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(next + i);
            next += ring.write(chunk.data(), static_cast<uint32_t>(std::min<size_t>(chunk.size(), kTotal - next)));
        }
    });
    uint32_t got = 0;
    bool intact = true;
    std::vector<uint8_t> out(512);
    while (got < kTotal && intact) {
        const uint32_t n = (got / 8) % 2 == 0 ? ring.read(out.data(), 8 * (1 + got % 61))
                                              : ring.peek(out.data(), 64);
        if ((got / 8) % 2 != 0 && n != 0) ring.discard(n);
        for (uint32_t i = 0; i < n; ++i) intact = intact && out[i] == static_cast<uint8_t>(got + i);
        got += n;
    }
    writer.join();
    EXPECT_TRUE(intact) << "at byte " << got;
    EXPECT_EQ(ring.fill(), 0u);
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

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
    ks::AudioDatagramResult take(std::vector<uint8_t> d, unsigned prefill = 50, uint32_t from = loopback(),
                                 int64_t now = ks::steady_now_ns()) {
        return ks::accept_audio_datagram(state, d.data(), d.size(), from, prefill, now);
    }
    ks::Source* source(uint8_t id) {
        ks::KSPackedUuid u{};
        u[15] = id;
        auto it = state.sources.find(u);
        return it == state.sources.end() ? nullptr : it->second.get();
    }
};

TEST(ReceiveAudio, AcceptsFullPacketsAndDropsTruncatedOrForeignOnes) {
    Receiver r;
    auto full = audio_packet(1, 0, 2, 48000, 1400 / 4);
    ASSERT_EQ(full.size(), 1436u);
    EXPECT_EQ(r.take(full), ks::AudioDatagramResult::new_source);
    EXPECT_EQ(r.source(1)->ring->fill(), 1400u);
    EXPECT_EQ(r.stats.packets_rx.load(), 1u);
    EXPECT_EQ(r.mix.source_count(), 1u);

    auto cut = audio_packet(1, 1, 2, 48000, 1400 / 4);
    cut.resize(1000);
    EXPECT_EQ(r.take(cut), ks::AudioDatagramResult::dropped);

    auto bad_magic = audio_packet(1, 1, 2, 48000, 4);
    bad_magic[0] = 'X';
    EXPECT_EQ(r.take(bad_magic), ks::AudioDatagramResult::dropped);

    auto ack = audio_packet(1, 1, 2, 48000, 4);
    ack[5] = 3;
    EXPECT_EQ(r.take(ack), ks::AudioDatagramResult::dropped);
    EXPECT_EQ(r.take(std::vector<uint8_t>(20, 0)), ks::AudioDatagramResult::dropped);

    auto extra = audio_packet(1, 1, 2, 48000, 4);
    extra.resize(extra.size() + 30, 0xEE);  // bytes after the announced payload are ignored
    EXPECT_EQ(r.take(extra), ks::AudioDatagramResult::accepted);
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
    EXPECT_EQ(r.source(1)->ring->capacity(), 88200u);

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
        auto d = audio_packet(id++, 0, f.channels, f.rate, f.channels);
        EXPECT_EQ(r.take(d), f.taken ? ks::AudioDatagramResult::new_source : ks::AudioDatagramResult::refused)
            << int(f.channels) << " ch " << f.rate << " Hz";
    }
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

// Stereo test tone frames from `first`: a sine on each side, at frequencies that do not share a
// short period.
std::vector<float> tone(uint64_t first, uint32_t frames, double left_hz, double right_hz) {
    std::vector<float> v;
    for (uint64_t f = first; f < first + frames; ++f) {
        v.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * left_hz * static_cast<double>(f) / 48000)));
        v.push_back(static_cast<float>(0.45 * std::sin(2 * M_PI * right_hz * static_cast<double>(f) / 48000)));
    }
    return v;
}

float largest_step(const std::vector<float>& stereo) {
    float step = 0.0f;
    for (size_t i = 2; i < stereo.size(); ++i) step = std::max(step, std::fabs(stereo[i] - stereo[i - 2]));
    return step;
}

// A ring read block by block as a device plays it, one block arriving before each read: a backlog
// above prefill + one block goes once it has stayed there for the hold time, and the cut is
// crossfaded where the audio matches, so the stream read across it never steps further from one
// sample to the next than the tone itself does.
TEST(LatencyHold, DropsAnExcessThatStaysWithoutAStep) {
    constexpr uint32_t kPrefill = 2400, kBlock = 480;
    struct Case {
        uint32_t backlog;  // frames beyond the prefill at the start
        double left_hz, right_hz;
        bool dropped;
    } cases[] = {
        {kBlock, 400, 500, false},  // at prefill + one block: kept
        {kBlock + 1, 400, 500, true},
        {1234, 400, 500, true},
        {4321, 750, 1000, true},
        {9000, 441, 600, true},
        {9000, 97, 1500, true},
    };
    for (const Case& c : cases) {
        ks::SourceRing ring(48000 * 8, 8);
        ks::LatencyHold hold(2, 48000, kPrefill);
        uint64_t sent = 0;
        auto send = [&](uint32_t frames) {
            auto v = tone(sent, frames, c.left_hz, c.right_hz);
            ASSERT_EQ(ring.write(reinterpret_cast<const uint8_t*>(v.data()), frames * 8), frames * 8);
            sent += frames;
        };
        send(kPrefill + c.backlog - kBlock);
        std::vector<float> played;
        uint32_t dropped = 0;
        for (int b = 0; b < 40; ++b) {  // 400 ms
            send(kBlock);
            dropped += hold.update(ring, kBlock);
            std::vector<float> block(kBlock * 2);
            ASSERT_EQ(ring.read(reinterpret_cast<uint8_t*>(block.data()), kBlock * 8), kBlock * 8);
            played.insert(played.end(), block.begin(), block.end());
        }
        const std::string what = std::to_string(c.backlog) + " frames over, " + std::to_string(c.left_hz) + " Hz";
        if (!c.dropped) {
            EXPECT_EQ(dropped, 0u) << what;
            continue;
        }
        EXPECT_GT(dropped, c.backlog - ks::LatencyHold::kSearchMs * 48) << what;
        EXPECT_LE(dropped, c.backlog) << what;
        EXPECT_LE(ring.fill() / 8, kPrefill + kBlock) << what;
        EXPECT_LE(largest_step(played), largest_step(tone(0, 48000, c.left_hz, c.right_hz)) * 1.0001f) << what;
    }
}

// The fill may rise above the threshold for less than the hold time (a burst the device then
// catches up with) without losing audio.
TEST(LatencyHold, ShortExcessesAreKept) {
    ks::SourceRing ring(48000 * 8, 8);
    ks::LatencyHold hold(2, 48000, 2400);
    std::vector<float> silence(4000 * 2, 0.0f);
    ring.write(reinterpret_cast<const uint8_t*>(silence.data()), 4000 * 8);
    std::vector<float> sink(960 * 2);
    for (int b = 0; b < 20; ++b) {
        EXPECT_EQ(hold.update(ring, 480), 0u) << b;
        ring.read(reinterpret_cast<uint8_t*>(sink.data()), (b < 4 ? 960 : 480) * 8);
        ring.write(reinterpret_cast<const uint8_t*>(silence.data()), 480 * 8);
    }
}

// A device playing a source block by block through its hold, one block arriving before each block
// is played: the source starts once it holds the prefill, and packets that come late by less than
// the prefill (a busy machine) leave no gap; a stall longer than the prefill runs it dry, and it
// plays on once the prefill is held again. After any of them, and after a start-up backlog or a
// burst, the fill comes back to the prefill.
TEST(LatencyHold, PlaysFromItsPrefillAndComesBackToIt) {
    constexpr uint32_t kPrefill = 2400, kBlock = 240;  // 50 ms, 5 ms
    struct Case {
        const char* what;
        uint32_t backlog;      // frames waiting before the device starts
        uint32_t late_blocks;  // blocks that arrive late, all at once, after 2 s of playing
        bool gap;              // whether the late blocks run the source dry
    } cases[] = {
        {"nothing late", 0, 0, false},
        {"a start-up backlog", 4800 + kPrefill, 0, false},
        {"40 ms late", 0, 8, false},
        {"45 ms late", 0, 9, false},
        {"300 ms late", 0, 60, true},
    };
    for (const Case& c : cases) {
        ks::SourceRing ring(48000 * 8, 8);
        ks::LatencyHold hold(2, 48000, kPrefill);
        std::vector<float> silence(static_cast<size_t>(48000) * 2, 0.0f);
        auto send = [&](uint32_t frames) { ring.write(reinterpret_cast<const uint8_t*>(silence.data()), frames * 8); };
        std::vector<float> sink(static_cast<size_t>(kBlock) * 2);
        int silent = 0, short_reads = 0;
        uint32_t first_fill = 0;  // before the first block played
        auto tick = [&](bool arriving) {
            if (arriving) send(kBlock);
            hold.update(ring, kBlock);
            if (!hold.playing()) {
                ++silent;
                return;
            }
            if (first_fill == 0) first_fill = ring.fill() / 8;
            if (ring.read(reinterpret_cast<uint8_t*>(sink.data()), kBlock * 8) < kBlock * 8) ++short_reads;
        };
        send(c.backlog);
        for (int b = 0; b < 400; ++b) tick(true);
        const int silent_at_start = silent;
        for (uint32_t b = 0; b < c.late_blocks; ++b) tick(false);
        send(c.late_blocks * kBlock);
        for (int b = 0; b < 400; ++b) tick(true);

        EXPECT_GE(first_fill, kPrefill) << c.what;
        EXPECT_EQ(silent_at_start, c.backlog >= kPrefill ? 0 : static_cast<int>(kPrefill / kBlock) - 1) << c.what;
        if (c.gap) {
            EXPECT_GT(short_reads + silent - silent_at_start, 0) << c.what;
        } else {
            EXPECT_EQ(short_reads, 0) << c.what;
            EXPECT_EQ(silent, silent_at_start) << c.what;
        }
        // Measured before a block arrives and is read: the prefill less one block at the least.
        EXPECT_GE(ring.fill() / 8 + kBlock, kPrefill) << c.what;
        EXPECT_LE(ring.fill() / 8, kPrefill + kBlock) << c.what << ": within one block of the prefill";
    }
}

TEST(ReceiveAudio, IdleSourcesExpire) {
    Receiver r;
    const int64_t t0 = ks::steady_now_ns();
    r.take(audio_packet(1, 0, 2, 48000, 2), 50, loopback(), t0);
    r.take(audio_packet(2, 0, 2, 48000, 2), 50, loopback(), t0 + ks::kSourceIdleExpiryNs / 2);
    ks::expire_idle_sources(r.state, t0 + ks::kSourceIdleExpiryNs);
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
    for (const Case& c : cases) {
        Receiver r;
        // The warm-up sequence runs up to just below `first`, without gaps.
        for (uint32_t i = 0; i < c.warmup; ++i) r.take(audio_packet(1, c.first - c.warmup + i, 2, 48000, 2));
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
        const uint32_t start = c.sequence.front() - ks::kSettlePackets;
        for (uint32_t i = 0; i < ks::kSettlePackets; ++i) r.take(audio_packet(1, start + i, 2, 48000, 2));
        ASSERT_EQ(r.source(1)->sequence.settle(), 0u) << c.what;
        r.source(1)->ring->discard(1u << 30);
        for (uint32_t seq : c.sequence) r.take(audio_packet(1, seq, 2, 48000, 2));
        EXPECT_EQ(r.stats.packets_lost.load(), c.lost) << c.what;
        EXPECT_EQ(r.stats.packets_late.load(), c.late) << c.what;
        EXPECT_EQ(r.source(1)->ring->fill(), (c.sequence.size() - c.late) * 8u) << c.what;
    }
}

TEST(ReceiveAudio, OverflowCountsOneLostPacketOutsideSettling) {
    for (bool settled : {true, false}) {
        Receiver r;
        uint32_t seq = 0;
        r.take(audio_packet(1, seq++, 2, 48000, 2));
        ks::Source* s = r.source(1);
        ASSERT_EQ(s->ring->capacity(), 96000u);
        if (settled) {
            while (s->sequence.settle() != 0) r.take(audio_packet(1, seq++, 2, 48000, 2));
        }
        s->ring->discard(1u << 30);
        std::vector<uint8_t> filler(95000);
        ASSERT_EQ(s->ring->write(filler.data(), 95000), 95000u);
        uint64_t before = r.stats.packets_lost.load();
        r.take(audio_packet(1, seq++, 2, 48000, 350));
        EXPECT_EQ(s->ring->fill(), 96000u);
        EXPECT_EQ(r.stats.packets_lost.load() - before, settled ? 1u : 0u);
    }
}

TEST(ReceiveAudio, ForeignChannelCountAndNonFiniteSamplesStayOutOfTheRing) {
    Receiver r;
    r.take(audio_packet(1, 0, 2, 48000, 4));
    EXPECT_EQ(r.take(audio_packet(1, 1, 1, 48000, 2)), ks::AudioDatagramResult::refused);
    EXPECT_EQ(r.source(1)->ring->fill(), 16u);

    std::vector<float> samples = {1.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), -0.5f};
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
    ASSERT_EQ(r.source(1)->ring->read(reinterpret_cast<uint8_t*>(out.data()), 8), 8u);
    EXPECT_EQ(out[0], ks::kMaxSampleLevel);
    EXPECT_EQ(out[1], -ks::kMaxSampleLevel);
}

TEST(ReceiveAudio, PlacementKeyHalvesAreThePlusOneValues) {
    EXPECT_EQ(ks::placement_key(-1, -1), 0);
    EXPECT_EQ(ks::placement_key(0, -1), int64_t(1) << 32);
    EXPECT_EQ(ks::placement_key(2, 5), (int64_t(3) << 32) | 6);
    EXPECT_EQ(ks::placement_key(-1, -2), int64_t(0xFFFFFFFFu));
}

TEST(ReceiveLoop, ReceivesOnItsSocketUntilStopped) {
    Receiver r;
    ks::UdpSocket sock, tx;
    ASSERT_TRUE(sock.open(0, false));
    ASSERT_TRUE(sock.set_recv_timeout_ms(200));
    ASSERT_TRUE(tx.open(0, false));
    std::atomic<bool> running{true};
    r.state.sock = &sock;
    r.state.running = &running;
    std::thread t(ks::udp_recv_loop, &r.state, 50u);
    sockaddr_in to{};
    ks::make_ipv4_address("127.0.0.1", sock.local_port(), to);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        auto d = audio_packet(7, seq, 2, 48000, 10);
        ASSERT_TRUE(tx.send_to(to, d.data(), d.size()));
    }
    std::vector<uint8_t> big(2000, 0);
    tx.send_to(to, big.data(), big.size());
    EXPECT_TRUE(ks::test::wait_until([&] { return r.stats.packets_rx.load() == 3; }));
    running = false;
    t.join();
    EXPECT_EQ(r.source(7)->ring->fill(), 3u * 40u);
}

}  // namespace
