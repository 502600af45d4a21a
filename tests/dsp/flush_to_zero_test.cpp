// The flush-to-zero scope turns denormal results and inputs into zero, and restores the mode.

#include <gtest/gtest.h>

#include "common/base/flush_to_zero.h"

namespace ks {
namespace {

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)

// Kept out of constant folding.
float multiply(float a, float b) {
    volatile float x = a, y = b;
    return x * y;
}

TEST(FlushToZero, ScopeFlushesDenormalsAndRestoresTheMode) {
    const float denormal = 1e-40f;
    ASSERT_NE(multiply(denormal, 1.0f), 0.0f);
    ASSERT_NE(multiply(1e-30f, 1e-10f), 0.0f);
    {
        ScopedFlushToZero ftz;
        EXPECT_EQ(multiply(1e-30f, 1e-10f), 0.0f);  // a denormal result
#if !defined(__aarch64__)
        EXPECT_EQ(multiply(denormal, 1.0f), 0.0f);  // a denormal input (x86 DAZ)
#endif
        {
            ScopedFlushToZero nested;
        }
        EXPECT_EQ(multiply(1e-30f, 1e-10f), 0.0f);  // still on after a nested scope
    }
    EXPECT_NE(multiply(1e-30f, 1e-10f), 0.0f);
}

#endif

}  // namespace
}  // namespace ks
