// A sender and a playback device around one source (its ring and its hold), simulated frame by
// frame on the device's clock: what a click every 500 ms shows of the delay from the sender's
// capture to the device, as a measurement from outside both programs sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/source_buffers.h"

namespace {

constexpr uint32_t kSimRate = 48000;
constexpr uint32_t kClickSpacing = kSimRate / 2;

struct Disturbance {
    enum Kind {
        capture_lost,  // the sender's capture loses `ms` of audio (it overran): never sent
        packets_held,  // the packets of `ms` of audio arrive late, all at once at its end
        device_stall,  // the device plays nothing for `ms` (the receiver stopped), then goes on
        device_behind,  // the device asks for the blocks of `ms` late, all at once at its end, and
                        // plays them on time (it catches up with its clock)
        device_queue,   // from then on the device queues `ms` more before it plays a block
    } kind;
    double at_s;
    double ms;
};

struct Path {
    explicit Path(const char* name) : what(name) {}
    Path& clock(double ppm) { sender_ppm = ppm; return *this; }
    Path& losing(double every_s, double ms) { loss_every_s = every_s; loss_ms = ms; return *this; }
    Path& late(uint32_t one_in, double ms) { late_one_in = one_in; late_ms = ms; return *this; }
    Path& asking_late(uint32_t one_in, double ms) { ask_late_one_in = one_in; ask_late_ms = ms; return *this; }
    Path& with(Disturbance d) { disturbances.push_back(d); return *this; }
    Path& small_buffers() { prefill_ms = 2; packet_frames = 96; block_frames = 96; return *this; }

    const char* what;
    double sender_ppm = 0;    // the sender's clock against the device's
    double loss_every_s = 0;  // a capture that overruns this often ...
    double loss_ms = 0;       // ... loses this much each time
    uint32_t late_one_in = 0;  // one packet in this many comes late, by up to `late_ms`
    double late_ms = 0;
    uint32_t ask_late_one_in = 0;  // the device asks for one block in this many late, by up to
    double ask_late_ms = 0;        // `ask_late_ms` (it plays on time, from what it had queued)
    std::vector<Disturbance> disturbances;
    uint32_t prefill_ms = 50;
    uint32_t packet_frames = 240;  // the sender's capture period
    uint32_t block_frames = 240;   // the device's
    double seconds = 60;
};

struct Click {
    double captured;  // device frames
    double latency_ms = NAN;  // NAN: lost
};

struct Outcome {
    std::vector<Click> clicks;
    int corrections = 0;
};

// Stereo: a 440 Hz tone on the left for the hold to match its cuts against, the clicks on the
// right (a one-sample pulse every 500 ms of the sender's own clock).
float left_at(uint64_t frame) { return 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * frame / kSimRate)); }
float right_at(uint64_t frame) { return frame % kClickSpacing == 0 && frame != 0 ? 1.0f : 0.0f; }

// A small generator of its own, so the run is the same everywhere.
uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

