/*
 * Tests a SenderInstance in the same process on the virtual audio backend. The fixture sets one
 * instance up on the first virtual input, a two-channel test tone, with a temporary folder as its
 * only recording root. It feeds record commands straight to handle_record_packet and then reads
 * the shared sender_state and status_snapshot to see which slots record, which folder was noted
 * and what the hub would be told. TearDown clears the running flag before join, so threads that
 * start() launched end while the fixture's members still exist. The tests cover port fallback,
 * device failure, labels, meter decay, record command rules, stem alignment and hub-only control.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "audio/audio_virtual.h"
#include "audio/wav_format.h"
#include "common/base/clock.h"
#include "common/wire/byte_order.h"
#include "common/wire/hub_messages.h"
#include "sender/sender_console.h"
#include "sender/sender_instance.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

// Every record body built here targets this UUID, the same one SetUp gives the instance, so the
// commands are addressed to it.
const std::string kUuid = "0a0b0c0d-1111-2222-3333-444455556666";

// channel_plus_one follows the wire convention the tests show: 0 addresses the whole input
// (kWholeInputSlot), and n addresses slot n - 1, so channel 2 is slot 1 and channel 10 is slot 9.
std::vector<uint8_t> record_body(uint8_t op, uint16_t channel_plus_one, const std::string& json,
                                 uint64_t start_unix_ns = 0) {
    KSHubRecordBody r;
    r.target = kUuid;
    r.op = op;
    r.channel = channel_plus_one;
    r.start_unix_ns = start_unix_ns;
    r.json = json;
    // encode_hub_record yields a whole packet, header included, while handle_record_packet takes
    // only the body, so the first kPacketHeaderSize bytes are cut off below.
    auto d = encode_hub_record(r);
    return std::vector<uint8_t>(d.begin() + kPacketHeaderSize, d.end());
}

class Instance : public ::testing::Test {
protected:
    // Passed to start(); the instance's threads run while it is true, and TearDown clears it
    // before joining them.
    std::atomic<bool> running{true};
    SenderInstance inst;
    test::TempDir tmp;
    void SetUp() override {
        ::setenv("KS_AUDIO_BACKEND", "virtual", 1);
        // Index 0 is the two-channel test tone; the first test checks its name against
        // kTestTone2Name.
        inst.input = virtual_devices(true).at(0);
        inst.uuid = kUuid;
        inst.hostname = "host";
        inst.name = "Stage";
        // 4464 is only the first port tried: start() moves on to the next free one and writes the
        // bound port back here.
        inst.port = 4464;
        inst.channels = 2;
        inst.buffer_ms = 10;
        // With one root, any command path must resolve inside tmp; a relative path is taken as
        // relative to it.
        inst.record_roots = RecordRoots::open({tmp.path()}, nullptr);
    }
    void TearDown() override {
        // Clearing the flag first lets the threads leave their loops, so join returns; without it,
        // join would wait forever on a started instance.
        running = false;
        inst.join();
    }
    void record(uint8_t op, uint16_t ch, const std::string& json, uint64_t start_unix_ns = 0) {
        auto b = record_body(op, ch, json, start_unix_ns);
        inst.handle_record_packet(b.data(), uint32_t(b.size()));
    }
    // A recording runs in the slot: no stop has ended it.
    bool slot_busy(int slot) { return sender_slot_records(inst.sender_state, slot); }
    // last_record_dir is written by the record handler, so it is read under the same mutex to get
    // a whole string.
    std::string record_dir() {
        std::lock_guard<std::mutex> lock(inst.sender_state.record_dir_mutex);
        return inst.sender_state.last_record_dir;
    }
};

TEST_F(Instance, StartsOnTheFirstFreePortAndFailsWhenNoneIsFree) {
    // The sockets stay open for the whole test, so the ports they hold stay taken.
    std::vector<std::unique_ptr<UdpSocket>> held;
    held.push_back(std::make_unique<UdpSocket>());
    // Taking 4464 before start() forces the fallback: the instance must end up on 4465 and report
    // that port in both places.
    ASSERT_TRUE(held.back()->open(4464, false));
    ASSERT_TRUE(inst.start(&running)) << inst.last_error;
    EXPECT_EQ(inst.port, 4465);
    EXPECT_EQ(inst.sender_state.ctrl_port, 4465);
    EXPECT_TRUE(inst.meter.started.load());
    EXPECT_STREQ(inst.meter.input_name, kTestTone2Name);
    EXPECT_EQ(inst.sender_state.channel_names, (std::vector<std::string>{"L", "R"}));
    // blocks counts capture blocks the meter has seen; more than three shows capture keeps
    // running, not just that the device opened.
    EXPECT_TRUE(test::wait_until([&] { return inst.meter.blocks.load() > 3; }, 30s));

    SenderInstance other;
    other.input = inst.input;
    other.uuid = kUuid;
    other.port = 6000;
    // With 6000 through 6019 all held, the second instance finds no free control port near the one
    // it asked for and start() fails with the message below.
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<UdpSocket>());
        ASSERT_TRUE(held.back()->open(uint16_t(6000 + i), false));
    }
    EXPECT_FALSE(other.start(&running));
    EXPECT_EQ(other.last_error, "no free control port near :6000");
    // Joined even after a failed start, so whatever start() left running is ended before `other`
    // is destroyed.
    other.join();
}

TEST_F(Instance, UnknownDeviceFailsToOpen) {
    // An id the virtual backend lists nowhere: start() fails before the meter starts.
    inst.input.id = "virtual:nothing";
    EXPECT_FALSE(inst.start(&running));
    EXPECT_EQ(inst.last_error, "failed to open capture device");
    EXPECT_FALSE(inst.meter.started.load());
}

TEST_F(Instance, ChannelLabels) {
    // One channel is "Mono", two are "L" and "R", and any other count is numbered from 1.
    EXPECT_EQ(channel_labels(1), (std::vector<std::string>{"Mono"}));
    EXPECT_EQ(channel_labels(2), (std::vector<std::string>{"L", "R"}));
    EXPECT_EQ(channel_labels(4), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(Instance, StatusPeaksDecayAndChannelLevelsAreTakenOnce) {
    // set_channels sizes channel_peaks, so index 1 exists before it is written.
    inst.sender_state.set_channels(2);
    inst.meter.peak_l = 0.8f;
    inst.meter.peak_r = 0.1f;
    inst.sender_state.channel_peaks[1] = 0.3f;
    // The first snapshot reports the peaks as set; each later one reports them multiplied by 0.6:
    // 0.8, then 0.48, then 0.288.
    auto s = inst.status_snapshot();
    EXPECT_FLOAT_EQ(s.peak_l, 0.8f);
    EXPECT_FLOAT_EQ(s.peak_r, 0.1f);
    EXPECT_EQ(s.state, 0);
    // 0x4000 is the default gain; later tests show 0x2000 halves the level, so this value leaves
    // it unchanged.
    EXPECT_EQ(s.gain, 0x4000);
    EXPECT_GT(s.free_disk_bytes, 0u);
    s = inst.status_snapshot();
    EXPECT_FLOAT_EQ(s.peak_l, 0.8f * 0.6f);
    s = inst.status_snapshot();
    EXPECT_FLOAT_EQ(s.peak_l, 0.8f * 0.6f * 0.6f);

    // channel_levels hands over each channel's peak and resets it: the first call sees 0.3 on
    // channel 1, and the second call sees 0.
    auto levels = inst.channel_levels();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FLOAT_EQ(levels[1].level, 0.3f);
    EXPECT_EQ(levels[1].index, 1);
    EXPECT_FALSE(levels[1].is_output);
    EXPECT_EQ(inst.channel_levels()[1].level, 0.0f);
}

TEST_F(Instance, RecordCommandsStartAndStopSlots) {
    ASSERT_TRUE(inst.start(&running));
    const std::string dir = tmp.file("takes");
    const std::string ch2 = dir + "/ch2.wav";
    // Channel 2 on the wire is slot 1; the empty tap leaves the recording named after its channel,
    // "ch2".
    record(1, 2, R"({"path":")" + ch2 + R"(","session":"S","tap":""})");
    EXPECT_TRUE(slot_busy(1));
    EXPECT_EQ(record_dir(), dir);
    EXPECT_TRUE(test::file_exists(ch2));
    // The status lists the recording as the command named it, for the hub to show and stop.
    const auto listed = [&] { return inst.status_snapshot().recordings; };
    // The recording as the status lists it: the path and session from the command, and the tap
    // name "ch2" derived from the channel.
    const KSRecording running{0, 2, 0, false, {}, ch2, "S", "ch2", ""};
    EXPECT_EQ(listed(), std::vector<KSRecording>{running});

    // A second start for the busy slot leaves the running recording alone but notes the folder
    // (a relative path lies in the recording folder).
    record(1, 2, R"({"path":"elsewhere.wav"})");
    EXPECT_FALSE(test::file_exists(tmp.file("elsewhere.wav")));
    EXPECT_EQ(record_dir(), tmp.path());
    // A malformed stop does nothing; a stop without JSON ends it.
    record(2, 2, R"({"path":)");
    EXPECT_TRUE(slot_busy(1));
    EXPECT_EQ(listed(), std::vector<KSRecording>{running});
    // An empty body names no file, so the stop ends whatever the slot records; the sidecar JSON is
    // written beside the WAV and carries the tap and the instance's name.
    record(2, 2, "");
    EXPECT_FALSE(slot_busy(1));
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(test::file_exists(ch2 + ".json"));
    std::string sidecar = test::read_file(ch2 + ".json");
    EXPECT_NE(sidecar.find("\"ch2\""), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("Stage"), std::string::npos) << sidecar;

    // A channel the input does not have records nothing until stopped; an existing file is kept.
    const std::string ch10 = dir + "/ch10.wav";
    // The input has two channels, yet channel 10 still takes slot 9 and holds it until its stop;
    // no audio reaches it.
    record(1, 10, R"({"path":")" + ch10 + R"("})");
    EXPECT_TRUE(slot_busy(9));
    record(2, 10, "");
    test::write_file(dir + "/keep.wav", "precious");
    // The target exists, so this start does nothing: the whole-input slot stays free and the
    // file's bytes are unchanged.
    record(1, 0, R"({"path":")" + dir + R"(/keep.wav"})");
    EXPECT_FALSE(slot_busy(kWholeInputSlot));
    EXPECT_EQ(test::read_file(dir + "/keep.wav"), "precious");
    EXPECT_TRUE(listed().empty()) << "a start that did not start is not listed";

    // A path outside the recording folder starts nothing; the status says which and why.
    record(1, 0, R"({"path":"/etc/ks-sender-test.wav","tap":"all"})");
    EXPECT_FALSE(slot_busy(kWholeInputSlot));
    EXPECT_FALSE(test::file_exists("/etc/ks-sender-test.wav"));
    EXPECT_EQ(record_dir(), dir) << "a refused path is no recording folder";
    const auto failures = inst.status_snapshot().record_failures;
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front(), (KSRecordFailure{"/etc/ks-sender-test.wav", "all",
                                                 "outside the recording folders (" + tmp.path() + ")"}));
}

// One take at a time in each slot: a start of another take starts nothing and says why, and a stop
// that names another take's file leaves the running take alone.
TEST_F(Instance, ASlotTakesOneTakeAndAStopEndsOnlyTheFileItNames) {
    ASSERT_TRUE(inst.start(&running));
    const std::string first = tmp.file("first.wav"), second = tmp.file("second.wav");
    // The last argument is start_unix_ns; the two takes differ only in file, session and that
    // time.
    record(1, 2, R"({"path":")" + first + R"(","session":"first"})", 7);
    // The slot already records "first", so this start creates nothing and is reported as busy,
    // naming the running take's session and file name.
    record(1, 2, R"({"path":")" + second + R"(","session":"second"})", 8);
    EXPECT_FALSE(test::file_exists(second));
    const HubStatusSnapshot status = inst.status_snapshot();
    ASSERT_EQ(status.recordings.size(), 1u);
    EXPECT_EQ(status.recordings[0].path, first);
    ASSERT_EQ(status.record_failures.size(), 1u);
    EXPECT_EQ(status.record_failures[0], (KSRecordFailure{second, "ch2", "busy: records the take \"first\" (first.wav)"}));

    // A stop that names a path other than the running file leaves the take running; only the stop
    // naming first.wav ends it.
    record(2, 2, R"({"path":")" + second + R"("})");
    EXPECT_TRUE(slot_busy(1)) << "a stop of another take's file";
    record(2, 2, R"({"path":")" + first + R"("})");
    EXPECT_FALSE(slot_busy(1));
}

// The frames a recording's completed sidecar counts, or nothing while it is not complete.
std::optional<uint64_t> completed_frames(const std::string& wav) {
    const std::string sidecar = test::read_file(wav + ".json");
    const size_t at = sidecar.find("\"total_frames\": ");
    if (at == std::string::npos) return std::nullopt;
    // 16 is the length of the searched key, quote, colon and space included, so the parse starts
    // at the first digit.
    const uint64_t frames = std::strtoull(sidecar.c_str() + at + 16, nullptr, 10);
    if (frames == 0) return std::nullopt;
    return frames;
}

// The stems of an input are cut from one capture stream. A hub starts and stops a take with one
// command per stem, one after another: the stems start on one frame of the stream, also those
// whose start came late, and stopped together they end on one frame, whatever it takes to
// complete each file.
TEST_F(Instance, StemsStoppedTogetherEndOnOneFrame) {
    // Index 1 is the eight-channel test tone; each of its channels becomes its own mono stem.
    inst.input = virtual_devices(true).at(1);
    ASSERT_EQ(inst.input.id, kTestTone8Id);
    inst.channels = 8;
    ASSERT_TRUE(inst.start(&running)) << inst.last_error;
    for (int take = 0; take < 3; ++take) {
        // Hardly time to start every stem before the take does: one that starts late begins where
        // the first began.
        const uint64_t start = unix_now_ns() + 100'000'000;
        std::vector<std::string> stems;
        for (uint16_t ch = 1; ch <= 8; ++ch) {
            stems.push_back(tmp.file("take" + std::to_string(take) + "/ch" + std::to_string(ch) + ".wav"));
            record(1, ch, R"({"path":")" + stems.back() + R"("})", start);
        }
        ASSERT_TRUE(test::wait_until([&] {
            return std::all_of(stems.begin(), stems.end(), [](const std::string& wav) {
                std::error_code ec;
                // Each stem must hold more than half a second of audio before the stop: 48000
                // frames × 4 bytes ÷ 2 = 96000 data bytes past a one-channel header.
                return std::filesystem::file_size(wav, ec) > wav_header_size(1) + 48000 * 4 / 2 && !ec;
            });
        }, 60s));
        // The eight stops are sent one after another, as a hub would, yet every stem must end on
        // the same frame.
        for (uint16_t ch = 1; ch <= 8; ++ch) record(2, ch, "");
        std::vector<uint64_t> frames;
        for (const std::string& wav : stems) {
            std::optional<uint64_t> n;
            ASSERT_TRUE(test::wait_until([&] { return (n = completed_frames(wav)).has_value(); }, 60s)) << wav;
            // The file length must equal the header plus 4 bytes per frame the sidecar counts, so
            // the data and the count agree.
            EXPECT_EQ(std::filesystem::file_size(wav), wav_header_size(1) + *n * 4) << wav;
            frames.push_back(*n);
        }
        // All stems of a take must count the same frames; the message gives the spread when they
        // do not.
        const auto [shortest, longest] = std::minmax_element(frames.begin(), frames.end());
        EXPECT_EQ(*shortest, *longest) << "take " << take << ": the stems end " << *longest - *shortest
                                       << " frames apart";
    }
}

TEST_F(Instance, ObeysMuteGainAndRecordFromItsHubOnly) {
    test::FakeHub hub;
    // With a hub address set, start() registers with it and takes control packets only from that
    // address.
    inst.hub = hub.address();
    ASSERT_TRUE(inst.start(&running));
    ASSERT_TRUE(hub.wait_for(KSPacketType::HUB_REGISTER, 1));
    ASSERT_TRUE(hub.wait_for(KSPacketType::HUB_CHANNELS, 1));
    auto reg = hub.last_register(kUuid);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->node_port, inst.port);
    EXPECT_EQ(reg->name, "Stage");
    EXPECT_EQ(reg->hostname, "host");
    EXPECT_NE(hub.reports_of(KSPacketType::HUB_REGISTER).size(), 0u);
    KSHubRegisterBody first;
    auto regs = hub.reports_of(KSPacketType::HUB_REGISTER);
    ASSERT_TRUE(parse_hub_register(regs[0].body.data(), regs[0].body.size(), first));
    // fs_port must already be set in the first register, not only in later ones.
    EXPECT_NE(first.fs_port, 0) << "the first register already names the folder browser";

    ASSERT_TRUE(hub.push(encode_hub_control({kUuid, uint8_t(KSHubControlOp::SET_MUTE), 1, {}})));
    // 0xffff is above the highest gain, so the instance stores 0x7fff.
    ASSERT_TRUE(hub.push(encode_hub_control({kUuid, uint8_t(KSHubControlOp::SET_GAIN), 0xffff, {}})));
    ASSERT_TRUE(test::wait_until([&] { return inst.sender_state.muted && inst.sender_state.gain_q14 == 0x7fff; }, 30s));

    // A push from anywhere but the hub is dropped.
    UdpSocket stranger;
    // A socket on an ephemeral loopback port: the unmute it sends comes from an address other than
    // the hub's and must be dropped.
    ASSERT_TRUE(stranger.open_on("127.0.0.1", 0, false));
    auto node = hub.node_address(kUuid);
    ASSERT_TRUE(node);
    auto unmute = encode_hub_control({kUuid, uint8_t(KSHubControlOp::SET_MUTE), 0, {}});
    stranger.send_to(*node, unmute.data(), unmute.size());

    // The record command goes through the same path.
    const std::string wav = tmp.file("hub/all.wav");
    KSHubRecordBody r;
    r.target = kUuid;
    r.op = 1;
    r.json = R"({"path":")" + wav + R"(","session":"S","tap":""})";
    ASSERT_TRUE(hub.push(encode_hub_record(r)));
    // The record push follows the stranger's datagram, so by the time the whole-input slot is busy
    // the unmute has had time to arrive, and it must not have unmuted.
    ASSERT_TRUE(test::wait_until([&] { return slot_busy(kWholeInputSlot); }, 30s));
    EXPECT_TRUE(inst.sender_state.muted) << "the stranger's unmute was ignored";
    // The hub's own view must agree: its latest status from this node reports muted with gain
    // 0x7fff.
    ASSERT_TRUE(hub.wait_until([&](auto&) { auto s = hub.last_status(kUuid); return s && s->muted && s->gain == 0x7fff; }));
    // The same body with op 2 stops the take; its JSON names the running file.
    r.op = 2;
    ASSERT_TRUE(hub.push(encode_hub_record(r)));
    ASSERT_TRUE(test::wait_until([&] { return !slot_busy(kWholeInputSlot); }, 30s));
    EXPECT_TRUE(test::file_exists(wav + ".json"));
}

TEST(SenderConsole, MeterBars) {
    // Each bar is 14 characters: at or below 0 it is all dots, at or above 1 all hashes; 0.5 fills
    // 7, and 0.04 still shows 1 hash.
    const std::pair<float, const char*> cases[] = {
        {-1.0f, ".............."}, {0.0f, ".............."}, {0.5f, "#######......."},
        {1.0f, "##############"},  {3.0f, "##############"}, {0.04f, "#............."},
    };
    for (auto [v, bar] : cases) EXPECT_EQ(meter_bar(v), bar) << v;
}

}  // namespace
}  // namespace ks
