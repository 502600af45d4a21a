#pragma once
// MIDI ports made by the program itself, for tests and for machines without MIDI: a test plugs
// and unplugs devices, plays messages on their input side, reads back what was sent to their
// output side, and makes opens and sends fail.
//
//   auto midi = std::make_shared<ks::VirtualMidiSystem>();
//   midi->plug("Desk");                        // an input and an output named "Desk"
//   ks::MidiInput in(midi);  in.rescan();       // opens it
//   midi->inject("Desk", 0xB0, 7, 100);         // CC 7 = 100 on channel 1; delivered on this thread
//   auto out = midi->sent("Desk");              // every message sent to the output, as bytes

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "midi/midi_system.h"

namespace ks {

class VirtualMidiSystem : public MidiSystem {
public:
    // Adds a device (after those already plugged in); several may share a name. Returns its id.
    std::string plug(const std::string& name, bool input = true, bool output = true);
    // Removes every device of that name: its open inputs deliver nothing more, sends to its open
    // outputs fail.
    void unplug(const std::string& name);

    // Delivers a short message from the input side of the devices of that name to whoever has them
    // open, on the calling thread. False when none is open.
    bool inject(const std::string& name, uint8_t status, uint8_t data1, uint8_t data2);
    bool inject_word(const std::string& name, uint32_t word);

    // Every message sent to the output side of the devices of that name, as bytes, oldest first.
    std::vector<std::vector<uint8_t>> sent(const std::string& name) const;
    void clear_sent();

    // Opens of that name's input side fail with `code` (0: they succeed again).
    void fail_input_opens(const std::string& name, unsigned code);
    // Opens of, or sends to, that name's output side fail.
    void fail_output_opens(const std::string& name, bool fail);
    void fail_sends(const std::string& name, bool fail);

    // How often that name's input or output side was opened, and its output reset.
    int input_opens(const std::string& name) const;
    int output_opens(const std::string& name) const;
    int output_resets(const std::string& name) const;
    // How many inputs are open now.
    size_t open_input_count() const;

    std::vector<MidiDeviceInfo> input_devices() override;
    std::vector<MidiDeviceInfo> output_devices() override;
    MidiOpenResult open_input(const MidiDeviceInfo& device, MidiShortSink sink) override;
    void close_input(uint64_t handle) override;
    MidiOpenResult open_output(const MidiDeviceInfo& device) override;
    bool send_short(uint64_t output, uint32_t word) override;
    bool send_sysex(uint64_t output, const uint8_t* message, size_t length) override;
    void reset_output(uint64_t output) override;
    void close_output(uint64_t output) override;

private:
    struct Device {
        std::string id;
        std::string name;
        bool input = false;
        bool output = false;
    };
    struct OpenPort {
        std::string device_id;
        std::string name;
        MidiShortSink sink;  // inputs only
    };

    const Device* find_device_locked(const std::string& id) const;
    bool record_send(uint64_t output, std::vector<uint8_t> bytes);

    mutable std::mutex mu_;
    std::vector<Device> devices_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, OpenPort> inputs_;
    std::map<uint64_t, OpenPort> outputs_;
    std::map<std::string, std::vector<std::vector<uint8_t>>> sent_;
    std::map<std::string, unsigned> failing_input_opens_;
    std::set<std::string> failing_output_opens_;
    std::set<std::string> failing_sends_;
    std::map<std::string, int> input_opens_, output_opens_, output_resets_;
};

}  // namespace ks