Outcome simulate(const Path& p) {
    ks::Source src(ks::KSPackedUuid{1}, 2, kSimRate, p.prefill_ms, kSimRate);
    const double ratio = 1.0 + p.sender_ppm * 1e-6;  // sender frames per device frame
    const uint64_t total = static_cast<uint64_t>(p.seconds * kSimRate);
    auto captured_at = [&](uint64_t sender_frame) { return static_cast<double>(sender_frame) / ratio; };
    auto lost = [&](uint64_t frame) {
        const double t = captured_at(frame) / kSimRate;
        // Halfway between two clicks, so that the losses take none of them.
        if (p.loss_every_s > 0 && t > p.loss_every_s &&
            std::fmod(t + 0.25, p.loss_every_s) < p.loss_ms / 1000.0)
            return true;
        for (const Disturbance& d : p.disturbances)
            if (d.kind == Disturbance::capture_lost && t >= d.at_s && t < d.at_s + d.ms / 1000.0) return true;
        return false;
    };
    auto in_stall = [&](double device_frame, Disturbance::Kind kind, double& end) {
        for (const Disturbance& d : p.disturbances) {
            if (d.kind != kind) continue;
            const double from = d.at_s * kSimRate, to = (d.at_s + d.ms / 1000.0) * kSimRate;
            if (device_frame >= from && device_frame < to) {
                end = to;
                return true;
            }
        }
        return false;
    };

    Outcome out;
    for (uint64_t c = kClickSpacing; static_cast<double>(c) / ratio < static_cast<double>(total); c += kClickSpacing)
        out.clicks.push_back({captured_at(c)});

    // Packets: each capture period goes out when it is complete, minus what the capture lost.
    uint32_t random = 12345;
    uint64_t next_packet = 0;  // sender frame that starts the next packet
    double last_arrival = 0;
    std::vector<float> packet;
    auto deliver_until = [&](double now) {
        for (;;) {
            const uint64_t end = next_packet + p.packet_frames;
            double arrival = captured_at(end);
            if (p.late_one_in != 0 && next_random(random) % p.late_one_in == 0)
                arrival += (next_random(random) % 1000) / 1000.0 * p.late_ms * kSimRate / 1000.0;
            double held_until = 0;
            if (in_stall(arrival, Disturbance::packets_held, held_until)) arrival = held_until;
            arrival = std::max(arrival, last_arrival);  // in order
            if (arrival > now) return;
            last_arrival = arrival;
            packet.clear();
            for (uint64_t f = next_packet; f < end; ++f) {
                if (lost(f)) continue;
                packet.push_back(left_at(f));
                packet.push_back(right_at(f));
            }
            src.ring->write(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size() * 4));
            next_packet = end;
        }
    };

    std::vector<float> block(p.block_frames * 2);
    size_t next_click = 0;  // the first click whose arrival is not yet known
    for (uint64_t t = 0; t + p.block_frames <= total; t += p.block_frames) {
        const double now = static_cast<double>(t);
        double asked = now;
        if (p.ask_late_one_in != 0 && next_random(random) % p.ask_late_one_in == 0)
            asked += (next_random(random) % 1000) / 1000.0 * p.ask_late_ms * kSimRate / 1000.0;
        double behind_until = 0;
        if (in_stall(now, Disturbance::device_behind, behind_until)) asked = behind_until;
        deliver_until(asked);
        double stall_end = 0;
        if (in_stall(now, Disturbance::device_stall, stall_end)) continue;
        // The block plays at `now` whenever it is asked for: from the newest arrival until then.
        double queued = 0;  // frames the device plays before the block
        for (const Disturbance& d : p.disturbances)
            if (d.kind == Disturbance::device_queue && now >= d.at_s * kSimRate) queued += d.ms * kSimRate / 1000.0;
        const auto wait = static_cast<int32_t>(std::lround(now - last_arrival + queued));
        if (src.hold.update(*src.ring, p.block_frames, wait) != 0) ++out.corrections;
        if (!src.hold.playing()) continue;
        std::fill(block.begin(), block.end(), 0.0f);
        src.ring->read(reinterpret_cast<uint8_t*>(block.data()), p.block_frames * 8);
        for (uint32_t j = 0; j < p.block_frames; ++j) {
            if (block[j * 2 + 1] < 0.5f) continue;
            const double played = now + queued + j;
            // The click belongs to the last one captured before it played.
            size_t k = next_click;
            while (k + 1 < out.clicks.size() && out.clicks[k + 1].captured <= played) ++k;
            if (k < out.clicks.size() && out.clicks[k].captured <= played && std::isnan(out.clicks[k].latency_ms)) {
                out.clicks[k].latency_ms = (played - out.clicks[k].captured) * 1000.0 / kSimRate;
                next_click = k + 1;
            }
        }
    }
    // The clicks still on their way when the run ended are not counted.
    while (!out.clicks.empty() && out.clicks.back().captured > static_cast<double>(total) - 0.5 * kSimRate)
        out.clicks.pop_back();
    return out;
}

