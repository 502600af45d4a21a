/*
 * Replaces the global new and delete with versions built on malloc and free, and counts each new
 * while counting is on. AllocationCount's constructor resets the count and switches counting on,
 * either for every thread or only for the thread that built it, and its destructor switches
 * counting off.
 */
#include "tests/support/allocation_counter/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<bool> g_one_thread{false};
// Marks the thread that built the AllocationCount, for the this_one mode.
thread_local bool t_counting_thread = false;
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// The counting allocator hands out malloc memory, so its deletes free it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // Relaxed order is enough because the only result read is the final count.
    if (g_counting.load(std::memory_order_relaxed) && (!g_one_thread.load(std::memory_order_relaxed) || t_counting_thread))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-size request gets one byte, so new still returns a distinct, non-null pointer.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ks::test {

AllocationCount::AllocationCount(Threads threads) {
    // The count is reset and the mode set before g_counting turns on, so nothing is counted
    // against an earlier count or under the old mode.
    g_allocations = 0;
    t_counting_thread = true;
    g_one_thread = threads == Threads::this_one;
    g_counting = true;
}

AllocationCount::~AllocationCount() {
    g_counting = false;
    t_counting_thread = false;
}

uint64_t AllocationCount::value() const { return g_allocations.load(); }

}  // namespace ks::test
