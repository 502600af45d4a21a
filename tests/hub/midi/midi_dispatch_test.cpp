// MIDI control end to end through the hub's objects: virtual controllers play into the hub's MIDI
// input, the dispatcher pushes to a fake receiver that registered and reports over UDP like a real
// one, and the controllers get their LED feedback. Bindings and activations go in through the
// hub's routes, as the dashboard sets them up.
#include <gtest/gtest.h>

#include <tuple>

#include "common/wire/uuid_text.h"
#include "tests/hub/api/fixture/api_hub.h"
#include "tests/support/joined_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ks::KSHubControlOp;
using ks::KSPacketType;

constexpr const char* kRx = "11111111-2222-4333-8444-555555555555";

std::string target(const std::string& parameter) { return std::string("/receiver/") + kRx + "/" + parameter; }

struct MidiDispatch : ::testing::Test {
    MidiDispatch() {
        EXPECT_TRUE(hub.add_node(rx));
        hub.midi->plug("Desk");
    }

    void activate(const std::string& port) {
        EXPECT_EQ(hub.post("/api/midi/ports", R"({"port":")" + port + R"(","activated":true})").status, 200);
    }
    void bind(const nlohmann::json& binding) { EXPECT_EQ(hub.post("/api/midi/bindings", binding.dump()).status, 200); }

    // The receiver reports its state; returns once the hub's inventory shows it.
    void report(uint16_t gain, bool muted) {
        ks::KSHubStatusBody s;
        s.gain = gain;
        s.muted = muted;
        ASSERT_TRUE(rx.send_status(s));
        ASSERT_TRUE(hub.wait_for_record(kRx, [&](const ks::EndpointRecord& r) {
            return r.gain == gain && r.muted == muted;
        }));
    }

    // Plays one message on a controller and lets the dispatcher handle it.
    void play(const std::string& port, uint8_t status, uint8_t d1, uint8_t d2) {
        ASSERT_TRUE(hub.midi->inject(port, status, d1, d2));
        hub.midi_dispatcher.dispatch_pending();
    }

    // The controls the receiver has got, once `count` have arrived.
    std::vector<ks::KSHubControlBody> controls(size_t count) {
        EXPECT_TRUE(rx.wait_for(KSPacketType::HUB_CONTROL, count));
        std::vector<ks::KSHubControlBody> out;
        for (const auto& p : rx.pushes_of(KSPacketType::HUB_CONTROL)) {
            ks::KSHubControlBody c;
            EXPECT_TRUE(ks::parse_hub_control(p.body.data(), p.body.size(), c));
            out.push_back(c);
        }
        return out;
    }

    ks::test::ApiHub hub;
    ks::test::FakeNode rx{kRx, ks::KSRole::RECEIVER, "Stage"};
};

TEST_F(MidiDispatch, AFaderMovesTheGainOnlyOnceSoftTakeoverCatchesIt) {
    report(16384, false);  // unity
    activate("Desk");
    bind({{"port", "Desk"}, {"channel", 1}, {"type", "cc"}, {"number", 7}, {"target", target("gain")}});

    play("Desk", 0xB0, 7, 100);  // g = 1.575: far from unity, held
    play("Desk", 0xB0, 7, 127);  // moved further away: still held
    play("Desk", 0xB0, 7, 63);   // g = 0.992: crossed unity, taken over
    play("Desk", 0xB0, 7, 127);  // from now on every move counts
    auto got = controls(2);
    ASSERT_EQ(got.size(), 2u);  // the held moves sent nothing (they would have arrived first)
    EXPECT_EQ(got[0].op, static_cast<uint8_t>(KSHubControlOp::SET_GAIN));
    EXPECT_EQ(got[0].target, kRx);
    EXPECT_EQ(got[0].value, 16255);  // 2 x 63/127 x 16384 + 0.5, truncated
    EXPECT_EQ(got[1].value, 32767);
}

TEST_F(MidiDispatch, AFaderAtTheReceiversValuePicksUpAtOnceAndARangeScalesIt) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 7}, {"target", target("gain")}});
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 8}, {"target", target("gain")}, {"range", {-1, 3}}});
    play("Desk", 0xB0, 7, 64);  // 128/127 is within 0.01 of unity
    play("Desk", 0xB0, 8, 70);  // -1 + 4 x 70/127 = 1.205: not within reach of the 128/127 held now
    play("Desk", 0xB0, 8, 0);   // -1: crossed it; below zero pushes 0
    auto got = controls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, 16513);
    EXPECT_EQ(got[1].value, 0);
}

