#include "monodromy.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace rodvolt::stability {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInversePi = std::numbers::inv_pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Matrix {
    double m11 = 1.0, m12 = 0.0, m21 = 0.0, m22 = 1.0;
};

// b * a: a first, then b.
Matrix after(const Matrix& b, const Matrix& a) {
    return Matrix{b.m11 * a.m11 + b.m12 * a.m21, b.m11 * a.m12 + b.m12 * a.m22,
                  b.m21 * a.m11 + b.m22 * a.m21, b.m21 * a.m12 + b.m22 * a.m22};
}

bool negative(double v) { return v < 0.0; }

// Whether a whole, non-negative number held in a double is odd. Every double
// from 2^53 on is even.
bool odd(double whole) {
    return whole < 0x1p53 && (static_cast<long long>(whole) & 1) != 0;
}

// ---- rectangular: exact segments ----------------------------------------

// One segment of the drive: x'' + k x = 0 over a length tau of xi, whose
// phase root tau = |k|^(1/2) tau the x and the y equation share (y sees -k).
// The trigonometric and the hyperbolic pair of the phase are computed for
// every segment before any matrix is multiplied: the library calls then
// follow each other with their arguments ready, and overlap, where a chain
// of segment after matrix after segment would wait on each in turn.
struct Segment {
    double k = 0.0;
    double root = 0.0;
    double inverse_root = 0.0;
    double tau = 0.0;
    double phase = 0.0;
    double cos = 1.0, sin = 0.0;    // of the phase, for the axis that sees k > 0
    double cosh = 1.0, sinh = 0.0;  // for the axis that sees k < 0
};

// cosh and sinh from e^phase - 1, which keeps sinh accurate for a small
// phase, where e - 1/e cancels.
void hyperbolic_of(double em1, Segment& s) {
    const double e = 1.0 + em1;
    const double inverse = 1.0 / e;
    s.cosh = (e + inverse) * 0.5;
    s.sinh = (em1 + em1 * inverse) * 0.5;
}

// The segment's matrix for an axis that sees the coefficient k (k or -k of
// the segment): cos/sin for k > 0, cosh/sinh for k < 0, a drift for k = 0.
// zeros counts the zeros of x in (0, tau] for the state x0 the segment
// starts from: whole half-turns of the phase hold one each, and the
// remainder holds one exactly when x changes sign over it, which the caller
// tells from the sign of x0 returned in x_end_sign_source.
Matrix segment(const Segment& s, double k, double x0, double& x_end_sign_source,
               double& zeros) {
    if (k > 0.0) {
        // A count, not an int: a large |a| or q turns the phase past any
        // integer type, and the exponent then still has its magnitude.
        const double half_turns = std::floor(s.phase * kInversePi);
        zeros += half_turns;
        x_end_sign_source = odd(half_turns) ? -x0 : x0;
        return Matrix{s.cos, s.sin * s.inverse_root, -(s.root * s.sin), s.cos};
    }
    x_end_sign_source = x0;
    if (k < 0.0) {
        return Matrix{s.cosh, s.sinh * s.inverse_root, s.root * s.sinh, s.cosh};
    }
    return Matrix{1.0, s.tau, 0.0, 1.0};
}

// The matrices of the x equation at (a, q) and of the y equation, which is
// the x equation at (-a, -q): each segment's coefficient k of x is -k of y,
// so the two share its square root, its reciprocal and its phase.
struct Pair {
    Monodromy x;
    Monodromy y;
};

