/*
 * Serves MIDI through the ALSA sequencer as one client with one receiving port and one sending
 * port. The client is opened by the first listing or open, and each later call retries until one
 * succeeds. Devices are other clients' exported ports, identified by a "client:port" id. Opening
 * an input subscribes the receiving port to the device. Opening an output only records the address
 * that each event is then sent to directly. A reader thread, started once the client opens, turns
 * incoming events into short-message words and calls the sink registered for the sending address,
 * outside the one mutex that guards the sequencer handle and the tables.
 */
#include "midi/midi_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/utf8_text.h"
#include "midi/midi_message.h"

namespace ks {

namespace {

using SeqAddress = std::pair<int, int>;  // client, port

// Installed as the library's error handler so that its messages are dropped.
void ignore_library_message(const char*, int, const char*, int, const char*, ...) {}

// The device id a port is listed under, e.g. client 20, port 0 gives "20:0"; parse_address_id
// reads it back.
std::string address_id(int client, int port) { return std::to_string(client) + ":" + std::to_string(port); }

// Accepts only "int:int" with nothing after it. "20:0" fills two fields and gives {20, 0}, while
// "20:0x" fills the trailing char too, so sscanf returns 3 and the id is rejected.
std::optional<SeqAddress> parse_address_id(const std::string& id) {
    int client = 0, port = 0;
    char rest = 0;
    if (std::sscanf(id.c_str(), "%d:%d%c", &client, &port, &rest) != 2) return std::nullopt;
    return SeqAddress{client, port};
}

// The short-message word of a sequencer event, or nothing for events that are not one.
std::optional<uint32_t> event_word(const snd_seq_event_t& ev) {
    // Builds a status byte from a kind nibble and the event's channel, masked to 0-15, for the
    // control-type events.
    auto status = [&](uint8_t kind) { return static_cast<uint8_t>(kind | (ev.data.control.channel & 0x0F)); };
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
        return pack_short_message(static_cast<uint8_t>(0x90 | (ev.data.note.channel & 0x0F)), ev.data.note.note,
                                  ev.data.note.velocity);
    case SND_SEQ_EVENT_NOTEOFF:
        return pack_short_message(static_cast<uint8_t>(0x80 | (ev.data.note.channel & 0x0F)), ev.data.note.note,
                                  ev.data.note.velocity);
    case SND_SEQ_EVENT_KEYPRESS:
        return pack_short_message(static_cast<uint8_t>(0xA0 | (ev.data.note.channel & 0x0F)), ev.data.note.note,
                                  ev.data.note.velocity);
    case SND_SEQ_EVENT_CONTROLLER:
        return pack_short_message(status(0xB0), static_cast<uint8_t>(ev.data.control.param),
                                  static_cast<uint8_t>(ev.data.control.value));
    case SND_SEQ_EVENT_PGMCHANGE:
        return pack_short_message(status(0xC0), static_cast<uint8_t>(ev.data.control.value), 0);
    case SND_SEQ_EVENT_CHANPRESS:
        return pack_short_message(status(0xD0), static_cast<uint8_t>(ev.data.control.value), 0);
    // The sequencer holds pitch bend signed around 0, so 8192 is added and clamped to 0-16383.
    // Value 0 becomes 8192 and is split into LSB 0, MSB 64.
    case SND_SEQ_EVENT_PITCHBEND: {
        const int value = std::clamp(ev.data.control.value + 8192, 0, 16383);
        return pack_short_message(status(0xE0), static_cast<uint8_t>(value & 0x7F),
                                  static_cast<uint8_t>((value >> 7) & 0x7F));
    }
    default:
        return std::nullopt;
    }
}

// A short-message word as a sequencer event, or false for a status it has no event for.
bool fill_event(snd_seq_event_t& ev, uint32_t word) {
    // Data bytes are masked to 7 bits, so bit 15 and bit 23 of the word are ignored.
    const uint8_t status = word & 0xFF;
    const uint8_t channel = status & 0x0F;
    const uint8_t d1 = (word >> 8) & 0x7F;
    const uint8_t d2 = (word >> 16) & 0x7F;
    switch (status & 0xF0) {
    case 0x80: snd_seq_ev_set_noteoff(&ev, channel, d1, d2); return true;
    case 0x90: snd_seq_ev_set_noteon(&ev, channel, d1, d2); return true;
    case 0xA0: snd_seq_ev_set_keypress(&ev, channel, d1, d2); return true;
    case 0xB0: snd_seq_ev_set_controller(&ev, channel, d1, d2); return true;
    case 0xC0: snd_seq_ev_set_pgmchange(&ev, channel, d1); return true;
    case 0xD0: snd_seq_ev_set_chanpress(&ev, channel, d1); return true;
    // Rebuilds the 14-bit value and re-centres it on 0. For example, d1 0 and d2 64 give (64 << 7)
    // - 8192 = 0, which is the inverse of event_word.
    case 0xE0: snd_seq_ev_set_pitchbend(&ev, channel, (d2 << 7 | d1) - 8192); return true;
    default: return false;
    }
}

// The ALSA-backed MidiSystem. Nothing touches the sequencer until open_locked runs from a listing
// or an open, and handles it returns start at 1, so 0 always marks a failed open.
class AlsaMidiSystem : public MidiSystem {
public:
    AlsaMidiSystem() {
        // The handler is process-wide, so call_once installs it once however many systems are
        // made.
        static std::once_flag once;
        // ALSA prints its own line for every failed open, which would repeat at every rescan.
        std::call_once(once, [] { snd_lib_error_set_handler(&ignore_library_message); });
    }

