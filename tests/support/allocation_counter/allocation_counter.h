#pragma once
// Counts heap allocations, for tests and benchmarks that check that a path allocates nothing.
// A program that links ks_allocation_counter has its global operator new and delete replaced
// (memory from malloc); allocations are counted, on every thread or on the counting thread alone,
// while an AllocationCount lives. One count at a time.

#include <cstdint>

namespace ks::test {

class AllocationCount {
public:
    enum class Threads { all, this_one };
    explicit AllocationCount(Threads threads = Threads::all);  // starts at 0
    ~AllocationCount();  // stops counting
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    uint64_t value() const;
};

}  // namespace ks::test