// A page's edit of the gain made before the fader moved, and sent late (its page waited for a
// hung hub), does not undo the fader's move; one made after it does.
TEST_F(MidiDispatch, AnEditMadeBeforeAFaderMoveDoesNotUndoIt) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"channel", 1}, {"type", "cc"}, {"number", 7}, {"target", target("gain")}});
    play("Desk", 0xB0, 7, 63);  // g = 0.992, within reach of unity: taken at once
    ASSERT_EQ(controls(1).back().value, 16255);
    const std::string edit = std::string(R"({"receiver_uuid":")") + kRx + R"(","gain":0.5,"age_ms":)";
    EXPECT_EQ(hub.post("/api/gain", edit + "5000}").status, 409);
    EXPECT_EQ(hub.post("/api/gain", edit + "0}").status, 200);
    const auto got = controls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].value, 8192);
}

TEST_F(MidiDispatch, ANotePadTogglesMuteAndItsLedFollows) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "note_on"}, {"number", 36}, {"target", target("mute")}, {"mode", "toggle"}});
    hub.midi->clear_sent();  // the activation's feedback

    play("Desk", 0x90, 36, 100);  // press: mute
    play("Desk", 0x80, 36, 0);    // release of a toggle: nothing
    auto got = controls(1);
    EXPECT_EQ(got.back().op, static_cast<uint8_t>(KSHubControlOp::SET_MUTE));
    EXPECT_EQ(got.back().value, 1);
    EXPECT_EQ(hub.midi->sent("Desk"), (std::vector<Bytes>{{0x90, 36, 15}}));

    report(16384, true);  // the receiver reports it is muted now
    play("Desk", 0x90, 36, 100);  // press again: unmute
    got = controls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.back().value, 0);
    EXPECT_EQ(hub.midi->sent("Desk"), (std::vector<Bytes>{{0x90, 36, 15}, {0x90, 36, 0}}));
}

// A control surface acts from what the hub holds, as the pages show it, not from what the
// receiver last reported: that lags behind a quick press, and during a split it may be another
// hub's. A toggle pressed twice before the receiver reports mutes and unmutes; one pressed while
// the hub holds the receiver muted and the receiver applies it unmuted unmutes it.
TEST_F(MidiDispatch, AToggleFlipsWhatTheHubHolds) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "note_on"}, {"number", 36}, {"target", target("mute")}, {"mode", "toggle"}});
    play("Desk", 0x90, 36, 100);
    play("Desk", 0x90, 36, 100);
    auto got = controls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].value, 0) << "the second press flipped the receiver's report, not the first press";

    const std::string muted = std::string(R"({"receiver_uuid":")") + kRx + R"(","muted":true})";
    EXPECT_EQ(hub.post("/api/mute", muted).status, 200);
    report(16384, false);  // it applies another hub's unmute
    play("Desk", 0x90, 36, 100);
    got = controls(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].value, 0) << "the press muted what the hub holds muted";
}

// A fader takes over from the gain the hub holds, which a page set, not from the receiver's
// report of the gain before it.
TEST_F(MidiDispatch, AFaderTakesOverFromTheGainTheHubHolds) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 7}, {"target", target("gain")}});
    const std::string half = std::string(R"({"receiver_uuid":")") + kRx + R"(","gain":0.5})";
    EXPECT_EQ(hub.post("/api/gain", half).status, 200);
    ASSERT_EQ(controls(1).back().value, 8192);
    play("Desk", 0xB0, 7, 64);  // 1.008: at the receiver's last report, far from what the hub holds
    play("Desk", 0xB0, 7, 31);  // 0.488: crossed the 0.5 the hub holds, taken over
    const auto got = controls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].value, 7998) << "the fader took over at the receiver's report";
}

TEST_F(MidiDispatch, MuteButtonsAndPadPairs) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 20}, {"target", target("mute")}});
    bind({{"port", "Desk"}, {"type", "note_on"}, {"number", 40}, {"target", target("mute_off")}});
    bind({{"port", "Desk"}, {"type", "note_on"}, {"number", 41}, {"target", target("mute_on")}});
    hub.midi->clear_sent();

    play("Desk", 0xB0, 20, 127);  // a button held: muted
    play("Desk", 0xB0, 20, 0);    // let go: unmuted
    play("Desk", 0x90, 40, 90);   // the mute pad
    play("Desk", 0x90, 41, 90);   // the unmute pad
    auto got = controls(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].value, 0);
    EXPECT_EQ(got[2].value, 1);
    EXPECT_EQ(got[3].value, 0);
    // After each change every mute binding of the receiver shows the new state; the last one:
    // playing, so only the unmute pad is lit.
    auto sent = hub.midi->sent("Desk");
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(std::vector<Bytes>(sent.end() - 3, sent.end()),
              (std::vector<Bytes>{{0xB0, 20, 0}, {0x90, 40, 0}, {0x90, 41, 60}}));
}

