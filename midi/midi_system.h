#pragma once
// The system's MIDI service behind one interface: which ports exist, opening an input whose short
// messages arrive through a callback, opening an output, and sending short and system-exclusive
// messages to it. MidiInput and MidiOutput (midi_input.h, midi_output.h) build the hub's port
// handling on top of it.
//
// Backends: KS_MIDI_BACKEND selects "alsa" (the ALSA sequencer, the default) or "virtual" (ports
// made by the program itself, see midi_virtual.h). Without a sequencer device the ALSA backend
// lists no ports and tries again at every listing.
//
//   auto system = ks::default_midi_system();
//   for (const ks::MidiDeviceInfo& d : system->input_devices()) { ... }
//   auto opened = system->open_input(d, [](uint32_t word) { /* system thread */ });
//   ...
//   system->close_input(opened.handle);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

struct MidiDeviceInfo {
    std::string name;  // the system's name, UTF-8 cleaned; may be empty
    std::string id;    // what the backend opens it by
};

// Receives the short messages of one open input as words (midi_message.h), on a thread of the
// backend. It may still run once shortly after the input was closed; it must not block.
using MidiShortSink = std::function<void(uint32_t word)>;

// A handle names one open port; handles are never reused, so a stale one only makes calls fail.
struct MidiOpenResult {
    uint64_t handle = 0;  // 0 when the open failed
    unsigned code = 0;    // the system's error code when it failed
};

class MidiSystem {
public:
    virtual ~MidiSystem() = default;

    // Ports present now, in the system's order.
    virtual std::vector<MidiDeviceInfo> input_devices() = 0;
    virtual std::vector<MidiDeviceInfo> output_devices() = 0;

    virtual MidiOpenResult open_input(const MidiDeviceInfo& device, MidiShortSink sink) = 0;
    // Stops delivery (a message already on its way may still reach the sink) and forgets the handle.
    virtual void close_input(uint64_t handle) = 0;

    virtual MidiOpenResult open_output(const MidiDeviceInfo& device) = 0;
    // True when the message was handed to the system.
    virtual bool send_short(uint64_t output, uint32_t word) = 0;
    // `message` is the whole message, 0xF0 to 0xF7; true once the system has taken all of it.
    virtual bool send_sysex(uint64_t output, const uint8_t* message, size_t length) = 0;
    // Drops what is still queued for the port.
    virtual void reset_output(uint64_t output) = 0;
    virtual void close_output(uint64_t output) = 0;
};

// The backend KS_MIDI_BACKEND names, one per process, made on first use.
std::shared_ptr<MidiSystem> default_midi_system();

}  // namespace ks
