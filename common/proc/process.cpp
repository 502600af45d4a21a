#include "common/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// One step that sets up a standard stream of the child: `from` duplicated onto `target`, or, when
// `from` is -1, the null device opened there with `null_flags`.
struct StreamStep {
    int target;
    int from;
    int null_flags;
};

// A pipe whose end `child_end` (0 read, 1 write) becomes the child's descriptor `target`.
bool add_pipe(int (&ends)[2], int target, int child_end, std::vector<StreamStep>& steps) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    steps.push_back({target, ends[child_end], 0});
    return true;
}

// The steps for the child's standard streams, in order, making the pipes they need; false when a
// pipe cannot be made.
bool plan_streams(const ProcessOptions& options, SpawnPipes& pipes, std::vector<StreamStep>& steps) {
    if (options.input == ChildIo::pipe && !add_pipe(pipes.in, 0, 0, steps)) return false;
    if (options.input == ChildIo::null_device) steps.push_back({0, -1, O_RDONLY});
    const bool output_read = options.output == ChildIo::pipe || options.output == ChildIo::log;
    const bool error_apart = output_read || options.error_tail > 0;
    if (output_read && !add_pipe(pipes.out, 1, 1, steps)) return false;
    if (options.output == ChildIo::null_device) {
        steps.push_back({1, -1, O_WRONLY});
        if (!error_apart) steps.push_back({2, 1, 0});
    }
    return !error_apart || add_pipe(pipes.err, 2, 1, steps);
}

// Signal actions and the blocked set are inherited across exec: a child must not start with the
// launcher's ignored SIGPIPE or a mask some thread had set.
void reset_signals_in_child(posix_spawnattr_t& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
}

// 0 with the child's id in `pid`, or the error.
int spawn_child(std::vector<char*>& args, std::vector<char*>& env, const std::vector<StreamStep>& steps,
                const ProcessOptions& options, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const StreamStep& step : steps) {
        if (step.from >= 0) posix_spawn_file_actions_adddup2(&actions, step.from, step.target);
        else posix_spawn_file_actions_addopen(&actions, step.target, "/dev/null", step.null_flags, 0);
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
    const int rc = options.search_path ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data())
                                       : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool apply_in_child(const StreamStep& step) {
    if (step.from >= 0) return ::dup2(step.from, step.target) >= 0;
    const int fd = ::open("/dev/null", step.null_flags);
    if (fd < 0) return false;
    if (fd == step.target) return true;
    const bool ok = ::dup2(fd, step.target) >= 0;
    ::close(fd);
    return ok;
}

// The forked child, up to its exec: async-signal-safe calls only. Every signal is blocked on
// entry, so no handler of the parent's runs here. On failure the error goes to `report`.
[[noreturn]] void exec_child(std::vector<char*>& args, std::vector<char*>& env,
                             const std::vector<StreamStep>& steps, const ProcessOptions& options, pid_t parent,
                             int report) {
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    if (options.own_process_group) ::setpgid(0, 0);
    // A parent that ended before this point sent nothing: it is seen as no longer being the parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
    bool ready = true;
    for (const StreamStep& step : steps) ready = ready && apply_in_child(step);
    ready = ready && (options.cwd.empty() || ::chdir(options.cwd.c_str()) == 0);
    if (ready) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a SIGTERM from the parent's end, pending, ends it here
        if (options.search_path) ::execvpe(args[0], args.data(), env.data());
        else ::execve(args[0], args.data(), env.data());
    }
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    _exit(127);
}

// The same as spawn_child for a child that must end with this process.
int fork_child(std::vector<char*>& args, std::vector<char*>& env, const std::vector<StreamStep>& steps,
               const ProcessOptions& options, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t child = ::fork();
    if (child == 0) exec_child(args, env, steps, options, parent, report[1]);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return fork_error;
    }
    // The report closes unread at the exec; an error comes through it otherwise.
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return child_error != 0 ? child_error : ECHILD;
    }
    pid = child;
    return 0;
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
    std::vector<StreamStep> steps;
    int rc = EMFILE;
    if (plan_streams(options, pipes, steps)) {
        rc = options.end_with_parent ? fork_child(args, env, steps, options, pid_)
                                     : spawn_child(args, env, steps, options, pid_);
    }
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
    }
    own_group_ = options.own_process_group;
    std::swap(stdin_fd_, pipes.in[1]);
    if (!options.log_file.empty()) {
        log_ = std::make_unique<OutputLog>(options.log_file, options.log_limit);
        log_->note_start(args[0], pid_);
    }
    std::string* kept_output = options.output == ChildIo::log ? nullptr : &out_;
    if (pipes.out[0] >= 0) start_reader(std::exchange(pipes.out[0], -1), kept_output, &out_thread_);
    // Standard error beside a logged output is kept only as its last bytes, if at all.
    std::string* kept_error = options.output == ChildIo::log && options.error_tail == 0 ? nullptr : &err_;
    if (pipes.err[0] >= 0) start_reader(std::exchange(pipes.err[0], -1), kept_error, &err_thread_, options.error_tail);
}

void Process::start_reader(int fd, std::string* sink, std::thread* thread, size_t keep) {
    (thread == &out_thread_ ? out_fd_ : err_fd_) = fd;
    ++open_readers_;
    *thread = std::thread([this, fd, sink, keep] { read_loop(fd, sink, keep); });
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

void Process::read_loop(int fd, std::string* sink, size_t keep) {
    char buf[4096];
    std::string partial_line;  // this stream's, on its way to the log
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // end of output (or EIO once a pseudo-terminal's child is gone)
            if (log_) log_->finish_lines(partial_line);
            --open_readers_;
            return;
        }
        if (log_) log_->write_lines(partial_line, buf, static_cast<size_t>(n));
        if (sink == nullptr) continue;
        std::lock_guard<std::mutex> lock(mu_);
        sink->append(buf, static_cast<size_t>(n));
        if (keep != 0 && sink->size() > keep) sink->erase(0, sink->size() - keep);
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
