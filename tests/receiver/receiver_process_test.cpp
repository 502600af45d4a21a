// ks_receiver as a whole process on the virtual devices: command line, status screen, keys, and
// audio end to end from ks_sender's test tone to the null output's playback file.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_virtual.h"
#include "common/wire/hub_messages.h"
#include "receiver/receiver_options.h"
#include "tests/support/fake_hub.h"
#include "tests/support/process.h"
#include "tests/support/screen_frame.h"
#include "tests/support/sound_span.h"
#include "tests/support/sox_stat.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ks::test::Process;

// Every run takes its own identity, so tests running side by side never share an identity lock.
std::string unique_tag(const char* test) { return std::string(test) + "-" + std::to_string(::getpid()); }

// Chooses the virtual audio backend through the child's environment. The playback file variable is
// set only when a path is given. The terminal flag gives the child a pseudo-terminal; the tests
// below show that the status screen is drawn only then.
ks::test::ProcessOptions virtual_audio(const std::string& playback_file = "", bool terminal = false) {
    ks::test::ProcessOptions o;
    o.pty = terminal;
    o.env["KS_AUDIO_BACKEND"] = "virtual";
    if (!playback_file.empty()) o.env[ks::kVirtualPlaybackFileEnv] = playback_file;
    return o;
}

// Takes args by value, puts the ks_receiver binary in front and returns the copy, so each test
// writes only the arguments.
std::vector<std::string> receiver_args(std::vector<std::string> args) {
    args.insert(args.begin(), ks::test::bin_path("ks_receiver"));
    return args;
}

// The version and help flags win over the rest of the line: an unknown option before --version, or
// a sender address before --help, still ends with status 0 and only that text.
TEST(ReceiverProgram, VersionAndUsage) {
    for (const char* flag : {"--version", "-v"}) {
        Process p(receiver_args({"--bogus", flag}));
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.out(), "ks_receiver 1.4.4+412\n");
    }
    for (const char* flag : {"--help", "-h"}) {
        Process p(receiver_args({"10.0.0.1", flag}));
        EXPECT_EQ(p.wait(), 0);
        // The expected help is the fixed Usage line followed by receiver_usage_text(), so the
        // printed help and the library text are checked to be the same.
        EXPECT_EQ(p.out(), "Usage: ks_receiver [options] [sender_ip] [port] [buffer_ms] [prefill_ms]\n" +
                               ks::receiver_usage_text());
        EXPECT_EQ(p.err(), "");
    }
    // Mistakes name the program and where to look; the whole of usage errors for every program
    // is tests/system/usage_errors_test.cpp's.
    {
        // --hub as the last word has no value. Status 2 marks a command-line error, as against
        // status 1 for a run that finds nothing to do.
        Process p(receiver_args({"10.0.0.1", "--hub"}));
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(p.err(), "ks_receiver: missing value for --hub (try --help)\n");
    }
    // Both a plain unknown option and one that only begins like a known one (--hubx) are refused.
    // args.back() is the option being quoted in each case.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"10.0.0.1", "--hubx"}}) {
        Process p(receiver_args(args));
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(p.err(), "ks_receiver: unknown option '" + args.back() + "' (try --help)\n");
    }
    // Pins part of the --hub entry in the usage text. find gives npos as soon as any of these
    // wrapped lines changes, including its spacing.
    EXPECT_NE(ks::receiver_usage_text().find("  --hub <ip[:port]>      Use this hub. Default: $KS_HUB, else (without\n"
                                             "                         a sender_ip) a hub found by mDNS, else\n"
                                             "                         127.0.0.1:4465. Empty (--hub=): no hub with\n"
                                             "                         a sender_ip; without one, a hub found by\n"
                                             "                         mDNS if there is one. Several, comma-\n"
                                             "                         separated: the show's hubs, all reported to\n"),
              std::string::npos);
}

