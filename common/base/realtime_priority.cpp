/*
 * Picks SCHED_FIFO priorities, audio at most 10 and network at the policy's lowest, and requests
 * one for the calling thread.
 */
#include "common/base/realtime_priority.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace ks {

int audio_thread_priority() { return std::min(10, sched_get_priority_max(SCHED_FIFO)); }

int network_thread_priority() { return sched_get_priority_min(SCHED_FIFO); }

bool ask_realtime_priority(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace ks
