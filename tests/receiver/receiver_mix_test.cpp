// The mix side of a receiver instance: hub controls, effect chains, recordings, and chains and
// sources changing while the render thread runs.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_format.h"
#include "common/wire/applied_digest.h"
#include "common/wire/hub_messages.h"
#include "common/base/clock.h"
#include "receiver/receiver_mix.h"
#include "tests/receiver/audio_packets.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kUuid = "11111111-2222-4333-8444-555555555555";
const float kHalfDb = 20.0f * std::log10(0.5f);

ks::KSPackedUuid packed(uint8_t id) {
    ks::KSPackedUuid u{};
    u[15] = id;
    return u;
}

// The body of a whole datagram, as the reporter hands it on.
struct Body {
    std::vector<uint8_t> datagram;
    explicit Body(std::vector<uint8_t> d) : datagram(std::move(d)) {}
    const uint8_t* data() const { return datagram.data() + ks::kPacketHeaderSize; }
    size_t size() const { return datagram.size() - ks::kPacketHeaderSize; }
};

Body control(uint8_t op, uint16_t value, uint8_t source = 0, const std::string& target = kUuid) {
    ks::KSHubControlBody b;
    b.target = target;
    b.op = op;
    b.value = value;
    if (source) b.source = packed(source);
    return Body(ks::encode_hub_control(b));
}

Body effects(uint8_t sender, const std::string& json, uint16_t channel = 0, uint16_t out = 0) {
    ks::KSHubEffectsBody b;
    b.target = kUuid;
    b.sender = packed(sender);
    b.channel = channel;
    b.out_channel = out;
    b.json = json;
    return Body(ks::encode_hub_effects(b));
}

Body record(uint8_t op, bool fx_tap, const nlohmann::json& doc, uint16_t out = 0, uint8_t source = 0) {
    ks::KSHubRecordBody b;
    b.target = kUuid;
    b.op = op;
    b.fx_tap = fx_tap ? 1 : 0;
    b.out_channel = out;
    if (source) b.source = packed(source);
    b.json = doc.is_null() ? "" : doc.dump();
    return Body(ks::encode_hub_record(b));
}

std::string gain_chain(float db, const std::string& id = "g") {
    return R"([{"node_id":")" + id + R"(","type":"gain","gain_db":)" + std::to_string(db) + "}]";
}

struct Fixture {
    ks::StreamStats stats;
    std::atomic<uint16_t> master_gain{0x4000};
    std::atomic<bool> master_muted{false};
    ks::ReceiverMix mix{stats, master_gain, master_muted};

    explicit Fixture(uint8_t channels = 2) { mix.configure(48000, channels); }

    std::shared_ptr<ks::Source> add(uint8_t id, uint8_t channels = 2) {
        auto s = std::make_shared<ks::Source>(packed(id), channels, 48000, 0, 48000);
        EXPECT_TRUE(mix.control().add_source(s));
        return s;
    }
    static void push(ks::Source& s, const std::vector<float>& samples) {
        s.ring->write(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<uint32_t>(samples.size() * 4));
    }
    std::vector<float> render(uint32_t frames) {
        std::vector<float> out(static_cast<size_t>(frames) * mix.mix_channels());
        mix.render(out.data(), frames);
        return out;
    }
};

std::vector<float> constant_block(uint32_t frames, float left, float right) {
    std::vector<float> v;
    for (uint32_t f = 0; f < frames; ++f) {
        v.push_back(left);
        v.push_back(right);
    }
    return v;
}

