#pragma once
// The hub's MIDI outputs: a port is opened by name when first sent to and kept open until a send
// to it fails (then it is reset and closed, and the next send opens it again). Sends to one port
// are serialised, so messages from several threads never interleave on a port; sends to different
// ports run side by side.
//
//   ks::MidiOutput out;
//   out.send_cc("Desk", 1, 7, 127);      // channel 1-16
//   static const uint8_t body[] = {0x7E, 0x7F, 0x06, 0x01};
//   out.send_sysex("Desk", body, 4);      // framed as F0 ... F7 here

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "midi/midi_system.h"

namespace ks {

class MidiOutput {
public:
    static constexpr unsigned kMaxSysexBody = 254;

    explicit MidiOutput(std::shared_ptr<MidiSystem> system = default_midi_system());
    ~MidiOutput();  // stop()
    MidiOutput(const MidiOutput&) = delete;
    MidiOutput& operator=(const MidiOutput&) = delete;

    // Nothing to do: ports open when first used. True.
    bool start();
    // Closes every open port (no reset).
    void stop();

    // True when the message was handed to the system. A channel of 0 is sent as channel 16.
    bool send_note(const std::string& port, uint8_t channel, uint8_t note, uint8_t velocity, bool on);
    bool send_cc(const std::string& port, uint8_t channel, uint8_t controller, uint8_t value);
    // `len` body bytes (at most kMaxSysexBody) between 0xF0 and 0xF7.
    bool send_sysex(const std::string& port, const uint8_t* data, unsigned len);

private:
    struct Port {
        uint64_t handle = 0;
        std::shared_ptr<std::mutex> send_mutex = std::make_shared<std::mutex>();
    };

    // The open port of that name, opening it when needed; nothing when no output has that name or
    // the open fails.
    std::optional<Port> open_port(const std::string& name);
    template <typename Send>
    bool send(const std::string& name, Send&& do_send);

    const std::shared_ptr<MidiSystem> system_;
    std::mutex mutex_;  // the table; held for opens and closes, never while sending
    std::map<std::string, Port> ports_;
};

}  // namespace ks
