/*
 * Defines pthread_mutex_lock and pthread_mutex_trylock in the program itself, so calls reach these
 * versions, which forward to the C library's functions found through dlsym(RTLD_NEXT). Both the
 * count and the on switch are thread_local, so only locks taken by the thread that holds a
 * LockCount are counted.
 */
#include "tests/support/allocation_counter/lock_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

thread_local bool t_counting = false;
thread_local uint64_t t_locks = 0;

using LockFn = int (*)(pthread_mutex_t*);

// The C library's own function; looked up once, without a lock of its own.
LockFn next_fn(std::atomic<LockFn>& slot, const char* name) {
    // The first call resolves the function and stores it; later calls reuse the stored pointer.
    LockFn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<LockFn>(::dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

std::atomic<LockFn> g_lock{nullptr};
std::atomic<LockFn> g_trylock{nullptr};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    // Counted before forwarding, so a trylock that fails still counts.
    if (t_counting) ++t_locks;
    return next_fn(g_lock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    if (t_counting) ++t_locks;
    return next_fn(g_trylock, "pthread_mutex_trylock")(mutex);
}

namespace ks::test {

LockCount::LockCount() {
    t_locks = 0;
    t_counting = true;
}

LockCount::~LockCount() { t_counting = false; }

uint64_t LockCount::value() const { return t_locks; }

}  // namespace ks::test
