#pragma once
// Child processes: started with an argument vector (no shell, so no argument can become a
// command), optional extra environment, standard input from a pipe, a pseudo-terminal or the null
// device, and standard output and error collected by a reader thread, sent to the null device or
// shared with this process; standard error can also go to a reader that keeps only its last
// bytes, and what is read of both streams can be copied to a log file. A child can be made to end
// with this process. Every wait is bounded. Used by the process-level tests and by the launcher.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/proc/output_log.h"

namespace ks {

// Where one of a child's standard streams goes (without a pseudo-terminal).
enum class ChildIo {
    pipe,         // a pipe to this process (input written by write_stdin, output collected)
    null_device,  // /dev/null
    inherit,      // this process's own stream
    log,          // output only: read and copied to `log_file` alone, nothing kept here
};

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::string cwd;                          // empty: this process's working folder
    bool pty = false;                         // standard input and output on a pseudo-terminal
    ChildIo input = ChildIo::pipe;            // standard input, without a pseudo-terminal
    ChildIo output = ChildIo::pipe;           // standard output and error, without a pseudo-terminal
    bool own_process_group = false;           // the child leads a process group of its own
    bool search_path = false;                 // a program name without '/' is looked up in PATH
    // When not 0: standard error goes to a pipe of its own whatever `output` says, and err() keeps
    // only its last `error_tail` bytes. The reader never stops draining, so the child never waits
    // on a full pipe however much it writes.
    size_t error_tail = 0;
    // Without a pseudo-terminal: what is read of the child's standard output and error (a pipe, a
    // `error_tail`, ChildIo::log) is also copied to this file, an OutputLog of `log_limit` bytes,
    // each stream's lines whole, under a line that says when the child started.
    std::string log_file{};
    size_t log_limit = 1 << 20;
    // The child gets SIGTERM when the thread that started it ends, and so when this process ends
    // however it ends (SIGKILL included). Set in the child between fork and exec, which
    // posix_spawn cannot do, and checked against this process's id so that an end during the start
    // is not missed. Start such children from a thread that lives as long as they should.
    bool end_with_parent = false;
};

class Process {
public:
    // Starts argv[0] with the arguments. Throws std::runtime_error when it cannot be started
    // (with a pseudo-terminal the child instead ends with status 127). The child starts with every
    // signal at its default action and none blocked, whatever this process has set.
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();  // kills the child (SIGKILL) when it still runs, and reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input (the pipe or the terminal).
    void write_stdin(const std::string& data);
    void close_stdin();
    // Sends `sig` to the child while it has not been reaped.
    void send_signal(int sig);
    // Sends `sig` to the child's whole process group (to the child alone when it has none of its
    // own) while the child has not been reaped.
    void signal_group(int sig);

    // Waits for the child to end; its exit status, or 128 + signal. Nothing when it still runs
    // after `timeout`. Once it has ended, everything it wrote has been collected (out(), err()).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The same without waiting: the status when the child has ended (it is then reaped).
    std::optional<int> poll() { return wait(std::chrono::milliseconds(0)); }

    // Everything read so far (standard output and, without a terminal, standard error apart).
    std::string out() const;
    std::string err() const;

    // Waits until `pred(out() + err())` holds; false after `timeout`.
    bool wait_for_output(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_for_output([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
    }

private:
    void start_with_pty(std::vector<char*>& args, std::vector<char*>& env, const ProcessOptions& options);
    void spawn(std::vector<char*>& args, std::vector<char*>& env, const ProcessOptions& options);
    void read_loop(int fd, std::string* sink, size_t keep);
    void start_reader(int fd, std::string* sink, std::thread* thread, size_t keep = 0);

    pid_t pid_ = -1;
    int pidfd_ = -1;  // readable once the child has ended; -1 where the system has none
    bool own_group_ = false;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
    std::unique_ptr<OutputLog> log_;  // written by the readers alone
    std::atomic<int> open_readers_{0};
};

// Polls `pred` every few milliseconds until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ks
