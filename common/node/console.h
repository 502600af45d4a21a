#pragma once
// The process-wide running flag, signal handling, the terminal safety net and a raw single-key
// reader for the console screens.

#include <atomic>

namespace ks {

// True from the start of the process; cleared once by a signal, the 'q' key or a stop request.
extern std::atomic<bool> g_running;

// Clears g_running; safe inside a signal handler.
void on_signal(int signal_number);

// Installs on_signal for SIGINT and SIGTERM and ignores SIGPIPE, so a peer that goes away can
// never end the program.
void install_signal_handlers();

// Once per process: saves the terminal's mode and registers vu_restore_terminal for exit.
void vu_install_crash_safety();

// Shows the cursor and puts the terminal's mode back as it was saved.
void vu_restore_terminal();

// Special keys, returned by ConsoleKeys::read_key besides plain characters.
enum ConsoleKey : int {
    kKeyNone = -1,
    kKeyUp = 0x100,
    kKeyDown,
    kKeyLeft,
    kKeyRight,
    kKeyOther,  // any other escape sequence, consumed whole
};

// Reads single key presses from standard input without echo or line buffering. Ctrl-C still
// raises SIGINT. The terminal is restored by the destructor and at exit.
class ConsoleKeys {
public:
    ConsoleKeys();
    ~ConsoleKeys();
    ConsoleKeys(const ConsoleKeys&) = delete;
    ConsoleKeys& operator=(const ConsoleKeys&) = delete;

    // True when standard input is a terminal that could be switched to raw keys.
    bool active() const { return active_; }

    // Waits up to `timeout_ms` for one key; kKeyNone when none came. Reads from standard input
    // even when it is not a terminal (a pipe), one byte per key; end of input gives kKeyNone.
    int read_key(int timeout_ms);

    // True once standard input has reached its end.
    bool at_end() const { return at_end_; }

private:
    bool active_ = false;
    bool at_end_ = false;
};

// True when standard input is a terminal.
bool stdin_is_terminal();

}  // namespace ks
