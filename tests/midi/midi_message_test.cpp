/*
 * Tests the pure MIDI helpers. pack_short_message puts the status in the lowest byte of a word and
 * the two data bytes above it, and decode_short_message turns such a word into an optional event
 * with a channel, a kind, a number and a value. midi_kind_name and midi_port_display_name give the
 * text shown for kinds and ports.
 */
#include <gtest/gtest.h>

#include "midi/midi_message.h"

namespace {

// When queued is false, the decoder must return nothing and the remaining fields go unchecked.
struct DecodeCase {
    const char* what;
    uint8_t status, data1, data2;
    bool queued;
    uint8_t channel, kind;
    uint16_t number, value;
};

TEST(MidiMessage, ShortMessagesDecodeToEvents) {
    // Pitch bend value = data1 + data2 * 128. The centre 0x00, 0x40 gives 64 * 128 = 8192, and the
    // top 0x7F, 0x7F gives 127 + 127 * 128 = 16383.
    const DecodeCase cases[] = {
        {"control change", 0xB0, 7, 100, true, 1, ks::MidiEvent::cc, 7, 100},
        {"channel 16", 0xBF, 1, 2, true, 16, ks::MidiEvent::cc, 1, 2},
        {"note on", 0x92, 60, 90, true, 3, ks::MidiEvent::note_on, 60, 90},
        {"note on of velocity 0 is a note off", 0x90, 60, 0, true, 1, ks::MidiEvent::note_off, 60, 0},
        {"note off keeps its release velocity", 0x80, 60, 64, true, 1, ks::MidiEvent::note_off, 60, 64},
        {"pitch bend centre", 0xE0, 0x00, 0x40, true, 1, ks::MidiEvent::pitchbend, 0, 8192},
        {"pitch bend bottom", 0xE0, 0x00, 0x00, true, 1, ks::MidiEvent::pitchbend, 0, 0},
        {"pitch bend top", 0xE0, 0x7F, 0x7F, true, 1, ks::MidiEvent::pitchbend, 0, 16383},
        {"program change", 0xC4, 5, 0, true, 5, ks::MidiEvent::program, 5, 0},
        {"poly pressure", 0xA0, 60, 10, false, 0, 0, 0, 0},
        {"channel pressure", 0xD0, 10, 0, false, 0, 0, 0, 0},
        {"clock", 0xF8, 0, 0, false, 0, 0, 0, 0},
        {"active sensing", 0xFE, 0, 0, false, 0, 0, 0, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = ks::decode_short_message(ks::pack_short_message(c.status, c.data1, c.data2));
        ASSERT_EQ(e.has_value(), c.queued);
        if (!e) continue;
        EXPECT_EQ(e->channel, c.channel);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->number, c.number);
        EXPECT_EQ(e->value, c.value);
    }
}

// Data bytes are masked to seven bits: 0xFF becomes 0x7F and 0x80 becomes 0x00, so the word is
// 0x007F90.
TEST(MidiMessage, DataBytesAreSevenBits) {
    EXPECT_EQ(ks::pack_short_message(0x90, 0xFF, 0x80), 0x007F90u);
    // Both data bytes of this word are 0xFF, and they decode as 127.
    auto e = ks::decode_short_message(0xFFFFB0u);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number, 127);
    EXPECT_EQ(e->value, 127);
}

TEST(MidiMessage, KindNames) {
    EXPECT_STREQ(ks::midi_kind_name(ks::MidiEvent::cc), "cc");
    EXPECT_STREQ(ks::midi_kind_name(ks::MidiEvent::note_on), "note_on");
    EXPECT_STREQ(ks::midi_kind_name(ks::MidiEvent::note_off), "note_off");
    EXPECT_STREQ(ks::midi_kind_name(ks::MidiEvent::pitchbend), "pitchbend");
    EXPECT_STREQ(ks::midi_kind_name(ks::MidiEvent::program), "program");
    // A kind outside the known ones is named "cc".
    EXPECT_STREQ(ks::midi_kind_name(9), "cc");
}

TEST(MidiMessage, UnnamedPortsAreNamedByIndex) {
    EXPECT_EQ(ks::midi_port_display_name("Desk", 3, true), "Desk");
    // The index and the direction, in or out, make the name of an unnamed port.
    EXPECT_EQ(ks::midi_port_display_name("", 3, true), "(unnamed MIDI in #3)");
    EXPECT_EQ(ks::midi_port_display_name("", 0, false), "(unnamed MIDI out #0)");
}

}  // namespace
