#pragma once
// Edits of one level (a node's gain or mute, one source's gain, pan or mute in a receiver's mix)
// are taken in the order they were made, whatever order they reach the hub in. A page that waited
// for a hub that hung, or for a leader that hung while its standby took over, sends its edit late;
// it must not then undo an edit of the same level made after it, on another page or a MIDI
// control. So an edit made before the last one taken of its level is refused, and its sender is
// told. Every path that sends a level goes through here, one edit at a time, so that of two edits
// of a level the later-made one is also the one the node gets last. Edits made within
// kSameMomentNs of each other count as made together and are taken as they come: when an edit
// was made is known only to within the time its browser took to send it (tens of milliseconds on
// a busy machine) and the ticks in which the system counts how long it waited, and a page's own
// edits of one control, each sent once the one before is answered, must never be turned round.
//
// A level an operator sets through a route is written to the file before it is sent (see
// HubConfig::edit); its sending, and its holding in the store, go through `send` while no other
// edit of the configuration can come between. A live control (the MIDI dispatcher) sends and
// holds at once. The file is written outside this object's mutex, which a live control takes.
//
//   ks::LevelEditOrder order;
//   auto outcome = order.send(receiver, "", ks::HubConfig::Level::gain, made_ns, [&] {
//       if (!ks::push_set_gain(control, inventory, receiver, q14)) return false;
//       ks::keep_level(config, receiver, "", ks::HubConfig::Level::gain, q14);
//       return true;
//   });

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "hub/hub_config.h"

namespace ks {

class LevelEditOrder {
public:
    static constexpr int64_t kSameMomentNs = 1'000'000'000;

    enum class Outcome {
        sent,         // `send` sent it
        not_sent,     // `send` could not (the node is not known)
        later_taken,  // an edit of the level made after this one was taken: not sent
    };

    // Runs `send` for an edit of the level made at `made_ns` (the inventory's clock) unless an
    // edit of that level made later was sent; once `send` returns true, this edit counts among
    // those sent. Node and source are compared in their stored form; a level named by text that is
    // no UUID (which no node has) is sent without an order.
    Outcome send(const std::string& node, const std::string& source, HubConfig::Level level, int64_t made_ns,
                 const std::function<bool()>& send);
    // Whether an edit of the level made at `made_ns` would be taken now: no edit of it made later
    // was sent. A route asks before it writes the edit to the file, and sends it afterwards.
    bool would_take(const std::string& node, const std::string& source, HubConfig::Level level, int64_t made_ns);
    // Runs `send`, which sends a node every level at once (read from the store inside it), while no
    // edit of a level is held and sent: an edit comes wholly before it or wholly after it, so the
    // node never ends up with the value an edit replaced.
    void send_all_levels(const std::function<void()>& send);

private:
    std::mutex mu_;
    // (node, source, level) -> when the latest-made edit sent was made.
    std::map<std::tuple<std::string, std::string, HubConfig::Level>, int64_t> made_;
};

}  // namespace ks