TEST(ReceiverMix, ControlsAreClampedAndAddressed) {
    Fixture fx;
    auto src = fx.add(5);
    struct Case {
        const char* what;
        Body body;
        bool applied;
    } cases[] = {
        {"master mute", control(2, 1), true},
        {"master gain above the maximum", control(3, 0x8000), true},
        {"source gain 0xffff", control(4, 0xFFFF, 5), true},
        {"source mute", control(5, 3, 5), true},
        {"source pan 0xffff kept", control(6, 0xFFFF, 5), true},
        {"select device does nothing", control(1, 0), false},
        {"unknown operation", control(7, 1), false},
        {"a sender that does not send yet: kept for it", control(4, 0x1000, 9), true},
        {"empty target", control(2, 0, 0, ""), false},
        {"another receiver", control(2, 0, 0, "22222222-2222-4333-8444-555555555555"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(fx.mix.apply_control(kUuid, c.body.data(), c.body.size()), c.applied) << c.what;
    EXPECT_TRUE(fx.master_muted.load());
    EXPECT_EQ(fx.master_gain.load(), 0x7FFF);
    EXPECT_EQ(src->gain.load(), 0x7FFF);
    EXPECT_TRUE(src->muted.load());
    EXPECT_EQ(src->pan.load(), 0xFFFF);

    Body short_body = control(2, 0);
    EXPECT_FALSE(fx.mix.apply_control(kUuid, short_body.data(), 55));
    EXPECT_TRUE(fx.master_muted.load());
}

Body levels(const ks::KSLevels& l, const std::string& target = kUuid) {
    return Body(ks::encode_hub_levels({target, l}));
}

// Every level at once (HUB_LEVELS): those listed as listed, every other one, of a sender that sends
// or of one that does not, back to its default; and what the mix says it applies is just that.
TEST(ReceiverMix, AllLevelsAtOnceSetThoseListedAndTheRestBackToDefault) {
    Fixture fx;
    auto one = fx.add(1);
    auto two = fx.add(2);
    for (const Body& b : {control(4, 0x2000, 1), control(5, 1, 2), control(6, 0x9000, 9), control(3, 0x3000), control(2, 1)})
        ASSERT_TRUE(fx.mix.apply_control(kUuid, b.data(), b.size()));
    ks::KSLevels held;
    held.own = {0x5000, ks::kCentrePan, false};
    held.sources[packed(2)] = {0x1000, 0x7000, false};
    held.sources[packed(3)] = {0x4000, ks::kCentrePan, true};  // a sender that does not send yet

    Body elsewhere = levels(held, "22222222-2222-4333-8444-555555555555");
    EXPECT_FALSE(fx.mix.apply_levels(kUuid, elsewhere.data(), elsewhere.size()));
    EXPECT_EQ(one->gain.load(), 0x2000) << "another receiver's levels change nothing";
    Body all = levels(held);
    ASSERT_TRUE(fx.mix.apply_levels(kUuid, all.data(), all.size()));
    EXPECT_EQ(fx.master_gain.load(), 0x5000);
    EXPECT_FALSE(fx.master_muted.load());
    EXPECT_EQ(one->gain.load(), 0x4000);
    EXPECT_EQ(two->gain.load(), 0x1000);
    EXPECT_EQ(two->pan.load(), 0x7000);
    EXPECT_FALSE(two->muted.load());
    EXPECT_EQ(fx.mix.applied_levels(), held) << "sender 9's pan is back at its default, sender 3's mute kept for it";
    auto three = fx.add(3);
    EXPECT_TRUE(three->muted.load()) << "a sender that starts later gets what the hub set for it";
    EXPECT_EQ(ks::levels_digest(fx.mix.applied_levels()), ks::levels_digest(held));
}

// The console's mute key is the operator's at the machine: what the mix says a hub set is the
// hub's last mute, so a hub that holds none does not take it back.
TEST(ReceiverMix, TheConsolesMuteIsNotWhatAHubSet) {
    Fixture fx;
    Body unmute = control(2, 0);
    ASSERT_TRUE(fx.mix.apply_control(kUuid, unmute.data(), unmute.size()));
    fx.master_muted.store(true);  // 'm' on the console
    EXPECT_FALSE(fx.mix.applied_levels().own.muted);
    Body mute = control(2, 1);
    ASSERT_TRUE(fx.mix.apply_control(kUuid, mute.data(), mute.size()));
    EXPECT_TRUE(fx.mix.applied_levels().own.muted);
    ks::KSLevels none;
    Body all = levels(none);
    ASSERT_TRUE(fx.mix.apply_levels(kUuid, all.data(), all.size()));
    EXPECT_FALSE(fx.master_muted.load());
    EXPECT_FALSE(fx.mix.applied_levels().own.muted);
}

// The chains a hub holds (HUB_CHAIN_KEYS): every other is dropped; what the mix says it applies is
// each chain's placement and the hash of its text; a chain sent again as it runs is left running.
TEST(ReceiverMix, ChainKeysDropEveryChainNotListed) {
    Fixture fx;
    fx.add(1);
    const std::string comp = R"([{"node_id":"c","type":"compressor","threshold_db":-20}])";
    struct Placed {
        uint8_t sender;
        uint16_t channel, out;
    } placed[] = {{1, 0, 0}, {1, 3, 0}, {2, 0, 2}};
    for (const Placed& p : placed) {
        Body b = effects(p.sender, comp, p.channel, p.out);
        ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, b.data(), b.size()));
    }
    std::map<ks::KSChainSlot, uint64_t> expected;
    for (const Placed& p : placed) expected[{packed(p.sender), p.channel, p.out}] = ks::chain_text_hash(comp);
    EXPECT_EQ(fx.mix.applied_chains(), expected);

    const auto running = fx.mix.control().chain_of(packed(1), 0);
    Body again = effects(1, comp);
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, again.data(), again.size()));
    EXPECT_EQ(fx.mix.control().chain_of(packed(1), 0), running) << "the same chain sent again is not built again";

    Body keys = Body(ks::encode_hub_chain_keys({kUuid, {{packed(1), 0, 0}}}));
    ASSERT_TRUE(fx.mix.apply_chain_keys(kUuid, keys.data(), keys.size()));
    EXPECT_EQ(fx.mix.control().chain_of(packed(1), 0), running);
    EXPECT_EQ(fx.mix.control().chain_of(packed(1), ks::placement_key(2, -1)), nullptr);
    EXPECT_EQ(fx.mix.control().chain_of(packed(2), ks::placement_key(-1, 1)), nullptr);
    EXPECT_EQ(fx.mix.applied_chains(), (std::map<ks::KSChainSlot, uint64_t>{{{packed(1), 0, 0}, ks::chain_text_hash(comp)}}));
    Body none = Body(ks::encode_hub_chain_keys({kUuid, {}}));
    ASSERT_TRUE(fx.mix.apply_chain_keys(kUuid, none.data(), none.size()));
    EXPECT_TRUE(fx.mix.applied_chains().empty());
    EXPECT_EQ(ks::chains_digest(fx.mix.applied_chains()), ks::chains_digest({}));
}

