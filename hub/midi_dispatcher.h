#pragma once
// The MIDI dispatcher: turns the events of activated input ports into control pushes through the
// stored bindings. A fader sets a receiver's master gain or the pan of its sources, a pad or
// button mutes it. Every level sent is kept in the configuration at once, so the receiver's next
// register sends it again; the file is written at most once a second while levels keep changing.
// Unlike a route's edit, a level is not held back until the file holds it: a control surface acts
// at once and keeps acting while the disk refuses writes (the status says the hub cannot save, and
// the control loop writes the levels once it can); a fader that stopped moving the sound because a
// disk filled up would fail the show. Continuous controls take over softly: after the hub starts,
// a control moves nothing until it comes within reach of the receiver's value or crosses it. The
// ignore list drops chosen controls. Mute changes are followed by the mute feedback of that
// receiver's bindings.
// Levels are edits of the leader's configuration: only a hub that leads acts on MIDI events (a
// standby's level would be undone by the leader's next push to the node and dropped by its next
// sync; a hub that has just started does not know yet whether it leads). The others drop them and
// say so once.
//
//   ks::MidiTakeover takeover;
//   ks::MidiDispatcher dispatcher(midi_in, config, ha, inventory, control_socket, takeover, feedback,
//                                 level_order);
//   std::thread t([&] { dispatcher.run(ks::g_running); });   // every 15 ms while idle
//   dispatcher.dispatch_pending();                            // or one pass, for tests

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "midi/midi_message.h"

namespace ks {

class HubHA;
class HubInventory;
class LevelEditOrder;
class MidiFeedback;
class MidiInput;
class UdpSocket;

// (type name, number) pairs of the ignore list.
using MidiIgnoreSet = std::set<std::pair<std::string, int>>;

// Items end at ',', ';' or a line break; "#" starts a comment up to the item's end; case and
// surrounding blanks do not matter. "cc7" ignores CC 7, "note60" note 60 on and off, "pb" or
// "pitchbend" pitch bend, "prog5" or "pc5" program 5; anything else is skipped.
MidiIgnoreSet parse_midi_ignore_list(const std::string& text);

// "port|channel|type|number|target": the soft-takeover state of each binding is kept under it.
std::string midi_binding_key(const HubConfig::MidiBinding& binding);

// The soft-takeover state of every binding since the hub started; never pruned.
class MidiTakeover {
public:
    struct State {
        bool picked_up = false;
        double last_value = 0.0;  // the control's previous value in target units
        double last_norm = -1.0;  // its previous position 0..1; below 0 before its first event
    };

    // Whether the control of `key`, now at `value` (position `norm`), may set the target whose
    // value `current` reads (called under the table's lock). A control passes once it has been
    // within `tolerance` of the target at its first event, or has crossed the target since its
    // previous event; from then on it always passes.
    bool pass(const std::string& key, double value, double norm, double tolerance,
              const std::function<double()>& current);
    State state(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, State> states_;
};

class MidiDispatcher {
public:
    MidiDispatcher(MidiInput& input, HubConfig& config, const HubHA& ha, const HubInventory& inventory,
                   const UdpSocket& control, MidiTakeover& takeover, const MidiFeedback& feedback,
                   LevelEditOrder& order);

    // Takes every queued event and handles it; returns how many there were.
    size_t dispatch_pending();
    // Handles a batch with one copy of the bindings, activations and ignore list.
    void dispatch(const std::vector<MidiEvent>& events);
    // Until `running` clears: dispatch_pending, sleeping 15 ms whenever nothing was queued; the
    // levels kept since the last write are written once a second has passed since it, and at the end.
    void run(const std::atomic<bool>& running);
    // Writes the configuration when levels were kept since the last write and `force` is set or a
    // second has passed since that write. Whether it wrote.
    bool save_kept_levels(bool force);

private:
    struct Batch {
        std::vector<HubConfig::MidiBinding> bindings;
        std::map<std::string, bool> activations;
        MidiIgnoreSet ignore;
    };

    void apply(const Batch& batch, const HubConfig::MidiBinding& binding, const MidiEvent& event);
    void apply_gain(const HubConfig::MidiBinding& binding, const std::string& receiver, double norm);
    void apply_pan(const HubConfig::MidiBinding& binding, const std::string& receiver, double norm);
    void apply_mute(const Batch& batch, const std::string& receiver, bool muted);
    // What a control acts from: the receiver's gain (linear) and mute as the hub holds them (an
    // operator set them through it), else as the receiver last reported them; and a sender's pan
    // in its mix (-1 to 1), the same way.
    double held_gain(const std::string& receiver) const;
    bool held_mute(const std::string& receiver) const;
    double held_pan(const std::string& receiver, const EndpointRecord::SourceEntry& source) const;
    // Sends a level through `push`, as the latest edit of that level (LevelEditOrder: a control
    // moved now is made after any edit taken before), and keeps it. Whether it went out.
    bool send(const std::string& receiver, const std::string& source, HubConfig::Level level, uint16_t value,
              const std::function<bool()>& push);

    MidiInput& input_;
    HubConfig& config_;
    const HubHA& ha_;
    const HubInventory& inventory_;
    const UdpSocket& control_;
    MidiTakeover& takeover_;
    const MidiFeedback& feedback_;
    LevelEditOrder& order_;
    // Levels kept in memory and not yet written (the dispatching thread's own), and when the
    // configuration was last written from here.
    bool levels_unsaved_ = false;
    bool said_not_leading_ = false;  // events are being dropped, and that was said
    std::chrono::steady_clock::time_point last_save_{};
};

}  // namespace ks