TEST_F(MidiDispatch, PanGoesToEverySourceOfTheReceiver) {
    ks::KSHubSourcesBody sources;
    const char* ids[] = {"aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa-0000-4000-8000-000000000002",
                         "aaaaaaaa-0000-4000-8000-000000000003"};
    for (const char* id : ids) {
        ks::KSHubSourcesBody::Entry e;
        e.source_uuid = ks::pack_uuid(id);
        sources.entries.push_back(e);
    }
    ASSERT_TRUE(rx.send_sources(sources));
    ASSERT_TRUE(hub.wait_for_record(kRx, [](const ks::EndpointRecord& r) { return r.sources.size() == 3; }));
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 10}, {"target", target("pan")}});
    play("Desk", 0xB0, 10, 64);  // p = 1/127, within 0.02 of the centre
    auto got = controls(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].op, static_cast<uint8_t>(KSHubControlOp::SET_INPUT_PAN));
        EXPECT_EQ(got[i].value, 33026);
        EXPECT_EQ(got[i].source, ks::pack_uuid(ids[i]));
    }
}

// A register sends the receiver what the hub keeps of its levels: a MIDI move is kept like an
// API request, so it is what comes back, not the level the API set before it; and it reaches the file.
TEST_F(MidiDispatch, LevelsSetFromMidiAreSentAgainAtTheNextRegisterAndKeptInTheFile) {
    const char* src = "aaaaaaaa-0000-4000-8000-000000000001";
    ks::KSHubSourcesBody sources;
    sources.entries.resize(1);
    sources.entries[0].source_uuid = ks::pack_uuid(src);
    ASSERT_TRUE(rx.send_sources(sources));
    ASSERT_TRUE(hub.wait_for_record(kRx, [](const ks::EndpointRecord& r) { return r.sources.size() == 1; }));
    report(16384, false);
    const std::string rx_key = std::string(R"({"receiver_uuid":")") + kRx + R"(")";
    ASSERT_EQ(hub.post("/api/gain", rx_key + R"(,"gain":0.5})").status, 200);
    ASSERT_EQ(hub.post("/api/mute", rx_key + R"(,"muted":false})").status, 200);
    ASSERT_EQ(hub.post("/api/input_pan", rx_key + R"(,"source_uuid":")" + src + R"(","pan":-1})").status, 200);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 7}, {"target", target("gain")}});
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 10}, {"target", target("pan")}});
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 20}, {"target", target("mute")}});
    play("Desk", 0xB0, 7, 32);    // 8257, within reach of the half the hub holds
    play("Desk", 0xB0, 10, 1);    // 516, within reach of the left the hub holds
    play("Desk", 0xB0, 20, 127);  // muted
    ASSERT_EQ(controls(6).size(), 6u);

    rx.clear();
    ASSERT_TRUE(rx.send_register());
    using Op = KSHubControlOp;
    std::vector<std::tuple<Op, uint16_t, bool>> resent;
    for (const auto& c : controls(3)) resent.emplace_back(static_cast<Op>(c.op), c.value, c.source == ks::pack_uuid(src));
    EXPECT_EQ(resent, (std::vector<std::tuple<Op, uint16_t, bool>>{
                          {Op::SET_GAIN, 8257, false}, {Op::SET_MUTE, 1, false}, {Op::SET_INPUT_PAN, 516, true}}));

    EXPECT_TRUE(hub.midi_dispatcher.save_kept_levels(true));
    EXPECT_FALSE(hub.midi_dispatcher.save_kept_levels(true)) << "nothing kept since the last write";
    ks::HubConfig reloaded;
    reloaded.load(hub.config_path());
    const auto levels = reloaded.node_levels(kRx);
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->own.gain, std::optional<uint16_t>(8257));
    EXPECT_EQ(levels->own.mute, std::optional<uint16_t>(1));
    ASSERT_EQ(levels->sources.count(src), 1u);
    EXPECT_EQ(levels->sources.at(src).pan, std::optional<uint16_t>(516));
}

TEST_F(MidiDispatch, EventsOfPortsNotActivatedAndIgnoredControlsDoNothing) {
    report(16384, false);
    hub.midi->plug("Other");
    activate("Desk");
    bind({{"port", "Other"}, {"type", "cc"}, {"number", 20}, {"target", target("mute")}});
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 21}, {"target", target("mute")}});
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 22}, {"target", target("mute")}});
    ASSERT_EQ(hub.post("/api/midi/ignore", R"({"list":"cc21 # jog wheel"})").status, 200);

    play("Other", 0xB0, 20, 127);  // port not activated
    play("Desk", 0xB0, 21, 127);   // ignored
    play("Desk", 0xB0, 22, 127);   // this one counts
    auto got = controls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, 1);
}