// Audio as it arrives from the network, at the largest gains the hub can set: whatever finite
// samples a sender sends (the largest floats, several sources at once, through a chain), the mix
// and its meters stay finite.
TEST(ReceiverMix, LargestFiniteSamplesPlayFinite) {
    Fixture fx;
    ks::SubscribedSenders senders;
    senders.set({htonl(INADDR_LOOPBACK)});
    ks::UDPState udp;
    udp.mix = &fx.mix.control();
    udp.stats = &fx.stats;
    udp.senders = &senders;
    udp.mix_rate = 48000;
    fx.master_gain = 0x7FFF;
    for (uint8_t id : {1, 2, 3}) {
        const Body gain = control(4, 0x7FFF, id);
        ASSERT_TRUE(fx.mix.apply_control(kUuid, gain.data(), gain.size()));
    }
    const Body chain = effects(2, gain_chain(12.0f));
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, chain.data(), chain.size()));

    const float big = std::numeric_limits<float>::max();
    const std::vector<float> samples = constant_block(240, big, -big);
    const int64_t now = ks::steady_now_ns();
    for (uint32_t seq = 0; seq < 8; ++seq)
        for (uint8_t id : {1, 2, 3}) {
            std::vector<uint8_t> d = ks::test::audio_packet_with(id, seq, 2, 48000, samples);
            ks::accept_audio_datagram(udp, d.data(), d.size(), htonl(INADDR_LOOPBACK), 20, now);
        }
    for (int block = 0; block < 3; ++block) {
        const std::vector<float> out = fx.render(480);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "block " << block << " at " << i;
    }
    EXPECT_TRUE(std::isfinite(fx.stats.out_peak_l.load()) && std::isfinite(fx.stats.out_peak_r.load()));
    for (const auto& source : fx.mix.control().sources())
        EXPECT_TRUE(std::isfinite(source->level_l.load()) && std::isfinite(source->level_r.load()));
}

TEST(ReceiverMix, EffectChainsPerKeyChangeWhatIsPlayed) {
    Fixture fx;
    auto src = fx.add(1);
    auto apply = [&](const Body& b) { return fx.mix.apply_effect_chain(kUuid, b.data(), b.size()); };

    EXPECT_TRUE(apply(effects(9, gain_chain(kHalfDb)))) << "kept for a sender that does not send yet";
    ASSERT_TRUE(apply(effects(1, gain_chain(kHalfDb))));
    fx.push(*src, constant_block(64, 0.5f, -0.25f));
    auto out = fx.render(64);
    EXPECT_NEAR(out[0], 0.25f, 1e-6f);
    EXPECT_NEAR(out[1], -0.125f, 1e-6f);

    // A chain that does not parse, or a body that is cut, leaves the stored chain alone.
    EXPECT_FALSE(apply(effects(1, "{not json")));
    EXPECT_FALSE(apply(effects(1, R"([{"node_id":"c","type":"compressor","ratio":"high"}])")));
    EXPECT_FALSE(apply(effects(1, "42")));
    Body cut = effects(1, gain_chain(0));
    EXPECT_FALSE(fx.mix.apply_effect_chain(kUuid, cut.data(), cut.size() - 1));
    EXPECT_FALSE(fx.mix.apply_effect_chain(kUuid, cut.data(), 59));
    ASSERT_NE(fx.mix.control().chain_of(packed(1), 0), nullptr);
    EXPECT_NEAR(fx.mix.control().chain_of(packed(1), 0)->chain().nodes[0].gain.gain_db, kHalfDb, 1e-4f);

    // A chain for another key does not touch the main placement; "[]" removes a key's chain.
    ASSERT_TRUE(apply(effects(1, gain_chain(-40), 1, 3)));
    EXPECT_NE(fx.mix.control().chain_of(packed(1), (int64_t(1) << 32) | 3), nullptr);
    ASSERT_TRUE(apply(effects(1, "[]")));
    EXPECT_EQ(fx.mix.control().chain_of(packed(1), 0), nullptr);
    fx.push(*src, constant_block(64, 0.5f, -0.25f));
    out = fx.render(64);
    EXPECT_EQ(out[0], 0.5f);
}