    // The reader blocks in poll with no timeout, so it is woken through the eventfd and joined
    // before the sequencer is closed. Its loop calls into seq_, which must not be freed under it.
    ~AlsaMidiSystem() override {
        if (reader_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
            reader_.join();
        }
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (seq_ != nullptr) snd_seq_close(seq_);
    }

    std::vector<MidiDeviceInfo> input_devices() override {
        // An input device must let others read from it and subscribe to its output. Ports lacking
        // either bit are not listed.
        return list_ports(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    }

    std::vector<MidiDeviceInfo> output_devices() override {
        return list_ports(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    }

    MidiOpenResult open_input(const MidiDeviceInfo& device, MidiShortSink sink) override {
        std::lock_guard<std::mutex> lock(mu_);
        auto addr = parse_address_id(device.id);
        // ENODEV covers both a sequencer that cannot be opened and an id that does not parse as
        // "client:port".
        if (!open_locked() || !addr) return {0, static_cast<unsigned>(ENODEV)};
        // Subscribes the receiving port to the device's port, so its events reach the reader
        // thread.
        int err = snd_seq_connect_from(seq_, in_port_, addr->first, addr->second);
        if (err < 0) return {0, static_cast<unsigned>(-err)};
        const uint64_t handle = next_handle_++;
        inputs_[handle] = *addr;
        // Sinks are keyed by address, so a second open of the same device replaces the first sink,
        // while both handles stay in inputs_.
        sinks_[*addr] = {handle, std::move(sink)};
        return {handle, 0};
    }

    void close_input(uint64_t handle) override {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = inputs_.find(handle);
        if (it == inputs_.end()) return;
        // Fails when the device has gone, which ends the subscription anyway.
        if (seq_ != nullptr) snd_seq_disconnect_from(seq_, in_port_, it->second.first, it->second.second);
        auto sink = sinks_.find(it->second);
        // Erases the sink only if it still belongs to this handle, so closing an older handle of a
        // reopened device leaves the newer sink in place.
        if (sink != sinks_.end() && sink->second.first == handle) sinks_.erase(sink);
        inputs_.erase(it);
    }

    MidiOpenResult open_output(const MidiDeviceInfo& device) override {
        std::lock_guard<std::mutex> lock(mu_);
        auto addr = parse_address_id(device.id);
        // No subscription is made for outputs: each event is addressed to the device when sent.
        if (!open_locked() || !addr) return {0, static_cast<unsigned>(ENODEV)};
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        // Only checks that the port exists, returning the library's error code if it does not.
        int err = snd_seq_get_any_port_info(seq_, addr->first, addr->second, info);
        if (err < 0) return {0, static_cast<unsigned>(-err)};
        const uint64_t handle = next_handle_++;
        outputs_[handle] = *addr;
        return {handle, 0};
    }

    bool send_short(uint64_t output, uint32_t word) override {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        if (!fill_event(ev, word)) return false;
        return send_event(output, ev);
    }

    bool send_sysex(uint64_t output, const uint8_t* message, size_t length) override {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        // The event points at the caller's bytes rather than copying them, and the library takes a
        // non-const pointer, hence the cast. The message has to stay valid until send_event
        // returns.
        snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(length), const_cast<uint8_t*>(message));
        return send_event(output, ev);
    }

    void reset_output(uint64_t) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Drops the whole client's pending output, whatever the handle, so every open output is
        // affected.
        if (seq_ != nullptr) snd_seq_drop_output(seq_);
    }

