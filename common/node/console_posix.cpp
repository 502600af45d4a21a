#include "common/node/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace ks {

std::atomic<bool> g_running{true};

namespace {

bool g_vu_console_saved = false;
termios g_vu_saved_console_mode{};
std::mutex g_terminal_mutex;

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void save_terminal_mode_once() {
    std::lock_guard<std::mutex> lock(g_terminal_mutex);
    if (g_vu_console_saved) return;
    if (::tcgetattr(STDIN_FILENO, &g_vu_saved_console_mode) == 0) g_vu_console_saved = true;
}

}  // namespace

void on_signal(int) { g_running.exchange(false); }

void install_signal_handlers() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void vu_install_crash_safety() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    save_terminal_mode_once();
    std::atexit(vu_restore_terminal);
}

void vu_restore_terminal() {
    if (::isatty(STDOUT_FILENO)) write_all(STDOUT_FILENO, "\33[?25h", 6);
    std::lock_guard<std::mutex> lock(g_terminal_mutex);
    if (g_vu_console_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_vu_saved_console_mode);
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

ConsoleKeys::ConsoleKeys() {
    if (!stdin_is_terminal()) return;
    save_terminal_mode_once();
    termios raw{};
    if (::tcgetattr(STDIN_FILENO, &raw) != 0) return;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still signals
    // A read never waits: Ctrl-C throws away the input not read yet, so a key that the wait saw
    // may be gone by the time it is read.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

ConsoleKeys::~ConsoleKeys() {
    if (active_) vu_restore_terminal();
}

namespace {

// Reads one byte if one arrives within `timeout_ms`; -1 on time-out or a signal (the caller then
// looks at g_running), -2 at end of input. On a raw terminal a read finds nothing when the input
// was thrown away after the wait saw it; only a hang-up ends that input.
int read_byte(int timeout_ms, bool raw_terminal) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0) return -1;
    unsigned char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    if (got < 0 && errno == EINTR) return -1;
    if (got == 0 && raw_terminal && (p.revents & (POLLHUP | POLLERR)) == 0) return -1;
    return -2;
}

}  // namespace

int ConsoleKeys::read_key(int timeout_ms) {
    if (at_end_) return kKeyNone;
    int c = read_byte(timeout_ms, active_);
    if (c == -2) {
        at_end_ = true;
        return kKeyNone;
    }
    if (c < 0) return kKeyNone;
    if (c != 0x1B) return c;
    // An escape sequence arrives in one burst; a lone ESC is followed by nothing.
    int next = read_byte(30, active_);
    if (next != '[' && next != 'O') return next < 0 ? 0x1B : kKeyOther;
    int key = kKeyOther;
    for (int i = 0; i < 16; ++i) {
        int b = read_byte(30, active_);
        if (b < 0) break;
        if (b >= 0x40 && b <= 0x7E) {  // final byte of the sequence
            if (b == 'A') key = kKeyUp;
            else if (b == 'B') key = kKeyDown;
            else if (b == 'C') key = kKeyRight;
            else if (b == 'D') key = kKeyLeft;
            break;
        }
    }
    return key;
}

}  // namespace ks