TEST(ReceiverMix, ChainForATapAppliesWhereThatTapIsPlaced) {
    Fixture fx(4);
    auto src = fx.add(1);
    fx.mix.control().set_assignment({{{0, 4464}, {{1, 2}, {-1, -1}}}});
    Body b = effects(1, gain_chain(kHalfDb), 2, 3);  // channel 1 to output 2
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, b.data(), b.size()));
    fx.push(*src, constant_block(8, 0.5f, 0.25f));
    auto out = fx.render(8);
    EXPECT_FLOAT_EQ(out[0], 0.5f);    // the whole sender, dry
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    EXPECT_FLOAT_EQ(out[2], 0.125f);  // channel 1 at half
    EXPECT_FLOAT_EQ(out[3], 0.0f);
}

// Two senders, A (id 1) and B (id 2), and the assignment "A whole on the main mix, B's channel 1
// on output 0": each source plays only where the assignment places its own sender.
TEST(ReceiverMix, EachSourcePlaysOnlyThePlacementsOfItsSender) {
    const uint32_t host1 = 0x0500007f, host2 = 0x0600007f, host3 = 0x0700007f;
    const ks::Source::Placement whole{-1, -1}, b_tap{1, 0}, a_right{1, 1};
    struct Case {
        const char* what;
        uint32_t a_host, b_host;
        std::vector<ks::AssignedSender> assignment;
        std::vector<ks::SenderIdentity> identities;
        float left, right;
    } cases[] = {
        {"each address named by its sender's answer", host1, host1,
         {{{host1, 4464}, {whole}}, {{host1, 5000}, {b_tap}}},
         {{{host1, 4464}, packed(1)}, {{host1, 5000}, packed(2)}}, 0.5f + 0.0625f, 0.25f},
        {"before any answer, by host", host1, host2,
         {{{host1, 4464}, {whole}}, {{host2, 4464}, {b_tap}}}, {}, 0.5f + 0.0625f, 0.25f},
        {"one answer in: the other address stands for the other source of the host", host1, host1,
         {{{host1, 4464}, {whole}}, {{host1, 5000}, {b_tap}}}, {{{host1, 4464}, packed(1)}}, 0.5f + 0.0625f, 0.25f},
        {"a source no assigned sender names is not heard", host1, host3, {{{host1, 4464}, {whole}}}, {}, 0.5f, 0.25f},
        {"one sender placed twice", host1, host3, {{{host1, 4464}, {whole, a_right}}}, {}, 0.5f, 0.5f},
        {"an empty assignment plays every source whole", host1, host2, {}, {}, 0.625f, 0.3125f},
    };
    for (const Case& c : cases) {
        Fixture fx;
        auto make = [&](uint8_t id, uint32_t host) {
            auto s = std::make_shared<ks::Source>(packed(id), 2, 48000, 0, 48000);
            s->address = host;
            EXPECT_TRUE(fx.mix.control().add_source(s));
            return s;
        };
        auto a = make(1, c.a_host);
        auto b = make(2, c.b_host);
        fx.mix.control().set_assignment(c.assignment);
        fx.mix.control().set_identities(c.identities);
        fx.push(*a, constant_block(8, 0.5f, 0.25f));
        fx.push(*b, constant_block(8, 0.125f, 0.0625f));
        auto out = fx.render(8);
        EXPECT_FLOAT_EQ(out[0], c.left) << c.what;
        EXPECT_FLOAT_EQ(out[1], c.right) << c.what;
        EXPECT_EQ(b->ring->fill(), 0u) << c.what << ": drained whether heard or not";
    }
}

TEST(ReceiverMix, ResetRuleForResentChains) {
    Fixture fx;
    fx.add(1);
    auto apply = [&](const std::string& json) {
        Body b = effects(1, json);
        ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, b.data(), b.size()));
    };
    const std::string comp = R"([{"node_id":"c","type":"compressor","threshold_db":-20},)";
    apply(comp + R"({"node_id":"g","type":"gain","gain_db":0}])");
    const ks::ProcessorState* state = fx.mix.control().chain_of(packed(1), 0)->state_at(0);
    apply(comp + R"({"node_id":"g","type":"gain","gain_db":-3}])");
    EXPECT_EQ(fx.mix.control().chain_of(packed(1), 0)->state_at(0), state) << "a parameter change keeps the state";
    apply(comp + R"({"node_id":"g","type":"pan","pan":0.5}])");
    EXPECT_NE(fx.mix.control().chain_of(packed(1), 0)->state_at(0), state) << "a type change resets it";
    state = fx.mix.control().chain_of(packed(1), 0)->state_at(0);
    apply(comp + R"({"node_id":"g","type":"pan","pan":0.5},{"node_id":"h","type":"gain"}])");
    EXPECT_NE(fx.mix.control().chain_of(packed(1), 0)->state_at(0), state) << "a node more resets it";
}