Pair rectangular_pair(double a, double q, const Waveform& w, bool want_y) {
    const std::array<double, 3> fractions{w.t1, w.t2, w.t3};
    const std::array<double, 3> drive{1.0, 0.0, -1.0};
    std::array<Segment, 3> segments;
    std::size_t count = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(fractions[i] > 0.0)) {
            continue;
        }
        Segment& s = segments[count++];
        s.tau = kPi * fractions[i];
        s.k = a - (q + q) * drive[i];
        s.root = std::sqrt(std::fabs(s.k));
        s.inverse_root = s.root > 0.0 ? 1.0 / s.root : 0.0;  // k = 0 takes the drift
        s.phase = s.root * s.tau;
    }
    // x takes the trigonometric pair where k > 0 and the hyperbolic one where
    // k < 0; y the other way round. The calls come first and the arithmetic
    // on their results after, so that no call waits on a division.
    std::array<bool, 3> trigonometric{};
    std::array<bool, 3> hyperbolic{};
    std::array<double, 3> em1{};
    for (std::size_t i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        trigonometric[i] = s.k > 0.0 || (want_y && s.k < 0.0);
        hyperbolic[i] = s.k < 0.0 || (want_y && s.k > 0.0);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Segment& s = segments[i];
        if (trigonometric[i]) {
            s.cos = std::cos(s.phase);
            s.sin = std::sin(s.phase);
        }
        if (hyperbolic[i]) {
            em1[i] = std::expm1(s.phase);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (hyperbolic[i]) {
            hyperbolic_of(em1[i], segments[i]);
        }
    }
    Matrix tx;
    Matrix ty;
    double zx = 0.0;
    double zy = 0.0;
    // The solution starting from (1, 0): its x at each segment's start is
    // the first column of the product so far.
    for (std::size_t i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        double sign_source = tx.m11;
        tx = after(segment(s, s.k, tx.m11, sign_source, zx), tx);
        if (negative(sign_source) != negative(tx.m11)) {
            ++zx;
        }
        if (want_y) {
            sign_source = ty.m11;
            ty = after(segment(s, -s.k, ty.m11, sign_source, zy), ty);
            if (negative(sign_source) != negative(ty.m11)) {
                ++zy;
            }
        }
    }
    return Pair{Monodromy{.valid = true, .m11 = tx.m11, .m12 = tx.m12, .m21 = tx.m21,
                          .m22 = tx.m22, .zeros = zx},
                Monodromy{.valid = want_y, .m11 = ty.m11, .m12 = ty.m12, .m21 = ty.m21,
                          .m22 = ty.m22, .zeros = zy}};
}

Monodromy rectangular_monodromy(double a, double q, const Waveform& w) {
    return rectangular_pair(a, q, w, false).x;
}

// ---- sine: Taylor series over the half period ---------------------------

// Terms of each step's series. The steps keep omega h <= 1 and 2h <= 1
// (omega^2 = |a| + 2|q| bounds the coefficient, 2h the drive's phase), where
// the 20th term is below 1e-17 of the largest.
constexpr int kOrder = 20;
constexpr double kMaxPhaseStep = 1.0;

// 1 / ((n + 1)(n + 2)) for the recurrence, and 1 / j! for the drive's series.
constexpr std::array<double, kOrder> recurrence_divisors() {
    std::array<double, kOrder> d{};
    for (int n = 0; n < kOrder; ++n) {
        d[static_cast<std::size_t>(n)] = 1.0 / ((n + 1.0) * (n + 2.0));
    }
    return d;
}
constexpr std::array<double, kOrder> inverse_factorials() {
    std::array<double, kOrder> d{};
    double f = 1.0;
    for (int n = 0; n < kOrder; ++n) {
        d[static_cast<std::size_t>(n)] = 1.0 / f;
        f *= n + 1.0;
    }
    return d;
}
constexpr std::array<double, kOrder> kDivisors = recurrence_divisors();
constexpr std::array<double, kOrder> kInverseFactorials = inverse_factorials();

// The series of h^2 (a - 2q cos(2 xi0 + 2 h tau)) in tau for one step, less
// its constant term: (2h)^j / j! with -2q h^2 and the signs of cos and sin.
struct DriveSeries {
    std::array<double, kOrder> even{};  // multiplies cos 2 xi0
    std::array<double, kOrder> odd{};   // multiplies sin 2 xi0
};

DriveSeries drive_series(double q, double h) {
    DriveSeries d;
    const double scale = -(q + q) * (h * h);
    double power = 1.0;
    for (int j = 0; j < kOrder; ++j) {
        const auto u = static_cast<std::size_t>(j);
        const double term = scale * (power * kInverseFactorials[u]);
        switch (j % 4) {
            case 0: d.even[u] = term; break;
            case 1: d.odd[u] = -term; break;
            case 2: d.even[u] = -term; break;
            default: d.odd[u] = term; break;
        }
        power *= 2.0 * h;
    }
    return d;
}

