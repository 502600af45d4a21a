/*
 * Tests MidiOutput against the virtual system. Sends by port name open the output at first use and
 * keep it open. Sysex is framed with F0 and F7 and bounded in length. A failed open or send
 * returns false, and a failed send also resets the port and forgets it, so the next send looks the
 * name up and opens it again. A last test checks that sends to one port from several threads never
 * overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "midi/midi_output.h"
#include "midi/midi_virtual.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct OutputFixture : ::testing::Test {
    std::shared_ptr<ks::VirtualMidiSystem> midi = std::make_shared<ks::VirtualMidiSystem>();
    ks::MidiOutput output{midi};
};

TEST_F(OutputFixture, ShortMessagesGoOutAsTheirBytes) {
    midi->plug("Desk");
    EXPECT_TRUE(output.send_note("Desk", 1, 36, 15, true));
    // Channel 2 gives a note-off status of 0x80 | (2 - 1) = 0x81.
    EXPECT_TRUE(output.send_note("Desk", 2, 36, 0, false));
    // Channel 16 gives 0xB0 | 15 = 0xBF.
    EXPECT_TRUE(output.send_cc("Desk", 16, 7, 127));
    EXPECT_TRUE(output.send_cc("Desk", 0, 1, 0));  // channel 0 is channel 16 by the mask
    EXPECT_EQ(midi->sent("Desk"),
              (std::vector<Bytes>{{0x90, 36, 15}, {0x81, 36, 0}, {0xBF, 7, 127}, {0xBF, 1, 0}}));
    EXPECT_EQ(midi->output_opens("Desk"), 1);  // opened at the first send, then kept
}

TEST_F(OutputFixture, SysexIsFramedAndBounded) {
    midi->plug("Desk");
    const uint8_t wake[] = {0x7E, 0x7F, 0x06, 0x01};
    EXPECT_TRUE(output.send_sysex("Desk", wake, 4));
    // 254 data bytes plus F0 and F7 make 256. The 255-byte message is refused and nothing of it is
    // recorded, so only two messages are sent.
    std::vector<uint8_t> longest(254, 0x11), too_long(255, 0x11);
    EXPECT_TRUE(output.send_sysex("Desk", longest.data(), 254));
    EXPECT_FALSE(output.send_sysex("Desk", too_long.data(), 255));
    auto sent = midi->sent("Desk");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
    EXPECT_EQ(sent[1].size(), 256u);
    EXPECT_EQ(sent[1].front(), 0xF0);
    EXPECT_EQ(sent[1].back(), 0xF7);
}

TEST_F(OutputFixture, AnUnknownNameFailsAndIsLookedForAgainAtEverySend) {
    EXPECT_FALSE(output.send_cc("Later", 1, 0, 0));
    // The port is plugged after the first failure, and the next send finds it by name.
    midi->plug("Later", false, true);
    EXPECT_TRUE(output.send_cc("Later", 1, 0, 0));
}

TEST_F(OutputFixture, AFailedOpenRecordsNothing) {
    midi->plug("Desk");
    midi->fail_output_opens("Desk", true);
    EXPECT_FALSE(output.send_cc("Desk", 1, 0, 0));
    midi->fail_output_opens("Desk", false);
    EXPECT_TRUE(output.send_cc("Desk", 1, 0, 0));
    // The failed open is not counted: one successful open in all.
    EXPECT_EQ(midi->output_opens("Desk"), 1);
}

TEST_F(OutputFixture, AFailedSendResetsAndForgetsThePortSoTheNextOneReopensIt) {
    midi->plug("Desk");
    ASSERT_TRUE(output.send_cc("Desk", 1, 0, 0));
    midi->fail_sends("Desk", true);
    EXPECT_FALSE(output.send_cc("Desk", 1, 0, 0));
    // The failed send resets the port once.
    EXPECT_EQ(midi->output_resets("Desk"), 1);
    midi->fail_sends("Desk", false);
    EXPECT_TRUE(output.send_cc("Desk", 1, 0, 1));
    // The port was forgotten after the failure, so this send opens it a second time.
    EXPECT_EQ(midi->output_opens("Desk"), 2);
}

TEST_F(OutputFixture, AReplugIsFoundAfterTheFailedSend) {
    midi->plug("Desk");
    ASSERT_TRUE(output.send_cc("Desk", 1, 0, 0));
    midi->unplug("Desk");
    // After the unplug, the kept port fails the send. The failure drops the port, so the replugged
    // device is looked up again.
    EXPECT_FALSE(output.send_cc("Desk", 1, 0, 0));
    midi->plug("Desk");
    EXPECT_TRUE(output.send_cc("Desk", 1, 0, 0));
}

// Counts how many sends to one port run at the same time.
class OverlapCountingSystem : public ks::VirtualMidiSystem {
public:
    // inside_ counts the sends running now. The compare-exchange loop raises max_inside_ to the
    // highest count seen, and a failed exchange reloads seen, so the loop stops once seen is at
    // least inside.
    bool send_short(uint64_t output, uint32_t word) override {
        const int inside = ++inside_;
        int seen = max_inside_.load();
        while (inside > seen && !max_inside_.compare_exchange_weak(seen, inside)) {}
        // Widens the window a racing send would need. A sleep, not a spin of yields: beside a busy
        // loop on the same core each yield can give a whole time slice away, and 800 sends of spins
        // then outlast any time limit.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        bool ok = ks::VirtualMidiSystem::send_short(output, word);
        --inside_;
        return ok;
    }
    std::atomic<int> inside_{0};
    std::atomic<int> max_inside_{0};
};

TEST(MidiOutputSerial, SendsToOnePortNeverOverlap) {
    auto midi = std::make_shared<OverlapCountingSystem>();
    midi->plug("Desk");
    ks::MidiOutput output(midi);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) output.send_cc("Desk", static_cast<uint8_t>(t + 1), 0, 0);
        });
    for (auto& s : senders) s.join();
    // A maximum of 1 means no two sends ever ran at once, and 4 threads times 200 sends gives 800,
    // all delivered.
    EXPECT_EQ(midi->max_inside_.load(), 1);
    EXPECT_EQ(midi->sent("Desk").size(), 800u);
}

}  // namespace
