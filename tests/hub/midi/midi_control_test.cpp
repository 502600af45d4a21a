// The hub's MIDI pieces that need no node on the network: the ignore list, soft takeover, mute
// feedback, the watchdog and the keepalive, over virtual ports and an inventory filled by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "hub/hub_program.h"
#include "hub/midi_dispatcher.h"
#include "hub/midi_feedback.h"
#include "midi/midi_input.h"
#include "midi/midi_output.h"
#include "midi/midi_virtual.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Binding = ks::HubConfig::MidiBinding;

// The receiver identity shared by the targets rx_target builds and the inventory entries
// add_receiver writes, so a mute target's feedback finds that receiver's state.
constexpr const char* kRx = "11111111-2222-4333-8444-555555555555";
// One second in the units the fixture clock and the watchdog use: checks at now + 61 * kSecond log
// "silent for 61s".
constexpr int64_t kSecond = 1'000'000'000;

// Channel defaults to 1; the feedback cases show channel 1 as status nibble 0 (0x90) and channel 2
// as 0x91.
Binding binding(const std::string& port, const std::string& type, int number, const std::string& target,
                int channel = 1) {
    Binding b;
    b.port = port;
    b.channel = channel;
    b.type = type;
    b.number = number;
    b.target = target;
    return b;
}

std::string rx_target(const std::string& parameter) { return std::string("/receiver/") + kRx + "/" + parameter; }

// ---- the ignore list

TEST(MidiIgnoreList, ItemsAsTheDashboardWritesThem) {
    struct Case {
        const char* text;
        ks::MidiIgnoreSet expected;
    };
    // Expected readings: case, spaces and '+' before the number don't matter, and junk after the
    // digits is dropped. A missing, negative or overflowing number gives nothing, but 300 passes.
    // "note" yields both note_off and note_on, "pb" becomes pitchbend 0, and "prog" and "pc"
    // become program while "program5" does not. Items split at commas, semicolons and line breaks,
    // and an unreadable word such as "# fader" does not stop later items on the line.
    const Case cases[] = {
        {"cc7", {{"cc", 7}}},
        {"CC 7", {{"cc", 7}}},
        {"cc+7", {{"cc", 7}}},
        {"cc7x", {{"cc", 7}}},
        {"cc-1", {}},
        {"cc", {}},
        {"note60", {{"note_off", 60}, {"note_on", 60}}},
        {"pb", {{"pitchbend", 0}}},
        {"PitchBend", {{"pitchbend", 0}}},
        {"prog5", {{"program", 5}}},
        {"pc5", {{"program", 5}}},
        {"program5", {}},
        {"cc300", {{"cc", 300}}},
        {"cc99999999999", {}},
        {"jog wheel", {}},
        {"", {}},
        {"cc1, note36 # jog and pad\npb", {{"cc", 1}, {"note_off", 36}, {"note_on", 36}, {"pitchbend", 0}}},
        {"cc7 # fader, cc8; cc9", {{"cc", 7}, {"cc", 8}, {"cc", 9}}},
        {"  cc10\r\n\tcc11 ", {{"cc", 10}, {"cc", 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ks::parse_midi_ignore_list(c.text), c.expected);
    }
}

// ---- soft takeover

TEST(MidiTakeover, AFaderFirstSeenNearTheValuePicksUpAtOnce) {
    ks::MidiTakeover t;
    // The fader maps to 128/127 ≈ 1.0079, within the 0.01 tolerance of the current 1.0, so it is
    // taken on the first move.
    EXPECT_TRUE(t.pass("k", 128.0 / 127.0, 64 / 127.0, 0.01, [] { return 1.0; }));
    EXPECT_TRUE(t.state("k").picked_up);
    EXPECT_TRUE(t.pass("k", 2.0, 1.0, 0.01, [] { return 1.0; }));  // from then on every move counts
}

TEST(MidiTakeover, AFaderElsewhereHoldsUntilItCrossesTheValue) {
    ks::MidiTakeover t;
    auto at_unity = [] { return 1.0; };
    // 2 * 100 / 127 ≈ 1.575 is far from 1.0, so the move is held and nothing is picked up yet.
    EXPECT_FALSE(t.pass("k", 2 * 100 / 127.0, 100 / 127.0, 0.01, at_unity));
    EXPECT_FALSE(t.pass("k", 2.0, 1.0, 0.01, at_unity));  // moved away: still held
    EXPECT_FALSE(t.pass("k", 2 * 100 / 127.0, 100 / 127.0, 0.01, at_unity));
    // From about 1.575 down to 2 * 63 / 127 ≈ 0.992 passes 1.0, so this move and its normalized
    // position are taken.
    EXPECT_TRUE(t.pass("k", 2 * 63 / 127.0, 63 / 127.0, 0.01, at_unity));  // crossed 1.0
    EXPECT_EQ(t.state("k").last_norm, 63 / 127.0);
    EXPECT_FALSE(t.state("other").picked_up);  // each binding on its own
}

TEST(MidiTakeover, LandingExactlyOnTheValueCounts) {
    ks::MidiTakeover t;
    // Maps to -1.0 against a current 0.5, well outside 0.02, so held; the next move lands on 0.5
    // exactly and passes.
    EXPECT_FALSE(t.pass("k", -1.0, 0.0, 0.02, [] { return 0.5; }));
    EXPECT_TRUE(t.pass("k", 0.5, 0.75, 0.02, [] { return 0.5; }));
}

TEST(MidiBindingKey, IsTheTriggerAndTarget) {
    // Port, channel, type, number and target joined with '|', so the same trigger bound to two
    // targets gives two keys.
    EXPECT_EQ(ks::midi_binding_key(binding("P", "cc", 7, "/receiver/U/gain")), "P|1|cc|7|/receiver/U/gain");
}

// The parameter keeps any later slashes ("x/y"); a path with no parameter, or another prefix,
// gives no target.
TEST(ReceiverTarget, SplitsAtTheFirstSlashAfterThePrefix) {
    auto t = ks::parse_receiver_target("/receiver/abc/mute");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->receiver_uuid, "abc");
    EXPECT_EQ(t->parameter, "mute");
    t = ks::parse_receiver_target("/receiver/abc/x/y");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->parameter, "x/y");
    EXPECT_FALSE(ks::parse_receiver_target("/receiver/abc"));
    EXPECT_FALSE(ks::parse_receiver_target("/sender/abc/gain"));
    EXPECT_FALSE(ks::parse_receiver_target("/receiver"));
}

