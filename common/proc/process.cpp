#include "common/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ks {

namespace {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (extra.count(key) == 0) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The pipe ends a spawn makes, closed again unless handed on.
struct SpawnPipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~SpawnPipes() {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
};

// A descriptor that becomes readable when the child ends; -1 where the system has none. (Called
// directly: the C library's declaration of pidfd_open lacks C linkage in some versions.)
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal actions and the blocked set are inherited across exec: a child must not start with the
// launcher's ignored SIGPIPE or a mask some thread had set.
void reset_signals_in_child(posix_spawnattr_t& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(options.env);
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    if (options.pty) {
        start_with_pty(c_args, c_env, options);
    } else {
        spawn(c_args, c_env, options);
    }
    pidfd_ = open_pidfd(pid_);
}

void Process::start_with_pty(std::vector<char*>& args, std::vector<char*>& env, const ProcessOptions& options) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
        ::execve(args[0], args.data(), env.data());
        _exit(127);
    }
    pid_ = pid;
    stdin_fd_ = master;
    start_reader(::dup(master), &out_, &out_thread_);
}

void Process::spawn(std::vector<char*>& args, std::vector<char*>& env, const ProcessOptions& options) {
    SpawnPipes pipes;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool pipes_ok = true;
    switch (options.input) {
    case ChildIo::pipe:
        pipes_ok = ::pipe2(pipes.in, O_CLOEXEC) == 0;
        if (pipes_ok) posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
        break;
    case ChildIo::null_device:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case ChildIo::inherit:
        break;
    }
    switch (options.output) {
    case ChildIo::pipe:
        pipes_ok = pipes_ok && ::pipe2(pipes.out, O_CLOEXEC) == 0 && ::pipe2(pipes.err, O_CLOEXEC) == 0;
        if (pipes_ok) {
            posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
        }
        break;
    case ChildIo::null_device:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        break;
    case ChildIo::inherit:
        break;
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    reset_signals_in_child(attr);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    int rc = EMFILE;
    if (pipes_ok) {
        rc = options.search_path ? ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data())
                                 : ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc) + " for " + args[0]);
    }
    own_group_ = options.own_process_group;
    std::swap(stdin_fd_, pipes.in[1]);
    if (options.output == ChildIo::pipe) {
        start_reader(std::exchange(pipes.out[0], -1), &out_, &out_thread_);
        start_reader(std::exchange(pipes.err[0], -1), &err_, &err_thread_);
    }
}

void Process::start_reader(int fd, std::string* sink, std::thread* thread) {
    (sink == &out_ ? out_fd_ : err_fd_) = fd;
    ++open_readers_;
    *thread = std::thread([this, fd, sink] { read_loop(fd, sink, &open_readers_); });
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        signal_group(SIGKILL);
        wait(std::chrono::seconds(30));
    }
    close_stdin();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
}

void Process::read_loop(int fd, std::string* sink, std::atomic<int>* open_readers) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // end of output (or EIO once a pseudo-terminal's child is gone)
            --*open_readers;
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        sink->append(buf, static_cast<size_t>(n));
    }
}

void Process::write_stdin(const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0 && stdin_fd_ >= 0) {
        ssize_t n = ::write(stdin_fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::send_signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void Process::signal_group(int sig) {
    // Until the child is reaped its id stays taken, so the group it leads cannot be another's.
    if (!status_) ::kill(own_group_ ? -pid_ : pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // The output may still sit in the pipe; a descendant that keeps it open bounds the wait.
            wait_until([this] { return open_readers_.load() == 0; }, std::chrono::seconds(10));
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

bool Process::wait_for_output(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) const {
    return wait_until([&] { return pred(out() + err()); }, timeout);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ks