ks::WavHeader read_wav(const std::string& path, std::vector<float>& samples) {
    const std::string bytes = ks::test::read_file(path);
    ks::WavHeader h;
    EXPECT_TRUE(ks::parse_wav_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), h)) << path;
    samples.resize(h.data_bytes / 4);
    if (!samples.empty() && h.data_offset + h.data_bytes <= bytes.size())
        std::memcpy(samples.data(), bytes.data() + h.data_offset, h.data_bytes);
    return h;
}

TEST(ReceiverMix, RecordCommandsRecordTheMixAndSingleChannels) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    auto src = fx.add(1);
    auto apply = [&](const Body& b) { fx.mix.apply_record(kUuid, b.data(), b.size()); };
    const std::string mix_path = dir.file("s/mix.wav");
    const std::string ch1_path = dir.file("s/ch1.wav");

    apply(record(1, false, {{"path", mix_path}, {"session", "s"}}));
    EXPECT_TRUE(fx.mix.recorders().recording(-1));
    EXPECT_EQ(fx.mix.recording_folder(), dir.file("s"));
    EXPECT_FALSE(fx.mix.start_mix_recording(dir.file("other.wav"), "", "", -1, 0)) << "the slot records already";
    apply(record(1, false, {{"path", ch1_path}, {"tap", "right"}}, 2));
    EXPECT_TRUE(fx.mix.recorders().recording(1));
    EXPECT_FALSE(fx.mix.start_mix_recording(dir.file("c32.wav"), "", "", 32, 0));
    EXPECT_TRUE(fx.mix.start_mix_recording(dir.file("c31.wav"), "", "", 31, 0));
    // What the hub's commands started is listed for the status as they named it.
    EXPECT_EQ(fx.mix.running_recordings(), (std::vector<ks::KSRecording>{{0, 0, 0, false, {}, mix_path, "s", "mix", ""},
                                                                           {0, 0, 2, false, {}, ch1_path, "", "right", ""}}));

    // Ignored: a start without a path, a stop other than operation 2, a stop of an idle channel.
    apply(record(1, false, {{"session", "s"}}, 4));
    EXPECT_FALSE(fx.mix.recorders().recording(3));
    apply(record(1, false, nullptr));
    apply(record(3, false, nullptr));
    apply(record(2, false, nullptr, 6));
    EXPECT_TRUE(fx.mix.recorders().recording(-1));

    fx.push(*src, constant_block(300, 0.5f, -0.25f));
    fx.render(300);
    apply(record(2, false, nullptr));
    apply(record(2, false, nullptr, 2));
    EXPECT_FALSE(fx.mix.recorders().recording(-1));
    EXPECT_FALSE(fx.mix.recorders().recording(1));
    EXPECT_TRUE(fx.mix.running_recordings().empty());
    fx.mix.stop_all_mix_recording();

    std::vector<float> mix, ch1, ch31;
    ks::WavHeader h = read_wav(mix_path, mix);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.sample_rate, 48000u);
    EXPECT_EQ(mix, constant_block(300, 0.5f, -0.25f));
    h = read_wav(ch1_path, ch1);
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(ch1, std::vector<float>(300, -0.25f));
    h = read_wav(dir.file("c31.wav"), ch31);
    EXPECT_TRUE(ch31.empty()) << "a channel the mix does not have gets no frames";
    const std::string sidecar = ks::test::read_file(mix_path + ".json");
    EXPECT_NE(sidecar.find("\"tap\": \"mix\""), std::string::npos) << sidecar;
    EXPECT_NE(ks::test::read_file(ch1_path + ".json").find("\"tap\": \"right\""), std::string::npos);
}

// The frames a recording's completed sidecar counts, or 0 while it is not complete.
uint64_t completed_frames(const std::string& wav) {
    const auto sidecar = nlohmann::json::parse(ks::test::read_file(wav + ".json"), nullptr, false);
    return sidecar.is_object() ? sidecar.value("total_frames", uint64_t{0}) : 0;
}

