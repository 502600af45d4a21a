#pragma once
// The scheduling policy and priority of this process's threads, for tests of the threads that ask
// for real-time priority (common/base/realtime_priority.h).

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "common/base/realtime_priority.h"

namespace ks::test {

using Policy = std::pair<int, int>;  // policy, priority

// The policy of thread `tid` (0: the calling thread).
inline Policy thread_policy(pid_t tid = 0) {
    sched_param param{};
    const int policy = sched_getscheduler(tid);
    sched_getparam(tid, &param);
    return {policy, param.sched_priority};
}

// What a thread of this process gets when it asks for SCHED_FIFO at `priority`: that, or
// SCHED_OTHER at 0 where the process may not have it.
inline Policy granted_realtime(int priority) {
    Policy got{SCHED_OTHER, 0};
    std::thread probe([&] {
        if (ks::ask_realtime_priority(priority)) got = thread_policy();
    });
    probe.join();
    return got;
}

// How many threads of this process run at `policy`.
inline size_t threads_at(const Policy& policy) {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0 && thread_policy(tid) == policy) ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace ks::test
