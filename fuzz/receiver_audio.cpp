// The receiver's AUDIO intake and the render of what it took: datagrams from the sender it
// subscribes to and from strangers, as they arrive and as a sender would frame them, between hub
// pushes that change what the render does (controls, effect chains, assignments) and blocks of the
// mix. Every block must be finite and stay in its buffer.
//
// The first byte picks the mix format; then steps, each a byte saying what comes:
//   0 datagram (two-byte length, bytes) from the subscribed sender, as it arrives
//   1 AUDIO framed as a sender does: sender, channels, rate, sequence, samples
//   2 datagram from an address the receiver does not subscribe to
//   3 render a block (two-byte frame count)
//   4 time passes (two bytes of milliseconds) and idle sources expire
//   5 HUB_CONTROL push, 6 HUB_EFFECTS push (chain JSON), 7 HUB_ASSIGNMENT push
#include <arpa/inet.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"
#include "common/wire/stream_messages.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_receiver.h"
#include "receiver/assignment_client.h"

namespace {

using ks::fuzz::FuzzInput;
using ks::fuzz::require;

const std::string kReceiver = "cccccccc-0000-4000-8000-000000000001";
const std::string kSenderIp = "127.0.0.2";
constexpr uint16_t kSenderPort = 4470;
constexpr uint32_t kMixRates[] = {48000, 44100, 96000, 22050};
// The shortest buffer a receiver keeps (its ring is then 100 ms), so that a new source costs little.
constexpr unsigned kPrefillMs = 20;
// What one input may render at most, so that an input costs about the same however it is built.
constexpr uint32_t kMaxFramesPerInput = 1 << 12;

ks::KSPackedUuid sender_uuid(uint8_t id) {
    ks::KSPackedUuid uuid{};
    uuid[15] = static_cast<uint8_t>(id % 4);  // a few senders, so that their packets meet
    return uuid;
}

uint32_t ipv4(const std::string& text) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

struct Receiver {
    ks::fuzz::FuzzMix parts;
    ks::ReceiverMix& mix = parts.mix;
    ks::StreamStats& stats = parts.stats;
    ks::SubscribedSenders senders;
    ks::UDPState udp;
    ks::HubAssignmentClient assignments;
    int64_t now_ns = 1'000'000'000'000;
    uint32_t rendered = 0;
    std::vector<float> out;

    explicit Receiver(uint8_t format) {
        mix.configure(kMixRates[format % 4], static_cast<uint8_t>(1 + (format >> 2) % 8));
        senders.set({ipv4(kSenderIp)});
        udp.mix = &mix.control();
        udp.stats = &stats;
        udp.senders = &senders;
        udp.mix_rate = mix.mix_rate();
        assignments.set_id(kReceiver);
    }

    void take(std::string_view datagram, uint32_t from) {
        std::vector<uint8_t> bytes(datagram.begin(), datagram.end());  // the intake cleans samples in place
        (void)ks::accept_audio_datagram(udp, bytes.data(), bytes.size(), from, kPrefillMs, now_ns);
    }

    void take_framed(FuzzInput& in) {
        const ks::KSPackedUuid uuid = sender_uuid(in.byte());
        const uint8_t channels = in.byte() % 9;
        const uint32_t rate = in.byte() % 2 == 0 ? 48000 : in.u32() % 200000;
        const uint32_t sequence = in.u16();
        const std::string_view samples = in.piece(ks::kMaxReceiveDatagram - ks::kPacketHeaderSize);
        const uint16_t frames = static_cast<uint16_t>(channels == 0 ? 0 : samples.size() / 4 / channels);
        const ks::KSPacketHeader h = ks::make_audio_header(channels, rate, sequence, frames, uuid);
        const std::vector<uint8_t> datagram =
            ks::build_message(h, reinterpret_cast<const uint8_t*>(samples.data()), samples.size());
        take(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()), ipv4(kSenderIp));
    }

