/*
 * Runs ReceiverInstance end to end on loopback: UDP audio datagrams sent to its audio port,
 * subscriptions to fake senders, reports to and commands from a fake hub, recording, and the AAC
 * stream served over HTTP. ManualInstance puts the instance on the null virtual output with manual
 * pacing, so nothing is rendered until a test calls tick on the device. With prefill 0, each tick
 * plays exactly what has reached the source rings. Audio is taken only from addresses set through
 * set_dests or an assignment, so tests subscribe before sending. Tests of silence and source state
 * skip the threads and call accept_audio_datagram directly with chosen timestamps.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <cmath>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_virtual.h"
#include "common/wire/byte_order.h"
#include "common/net/udp_socket.h"
#include "receiver/receiver_instance.h"
#include "tests/receiver/audio_packets.h"
#include "tests/support/aac_check.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_policy.h"

namespace {

using namespace std::chrono_literals;

// Picks the null output from the virtual device list; if it is not there, a default DeviceInfo is
// returned.
ks::DeviceInfo null_output() {
    for (const ks::DeviceInfo& d : ks::virtual_devices(false)) {
        if (d.id == ks::kNullOutputId) return d;
    }
    return {};
}

// An instance on the manually ticked null output: every render happens inside `tick`.
struct ManualInstance {
    // Handed to start by pointer, and cleared before join to end the instance.
    std::atomic<bool> running{true};
    ks::ReceiverInstance inst;
    // Set by the playback factory when the instance creates its playback, so it is null before
    // start; tests drive rendering through it.
    ks::VirtualPlayback* device = nullptr;

    explicit ManualInstance(const std::string& hub = "", const std::string& sender_ip = "", uint16_t sender_port = 0) {
        inst.device = null_output();
        inst.uuid = "11111111-2222-4333-8444-555555555555";
        inst.hostname = "host";
        inst.name = "host / Null Output";
        inst.hub = hub;
        inst.sender_ip = sender_ip;
        // A zero port leaves the instance's own default sender port.
        if (sender_port) inst.sender_port = sender_port;
        inst.prefill_ms = 0;  // no cushion: each tick plays what has arrived
        // The factory captures this to record the device it creates, then hands ownership to the
        // instance as an AudioPlayback.
        inst.playback_factory = [this] {
            auto p = std::make_unique<ks::VirtualPlayback>(ks::VirtualPacing::manual);
            device = p.get();
            return std::unique_ptr<ks::AudioPlayback>(std::move(p));
        };
    }
    ~ManualInstance() {
        // The flag goes false before join so the instance's loops can see it and stop.
        running = false;
        inst.join();
    }
    sockaddr_in audio_addr() const {
        sockaddr_in a{};
        ks::make_ipv4_address("127.0.0.1", inst.audio_port(), a);
        return a;
    }
    // Sources are looked up by the same UUID scheme the packets use, with the last byte set to id;
    // 0 is returned while the source does not exist yet, so waits on the fill simply keep polling.
    uint32_t ring_fill(uint8_t id) {
        ks::KSPackedUuid u{};
        u[15] = id;
        std::shared_ptr<ks::Source> src = inst.mix().control().find(u);
        return src ? src->ring->fill() : 0;
    }
};

TEST(ReceiverInstance, ManuallyPumpedRenderPlaysTheSamplesExactly) {
    ManualInstance m;
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    EXPECT_TRUE(m.inst.started.load());
    EXPECT_EQ(m.inst.mix_rate(), 48000u);
    EXPECT_EQ(m.inst.mix_channels(), 2);
    // 960 frames at 48000 Hz is 20 ms; the negotiation test expects 882 at 44100, which is the
    // same length.
    EXPECT_EQ(m.inst.buffer_frames(), 960u);
    ASSERT_NE(m.device, nullptr);
    EXPECT_TRUE(m.inst.dests().empty());

    // Nothing received yet: silence.
    EXPECT_EQ(m.device->tick(480), std::vector<float>(960, 0.0f));

    // Only the host matters for acceptance here: the packets leave from an ephemeral port, not
    // from port 9.
    m.inst.set_dests({{"127.0.0.1", 9}});  // audio is taken from subscribed addresses only
    ks::UdpSocket tx;
    ASSERT_TRUE(tx.open(0, false));
    std::vector<float> sent;
    // Three packets of 160 stereo frames make 480 frames, or 480 x 8 bytes in the ring. One tick
    // of 480 must play them back unchanged and leave the ring empty.
    for (uint32_t seq = 0; seq < 3; ++seq) {
        std::vector<float> samples;
        for (int f = 0; f < 160; ++f) {
            samples.push_back(std::sin(0.01f * static_cast<float>(seq * 160 + f)) * 0.5f);
            samples.push_back(-0.25f);
        }
        sent.insert(sent.end(), samples.begin(), samples.end());
        auto d = ks::test::audio_packet_with(9, seq, 2, 48000, samples);
        ASSERT_TRUE(tx.send_to(m.audio_addr(), d.data(), d.size()));
    }
    ASSERT_TRUE(ks::test::wait_until([&] { return m.ring_fill(9) == 480u * 8; }));
    EXPECT_EQ(m.device->tick(480), sent);
    EXPECT_EQ(m.ring_fill(9), 0u);

    m.inst.master_gain = 0x2000;
    auto again = ks::test::audio_packet_with(9, 3, 2, 48000, {0.5f, -1.0f});
    ASSERT_TRUE(tx.send_to(m.audio_addr(), again.data(), again.size()));
    ASSERT_TRUE(ks::test::wait_until([&] { return m.ring_fill(9) == 8u; }));
    // Master gain 0x2000 halves the one arriving frame (0.5, -1.0) to (0.25, -0.5); the tick's
    // second frame has nothing to play, so it is silence.
    EXPECT_EQ(m.device->tick(2), (std::vector<float>{0.25f, -0.5f, 0.0f, 0.0f}));

    ks::HubStatusSnapshot s = m.inst.status_snapshot();
    // Four packets arrived with sequence numbers 0 to 3 and none missing; the right peak of 0.5 is
    // |-1.0| after the halving master gain.
    EXPECT_EQ(s.packets_rx, 4u);
    EXPECT_EQ(s.packets_lost, 0u);
    EXPECT_EQ(s.state, 2);  // subscribed to the sender above
    EXPECT_EQ(s.gain, 0x2000);
    EXPECT_FLOAT_EQ(s.peak_r, 0.5f);
    auto sources = m.inst.sources_snapshot();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].state, 0);
    // The only source is the one whose UUID ends in 9.
    EXPECT_EQ(sources[0].source_uuid[15], 9);
    EXPECT_GT(sources[0].peak_l, 0.4f);
}

// The thread that takes the senders' audio from the socket asks for real-time priority below the
// device threads', so that a busy machine does not keep it waiting while the rings run dry.
TEST(ReceiverInstance, TheReceiveThreadRunsAtTheNetworkPriority) {
    // Skipped unless the process is granted SCHED_FIFO at the network priority. No thread may hold
    // that policy before start, and exactly one after it, since the manual playback adds none.
    const ks::test::Policy want = ks::test::granted_realtime(ks::network_thread_priority());
    if (want.first != SCHED_FIFO) GTEST_SKIP() << "this process may not use real-time scheduling";
    EXPECT_EQ(ks::test::threads_at(want), 0u);
    ManualInstance m;  // its playback has no thread
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    EXPECT_TRUE(ks::test::wait_until([&] { return ks::test::threads_at(want) == 1; })) << ks::test::threads_at(want);
}

// A sender's control socket: answers every SUBSCRIBE with a SUBSCRIBE_ACK of the given format.
struct FakeSender {
    ks::UdpSocket sock;
    std::atomic<bool> running{true};
    std::atomic<int> subscribes{0};
    std::atomic<uint16_t> audio_port{0};
    std::thread thread;
    // `id`: the last byte of the UUID its answers name (0: a sender that names none).
    FakeSender(uint32_t rate, uint8_t channels, uint8_t id = 0) {
        sock.open(0, false);
        // The thread polls with a 50 ms receive timeout, so it notices running going false and the
        // destructor's join returns. Anything that is not a valid SUBSCRIBE is ignored. Each valid
        // one stores the audio port it names, is counted, and is answered at its source address
        // with an ack carrying this sender's channels, rate and UUID.
        thread = std::thread([this, rate, channels, id] {
            ks::KSPackedUuid uuid{};
            uuid[15] = id;
            uint8_t buf[64];
            while (running) {
                ks::RecvResult r = sock.recv_from(buf, sizeof buf, 50);
                ks::KSSubscribe sub;
                if (r.status != ks::RecvStatus::ok || !ks::parse_subscribe(buf, r.size, sub)) continue;
                audio_port = sub.audio_port;
                ++subscribes;
                auto ack = ks::encode_subscribe_ack({channels, rate, 1, "In", uuid});
                sock.send_to(r.from, ack.data(), ack.size());
            }
        });
    }
    ~FakeSender() {
        running = false;
        thread.join();
    }
};

TEST(ReceiverInstance, NegotiatesTheSendersFormatAndKeepsSubscribing) {
    FakeSender sender(44100, 1);
    ManualInstance m("", "127.0.0.1", sender.sock.local_port());
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    // The instance adopts the sender's 44100 Hz but keeps the device's two channels, and its
    // buffer scales with the rate: 882 frames at 44100 Hz is the same 20 ms as 960 frames at 48000
    // Hz.
    EXPECT_EQ(m.inst.mix_rate(), 44100u);
    EXPECT_EQ(m.inst.mix_channels(), 2);  // the device's channel count wins over the sender's
    EXPECT_EQ(m.inst.buffer_frames(), 882u);
    EXPECT_EQ(m.device->actual_format(), (ks::AudioFormat{44100, 2, 3}));
    // The negotiation's SUBSCRIBE, then the keep-alive's, once a second, all for the audio port.
    ASSERT_TRUE(ks::test::wait_until([&] { return sender.subscribes.load() >= 3; }));
    // The port named in each SUBSCRIBE must be the instance's audio port.
    EXPECT_EQ(sender.audio_port.load(), m.inst.audio_port());

    ks::HubStatusSnapshot s = m.inst.status_snapshot();
    EXPECT_EQ(s.current_peer_ip, "127.0.0.1");
    EXPECT_EQ(s.current_peer_port, sender.sock.local_port());
    EXPECT_EQ(s.sample_rate, 44100u);
}

// A subscribed sender whose audio does not arrive (a firewall drops it, the sender is gone) is
// reported as such after a second: state 1 with that sender as the peer, never "streaming".
TEST(ReceiverInstance, ReportsTheSenderWhoseAudioDoesNotArrive) {
    FakeSender a(48000, 2, 1), b(48000, 2, 2);
    ManualInstance m;
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    const std::string at_a = "127.0.0.1:" + std::to_string(a.sock.local_port());
    const std::string at_b = "127.0.0.1:" + std::to_string(b.sock.local_port());
    // Both fake senders are subscribed. Every packet comes from one socket, so only the UUID ids 1
    // and 2 tie the audio to a and b.
    m.inst.set_dests({{"127.0.0.1", a.sock.local_port()}, {"127.0.0.1", b.sock.local_port()}});

    ks::UdpSocket tx;
    ASSERT_TRUE(tx.open(0, false));
    uint32_t seq = 0;
    struct Case {
        std::vector<uint8_t> sending;  // the senders whose audio arrives
        uint8_t state;
        std::string silent;  // the sender reported as silent, and the peer named
    };
    // Each case sends one packet per listed id every 10 ms until state and silent sender match.
    // With only id 1 sending, the result is state 1 with b silent and named as peer. With both
    // sending, it is state 2 with nobody silent. With neither sending, a is named.
    for (const Case& c : {Case{{1}, 1, at_b}, Case{{1, 2}, 2, ""}, Case{{}, 1, at_a}}) {
        ks::HubStatusSnapshot s;
        const bool reached = ks::test::wait_until([&] {
            for (uint8_t id : c.sending) {
                auto d = ks::test::audio_packet(id, seq, 2, 48000, 2);
                tx.send_to(m.audio_addr(), d.data(), d.size());
            }
            ++seq;
            s = m.inst.status_snapshot();
            std::this_thread::sleep_for(10ms);  // the pace of a sender's packets
            return s.state == c.state && m.inst.silent_sender() == c.silent;
        });
        EXPECT_TRUE(reached) << c.sending.size() << " sending: state " << int(s.state) << ", silent "
                             << m.inst.silent_sender();
        if (c.state == 1) EXPECT_EQ(s.current_peer_ip + ":" + std::to_string(s.current_peer_port), c.silent);
        else EXPECT_EQ(s.current_peer_port, a.sock.local_port());
    }
}

// Two senders on one host: the answers to the instance's subscriptions say which source streams
// from which control port, so each source plays only where the assignment places its sender.
TEST(ReceiverInstance, SubscribeAnswersTellWhichSourceEachAddressStreams) {
    FakeSender a(48000, 2, 1), b(48000, 2, 2);
    ManualInstance m;
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    ks::KSHubAssignmentBody body;
    body.target = m.inst.uuid;
    body.enabled = true;
    // Entries name b with (2, 1) and a with (0, 0); the placements awaited below show that these
    // become {1, 0} for b, a tap of its channel 1 to output 0, and {-1, -1}, the whole sender, for
    // a.
    body.entries = {{"127.0.0.1", b.sock.local_port(), 2, 1}, {"127.0.0.1", a.sock.local_port(), 0, 0}};
    const auto datagram = ks::encode_hub_assignment(body);
    ks::KSPacketHeader h;
    ASSERT_TRUE(ks::read_packet_header(datagram.data(), datagram.size(), h));
    // The assignment goes straight to the hub client, header parsed first and the payload taken
    // after kPacketHeaderSize bytes, so no hub is needed.
    ASSERT_TRUE(m.inst.client.feed_packet(h, datagram.data() + ks::kPacketHeaderSize, h.payload_len));

    ks::UdpSocket tx;
    ASSERT_TRUE(tx.open(0, false));
    uint32_t seq = 0;
    ks::KSPackedUuid ua{}, ub{};
    ua[15] = 1;
    ub[15] = 2;
    const std::vector<ks::Source::Placement> whole{{-1, -1}}, tap{{1, 0}};
    // Audio is taken once the applier has subscribed to both; the answers come with it.
    ASSERT_TRUE(ks::test::wait_until([&] {
        for (uint8_t id : {1, 2}) {
            auto d = ks::test::audio_packet(id, seq, 2, 48000, 2);
            tx.send_to(m.audio_addr(), d.data(), d.size());
        }
        ++seq;
        // Each poll sends one packet per source, so both sources exist, and the wait ends once
        // each holds the placements for its own sender.
        return m.inst.mix().control().placements_of(ua) == whole && m.inst.mix().control().placements_of(ub) == tap;
    })) << "a: " << m.inst.mix().control().placements_of(ua).size()
        << ", b: " << m.inst.mix().control().placements_of(ub).size();
}

// A muted sender sends only a header, once a second: that is audio arriving, and the receiver says
// nothing is missing until one is overdue.
TEST(ReceiverInstance, AMutedSendersKeepAliveCountsAsArriving) {
    ks::ReceiverInstance inst;
    // The instance is never started: its UDP state is wired by hand to its mix control, its stats
    // and a subscription set that admits loopback.
    ks::UDPState& udp = inst.udp();
    ks::SubscribedSenders senders;
    senders.set({htonl(INADDR_LOOPBACK)});
    udp.mix = &inst.mix().control();
    udp.stats = &inst.stats;
    udp.senders = &senders;
    udp.mix_rate = 48000;
    inst.set_dests({{"127.0.0.1", 4464}});
    const int64_t t0 = ks::steady_now_ns();
    constexpr int64_t ms = 1'000'000;
    uint32_t seq = 0;
    for (int64_t at : {0 * ms, 1010 * ms, 2020 * ms}) {  // a keep-alive each second, late by a block
        auto header = ks::test::audio_packet(1, seq++, 2, 48000, 0);
        // The first packet creates the source and the later ones are plain accepts; their
        // timestamps are what silent_sender measures from.
        ASSERT_EQ(ks::accept_audio_datagram(udp, header.data(), header.size(), htonl(INADDR_LOOPBACK), 50, t0 + at),
                  seq == 1 ? ks::AudioDatagramResult::new_source : ks::AudioDatagramResult::accepted);
    }
    struct Case {
        int64_t at;
        std::string silent;
    };
    // The last keep-alive is at 2020 ms. 1280 ms later (3300) nothing is reported yet, and 1580 ms
    // later (3600) the subscribed address is named as silent, so the allowance lies between the
    // two.
    for (const Case& c : {Case{2020 * ms, ""}, Case{3030 * ms, ""}, Case{3300 * ms, ""}, Case{3600 * ms, "127.0.0.1:4464"}})
        EXPECT_EQ(inst.silent_sender(t0 + c.at), c.silent) << c.at / ms << " ms";
}

TEST(ReceiverInstance, DestinationsKeepOnlyUsableAddresses) {
    ks::ReceiverInstance inst;
    // An empty host, a zero port and a name that is not a numeric address are each dropped,
    // leaving no destination, state 0 and no peer.
    inst.set_dests({{"", 4464}, {"10.0.0.1", 0}, {"sender.local", 4464}});
    EXPECT_TRUE(inst.dests().empty());
    EXPECT_EQ(inst.status_snapshot().state, 0);
    EXPECT_EQ(inst.status_snapshot().current_peer_ip, "");
    // Identical entries are both kept, and the reported peer port comes from them.
    inst.set_dests({{"127.0.0.2", 5000}, {"127.0.0.2", 5000}});
    ASSERT_EQ(inst.dests().size(), 2u);  // duplicates stay
    EXPECT_EQ(inst.status_snapshot().current_peer_port, 5000);
}

TEST(ReceiverInstance, SourceStatesInTheSourcesReport) {
    ks::ReceiverInstance inst;
    ks::SubscribedSenders senders;
    senders.set({htonl(INADDR_LOOPBACK)});
    ks::UDPState& udp = inst.udp();
    udp.mix = &inst.mix().control();
    udp.stats = &inst.stats;
    udp.senders = &senders;
    udp.mix_rate = 48000;
    const int64_t now = ks::steady_now_ns();
    // Ten sources from loopback: id 2 runs at 44100 against a 48000 mix, and ids 2 and 4 are
    // stamped 2.5 s in the past.
    for (uint8_t id = 1; id <= 10; ++id) {
        uint32_t rate = id == 2 ? 44100 : 48000;
        auto d = ks::test::audio_packet(id, 0, 2, rate, 2);
        ks::accept_audio_datagram(udp, d.data(), d.size(), htonl(INADDR_LOOPBACK), 50,
                                  id == 4 || id == 2 ? now - 2'500'000'000 : now);
    }
    // The report lists sources in id order (list[1] is id 2, list[7] is id 8), and the gain set on
    // the first entry of udp.sources must show in list[0].
    inst.mix().control().find(udp.sources.begin()->first)->gain = 0x2000;
    auto list = inst.sources_snapshot();
    ASSERT_EQ(list.size(), 8u);  // the ninth and later are not reported
    EXPECT_EQ(list[0].state, 0);
    EXPECT_EQ(list[0].gain, 0x2000);
    // Id 2 is both old and off-rate, so the rate state 3 outranks the age.
    EXPECT_EQ(list[1].state, 3);  // rate note, however old
    EXPECT_EQ(list[3].state, 2);  // 2.5 s old
    EXPECT_EQ(list[7].source_uuid[15], 8);
}

TEST(ReceiverInstance, ReportsToTheHubWithItsAudioPortDeviceSourcesAndOutputs) {
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    ManualInstance m(hub.address());
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    // Reports are awaited in turn: sources, then a register carrying the folder browser's port (an
    // earlier one may lack it), then devices, channels and status.
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_SOURCES, 1));
    // The folder browser starts after the reporter: a later register carries its port.
    ASSERT_TRUE(hub.wait_until([&](const std::vector<ks::test::FakeHub::Report>&) {
        auto r = hub.last_register(m.inst.uuid);
        return r && r->fs_port != 0;
    }));
    auto reg = hub.last_register(m.inst.uuid);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->role, 1);
    EXPECT_EQ(reg->node_port, m.inst.audio_port());
    EXPECT_EQ(reg->name, "host / Null Output");
    EXPECT_EQ(m.inst.fs_port(), reg->fs_port);
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_DEVICES, 1));
    auto dev = hub.last_devices(m.inst.uuid);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->entries.size(), 1u);
    EXPECT_EQ(dev->entries[0].name, "Null Output");
    EXPECT_EQ(dev->entries[0].channels, 2);
    EXPECT_EQ(dev->selected, 0);
    // Its outputs, one per channel of its mix, so that taps can name one.
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_CHANNELS, 1));
    auto channels = hub.last_channels(m.inst.uuid);
    ASSERT_TRUE(channels);
    EXPECT_TRUE(channels->inputs.empty());
    // One output per mix channel, indexed 0 and 1, each reporting level 0 while no audio plays.
    ASSERT_EQ(channels->outputs.size(), 2u);
    for (uint16_t i = 0; i < 2; ++i) {
        EXPECT_EQ(channels->outputs[i].index, i);
        EXPECT_EQ(channels->outputs[i].level, 0);
    }
    auto status = hub.last_status(m.inst.uuid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->sample_rate, 48000u);
    EXPECT_EQ(status->channels, 2);
}

// Everything arrives from the hub: the assignment makes the instance subscribe (and take audio from
// that sender only), an effect chain halves what it plays, controls set the master gain, and a
// record command records the mix until the instance ends.
TEST(ReceiverInstance, PlaysAndRecordsWhatTheHubPushes) {
    ks::test::TempDir dir;
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    // This sender has id 0, so its answers name no UUID, while the audio is sent with id 3, which
    // the effects body also names.
    FakeSender sender(48000, 2);
    ManualInstance m(hub.address());
    m.inst.record_roots = ks::RecordRoots::open({dir.path()}, nullptr);
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_REGISTER, 1));
    const std::string me = m.inst.uuid;

    ks::KSHubAssignmentBody assign;
    assign.target = me;
    assign.enabled = true;
    assign.entries = {{"127.0.0.1", sender.sock.local_port(), 0, 0}};
    // Pushing the assignment must make the instance SUBSCRIBE to the sender and report it as the
    // current peer.
    ASSERT_TRUE(hub.push(ks::encode_hub_assignment(assign), me));
    ASSERT_TRUE(ks::test::wait_until([&] { return sender.subscribes.load() >= 1; }));
    EXPECT_EQ(m.inst.status_snapshot().current_peer_port, sender.sock.local_port());

    ks::UdpSocket tx;
    ASSERT_TRUE(tx.open(0, false));
    uint32_t seq = 0;
    // Sends 160 stereo frames of one value and waits until the ring holds them, so the next tick
    // of 160 plays exactly this block.
    auto send_block = [&](float left, float right) {
        std::vector<float> samples;
        for (int f = 0; f < 160; ++f) {
            samples.push_back(left);
            samples.push_back(right);
        }
        auto d = ks::test::audio_packet_with(3, seq++, 2, 48000, samples);
        ASSERT_TRUE(tx.send_to(m.audio_addr(), d.data(), d.size()));
        ASSERT_TRUE(ks::test::wait_until([&] { return m.ring_fill(3) >= 160u * 8; }));
    };
    send_block(0.5f, -0.5f);
    EXPECT_EQ(m.device->tick(160)[0], 0.5f);

    ks::KSPackedUuid sender_uuid{};
    sender_uuid[15] = 3;
    ks::KSHubEffectsBody fx;
    fx.target = me;
    fx.sender = sender_uuid;
    // -6.0206 dB is 20 x log10(0.5), a halving, so 0.5 comes out as 0.25.
    fx.json = R"([{"node_id":"half","type":"gain","gain_db":-6.0206}])";
    ASSERT_TRUE(hub.push(ks::encode_hub_effects(fx), me));
    // Waiting for the chain before sending ensures the next block passes through it.
    ASSERT_TRUE(ks::test::wait_until([&] { return m.inst.mix().control().chain_of(sender_uuid, 0) != nullptr; }));
    send_block(0.5f, -0.5f);
    EXPECT_NEAR(m.device->tick(160)[0], 0.25f, 1e-4f);

    ks::KSHubControlBody gain;
    gain.target = me;
    gain.op = static_cast<uint8_t>(ks::KSHubControlOp::SET_GAIN);
    // 0xFFFF is beyond the gain range; the master gain is expected to settle at 0x7FFF.
    gain.value = 0xFFFF;
    ASSERT_TRUE(hub.push(ks::encode_hub_control(gain), me));
    ASSERT_TRUE(ks::test::wait_until([&] { return m.inst.master_gain.load() == 0x7FFF; }));

    const std::string path = dir.file("take/mix.wav");
    ks::KSHubRecordBody rec;
    rec.target = me;
    // Op 1 with a path and a session in JSON starts recording the mix, recorders().recording(-1),
    // into the folder of that path.
    rec.op = 1;
    rec.json = nlohmann::json{{"path", path}, {"session", "take"}}.dump();
    ASSERT_TRUE(hub.push(ks::encode_hub_record(rec), me));
    ASSERT_TRUE(ks::test::wait_until([&] { return m.inst.mix().recorders().recording(-1); }));
    EXPECT_EQ(m.inst.mix().recording_folder(), dir.file("take"));
    send_block(0.5f, -0.5f);
    m.device->tick(160);

    // Audio from an address nobody subscribed to is refused.
    ks::UdpSocket stranger;
    ASSERT_TRUE(stranger.open_on("127.0.0.2", 0, false));
    auto foreign = ks::test::audio_packet(4, 0, 2, 48000, 8);
    ASSERT_TRUE(stranger.send_to(m.audio_addr(), foreign.data(), foreign.size()));
    ASSERT_TRUE(ks::test::wait_until([&] { return m.inst.stats.packets_refused.load() == 1; }));

    m.running = false;
    m.inst.join();  // ends the recording
    EXPECT_FALSE(m.inst.mix().recorders().recording(-1));
    // The finished recording leaves a JSON file beside the path it was given.
    EXPECT_TRUE(ks::test::file_exists(path + ".json"));
}

TEST(ReceiverInstance, FailedOpenIsReported) {
    std::atomic<bool> running{true};
    ks::ReceiverInstance inst;
    // The default VirtualPlayback is given a virtual id it fails to open: start returns false with
    // last_error set, started stays false, and join is still called after running is cleared.
    inst.device = {"Nowhere", "virtual:nowhere", 2, 48000, false, false};
    inst.playback_factory = [] { return std::unique_ptr<ks::AudioPlayback>(new ks::VirtualPlayback()); };
    EXPECT_FALSE(inst.start(&running));
    EXPECT_EQ(inst.last_error, "failed to open output device");
    EXPECT_FALSE(inst.started.load());
    running = false;
    inst.join();
}

}  // namespace

namespace {

// Reads "/stream.aac" from the instance's stream port on a thread of its own.
struct StreamReader {
    int fd = -1;
    std::thread thread;
    std::mutex mu;
    std::string data;
    std::atomic<bool> stop{false};

    // A 200 ms receive timeout makes recv return regularly so the loop can see stop; if connect
    // fails no thread starts, which the destructor's joinable check covers.
    explicit StreamReader(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        ks::make_ipv4_address("127.0.0.1", port, a);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string req = "GET /stream.aac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        thread = std::thread([this] {
            char buf[4096];
            while (!stop) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // 0 means the server closed the connection; a timeout returns -1 and the loop just
                // goes round again.
                if (n == 0) return;
                if (n > 0) {
                    // data is shared with snapshot, so both sides take mu.
                    std::lock_guard<std::mutex> lock(mu);
                    data.append(buf, static_cast<size_t>(n));
                }
            }
        });
    }
    ~StreamReader() {
        stop = true;
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
    std::string snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return data;
    }
};

}  // namespace

// The mix goes out as AAC on the audio port + 1000: a 1 kHz tone at half scale decodes back as one.
TEST(ReceiverInstance, MixIsStreamedAsAac) {
    ManualInstance m;
    ASSERT_TRUE(m.inst.start(&m.running)) << m.inst.last_error;
    // Skipped when the instance has no AAC port or there is no ffmpeg binary to decode the stream
    // with.
    if (m.inst.aac_port() == 0) GTEST_SKIP() << "FFmpeg libraries not available";
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg to decode with";
    EXPECT_EQ(m.inst.aac_port(), static_cast<uint16_t>(m.inst.audio_port() + 1000));

    StreamReader reader(m.inst.aac_port());
    m.inst.set_dests({{"127.0.0.1", 9}});
    ks::UdpSocket tx;
    ASSERT_TRUE(tx.open(0, false));
    const double kTwoPi = 6.283185307179586;
    uint32_t seq = 0;
    // The body is dechunked before counting, so only stream payload counts toward the 24000 bytes.
    auto has_enough = [&] { return ks::test::dechunk_http_body(reader.snapshot()).size() > 24000; };  // about 1.5 s at 128 kbit/s
    // Each block is 160 frames of a continuous 1 kHz sine at 0.5 on both channels, its phase taken
    // from seq so that blocks join. A block is sent, awaited in the ring and ticked, until enough
    // stream has come or 3000 blocks have passed.
    for (int block = 0; block < 3000 && !has_enough(); ++block) {
        std::vector<float> samples;
        for (int f = 0; f < 160; ++f) {
            const float v = static_cast<float>(0.5 * std::sin(kTwoPi * 1000.0 * (seq * 160 + f) / 48000.0));
            samples.push_back(v);
            samples.push_back(v);
        }
        auto d = ks::test::audio_packet_with(7, seq++, 2, 48000, samples);
        ASSERT_TRUE(tx.send_to(m.audio_addr(), d.data(), d.size()));
        ASSERT_TRUE(ks::test::wait_until([&] { return m.ring_fill(7) >= 160u * 8; }, std::chrono::seconds(5)))
            << "block " << block << " fill " << m.ring_fill(7);
        m.device->tick(160);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the encoder thread keep up
    }
    ASSERT_TRUE(ks::test::wait_until(has_enough)) << "stream bytes: " << reader.snapshot().size();

    const std::vector<float> pcm =
        ks::test::decode_aac(ks::test::dechunk_http_body(reader.snapshot()), 48000, 2);
    ASSERT_GT(pcm.size(), 48000u);
    // Only the left channel is measured: its decoded peak must be within 0.06 of 0.5 and its
    // frequency within 20 Hz of 1000.
    const ks::test::ToneMeasure left = ks::test::measure_tone(pcm, 2, 0, 48000, 4800);
    EXPECT_NEAR(left.peak, 0.5f, 0.06f);
    EXPECT_NEAR(left.frequency, 1000.0, 20.0);
}
