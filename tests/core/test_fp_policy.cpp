// The core's results are exact only if the compiler neither fuses a*b+c into
// a single rounding nor reassociates. This file is built with the flags the
// core passes on to everything that includes it.
#include <gtest/gtest.h>

#include <limits>

#include "stability_model.hpp"

namespace {

// Kept opaque so that the compiler cannot fold the expression away.
volatile double a_in = 1.0 + 0x1p-30;
volatile double b_in = 1.0 - 0x1p-30;
volatile double c_in = -1.0;

TEST(FloatingPointPolicy, MultiplyAddIsNotFused) {
    const double a = a_in;
    const double b = b_in;
    const double c = c_in;
    // a*b = 1 - 2^-60 rounds to 1, so the sum is 0; a fused multiply-add
    // keeps the product exact and gives -2^-60.
    EXPECT_EQ(a * b + c, 0.0);
}

TEST(FloatingPointPolicy, FastMathIsOff) {
#if defined(__FAST_MATH__)
    FAIL() << "built with -ffast-math";
#endif
    volatile double nan = std::numeric_limits<double>::quiet_NaN();
    const double x = nan;
    EXPECT_FALSE(x == x);  // -ffinite-math-only would fold this to true
}

}  // namespace
