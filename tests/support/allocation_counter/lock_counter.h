#pragma once
// Counts mutex locks, for benchmarks that check that a real-time path takes none. A program that
// uses LockCount has pthread_mutex_lock and pthread_mutex_trylock wrapped (std::mutex goes
// through them); the locks the counting thread takes are counted while a LockCount lives there.

#include <cstdint>

namespace ks::test {

class LockCount {
public:
    LockCount();   // starts at 0, on this thread
    ~LockCount();  // stops counting
    LockCount(const LockCount&) = delete;
    LockCount& operator=(const LockCount&) = delete;

    uint64_t value() const;
};

}  // namespace ks::test