// A hub stops a take with one command per track, and the mix plays on while the node handles
// them: the channels of the mix, cut from one stream, end on one frame all the same, a moment
// after the first stop, and their files are completed without a stop of the node's own.
TEST(ReceiverMix, ChannelsStoppedOneAfterAnotherEndOnOneFrame) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    auto src = fx.add(1);
    auto apply = [&](const Body& b) { fx.mix.apply_record(kUuid, b.data(), b.size()); };
    const std::string left = dir.file("s/left.wav"), right = dir.file("s/right.wav");
    apply(record(1, false, {{"path", left}}, 1));
    apply(record(1, false, {{"path", right}}, 2));
    fx.push(*src, constant_block(300, 0.5f, -0.25f));
    fx.render(300);
    apply(record(2, false, nullptr, 1));
    fx.push(*src, constant_block(300, 0.5f, -0.25f));
    fx.render(300);  // played before the second stop comes
    apply(record(2, false, nullptr, 2));
    EXPECT_FALSE(fx.mix.recorders().recording(0));
    EXPECT_FALSE(fx.mix.recorders().recording(1));
    ASSERT_TRUE(ks::test::wait_until([&] {
        fx.render(300);  // the mix plays on, silent now, until the tracks' end
        return completed_frames(left) != 0 && completed_frames(right) != 0;
    }, std::chrono::seconds(30)));

    std::vector<float> l, r;
    read_wav(left, l);
    read_wav(right, r);
    EXPECT_EQ(l.size(), r.size()) << "the channels end " << static_cast<int64_t>(r.size() - l.size()) << " frames apart";
    ASSERT_GE(l.size(), 600u);
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 600), std::vector<float>(600, 0.5f));
    EXPECT_EQ(std::count(l.begin() + 600, l.end(), 0.0f), static_cast<ptrdiff_t>(l.size() - 600));
}

TEST(ReceiverMix, EffectTapRecordsOneNodesOutput) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    auto src = fx.add(1);
    Body chain = effects(1, R"([{"node_id":"half","type":"gain","gain_db":)" + std::to_string(kHalfDb) +
                                R"(},{"node_id":"mute","type":"gain","gain_db":-200}])");
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, chain.data(), chain.size()));
    auto apply = [&](const Body& b) { fx.mix.apply_record(kUuid, b.data(), b.size()); };
    const std::string tap_path = dir.file("fx/half.wav");

    apply(record(1, true, {{"path", tap_path}}, 0, 1));  // no node id: nothing
    EXPECT_FALSE(fx.mix.control().effect_recording(packed(1), "half"));
    apply(record(1, true, {{"path", tap_path}, {"node_id", "half"}, {"tap", ""}}, 0, 1));
    EXPECT_TRUE(fx.mix.control().effect_recording(packed(1), "half"));
    EXPECT_EQ(fx.mix.running_recordings(),
              (std::vector<ks::KSRecording>{{0, 0, 0, true, packed(1), tap_path, "", "fx", "half"}}));
    apply(record(1, true, {{"path", dir.file("again.wav")}, {"node_id", "half"}}, 0, 1));
    EXPECT_EQ(fx.mix.running_recordings().size(), 1u) << "the running recording goes on";
    EXPECT_FALSE(fx.mix.start_fx_recording(packed(1), 0, 3, "half", dir.file("again.wav"), "", "", 0));
    EXPECT_TRUE(fx.mix.start_fx_recording(packed(7), -1, -1, "half", dir.file("later.wav"), "", "", 0))
        << "records once that sender sends";

    fx.push(*src, constant_block(200, 0.5f, -0.25f));
    auto out = fx.render(200);
    EXPECT_NEAR(out[0], 0.0f, 1e-6f);  // the chain's end is silent; the tap sits before it
    apply(record(2, true, {{"node_id", "half"}}, 0, 1));
    EXPECT_FALSE(fx.mix.control().effect_recording(packed(1), "half"));
    EXPECT_TRUE(fx.mix.running_recordings().empty());

    std::vector<float> tap;
    ks::WavHeader h = read_wav(tap_path, tap);
    EXPECT_EQ(h.channels, 2);
    ASSERT_EQ(tap.size(), 400u);
    for (size_t i = 0; i < tap.size(); i += 2) {
        ASSERT_NEAR(tap[i], 0.25f, 1e-6f);
        ASSERT_NEAR(tap[i + 1], -0.125f, 1e-6f);
    }
    EXPECT_NE(ks::test::read_file(tap_path + ".json").find("\"tap\": \"fx\""), std::string::npos);
}