// ---- feedback, watchdog, keepalive

struct MidiControlFixture : ::testing::Test {
    // Plugging "Pads" here gives every test a present virtual port for output and input to find.
    MidiControlFixture() {
        config.load(dir.file("kestrune_hub.json"));
        midi->plug("Pads");
    }

    // The receiver in the inventory as its reports would put it.
    void add_receiver(bool muted) {
        ks::KSHubRegisterBody reg;
        reg.role = static_cast<uint8_t>(ks::KSRole::RECEIVER);
        reg.uuid = kRx;
        inventory.upsert_register(reg, "127.0.0.1", 9);
        ks::KSHubStatusBody status;
        status.uuid = kRx;
        status.role = reg.role;
        status.muted = muted;
        inventory.update_status(status, "127.0.0.1", 9);
    }

    ks::test::TempDir dir;
    ks::HubConfig config;
    ks::HubInventory inventory;
    std::shared_ptr<ks::VirtualMidiSystem> midi = std::make_shared<ks::VirtualMidiSystem>();
    // The input's clock reads this atomic, so a test moves time by storing into it; it starts at
    // one second, not zero.
    std::atomic<int64_t> now{kSecond};
    // Members are built in declaration order, so midi and now exist before input, and output,
    // config and inventory before feedback.
    ks::MidiInput input{midi, [this] { return now.load(); }};
    ks::MidiOutput output{midi};
    ks::MidiFeedback feedback{output, config, inventory};
};