// One step of length h from the drive phase (c, s) = (cos 2 xi0, sin 2 xi0)
// of x'' = -(a - 2q cos 2 xi) x, in the scaled time tau = (xi - xi0) / h:
// X'' = -K(tau) X. Returns the step's matrix of (x, x').
Matrix sine_step(double a, double h, const DriveSeries& d, double c, double s) {
    std::array<double, kOrder> K;
    for (int j = 0; j < kOrder; ++j) {
        const auto u = static_cast<std::size_t>(j);
        K[u] = d.even[u] * c + d.odd[u] * s;
    }
    K[0] += (h * h) * a;
    // Two solutions from (1, 0) and (0, 1) in scaled time; two sums each, so
    // that the additions need not wait for each other.
    std::array<double, kOrder + 2> u;
    std::array<double, kOrder + 2> v;
    u[0] = 1.0;
    u[1] = 0.0;
    v[0] = 0.0;
    v[1] = 1.0;
    for (int n = 0; n < kOrder; ++n) {
        double su0 = 0.0, su1 = 0.0, sv0 = 0.0, sv1 = 0.0;
        int j = 0;
        for (; j + 1 <= n; j += 2) {
            const auto i0 = static_cast<std::size_t>(j);
            const auto r0 = static_cast<std::size_t>(n - j);
            su0 += K[i0] * u[r0];
            sv0 += K[i0] * v[r0];
            su1 += K[i0 + 1] * u[r0 - 1];
            sv1 += K[i0 + 1] * v[r0 - 1];
        }
        if (j == n) {
            const auto i0 = static_cast<std::size_t>(j);
            su0 += K[i0] * u[0];
            sv0 += K[i0] * v[0];
        }
        const double dv = kDivisors[static_cast<std::size_t>(n)];
        u[static_cast<std::size_t>(n + 2)] = -(su0 + su1) * dv;
        v[static_cast<std::size_t>(n + 2)] = -(sv0 + sv1) * dv;
    }
    // Sum the smallest terms first.
    double ux = 0.0, udx = 0.0, vx = 0.0, vdx = 0.0;
    for (int n = kOrder + 1; n >= 0; --n) {
        const auto i = static_cast<std::size_t>(n);
        ux += u[i];
        vx += v[i];
        udx += n * u[i];
        vdx += n * v[i];
    }
    // Back from scaled time: x' = X' / h, and v started from x' = 1 / h.
    return Matrix{ux, vx * h, udx / h, vdx};
}

Monodromy sine_monodromy(double a, double q) {
    const double omega = std::sqrt(std::fabs(a) + 2.0 * std::fabs(q));
    const double wanted = std::ceil(kPi * 0.5 * omega / kMaxPhaseStep);
    if (!(wanted <= kMaxSineSteps)) {
        return Monodromy{};
    }
    const int steps = wanted < kMinSineSteps ? kMinSineSteps : static_cast<int>(wanted);
    const double h = kPi * 0.5 / steps;
    const DriveSeries drive = drive_series(q, h);
    // The drive's phase 2 xi at each step by rotation through 2h: a few
    // roundings over at most kMaxSineSteps steps.
    const double c_step = std::cos(2.0 * h);
    const double s_step = std::sin(2.0 * h);
    double c = 1.0;
    double s = 0.0;
    // The first row of the fundamental matrix at every step: the x of both
    // solutions, for counting zeros.
    std::array<double, kMaxSineSteps + 1> x1;
    std::array<double, kMaxSineSteps + 1> x2;
    Matrix p;
    x1[0] = 1.0;
    x2[0] = 0.0;
    for (int i = 0; i < steps; ++i) {
        p = after(sine_step(a, h, drive, c, s), p);
        const double c_next = c * c_step - s * s_step;
        s = s * c_step + c * s_step;
        c = c_next;
        x1[static_cast<std::size_t>(i + 1)] = p.m11;
        x2[static_cast<std::size_t>(i + 1)] = p.m12;
    }
    // w is even about 0 and about pi/2, so the second half is the first run
    // backwards: with S = diag(1, -1), M = S P^-1 S P for the half-period P.
    const double d = p.m11 * p.m22 + p.m12 * p.m21;
    Monodromy m{.valid = true,
                .m11 = d,
                .m12 = 2.0 * (p.m12 * p.m22),
                .m21 = 2.0 * (p.m21 * p.m11),
                .m22 = d};
    // The solution from (1, 0) over the first half is P(xi) e1; over the
    // second half it is S P(pi - xi) c with c = P^-1 S P e1 = (d, -2 p11 p21),
    // whose x is c1 x1 + c2 x2 at the mirrored steps.
    const double c1 = d;
    const double c2 = -2.0 * (p.m11 * p.m21);
    int zeros = 0;
    for (int i = 0; i < steps; ++i) {
        const auto j = static_cast<std::size_t>(i);
        if (negative(x1[j]) != negative(x1[j + 1])) {
            ++zeros;
        }
        const double back0 = c1 * x1[j] + c2 * x2[j];
        const double back1 = c1 * x1[j + 1] + c2 * x2[j + 1];
        if (negative(back0) != negative(back1)) {
            ++zeros;
        }
    }
    m.zeros = zeros;
    return m;
}

}  // namespace

