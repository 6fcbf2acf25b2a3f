#include "mathieu.hpp"

#include <limits>

#include "continued_fraction.hpp"

namespace rodvolt::exact {

namespace {

using detail::Kind;
using detail::magnitude;

// The smallest eigenvalue lies in [d_min - r, d_0]: Gershgorin's discs have
// radii below 2.5|q| (sqrt(2)|q| + |q| at most), and the Rayleigh quotient
// of the first unit vector is d_0. The series start Newton's method close by
// for small q; for larger q the bracket takes over.
template <Kind K>
double characteristic_value(double q) {
    if (!(magnitude(q) <= kMathieuMaxQ)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (q == 0.0) {
        return K == Kind::a0 ? 0.0 : 1.0;
    }
    const double q2 = q * q;
    const double d0 = K == Kind::a0 ? 0.0 : 1.0 - q;
    const double lo = (K == Kind::a0 ? 0.0 : (d0 < 9.0 ? d0 : 9.0)) - 3.0 * magnitude(q) - 1.0;
    const double hi = d0 + 1.0;
    // a0 = -q^2/2 + 7q^4/128 - ...; b1 = 1 - q - q^2/8 + q^3/64 - ...
    const double guess = K == Kind::a0 ? q2 * (-0.5 + q2 * 0.0546875)
                                       : (1.0 - q) + q2 * (-0.125 + q * 0.015625);
    const auto sample = [q](double lambda) {
        const detail::Pivot p = detail::pivot<K>(lambda, q);
        return detail::Sample{.below = p.below, .smooth = p.smooth, .value = p.p0,
                              .slope = p.dp0_dlambda, .scale = p.scale};
    };
    const double start = guess > lo && guess < hi ? guess : lo + (hi - lo) * 0.5;
    return detail::bracketed_newton(sample, lo, hi, start);
}

}  // namespace

double mathieu_a0(double q) { return characteristic_value<Kind::a0>(q); }

double mathieu_b1(double q) { return characteristic_value<Kind::b1>(q); }

}  // namespace rodvolt::exact
