// First stability region of the Mathieu equation and the operating window of
// a scan line a = slope * q through it.
//
// Only the half-plane a >= 0 is modelled. There the region is bounded above
// by two truncated power series in q that meet at an apex: the left series
// rises from the origin to the apex at q = kApexQ, the right series falls from
// the apex to a = 0 at q = kBoundaryZeroQ. A scan line with 0 < slope < apex
// slope enters the region where it meets the left series (q_low) and leaves it
// where it meets the right series (q_high); the band between is transmitted.
//
// Every routine here is pure: it reads only its arguments and the constants
// below, allocates nothing, throws nothing and keeps nothing between calls, so
// any number of threads may call it at once.
//
// Floating point: the order and grouping of every operation is fixed, so that
// results are reproducible to the last bit. The library must be compiled
// without floating-point contraction (-ffp-contract=off) and without
// -ffast-math; the build system and fp_policy.hpp enforce both. The boundary
// also calls the C library's pow, so the bits are those of its pow: the
// expected values in the tests and the golden table (tests/golden) were
// verified with glibc 2.36 on x86-64. To check another platform, run the
// golden table against its build: ctest --preset tests -R Golden (C++) or
// python -m pytest tests/python/test_golden_table.py (the installed module).
//
// Speed: the searches decide most bisection steps from a cheaper evaluation
// whose distance from the pow-based one is bounded, and the slope search
// decides most of its steps before the window is finished; the results are
// those of the straightforward evaluation, bit for bit, which is kept in
// reference_model.hpp as the yardstick.
#pragma once

#include "window.hpp"

namespace rodvolt {

// q of the apex, where the left and right series meet (0.7062523 to seven
// decimals, here rounded to six). It is the switch point of every boundary
// evaluation and the common end of the left and right search brackets.
inline constexpr double kApexQ = 0.706252;

// q at which the right series reaches a = 0 (0.9091039 to seven decimals,
// here rounded to six); upper end of the right search bracket. The series is
// about -1.557e-7 there, so the bracket always holds its zero.
inline constexpr double kBoundaryZeroQ = 0.909104;

// Lower end of the left search bracket. The left crossing of a scan line lies
// near q = 2 * slope, so slopes at or below about 5e-10 cross under it.
inline constexpr double kQFloor = 1e-9;

// Bisection stops when |residual| or the bracket's half-width drops below it.
inline constexpr double kRootTolerance = 1e-12;

// Most midpoints that one bisection evaluates. The brackets used here halve
// below kRootTolerance after at most 40 steps, so this limit is a backstop.
inline constexpr int kMaxBisectionSteps = 200;

// Lower end of the slope search bracket. Its window's resolution, about
// 0.50000296, is the lowest resolution the slope search can reach.
inline constexpr double kSlopeFloor = 1e-6;

// Distance of the top of the slope search bracket below the apex slope.
inline constexpr double kSlopeMargin = 1e-9;

// stability_boundary_a: a on the upper edge of the first stability region.
//
// Domain: any q; every caller passes kApexQ as q_switch. For q < q_switch
// (strictly) the left series, otherwise the right series:
//   left:  q^2/2 - 7q^4/128 + 29q^6/2304 - 68687q^8/18874368
//          (evaluated as the negated sum 7q^4/128 - q^2/2 - ... left to right)
//   right: 1 - q - q^2/8 + q^3/64 + q^4/1536 + 11q^5/36864 + 49q^6/589824
//          - 55q^7/9437184 - 265q^8/113246208
// Powers above the square come from std::pow; each term is
// (power * numerator) / denominator, with the power-of-two divisions done as
// exact multiplications. The left series is -a0(q) through q^8, the power
// series of the characteristic value a0 for small q (NIST Digital Library of
// Mathematical Functions, section 28.6(i)); the right one opens like the
// series of b1 given there, but its coefficients from q^4 on are this
// model's own and are kept exactly as they are.
// Accuracy: a few ulps of the series as written (pow is accurate to < 1 ulp);
// the series themselves are the model, not approximations to be improved.
double stability_boundary_a(double q, double q_switch);

// find_boundary_crossing: q in [q_lo, q_hi] where a = slope * q meets the
// boundary, i.e. a root of r(q) = stability_boundary_a(q, kApexQ) - slope * q.
//
// Bisection: r is evaluated once at q_lo and then at each midpoint, never at
// q_hi. A step returns its midpoint when |r| < kRootTolerance or when the
// bracket's half-width before the step is below kRootTolerance; otherwise the
// end whose residual has the midpoint's sign (NaN counts as not negative)
// moves to the midpoint. The sign change is not checked: without one, q_lo
// creeps up to just under q_hi. With q_lo >= q_hi the first midpoint is
// returned.
// Accuracy: within kRootTolerance of a sign change of r, or a point where
// |r| < kRootTolerance.
double find_boundary_crossing(double slope, double q_lo, double q_hi);

// stability_window: the operating window of the scan line a = slope * q.
//
// Domain: any slope. Slopes <= 0, at or above the apex slope (the right
// series at kApexQ over kApexQ, 0.3357545687626888), or NaN give valid false
// with every field but slope zero. Otherwise q_low is sought on
// [kQFloor, kApexQ] and q_high on [kApexQ, kBoundaryZeroQ].
// For slopes so small (<= about 5e-10) that the scan line already lies under
// the boundary at kQFloor, the lower crossing is below the bracket and q_low
// is kQFloor itself, so the window still opens at the origin's side.
// Accuracy: q_low and q_high to about 1e-12; the resolution's relative error
// grows as the width shrinks towards the apex.
StabilityWindow stability_window(double slope);

// slope_for_resolution: the scan-line slope whose window has resolution R.
//
// Domain: any double. Returns exactly -1.0 when R is at or below the floor
// resolution (the window's resolution at kSlopeFloor, about 0.50000296),
// including zero, negatives and -inf. Otherwise bisects the slope over
// [kSlopeFloor, apex slope - kSlopeMargin] on residual
// stability_window(s).resolution - R, by the same rule as
// find_boundary_crossing. Requests above the reachable range (about
// 1.484e9), +inf and NaN return the slope just under the bracket top.
// Accuracy: the slope to about 6e-13; so the window's resolution matches R to
// about 1e-10 relative at R = 100 and 0.2 % at R = 1e9.
double slope_for_resolution(double resolution);

// Landmarks of the series model, each worked out once from the functions
// above:
// - apex_slope: the right series at kApexQ over kApexQ, 0.3357545687626888,
//   the steepest scan line with a window;
// - apex_dc_rf_ratio: the same as a DC/RF voltage ratio (half the slope),
//   about 0.1678773;
// - floor_resolution: the window's resolution at kSlopeFloor, about
//   0.50000296, the lowest that slope_for_resolution reaches;
// - max_resolution: the window's resolution at the top of the slope bracket,
//   about 1.484e9; every request above it gets that window.
double apex_slope();
double apex_dc_rf_ratio();
double floor_resolution();
double max_resolution();

}  // namespace rodvolt
