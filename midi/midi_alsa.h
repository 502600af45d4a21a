#pragma once
// The ALSA sequencer as the system's MIDI service. The program is one sequencer client ("Kestrune
// Hub") with one port that takes input (opening an input subscribes it to the device's port) and
// one it sends from (each message addressed to its device's port). Devices are the exported ports
// of the other clients; a port is named by its sequencer port name.
//
// Without a sequencer device (/dev/snd/seq) every listing is empty: one line says so on standard
// error, and each later listing tries to open the sequencer again.

#include <memory>

#include "midi/midi_system.h"

namespace ks {

std::shared_ptr<MidiSystem> make_alsa_midi_system();

}  // namespace ks
