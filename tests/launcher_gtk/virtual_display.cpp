/*
 * Starts a private Xvfb server for GUI tests and stops it again when the object is destroyed.
 * start spawns Xvfb with -displayfd pointing at the write end of a pipe, reads the display number
 * Xvfb writes there, and stores ":" plus that number as display_. When spawning fails, pid_ is
 * reset to 0, so the destructor does nothing. Otherwise the destructor sends SIGTERM and waits for
 * the child.
 */
#include "tests/launcher_gtk/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace ks::test {

namespace {

VirtualDisplay::Start fail(std::string& detail, const char* text) {
    detail = text;
    return VirtualDisplay::Start::failed;
}

// Reads one byte at a time until newline (not stored), end of file or the deadline. A poll timeout
// loops back to the deadline check.
bool read_line(int fd, std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

}  // namespace

VirtualDisplay::Start VirtualDisplay::start(std::string& detail) {
    int fds[2];
    // Both ends are close-on-exec, and then only the write end is made inheritable, so Xvfb holds
    // no read end.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(detail, "pipe failed");
    fcntl(fds[1], F_SETFD, 0);  // Xvfb writes its display number here
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so a read sees end of file if Xvfb exits without writing.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = 0;
        // posix_spawnp reports ENOENT when Xvfb is not on PATH; the test treats that as a skip,
        // not a failure.
        if (rc != ENOENT) return fail(detail, "Xvfb could not be started");
        detail = "Xvfb is not installed (Debian package xvfb)";
        return Start::not_installed;
    }
    std::string number;
    const bool read = read_line(fds[0], number, std::chrono::seconds(60));
    close(fds[0]);
    if (!read || number.empty()) return fail(detail, "Xvfb gave no display number within 60 s");
    display_ = ":" + number;
    return Start::started;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace ks::test
