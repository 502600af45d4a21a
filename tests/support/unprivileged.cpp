/*
 * Forks a child that gives up root (to the nobody ids, else all capabilities), runs the body there
 * and reports its exit status, passing the child's stderr back through a pipe when asked.
 */
#include "tests/support/unprivileged.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ks::test {

namespace {

constexpr uid_t kNobody = 65534;
// Exit status reserved for a child that could not give up privilege; run_unprivileged maps it to
// -1.
constexpr int kCouldNotDrop = 125;

bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    return ::syscall(SYS_capset, &header, none) == 0;
}

bool give_up_privilege() {
    if (::geteuid() != 0) return true;
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) return true;
    return drop_capabilities();
}

}  // namespace

int run_unprivileged(const std::function<int()>& body, std::string* err) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (err != nullptr) ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[1]);
        if (!give_up_privilege()) _exit(kCouldNotDrop);
        int result = body();
        std::fflush(stderr);
        // Results outside 0..124 become 124, so only 125 marks a failed drop: a body returning 200
        // or -1 exits 124.
        _exit(result < 0 || result >= kCouldNotDrop ? kCouldNotDrop - 1 : result);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is read to end of file before waiting, so a child that writes more than the pipe
    // holds is not left blocked while the parent waits for it to exit.
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    if (err != nullptr) *err = text;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= kCouldNotDrop) return -1;
    return WEXITSTATUS(status);
}

}  // namespace ks::test
