#pragma once
// Child processes: started with an argument vector (no shell, so no argument can become a
// command), optional extra environment, standard input from a pipe or a pseudo-terminal, and
// standard output and error collected by a reader thread. Every wait is bounded. Used by the
// process-level tests and by the launcher.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ks {

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::string cwd;                          // empty: this process's working folder
    bool pty = false;                         // standard input and output on a pseudo-terminal
};

class Process {
public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();  // kills the child (SIGKILL) when it still runs, and reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input (the pipe or the terminal).
    void write_stdin(const std::string& data);
    void close_stdin();
    void send_signal(int sig);

    // Waits for the child to end; its exit status, or 128 + signal. Nothing when it still runs
    // after `timeout`. Once it has ended, everything it wrote has been collected (out(), err()).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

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
    void read_loop(int fd, std::string* sink, std::atomic<int>* open_readers);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
    std::atomic<int> open_readers_{0};
};

// Polls `pred` every few milliseconds until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ks