// Neither item of the comma-separated --device list matches an output, so each is reported and
// skipped. With no output left, the run ends with status 1, which is not a usage error.
TEST(ReceiverProgram, SelectionThatMatchesNothingEndsWithStatus1) {
    Process p(receiver_args({"--id", unique_tag("nomatch"), "--device", "nothing,99", "127.0.0.1", "4999"}),
              virtual_audio());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("[receiver] --device 'nothing' matched no output (skipped)\n"), std::string::npos);
    EXPECT_NE(p.err().find("[receiver] --device '99' matched no output (skipped)\n"), std::string::npos);
    EXPECT_NE(p.err().find("No matching output devices; nothing to do.\n"), std::string::npos);
    // The banner came first: the sender address with its port, clamped buffer and prefill.
    EXPECT_NE(p.out().find("->  127.0.0.1:4999  |  buffer 20ms  prefill 50ms  |  Virtual"), std::string::npos);
    // Without --hub, and with a sender address given, the banner says that the default hub is in
    // use and how to choose another.
    EXPECT_NE(p.out().find("(default; pass --hub <ip> for a LAN hub)"), std::string::npos);
}

// The empty sender_ip and port leave the choice of senders to the hub. Buffer 0 and prefill 600
// are outside their ranges and show up clamped to 2ms and 500ms.
TEST(ReceiverProgram, ScreenMutesAllAndQuits) {
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    Process p(receiver_args({"--id", unique_tag("screen"), "--name", "Desk", "--hub", hub.address(), "--device",
                             "null", "", "", "0", "600"}),
              virtual_audio("", true));
    // The escape codes are part of the expected text, so this also fails if the styling of the
    // idle cell changes.
    ASSERT_TRUE(p.wait_for_text("\33[2midle    \33[0m")) << p.out() << p.err();  // no sender to play yet
    EXPECT_NE(p.out().find("buffer 2ms  prefill 500ms"), std::string::npos);
    // Only the newest frame counts, so the hub line has to be on the current screen, not just in
    // earlier output.
    EXPECT_TRUE(p.wait_for_output([&](const std::string& out) {
        return ks::test::last_screen_frame(out).find("  Hub         : " + hub.address() + "\n") != std::string::npos;
    })) << p.out();
    // last_register() has nothing to return until a registration has arrived, so the test waits
    // for one first.
    ASSERT_TRUE(hub.wait_for(ks::KSPacketType::HUB_REGISTER, 1));
    auto reg = hub.last_register();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->name, "Desk");

    // The m key mutes every output: the screen shows the yellow muted cell, and the next status
    // report to the hub carries muted.
    p.write_stdin("m");
    ASSERT_TRUE(p.wait_for_text("\33[1;33mmuted   \33[0m"));
    // Walks the reports newest first and judges only the latest HUB_STATUS. Reports sent before
    // the key press are not muted, so the wait goes on until one that is muted arrives.
    ASSERT_TRUE(hub.wait_until([](const std::vector<ks::test::FakeHub::Report>& rs) {
        for (auto it = rs.rbegin(); it != rs.rend(); ++it) {
            if (it->header.type != static_cast<uint8_t>(ks::KSPacketType::HUB_STATUS)) continue;
            ks::KSHubStatusBody s;
            return ks::parse_hub_status(it->body.data(), it->body.size(), s) && s.muted;
        }
        return false;
    }));
    // q ends the run normally, with status 0 and the closing line.
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("Receiver stopped."), std::string::npos) << p.out();
}

// On a terminal the status screen keeps the banner in view above the outputs: what it plays, the
// buffer and prefill in use, the hub and its dashboard, the recording folders.
TEST(ReceiverProgram, TheStatusScreenKeepsTheBannerInView) {
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());
    // Buffer 30 and prefill 80 are inside 2 to 200 and 2 to 500, so the banner must show them
    // unchanged.
    Process p(receiver_args({"--id", unique_tag("banner"), "--hub", hub.address(), "--device", "null", "", "", "30",
                             "80"}),
              virtual_audio("", true));
    std::string frame;
    // frame holds the frame from the last call, so the checks below look at the same screen that
    // showed the quit hint.
    ASSERT_TRUE(p.wait_for_output([&](const std::string& out) {
        frame = ks::test::last_screen_frame(out);
        return frame.find("q = quit") != std::string::npos;
    })) << p.out() << p.err();
    // The head line is broken where a terminal 80 columns wide ends (the pseudo-terminal names no width).
    EXPECT_NE(frame.find("  ->  the senders its hub assigns  |  buffer 30ms"), std::string::npos) << frame;
    EXPECT_NE(frame.find("prefill 80ms  |  "), std::string::npos) << frame;
    EXPECT_NE(frame.find("  Hub         : " + hub.address() + "\n"), std::string::npos) << frame;
    // Only the start of the dashboard address is checked, because its host and port depend on the
    // run.
    EXPECT_NE(frame.find("  Dashboard   : http://"), std::string::npos) << frame;
    EXPECT_NE(frame.find("  Recordings  : "), std::string::npos) << frame;
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
}

// With --hub= and no sender address, this run ends up searching the LAN for senders. q in that
// menu ends with status 0 before the Kestrune Receiver banner is ever printed.
TEST(ReceiverProgram, QuittingTheSenderMenuEndsWithStatus0AndNoBanner) {
    Process p(receiver_args({"--id", unique_tag("menu"), "--hub="}), virtual_audio());
    ASSERT_TRUE(p.wait_for_text("Searching for Kestrune senders on LAN...\n"));
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out().find("Kestrune Receiver"), std::string::npos);
}

// A sender picked from the menu plays with the buffer and prefill the command line gave.
TEST(ReceiverProgram, ASenderPickedFromTheMenuKeepsTheGivenBufferAndPrefill) {
    // The test needs the sender binary; when it is missing the test is skipped, not failed.
    if (::access(ks::test::bin_path("ks_sender").c_str(), X_OK) != 0) GTEST_SKIP() << "ks_sender is not built";
    Process sender({ks::test::bin_path("ks_sender"), "--id", unique_tag("menu-sender"), "--hub=", "--device",
                    ks::kTestTone2Name, "4471"},
                   virtual_audio());
    // Waiting for the sender's ready line means it is already announcing itself, so the receiver's
    // menu can list it.
    ASSERT_TRUE(sender.wait_for_text("[sender] ready: ")) << sender.out() << sender.err();
    // Device 0 picks an output by its index. The empty sender_ip and port leave the choice to the
    // menu, while 40 and 120 must still take effect.
    Process p(receiver_args({"--id", unique_tag("menu-pick"), "--hub=", "--device", "0", "", "", "40", "120"}),
              virtual_audio("", true));
    ASSERT_TRUE(p.wait_for_text("Select sender [1-")) << p.out() << p.err();
    // Sends Enter as a terminal would, with a carriage return, to pick the first entry.
    p.write_stdin("1\r");
    ASSERT_TRUE(p.wait_for_text("Kestrune Receiver")) << p.out();
    EXPECT_TRUE(p.wait_for_text("|  buffer 40ms  prefill 120ms  |")) << p.out();
    p.write_stdin("q");
    EXPECT_EQ(p.wait(), 0);
    // The sender is stopped only after the receiver has quit, so it stays there for the whole
    // pick.
    sender.send_signal(SIGTERM);
    EXPECT_EQ(sender.wait(), 0);
}

TEST(ReceiverProgram, SignalEndsTheRunCleanly) {
    // No sender answers on 4999; the run only has to reach its screen before the signal.
    Process p(receiver_args({"--id", unique_tag("signal"), "--hub=", "--device", "0", "127.0.0.1", "4999"}),
              virtual_audio("", true));
    ASSERT_TRUE(p.wait_for_text("q = quit"));
    // SIGTERM ends the run like q does: status 0 and the closing line.
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("Receiver stopped."), std::string::npos) << p.out();
}

