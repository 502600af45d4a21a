/*
 * Builds the process-wide MIDI backend once, chosen by KS_MIDI_BACKEND, and hands every caller the
 * same shared instance.
 */
#include "midi/midi_system.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "midi/midi_alsa.h"
#include "midi/midi_virtual.h"

namespace ks {

namespace {

std::shared_ptr<MidiSystem> make_configured_system() {
    const char* env = std::getenv("KS_MIDI_BACKEND");
    const std::string choice = env != nullptr ? env : "";
    if (choice == "virtual") return std::make_shared<VirtualMidiSystem>();
    // Unset or empty means ALSA silently; any other value than the two known names is reported and
    // also falls back to ALSA.
    if (!choice.empty() && choice != "alsa")
        std::fprintf(stderr, "[midi] unknown KS_MIDI_BACKEND '%s' (alsa or virtual); using alsa\n", choice.c_str());
    return make_alsa_midi_system();
}

}  // namespace

std::shared_ptr<MidiSystem> default_midi_system() {
    static std::mutex mu;
    static std::shared_ptr<MidiSystem> system;
    std::lock_guard<std::mutex> lock(mu);
    if (!system) system = make_configured_system();
    return system;
}

}  // namespace ks
