/*
 * Turns on the flush modes of the calling thread by reading its floating-point control register,
 * setting the flush bits and writing it back; the scoped form keeps the value it read, so its
 * destructor restores exactly that, and on other architectures each step does nothing.
 */
#include "common/base/flush_to_zero.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace ks {
namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr uint32_t kFtzDaz = 0x8040;  // MXCSR bit 15 (FTZ) and bit 6 (DAZ)
uint64_t read_mode() noexcept { return _mm_getcsr(); }
void write_mode(uint64_t mode) noexcept { _mm_setcsr(static_cast<unsigned>(mode)); }
// Or-ing keeps the rounding mode and exception masks already in the register.
uint64_t with_flush(uint64_t mode) noexcept { return mode | kFtzDaz; }
#elif defined(__aarch64__)
constexpr uint64_t kFz = 1ull << 24;  // FPCR FZ
uint64_t read_mode() noexcept {
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
void write_mode(uint64_t mode) noexcept { __asm__ volatile("msr fpcr, %0" : : "r"(mode)); }
uint64_t with_flush(uint64_t mode) noexcept { return mode | kFz; }
#else
uint64_t read_mode() noexcept { return 0; }
void write_mode(uint64_t) noexcept {}
uint64_t with_flush(uint64_t mode) noexcept { return mode; }
#endif

}  // namespace

void enable_flush_to_zero() noexcept { write_mode(with_flush(read_mode())); }

ScopedFlushToZero::ScopedFlushToZero() noexcept : saved_(read_mode()) { write_mode(with_flush(saved_)); }

ScopedFlushToZero::~ScopedFlushToZero() { write_mode(saved_); }

}  // namespace ks
