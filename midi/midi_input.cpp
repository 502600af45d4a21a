/*
 * Keeps the hub's MIDI inputs open. rescan_locked lists the system's input devices, opens any
 * newly present name with a callback, closes names that are gone, and rebuilds the port list from
 * presence and activation marks. Callbacks hold only a weak reference to the shared Impl and
 * deliver words to on_message. on_message keeps a word only while its name still maps to the same
 * handle, then appends the decoded event to the drain queue and to the bounded recent list. A
 * background thread repeats the rescan every second until stop() wakes and joins it.
 */
#include "midi/midi_input.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/clock.h"

namespace ks {

struct MidiInput::Impl {
    Impl(std::shared_ptr<MidiSystem> s, Clock c) : system(std::move(s)), clock(std::move(c)) {}

    // The input mutex guards everything but `running`, the thread and the recent list.
    void rescan_locked();
    // Closes every open handle and empties open_ports; the caller holds mutex.
    void close_all_locked();
    void on_message(const std::string& name, uint64_t handle, uint32_t word);
    void rescan_loop();

    const std::shared_ptr<MidiSystem> system;
    const Clock clock;
    // Set by the constructor to the owning shared_ptr, so rescan_locked can give callbacks a weak
    // reference that stops working once the Impl is gone.
    std::weak_ptr<Impl> self;

    mutable std::mutex mutex;
    std::map<std::string, uint64_t> open_ports;  // name -> handle
    // Activation marks outlive a port's absence, so an absent activated port still shows in the
    // list.
    std::map<std::string, bool> activated;
    std::vector<MidiPort> port_list;
    std::vector<MidiEvent> events;
    std::map<std::string, int64_t> last_event_time;

    mutable std::mutex recent_mutex;
    // Guarded by recent_mutex rather than mutex, so monitor reads do not contend with the drain
    // queue.
    std::deque<MidiEvent> recent;

    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex wait_mutex;
    std::condition_variable wake;
};

void MidiInput::Impl::rescan_locked() {
    const std::vector<MidiDeviceInfo> devices = system->input_devices();
    std::set<std::string> present;
    std::vector<std::pair<std::string, const MidiDeviceInfo*>> candidates;
    for (size_t i = 0; i < devices.size(); ++i) {
        // The index is the device's position in this listing, so an unnamed device's display name
        // can change when the device order changes.
        std::string name = midi_port_display_name(devices[i].name, static_cast<unsigned>(i), true);
        present.insert(name);
        candidates.emplace_back(std::move(name), &devices[i]);
    }
    for (const auto& [name, device] : candidates) {
        // A name already open is kept. With two devices of one name, the second is skipped once
        // the first opened, but is tried if the first failed.
        if (open_ports.count(name) != 0) continue;
        std::weak_ptr<Impl> weak = self;
        // The handle is known only after the open returns: the callback checks it against the
        // table, so a message racing the open is dropped like one from a closed port.
        auto handle_box = std::make_shared<std::atomic<uint64_t>>(0);
        MidiOpenResult opened = system->open_input(*device, [weak, port = name, handle_box](uint32_t word) {
            if (auto impl = weak.lock()) impl->on_message(port, handle_box->load(), word);
        });
        if (opened.handle == 0) {
            std::fprintf(stderr, "[midi] failed to open '%s' (rc=%u)\n", name.c_str(), opened.code);
            continue;
        }
        handle_box->store(opened.handle);
        open_ports[name] = opened.handle;
        std::fprintf(stderr, "[midi] connected '%s'\n", name.c_str());
    }
    for (auto it = open_ports.begin(); it != open_ports.end();) {
        if (present.count(it->first) != 0) {
            ++it;
            continue;
        }
        system->close_input(it->second);
        std::fprintf(stderr, "[midi] disconnected '%s'\n", it->first.c_str());
        it = open_ports.erase(it);
    }
    port_list.clear();
    for (const std::string& name : present) {
        auto mark = activated.find(name);
        // present is a std::set, so present ports come sorted by name. Activated ports that are
        // absent are appended after them, e.g. present {A, B} and activated C give A, B,
        // C(absent).
        port_list.push_back({name, mark != activated.end() && mark->second, true});
    }
    for (const auto& [name, on] : activated)
        if (on && present.count(name) == 0) port_list.push_back({name, true, false});
}

void MidiInput::Impl::close_all_locked() {
    for (const auto& [name, handle] : open_ports) system->close_input(handle);
    open_ports.clear();
}

void MidiInput::Impl::on_message(const std::string& name, uint64_t handle, uint32_t word) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = open_ports.find(name);
        // Rejects words from closed ports and from a reopened port's old handle. A word that
        // arrives before handle_box is set carries 0, which never matches a stored handle.
        if (it == open_ports.end() || it->second != handle) return;
    }
    // Decoded outside the lock, since only the queue updates need it.
    std::optional<MidiEvent> event = decode_short_message(word);
    if (!event) return;
    event->port = name;
    event->time_ns = clock();
    {
        std::lock_guard<std::mutex> lock(mutex);
        last_event_time[name] = event->time_ns;
        events.push_back(*event);
    }
    std::lock_guard<std::mutex> lock(recent_mutex);
    recent.push_back(std::move(*event));
    // Keeps the newest kRecentEvents events; the 201st push drops the oldest.
    if (recent.size() > kRecentEvents) recent.pop_front();
}

void MidiInput::Impl::rescan_loop() {
    while (running.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            rescan_locked();
        }
        std::unique_lock<std::mutex> lock(wait_mutex);
        // Sleeps up to one second, but the predicate lets stop() end the wait at once.
        wake.wait_for(lock, std::chrono::seconds(1), [this] { return !running.load(); });
    }
}

MidiInput::MidiInput(std::shared_ptr<MidiSystem> system, Clock clock)
    : impl_(std::make_shared<Impl>(std::move(system), clock ? std::move(clock) : Clock(steady_now_ns))) {
    impl_->self = impl_;
}

MidiInput::~MidiInput() {
    stop();
    // rescan() and set_activated() open ports even when start() was never called, and stop() then
    // returns early, so those ports are closed here.
    std::lock_guard<std::mutex> lock(impl_->mutex);  // ports a rescan opened without start()
    impl_->close_all_locked();
}

bool MidiInput::start() {
    // exchange makes only the first start create the thread. It holds a raw Impl pointer, which
    // stays valid because stop() joins the thread before impl_ can be released.
    if (!impl_->running.exchange(true)) impl_->thread = std::thread([impl = impl_.get()] { impl->rescan_loop(); });
    return true;
}

void MidiInput::stop() {
    if (!impl_->running.exchange(false)) return;
    {
        // Notifying under wait_mutex means the wake cannot fall between the loop's predicate check
        // and its wait.
        std::lock_guard<std::mutex> lock(impl_->wait_mutex);
        impl_->wake.notify_all();
    }
    // Joined before the ports are closed, so a rescan in flight cannot reopen them afterwards.
    impl_->thread.join();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->close_all_locked();
    impl_->port_list.clear();
}

std::vector<MidiPort> MidiInput::ports() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->port_list;
}

std::vector<MidiEvent> MidiInput::drain() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<MidiEvent> taken;
    // The swap hands back the whole queue and leaves an empty one in its place in one step under
    // the lock.
    taken.swap(impl_->events);
    return taken;
}

std::vector<MidiEvent> MidiInput::recent() const {
    std::lock_guard<std::mutex> lock(impl_->recent_mutex);
    return {impl_->recent.begin(), impl_->recent.end()};
}

uint64_t MidiInput::last_activity(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->last_event_time.find(name);
    return it == impl_->last_event_time.end() ? 0 : static_cast<uint64_t>(it->second);
}

void MidiInput::rescan() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Closing first forces every present port to get a new handle, and words still arriving on old
    // handles are then dropped by on_message.
    impl_->close_all_locked();
    impl_->rescan_locked();
}

void MidiInput::set_activated(const std::string& name, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->activated[name] = on;
    // Activation does not decide which ports are open; the rescan only rebuilds the port list with
    // the new mark.
    impl_->rescan_locked();
}

int64_t MidiInput::now_ns() const { return impl_->clock(); }

}  // namespace ks