// One take at a time in each recorder (the whole mix, an output channel, an effect node): a start
// of another take there starts nothing and says why, the running take's start coming again changes
// nothing, and a stop that names another take's file leaves the running take alone.
TEST(ReceiverMix, ARecorderTakesOneTakeAndAStopEndsOnlyTheFileItNames) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    auto src = fx.add(1);
    Body chain = effects(1, R"([{"node_id":"half","type":"gain"}])");
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, chain.data(), chain.size()));
    auto apply = [&](const Body& b) { fx.mix.apply_record(kUuid, b.data(), b.size()); };
    struct Case {
        std::string name;
        bool fx_tap;
        uint16_t out;
        uint8_t source;
        nlohmann::json command;
    } cases[] = {
        {"mix", false, 0, 0, nlohmann::json::object()},
        {"out2", false, 2, 0, nlohmann::json::object()},
        {"fx", true, 0, 1, {{"node_id", "half"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = [&](uint8_t op, const std::string& take) {
            nlohmann::json doc = c.command;
            doc["path"] = dir.file(c.name + "/" + take + ".wav");
            doc["session"] = take;
            apply(record(op, c.fx_tap, doc, c.out, c.source));
        };
        command(1, "first");
        command(1, "second");
        command(1, "first");  // came again
        const auto running = fx.mix.running_recordings();
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].path, dir.file(c.name + "/first.wav"));
        EXPECT_FALSE(ks::test::file_exists(dir.file(c.name + "/second.wav")));
        const auto failures = fx.mix.record_failures();
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.front().path, dir.file(c.name + "/second.wav"));
        EXPECT_EQ(failures.front().reason, "busy: records the take \"first\" (first.wav)");
        EXPECT_TRUE(failures.size() < 2 || failures[1].path != dir.file(c.name + "/first.wav"))
            << "the running take's start again is no failure";

        command(2, "second");
        EXPECT_EQ(fx.mix.running_recordings().size(), 1u) << "a stop of another take's file";
        command(2, "first");
        EXPECT_TRUE(fx.mix.running_recordings().empty());
    }
}

// What the hub said about a sender is kept by its UUID: said before the sender sends, it applies
// at its first block; the sender's source expiring and coming back keeps its gain, its chain and
// the recording of a node's output, which goes on recording when the sender is back.
TEST(ReceiverMix, HubStateOutlivesAQuietSender) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    const std::string tap_path = dir.file("fx/half.wav");
    Body gain = control(4, 0x2000, 7);
    ASSERT_TRUE(fx.mix.apply_control(kUuid, gain.data(), gain.size()));
    Body chain = effects(7, gain_chain(kHalfDb, "half"));
    ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, chain.data(), chain.size()));
    Body start = record(1, true, {{"path", tap_path}, {"node_id", "half"}}, 0, 7);
    fx.mix.apply_record(kUuid, start.data(), start.size());
    ASSERT_TRUE(fx.mix.control().effect_recording(packed(7), "half"));

    for (int life = 0; life < 2; ++life) {
        auto src = fx.add(7);
        EXPECT_EQ(src->gain.load(), 0x2000) << life;
        fx.push(*src, constant_block(8, 0.5f, 0.25f));
        auto out = fx.render(8);
        EXPECT_NEAR(out[0], 0.125f, 1e-6f) << life;
        EXPECT_NEAR(out[1], 0.0625f, 1e-6f) << life;
        fx.mix.control().remove_source(src->uuid);  // silent beyond the expiry
        EXPECT_EQ(fx.render(8), std::vector<float>(16, 0.0f));
    }
    Body stop = record(2, true, {{"node_id", "half"}}, 0, 7);
    fx.mix.apply_record(kUuid, stop.data(), stop.size());
    std::vector<float> tap;
    read_wav(tap_path, tap);
    EXPECT_EQ(tap, constant_block(16, 0.25f, 0.125f)) << "both lives of the source, after the node";
}

// A sender's stream played block by block as a device plays it (one 10 ms block arrives before
// each block is rendered), with a 50 ms prefill: a backlog at the start, a stall that ends in a
// burst, and a mute each leave no more than prefill + one block buffered once the hold time has
// passed; a muted source is drained, so the first block after unmuting is live audio.
TEST(ReceiverMix, BufferedAudioIsHeldNearThePrefill) {
    Fixture fx;
    auto src = std::make_shared<ks::Source>(packed(1), 2, 48000, 50, 48000);
    ASSERT_TRUE(fx.mix.control().add_source(src));
    constexpr uint32_t kBlock = 480;
    const uint32_t held_at_most = (2400 + kBlock) * 8;
    uint64_t sent = 0;
    auto send = [&](uint32_t frames) {
        std::vector<float> v;
        for (uint64_t f = sent; f < sent + frames; ++f) {
            v.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 400 * static_cast<double>(f) / 48000)));
            v.push_back(0.25f);
        }
        fx.push(*src, v);
        sent += frames;
    };
    auto play = [&](int blocks, bool arriving = true) {
        std::vector<float> out;
        for (int b = 0; b < blocks; ++b) {
            if (arriving) send(kBlock);
            out = fx.render(kBlock);
        }
        return out;  // the last block
    };

    send(9600);  // 200 ms waiting before the device starts
    play(30);
    EXPECT_LE(src->ring->fill(), held_at_most) << "after a backlog";

    play(30, false);  // a stall of 300 ms, then all of it at once (more than the ring holds)
    send(14400);
    play(30);
    EXPECT_LE(src->ring->fill(), held_at_most) << "after a stall";

    Body mute = control(5, 1, 1), unmute = control(5, 0, 1);
    ASSERT_TRUE(fx.mix.apply_control(kUuid, mute.data(), mute.size()));
    EXPECT_EQ(play(50), std::vector<float>(kBlock * 2, 0.0f)) << "muted";
    ASSERT_TRUE(fx.mix.apply_control(kUuid, unmute.data(), unmute.size()));
    send(kBlock);
    EXPECT_LE(src->ring->fill(), held_at_most) << "on unmuting";
    const std::vector<float> live = fx.render(kBlock);
    EXPECT_FLOAT_EQ(live[1], 0.25f);
}

