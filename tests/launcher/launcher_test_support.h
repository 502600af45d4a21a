#pragma once
// Shared pieces of the launcher tests: a supervision clock whose waits take no time, a collector
// for the launcher's messages, and stand-in children started through links in a temporary folder.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_listener.h"
#include "launcher/supervisor.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ks::test {

// Records every wait supervision asks for. Pauses pass at once (or really, with `real_pauses`),
// and each moves its time on by `time_per_pause` beyond the real time.
// A wait for a child to end lasts until the child has ended, or until `settled(n)` holds for the
// n-th such wait (counted from 0): the test's sign that the child has had its chance to react.
// The wait then counts as having run out its whole limit.
class RecordingClock : public SupervisorClock {
public:
    void pause(std::chrono::milliseconds length) override {
        if (real_pauses) std::this_thread::sleep_for(length);
        std::lock_guard<std::mutex> lock(mu_);
        pauses_.push_back(length);
        ahead_ += time_per_pause;
    }
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard<std::mutex> lock(mu_);
        return std::chrono::steady_clock::now() + ahead_;
    }
    bool wait_for_exit(Process& process, std::chrono::milliseconds limit) override {
        const int n = exit_waits_++;
        wait_until([&] { return process.poll().has_value() || settled(n); }, std::chrono::seconds(60));
        if (process.poll()) return true;
        std::lock_guard<std::mutex> lock(mu_);
        timed_out_waits_.push_back(limit);
        return false;
    }

    std::vector<std::chrono::milliseconds> pauses() const {
        std::lock_guard<std::mutex> lock(mu_);
        return pauses_;
    }
    size_t pauses_of(std::chrono::milliseconds length) const {
        size_t n = 0;
        for (auto p : pauses()) n += p == length ? 1 : 0;
        return n;
    }
    std::vector<std::chrono::milliseconds> timed_out_waits() const {
        std::lock_guard<std::mutex> lock(mu_);
        return timed_out_waits_;
    }

    bool real_pauses = false;
    std::chrono::milliseconds time_per_pause{0};
    std::function<bool(int)> settled = [](int) { return false; };

private:
    mutable std::mutex mu_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::chrono::milliseconds> timed_out_waits_;
    int exit_waits_ = 0;
    std::chrono::milliseconds ahead_{0};
};

// The launcher's messages, as they would reach standard error.
class Reports {
public:
    Supervisor::Report sink() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(text);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l == text ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// The whole lines of `text` (a last line without its newline is left out).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Lines of "children.log" in `dir`.
inline std::vector<std::string> child_log(const TempDir& dir) { return lines_of(read_file(dir.file("children.log"))); }

inline size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines) n += l == line ? 1 : 0;
    return n;
}

// Position of the first line equal to `line` at or after `from`; lines.size() when there is none.
inline size_t line_index(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

// A link named `name` in `dir` to the stand-in program `probe_<helper>`; its path.
inline std::string link_child(const TempDir& dir, const std::string& name, const std::string& helper) {
    const std::string path = dir.file(name);
    if (::symlink(bin_path("probe_" + helper).c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
    return path;
}

inline Child make_child(const std::string& name, const std::string& exe, std::vector<std::string> args,
                        bool critical = false) {
    Child c;
    c.name = name;
    c.exe = exe;
    c.args = std::move(args);
    c.critical = critical;
    return c;
}

// A TCP port nobody listens on at the moment.
inline uint16_t unused_tcp_port() {
    int sock = open_tcp_listener(0, "127.0.0.1", 1, "test: ", true);
    uint16_t port = bound_port(sock, 0);
    ::close(sock);
    return port;
}

inline bool process_exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace ks::test
