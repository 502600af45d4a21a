// Through the real ALSA sequencer: the test makes its own sequencer client with one port, which
// stands in for a controller, and the hub's ports find it by name, read what it plays and send to
// it. Machines without a sequencer device (no /dev/snd/seq, as in containers without sound
// drivers) skip it.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "midi/midi_alsa.h"
#include "midi/midi_input.h"
#include "midi/midi_output.h"
#include "tests/support/process.h"

namespace {

constexpr const char* kSequencer = "/dev/snd/seq";

// aconnect -l, or empty when the tool is not installed.
std::string aconnect_list() {
    FILE* p = ::popen("aconnect -l 2>/dev/null", "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(MidiAlsaSequencer, APortMadeByTheTestIsReadAndSentTo) {
    if (::access(kSequencer, R_OK | W_OK) != 0)
        GTEST_SKIP() << kSequencer << " is not there (no ALSA sequencer driver on this machine, e.g. a container "
                     << "without /dev/snd, and snd-seq-dummy cannot be loaded): the virtual backend carries the MIDI "
                        "tests here";

    snd_seq_t* seq = nullptr;
    ASSERT_GE(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    std::unique_ptr<snd_seq_t, int (*)(snd_seq_t*)> closer(seq, snd_seq_close);
    snd_seq_set_client_name(seq, "Kestrune Test Controller");
    const int port = snd_seq_create_simple_port(
        seq, "KS Test Fader", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
                                  SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);

    const std::string listing = aconnect_list();
    if (!listing.empty()) {
        EXPECT_NE(listing.find("KS Test Fader"), std::string::npos) << listing;
    }

    auto system = ks::make_alsa_midi_system();
    ks::MidiInput input(system);
    input.rescan();
    auto ports = input.ports();
    ASSERT_TRUE(std::any_of(ports.begin(), ports.end(), [](const ks::MidiPort& p) { return p.name == "KS Test Fader"; }));

    // The controller plays CC 7 = 100 on channel 3 to its subscribers (the hub's input).
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_controller(&ev, 2, 7, 100);
    ASSERT_GE(snd_seq_event_output_direct(seq, &ev), 0);
    std::vector<ks::MidiEvent> got;
    ASSERT_TRUE(ks::wait_until([&] {
        for (auto& e : input.drain()) got.push_back(e);
        return !got.empty();
    }));
    EXPECT_EQ(got[0].port, "KS Test Fader");
    EXPECT_EQ(got[0].channel, 3);
    EXPECT_EQ(got[0].kind, ks::MidiEvent::cc);
    EXPECT_EQ(got[0].number, 7);
    EXPECT_EQ(got[0].value, 100);

    // The hub lights a pad on it: a note-on arrives at the controller's port.
    ks::MidiOutput output(system);
    ASSERT_TRUE(output.send_note("KS Test Fader", 1, 36, 15, true));
    snd_seq_event_t* in = nullptr;
    ASSERT_TRUE(ks::wait_until([&] {
        while (snd_seq_event_input_pending(seq, 1) > 0) {
            if (snd_seq_event_input(seq, &in) >= 0 && in->type == SND_SEQ_EVENT_NOTEON) return true;
        }
        return false;
    }));
    EXPECT_EQ(in->data.note.note, 36);
    EXPECT_EQ(in->data.note.velocity, 15);
}

TEST(MidiAlsaSequencer, WithoutASequencerThereAreNoPortsAndOneLineSaysWhy) {
    if (::access(kSequencer, F_OK) == 0) GTEST_SKIP() << kSequencer << " exists: this machine has a sequencer";
    testing::internal::CaptureStderr();
    auto system = ks::make_alsa_midi_system();
    ks::MidiInput input(system);
    input.rescan();
    input.rescan();
    ks::MidiOutput output(system);
    EXPECT_FALSE(output.send_cc("Anything", 1, 0, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(input.ports().empty());
    EXPECT_EQ(log, "[midi] no ALSA sequencer (No such file or directory); no MIDI ports until one appears, looking "
                   "again at every rescan\n");
}

}  // namespace