// Playback file of the null output: raw interleaved native float32 frames.
std::vector<float> read_floats(const std::string& path) {
    std::string bytes = ks::test::read_file(path);
    // Keeps whole floats only, so a trailing part-sample from a file that is still being written
    // is dropped. memcpy copies the bytes into float storage in native order.
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Peak and frequency of one channel over a window of frames.
struct ToneStats {
    float peak = 0.0f;
    double frequency = 0.0;  // from rising zero crossings
};

// Scans frames first to first+frames-1 of one channel, at index f*channels+channel. The caller
// must pass frames greater than zero and keep the whole window inside the data.
ToneStats tone_stats(const std::vector<float>& interleaved, size_t channels, size_t channel, size_t first,
                     size_t frames, uint32_t rate) {
    ToneStats t;
    size_t rising = 0;
    for (size_t f = first; f < first + frames; ++f) {
        float v = interleaved[f * channels + channel];
        t.peak = std::max(t.peak, std::fabs(v));
        // A rising zero crossing is a negative sample followed by a non-negative one. The first
        // frame of the window has no frame before it inside the window, so it cannot count.
        if (f > first && interleaved[(f - 1) * channels + channel] < 0.0f && v >= 0.0f) ++rising;
    }
    // Crossings per frame times the rate. For example, 400 rising crossings in 48000 frames at
    // 48000 Hz gives 400 Hz.
    t.frequency = static_cast<double>(rising) * rate / static_cast<double>(frames);
    return t;
}

std::string sox_stat(const std::string& raw_file, int channel) {
    // Tells sox the file's layout, which is headerless 48 kHz 32-bit float stereo like the null
    // output's file, and returns the stats of one channel. The callers number channels from 1.
    return ks::test::sox_channel_stat({"-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2", raw_file},
                                      channel);
}

using ks::test::sox_stat_value;

TEST(ReceiverEndToEnd, SenderToneIsPlayedAtItsLevelAndReportedToTheHub) {
    if (::access(ks::test::bin_path("ks_sender").c_str(), X_OK) != 0) GTEST_SKIP() << "ks_sender is not built";
    ks::test::TempDir dir;
    const std::string played = dir.file("played.f32");
    ks::test::FakeHub hub;
    ASSERT_TRUE(hub.ok());

    Process sender({ks::test::bin_path("ks_sender"), "--id", unique_tag("e2e-sender"), "--hub", hub.address(),
                    "--device", ks::kTestTone2Name, "4464"},
                   virtual_audio());
    Process receiver(receiver_args({"--id", unique_tag("e2e-receiver"), "--hub", hub.address(), "--device",
                                    ks::kNullOutputName, "127.0.0.1", "4464"}),
                     virtual_audio(played));

    // The receiver reports the sender's stream as an active source carrying the tone's level.
    ks::KSHubSourcesBody sources;
    // Only the newest HUB_SOURCES report decides. The wait ends once it lists exactly one source
    // in state 0 with a left peak above 16000, which means the tone has reached the meters.
    ASSERT_TRUE(hub.wait_until([&](const std::vector<ks::test::FakeHub::Report>& rs) {
        for (auto it = rs.rbegin(); it != rs.rend(); ++it) {
            if (it->header.type != static_cast<uint8_t>(ks::KSPacketType::HUB_SOURCES)) continue;
            return ks::parse_hub_sources(it->body.data(), it->body.size(), sources) && sources.entries.size() == 1 &&
                   sources.entries[0].state == 0 && sources.entries[0].peak_l > 16000;
        }
        return false;
    })) << receiver.err() << sender.err();
    EXPECT_EQ(sources.entries[0].gain, 0x4000);
    EXPECT_EQ(sources.entries[0].pan, 0x8000);
    EXPECT_LE(sources.entries[0].peak_l, 16383 + 20);
    // The right peak is checked against 0.45 of 32767, the same 0.45 level that sox has to measure
    // in the file below.
    EXPECT_NEAR(sources.entries[0].peak_r, 0.45 * 32767, 30);
    // Looks up the status that belongs to the uuid of the last sources report. The checks below
    // expect the sender as peer, 48000 Hz and some packets received.
    auto status = hub.last_status(hub.last_sources()->uuid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 2);
    EXPECT_EQ(status->peer_ip, "127.0.0.1");
    EXPECT_EQ(status->peer_port, 4464);
    EXPECT_EQ(status->sample_rate, 48000u);
    EXPECT_GT(status->packets_rx, 0u);

    // A second of the tone in the playback file, past its first 100 ms and without a gap: one that a
    // loaded machine left in it would lower the level and the count of the tone's periods.
    auto first_sound = [&](const std::vector<float>& v) {
        // Returns the frame of the first non-zero sample, its index halved for two channels. If
        // the file is all silent it returns v.size(), so the span search below cannot find a match
        // yet.
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] != 0.0f) return i / 2;
        }
        return v.size();
    };
    // One second at 48000 frames per second.
    const size_t frames = 48000;
    std::vector<float> v;
    size_t start = ks::test::kNoSpan;
    // Rereads the growing file until whole_span finds 48000 frames that start 4800 frames (100 ms)
    // after the first sound; kNoSpan means not yet. The limit is 60 seconds, for a slow machine.
    ASSERT_TRUE(ks::test::wait_until([&] {
        v = read_floats(played);
        start = ks::test::whole_span(v, 2, first_sound(v) + 4800, frames);
        return start != ks::test::kNoSpan;
    }, 60s)) << receiver.err();
    // Both processes are stopped before the analysis; v already holds the captured second.
    receiver.send_signal(SIGTERM);
    sender.send_signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    EXPECT_EQ(sender.wait(), 0);
    // Channel 0 is left and channel 1 is right, over the same second.
    ToneStats left = tone_stats(v, 2, 0, start, frames, 48000);
    ToneStats right = tone_stats(v, 2, 1, start, frames, 48000);
    EXPECT_NEAR(left.peak, ks::kTestTonePeaks[0], 1e-4);
    EXPECT_NEAR(right.peak, ks::kTestTonePeaks[1], 1e-4);
    EXPECT_NEAR(left.frequency, ks::kTestToneFrequencies[0], 12.0);
    EXPECT_NEAR(right.frequency, ks::kTestToneFrequencies[1], 15.0);

    // The same second checked by sox.
    const std::string second = dir.file("second.f32");
    // Writes exactly that second. The offset is start*2 floats, and the length is 48000 frames × 2
    // channels × 4 bytes = frames*8 bytes.
    ks::test::write_file(second, std::string(reinterpret_cast<const char*>(v.data() + start * 2), frames * 8));
    std::string stat_l = sox_stat(second, 1);
    std::string stat_r = sox_stat(second, 2);
    EXPECT_NEAR(sox_stat_value(stat_l, "Maximum amplitude"), 0.5, 1e-3) << stat_l;
    EXPECT_NEAR(sox_stat_value(stat_r, "Maximum amplitude"), 0.45, 1e-3) << stat_r;
    // The RMS of a sine is its peak divided by √2: 0.5/1.414 ≈ 0.354.
    EXPECT_NEAR(sox_stat_value(stat_l, "RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.02) << stat_l;
    EXPECT_NEAR(sox_stat_value(stat_l, "Rough   frequency"), 400, 20) << stat_l;
    EXPECT_NEAR(sox_stat_value(stat_r, "Rough   frequency"), 500, 25) << stat_r;
}

// Numbers brought into their range are said on standard error, with what is used.
TEST(ReceiverProgram, ClampedNumbersAreSaid) {
    // Buffer 1 and prefill 1 are below their minimums of 2, so both are raised to 2, and each
    // change is reported on standard error.
    Process p(receiver_args({"--id", unique_tag("clamped"), "--hub=", "--device", "0", "127.0.0.1", "4999", "1", "1"}),
              virtual_audio());
    // Waits for the ready line, so the banner and the clamp notes have already been written by the
    // time they are checked.
    ASSERT_TRUE(p.wait_for_text("[receiver] ready: ")) << p.out() << p.err();
    EXPECT_NE(p.out().find("->  127.0.0.1:4999  |  buffer 2ms  prefill 2ms  |"), std::string::npos) << p.out();
    EXPECT_NE(p.err().find("[receiver] buffer_ms 1 is outside 2 to 200: using 2\n"
                           "[receiver] prefill_ms 1 is outside 2 to 500: using 2\n"),
              std::string::npos)
        << p.err();
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(ReceiverProgram, WithoutATerminalSourcesAreReportedInLinesNotOnAScreen) {
    if (::access(ks::test::bin_path("ks_sender").c_str(), X_OK) != 0) GTEST_SKIP() << "ks_sender is not built";
    // Without a terminal option the receiver has no pseudo-terminal, so it reports in lines.
    Process receiver(receiver_args({"--id", unique_tag("lines-receiver"), "--hub=", "--device", ks::kNullOutputName,
                                    "127.0.0.1", "4470"}),
                     virtual_audio());
    // The receiver is ready before the sender starts, so the sender's first packets reach it.
    ASSERT_TRUE(receiver.wait_for_text("[receiver] ready: ")) << receiver.out() << receiver.err();
    auto sender = std::make_unique<Process>(
        std::vector<std::string>{ks::test::bin_path("ks_sender"), "--id", unique_tag("lines-sender"), "--hub=",
                                 "--device", ks::kTestTone2Name, "4470"},
        virtual_audio());
    // Each source is reported on a line starting with the output name, followed by the sender's
    // address.
    const std::string line = std::string("[receiver] ") + ks::kNullOutputName + ": audio from ";
    ASSERT_TRUE(receiver.wait_for_text(" started\n")) << receiver.out() << receiver.err();
    EXPECT_NE(receiver.out().find(line), std::string::npos) << receiver.out();
    // After the sender stops, the test waits for the receiver's line saying the source stopped.
    sender->send_signal(SIGTERM);
    EXPECT_EQ(sender->wait(), 0);
    ASSERT_TRUE(receiver.wait_for_text(" stopped\n")) << receiver.out();
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    // Neither cursor-home nor alternate-screen sequences appear, and there is no quit hint: no
    // screen was drawn.
    EXPECT_EQ(receiver.out().find("\33[H"), std::string::npos) << "no screen is drawn";
    EXPECT_EQ(receiver.out().find("\33[?1049"), std::string::npos) << receiver.out();
    EXPECT_EQ(receiver.out().find("q = quit"), std::string::npos) << receiver.out();
}

// Bad address and port words are refused while the command line is read: status 2, one message on
// standard error and nothing on standard output. A name is not looked up, so studio-sender is
// refused as not IPv4.
TEST(ReceiverProgram, SenderAddressOrPortThatCannotBeUsedIsRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"studio-sender"}, "ks_receiver: sender address 'studio-sender' is not an IPv4 address\n"},
        {{"127.0.0.1", "abc"}, "ks_receiver: port 'abc' is not a number from 1 to 65535\n"},
        {{"--hub", "127.0.0.1:abc"}, "ks_receiver: --hub '127.0.0.1:abc': port 'abc' is not a number from 1 to 65535\n"},
    };
    for (const auto& c : cases) {
        Process p(receiver_args(c.args), virtual_audio());
        EXPECT_EQ(p.wait(), 2) << c.message;
        EXPECT_EQ(p.err(), c.message);
        EXPECT_EQ(p.out(), "");
    }
}

}  // namespace
