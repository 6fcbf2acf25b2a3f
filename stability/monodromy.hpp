// One-period matrices and Floquet exponents of the ion's motion in a
// quadrupole driven by a sine or a rectangular waveform.
//
// With xi = Omega t / 2, one drive period is pi in xi and the motion obeys
//   x'' + (a - 2q w(xi)) x = 0,   y'' - (a - 2q w(xi)) y = 0,
// where w = cos 2 xi for the sine (a and q the usual Mathieu parameters) and,
// for Rectangular(t1, t2, t3), w = +1 for the first fraction t1 of the
// period, 0 for the next t2 and -1 for the last t3 (t1 + t2 + t3 = 1; the RF
// voltage is the wave's peak-to-peak, so that q keeps its formula). The y
// equation is the x equation at (-a, -q).
//
// The Floquet exponent beta of one axis solves cos(pi beta) = tr(M) / 2 for
// the one-period matrix M of (x, x'). It lies in [k, k + 1] in the k-th
// stability band of that axis (k = 0 is the band of the first zone), and is
// NaN where the motion is unstable.
//
// Pure functions: no allocation, no state, no exceptions.
#pragma once

#include "waveform.hpp"

namespace rodvolt::stability {

// The waveform record lives in the base (waveform.hpp): the simulator flies
// ions in the same drives.
using rodvolt::Shape;
using rodvolt::Waveform;
using rodvolt::sine;
using rodvolt::rectangular;
using rodvolt::kFractionSumTolerance;

// The sine always; a rectangular wave whose fractions are finite, not
// negative, and sum to 1 within kFractionSumTolerance.
bool waveform_valid(const Waveform& w);

// The slope a/q of the line that both axes' first band edges leave the
// origin along: 2 <w>, twice the waveform's mean. 0 for the sine and for
// any rectangular wave with t1 = t3.
double origin_slope(const Waveform& w);

// The one-period matrix of (x, x') for the x equation at (a, q), and the
// number of zeros of the solution x(0) = 1, x'(0) = 0 in (0, pi]. The zeros
// place the exponent in its band. valid is false for an invalid waveform,
// non-finite a or q, or (sine) a motion too fast to integrate in
// kMaxSineSteps steps over the half period (omega h <= 1, omega^2 = |a| + 2|q|):
// |a| + 2|q| above (2 kMaxSineSteps / pi)^2, about 4.25e5.
struct Monodromy {
    bool valid = false;
    double m11 = 0.0, m12 = 0.0, m21 = 0.0, m22 = 0.0;
    double zeros = 0.0;  // a whole number; a double holds the count of a fast motion
};

Monodromy monodromy(double a, double q, const Waveform& w);

// tr(M) / 2 of the x and of the y equation; NaN where monodromy is invalid.
double half_trace_x(double a, double q, const Waveform& w);
double half_trace_y(double a, double q, const Waveform& w);

// The exponent of one axis from its matrix: NaN if |tr M / 2| > 1.
double exponent(const Monodromy& m);

struct Beta {
    double x = 0.0;
    double y = 0.0;
};

// beta_x and beta_y at (a, q): the x equation's matrix at (a, q) and the y
// equation's at (-a, -q).
Beta beta(double a, double q, const Waveform& w);

// The sine's Taylor integration: its steps keep (|a| + 2|q|)^(1/2) h <= 1
// over the half period pi / 2, at least kMinSineSteps and at most kMaxSineSteps.
inline constexpr int kMinSineSteps = 4;
inline constexpr int kMaxSineSteps = 1024;

}  // namespace rodvolt::stability

namespace rodvolt::stability {

// The secular frequency of an axis with exponent beta, driven at
// rf_frequency_hz: the motion holds the frequencies (beta + 2n) Omega / 2
// for every integer n, and the lowest of them, |beta - 2n| Omega / 2 with
// |beta - 2n| <= 1 (the first band's exponent), is reported, in Hz.
// NaN for a NaN beta.
double secular_frequency_hz(double beta, double rf_frequency_hz);

}  // namespace rodvolt::stability
