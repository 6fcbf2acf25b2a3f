// Mathieu characteristic values a0(q) and b1(q) of y'' + (a - 2q cos 2x) y = 0,
// and the landmarks of the exact first stability region that follow from them.
//
// In the half-plane a >= 0 the first stability region lies under
// min(-a0(q), b1(q)): the left edge -a0 rises from the origin, the right edge
// b1 falls from a = 1 at q = 0, and the two meet at the apex.
//
// Method: each value is the smallest eigenvalue of a symmetric tridiagonal
// matrix (the recurrence of the Fourier coefficients of ce0 and se1), found
// as the root of the last pivot of its LDL^T factorisation, which is the
// characteristic continued fraction, by Newton's method kept inside a
// bracket. The pivots' signs tell on which side of the smallest eigenvalue a
// trial value lies (Sylvester's law of inertia), so the bracket is always
// valid and the iteration cannot settle on a higher eigenvalue.
//
// Floating point: only +, -, *, / and comparisons, in a fixed order, built
// without contraction or fast-math. The results are therefore the same bits
// with any IEEE-754 double arithmetic, compiler and optimisation level; no
// libm routine is involved.
#pragma once

#include "fp_policy.hpp"

namespace rodvolt::exact {

// Landmarks of the exact region. Each was computed with mpmath at 50 digits
// from the same continued fractions with 40 rows (tests/python/mathieu_reference.py,
// a separate transcription, recomputes them and the tests compare) and is written to 17 significant digits, the nearest
// double of the 50-digit value.
//
// Apex: where -a0(q) = b1(q); q = 0.70599606971337089653043837618323112239501418914009.
inline constexpr double kApexQ = 0.70599606971337090;
// a at the apex: 0.23699399311247357654335747787988381690858899623458.
inline constexpr double kApexA = 0.23699399311247358;
// Slope a/q of the scan line through the apex:
// 0.3356874114167396970407433888787169887164232620365.
inline constexpr double kApexSlope = 0.33568741141673970;
// The same as a DC/RF voltage ratio (a / 2q):
// 0.16784370570836984852037169443935849435821163101825.
inline constexpr double kApexDcRfRatio = 0.16784370570836985;
// Where the right edge reaches a = 0, b1(q) = 0:
// 0.9080463337345775938705825766995384638002891005116.
inline constexpr double kB1ZeroQ = 0.90804633373457759;

// The largest |q| for which the characteristic values below are accurate:
// the matrices are truncated at kMathieuRows rows, and at |q| = 8 the
// truncation moves the values by less than 3e-21 relative (mpmath, 10 rows
// against 60).
inline constexpr double kMathieuMaxQ = 8.0;
inline constexpr int kMathieuRows = 10;

// mathieu_a0: characteristic value of the even, pi-periodic solution ce0.
// Domain: |q| <= kMathieuMaxQ (NaN outside, and for NaN). Even in q.
// Accuracy: against the 50-digit reference of tests/python/mathieu_reference.py
// on 2,001 q in [0, 1], the largest error measured is 2.6 ulp; the tests allow
// 4. -a0(q) is the left edge of the first stability region.
double mathieu_a0(double q);

// mathieu_b1: characteristic value of the odd, 2pi-periodic solution se1.
// Domain: |q| <= kMathieuMaxQ (NaN outside, and for NaN); b1(-q) = a1(q).
// Accuracy: against the same reference, 3.1 ulp at most on 2,001 q in [0, 1],
// and 2.6e-17 absolute near its zero at kB1ZeroQ, where the terms of the
// continued fraction cancel; the tests allow 4 ulp or 2e-16 absolute. b1(q)
// is the right edge of the first stability region.
double mathieu_b1(double q);

}  // namespace rodvolt::exact
