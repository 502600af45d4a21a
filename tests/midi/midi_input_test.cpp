/*
 * Tests MidiInput against the virtual MIDI system. Ports plugged into VirtualMidiSystem are opened
 * by rescan, or by the thread that start runs, and messages injected on them are decoded and
 * queued for drain. The input also keeps a bounded recent list and a last-activity time for each
 * port. The fixture gives the input a clock that reads an atomic, so tests move time by hand and
 * compare event times exactly. Activation marks are kept by name apart from open ports, and they
 * outlive stop. The virtual system counts opens, which lets the tests check how often each port
 * was opened and that it was closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "midi/midi_input.h"
#include "midi/midi_virtual.h"
#include "tests/support/process.h"

namespace {

using ks::MidiPort;

// now starts at one second in nanoseconds, so a real event time never equals the 0 that
// last_activity gives a silent port.
struct InputFixture : ::testing::Test {
    std::shared_ptr<ks::VirtualMidiSystem> midi = std::make_shared<ks::VirtualMidiSystem>();
    std::atomic<int64_t> now{1'000'000'000};
    ks::MidiInput input{midi, [this] { return now.load(); }};
};

TEST_F(InputFixture, PresentPortsAreOpenedAndListedByName) {
    midi->plug("Pads");
    midi->plug("Desk");
    testing::internal::CaptureStderr();
    input.rescan();
    const std::string log = testing::internal::GetCapturedStderr();
    // The list is sorted by name: Desk comes before Pads although Pads was plugged first. The
    // fields are name, activated and present.
    EXPECT_EQ(input.ports(), (std::vector<MidiPort>{{"Desk", false, true}, {"Pads", false, true}}));
    EXPECT_NE(log.find("[midi] connected 'Pads'\n"), std::string::npos);
    EXPECT_NE(log.find("[midi] connected 'Desk'\n"), std::string::npos);
    EXPECT_EQ(midi->open_input_count(), 2u);
}

TEST_F(InputFixture, MessagesQueueAsEventsOfTheirPort) {
    midi->plug("Desk");
    input.rescan();
    // 0xB1 is a control change whose low nibble 1 gives channel 2, because channels are counted
    // from 1.
    ASSERT_TRUE(midi->inject("Desk", 0xB1, 7, 100));
    // A note-on of velocity 0 is queued as a note_off.
    ASSERT_TRUE(midi->inject("Desk", 0x90, 36, 0));
    auto events = input.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].port, "Desk");
    EXPECT_EQ(events[0].channel, 2);
    EXPECT_EQ(events[0].kind, ks::MidiEvent::cc);
    // time_ns is the injected clock's reading when the message arrived.
    EXPECT_EQ(events[0].time_ns, now.load());
    EXPECT_EQ(events[1].kind, ks::MidiEvent::note_off);
    EXPECT_TRUE(input.drain().empty());
    EXPECT_EQ(input.last_activity("Desk"), static_cast<uint64_t>(now.load()));
}

TEST_F(InputFixture, MessagesTheHubDoesNotReadLeaveNoTrace) {
    midi->plug("Desk");
    input.rescan();
    // Neither message is decoded to an event, so neither reaches drain, recent or the activity
    // time.
    midi->inject("Desk", 0xFE, 0, 0);  // active sensing
    midi->inject("Desk", 0xD0, 5, 0);  // channel pressure
    EXPECT_TRUE(input.drain().empty());
    EXPECT_TRUE(input.recent().empty());
    EXPECT_EQ(input.last_activity("Desk"), 0u);  // a controller that only senses counts as silent
}

TEST_F(InputFixture, TwoDevicesOfOneNameShareOneEntry) {
    const std::string first = midi->plug("Twin");
    midi->plug("Twin");
    input.rescan();
    EXPECT_EQ(input.ports(), (std::vector<MidiPort>{{"Twin", false, true}}));
    // The second device of the same name is never opened: one open in all.
    EXPECT_EQ(midi->input_opens("Twin"), 1);
    EXPECT_EQ(midi->open_input_count(), 1u);
}

TEST_F(InputFixture, AnUnnamedPortIsNamedByItsIndex) {
    midi->plug("A");
    midi->plug("B");
    midi->plug("C");
    // The unnamed port has index 3, being the fourth plugged. Its name starts with '(', which
    // sorts before the letters, so it is first in the list.
    midi->plug("");
    input.rescan();
    EXPECT_EQ(input.ports().front().name, "(unnamed MIDI in #3)");
}

TEST_F(InputFixture, ActivationMarksShowAtOnceAndAbsentActivatedPortsComeLast) {
    midi->plug("Desk");
    // A name can be marked while no such port is present. It is then listed after the present
    // ones, with present false.
    input.set_activated("Unplugged", true);
    input.set_activated("Desk", true);
    EXPECT_EQ(input.ports(), (std::vector<MidiPort>{{"Desk", true, true}, {"Unplugged", true, false}}));
    input.set_activated("Unplugged", false);
    input.set_activated("Desk", false);
    EXPECT_EQ(input.ports(), (std::vector<MidiPort>{{"Desk", false, true}}));
    // Clearing the mark does not close the port, so inject still finds it open.
    EXPECT_TRUE(midi->inject("Desk", 0xB0, 1, 1));  // deactivated, still open
}

TEST_F(InputFixture, UnpluggedPortsCloseAndReturningOnesOpenAgain) {
    midi->plug("Desk");
    // start rescans on its own thread, so the tests poll with wait_until in place of calling
    // rescan.
    input.start();
    // Listed only once the open has returned: a message racing the open is dropped by design.
    ASSERT_TRUE(ks::wait_until([&] { return input.ports() == std::vector<MidiPort>{{"Desk", false, true}}; }));
    ASSERT_TRUE(midi->inject("Desk", 0xB0, 1, 1));
    testing::internal::CaptureStderr();
    midi->unplug("Desk");
    ASSERT_TRUE(ks::wait_until([&] { return input.ports().empty(); }));  // the rescan thread saw it go
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[midi] disconnected 'Desk'\n");
    EXPECT_EQ(midi->open_input_count(), 0u);
    // The one event injected before the unplug is still returned.
    EXPECT_EQ(input.drain().size(), 1u);  // queued events of a port that went stay queued

    midi->plug("Desk");
    ASSERT_TRUE(ks::wait_until([&] { return input.ports() == std::vector<MidiPort>{{"Desk", false, true}}; }));
    EXPECT_TRUE(midi->inject("Desk", 0xB0, 1, 2));
    EXPECT_EQ(input.drain().size(), 1u);
}

TEST_F(InputFixture, AFailedOpenIsReportedAndTriedAgainAtEveryRescan) {
    midi->plug("Stuck");
    // Every open of Stuck now fails with rc 4, and each rescan logs the failure again.
    midi->fail_input_opens("Stuck", 4);
    testing::internal::CaptureStderr();
    input.rescan();
    input.rescan();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[midi] failed to open 'Stuck' (rc=4)\n[midi] failed to open 'Stuck' (rc=4)\n");
    EXPECT_EQ(input.ports(), (std::vector<MidiPort>{{"Stuck", false, true}}));  // present, not open
    midi->fail_input_opens("Stuck", 0);
    input.rescan();
    // With the failure cleared, the third rescan opens the port, and inject reaches it.
    EXPECT_TRUE(midi->inject("Stuck", 0xB0, 1, 1));
}

TEST_F(InputFixture, RescanReopensEveryPortAndKeepsTheLastActivity) {
    midi->plug("Desk");
    input.rescan();
    midi->inject("Desk", 0xB0, 1, 1);
    const int64_t sent_at = now.load();
    // The clock moves on 5 s and the rescan reopens the port (two opens). last_activity stays at
    // the send time because no new message came.
    now += 5'000'000'000;
    input.rescan();
    EXPECT_EQ(midi->input_opens("Desk"), 2);
    EXPECT_EQ(midi->open_input_count(), 1u);
    EXPECT_EQ(input.last_activity("Desk"), static_cast<uint64_t>(sent_at));
}

TEST_F(InputFixture, RecentEventsAreBoundedAndNotTakenByDrain) {
    midi->plug("Desk");
    input.rescan();
    // 250 messages, values i % 128.
    for (int i = 0; i < 250; ++i) midi->inject("Desk", 0xB0, 1, static_cast<uint8_t>(i % 128));
    EXPECT_EQ(input.drain().size(), 250u);
    auto recent = input.recent();
    ASSERT_EQ(recent.size(), ks::MidiInput::kRecentEvents);
    // With kRecentEvents at 200, the 250 events minus 200 leaves out the first 50, so the oldest
    // kept is the one with i = 50.
    EXPECT_EQ(recent.front().value, 50 % 128);  // the oldest 50 went
    EXPECT_EQ(input.recent().size(), ks::MidiInput::kRecentEvents);
}

TEST_F(InputFixture, TheRescanThreadFindsPortsThatAppearAndStopClosesThem) {
    input.start();
    midi->plug("Late");
    ASSERT_TRUE(ks::wait_until([&] { return input.ports().size() == 1; }));
    input.set_activated("Late", true);
    // stop closes every port and empties the list, so inject finds nothing open.
    input.stop();
    EXPECT_TRUE(input.ports().empty());
    EXPECT_EQ(midi->open_input_count(), 0u);
    EXPECT_FALSE(midi->inject("Late", 0xB0, 1, 1));
    input.start();  // the marks survive a stop
    ASSERT_TRUE(ks::wait_until([&] { return !input.ports().empty(); }));
    EXPECT_TRUE(input.ports().front().activated);
}

// The destructor closes what rescan opened, even when start was never called.
TEST(MidiInputLifetime, AnInputClosesItsPortsWhenItGoesEvenIfNeverStarted) {
    auto midi = std::make_shared<ks::VirtualMidiSystem>();
    midi->plug("Desk");
    {
        ks::MidiInput input(midi);
        input.rescan();
    }
    EXPECT_EQ(midi->open_input_count(), 0u);
    EXPECT_FALSE(midi->inject("Desk", 0xB0, 1, 1));
}

}  // namespace