// Whether a click came within `settle_s` after a disturbance (or the start), when the delay may
// still be on its way back.
bool settling(const Path& p, double captured, double settle_s) {
    const double t = captured / kSimRate;
    if (t < settle_s) return true;
    for (const Disturbance& d : p.disturbances)
        if (t >= d.at_s && t < d.at_s + d.ms / 1000.0 + settle_s) return true;
    return false;
}

// The delay stays within 5 ms of the first click's, from 2 s after anything that disturbed it, for
// every way audio comes late, piles up or goes missing; no click is lost but those the sender's
// capture lost, and ones the device missed while it stalled; nothing is cut or played again while
// packets merely come late.
TEST(LatencyHold, TheDelayStaysWhereItStarted) {
    using D = Disturbance;
    struct Case {
        Path path;
        int lost_at_most;  // clicks
        int corrections_at_most;
    } cases[] = {
        {Path("steady"), 0, 0},
        {Path("late packets (a busy machine)").late(8, 30), 0, 0},
        {Path("a device that asks late (a busy machine)").asking_late(4, 15), 0, 0},
        {Path("both").late(8, 30).asking_late(4, 15), 0, 0},
        {Path("a sender clock 200 ppm fast").clock(200), 0, 8},
        {Path("a sender clock 200 ppm slow").clock(-200), 0, 8},
        {Path("a capture that loses 2.7 ms every 0.5 s").losing(0.5, 2.7), 0, 120},
        // The click at 10 s is among the audio the capture lost.
        {Path("a capture that loses 30 ms").with({D::capture_lost, 10, 30}), 1, 3},
        {Path("a capture that loses 300 ms").with({D::capture_lost, 10, 300}), 1, 2},
        {Path("packets held 30 ms").with({D::packets_held, 10, 30}), 0, 0},
        // The click at 10 s comes with audio older than the prefill, which never plays.
        {Path("packets held 300 ms").with({D::packets_held, 10, 300}), 1, 2},
        {Path("a device that stalls 300 ms").with({D::device_stall, 10, 300}), 0, 2},
        {Path("a device 300 ms behind its clock").with({D::device_behind, 10, 300}), 0, 0},
        // The source runs dry and plays again with the device holding more: the delay comes back
        // to the session's start, not to where the new start left it.
        {Path("packets held 300 ms, the device queueing 15 ms more after them")
             .with({D::packets_held, 10, 300})
             .with({D::device_queue, 10, 15}),
         1, 3},
        // With a ring of 100 ms, the stalls leave only what the prefill keeps of the audio that
        // piled up, and the capture loses its click.
        {Path("stalls of every kind, 2 ms blocks and prefill")
             .small_buffers()
             .with({D::device_stall, 10, 300})
             .with({D::capture_lost, 20, 30})
             .with({D::packets_held, 30, 300}),
         3, 4},
    };
    for (const Case& c : cases) {
        const Outcome o = simulate(c.path);
        ASSERT_GT(o.clicks.size(), 100u) << c.path.what;
        ASSERT_FALSE(std::isnan(o.clicks.front().latency_ms)) << c.path.what;
        const double start = o.clicks.front().latency_ms;
        int lost = 0;
        double furthest = 0;
        double furthest_at = 0;
        for (const Click& k : o.clicks) {
            if (std::isnan(k.latency_ms)) {
                ++lost;
                continue;
            }
            if (settling(c.path, k.captured, 2.0)) continue;
            if (std::fabs(k.latency_ms - start) > std::fabs(furthest)) {
                furthest = k.latency_ms - start;
                furthest_at = k.captured / kSimRate;
            }
        }
        EXPECT_LE(std::fabs(furthest), 5.0) << c.path.what << ": " << furthest << " ms from the start's " << start
                                            << " ms at " << furthest_at << " s";
        EXPECT_LE(lost, c.lost_at_most) << c.path.what;
        EXPECT_LE(o.corrections, c.corrections_at_most) << c.path.what;
    }
}