TEST_F(MidiDispatch, OneControlDrivesEveryTargetBoundToIt) {
    ks::test::FakeNode rx2("22222222-2222-4333-8444-555555555555", ks::KSRole::RECEIVER, "Side");
    ASSERT_TRUE(hub.add_node(rx2));
    activate("Desk");
    ks::HubConfig::MidiBinding a, b;
    a.port = b.port = "Desk";
    a.type = b.type = "note_on";
    a.number = b.number = 36;
    a.target = target("mute");
    b.target = "/receiver/22222222-2222-4333-8444-555555555555/mute";
    hub.config.put_midi_binding(a);  // the store keeps both; the route would move the trigger
    hub.config.put_midi_binding(b);
    play("Desk", 0x90, 36, 100);
    EXPECT_EQ(controls(1).size(), 1u);
    ASSERT_TRUE(rx2.wait_for(KSPacketType::HUB_CONTROL, 1));
}

// The dispatcher's thread handles events as they come and writes the levels it kept when it stops.
TEST_F(MidiDispatch, TheDispatcherThreadHandlesEventsAsTheyCome) {
    report(16384, false);
    activate("Desk");
    bind({{"port", "Desk"}, {"type", "cc"}, {"number", 20}, {"target", target("mute")}});
    std::atomic<bool> running{true};
    ks::test::JoinedThread t([&] { hub.midi_dispatcher.run(running); }, [&] { running = false; });
    ASSERT_TRUE(hub.midi->inject("Desk", 0xB0, 20, 127));
    EXPECT_EQ(controls(1).size(), 1u);
    running = false;
    t.join();
    ks::HubConfig reloaded;
    reloaded.load(hub.config_path());
    const auto levels = reloaded.node_levels(kRx);
    ASSERT_TRUE(levels.has_value()) << "the mute the thread sent is in the file once it stopped";
    EXPECT_EQ(levels->own.mute, std::optional<uint16_t>(1));
}

// Levels are edits of the leader's configuration: a hub that has just started, or stands by,
// drops MIDI events (pushes nothing, keeps nothing) and says so once; the bindings stay its own.
TEST(MidiDispatchGate, OnlyTheLeadingHubActsOnMidi) {
    ks::test::ApiHub hub(ks::test::ApiHub::just_started);
    ks::test::FakeNode rx{kRx, ks::KSRole::RECEIVER, "Stage"};
    ASSERT_TRUE(hub.add_node(rx));
    hub.midi->plug("Desk");
    ASSERT_EQ(hub.post("/api/midi/ports", R"({"port":"Desk","activated":true})").status, 200);
    ASSERT_EQ(hub.post("/api/midi/bindings", nlohmann::json{{"port", "Desk"}, {"type", "cc"}, {"number", 20},
                                                            {"target", target("mute")}}
                                                  .dump())
                  .status,
              200);
    const std::string select = std::string(R"({"receiver_uuid":")") + kRx + R"(","index":1})";
    for (const char* standing : {"just started", "standby"}) {
        SCOPED_TRACE(standing);
        if (std::string(standing) == "standby") hub.make_standby();
        rx.clear();
        testing::internal::CaptureStderr();
        for (uint8_t v : {127, 0, 127}) {
            ASSERT_TRUE(hub.midi->inject("Desk", 0xB0, 20, v));
            hub.midi_dispatcher.dispatch_pending();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // A device selection sent after the moves arrives first: nothing was pushed before it.
        ASSERT_EQ(hub.post("/api/select_device", select).status, 200);
        ASSERT_TRUE(rx.wait_for(KSPacketType::HUB_CONTROL, 1));
        ks::KSHubControlBody first;
        const auto pushes = rx.pushes_of(KSPacketType::HUB_CONTROL);
        ASSERT_TRUE(ks::parse_hub_control(pushes[0].body.data(), pushes[0].body.size(), first));
        EXPECT_EQ(first.op, static_cast<uint8_t>(KSHubControlOp::SELECT_DEVICE));
        EXPECT_FALSE(hub.config.node_levels(kRx)) << "nothing kept";
        EXPECT_FALSE(hub.midi_dispatcher.save_kept_levels(true));
        if (std::string(standing) == "just started") {
            EXPECT_NE(err.find("[midi] this hub does not lead: MIDI controls act on the leading hub only\n"),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace
