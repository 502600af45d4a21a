// Linked into ks_midi_hub, the hub program for the browser tests of the MIDI views: the hub runs
// on the virtual MIDI backend, and a test plugs devices and plays messages on them by writing
// lines to the named pipe "midi_feed" in the hub's working folder:
//
//   plug Desk              a device "Desk" (input and output)
//   unplug Desk
//   send Desk 176 7 100    a short message from its input side (status, data 1, data 2 in decimal)
//
// Each line is carried out in order; a line that does not parse is reported on stderr and skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "midi/midi_system.h"
#include "midi/midi_virtual.h"

namespace {

constexpr const char* kFeedPath = "midi_feed";

void carry_out(ks::VirtualMidiSystem& midi, const std::string& line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    unsigned status = 0, data1 = 0, data2 = 0;
    if (verb == "plug" && !name.empty()) {
        midi.plug(name);
    } else if (verb == "unplug" && !name.empty()) {
        midi.unplug(name);
    } else if (verb == "send" && (in >> status >> data1 >> data2) && status < 256 && data1 < 128 && data2 < 128) {
        if (!midi.inject(name, static_cast<uint8_t>(status), static_cast<uint8_t>(data1), static_cast<uint8_t>(data2)))
            std::fprintf(stderr, "midi_feed: no open input named '%s'\n", name.c_str());
    } else if (!line.empty()) {
        std::fprintf(stderr, "midi_feed: cannot read '%s'\n", line.c_str());
    }
}

// Reads the pipe for the life of the process. Opened for reading and writing, so it neither
// blocks until a writer comes nor ends when one goes.
void read_feed(std::shared_ptr<ks::VirtualMidiSystem> midi) {
    const int fd = ::open(kFeedPath, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "midi_feed: cannot open %s\n", kFeedPath);
        return;
    }
    std::string pending;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            carry_out(*midi, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

// Runs before main: the backend is chosen the first time the program asks for it.
const bool kFeedStarted = [] {
    ::setenv("KS_MIDI_BACKEND", "virtual", 1);
    auto midi = std::dynamic_pointer_cast<ks::VirtualMidiSystem>(ks::default_midi_system());
    if (!midi) return false;
    ::mkfifo(kFeedPath, 0600);  // already there is fine
    std::thread(read_feed, midi).detach();
    return true;
}();

}  // namespace
