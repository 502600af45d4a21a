#pragma once
// Real-time scheduling (SCHED_FIFO) for the threads that must keep pace with the audio: the
// device threads at `audio_thread_priority()`, and below them the threads that take datagrams the
// audio depends on at `network_thread_priority()`, so that a busy machine does not make them wait
// for a turn on a core. Such a thread sleeps whenever it has nothing to do, and the system keeps a
// share of every core for ordinary threads even if one kept running. Without the right to it (no
// CAP_SYS_NICE, RLIMIT_RTPRIO below the priority) a thread keeps the ordinary policy.
//
//   ks::ask_realtime_priority(ks::network_thread_priority());  // at the start of the thread

namespace ks {

int audio_thread_priority();
int network_thread_priority();

// Asks SCHED_FIFO at `priority` for the calling thread; true when it was granted.
bool ask_realtime_priority(int priority);

}  // namespace ks
