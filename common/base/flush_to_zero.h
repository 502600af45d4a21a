#pragma once
// Flush-to-zero and denormals-are-zero for the calling thread. Decaying filters, envelopes and
// reverb tails pass through the denormal range, where x86 arithmetic runs many times slower;
// with both modes on, a silent tail costs what a signal costs.
//
// Audio threads call `enable_flush_to_zero()` once at start; code that borrows a thread (tests,
// benchmarks, a render call on a thread it does not own) holds a `ScopedFlushToZero`.
// x86 (MXCSR FTZ and DAZ) and AArch64 (FPCR FZ); elsewhere a no-op.

#include <cstdint>

namespace ks {

void enable_flush_to_zero() noexcept;

class ScopedFlushToZero {
public:
    ScopedFlushToZero() noexcept;
    ~ScopedFlushToZero();  // restores the mode the thread had
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    uint64_t saved_;
};

}  // namespace ks