    void render(uint32_t frames) {
        frames = std::min(frames, kMaxFramesPerInput - rendered);
        if (frames == 0) return;
        rendered += frames;
        // Exactly the block's size: a write beyond it is caught.
        out.assign(static_cast<size_t>(frames) * mix.mix_channels(), NAN);
        mix.render(out.data(), frames);
        float poison = 0.0f;  // stays 0 while every sample is finite; one comparison for the block
        for (float v : out) poison += v - v;
        require(poison == 0.0f);
        require(std::isfinite(stats.out_peak_l.load()) && std::isfinite(stats.out_peak_r.load()));
        for (const auto& source : mix.control().sources())
            require(std::isfinite(source->level_l.load()) && std::isfinite(source->level_r.load()));
    }

    void push(const std::vector<uint8_t>& datagram) {
        if (datagram.size() < ks::kPacketHeaderSize) return;  // not encoded: too large for a datagram
        const uint8_t* body = datagram.data() + ks::kPacketHeaderSize;
        const size_t len = datagram.size() - ks::kPacketHeaderSize;
        ks::KSPacketHeader h;
        require(ks::read_packet_header(datagram.data(), datagram.size(), h));
        switch (static_cast<ks::KSPacketType>(h.type)) {
            case ks::KSPacketType::HUB_CONTROL: mix.apply_control(kReceiver, body, len); break;
            case ks::KSPacketType::HUB_EFFECTS: mix.apply_effect_chain(kReceiver, body, len); break;
            default:
                // As the receiver's applier does with a new assignment.
                if (assignments.feed_packet(h, body, static_cast<unsigned>(len)))
                    mix.control().set_assignment(ks::plan_assignment(assignments.targets()).senders);
        }
    }

    void control(FuzzInput& in) {
        ks::KSHubControlBody c;
        c.target = kReceiver;
        c.op = in.byte() % 8;
        c.value = in.u16();
        c.source = sender_uuid(in.byte());
        push(ks::encode_hub_control(c));
    }

    void effects(FuzzInput& in) {
        ks::KSHubEffectsBody e;
        e.target = kReceiver;
        e.sender = sender_uuid(in.byte());
        e.channel = in.byte() % 4;
        e.out_channel = in.byte() % 4;
        e.json = std::string(in.piece(8192));
        push(ks::encode_hub_effects(e));
    }

    void assignment(FuzzInput& in) {
        ks::KSHubAssignmentBody a;
        a.target = kReceiver;
        a.enabled = in.byte() % 4 != 0;
        for (uint8_t n = in.byte() % 9; n > 0; --n) {
            const uint8_t pick = in.byte();
            a.entries.push_back({pick % 2 == 0 ? kSenderIp : "127.0.0.3", static_cast<uint16_t>(kSenderPort + pick % 3),
                                 static_cast<uint16_t>(in.byte() % 5), static_cast<uint16_t>(in.byte() % 5)});
        }
        push(ks::encode_hub_assignment(a));
        // The keep-alive's SUBSCRIBE_ACK names the sender at the first address.
        mix.control().set_identities({{{ipv4(kSenderIp), kSenderPort}, sender_uuid(in.byte())}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Receiver rx(in.byte());
    while (!in.empty()) {
        switch (in.byte() % 8) {
            case 0: rx.take(in.piece(ks::kMaxReceiveDatagram), ipv4(kSenderIp)); break;
            case 1: rx.take_framed(in); break;
            case 2: rx.take(in.piece(ks::kMaxReceiveDatagram), ipv4("127.0.0.3")); break;
            case 3: rx.render(in.u16() % 4096 + 1); break;
            case 4:
                rx.now_ns += int64_t{in.u16()} * 1'000'000;
                ks::expire_idle_sources(rx.udp, rx.now_ns);
                break;
            case 5: rx.control(in); break;
            case 6: rx.effects(in); break;
            case 7: rx.assignment(in); break;
        }
        rx.mix.control().reclaim();
    }
    rx.render(ks::kRenderChunkFrames + 1);  // what was taken last is played too
    return 0;
}