TEST_F(MidiControlFixture, MuteFeedbackValuesByParameterAndType) {
    struct Case {
        const char* what;
        Binding b;
        bool muted;
        std::vector<Bytes> sent;
    };
    // Lit notes use velocity 15 for mute and mute_off and 60 for mute_on, while a cc button sends
    // 127 or 0. A note_off binding is still answered with a note-on, and gain, pan, pitch bend and
    // program bindings get nothing.
    const Case cases[] = {
        {"mute pad lit while muted", binding("Pads", "note_on", 36, rx_target("mute")), true, {{0x90, 36, 15}}},
        {"mute pad dark while playing", binding("Pads", "note_on", 36, rx_target("mute")), false, {{0x90, 36, 0}}},
        {"note_off pad also gets a note-on", binding("Pads", "note_off", 36, rx_target("mute"), 2), true,
         {{0x91, 36, 15}}},
        {"mute button", binding("Pads", "cc", 20, rx_target("mute")), true, {{0xB0, 20, 127}}},
        {"mute button off", binding("Pads", "cc", 20, rx_target("mute")), false, {{0xB0, 20, 0}}},
        {"mute_on lit while playing", binding("Pads", "note_on", 37, rx_target("mute_on")), false, {{0x90, 37, 60}}},
        {"mute_on dark while muted", binding("Pads", "note_on", 37, rx_target("mute_on")), true, {{0x90, 37, 0}}},
        {"mute_off lit while muted", binding("Pads", "note_on", 38, rx_target("mute_off")), true, {{0x90, 38, 15}}},
        {"gain gets nothing", binding("Pads", "cc", 7, rx_target("gain")), true, {}},
        {"pan gets nothing", binding("Pads", "cc", 8, rx_target("pan")), true, {}},
        {"pitch bend gets nothing", binding("Pads", "pitchbend", 0, rx_target("mute")), true, {}},
        {"program gets nothing", binding("Pads", "program", 1, rx_target("mute")), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so the sent log holds only this case's messages.
        midi->clear_sent();
        feedback.send_mute_feedback(c.b, c.muted);
        EXPECT_EQ(midi->sent("Pads"), c.sent);
    }
}

TEST_F(MidiControlFixture, RefreshLightsTheMuteBindingsOfActivatedPortsOnly) {
    midi->plug("Elsewhere");
    config.set_midi_bindings({binding("Pads", "note_on", 36, rx_target("mute_on")),
                              binding("Pads", "note_on", 37, rx_target("mute_off")),
                              binding("Pads", "cc", 7, rx_target("gain")),
                              binding("Elsewhere", "note_on", 36, rx_target("mute"))});
    config.set_midi_port_activated("Pads", true);
    // With the receiver unknown, mute_on is lit at 60 and mute_off dark; the gain binding and the
    // unactivated port get nothing.
    feedback.refresh_mute_feedback();  // receiver unknown: shown as playing
    EXPECT_EQ(midi->sent("Pads"), (std::vector<Bytes>{{0x90, 36, 60}, {0x90, 37, 0}}));
    EXPECT_TRUE(midi->sent("Elsewhere").empty());

    midi->clear_sent();
    add_receiver(true);
    feedback.refresh_mute_feedback();
    EXPECT_EQ(midi->sent("Pads"), (std::vector<Bytes>{{0x90, 36, 0}, {0x90, 37, 15}}));
}

TEST_F(MidiControlFixture, StoredActivationsAreAppliedToTheInput) {
    config.set_midi_port_activated("Pads", true);
    config.set_midi_port_activated("Gone", true);
    config.set_midi_port_activated("Off", true);
    config.set_midi_port_activated("Off", false);
    ks::activate_stored_midi_ports(input, config);
    // The deactivated "Off" is left out; the third flag is the one that differs between the
    // plugged "Pads" and the unplugged "Gone".
    EXPECT_EQ(input.ports(),
              (std::vector<ks::MidiPort>{{"Pads", true, true}, {"Gone", true, false}}));
}

TEST_F(MidiControlFixture, TheWatchdogForcesASilentControllerAndWakesIt) {
    config.set_midi_bindings({binding("Pads", "cc", 20, rx_target("mute"))});
    config.set_midi_port_activated("Pads", true);
    input.set_activated("Pads", true);
    ks::MidiWatchdog watchdog(config, input, output, feedback);

    // A port with no message yet is never forced, even after 120 s.
    EXPECT_TRUE(watchdog.check(now + 120 * kSecond).empty());  // never sent anything: left alone
    ASSERT_TRUE(midi->inject("Pads", 0xB0, 1, 1));
    // The message injected above was stamped with this clock reading, so silence is counted from
    // here.
    const int64_t sent_at = now;
    EXPECT_TRUE(watchdog.check(sent_at + 59 * kSecond).empty());

    testing::internal::CaptureStderr();
    // 59 s of silence is tolerated and 61 s forces a rescan.
    EXPECT_EQ(watchdog.check(sent_at + 61 * kSecond), std::vector<std::string>{"Pads"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[midi-watchdog] 'Pads' silent for 61s; forcing rescan\n[midi] connected 'Pads'\n");
    EXPECT_EQ(midi->input_opens("Pads"), 2);  // every input reopened
    std::vector<Bytes> expected;
    // The forced port gets controller 0 at value 0 on all 16 channels, then the fixed bytes below,
    // then fresh feedback: cc 20 at 0 since the receiver is unknown and counts as playing.
    for (uint8_t ch = 0; ch < 16; ++ch) expected.push_back({static_cast<uint8_t>(0xB0 | ch), 0, 0});
    expected.push_back({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    expected.push_back({0xB0, 20, 0});  // the feedback refreshed
    EXPECT_EQ(midi->sent("Pads"), expected);

    testing::internal::CaptureStderr();
    // 86 s is 25 s after the forcing at 61 s, too soon to repeat; at 91 s, 30 s after it, the port
    // is forced again.
    EXPECT_TRUE(watchdog.check(sent_at + 86 * kSecond).empty());  // within 30 s of the last forcing
    EXPECT_EQ(watchdog.check(sent_at + 91 * kSecond), std::vector<std::string>{"Pads"});
    // Ends the capture; the second forcing's log lines are not checked.
    testing::internal::GetCapturedStderr();

    midi->inject("Pads", 0xB0, 1, 1);  // it speaks again
    // The second message is stamped at 95 s, so the check at 130 s sees 35 s of silence, under
    // what forced it before.
    now = sent_at + 95 * kSecond;
    midi->inject("Pads", 0xB0, 1, 2);
    EXPECT_TRUE(watchdog.check(sent_at + 130 * kSecond).empty());
}

TEST_F(MidiControlFixture, TheWatchdogLeavesPortsThatAreNotActivatedOrNotPresent) {
    input.rescan();
    midi->inject("Pads", 0xB0, 1, 1);
    ks::MidiWatchdog watchdog(config, input, output, feedback);
    // Silent for 100 s, but "Pads" is not activated, so it is left alone.
    EXPECT_TRUE(watchdog.check(now + 100 * kSecond).empty());  // not activated

    config.set_midi_port_activated("Pads", true);
    midi->unplug("Pads");
    // The rescan makes the input see "Pads" gone before the watchdog looks.
    input.rescan();
    EXPECT_TRUE(watchdog.check(now + 100 * kSecond).empty());  // activated, unplugged
}

TEST_F(MidiControlFixture, TheKeepalivePokesEveryActivatedPortPluggedInOrNot) {
    midi->plug("Desk");
    config.set_midi_port_activated("Pads", true);
    config.set_midi_port_activated("Desk", true);
    config.set_midi_port_activated("Unplugged", true);
    config.set_midi_port_activated("Off", true);
    config.set_midi_port_activated("Off", false);
    ks::midi_keepalive_pass(config, output);
    // One pass sends the same two messages to each activated port it reaches, and nothing to the
    // deactivated "Off".
    const std::vector<Bytes> poke{{0xB0, 0, 0}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}};
    EXPECT_EQ(midi->sent("Pads"), poke);
    EXPECT_EQ(midi->sent("Desk"), poke);
    EXPECT_TRUE(midi->sent("Off").empty());
}

TEST(MidiThreads, EveryLoopEndsOnceRunningClears) {
    ks::test::TempDir dir;
    ks::HubConfig config;
    config.load(dir.file("kestrune_hub.json"));
    ks::HubInventory inventory;
    auto midi = std::make_shared<ks::VirtualMidiSystem>();
    ks::MidiInput input(midi);
    ks::MidiOutput output(midi);
    ks::MidiFeedback feedback(output, config, inventory);
    ks::MidiWatchdog watchdog(config, input, output, feedback);
    std::atomic<bool> running{true};
    std::thread a([&] { ks::run_midi_feedback(feedback, running); });
    std::thread b([&] { watchdog.run(running); });
    std::thread c([&] { ks::run_midi_keepalive(config, output, running); });
    // Cleared before the loops have done any work: each join returns only if its loop checks
    // `running`, and the threads must end before the locals they reference go away.
    running = false;
    a.join();
    b.join();
    c.join();
}

}  // namespace
