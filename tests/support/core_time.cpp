/*
 * Reads per-process figures from /proc. stat_fields splits a stat line after the command name, and
 * cpu_time adds up user and system time in milliseconds. CoreWaits takes a snapshot of each
 * thread's run-queue wait from schedstat when it is built, and longest reports the largest growth
 * since then.
 */
#include "tests/support/core_time.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ks::test {

std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command's name, in parentheses, may hold spaces and parentheses: the fields follow its last.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream after(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; after >> field;) fields.push_back(field);
    return fields;
}

std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
    const std::optional<std::vector<std::string>> fields = stat_fields(pid);
    // The fields after ')' begin with field 3, so field n sits at index n - 3: utime 14 becomes 11
    // and stime 15 becomes 12.
    constexpr size_t kUtime = 14 - 3, kStime = 15 - 3;  // field numbers as proc(5) counts them
    if (!fields || fields->size() <= kStime) return std::nullopt;
    const long long utime = std::atoll((*fields)[kUtime].c_str()), stime = std::atoll((*fields)[kStime].c_str());
    const long ticks = sysconf(_SC_CLK_TCK);
    // Clock ticks become milliseconds: 250 ticks at 100 per second gives 2500 ms, and 100 per
    // second is assumed if sysconf fails.
    return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

// start_ is empty when schedstat cannot be read, and longest then returns nothing.
CoreWaits::CoreWaits(std::vector<pid_t> pids) : pids_(std::move(pids)), start_(read()) {}

std::optional<CoreWaits::Waits> CoreWaits::read() const {
    Waits waits;
    for (pid_t pid : pids_) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) continue;  // gone: its waits no longer count
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            long long on_core = 0, waited = 0;
            // The first two numbers in schedstat are time on a core and time spent waiting for
            // one, both in nanoseconds.
            if (!(in >> on_core >> waited)) {
                closedir(dir);
                return std::nullopt;  // a kernel without scheduler statistics
            }
            // Keyed by process and thread id, taken from the task folder's entry name.
            waits[{pid, static_cast<pid_t>(std::atoi(entry->d_name))}] = std::chrono::nanoseconds(waited);
        }
        closedir(dir);
    }
    return waits;
}

std::optional<std::chrono::milliseconds> CoreWaits::longest() const {
    const std::optional<Waits> now = read();
    if (!start_ || !now) return std::nullopt;
    std::chrono::nanoseconds most{0};
    for (const auto& [thread, waited] : *now) {
        const auto before = start_->find(thread);
        // A thread missing from the start snapshot counts from zero; one with 12 ms at the start
        // and 80 ms now counts 68 ms.
        most = std::max(most, waited - (before == start_->end() ? std::chrono::nanoseconds(0) : before->second));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(most);
}

}  // namespace ks::test