// Stereo test tone frames from `first`: a sine on each side, at frequencies that do not share a
// short period.
std::vector<float> tone(uint64_t first, uint32_t frames, double left_hz, double right_hz) {
    std::vector<float> v;
    for (uint64_t f = first; f < first + frames; ++f) {
        v.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * left_hz * static_cast<double>(f) / kSimRate)));
        v.push_back(static_cast<float>(0.45 * std::sin(2 * M_PI * right_hz * static_cast<double>(f) / kSimRate)));
    }
    return v;
}

float largest_step(const std::vector<float>& stereo) {
    float step = 0.0f;
    for (size_t i = 2; i < stereo.size(); ++i) step = std::max(step, std::fabs(stereo[i] - stereo[i - 2]));
    return step;
}

// A device playing a steady tone block by block through the hold, one block arriving before each
// read. Audio that piles up at once (a burst) is cut, and audio that goes missing (the device takes
// more at once) is played again: either way the join is crossfaded where the audio matches, so the
// stream played across it never steps further from one sample to the next than the tone itself
// does, and the fill comes back to where it was before.
TEST(LatencyHold, CutsAndRepeatsWithoutAStep) {
    constexpr uint32_t kBlock = 240;
    struct Case {
        int32_t change;  // frames that pile up (positive) or go missing (negative)
        double left_hz, right_hz;
    } cases[] = {
        {4321, 400, 500}, {1234, 750, 1000}, {7200, 441, 600}, {150, 1000, 1250},
        {-480, 400, 500}, {-700, 750, 1000}, {-250, 441, 600}, {-960, 1000, 1250},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.change) + " frames, " + std::to_string(c.left_hz) + " Hz";
        ks::Source src(ks::KSPackedUuid{1}, 2, kSimRate, 50, kSimRate);
        uint64_t sent = 0;
        auto send = [&](uint32_t frames) {
            auto v = tone(sent, frames, c.left_hz, c.right_hz);
            ASSERT_EQ(src.ring->write(reinterpret_cast<const uint8_t*>(v.data()), frames * 8), frames * 8) << what;
            sent += frames;
        };
        std::vector<float> played;
        int32_t changed = 0;
        uint32_t highest = 0;  // the fill before a read, at its highest in the last 100 ms
        auto tick = [&](uint32_t arriving, uint32_t taken, int b) {
            send(arriving);
            if (b % 20 == 0) highest = 0;
            highest = std::max(highest, src.ring->fill() / 8);
            changed += src.hold.update(*src.ring, kBlock, 0);
            ASSERT_TRUE(src.hold.playing()) << what;
            std::vector<float> block(taken * 2);
            ASSERT_EQ(src.ring->read(reinterpret_cast<uint8_t*>(block.data()), taken * 8), taken * 8) << what;
            played.insert(played.end(), block.begin(), block.end());
        };
        send(2400);
        for (int b = 0; b < 200; ++b) tick(kBlock, kBlock, b);
        ASSERT_EQ(changed, 0) << what;
        const uint32_t before = highest;
        if (c.change > 0) tick(kBlock + c.change, kBlock, 0);
        else tick(kBlock, kBlock - c.change, 0);
        for (int b = 1; b < 400; ++b) tick(kBlock, kBlock, b);
        EXPECT_NE(changed, 0) << what;
        EXPECT_NEAR(changed, c.change, 1.5 * kSimRate / 1000) << what;
        EXPECT_NEAR(highest, before, 2 * kSimRate / 1000) << what;
        EXPECT_LE(largest_step(played), largest_step(tone(0, kSimRate, c.left_hz, c.right_hz)) * 1.0001f) << what;
    }
}

