#pragma once
// MIDI short messages as the hub reads them: one received message becomes a MidiEvent, and the
// word form (status in bits 0-7, first data byte in bits 8-14, second in bits 16-22) is what every
// backend hands over and takes for sending.

#include <cstdint>
#include <optional>
#include <string>

namespace ks {

struct MidiEvent {
    enum Kind : uint8_t { cc = 0, note_on = 1, note_off = 2, pitchbend = 3, program = 4 };

    std::string port;     // name of the input port it came from
    uint8_t channel = 1;  // 1-16
    uint8_t kind = cc;
    uint16_t number = 0;  // controller, note or program number; 0 for pitch bend
    uint16_t value = 0;   // controller value or velocity, pitch bend 0-16383 (centre 8192), 0 for program
    int64_t time_ns = 0;  // steady clock, when the message was received
};

// One entry of the input port list.
struct MidiPort {
    std::string name;
    bool activated = false;
    bool present = false;
    bool operator==(const MidiPort&) const = default;
};

// "cc", "note_on", "note_off", "pitchbend", "program"; any other kind is named "cc".
const char* midi_kind_name(uint8_t kind);

// The event a short message stands for (port and time left empty), or nothing for the messages the
// hub does not read (poly and channel pressure, system messages). A note-on of velocity 0 is a
// note-off of value 0.
std::optional<MidiEvent> decode_short_message(uint32_t word);

// status | (data1 & 0x7F) << 8 | (data2 & 0x7F) << 16
uint32_t pack_short_message(uint8_t status, uint8_t data1, uint8_t data2);

// The name a port is known by: the system's name, or "(unnamed MIDI in #3)" (or "out") when the
// system gives an empty one.
std::string midi_port_display_name(const std::string& system_name, unsigned index, bool input);

}  // namespace ks
