#pragma once
// The time the programs under test spent on a core, and waiting for one, as the kernel counts it.
// A loaded machine can starve a program of its share of the cores while every sleeping thread,
// the test's timer probe among them, still wakes nearly on time: where a program's thread waited
// long for a core, a bound of time says nothing of the program.
//
//   ks::test::CoreWaits waits({receiver.pid(), sender.pid()});  // counts from here
//   ... the span a bound holds for ...
//   lateness.expect_within(since, took, bound, "what", quiet, waits, 50ms);

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks::test {

// The fields of /proc/<pid>/stat after the command's name, the process's state first (field 3);
// nullopt once it has gone.
std::optional<std::vector<std::string>> stat_fields(pid_t pid);

// The CPU time `pid` has used, all its threads (ended ones too); nullopt once it has gone.
std::optional<std::chrono::milliseconds> cpu_time(pid_t pid);

class CoreWaits {
public:
    explicit CoreWaits(std::vector<pid_t> pids);

    // The most any one thread of the processes waited for a core, in all, since this was made;
    // nullopt where the kernel keeps no such count.
    std::optional<std::chrono::milliseconds> longest() const;

private:
    using Waits = std::map<std::pair<pid_t, pid_t>, std::chrono::nanoseconds>;  // by (process, thread)
    std::optional<Waits> read() const;

    std::vector<pid_t> pids_;
    std::optional<Waits> start_;
};

}  // namespace ks::test
