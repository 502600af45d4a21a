#pragma once
// The hub's MIDI inputs: every present input port is opened (activated or not), its short
// messages are queued as MidiEvents, and the time each port last sent something is kept. A rescan
// thread opens ports that appear and closes ports that go, once a second. Ports are known by name
// everywhere; two devices of one name share one entry (the first one is opened).
//
//   ks::MidiInput in;                    // the KS_MIDI_BACKEND system
//   in.start();                           // rescans now and every second
//   in.set_activated("Desk", true);
//   for (const ks::MidiEvent& e : in.drain()) { ... }   // the dispatcher's queue
//   auto recent = in.recent();           // the monitor's copy; drain() does not empty it
//
// Besides the queue that drain() empties, the latest events are kept in a bounded list of their
// own (at most kRecentEvents), so that a reader showing recent events never takes one away from
// the dispatcher.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midi/midi_message.h"
#include "midi/midi_system.h"

namespace ks {

class MidiInput {
public:
    using Clock = std::function<int64_t()>;  // steady-clock nanoseconds
    static constexpr size_t kRecentEvents = 200;

    explicit MidiInput(std::shared_ptr<MidiSystem> system = default_midi_system(), Clock clock = {});
    ~MidiInput();  // stop(), and closes what a rescan without start() opened
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Starts the rescan thread (the first rescan runs at once); true, also when already running.
    bool start();
    // Joins the rescan thread, then closes every open port and empties the port list. Activation
    // marks, last activity and queued events stay.
    void stop();

    std::vector<MidiPort> ports() const;
    // Every queued event, oldest first; the queue is left empty.
    std::vector<MidiEvent> drain();
    // A copy of the latest events, oldest first (at most kRecentEvents).
    std::vector<MidiEvent> recent() const;
    // Steady-clock nanoseconds of the port's last queued event; 0 when it never sent one.
    uint64_t last_activity(const std::string& name) const;
    // Closes every open port, then opens every present port afresh.
    void rescan();
    // Stores the port's activation mark, then rescans, so ports() shows the change at once.
    void set_activated(const std::string& name, bool on);

    // The clock event times are taken from.
    int64_t now_ns() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the callbacks, which may run a moment after a close
};

}  // namespace ks
