// Prints the exact model's results as hex floats over a fixed set of inputs,
// so that builds by different compilers and optimisation levels can be
// compared byte for byte (same_bits.sh).
#include <cstdio>

#include "exact_model.hpp"
#include "mathieu.hpp"

int main() {
    namespace exact = rodvolt::exact;
    for (int i = 0; i <= 1000; ++i) {
        const double q = i * 0.008 - 0.0;
        std::printf("%a %a %a\n", q, exact::mathieu_a0(q), exact::mathieu_b1(q));
    }
    for (int i = 1; i < 1000; ++i) {
        const rodvolt::StabilityWindow w = exact::stability_window(exact::kApexSlope * (i / 1000.0));
        std::printf("%a %a %a\n", w.slope, w.q_low, w.q_high);
    }
    for (int i = 0; i <= 180; ++i) {
        const double r = 0.5001 * (1.0 + i * 0.1) * (1.0 + i * i * 0.01);
        std::printf("%a %a\n", r, exact::slope_for_resolution(r));
    }
    return 0;
}
