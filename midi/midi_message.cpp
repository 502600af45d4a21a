/*
 * Converts between the packed short-message word and MidiEvent, gives kinds their text names, and
 * names ports that the system leaves unnamed.
 */
#include "midi/midi_message.h"

namespace ks {

const char* midi_kind_name(uint8_t kind) {
    switch (kind) {
    case MidiEvent::note_on: return "note_on";
    case MidiEvent::note_off: return "note_off";
    case MidiEvent::pitchbend: return "pitchbend";
    case MidiEvent::program: return "program";
    default: return "cc";
    }
}

std::optional<MidiEvent> decode_short_message(uint32_t word) {
    const uint8_t status = word & 0xFF;
    const uint16_t data1 = (word >> 8) & 0x7F;
    const uint16_t data2 = (word >> 16) & 0x7F;
    MidiEvent e;
    // Channels are stored 1-based: status 0x93 gives channel 4.
    e.channel = static_cast<uint8_t>((status & 0x0F) + 1);
    switch (status & 0xF0) {
    case 0xB0:
        e.kind = MidiEvent::cc;
        e.number = data1;
        e.value = data2;
        return e;
    case 0x90:
        // For example, word 0x003C90 is status 0x90, note 60, velocity 0, and decodes as note_off
        // with value 0.
        e.kind = data2 > 0 ? MidiEvent::note_on : MidiEvent::note_off;
        e.number = data1;
        e.value = data2;
        return e;
    case 0x80:
        e.kind = MidiEvent::note_off;
        e.number = data1;
        e.value = data2;
        return e;
    case 0xE0:
        e.kind = MidiEvent::pitchbend;
        e.number = 0;
        // Joins the two 7-bit bytes: data1 0 and data2 64 give 8192, the centre.
        e.value = static_cast<uint16_t>(data2 * 128 + data1);
        return e;
    case 0xC0:
        e.kind = MidiEvent::program;
        e.number = data1;
        e.value = 0;
        return e;
    default:
        return std::nullopt;
    }
}

uint32_t pack_short_message(uint8_t status, uint8_t data1, uint8_t data2) {
    // For example, pack(0x90, 60, 100) gives 0x643C90. Data bytes above 127 lose their top bit,
    // and the status is kept whole.
    return static_cast<uint32_t>(status) | static_cast<uint32_t>(data1 & 0x7F) << 8 |
           static_cast<uint32_t>(data2 & 0x7F) << 16;
}

std::string midi_port_display_name(const std::string& system_name, unsigned index, bool input) {
    if (!system_name.empty()) return system_name;
    // For example, an empty name at index 3 for an input gives "(unnamed MIDI in #3)".
    return std::string(input ? "(unnamed MIDI in #" : "(unnamed MIDI out #") + std::to_string(index) + ")";
}

}  // namespace ks