// A device playing a source block by block through its hold, one block arriving before each block
// is played: the source starts once it holds the prefill, from its newest prefill when more is
// waiting, and packets that come late by less than the prefill (a busy machine) leave no gap; a
// stall longer than the prefill runs it dry, and it plays on once the prefill is held again.
TEST(LatencyHold, PlaysFromItsPrefillAndStartsOverWhenDry) {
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
        ks::Source src(ks::KSPackedUuid{1}, 2, kSimRate, 50, kSimRate);
        std::vector<float> silence(static_cast<size_t>(kSimRate) * 2, 0.0f);
        auto send = [&](uint32_t frames) {
            src.ring->write(reinterpret_cast<const uint8_t*>(silence.data()), frames * 8);
        };
        std::vector<float> sink(static_cast<size_t>(kBlock) * 2);
        int silent = 0, short_reads = 0;
        uint32_t first_fill = 0;  // before the first block played
        auto tick = [&](bool arriving) {
            if (arriving) send(kBlock);
            src.hold.update(*src.ring, kBlock, 0);
            if (!src.hold.playing()) {
                ++silent;
                return;
            }
            if (first_fill == 0) first_fill = src.ring->fill() / 8;
            if (src.ring->read(reinterpret_cast<uint8_t*>(sink.data()), kBlock * 8) < kBlock * 8) ++short_reads;
        };
        send(c.backlog);
        for (int b = 0; b < 400; ++b) tick(true);
        const int silent_at_start = silent;
        for (uint32_t b = 0; b < c.late_blocks; ++b) tick(false);
        send(c.late_blocks * kBlock);
        for (int b = 0; b < 400; ++b) tick(true);

        EXPECT_GE(first_fill, kPrefill) << c.what;
        EXPECT_LE(first_fill, kPrefill + kBlock) << c.what;
        EXPECT_EQ(silent_at_start, c.backlog >= kPrefill ? 0 : static_cast<int>(kPrefill / kBlock) - 1) << c.what;
        if (c.gap) {
            EXPECT_GT(short_reads + silent - silent_at_start, 0) << c.what;
        } else {
            EXPECT_EQ(short_reads, 0) << c.what;
            EXPECT_EQ(silent, silent_at_start) << c.what;
        }
        // Measured before a block arrives and is read: where it started.
        EXPECT_EQ(src.ring->fill() / 8 + kBlock, first_fill) << c.what;
    }
}

}  // namespace

// A delay that grew while the source holds little (a device that queues more and more of what it
// was given, a render held up after the packets came) is cut only from what is beyond the block
// about to be read: the cut itself never leaves the block short.
TEST(LatencyHold, ACutLeavesTheBlockWhole) {
    for (const uint32_t block : {96u, 240u, 960u}) {
        ks::Source src(ks::KSPackedUuid{1}, 2, kSimRate, 20, kSimRate);
        const std::vector<float> silence(static_cast<size_t>(kSimRate) * 2, 0.0f);
        std::vector<float> sink(static_cast<size_t>(block) * 2);
        src.ring->write(reinterpret_cast<const uint8_t*>(silence.data()), src.hold.prefill_frames() * 8);
        int32_t cut = 0;
        for (int b = 0; b < 4 * static_cast<int>(kSimRate / block); ++b) {
            src.ring->write(reinterpret_cast<const uint8_t*>(silence.data()), block * 8);
            // After a second the delay outside the ring grows by 40 ms.
            const int32_t wait = b * block < kSimRate ? 0 : static_cast<int32_t>(kSimRate / 25);
            cut += src.hold.update(*src.ring, block, wait);
            ASSERT_TRUE(src.hold.playing()) << block << " frames, block " << b;
            ASSERT_GE(src.ring->fill() / 8, block) << block << " frames, block " << b << ", cut " << cut;
            src.ring->read(reinterpret_cast<uint8_t*>(sink.data()), block * 8);
        }
        EXPECT_GT(cut, 0) << block;
    }
}
