#pragma once
// Keeping MIDI controllers in step with the hub: mute feedback lights a controller's mute pads (or
// its button LEDs) to the mute state of the receivers they are bound to; the watchdog reopens the
// inputs when an activated controller that has sent before falls silent for a minute, and wakes
// it; the keepalive pokes every activated controller every 30 s. Everything is sent to the output
// port that bears the input port's name.
//
//   ks::MidiFeedback feedback(midi_out, config, inventory);
//   feedback.refresh_mute_feedback();                 // every mute binding of an activated port
//   ks::MidiWatchdog watchdog(config, midi_in, midi_out, feedback);
//   watchdog.check(midi_in.now_ns());                 // one check; the thread does this every 5 s

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub_config.h"

namespace ks {

class HubInventory;
class MidiInput;
class MidiOutput;

// A binding target "/receiver/<uuid>/<parameter>": the UUID is what lies before the first "/"
// after the prefix, the parameter everything after it.
struct ReceiverTarget {
    std::string receiver_uuid;
    std::string parameter;
};
std::optional<ReceiverTarget> parse_receiver_target(const std::string& target);

// The wake-up message, sent framed as F0 7E 7F 06 01 F7: the standard identity request to every
// device. The reply is not read.
inline constexpr uint8_t kMidiWakeUpBody[4] = {0x7E, 0x7F, 0x06, 0x01};

class MidiFeedback {
public:
    MidiFeedback(MidiOutput& output, const HubConfig& config, const HubInventory& inventory);

    // The LED message of one binding: "mute" and "mute_off" lit while muted (note velocity 15),
    // "mute_on" lit while playing (velocity 60); a CC button gets 127 or 0. Other parameters and
    // types get nothing.
    void send_mute_feedback(const HubConfig::MidiBinding& binding, bool muted) const;
    // send_mute_feedback for every mute binding of an activated port, with the receiver's
    // reported state (unmuted when it is not in the inventory).
    void refresh_mute_feedback() const;

private:
    MidiOutput& output_;
    const HubConfig& config_;
    const HubInventory& inventory_;
};

// Waits `steps` times 100 ms, looking at `running` before each; false when it was cleared.
bool wait_while_running(const std::atomic<bool>& running, int steps);

// The feedback thread: refresh_mute_feedback every second until `running` clears.
void run_midi_feedback(const MidiFeedback& feedback, const std::atomic<bool>& running);

class MidiWatchdog {
public:
    static constexpr int64_t kSilenceLimitNs = 60'000'000'000;
    static constexpr int64_t kHoldOffNs = 30'000'000'000;

    MidiWatchdog(const HubConfig& config, MidiInput& input, MidiOutput& output, const MidiFeedback& feedback);

    // One check at `now_ns` (the input's clock): every activated, present port that has sent
    // before and is silent for 60 s or more is forced (at most once in 30 s): all inputs reopened,
    // CC 0 = 0 on every channel and the wake-up message sent to it, the feedback refreshed.
    // Returns the ports forced.
    std::vector<std::string> check(int64_t now_ns);
    // The watchdog thread: a check every 5 s until `running` clears.
    void run(const std::atomic<bool>& running);

private:
    void force(const std::string& port, int64_t silent_ns, int64_t now_ns);

    const HubConfig& config_;
    MidiInput& input_;
    MidiOutput& output_;
    const MidiFeedback& feedback_;
    std::map<std::string, int64_t> last_forced_;  // port -> when its rescan was last forced
};

// One keepalive pass: CC 0 = 0 on channel 1 and the wake-up message to every activated port,
// plugged in or not, in name order.
void midi_keepalive_pass(const HubConfig& config, MidiOutput& output);
// The keepalive thread: a pass every 30 s until `running` clears.
void run_midi_keepalive(const HubConfig& config, MidiOutput& output, const std::atomic<bool>& running);

}  // namespace ks
