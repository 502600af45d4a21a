/*
 * Keeps MIDI controllers in step with the hub by sending on their output ports.
 * refresh_mute_feedback takes one copy of the bindings, port activations and inventory, then lets
 * send_mute_feedback turn each mute binding of an activated port into one note or CC message. The
 * watchdog compares each port's last input activity with the input clock, forces a rescan and
 * wake-up when it is too old, and keeps per port when it last did so. Every background loop paces
 * itself with wait_while_running in 100 ms steps: 10 steps for feedback (1 s), 50 for the watchdog
 * (5 s), 300 for the keepalive (30 s).
 */
#include "hub/midi_feedback.h"

#include <cstdio>
#include <thread>

#include "hub/hub_inventory.h"
#include "midi/midi_input.h"
#include "midi/midi_output.h"

namespace ks {

namespace {

constexpr const char* kReceiverPrefix = "/receiver/";
// Must equal the length of kReceiverPrefix ("/receiver/" is 10 characters); both the prefix check
// and the substring rely on it.
constexpr size_t kReceiverPrefixLength = 10;

bool is_mute_parameter(const std::string& p) { return p == "mute" || p == "mute_on" || p == "mute_off"; }

}  // namespace

// Example: "/receiver/abc/x/mute" gives uuid "abc" and parameter "x/mute"; "/receiver/abc" has no
// slash after the prefix and gives nullopt.
std::optional<ReceiverTarget> parse_receiver_target(const std::string& target) {
    if (target.size() < kReceiverPrefixLength || target.compare(0, kReceiverPrefixLength, kReceiverPrefix) != 0)
        return std::nullopt;
    const std::string rest = target.substr(kReceiverPrefixLength);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return ReceiverTarget{rest.substr(0, slash), rest.substr(slash + 1)};
}

MidiFeedback::MidiFeedback(MidiOutput& output, const HubConfig& config, const HubInventory& inventory)
    : output_(output), config_(config), inventory_(inventory) {}

void MidiFeedback::send_mute_feedback(const HubConfig::MidiBinding& binding, bool muted) const {
    // Takes the last path segment, unlike parse_receiver_target, which splits at the first slash;
    // a target without any slash yields "" and nothing is sent.
    const size_t slash = binding.target.rfind('/');
    const std::string parameter = slash == std::string::npos ? "" : binding.target.substr(slash + 1);
    bool lit = false;
    uint8_t velocity = 0;
    if (parameter == "mute_on") {
        lit = !muted;
        velocity = lit ? 60 : 0;
    } else if (parameter == "mute" || parameter == "mute_off") {
        lit = muted;
        velocity = lit ? 15 : 0;
    } else {
        return;
    }
    const auto channel = static_cast<uint8_t>(binding.channel);
    const auto number = static_cast<uint8_t>(binding.number);
    // Both note types are answered with a note message carrying the velocity, so a pad bound to
    // note_off is lit the same way.
    if (binding.type == "note_on" || binding.type == "note_off")
        output_.send_note(binding.port, channel, number, velocity, true);  // a pad goes dark with velocity 0
    else if (binding.type == "cc")
        output_.send_cc(binding.port, channel, number, lit ? 127 : 0);
}

void MidiFeedback::refresh_mute_feedback() const {
    const std::vector<HubConfig::MidiBinding> bindings = config_.all_midi_bindings();
    const std::map<std::string, bool> activations = config_.all_midi_port_activations();
    std::map<std::string, bool> muted;
    // Only receivers go into the map, so a target naming any other record reads as unmuted.
    for (const EndpointRecord& r : inventory_.snapshot())
        if (is_role(r.role, KSRole::RECEIVER)) muted[r.uuid] = r.muted;
    for (const HubConfig::MidiBinding& b : bindings) {
        auto active = activations.find(b.port);
        // A port missing from the activations counts as not activated.
        if (active == activations.end() || !active->second) continue;
        std::optional<ReceiverTarget> target = parse_receiver_target(b.target);
        if (!target || !is_mute_parameter(target->parameter)) continue;
        auto state = muted.find(target->receiver_uuid);
        send_mute_feedback(b, state != muted.end() && state->second);
    }
}

// A clear during the last sleep is still reported through the final load; with zero or fewer steps
// only that load is returned.
bool wait_while_running(const std::atomic<bool>& running, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (!running.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return running.load();
}

void run_midi_feedback(const MidiFeedback& feedback, const std::atomic<bool>& running) {
    while (running.load()) {
        wait_while_running(running, 10);
        feedback.refresh_mute_feedback();  // one last pass may follow the stop, as it always could
    }
}

MidiWatchdog::MidiWatchdog(const HubConfig& config, MidiInput& input, MidiOutput& output,
                           const MidiFeedback& feedback)
    : config_(config), input_(input), output_(output), feedback_(feedback) {}

std::vector<std::string> MidiWatchdog::check(int64_t now_ns) {
    const std::map<std::string, bool> activations = config_.all_midi_port_activations();
    std::vector<std::string> forced;
    for (const MidiPort& port : input_.ports()) {
        auto active = activations.find(port.name);
        if (active == activations.end() || !active->second || !port.present) continue;
        const auto last = static_cast<int64_t>(input_.last_activity(port.name));
        if (last == 0) continue;  // never sent anything: nothing to wake
        const int64_t silent = now_ns - last;
        if (silent < kSilenceLimitNs) continue;
        // operator[] inserts 0 for a port never forced, and 0 counts as never, so the first force
        // is not held back. Example: last activity at 10 s, now 75 s: silent 65 s, forced; at 80 s
        // only 5 s have passed, so skipped; at 105 s it is forced again.
        const int64_t previous = last_forced_[port.name];
        if (previous != 0 && now_ns - previous < kHoldOffNs) continue;
        force(port.name, silent, now_ns);
        forced.push_back(port.name);
    }
    return forced;
}

void MidiWatchdog::force(const std::string& port, int64_t silent_ns, int64_t now_ns) {
    // Integer division truncates to whole seconds.
    std::fprintf(stderr, "[midi-watchdog] '%s' silent for %llds; forcing rescan\n", port.c_str(),
                 static_cast<long long>(silent_ns / 1'000'000'000));
    input_.rescan();
    // The uint8_t loop ends when channel reaches 17.
    for (uint8_t channel = 1; channel <= 16; ++channel) output_.send_cc(port, channel, 0, 0);
    output_.send_sysex(port, kMidiWakeUpBody, sizeof kMidiWakeUpBody);
    // Refreshed after the rescan, so the LEDs match the mute state again.
    feedback_.refresh_mute_feedback();
    last_forced_[port] = now_ns;
}

void MidiWatchdog::run(const std::atomic<bool>& running) {
    while (wait_while_running(running, 50)) check(input_.now_ns());
}

void midi_keepalive_pass(const HubConfig& config, MidiOutput& output) {
    // Unlike the watchdog, ports that are not plugged in are included.
    for (const auto& [port, active] : config.all_midi_port_activations()) {  // ascending names
        if (!active) continue;
        output.send_cc(port, 1, 0, 0);
        output.send_sysex(port, kMidiWakeUpBody, sizeof kMidiWakeUpBody);
    }
}

void run_midi_keepalive(const HubConfig& config, MidiOutput& output, const std::atomic<bool>& running) {
    while (wait_while_running(running, 300)) midi_keepalive_pass(config, output);
}

}  // namespace ks
