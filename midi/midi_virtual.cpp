/*
 * Keeps an in-memory model of MIDI devices and open ports behind one mutex, so MidiSystem users
 * can be driven without hardware. plug and unplug edit the device list; opens look a device up by
 * id and store an OpenPort under a fresh handle; sends and injections first check that the port's
 * device is still plugged. Failure switches and the open, reset and send records are keyed by
 * device name, so devices sharing a name share them.
 */
#include "midi/midi_virtual.h"

#include <algorithm>

#include "midi/midi_message.h"

namespace ks {

namespace {

// A short message's bytes: program change and channel pressure have one data byte.
std::vector<uint8_t> short_message_bytes(uint32_t word) {
    // Status comes from the low byte and the data bytes from the next two, each masked to 7 bits;
    // e.g. 0x006407B0 gives B0 07 64, while 0x000005C3, a program change, gives only C3 05.
    const uint8_t status = word & 0xFF;
    std::vector<uint8_t> bytes{status, static_cast<uint8_t>((word >> 8) & 0x7F)};
    const uint8_t kind = status & 0xF0;
    if (kind != 0xC0 && kind != 0xD0) bytes.push_back(static_cast<uint8_t>((word >> 16) & 0x7F));
    return bytes;
}

int count_of(const std::map<std::string, int>& counts, const std::string& name) {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string VirtualMidiSystem::plug(const std::string& name, bool input, bool output) {
    std::lock_guard<std::mutex> lock(mu_);
    // Device ids and port handles draw from one counter, so neither repeats in an instance; e.g.
    // plug, open, plug gives "virtual:1", handle 2, then "virtual:3".
    Device d{"virtual:" + std::to_string(next_id_++), name, input, output};
    devices_.push_back(d);
    return d.id;
}

void VirtualMidiSystem::unplug(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // Open ports are kept, but they name a removed id, so injections skip them and sends to them
    // fail until closed; replugging the name makes a new id and does not revive them.
    std::erase_if(devices_, [&](const Device& d) { return d.name == name; });
}

bool VirtualMidiSystem::inject(const std::string& name, uint8_t status, uint8_t data1, uint8_t data2) {
    return inject_word(name, pack_short_message(status, data1, data2));
}

bool VirtualMidiSystem::inject_word(const std::string& name, uint32_t word) {
    // Sinks are copied under the lock and called after it is released, so a sink may call back
    // into this object, such as closing its input, without deadlocking.
    std::vector<MidiShortSink> sinks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [handle, port] : inputs_)
            if (port.name == name && find_device_locked(port.device_id) != nullptr) sinks.push_back(port.sink);
    }
    for (const MidiShortSink& sink : sinks) sink(word);  // outside the lock, as a system thread would
    // Every matching live open input gets the word once; false only when none matched.
    return !sinks.empty();
}

std::vector<std::vector<uint8_t>> VirtualMidiSystem::sent(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sent_.find(name);
    return it == sent_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

void VirtualMidiSystem::clear_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
}

void VirtualMidiSystem::fail_input_opens(const std::string& name, unsigned code) {
    std::lock_guard<std::mutex> lock(mu_);
    // A code of 0 switches failure off, which also keeps 0 from ever being reported as a failure
    // code.
    if (code == 0) failing_input_opens_.erase(name);
    else failing_input_opens_[name] = code;
}

void VirtualMidiSystem::fail_output_opens(const std::string& name, bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) failing_output_opens_.insert(name);
    else failing_output_opens_.erase(name);
}

void VirtualMidiSystem::fail_sends(const std::string& name, bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) failing_sends_.insert(name);
    else failing_sends_.erase(name);
}

int VirtualMidiSystem::input_opens(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_of(input_opens_, name);
}

int VirtualMidiSystem::output_opens(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_of(output_opens_, name);
}

int VirtualMidiSystem::output_resets(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_of(output_resets_, name);
}

size_t VirtualMidiSystem::open_input_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_.size();
}

std::vector<MidiDeviceInfo> VirtualMidiSystem::input_devices() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MidiDeviceInfo> list;
    for (const Device& d : devices_)
        if (d.input) list.push_back({d.name, d.id});
    return list;
}

std::vector<MidiDeviceInfo> VirtualMidiSystem::output_devices() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MidiDeviceInfo> list;
    for (const Device& d : devices_)
        if (d.output) list.push_back({d.name, d.id});
    return list;
}

MidiOpenResult VirtualMidiSystem::open_input(const MidiDeviceInfo& device, MidiShortSink sink) {
    std::lock_guard<std::mutex> lock(mu_);
    const Device* d = find_device_locked(device.id);
    // Code 2 covers an unknown id, an unplugged device or one without an input side; neither this
    // nor a configured failure counts as an open or uses up a handle.
    if (d == nullptr || !d->input) return {0, 2};
    auto failing = failing_input_opens_.find(d->name);
    if (failing != failing_input_opens_.end()) return {0, failing->second};
    ++input_opens_[d->name];
    const uint64_t handle = next_id_++;
    inputs_[handle] = OpenPort{d->id, d->name, std::move(sink)};
    return {handle, 0};
}

void VirtualMidiSystem::close_input(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    inputs_.erase(handle);
}

MidiOpenResult VirtualMidiSystem::open_output(const MidiDeviceInfo& device) {
    std::lock_guard<std::mutex> lock(mu_);
    const Device* d = find_device_locked(device.id);
    if (d == nullptr || !d->output) return {0, 2};
    // Forced output open failures always report code 1, unlike inputs, whose code is configurable.
    if (failing_output_opens_.count(d->name) != 0) return {0, 1};
    ++output_opens_[d->name];
    const uint64_t handle = next_id_++;
    // The name is stored so sends and resets found by handle can be recorded by name.
    outputs_[handle] = OpenPort{d->id, d->name, {}};
    return {handle, 0};
}

bool VirtualMidiSystem::record_send(uint64_t output, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = outputs_.find(output);
    // An unknown or closed handle, an unplugged device or a failing name fails the send, and a
    // failed send records nothing.
    if (it == outputs_.end() || find_device_locked(it->second.device_id) == nullptr) return false;
    if (failing_sends_.count(it->second.name) != 0) return false;
    sent_[it->second.name].push_back(std::move(bytes));
    return true;
}

bool VirtualMidiSystem::send_short(uint64_t output, uint32_t word) {
    return record_send(output, short_message_bytes(word));
}

bool VirtualMidiSystem::send_sysex(uint64_t output, const uint8_t* message, size_t length) {
    // The bytes are stored as given; framing with F0 and F7 is the caller's.
    return record_send(output, std::vector<uint8_t>(message, message + length));
}

void VirtualMidiSystem::reset_output(uint64_t output) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = outputs_.find(output);
    // Resets are only counted; recorded messages stay, and an unknown handle is ignored.
    if (it != outputs_.end()) ++output_resets_[it->second.name];
}

void VirtualMidiSystem::close_output(uint64_t output) {
    std::lock_guard<std::mutex> lock(mu_);
    outputs_.erase(output);
}

const VirtualMidiSystem::Device* VirtualMidiSystem::find_device_locked(const std::string& id) const {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    // Callers must hold mu_; the pointer is valid only while it is held, since plug and unplug
    // change the vector.
    return it == devices_.end() ? nullptr : &*it;
}

}  // namespace ks
