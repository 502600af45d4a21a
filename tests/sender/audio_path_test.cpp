/*
 * Feeds blocks of interleaved float samples through process_captured on a SenderState and checks
 * what comes out: UDP audio packets caught by loopback Listener sockets, meter peaks, recorder and
 * AAC taps, and the partial frame left pending. The fixture opens the state's send socket and sets
 * 44100 Hz, a fixed sender UUID and two channels. Tests needing another layout call configure or
 * build their own SenderState. Received datagrams are parsed back into a header and little-endian
 * floats, so exact sample values sent and received can be compared. One test runs process_captured
 * on a second thread to check that withdraw_tap stops feeding a recorder before it returns.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "common/wire/byte_order.h"
#include "common/wire/uuid_text.h"
#include "audio/pcm16.h"
#include "sender/sender_state.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

// One received datagram: its parsed header and the float payload decoded from it.
struct Packet {
    KSPacketHeader h;
    std::vector<float> samples;
};

// Rebuilds a float from four bytes, lowest first, so the check does not depend on the host's byte
// order; memcpy moves the bits into the float without aliasing the integer.
float le_float(const uint8_t* p) {
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A receiver socket on loopback that collects what the input sends it.
struct Listener {
    UdpSocket sock;
    // Port 0 lets the system pick a free port; addr reads it back through local_port.
    Listener() { EXPECT_TRUE(sock.open_on("127.0.0.1", 0, false)); }
    sockaddr_in addr() const {
        sockaddr_in a{};
        make_ipv4_address("127.0.0.1", sock.local_port(), a);
        return a;
    }
    // Waits for exactly `count` datagrams (bounded), then checks that no further one is queued.
    std::vector<Packet> take(size_t count) {
        std::vector<Packet> out;
        uint8_t buf[2048];
        while (out.size() < count) {
            // A timeout or error ends the wait early, so the caller's size check reports the
            // shortfall instead of hanging.
            RecvResult r = sock.recv_from(buf, sizeof buf, 30000);
            if (r.status != RecvStatus::ok) break;
            out.push_back(parse(buf, r.size));
        }
        // A short second wait catches surplus datagrams; take(0) relies on this check alone to
        // prove nothing was sent.
        RecvResult extra = sock.recv_from(buf, sizeof buf, 50);
        EXPECT_NE(extra.status, RecvStatus::ok) << "more datagrams than expected";
        return out;
    }
    static Packet parse(const uint8_t* buf, size_t len) {
        Packet p;
        EXPECT_TRUE(read_packet_header(buf, len, p.h));
        // The datagram must be exactly the header plus the payload length the header states; the
        // loop then reads every whole four-byte sample after the header.
        EXPECT_EQ(len, kPacketHeaderSize + p.h.payload_len);
        for (size_t i = kPacketHeaderSize; i + 4 <= len; i += 4) p.samples.push_back(le_float(buf + i));
        return p;
    }
};

// Records every frame it is fed, into memory reserved up front.
struct CollectingTap : FloatTap {
    std::vector<float> samples;
    CollectingTap() { samples.reserve(1 << 16); }
    // Samples per frame this tap copies: left at 1 for a single-channel recorder slot, set to 2
    // where a test installs it on the whole-input slot of a stereo state.
    uint32_t channels = 1;
    void feed_pcm(const float* data, uint32_t frames, const StreamBlock&) override {
        samples.insert(samples.end(), data, data + frames * channels);
    }
};

struct CollectingPcm16 : Pcm16Tap {
    std::vector<int16_t> samples;
    // Copies two int16 values per frame, so it matches only the two-channel layouts it is used
    // with.
    void feed_pcm(const int16_t* data, uint32_t frames) override { samples.insert(samples.end(), data, data + frames * 2); }
};

// Time returned by fake_clock; the muted test sets it before each block so keep-alive spacing is
// checked without waiting.
int64_t g_fake_now = 0;
int64_t fake_clock() { return g_fake_now; }

class AudioPath : public ::testing::Test {
protected:
    SenderState st;
    SenderMeter meter;
    void SetUp() override {
        ASSERT_TRUE(st.audio_sock.open(0, false));
        st.meter = &meter;
        st.sample_rate = 44100;
        st.uuid_bytes = pack_uuid("01234567-89ab-cdef-0123-456789abcdef");
        configure(2);
    }
    void configure(uint8_t channels) { st.set_channels(channels); }
    // subscribe must return a positive value for the listener to count as added.
    void add(const Listener& l) { ASSERT_GT(st.listeners.subscribe(l.addr(), steady_now_ms()), 0); }
    // Values start at -0.4, rise by scale per sample and wrap every 997 samples. With the default
    // scale they stay between -0.4 and 0.596, and neighbouring samples differ, so a misplaced
    // sample shows up in comparisons.
    static std::vector<float> ramp(size_t n, float scale = 0.001f) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = float(i % 997) * scale - 0.4f;
        return v;
    }
};

struct CutCase {
    uint8_t channels;
    int frames;
    std::vector<int> packet_samples;
};

TEST_F(AudioPath, CutsBlocksIntoPacketsOfWholeFrames) {
    // A packet carries at most 350 samples, cut down to whole frames. Three channels: 350/3 gives
    // 116 frames, 348 samples, so 1440 samples make four packets of 348 and one of 48. Eight
    // channels: 43 frames, 344 samples, and 800 samples leave 112.
    const CutCase cases[] = {
        {1, 480, {350, 130}},
        {2, 480, {350, 350, 260}},
        {3, 480, {348, 348, 348, 348, 48}},
        {8, 100, {344, 344, 112}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.channels));
        SenderState s;
        ASSERT_TRUE(s.audio_sock.open(0, false));
        s.set_channels(c.channels);
        s.sample_rate = 48000;
        s.uuid_bytes = st.uuid_bytes;
        // Starting at 7 shows packets continue from the stored sequence rather than from zero.
        s.seq = 7;
        Listener l;
        s.listeners.subscribe(l.addr(), steady_now_ms());
        auto data = ramp(size_t(c.frames) * c.channels);
        process_captured(s, data.data(), int(data.size()));
        auto packets = l.take(c.packet_samples.size());
        ASSERT_EQ(packets.size(), c.packet_samples.size());
        std::vector<float> joined;
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& h = packets[i].h;
            EXPECT_EQ(h.type, uint8_t(KSPacketType::AUDIO));
            EXPECT_EQ(h.version, kPacketVersion);
            EXPECT_EQ(h.sample_type, kSampleTypeFloat32);
            EXPECT_EQ(h.channels, c.channels);
            EXPECT_EQ(h.sample_rate, 48000u);
            EXPECT_EQ(h.sequence, 7u + i);
            EXPECT_EQ(int(packets[i].samples.size()), c.packet_samples[i]);
            EXPECT_EQ(h.frames * c.channels, c.packet_samples[i]);
            EXPECT_EQ(h.sender_uuid, st.uuid_bytes);
            joined.insert(joined.end(), packets[i].samples.begin(), packets[i].samples.end());
        }
        // Joining the payloads must give the input exactly, so no sample is lost, repeated or
        // reordered.
        EXPECT_EQ(joined, data);
        EXPECT_EQ(s.pending_count, 0);
    }
}

TEST_F(AudioPath, PartialFrameIsCarriedIntoTheNextBlock) {
    Listener l;
    add(l);
    std::vector<float> a = {1, 2, 3, 4, 5}, b = {6, 7, 8};
    // With two channels, five samples make two whole frames, sent as four samples, and the fifth
    // waits in pending.
    process_captured(st, a.data(), 5);
    EXPECT_EQ(st.pending_count, 1);
    // The pending sample plus three new ones make four samples, two frames, sent as the second
    // packet.
    process_captured(st, b.data(), 3);
    auto packets = l.take(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].samples, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(packets[1].samples, (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(packets[1].h.frames, 2);
    // Less than a frame in all: kept whole for later.
    std::vector<float> one = {9};
    process_captured(st, one.data(), 1);
    EXPECT_EQ(st.pending_count, 1);
    EXPECT_TRUE(l.take(0).empty());
}

TEST_F(AudioPath, EveryListenerGetsTheSamePacketWithOneSequenceNumber) {
    Listener a, b;
    add(a);
    add(b);
    // 960 stereo samples are 480 frames: packets of 175, 175 and 130 frames under the 350-sample
    // limit.
    auto data = ramp(960);
    process_captured(st, data.data(), 960);
    auto pa = a.take(3), pb = b.take(3);
    ASSERT_EQ(pa.size(), 3u);
    ASSERT_EQ(pb.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Both listeners see sequences 0, 1, 2: the number belongs to the packet, not to each
        // send.
        EXPECT_EQ(pa[i].h.sequence, uint32_t(i));
        EXPECT_EQ(pb[i].h.sequence, uint32_t(i));
        EXPECT_EQ(pa[i].samples, pb[i].samples);
    }
    EXPECT_EQ(pa[0].h.frames, 175);
    EXPECT_EQ(pa[2].h.frames, 130);
}

TEST_F(AudioPath, NoListenerSendsNothingButMetersAndRecordersSeeTheBlock) {
    Listener l;  // not subscribed
    CollectingTap whole;
    whole.channels = 2;
    st.recorder_taps[kWholeInputSlot] = &whole;
    std::vector<float> data = {0.5f, -0.25f, 0.1f, 0.2f, 0.3f};
    // Only the first four of five values are passed; the fifth must not reach the tap or the
    // meters.
    process_captured(st, data.data(), 4);
    EXPECT_EQ(meter.blocks.load(), 1u);
    // Peaks are absolute values taken from alternate samples: left from 0.5 and 0.1, right from
    // -0.25 and 0.2.
    EXPECT_FLOAT_EQ(meter.peak_l.load(), 0.5f);
    EXPECT_FLOAT_EQ(meter.peak_r.load(), 0.25f);
    EXPECT_EQ(whole.samples, (std::vector<float>{0.5f, -0.25f, 0.1f, 0.2f}));
    EXPECT_EQ(st.pending_count, 0);
    // With nobody subscribed no packet is built, so the sequence number stays at 0.
    EXPECT_EQ(st.seq.load(), 0u);
    EXPECT_TRUE(l.take(0).empty());
    // An empty block still counts as a block for the meter.
    process_captured(st, nullptr, 0);
    EXPECT_EQ(meter.blocks.load(), 2u);
}

TEST_F(AudioPath, MetersFollowChannelLayout) {
    configure(1);
    std::vector<float> mono = {0.1f, -0.9f, 0.3f};
    process_captured(st, mono.data(), 3);
    // With one channel every sample goes to the left meter, so the -0.9 sample gives 0.9 and the
    // right meter stays 0.
    EXPECT_FLOAT_EQ(meter.peak_l.load(), 0.9f);
    EXPECT_EQ(meter.peak_r.load(), 0.0f);
    EXPECT_FLOAT_EQ(st.channel_peaks[0].load(), 0.9f);

    configure(3);
    // Cleared so the left peak checked below comes from this block alone.
    meter.peak_l = 0;
    std::vector<float> three = {0.1f, 0.2f, 0.7f, 0.4f, 0.05f, 0.06f};
    process_captured(st, three.data(), 6);
    // Two meters take alternate samples whatever the channel count.
    EXPECT_FLOAT_EQ(meter.peak_l.load(), 0.7f);
    EXPECT_FLOAT_EQ(meter.peak_r.load(), 0.4f);
    // Per-channel peaks follow the real layout: channel 0 holds 0.1 and 0.4, channel 1 holds 0.2
    // and 0.05, channel 2 holds 0.7 and 0.06.
    EXPECT_FLOAT_EQ(st.channel_peaks[0].load(), 0.4f);
    EXPECT_FLOAT_EQ(st.channel_peaks[1].load(), 0.2f);
    EXPECT_FLOAT_EQ(st.channel_peaks[2].load(), 0.7f);
}

TEST_F(AudioPath, GainScalesPacketsAndStreamButNotRecordersOrMeters) {
    Listener l;
    add(l);
    CollectingTap whole, right;
    whole.channels = 2;
    st.recorder_taps[kWholeInputSlot] = &whole;
    st.recorder_taps[1] = &right;
    CollectingPcm16 aac;
    st.aac_tap = &aac;
    // Gain is Q14 fixed point with 0x4000 as unity; 0x7fff is 32767/16384, just under twice the
    // level.
    st.gain_q14 = 0x7fff;
    std::vector<float> data = {0.25f, -0.5f, 0.125f, 0.4f};
    process_captured(st, data.data(), 4);
    auto p = l.take(1);
    ASSERT_EQ(p.size(), 1u);
    const float g = 32767.0f / 16384.0f;
    for (size_t i = 0; i < data.size(); ++i) EXPECT_FLOAT_EQ(p[0].samples[i], data[i] * g);
    EXPECT_EQ(whole.samples, data);
    // Recorder slot 1 receives channel 1 alone, the second sample of each frame.
    EXPECT_EQ(right.samples, (std::vector<float>{-0.5f, 0.4f}));
    EXPECT_FLOAT_EQ(meter.peak_l.load(), 0.25f);
    ASSERT_EQ(aac.samples.size(), 4u);
    // The AAC tap gets the gained signal converted to int16, unlike the recorders.
    EXPECT_EQ(aac.samples[1], float_to_pcm16(-0.5f * g));

    // Zero gain silences the packets, while the whole-input recorder still receives the unscaled
    // 0.25 as its fifth sample.
    st.gain_q14 = 0;
    process_captured(st, data.data(), 4);
    auto q = l.take(1);
    ASSERT_EQ(q.size(), 1u);
    for (float v : q[0].samples) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(whole.samples.size(), 8u);
    EXPECT_EQ(whole.samples[4], 0.25f);
}

TEST_F(AudioPath, MutedInputSendsOneKeepAlivePerSecondAndResumesSequence) {
    st.clock_ms = fake_clock;
    Listener l;
    add(l);
    CollectingTap whole;
    whole.channels = 2;
    st.recorder_taps[kWholeInputSlot] = &whole;
    CollectingPcm16 aac;
    st.aac_tap = &aac;
    st.muted = true;
    auto data = ramp(960);
    // Keep-alives are expected at 50000, at 51000 once a full 1000 has passed, and at 52001;
    // 50400, 50999 and 51001 fall within that span of the previous one.
    const int64_t times[] = {50000, 50400, 50999, 51000, 51001, 52001};
    const bool expect_keepalive[] = {true, false, false, true, false, true};
    uint32_t seq = 0;
    for (size_t i = 0; i < std::size(times); ++i) {
        g_fake_now = times[i];
        process_captured(st, data.data(), 960);
        auto p = l.take(expect_keepalive[i] ? 1 : 0);
        ASSERT_EQ(p.size(), expect_keepalive[i] ? 1u : 0u) << "at " << times[i];
        if (!p.empty()) {
            // A keep-alive carries no frames and no payload, yet takes the next sequence number.
            EXPECT_EQ(p[0].h.frames, 0);
            EXPECT_EQ(p[0].h.payload_len, 0);
            EXPECT_EQ(p[0].h.sequence, seq++);
        }
    }
    // Recorders still receive every muted block unchanged, while the AAC tap gets only silence.
    EXPECT_EQ(whole.samples.size(), 960u * std::size(times));
    EXPECT_EQ(whole.samples[3], data[3]);
    for (int16_t v : aac.samples) ASSERT_EQ(v, 0);

    st.muted = false;
    process_captured(st, data.data(), 960);
    // After unmuting, 960 samples give three packets again, numbered on from the keep-alives.
    auto p = l.take(3);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].h.sequence, seq);
    EXPECT_EQ(p[0].samples[0], data[0]);
}

TEST_F(AudioPath, ChannelRecordersGetTheirChannelAcrossLargeBlocks) {
    configure(3);
    CollectingTap ch2;
    st.recorder_taps[2] = &ch2;
    std::vector<float> data(3 * 5000);
    // Each sample equals its index, so channel 2 of frame f must be 3f + 2.
    for (size_t i = 0; i < data.size(); ++i) data[i] = float(i);
    process_captured(st, data.data(), int(data.size()));
    ASSERT_EQ(ch2.samples.size(), 5000u);
    for (size_t f = 0; f < 5000; ++f) ASSERT_EQ(ch2.samples[f], float(3 * f + 2));
}

// A recorder withdrawn while the capture thread runs is never fed after `withdraw_tap` returns.
TEST_F(AudioPath, WithdrawnTapIsNeverFedAgain) {
    struct CheckedTap : FloatTap {
        std::atomic<bool> withdrawn{false};
        std::atomic<int> late{0};
        void feed_pcm(const float*, uint32_t, const StreamBlock&) override {
            if (withdrawn.load()) late.fetch_add(1);
        }
    };
    std::atomic<bool> run{true};
    std::thread capture([&] {
        std::vector<float> block(960, 0.1f);
        while (run.load()) process_captured(st, block.data(), 960);
    });
    // Each round installs a tap while the capture thread runs, withdraws it, then marks it
    // withdrawn; any feed after withdraw_tap returns raises late.
    for (int i = 0; i < 300; ++i) {
        auto tap = std::make_unique<CheckedTap>();
        st.recorder_taps[i % kRecorderSlots] = tap.get();
        std::this_thread::yield();
        st.withdraw_tap(i % kRecorderSlots);
        tap->withdrawn = true;
        std::this_thread::yield();
        EXPECT_EQ(tap->late.load(), 0);
    }
    // Stopping the loop and joining before the fixture ends keeps the thread away from st once it
    // is destroyed.
    run = false;
    capture.join();
}

}  // namespace
}  // namespace ks
