/*
 * Turns MIDI events drained from the input into gain, pan and mute changes on receivers, but only
 * while this hub leads. Each drained batch takes a snapshot of the bindings, the port activations
 * and the ignore list from the configuration. An event on an inactive port or in the ignore set is
 * dropped; otherwise every binding that matches its port, channel, type and number is applied.
 * Gain and pan moves must first pick up the held value through MidiTakeover. Each change goes
 * through LevelEditOrder and is kept in the configuration once pushed, and the configuration is
 * saved at most once a second and once more on exit.
 */
#include "hub/midi_dispatcher.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/net/udp_socket.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/hub_push.h"
#include "hub/level_edit_order.h"
#include "hub/level_values.h"
#include "hub/midi_feedback.h"
#include "midi/midi_input.h"

namespace ks {

namespace {

// The decimal integer at `from`, read as a string-to-int conversion reads it (leading blanks, a
// sign, digits); -1 when there is none or it does not fit an int.
int number_at(const std::string& item, size_t from) {
    // For example, "cc 7" read from 2 gives 7 because leading blanks are skipped, while "cc" read
    // from 2 gives -1. A negative number is returned as it is, and callers drop it.
    if (from >= item.size()) return -1;
    const char* start = item.c_str() + from;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    return static_cast<int>(value);
}

std::string trimmed_lower_item(std::string item) {
    // Anything after '#' is a remark, so "  CC 7 # volume" becomes "cc 7".
    const size_t hash = item.find('#');
    if (hash != std::string::npos) item.resize(hash);
    const char* blanks = " \t\r\n";
    const size_t first = item.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    item = item.substr(first, item.find_last_not_of(blanks) - first + 1);
    for (char& c : item)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return item;
}

void add_ignore_item(const std::string& item, MidiIgnoreSet& set) {
    auto starts = [&](const char* prefix) { return item.rfind(prefix, 0) == 0; };
    if (starts("cc")) {
        if (int n = number_at(item, 2); n >= 0) set.insert({"cc", n});
    } else if (item.size() >= 4 && starts("note")) {
        if (int n = number_at(item, 4); n >= 0) {
            set.insert({"note_on", n});
            set.insert({"note_off", n});
        }
    } else if (item == "pb" || item == "pitchbend") {
        // Pitchbend has no number, and 0 here matches the 0 that dispatch uses for it.
        set.insert({"pitchbend", 0});
    } else if (item.size() >= 4 && starts("prog")) {
        if (int n = number_at(item, 4); n >= 0) set.insert({"program", n});
    } else if (item.size() >= 2 && starts("pc")) {
        if (int n = number_at(item, 2); n >= 0) set.insert({"program", n});
    }
}

bool is_press(const MidiEvent& e) { return e.kind == MidiEvent::note_on || (e.kind == MidiEvent::cc && e.value >= 64); }

}  // namespace

MidiIgnoreSet parse_midi_ignore_list(const std::string& text) {
    MidiIgnoreSet set;
    std::string item;
    auto finish = [&] {
        if (std::string t = trimmed_lower_item(item); !t.empty()) add_ignore_item(t, set);
        item.clear();
    };
    for (char c : text) {
        // Items split on a comma, a semicolon or a newline, so "cc7; note 60" yields cc 7, note_on
        // 60 and note_off 60. Items that match no form are skipped.
        if (c == ',' || c == ';' || c == '\n') finish();
        else item.push_back(c);
    }
    finish();
    return set;
}

std::string midi_binding_key(const HubConfig::MidiBinding& b) {
    // The fields joined with '|' key the takeover state, so two bindings alike in every field
    // share one pick-up state.
    return b.port + "|" + std::to_string(b.channel) + "|" + b.type + "|" + std::to_string(b.number) + "|" + b.target;
}

bool MidiTakeover::pass(const std::string& key, double value, double norm, double tolerance,
                        const std::function<double()>& current) {
    std::lock_guard<std::mutex> lock(mutex_);
    State& s = states_[key];
    // While picked_up is set every value passes; until then current() is asked on each move.
    bool passes = s.picked_up;
    if (!passes) {
        const double c = current();
        // With no earlier move recorded (last_norm below zero), the control must start within
        // tolerance of the held value. After that it picks up once its last two values straddle
        // the held one: with a held gain of 1.0, moves to 0.5 and then 1.2 pass on the second.
        if (s.last_norm < 0) passes = std::fabs(value - c) < tolerance;
        else passes = (s.last_value <= c && c <= value) || (value <= c && c <= s.last_value);
        s.picked_up = passes;
    }
    // The move is recorded whether it passed or not, so the next move is checked against it.
    s.last_norm = norm;
    s.last_value = value;
    return passes;
}

MidiTakeover::State MidiTakeover::state(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    return it == states_.end() ? State{} : it->second;
}

MidiDispatcher::MidiDispatcher(MidiInput& input, HubConfig& config, const HubHA& ha, const HubInventory& inventory,
                               const UdpSocket& control, MidiTakeover& takeover, const MidiFeedback& feedback,
                               LevelEditOrder& order)
    : input_(input), config_(config), ha_(ha), inventory_(inventory), control_(control), takeover_(takeover),
      feedback_(feedback), order_(order) {}

size_t MidiDispatcher::dispatch_pending() {
    std::vector<MidiEvent> events = input_.drain();
    if (!events.empty()) dispatch(events);
    return events.size();
}

void MidiDispatcher::run(const std::atomic<bool>& running) {
    while (running.load()) {
        const size_t handled = dispatch_pending();
        save_kept_levels(false);
        if (handled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    save_kept_levels(true);
}

bool MidiDispatcher::save_kept_levels(bool force) {
    if (!levels_unsaved_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Unforced saves wait at least a second after the last save, so a fader sweep saves about once
    // a second rather than once per event.
    if (!force && now - last_save_ < std::chrono::seconds(1)) return false;
    levels_unsaved_ = false;
    last_save_ = now;
    config_.save();
    return true;
}

bool MidiDispatcher::send(const std::string& receiver, const std::string& source, HubConfig::Level level,
                          uint16_t value, const std::function<bool()>& push) {
    // The push runs inside LevelEditOrder::send, and the level is kept in the configuration only
    // when the push succeeded. The result is true only for Outcome::sent.
    return order_.send(receiver, source, level, inventory_.now_ns(), [&] {
        if (!push()) return false;
        if (keep_level(config_, receiver, source, level, value)) levels_unsaved_ = true;
        return true;
    }) == LevelEditOrder::Outcome::sent;
}

void MidiDispatcher::dispatch(const std::vector<MidiEvent>& events) {
    if (ha_.standing() != HubHA::Standing::leading) {
        // std::exchange makes the warning print once per spell of not leading; leading again
        // re-arms it.
        if (!std::exchange(said_not_leading_, true))
            std::fprintf(stderr, "[midi] this hub does not lead: MIDI controls act on the leading hub only\n");
        return;
    }
    said_not_leading_ = false;
    // A fresh snapshot is taken for each batch, so configuration changes take effect from the next
    // drain.
    Batch batch{config_.all_midi_bindings(), config_.all_midi_port_activations(),
                parse_midi_ignore_list(config_.midi_ignore_list())};
    for (const MidiEvent& event : events) {
        auto active = batch.activations.find(event.port);
        if (active == batch.activations.end() || !active->second) continue;
        const std::string type = midi_kind_name(event.kind);
        const int number = event.kind == MidiEvent::pitchbend ? 0 : event.number;
        if (batch.ignore.count({type, number}) != 0) continue;
        for (const HubConfig::MidiBinding& b : batch.bindings)
            if (b.port == event.port && b.channel == event.channel && b.type == type && b.number == number)
                apply(batch, b, event);
    }
}

void MidiDispatcher::apply(const Batch& batch, const HubConfig::MidiBinding& binding, const MidiEvent& event) {
    std::optional<ReceiverTarget> target = parse_receiver_target(binding.target);
    if (!target) return;
    // Scaled to 0..1: pitchbend's 14-bit value is divided by 16383 and every other kind by 127, so
    // cc 64 gives about 0.504.
    const double norm = event.kind == MidiEvent::pitchbend ? event.value / 16383.0 : event.value / 127.0;
    const std::string& receiver = target->receiver_uuid;
    const std::string& parameter = target->parameter;
    if (parameter == "gain") {
        apply_gain(binding, receiver, norm);
    } else if (parameter == "pan") {
        apply_pan(binding, receiver, norm);
    } else if (parameter == "mute") {
        const bool press = is_press(event);
        // Toggle flips the held mute on a press only; any other mode is momentary, muted only
        // while pressed.
        if (binding.mode == "toggle") {
            if (press) apply_mute(batch, receiver, !held_mute(receiver));
        } else {
            apply_mute(batch, receiver, press);  // a release, and anything that is neither, unmutes
        }
    } else if (parameter == "mute_on" || parameter == "mute_off") {
        if (is_press(event)) apply_mute(batch, receiver, parameter == "mute_off");
    }
}

void MidiDispatcher::apply_gain(const HubConfig::MidiBinding& binding, const std::string& receiver, double norm) {
    const double lo = binding.has_range ? binding.range_lo : 0.0;
    // Without a range the control spans 0 to 2, so norm 0.5 gives a gain of 1.0, sent as Q2.14
    // 16384. gain_to_q14 clamps anything outside 0 to kMaxLinearGain.
    const double span = binding.has_range ? binding.range_hi - binding.range_lo : 2.0;
    const double gain = span * norm + lo;
    if (!takeover_.pass(midi_binding_key(binding), gain, norm, 0.01, [&] { return held_gain(receiver); })) return;
    const uint16_t q14 = gain_to_q14(gain);
    send(receiver, "", HubConfig::Level::gain, q14, [&] { return push_set_gain(control_, inventory_, receiver, q14); });
}

void MidiDispatcher::apply_pan(const HubConfig::MidiBinding& binding, const std::string& receiver, double norm) {
    const double pan = 2.0 * norm - 1.0;
    EndpointRecord before;
    double mean = 0.0;
    // The takeover compares against the mean held pan of the receiver's sources, which is 0 when
    // the receiver is unknown or has no sources.
    if (inventory_.find(receiver, &before) && !before.sources.empty()) {
        for (const auto& s : before.sources) mean += held_pan(receiver, s);
        mean /= static_cast<double>(before.sources.size());
    }
    if (!takeover_.pass(midi_binding_key(binding), pan, norm, 0.02, [mean] { return mean; })) return;
    EndpointRecord now;
    // The receiver is looked up again after the takeover, and the same wire pan goes to each
    // source listed then; norm 1 gives pan 1, which is wire 65535.
    if (!inventory_.find(receiver, &now)) return;
    const uint16_t wire = pan_to_wire(pan);
    for (const auto& s : now.sources)
        send(receiver, s.source_uuid, HubConfig::Level::pan, wire,
             [&] { return push_set_input_pan(control_, inventory_, receiver, s.source_uuid, wire); });
}

double MidiDispatcher::held_gain(const std::string& receiver) const {
    // The kept configuration value comes first, then the receiver's reported gain, else unity 1.0.
    if (const auto held = config_.node_levels(receiver); held && held->own.gain) return gain_of_q14(*held->own.gain);
    EndpointRecord r;
    return inventory_.find(receiver, &r) && r.gain_reported ? gain_of_q14(r.gain) : 1.0;
}

bool MidiDispatcher::held_mute(const std::string& receiver) const {
    // The kept mute comes first, then the reported one; an unknown receiver counts as unmuted.
    if (const auto held = config_.node_levels(receiver); held && held->own.mute) return *held->own.mute != 0;
    EndpointRecord r;
    return inventory_.find(receiver, &r) && r.muted;
}

double MidiDispatcher::held_pan(const std::string& receiver, const EndpointRecord::SourceEntry& source) const {
    uint16_t pan = source.pan;
    if (const auto held = config_.node_levels(receiver)) {
        const auto it = held->sources.find(source.source_uuid);
        if (it != held->sources.end() && it->second.pan) pan = *it->second.pan;
    }
    return pan_of_wire(pan);
}

void MidiDispatcher::apply_mute(const Batch& batch, const std::string& receiver, bool muted) {
    send(receiver, "", HubConfig::Level::mute, muted ? 1 : 0,
         [&] { return push_set_mute(control_, inventory_, receiver, muted); });
    const std::string prefix = "/receiver/" + receiver + "/";
    // Feedback goes to every binding that targets this receiver, whether or not the send went out.
    for (const HubConfig::MidiBinding& b : batch.bindings)
        if (b.target.rfind(prefix, 0) == 0) feedback_.send_mute_feedback(b, muted);
}

}  // namespace ks