    void close_output(uint64_t output) override {
        std::lock_guard<std::mutex> lock(mu_);
        outputs_.erase(output);
    }

private:
    // Opens the sequencer client and its two ports when that has not happened yet; mu_ held.
    bool open_locked() {
        if (seq_ != nullptr) return true;
        snd_seq_t* seq = nullptr;
        // Opened non-blocking, so the reader can drain input until the library reports no more
        // events.
        int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (err < 0) {
            // reported_missing_ keeps the message to one line per outage instead of one per
            // rescan.
            if (!reported_missing_)
                std::fprintf(stderr, "[midi] no ALSA sequencer (%s); no MIDI ports until one appears, looking again "
                                     "at every rescan\n", snd_strerror(err));
            reported_missing_ = true;
            return false;
        }
        snd_seq_set_client_name(seq, "Kestrune Hub");
        // The receiving port is writable by other clients, so device ports can be connected into
        // it. The sending port is readable, so events can leave from it.
        in_port_ = snd_seq_create_simple_port(seq, "Kestrune Hub in", SND_SEQ_PORT_CAP_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        out_port_ = snd_seq_create_simple_port(seq, "Kestrune Hub out", SND_SEQ_PORT_CAP_READ,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        // On any failure the client is closed again and seq_ stays null, so the next call makes a
        // fresh attempt.
        if (in_port_ < 0 || out_port_ < 0 || wake_fd_ < 0) {
            std::fprintf(stderr, "[midi] ALSA sequencer ports could not be made (%s)\n",
                         snd_strerror(in_port_ < 0 ? in_port_ : out_port_));
            if (wake_fd_ >= 0) ::close(wake_fd_);
            wake_fd_ = -1;
            snd_seq_close(seq);
            return false;
        }
        if (reported_missing_) std::fprintf(stderr, "[midi] ALSA sequencer available\n");
        reported_missing_ = false;
        seq_ = seq;
        // Kept so that list_ports can hide this client's own ports.
        own_client_ = snd_seq_client_id(seq_);
        std::vector<pollfd> fds(static_cast<size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
        // The wake eventfd goes last, because read_events tells a shutdown request apart from
        // sequencer input by checking fds.back().
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
        // The thread is started only here, and seq_ is never cleared after success, so at most one
        // reader exists for the system's lifetime.
        reader_ = std::thread([this, fds]() mutable { read_events(fds); });
        return true;
    }

    std::vector<MidiDeviceInfo> list_ports(unsigned needed_caps) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<MidiDeviceInfo> list;
        if (!open_locked()) return list;
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // Client -1 makes the first query return the lowest client. The same is done for ports
        // below.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            // Skips the system client and this program's own client, so its own ports are never
            // offered as devices.
            if (id == SND_SEQ_CLIENT_SYSTEM || id == own_client_) continue;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(port);
                // Every needed capability bit must be present, and ports marked no-export are
                // hidden.
                if ((caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (caps & needed_caps) != needed_caps) continue;
                list.push_back({clean_utf8(snd_seq_port_info_get_name(port)),
                                address_id(id, snd_seq_port_info_get_port(port))});
            }
        }
        return list;
    }

    bool send_event(uint64_t output, snd_seq_event_t& ev) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = outputs_.find(output);
        if (seq_ == nullptr || it == outputs_.end()) return false;
        snd_seq_ev_set_source(&ev, out_port_);
        snd_seq_ev_set_dest(&ev, it->second.first, it->second.second);
        // Direct delivery bypasses any queue, and the event goes out immediately from the sending
        // port.
        snd_seq_ev_set_direct(&ev);
        return snd_seq_event_output_direct(seq_, &ev) >= 0;
    }

    // The reader thread: waits for events and hands each short message to the sink of the port it
    // came from, outside the lock.
    void read_events(std::vector<pollfd> fds) {
        for (;;) {
            // Waits with no timeout. EINTR just loops back to poll, while any other error ends the
            // thread.
            int n = ::poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno != EINTR) return;
            // Any activity on the wake eventfd means the destructor wants the thread to stop.
            if (fds.back().revents != 0) return;
            std::vector<std::pair<MidiShortSink, uint32_t>> ready;
            {
                std::lock_guard<std::mutex> lock(mu_);
                snd_seq_event_t* ev = nullptr;
                int got;
                // Reads until the library reports an error other than -ENOSPC, normally the end of
                // pending input in non-blocking mode.
                while ((got = snd_seq_event_input(seq_, &ev)) >= 0 || got == -ENOSPC) {
                    if (ev == nullptr) continue;  // -ENOSPC: the input queue overran; what is left still comes
                    auto word = event_word(*ev);
                    auto sink = sinks_.find(SeqAddress{ev->source.client, ev->source.port});
                    // Events that are not short messages, or that come from an address with no
                    // sink, are dropped.
                    if (word && sink != sinks_.end()) ready.emplace_back(sink->second.second, *word);
                    ev = nullptr;
                }
            }
            // The sinks were copied out, so they run without mu_ held and may call back into this
            // system. They can also run just after a close_input has removed them.
            for (auto& [sink, word] : ready) sink(word);
        }
    }

    std::mutex mu_;  // every call on the sequencer handle, and the tables
    // Null until open_locked succeeds; from then on it stays open until the destructor.
    snd_seq_t* seq_ = nullptr;
    int own_client_ = -1;
    int in_port_ = -1;
    int out_port_ = -1;
    int wake_fd_ = -1;
    bool reported_missing_ = false;
    // Shared by inputs and outputs, so every handle is unique across both.
    uint64_t next_handle_ = 1;
    // Handle to device address for each open input.
    std::map<uint64_t, SeqAddress> inputs_;
    // One sink per device address, tagged with the handle that registered it.
    std::map<SeqAddress, std::pair<uint64_t, MidiShortSink>> sinks_;
    // Handle to destination address for each open output.
    std::map<uint64_t, SeqAddress> outputs_;
    std::thread reader_;
};

}  // namespace

// Returns an unopened system; the sequencer is first opened by a listing or an open.
std::shared_ptr<MidiSystem> make_alsa_midi_system() { return std::make_shared<AlsaMidiSystem>(); }

}  // namespace ks
