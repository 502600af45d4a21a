#include "common/base/kept_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ks {

namespace {

#ifdef __GLIBC__
// Fixed thresholds (the dynamic ones would start at 128 KiB): blocks up to 4 MiB come from the
// heap (a status of four thousand nodes), and up to 8 MiB free at its top stays with it. While
// clients make the program hold much, only blocks up to 1 MiB do, and no more than 1 MiB stays
// free at the top of any heap (see keep_large_blocks).
constexpr int kMmapThreshold = 4 << 20;
constexpr int kMmapThresholdHoldingMuch = 1 << 20;
constexpr int kTrimThreshold = 8 << 20;
constexpr int kTrimThresholdHoldingMuch = 1 << 20;
// A freed block at least this large (and below the mmap threshold) makes the library look at the
// free top of the heap it belongs to.
constexpr size_t kTrimTrigger = 256 << 10;

std::atomic<bool> g_kept{false};
std::mutex g_mu;       // one change of the thresholds at a time
std::mutex g_trim_mu;  // one give-back at a time
bool g_keep_large = true;  // under g_mu
#endif

}  // namespace

void keep_heap_for_large_answers() {
#ifdef __GLIBC__
    std::lock_guard<std::mutex> lock(g_mu);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    g_keep_large = true;
    g_kept = true;
#endif
}

void keep_large_blocks(bool keep) {
#ifdef __GLIBC__
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_kept.load() || keep == g_keep_large) return;
    g_keep_large = keep;
    mallopt(M_MMAP_THRESHOLD, keep ? kMmapThreshold : kMmapThresholdHoldingMuch);
    mallopt(M_TRIM_THRESHOLD, keep ? kTrimThreshold : kTrimThresholdHoldingMuch);
#else
    (void)keep;
#endif
}

void give_back_kept_heap() {
#ifdef __GLIBC__
    // malloc_trim gives back the free blocks of every heap and the free top of the main one, but
    // the top of a thread's heap goes back only when a large block is freed there while the top
    // is above the trim threshold: so the threshold is lowered for one such free.
    // One thread at a time: the first call sets up the library's heap state when nothing else has
    // (a sanitizer's allocator takes every malloc), and a second thread that came in meanwhile
    // would walk a heap that is marked set up but not yet filled in. The thresholds' own lock is
    // held only while the threshold is lowered: a server sets them holding its connections' lock.
    std::lock_guard<std::mutex> one_at_a_time(g_trim_mu);
    if (g_kept.load()) {
        std::lock_guard<std::mutex> lock(g_mu);
        mallopt(M_TRIM_THRESHOLD, 0);
        void* volatile block = std::malloc(kTrimTrigger);  // volatile: the pair is not optimised away
        std::free(block);
        mallopt(M_TRIM_THRESHOLD, g_keep_large ? kTrimThreshold : kTrimThresholdHoldingMuch);
    }
    malloc_trim(0);
#endif
}

}  // namespace ks
