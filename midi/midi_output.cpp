/*
 * Sends notes, controller changes and system-exclusive messages to output ports named by display
 * name. open_port looks a name up in ports_ and, on a miss, opens the first listed device with
 * that display name and caches it. send() then runs the system call holding the port's own send
 * mutex rather than the table mutex. A failed send resets, closes and forgets the port, so the
 * next send opens it again.
 */
#include "midi/midi_output.h"

#include <optional>
#include <vector>

#include "midi/midi_message.h"

namespace ks {

MidiOutput::MidiOutput(std::shared_ptr<MidiSystem> system) : system_(std::move(system)) {}

MidiOutput::~MidiOutput() { stop(); }

// Outputs need no background work; ports open on the first send to them.
bool MidiOutput::start() { return true; }

void MidiOutput::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, port] : ports_) system_->close_output(port.handle);
    ports_.clear();
}

std::optional<MidiOutput::Port> MidiOutput::open_port(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(name);
    // A cached port is returned as a copy that shares its send mutex with the table entry.
    if (it != ports_.end()) return it->second;
    const std::vector<MidiDeviceInfo> devices = system_->output_devices();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (midi_port_display_name(devices[i].name, static_cast<unsigned>(i), false) != name) continue;
        MidiOpenResult opened = system_->open_output(devices[i]);
        // The first display-name match decides: if its open fails, no other device of that name is
        // tried.
        if (opened.handle == 0) return std::nullopt;
        Port port;
        port.handle = opened.handle;
        ports_[name] = port;
        return port;
    }
    return std::nullopt;
}

template <typename Send>
bool MidiOutput::send(const std::string& name, Send&& do_send) {
    std::optional<Port> port = open_port(name);
    if (!port) return false;
    // Serialises sends per port, while sends to other ports and table lookups proceed in parallel.
    std::lock_guard<std::mutex> serial(*port->send_mutex);
    if (do_send(port->handle)) return true;
    // A failed send forgets the port, so that the next one opens it again; another thread may
    // have done so already.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(name);
    // Tears the port down only if the table still holds this handle, so a port another thread has
    // already reopened is left alone.
    if (it != ports_.end() && it->second.handle == port->handle) {
        system_->reset_output(port->handle);
        system_->close_output(port->handle);
        ports_.erase(it);
    }
    return false;
}

bool MidiOutput::send_note(const std::string& port, uint8_t channel, uint8_t note, uint8_t velocity, bool on) {
    // Channel is 1-based: channel 1 gives status nibble 0, so note on, channel 1 is 0x90.
    const uint8_t status = static_cast<uint8_t>((on ? 0x90 : 0x80) | ((channel - 1) & 0x0F));
    const uint32_t word = pack_short_message(status, note, velocity);
    return send(port, [&](uint64_t handle) { return system_->send_short(handle, word); });
}

bool MidiOutput::send_cc(const std::string& port, uint8_t channel, uint8_t controller, uint8_t value) {
    const uint8_t status = static_cast<uint8_t>(0xB0 | ((channel - 1) & 0x0F));
    const uint32_t word = pack_short_message(status, controller, value);
    return send(port, [&](uint64_t handle) { return system_->send_short(handle, word); });
}

bool MidiOutput::send_sysex(const std::string& port, const uint8_t* data, unsigned len) {
    std::optional<Port> opened = open_port(port);  // the port opens even when the body is refused
    // Body lengths above kMaxSysexBody are refused after the port has been opened.
    if (!opened || len > kMaxSysexBody) return false;
    std::vector<uint8_t> message;
    message.reserve(len + 2);
    // The body is framed with the start and end bytes, so the message is len + 2 bytes long.
    message.push_back(0xF0);
    message.insert(message.end(), data, data + len);
    message.push_back(0xF7);
    return send(port, [&](uint64_t handle) { return system_->send_sysex(handle, message.data(), message.size()); });
}

}  // namespace ks
