// Internal: the characteristic continued fractions of a0 and b1 with their
// derivatives, and the bracketed Newton iteration that solves them. Shared by
// mathieu.cpp and exact_model.cpp; not part of the public interface.
#pragma once

#include "mathieu.hpp"

namespace rodvolt::exact::detail {

enum class Kind { a0, b1 };

inline double magnitude(double x) { return x < 0.0 ? -x : x; }

// The tridiagonal matrix of a kind at q (rows k = 0, 1, ...):
//   a0: diagonal (2k)^2,                 squared off-diagonal 2q^2 on row 0, q^2 below
//   b1: diagonal (2k+1)^2, row 0: 1 - q, squared off-diagonal q^2
// (a0's matrix is symmetrised: its first off-diagonal element is sqrt(2) q,
// and only its square, 2q^2, is ever needed).
//
// Pivots of M - lambda I from the last row up:
//   p_{N-1} = d_{N-1} - lambda,   p_k = (d_k - lambda) - e_k^2 / p_{k+1},
// so p_0 is the continued fraction whose zero is a characteristic value.
// The matrix is below lambda's smallest eigenvalue exactly when every pivot
// is positive; when a pivot p_k, k >= 1, is not, lambda lies above the
// smallest eigenvalue of the rows k.. and so above that of the whole matrix.
struct Pivot {
    bool below = false;   // lambda lies below the smallest eigenvalue
    bool smooth = false;  // p_1 .. p_{N-1} are positive: p_0 and its derivatives are valid
    double p0 = 0.0;      // the last pivot
    double dp0_dlambda = 0.0;
    double dp0_dq = 0.0;
    double scale = 0.0;   // |d_0 - lambda| + |e_0^2 / p_1|: the size of p_0's terms
};

template <Kind K>
Pivot pivot(double lambda, double q) {
    constexpr int n = kMathieuRows;
    const double q2 = q * q;
    const auto diagonal = [](int k) {
        const double odd = K == Kind::a0 ? 0.0 : 1.0;
        const double m = 2.0 * k + odd;
        return m * m;
    };
    double p = diagonal(n - 1) - lambda;
    double dp_dlambda = -1.0;
    double dp_dq = 0.0;
    for (int k = n - 2; k >= 0; --k) {
        if (!(p > 0.0)) {
            return Pivot{.below = false, .smooth = false};
        }
        const bool doubled = K == Kind::a0 && k == 0;
        const double e2 = doubled ? q2 * 2.0 : q2;
        const double de2_dq = doubled ? q * 4.0 : q * 2.0;
        double d = diagonal(k);
        double dd_dq = 0.0;
        if (K == Kind::b1 && k == 0) {
            d = 1.0 - q;
            dd_dq = -1.0;
        }
        // One division a row; the three quotients by p share it.
        const double inverse = 1.0 / p;
        const double ratio = e2 * inverse;
        dp_dlambda = -1.0 + ratio * (dp_dlambda * inverse);
        dp_dq = (dd_dq - de2_dq * inverse) + ratio * (dp_dq * inverse);
        const double head = d - lambda;
        if (k == 0) {
            const double p0 = head - ratio;
            return Pivot{.below = p0 > 0.0, .smooth = true, .p0 = p0, .dp0_dlambda = dp_dlambda,
                         .dp0_dq = dp_dq, .scale = magnitude(head) + magnitude(ratio)};
        }
        p = head - ratio;
    }
    return Pivot{};  // not reached: kMathieuRows > 1
}

// One sample of a function whose root a bracketed Newton iteration seeks.
struct Sample {
    bool below = false;   // x lies on the bracket's lower side of the root
    bool smooth = false;  // value and slope are valid
    double value = 0.0;
    double slope = 0.0;
    double scale = 0.0;   // the size of x's neighbourhood: steps below it by 2^-40 end the search
};

// Newton's method kept inside [lo, hi], with lo below the root and hi not.
// Each sample narrows the bracket; a step that would leave it, or a sample
// without a valid slope, bisects instead. The search ends on the first
// Newton step shorter than 2^-40 of the sample's scale: convergence is
// quadratic, so that step lands within rounding of the root. Narrowing
// guarantees the end even where rounding noise hides the root's exact place:
// the bracket then shrinks to neighbouring doubles.
template <class F>
double bracketed_newton(F&& f, double lo, double hi, double x) {
    constexpr int kMaxSteps = 200;  // backstop; about 6 are typical, at most ~70 by halving
    for (int i = 0; i < kMaxSteps; ++i) {
        const Sample s = f(x);
        if (s.below) {
            lo = x;
        } else {
            hi = x;
        }
        double next = lo;
        if (s.smooth) {
            const double step = s.value / s.slope;
            if (magnitude(step) <= 0x1p-40 * s.scale) {
                // Converged. The step may round to nothing, and x is then an
                // end of the bracket, which must not send it halving; nor
                // may rounding carry the result out of the bracket.
                const double root = x - step;
                return root < lo ? lo : (root > hi ? hi : root);
            }
            next = x - step;
        }
        if (!(next > lo && next < hi)) {
            next = lo + (hi - lo) * 0.5;
            if (next == lo || next == hi) {
                return next;  // the bracket holds no double between its ends
            }
        }
        x = next;
    }
    return x;
}

}  // namespace rodvolt::exact::detail