bool waveform_valid(const Waveform& w) {
    if (w.shape == Shape::sine) {
        return true;
    }
    const auto usable = [](double t) { return std::isfinite(t) && t >= 0.0; };
    if (!(usable(w.t1) && usable(w.t2) && usable(w.t3))) {
        return false;
    }
    return std::fabs((w.t1 + w.t2 + w.t3) - 1.0) <= kFractionSumTolerance;
}

double origin_slope(const Waveform& w) {
    return w.shape == Shape::sine ? 0.0 : 2.0 * (w.t1 - w.t3);
}

Monodromy monodromy(double a, double q, const Waveform& w) {
    if (!(std::isfinite(a) && std::isfinite(q)) || !waveform_valid(w)) {
        return Monodromy{};
    }
    return w.shape == Shape::sine ? sine_monodromy(a, q) : rectangular_monodromy(a, q, w);
}

double half_trace_x(double a, double q, const Waveform& w) {
    const Monodromy m = monodromy(a, q, w);
    return m.valid ? (m.m11 + m.m22) * 0.5 : kNaN;
}

double half_trace_y(double a, double q, const Waveform& w) { return half_trace_x(-a, -q, w); }

// In the k-th band the exponent's sine, sin(pi beta), has the sign (-1)^k,
// and so has m12 (the stable matrices of one trace form two classes under
// conjugation, told apart by the sign of m12). The solution from (1, 0) has
// k or k + 1 zeros a period; the sign of m12 says which.
double exponent(const Monodromy& m) {
    if (!m.valid) {
        return kNaN;
    }
    const double d = (m.m11 + m.m22) * 0.5;
    if (!(d >= -1.0 && d <= 1.0)) {
        return kNaN;
    }
    const double base = std::acos(d) / kPi;
    const bool even_zeros = !odd(m.zeros);
    const bool sine_positive = !(m.m12 < 0.0);
    double band = sine_positive == even_zeros ? m.zeros : m.zeros - 1.0;
    if (band < 0.0) {
        band = 0.0;
    }
    return odd(band) ? (band + 1.0) - base : band + base;
}

Beta beta(double a, double q, const Waveform& w) {
    if (w.shape == Shape::rectangular && std::isfinite(a) && std::isfinite(q) &&
        waveform_valid(w)) {
        const Pair p = rectangular_pair(a, q, w, true);
        return Beta{exponent(p.x), exponent(p.y)};
    }
    return Beta{exponent(monodromy(a, q, w)), exponent(monodromy(-a, -q, w))};
}

}  // namespace rodvolt::stability

namespace rodvolt::stability {

double secular_frequency_hz(double beta, double rf_frequency_hz) {
    const double period = std::fmod(beta, 2.0);  // exact
    const double first_band = period > 1.0 ? 2.0 - period : period;
    return first_band * rf_frequency_hz * 0.5;
}

}  // namespace rodvolt::stability