// The render thread plays while another thread swaps chains, adds and removes sources, changes
// placements and starts and stops an effect recording as fast as it can. Every chain it swaps in
// halves the signal in another way, so every rendered sample must be exactly half the input: a
// block rendered from a torn or freed plan would show. Sanitizer builds check the memory.
TEST(ReceiverMix, ChainsAndSourcesChangeWhileRendering) {
    ks::test::TempDir dir;
    Fixture fx;
    fx.mix.set_record_roots(ks::RecordRoots::open({dir.path()}, nullptr));
    auto src = fx.add(1);
    const std::string q = std::to_string(kHalfDb / 2);
    const std::string h = std::to_string(kHalfDb);
    const std::string quarter = std::to_string(20.0f * std::log10(0.25f));
    const std::vector<std::string> halves = {
        gain_chain(kHalfDb, "a"),
        R"([{"node_id":"a","type":"gain","gain_db":)" + q + R"(},{"node_id":"b","type":"gain","gain_db":)" + q + "}]",
        R"({"nodes":[{"node_id":"p","type":"gain","gain_db":)" + quarter + R"(},{"node_id":"r","type":"gain","gain_db":)" +
            quarter + R"(}],"edges":[{"from":"__sender__","to":"p"},{"from":"__sender__","to":"r"},)" +
            R"({"from":"p","to":"__receiver__"},{"from":"r","to":"__receiver__"}]})",
        R"([{"node_id":"x","type":"patch_point"},{"node_id":"a","type":"gain","gain_db":)" + h + "}]",
    };
    {
        Body first = effects(1, halves[0]);
        ASSERT_TRUE(fx.mix.apply_effect_chain(kUuid, first.data(), first.size()));
    }

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread changer([&] {
        for (int i = 0; i < 1500; ++i) {
            Body b = effects(1, halves[i % halves.size()]);
            EXPECT_TRUE(fx.mix.apply_effect_chain(kUuid, b.data(), b.size()));
            auto extra = std::make_shared<ks::Source>(packed(uint8_t(2 + i % 50)), 2, 48000, 50, 48000);
            if (fx.mix.control().add_source(extra) && i % 3 != 0) fx.mix.control().remove_source(extra->uuid);
            fx.mix.control().set_assignment(i % 2 ? std::vector<ks::AssignedSender>{{{0, 4464}, {{-1, -1}}}}
                                                  : std::vector<ks::AssignedSender>{});
            Body gain = control(4, 0x4000, uint8_t(2 + i % 50));
            fx.mix.apply_control(kUuid, gain.data(), gain.size());
            if (i % 100 == 0) {
                const std::string path = dir.file("tap" + std::to_string(i) + ".wav");
                fx.mix.start_fx_recording(packed(1), -1, -1, "a", path, "", "", 0);
            } else if (i % 100 == 50) {
                fx.mix.stop_fx_recording(packed(1), -1, -1, "a");
            }
            swaps.fetch_add(1);
        }
        done = true;
    });

    std::vector<float> in;
    for (int f = 0; f < 256; ++f) {
        in.push_back(0.5f * std::sin(0.05f * static_cast<float>(f)));
        in.push_back(0.25f);
    }
    size_t blocks = 0, glitches = 0;
    while (!done.load() || blocks < 200) {
        fx.push(*src, in);
        std::vector<float> out = fx.render(256);
        ++blocks;
        for (size_t i = 0; i < out.size(); ++i) {
            if (std::fabs(out[i] - in[i] * 0.5f) > 1e-5f) {
                ++glitches;
                break;
            }
        }
    }
    changer.join();
    EXPECT_EQ(glitches, 0u) << "of " << blocks << " blocks, " << swaps.load() << " swaps";
    fx.mix.control().reclaim();
    EXPECT_EQ(fx.mix.control().retired_pending(), 0u);
}

}  // namespace
