// The path for real filters: rods with higher multipoles, fringe fields at
// the rods' ends, a delayed-DC prefilter. The ideal model's transfer
// matrices no longer apply, so each ion is integrated; see real_filter.hpp.
#include "real_filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
// The lanes' steps have an AVX2 kernel on 64-bit x86 processors. Not on
// 32-bit ones, whose scalar code may keep x87's extended precision, so that
// the kernel's doubles would no longer be the bits of an ion flown alone.
#define RODVOLT_WIDE_LANES 1
#endif

namespace rodvolt::transmission::detail {

namespace {

// Dormand and Prince's eighth-order Runge-Kutta method, the solution of
// DOP853 (Hairer, Norsett and Wanner, "Solving Ordinary Differential
// Equations I", 2nd ed., Springer 1993, section II.10; coefficients as in
// Hairer's dop853.f, to 30 digits), used here with a fixed step.
constexpr int kStages = 12;
// The nodes c_i of the 12 stages.
constexpr double kNode[kStages] = {0.0, 0.526001519587677318785587544488e-01, 0.789002279381515978178381316732e-01, 0.118350341907227396726757197510, 0.281649658092772603273242802490, 0.333333333333333333333333333333, 0.25, 0.307692307692307692307692307692, 0.651282051282051282051282051282, 0.6, 0.857142857142857142857142857142, 1.0};
// The coupling a_ij (row i: stage i from stages 0..i-1).
constexpr double kCoupling[kStages][kStages] = {
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {5.26001519587677318785587544488e-2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {1.97250569845378994544595329183e-2, 5.91751709536136983633785987549e-2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {2.95875854768068491816892993775e-2, 0.0, 8.87627564304205475450678981324e-2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {2.41365134159266685502369798665e-1, 0.0, -8.84549479328286085344864962717e-1, 9.24834003261792003115737966543e-1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {3.7037037037037037037037037037e-2, 0.0, 0.0, 1.70828608729473871279604482173e-1, 1.25467687566822425016691814123e-1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {3.7109375e-2, 0.0, 0.0, 1.70252211019544039314978060272e-1, 6.02165389804559606850219397283e-2, -1.7578125e-2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {3.70920001185047927108779319836e-2, 0.0, 0.0, 1.70383925712239993810214054705e-1, 1.07262030446373284651809199168e-1, -1.53194377486244017527936158236e-2, 8.27378916381402288758473766002e-3, 0.0, 0.0, 0.0, 0.0, 0.0},
    {6.24110958716075717114429577812e-1, 0.0, 0.0, -3.36089262944694129406857109825, -8.68219346841726006818189891453e-1, 2.75920996994467083049415600797e1, 2.01540675504778934086186788979e1, -4.34898841810699588477366255144e1, 0.0, 0.0, 0.0, 0.0},
    {4.77662536438264365890433908527e-1, 0.0, 0.0, -2.48811461997166764192642586468, -5.90290826836842996371446475743e-1, 2.12300514481811942347288949897e1, 1.52792336328824235832596922938e1, -3.32882109689848629194453265587e1, -2.03312017085086261358222928593e-2, 0.0, 0.0, 0.0},
    {-9.3714243008598732571704021658e-1, 0.0, 0.0, 5.18637242884406370830023853209, 1.09143734899672957818500254654, -8.14978701074692612513997267357, -1.85200656599969598641566180701e1, 2.27394870993505042818970056734e1, 2.49360555267965238987089396762, -3.0467644718982195003823669022, 0.0, 0.0},
    {2.27331014751653820792359768449, 0.0, 0.0, -1.05344954667372501984066689879e1, -2.00087205822486249909675718444, -1.79589318631187989172765950534e1, 2.79488845294199600508499808837e1, -2.85899827713502369474065508674, -8.87285693353062954433549289258, 1.23605671757943030647266201528e1, 6.43392746015763530355970484046e-1, 0.0},
};
// The weights b_i of the eighth-order solution.
constexpr double kWeight[kStages] = {5.42937341165687622380535766363e-2, 0.0, 0.0, 0.0, 0.0, 4.45031289275240888144113950566, 1.89151789931450038304281599044, -5.8012039600105847814672114227, 3.1116436695781989440891606237e-1, -1.52160949662516078556178806805e-1, 2.01365400804030348374776537501e-1, 4.47106157277725905176885569043e-2};

// The most terms of dP/dw's series: its power k comes from order k + 1.
constexpr std::size_t kMaxTerms = kMaxMultipoleOrder;

// Where the fringe factor is 1 to double precision: exp(-40) < 2^-53 / 2^4.
constexpr double kFringeExponentOfOne = 40.0;

// 1 - exp(-alpha s - beta s^2) for s > 0, else 0; exactly 1 from s_full on.
double fringe_factor(double s, double alpha, double beta, double s_full) {
    if (s <= 0.0) {
        return 0.0;
    }
    if (s >= s_full) {
        return 1.0;
    }
    return 1.0 - std::exp(-alpha * s - beta * s * s);
}

}  // namespace

struct RealPoint::Ion {
    double xi0 = 0.0;    // entry, in xi of period 0
    double kappa = 0.0;  // d(z / r0) / dxi
    double s_pre = 0.0, s_total = 0.0;
    bool fringe = false, exit = false;
    double alpha = 0.0, beta = 0.0, s_full = 0.0;
    double s_body_lo = 0.0, s_body_hi = 0.0;  // where f_dc = f_rf = 1 exactly

    double s_at(double xi_abs) const { return kappa * (xi_abs - xi0); }
    double shape(double s) const {
        return fringe ? fringe_factor(s, alpha, beta, s_full) : (s < 0.0 ? 0.0 : 1.0);
    }
    // f_rf and f_dc at s; dc_on says on which side of the DC's start a
    // step lies, so that a step ending there sees no DC yet.
    void factors(double s, bool dc_on, double& f_rf, double& f_dc) const {
        const double out = exit ? shape(s_total - s) : 1.0;
        f_rf = shape(s) * out;
        // Without a prefilter both factors are one function of s: its
        // exponential once.
        f_dc = !dc_on ? 0.0 : s_pre == 0.0 ? f_rf : shape(std::max(0.0, s - s_pre)) * out;
    }
    bool in_body(double s0, double s1) const { return s0 >= s_body_lo && s1 <= s_body_hi; }
    // The stretches where a fringe factor changes: the entrance's, the DC's
    // after a prefilter, the exit's, as [lo, hi) in s; hi == lo for none.
    struct Ramp {
        double lo, hi;
    };
    std::array<Ramp, 3> ramps() const {
        return {Ramp{0.0, fringe ? s_full : 0.0},
                Ramp{s_pre, fringe && s_pre > 0.0 ? s_pre + s_full : s_pre},
                Ramp{s_total - s_full, exit ? s_total : s_total - s_full}};
    }
    // Whether s lies in a ramp.
    bool in_ramp(double s) const {
        for (const Ramp& r : ramps()) {
            // (A step cut at a ramp's start lands there up to rounding.)
            if (r.lo - 1e-12 * (1.0 + std::fabs(r.lo)) <= s && s < r.hi) {
                return true;
            }
        }
        return false;
    }
    // The start of the first ramp strictly inside (s0, s1), or s1.
    double next_ramp(double s0, double s1) const {
        double first = s1;
        for (const Ramp& r : ramps()) {
            if (r.hi > r.lo && s0 < r.lo && r.lo < first) {
                first = r.lo;
            }
        }
        return first;
    }
};

RealPoint::Node RealPoint::node_at(double xi) const {
    int j = kSteps;
    double offset = 0.0;
    if (xi < kPi) {
        split_phase(xi, j, offset);
    }
    AxisPeriod::Fundamental fx, fy;
    w_.at(j, offset, fx, fy);
    return Node{fx.u1, fx.u2, fy.u1, fy.u2, std::cos(2.0 * xi), fx.d1, fx.d2, fy.d1, fy.d2};
}

void RealPoint::prepare(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                        Observer observer) {
    filter_ = &filter;
    observer_ = observer;
    mass_kg_ = mass_kg;
    const MathieuParameters p = mathieu(mass_kg, voltages, filter);
    half_a_ = p.a / 2.0;
    q_ = p.q;
    r0_ = filter.r0_m;
    inverse_r0_ = 1.0 / r0_;
    omega_ = kTwoPi * filter.rf_frequency_hz;
    const std::vector<double>& a = filter.multipole_a;
    const std::vector<double>& b = filter.multipole_b;
    // A set without A_2 is refused by the requests, so A_2 is read alike
    // everywhere (1 for hyperbolic rods).
    a2_ = filter.quadrupole_strength();
    w_.x.integrate(a2_ * p.a, a2_ * p.q);
    w_.y.integrate(-a2_ * p.a, -a2_ * p.q);
    // dP/dw = sum_n n C_n w^(n-1), C_n = A_n - i B_n, without A_2 (the
    // reference quadrupole's).
    const std::size_t order = std::max(a.size(), b.size());
    dr_.assign(order == 0 ? 0 : order - 1, 0.0);
    di_.assign(dr_.size(), 0.0);
    nonlinear_ = false;
    for (std::size_t n = 1; n < order; ++n) {
        const double an = (n < a.size() && n != 2) ? a[n] : 0.0;
        const double bn = n < b.size() ? b[n] : 0.0;
        dr_[n - 1] = static_cast<double>(n) * an;
        di_[n - 1] = -static_cast<double>(n) * bn;
        nonlinear_ = nonlinear_ || an != 0.0 || bn != 0.0;
    }
    // dP/dw = w^k0 P(w^d) over the non-zero terms: rods of four-fold
    // symmetry have only n = 2 mod 4, and the stride spares the zeros.
    std::vector<std::size_t> powers;
    for (std::size_t k = 0; k < dr_.size(); ++k) {
        if (dr_[k] != 0.0 || di_[k] != 0.0) {
            powers.push_back(k);
        }
    }
    lowest_ = powers.empty() ? 0 : powers.front();
    stride_ = 0;
    for (const std::size_t k : powers) {
        stride_ = std::gcd(stride_, k - lowest_);
    }
    if (!powers.empty() && powers.back() + 1 > kMaxMultipoleOrder) {
        throw std::invalid_argument("the simulator takes multipoles up to order " +
                                    std::to_string(kMaxMultipoleOrder));
    }
    pr_.clear();
    pi_.clear();
    if (!powers.empty()) {
        const std::size_t step = stride_ == 0 ? 1 : stride_;
        for (std::size_t k = lowest_; k <= powers.back(); k += step) {
            pr_.push_back(dr_[k]);
            pi_.push_back(di_[k]);
        }
    }
    // The nodes of every full step of a period.
    nodes_.resize(static_cast<std::size_t>(kRealStepsPerPeriod) * kStages);
    for (int k = 0; k < kRealStepsPerPeriod; ++k) {
        const double lo = real_step_start(k), hi = real_step_start(k + 1);
        for (int i = 0; i < kStages; ++i) {
            const double xi = i == 0 ? lo : i == kStages - 1 ? hi : lo + kNode[i] * (hi - lo);
            nodes_[static_cast<std::size_t>(k * kStages + i)] = node_at(xi);
        }
    }
}

namespace {

// w^k by binary powering.
inline void complex_power(double wr, double wi, std::size_t k, double& out_r, double& out_i) {
    double rr = 1.0, ri = 0.0;
    while (k > 0) {
        if ((k & 1U) != 0) {
            const double t = rr * wr - ri * wi;
            ri = rr * wi + ri * wr;
            rr = t;
        }
        k >>= 1U;
        if (k > 0) {
            const double t = wr * wr - wi * wi;
            wi = 2.0 * wr * wi;
            wr = t;
        }
    }
    out_r = rr;
    out_i = ri;
}

// One level of Estrin's scheme: the n terms t_k become the pairs
// t_2k + t_2k+1 v (an odd last term carried); returns how many are left.
inline std::size_t estrin_level(double* tr, double* ti, std::size_t n, double vr, double vi) {
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k < half; ++k) {
        const double ar = tr[2 * k + 1], ai = ti[2 * k + 1];
        tr[k] = tr[2 * k] + (ar * vr - ai * vi);
        ti[k] = ti[2 * k] + (ar * vi + ai * vr);
    }
    if (n % 2 != 0) {
        tr[half] = tr[n - 1];
        ti[half] = ti[n - 1];
    }
    return half + n % 2;
}

// The levels of Estrin's scheme from N terms down to one, N a constant so
// that every level unrolls.
template <std::size_t N>
inline void estrin_levels(double* tr, double* ti, double vr, double vi) {
    if constexpr (N > 1) {
        estrin_level(tr, ti, N, vr, vi);
        estrin_levels<N / 2 + N % 2>(tr, ti, vr * vr - vi * vi, 2.0 * vr * vi);
    }
}

// Estrin's scheme on N terms; N = 0 takes the count at run time (n, up to
// kMaxTerms). Both do the same operations in the same order.
template <std::size_t N>
inline void estrin(const double* cr, const double* ci, std::size_t n, double vr, double vi,
                   double& pr, double& pi) {
    constexpr std::size_t kSize = N == 0 ? kMaxTerms : N;
    double tr[kSize], ti[kSize];
    for (std::size_t k = 0; k < (N == 0 ? n : N); ++k) {
        tr[k] = cr[k];
        ti[k] = ci[k];
    }
    if constexpr (N != 0) {
        estrin_levels<N>(tr, ti, vr, vi);
    } else {
        while (n > 1) {
            n = estrin_level(tr, ti, n, vr, vi);
            const double sr = vr * vr - vi * vi;
            vi = 2.0 * vr * vi;
            vr = sr;
        }
    }
    pr = tr[0];
    pi = ti[0];
}

}  // namespace

double RealPoint::multipole_force(double x, double y, double& fy) const {
    // dP/dw at w = (x + i y) / r0: w^k0 times the series P in u = w^d, by
    // Horner's scheme for a few terms and Estrin's for more.
    const double wr = x * inverse_r0_, wi = y * inverse_r0_;
    double ur = 0.0, ui = 0.0;
    if (stride_ == 4) {
        // Four-fold rods, the common case: w^4 by two squarings.
        const double sr = wr * wr - wi * wi, si = 2.0 * wr * wi;
        ur = sr * sr - si * si;
        ui = 2.0 * sr * si;
    } else {
        complex_power(wr, wi, stride_, ur, ui);
    }
    double pr = 0.0, pi = 0.0;
    const std::size_t terms = pr_.size();
    if (terms <= 4) {
        // Horner's scheme: four-fold sets have three or four terms.
        pr = pr_.back();
        pi = pi_.back();
        for (std::size_t k = terms - 1; k-- > 0;) {
            const double nr = pr * ur - pi * ui + pr_[k];
            const double ni = pr * ui + pi * ur + pi_[k];
            pr = nr;
            pi = ni;
        }
    } else {
        // Estrin's scheme for the long series of an assembled set (every
        // order present): pairs c_2i + c_2i+1 u, then u^2, level by level.
        // The products of a level are independent, so its chain of
        // dependent operations is about log2(terms) long, not terms long,
        // and a step's stages wait on that chain. Orders to 16, the
        // field's usual 14 among them, have their own unrolled code.
        const double* cr = pr_.data();
        const double* ci = pi_.data();
        switch (terms) {
            case 5: estrin<5>(cr, ci, terms, ur, ui, pr, pi); break;
            case 6: estrin<6>(cr, ci, terms, ur, ui, pr, pi); break;
            case 7: estrin<7>(cr, ci, terms, ur, ui, pr, pi); break;
            case 8: estrin<8>(cr, ci, terms, ur, ui, pr, pi); break;
            case 9: estrin<9>(cr, ci, terms, ur, ui, pr, pi); break;
            case 10: estrin<10>(cr, ci, terms, ur, ui, pr, pi); break;
            case 11: estrin<11>(cr, ci, terms, ur, ui, pr, pi); break;
            case 12: estrin<12>(cr, ci, terms, ur, ui, pr, pi); break;
            case 13: estrin<13>(cr, ci, terms, ur, ui, pr, pi); break;
            case 14: estrin<14>(cr, ci, terms, ur, ui, pr, pi); break;
            case 15: estrin<15>(cr, ci, terms, ur, ui, pr, pi); break;
            case 16: estrin<16>(cr, ci, terms, ur, ui, pr, pi); break;
            default: estrin<0>(cr, ci, terms, ur, ui, pr, pi); break;
        }
    }
    double lr = 1.0, li = 0.0;
    if (lowest_ == stride_ + 1) {
        // Four-fold rods: w^5 P(w^4), and w^5 = w^4 w.
        lr = ur * wr - ui * wi;
        li = ur * wi + ui * wr;
    } else {
        complex_power(wr, wi, lowest_, lr, li);
    }
    const double fr = pr * lr - pi * li;
    // dP/dX = Re dP/dw, dP/dY = -Im dP/dw.
    fy = -(pr * li + pi * lr);
    return fr;
}

void RealPoint::derivative(const Ion& ion, double xi_abs, Region region, const Node& n,
                           const double* c, double* dc) const {
    const double x = n.ux1 * c[0] + n.ux2 * c[1];
    const double y = n.uy1 * c[2] + n.uy2 * c[3];
    // The drive of the reference quadrupole, and the field's: the same in
    // the body, where f_dc = f_rf = 1 and only the higher multipoles act.
    const double s_ref = half_a_ - q_ * n.cos2;
    double s_field = s_ref;
    if (region != Region::body) {
        double f_rf = 1.0, f_dc = 1.0;
        ion.factors(ion.s_at(xi_abs), region == Region::dc_on, f_rf, f_dc);
        s_field = half_a_ * f_dc - q_ * n.cos2 * f_rf;
    }
    double dx = 0.0, dy = 0.0;
    if (nonlinear_) {
        double ny = 0.0;
        const double nx = multipole_force(x, y, ny);
        dx = -r0_ * s_field * nx;
        dy = -r0_ * s_field * ny;
    }
    if (region != Region::body) {
        const double d = 2.0 * a2_ * (s_field - s_ref);
        dx -= d * x;
        dy += d * y;
    }
    dc[0] = -n.ux2 * dx;
    dc[1] = n.ux1 * dx;
    dc[2] = -n.uy2 * dy;
    dc[3] = n.uy1 * dy;
}

namespace {

// Two doubles in one register: GCC's and Clang's vector extension, whose
// operations are the processor's packed ones, each lane's the same IEEE
// operation as on a scalar (no fused multiply-add under -ffp-contract=off).
typedef double Twin __attribute__((vector_size(16)));

}  // namespace

template <std::size_t L>
__attribute__((always_inline)) inline void RealPoint::multipole_force_lanes(const double (&x)[L], const double (&y)[L], double (&fx)[L],
                                      double (&fy)[L]) const {
    if (L % 2 != 0 || stride_ != 4 || lowest_ != stride_ + 1 || pr_.size() > 4) {
        // Sets other than four-fold rods' short series: lane by lane.
        for (std::size_t l = 0; l < L; ++l) {
            fx[l] = multipole_force(x[l], y[l], fy[l]);
        }
        return;
    }
    // multipole_force's four-fold branch and Horner's scheme, in its
    // operations and order, two lanes to a register.
    const std::size_t terms = pr_.size();
    const Twin two = {2.0, 2.0};
    for (std::size_t l = 0; l + 1 < L; l += 2) {
        const Twin inv = {inverse_r0_, inverse_r0_};
        const Twin wr = Twin{x[l], x[l + 1]} * inv;
        const Twin wi = Twin{y[l], y[l + 1]} * inv;
        const Twin sr = wr * wr - wi * wi, si = two * wr * wi;
        const Twin ur = sr * sr - si * si;
        const Twin ui = two * sr * si;
        Twin pr = {pr_.back(), pr_.back()};
        Twin pi = {pi_.back(), pi_.back()};
        const auto horner = [&](std::size_t count) {
            for (std::size_t k = count - 1; k-- > 0;) {
                const Twin cr = {pr_[k], pr_[k]}, ci = {pi_[k], pi_[k]};
                const Twin nr = pr * ur - pi * ui + cr;
                const Twin ni = pr * ui + pi * ur + ci;
                pr = nr;
                pi = ni;
            }
        };
        // Round rods' usual count as a constant, so that the loop unrolls.
        if (terms == 3) {
            horner(3);
        } else {
            horner(terms);
        }
        const Twin lr = ur * wr - ui * wi;
        const Twin li = ur * wi + ui * wr;
        const Twin rx = pr * lr - pi * li;
        const Twin ry = -(pr * li + pi * lr);
        fx[l] = rx[0];
        fx[l + 1] = rx[1];
        fy[l] = ry[0];
        fy[l + 1] = ry[1];
    }
}

template <std::size_t L>
__attribute__((always_inline)) inline void RealPoint::derivative_lanes(const Lanes<L>& p, const double (&xi_abs)[L], int stage,
                                 const double* const (&c)[L], double* const (&dc)[L]) const {
    double x[L], y[L], s_ref[L], s_field[L];
    for (std::size_t l = 0; l < L; ++l) {
        const Node& n = p.nodes[l][stage];
        x[l] = n.ux1 * c[l][0] + n.ux2 * c[l][1];
        y[l] = n.uy1 * c[l][2] + n.uy2 * c[l][3];
        s_ref[l] = half_a_ - q_ * n.cos2;
        s_field[l] = s_ref[l];
    }
    if (!p.body) {
        for (std::size_t l = 0; l < L; ++l) {
            if (p.region[l] != Region::body) {
                double f_rf = 1.0, f_dc = 1.0;
                p.ion[l]->factors(p.ion[l]->s_at(xi_abs[l]), p.region[l] == Region::dc_on, f_rf,
                                  f_dc);
                s_field[l] = half_a_ * f_dc - q_ * p.nodes[l][stage].cos2 * f_rf;
            }
        }
    }
    double dx[L] = {}, dy[L] = {};
    if (nonlinear_) {
        double nx[L], ny[L];
        multipole_force_lanes<L>(x, y, nx, ny);
        for (std::size_t l = 0; l < L; ++l) {
            dx[l] = -r0_ * s_field[l] * nx[l];
            dy[l] = -r0_ * s_field[l] * ny[l];
        }
    }
    if (!p.body) {
        for (std::size_t l = 0; l < L; ++l) {
            if (p.region[l] != Region::body) {
                const double d = 2.0 * a2_ * (s_field[l] - s_ref[l]);
                dx[l] -= d * x[l];
                dy[l] += d * y[l];
            }
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        const Node& n = p.nodes[l][stage];
        dc[l][0] = -n.ux2 * dx[l];
        dc[l][1] = n.ux1 * dx[l];
        dc[l][2] = -n.uy2 * dy[l];
        dc[l][3] = n.uy1 * dy[l];
    }
}

namespace {

// The stages' sums c + h sum_j a_ij k_j, over the non-zero a_ij only: the
// tableau is a constant, so the loops unroll and the zeros drop out.
template <int I, int J>
inline void add_coupled(const double (&k)[kStages][4], double (&sum)[4]) {
    if constexpr (J < I) {
        if constexpr (kCoupling[I][J] != 0.0) {
            for (int m = 0; m < 4; ++m) {
                sum[m] += kCoupling[I][J] * k[J][m];
            }
        }
        add_coupled<I, J + 1>(k, sum);
    }
}

template <int J>
inline void add_weighted(const double (&k)[kStages][4], double (&sum)[4]) {
    if constexpr (J < kStages) {
        if constexpr (kWeight[J] != 0.0) {
            for (int m = 0; m < 4; ++m) {
                sum[m] += kWeight[J] * k[J][m];
            }
        }
        add_weighted<J + 1>(k, sum);
    }
}

}  // namespace

template <int I>
void RealPoint::stages(const Ion& ion, double xi_abs, double length, Region region,
                       const Node* nodes, const double* c, double (&k)[kStages][4]) const {
    if constexpr (I < kStages) {
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        add_coupled<I, 0>(k, sum);
        double trial[4];
        for (int m = 0; m < 4; ++m) {
            trial[m] = c[m] + length * sum[m];
        }
        derivative(ion, xi_abs + kNode[I] * length, region, nodes[I], trial, k[I]);
        stages<I + 1>(ion, xi_abs, length, region, nodes, c, k);
    }
}

void RealPoint::step(const Ion& ion, double xi_abs, double length, Region region, const Node* nodes,
                     double* c, const double* dc_start, double* dc_end) const {
    double k[kStages][4];
    for (int m = 0; m < 4; ++m) {
        k[0][m] = dc_start[m];
    }
    stages<1>(ion, xi_abs, length, region, nodes, c, k);
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    add_weighted<0>(k, sum);
    for (int m = 0; m < 4; ++m) {
        c[m] += length * sum[m];
    }
    derivative(ion, xi_abs + length, region, nodes[kStages - 1], c, dc_end);
}

// The stages of L lanes' steps; stage I of each lane from stages 0..I-1.
template <int I, std::size_t L>
void RealPoint::stages_lanes(const Lanes<L>& p, const double* const (&c)[L],
                             double (&k)[L][kStages][4]) const {
    if constexpr (I < kStages) {
        double trial[L][4];
        double xi[L];
        for (std::size_t l = 0; l < L; ++l) {
            double sum[4] = {0.0, 0.0, 0.0, 0.0};
            add_coupled<I, 0>(k[l], sum);
            for (int m = 0; m < 4; ++m) {
                trial[l][m] = c[l][m] + p.length[l] * sum[m];
            }
            xi[l] = p.xi_abs[l] + kNode[I] * p.length[l];
        }
        const double* in[L];
        double* out[L];
        for (std::size_t l = 0; l < L; ++l) {
            in[l] = trial[l];
            out[l] = k[l][I];
        }
        derivative_lanes<L>(p, xi, I, in, out);
        stages_lanes<I + 1, L>(p, c, k);
    }
}

template <std::size_t L>
void RealPoint::step_lanes(const Lanes<L>& p, double* const (&c)[L],
                           const double* const (&dc_start)[L], double* const (&dc_end)[L]) const {
    double k[L][kStages][4];
    for (std::size_t l = 0; l < L; ++l) {
        for (int m = 0; m < 4; ++m) {
            k[l][0][m] = dc_start[l][m];
        }
    }
    const double* cc[L];
    for (std::size_t l = 0; l < L; ++l) {
        cc[l] = c[l];
    }
    stages_lanes<1, L>(p, cc, k);
    double xi[L];
    for (std::size_t l = 0; l < L; ++l) {
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        add_weighted<0>(k[l], sum);
        for (int m = 0; m < 4; ++m) {
            c[l][m] += p.length[l] * sum[m];
        }
        xi[l] = p.xi_abs[l] + p.length[l];
    }
    derivative_lanes<L>(p, xi, kStages - 1, cc, dc_end);
}

#ifdef RODVOLT_WIDE_LANES

// The lanes' steps in AVX2's registers, four lanes to one: step_lanes()
// with its arrays turned on their side, each quantity of four lanes one
// register, so that every operation of a stage is one packed instruction for
// four ions instead of one for two. The operations and their order are each
// lane's own, as in step(): AVX2's packed add, multiply and blend are the
// same IEEE operations lane by lane, and without FMA (the project's flags
// allow none) nothing is fused. Only the functions marked for AVX2 use it;
// fly_all calls them where the processor has it.
#define RODVOLT_AVX2 __attribute__((target("avx2")))
#define RODVOLT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct RealPoint::Wide {
    using Quad = __m256d;

    // derivative() loads a lane's four solutions at once, from ux1 on.
    static_assert(offsetof(Node, ux2) == offsetof(Node, ux1) + sizeof(double) &&
                      offsetof(Node, uy1) == offsetof(Node, ux1) + 2 * sizeof(double) &&
                      offsetof(Node, uy2) == offsetof(Node, ux1) + 3 * sizeof(double),
                  "Node's four solutions must lie side by side");

    // Four rows of four doubles, transposed: out[m] holds element m of each
    // row.
    RODVOLT_AVX2_INLINE static void transpose_in(const double* r0, const double* r1,
                                                 const double* r2, const double* r3,
                                                 Quad (&out)[4]) {
        const Quad a = _mm256_loadu_pd(r0), b = _mm256_loadu_pd(r1);
        const Quad c = _mm256_loadu_pd(r2), d = _mm256_loadu_pd(r3);
        const Quad ab_lo = _mm256_unpacklo_pd(a, b), ab_hi = _mm256_unpackhi_pd(a, b);
        const Quad cd_lo = _mm256_unpacklo_pd(c, d), cd_hi = _mm256_unpackhi_pd(c, d);
        out[0] = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20);
        out[1] = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20);
        out[2] = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31);
        out[3] = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31);
    }
    RODVOLT_AVX2_INLINE static void transpose_out(const Quad (&in)[4], double* r0, double* r1,
                                                  double* r2, double* r3) {
        const Quad lo01 = _mm256_unpacklo_pd(in[0], in[1]), hi01 = _mm256_unpackhi_pd(in[0], in[1]);
        const Quad lo23 = _mm256_unpacklo_pd(in[2], in[3]), hi23 = _mm256_unpackhi_pd(in[2], in[3]);
        _mm256_storeu_pd(r0, _mm256_permute2f128_pd(lo01, lo23, 0x20));
        _mm256_storeu_pd(r1, _mm256_permute2f128_pd(hi01, hi23, 0x20));
        _mm256_storeu_pd(r2, _mm256_permute2f128_pd(lo01, lo23, 0x31));
        _mm256_storeu_pd(r3, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    RODVOLT_AVX2_INLINE static Quad splat(double v) { return _mm256_set1_pd(v); }
    template <std::size_t L>
    RODVOLT_AVX2_INLINE static Quad load(const double (&v)[L], std::size_t first) {
        return _mm256_loadu_pd(&v[first]);
    }

    // Horner's scheme over `terms` terms (N of them when N is not 0).
    template <std::size_t N>
    RODVOLT_AVX2_INLINE static void horner(const RealPoint& rp, std::size_t terms, Quad ur,
                                           Quad ui, Quad& pr, Quad& pi) {
        for (std::size_t k = (N == 0 ? terms : N) - 1; k-- > 0;) {
            const Quad cr = splat(rp.pr_[k]), ci = splat(rp.pi_[k]);
            const Quad nr = pr * ur - pi * ui + cr;
            const Quad ni = pr * ui + pi * ur + ci;
            pr = nr;
            pi = ni;
        }
    }

    // multipole_force's four-fold branch and Horner's scheme, four lanes at
    // once, in its operations and order.
    RODVOLT_AVX2_INLINE static void four_fold_force(const RealPoint& rp, Quad x, Quad y,
                                                    Quad& fx, Quad& fy) {
        const std::size_t terms = rp.pr_.size();
        const Quad inv = splat(rp.inverse_r0_), two = splat(2.0);
        const Quad wr = x * inv, wi = y * inv;
        const Quad sr = wr * wr - wi * wi, si = two * wr * wi;
        const Quad ur = sr * sr - si * si;
        const Quad ui = two * sr * si;
        Quad pr = splat(rp.pr_.back()), pi = splat(rp.pi_.back());
        // Round rods' usual count as a constant, so that the loop unrolls.
        if (terms == 3) {
            horner<3>(rp, terms, ur, ui, pr, pi);
        } else {
            horner<0>(rp, terms, ur, ui, pr, pi);
        }
        const Quad lr = ur * wr - ui * wi;
        const Quad li = ur * wi + ui * wr;
        fx = pr * lr - pi * li;
        fy = -(pr * li + pi * lr);
    }

    // derivative() for V groups of four lanes at stage `stage` of their
    // steps, at xi and from c. With `factors`, the fringe factors f_rf and
    // f_dc of the lanes outside the body are those given (kept from the
    // same xi) and not computed again; with `keep`, the ones computed are
    // kept there.
    template <std::size_t V>
    RODVOLT_AVX2_INLINE static void derivative(const RealPoint& rp, const Lanes<4 * V>& p,
                                               const Quad (&xi)[V], int stage,
                                               const Quad (&c)[4][V], Quad (&dc)[4][V],
                                               const double* factors, double* keep) {
        constexpr std::size_t L = 4 * V;
        Quad ux1[V], ux2[V], uy1[V], uy2[V], x[V], y[V], qc[V], s_ref[V], s_field[V];
        for (std::size_t v = 0; v < V; ++v) {
            const Node* n[4];
            for (std::size_t j = 0; j < 4; ++j) {
                n[j] = &p.nodes[4 * v + j][stage];
            }
            Quad u[4];
            transpose_in(&n[0]->ux1, &n[1]->ux1, &n[2]->ux1, &n[3]->ux1, u);
            ux1[v] = u[0];
            ux2[v] = u[1];
            uy1[v] = u[2];
            uy2[v] = u[3];
            const Quad cos2 = _mm256_setr_pd(n[0]->cos2, n[1]->cos2, n[2]->cos2, n[3]->cos2);
            x[v] = ux1[v] * c[0][v] + ux2[v] * c[1][v];
            y[v] = uy1[v] * c[2][v] + uy2[v] * c[3][v];
            qc[v] = splat(rp.q_) * cos2;
            s_ref[v] = splat(rp.half_a_) - qc[v];
            s_field[v] = s_ref[v];
        }
        // The lanes outside the body, as a mask; their fringe factors lane by
        // lane.
        Quad outside[V];
        for (std::size_t v = 0; v < V; ++v) {
            outside[v] = splat(0.0);
        }
        if (!p.body) {
            double f_rf[L], f_dc[L], at[L], mask[L];
            for (std::size_t v = 0; v < V; ++v) {
                _mm256_storeu_pd(&at[4 * v], xi[v]);
            }
            for (std::size_t l = 0; l < L; ++l) {
                f_rf[l] = 1.0;
                f_dc[l] = 1.0;
                mask[l] = 0.0;
                if (p.region[l] != Region::body) {
                    mask[l] = -1.0;  // the sign bit, which blendv reads
                    if (factors != nullptr) {
                        f_rf[l] = factors[l];
                        f_dc[l] = factors[L + l];
                    } else {
                        p.ion[l]->factors(p.ion[l]->s_at(at[l]), p.region[l] == Region::dc_on,
                                          f_rf[l], f_dc[l]);
                    }
                }
            }
            if (keep != nullptr) {
                for (std::size_t l = 0; l < L; ++l) {
                    keep[l] = f_rf[l];
                    keep[L + l] = f_dc[l];
                }
            }
            for (std::size_t v = 0; v < V; ++v) {
                outside[v] = load(mask, 4 * v);
                const Quad field =
                    splat(rp.half_a_) * load(f_dc, 4 * v) - qc[v] * load(f_rf, 4 * v);
                s_field[v] = _mm256_blendv_pd(s_ref[v], field, outside[v]);
            }
        }
        Quad dx[V], dy[V];
        for (std::size_t v = 0; v < V; ++v) {
            dx[v] = splat(0.0);
            dy[v] = splat(0.0);
        }
        if (rp.nonlinear_) {
            Quad nx[V], ny[V];
            if (rp.stride_ == 4 && rp.lowest_ == rp.stride_ + 1 && rp.pr_.size() <= 4) {
                for (std::size_t v = 0; v < V; ++v) {
                    four_fold_force(rp, x[v], y[v], nx[v], ny[v]);
                }
            } else {
                // Other sets: the force lane by lane.
                double xs[L], ys[L], fx[L], fy[L];
                for (std::size_t v = 0; v < V; ++v) {
                    _mm256_storeu_pd(&xs[4 * v], x[v]);
                    _mm256_storeu_pd(&ys[4 * v], y[v]);
                }
                for (std::size_t l = 0; l < L; ++l) {
                    fx[l] = rp.multipole_force(xs[l], ys[l], fy[l]);
                }
                for (std::size_t v = 0; v < V; ++v) {
                    nx[v] = load(fx, 4 * v);
                    ny[v] = load(fy, 4 * v);
                }
            }
            for (std::size_t v = 0; v < V; ++v) {
                dx[v] = -splat(rp.r0_) * s_field[v] * nx[v];
                dy[v] = -splat(rp.r0_) * s_field[v] * ny[v];
            }
        }
        if (!p.body) {
            for (std::size_t v = 0; v < V; ++v) {
                const Quad d = splat(2.0) * splat(rp.a2_) * (s_field[v] - s_ref[v]);
                dx[v] = _mm256_blendv_pd(dx[v], dx[v] - d * x[v], outside[v]);
                dy[v] = _mm256_blendv_pd(dy[v], dy[v] + d * y[v], outside[v]);
            }
        }
        for (std::size_t v = 0; v < V; ++v) {
            dc[0][v] = -ux2[v] * dx[v];
            dc[1][v] = ux1[v] * dx[v];
            dc[2][v] = -uy2[v] * dy[v];
            dc[3][v] = uy1[v] * dy[v];
        }
    }

    // The stages' sums over the non-zero a_ij, as add_coupled's.
    template <int I, int J, std::size_t V>
    RODVOLT_AVX2_INLINE static void add_coupled(const Quad (&k)[kStages][4][V],
                                                Quad (&sum)[4][V]) {
        if constexpr (J < I) {
            if constexpr (kCoupling[I][J] != 0.0) {
                for (int m = 0; m < 4; ++m) {
                    for (std::size_t v = 0; v < V; ++v) {
                        sum[m][v] += splat(kCoupling[I][J]) * k[J][m][v];
                    }
                }
            }
            add_coupled<I, J + 1, V>(k, sum);
        }
    }
    template <int J, std::size_t V>
    RODVOLT_AVX2_INLINE static void add_weighted(const Quad (&k)[kStages][4][V],
                                                 Quad (&sum)[4][V]) {
        if constexpr (J < kStages) {
            if constexpr (kWeight[J] != 0.0) {
                for (int m = 0; m < 4; ++m) {
                    for (std::size_t v = 0; v < V; ++v) {
                        sum[m][v] += splat(kWeight[J]) * k[J][m][v];
                    }
                }
            }
            add_weighted<J + 1, V>(k, sum);
        }
    }

    template <int I, std::size_t V>
    RODVOLT_AVX2_INLINE static void stages(const RealPoint& rp, const Lanes<4 * V>& p,
                                           const Quad (&c)[4][V], const Quad (&xi_abs)[V],
                                           const Quad (&length)[V], Quad (&k)[kStages][4][V],
                                           double* keep) {
        if constexpr (I < kStages) {
            Quad sum[4][V], trial[4][V], xi[V];
            for (int m = 0; m < 4; ++m) {
                for (std::size_t v = 0; v < V; ++v) {
                    sum[m][v] = splat(0.0);
                }
            }
            add_coupled<I, 0, V>(k, sum);
            for (int m = 0; m < 4; ++m) {
                for (std::size_t v = 0; v < V; ++v) {
                    trial[m][v] = c[m][v] + length[v] * sum[m][v];
                }
            }
            for (std::size_t v = 0; v < V; ++v) {
                xi[v] = xi_abs[v] + splat(kNode[I]) * length[v];
            }
            // The last stage lies where the step ends: its fringe factors
            // are kept for the end's derivative.
            derivative<V>(rp, p, xi, I, trial, k[I], nullptr, I == kStages - 1 ? keep : nullptr);
            stages<I + 1, V>(rp, p, c, xi_abs, length, k, keep);
        }
    }

    template <std::size_t V>
    RODVOLT_AVX2 static void step(const RealPoint& rp, const Lanes<4 * V>& p,
                                  double* const (&c)[4 * V], const double* const (&dc_start)[4 * V],
                                  double* const (&dc_end)[4 * V]) {
        constexpr std::size_t L = 4 * V;
        Quad cq[4][V], k[kStages][4][V], xi_abs[V], length[V];
        for (std::size_t v = 0; v < V; ++v) {
            Quad t[4];
            transpose_in(c[4 * v], c[4 * v + 1], c[4 * v + 2], c[4 * v + 3], t);
            for (int m = 0; m < 4; ++m) {
                cq[m][v] = t[m];
            }
            transpose_in(dc_start[4 * v], dc_start[4 * v + 1], dc_start[4 * v + 2],
                         dc_start[4 * v + 3], t);
            for (int m = 0; m < 4; ++m) {
                k[0][m][v] = t[m];
            }
            xi_abs[v] = load(p.xi_abs, 4 * v);
            length[v] = load(p.length, 4 * v);
        }
        double factors[2 * L];
        stages<1, V>(rp, p, cq, xi_abs, length, k, factors);
        Quad sum[4][V], xi[V];
        for (int m = 0; m < 4; ++m) {
            for (std::size_t v = 0; v < V; ++v) {
                sum[m][v] = splat(0.0);
            }
        }
        add_weighted<0, V>(k, sum);
        for (int m = 0; m < 4; ++m) {
            for (std::size_t v = 0; v < V; ++v) {
                cq[m][v] += length[v] * sum[m][v];
            }
        }
        for (std::size_t v = 0; v < V; ++v) {
            xi[v] = xi_abs[v] + length[v];
        }
        Quad dq[4][V];
        derivative<V>(rp, p, xi, kStages - 1, cq, dq, factors, nullptr);
        for (std::size_t v = 0; v < V; ++v) {
            const Quad ct[4] = {cq[0][v], cq[1][v], cq[2][v], cq[3][v]};
            transpose_out(ct, c[4 * v], c[4 * v + 1], c[4 * v + 2], c[4 * v + 3]);
            const Quad dt[4] = {dq[0][v], dq[1][v], dq[2][v], dq[3][v]};
            transpose_out(dt, dc_end[4 * v], dc_end[4 * v + 1], dc_end[4 * v + 2],
                          dc_end[4 * v + 3]);
        }
    }
};

#endif  // RODVOLT_WIDE_LANES

bool RealPoint::avx2_available() {
#ifdef RODVOLT_WIDE_LANES
    // Asked once; the initialisation makes the answer safe even when the
    // first RealPoint is built before main (a static one's constructor).
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

void RealPoint::keep_to_portable_lanes(bool portable) { wide_ = !portable && avx2_available(); }

// One step of a flight as the stepper took it: where it lies, the nodes it
// used, and c with its derivative at both ends. The loss observer and the
// sampler read it; neither changes the flight.
struct RealPoint::Taken {
    double base = 0.0;  // the period's start, in absolute xi
    double abs = 0.0;   // the step's start, in absolute xi
    double local = 0.0, target = 0.0, length = 0.0;  // the step, in xi within the period
    double node_end = 0.0;  // where the period's step that holds it ends
    bool last = false;      // the flight's last step
    bool still = false;     // c does not move: hyperbolic rods, f = 1
    bool entering = false;  // the flight's first step
    bool breakpoint = false;  // it ends where the DC starts
    Region region = Region::body;
    const Node* nodes = nullptr;  // kStages of them
    double c_start[4] = {}, c_end[4] = {}, dc_start[4] = {}, dc_end[4] = {};
};

// The stepper: chooses each step of one ion's flight and takes it, carrying
// c and its derivative from step to step and from period to period.
class RealPoint::Stepper {
  public:
    Stepper(const RealPoint& point, const Entry& e);
    const Ion& ion() const { return ion_; }
    // Chooses the next step and takes it.
    const Taken& take();
    // take() in three parts, so that two steppers' steps can be computed
    // together: begin() chooses the step and says whether c moves over it
    // (its start's derivative then in t.dc_start); integrate_alone()
    // computes it; end() records where it ended.
    bool begin();
    void integrate_alone();
    void end(bool moved);
    Taken& taken() { return t_; }
    double* c() { return c_; }
    // On to the step after the one taken.
    void advance();

  private:
    void choose(Taken& t);

    const RealPoint& p_;
    Ion ion_;
    double xi_end_ = 0.0;  // the flight's end, absolute xi
    double xi_dc_ = -1.0;  // where the DC starts after a prefilter, absolute xi
    double fringe_cap_ = HUGE_VAL;
    double c_[4] = {}, dc_[4] = {};
    bool dc_valid_ = false, dc_on_ = true;
    long long period_ = 0;
    double local_ = 0.0;  // xi within the period
    int seg_ = 0;         // the period's step that holds local_
    bool at_node_ = true;
    Node start_node_{};
    Node partial_[kStages];
    Taken t_;
};

RealPoint::Stepper::Stepper(const RealPoint& point, const Entry& e) : p_(point) {
    const Filter& f = *p_.filter_;
    Ion& ion = ion_;
    ion.xi0 = e.phase_step * kStep + e.phase_offset;
    const double speed = ion_speed(p_.mass_kg_, e.energy_ev);
    ion.kappa = 2.0 * speed / (p_.omega_ * p_.r0_);
    ion.s_pre = f.prefilter_length_m / p_.r0_;
    ion.s_total = f.flight_length_m() / p_.r0_;
    ion.fringe = f.entrance_fringe;
    ion.exit = f.exit_fringe;
    ion.alpha = f.fringe_alpha;
    ion.beta = f.fringe_beta;
    // alpha s + beta s^2 = kFringeExponentOfOne
    // The root of beta s^2 + alpha s = E, in the form without cancellation.
    ion.s_full = 2.0 * kFringeExponentOfOne /
                 (ion.alpha + std::sqrt(ion.alpha * ion.alpha +
                                        4.0 * ion.beta * kFringeExponentOfOne));
    ion.s_body_lo = ion.s_pre + (ion.fringe ? ion.s_full : 0.0);
    ion.s_body_hi = ion.exit ? ion.s_total - ion.s_full : HUGE_VAL;

    // The flight ends n periods after entry, n = f (L_pre + L) / v; the loss
    // test runs on to the next stored step, as the transfer-matrix path's.
    const double cycles = rodvolt::rf_cycles(p_.mass_kg_, f.rf_frequency_hz, f.flight_length_m(),
                                             e.energy_ev);
    const double end_steps = e.phase_step + e.phase_offset / kStep + cycles * kSteps;
    xi_end_ = std::ceil(end_steps) * kStep;  // absolute
    xi_dc_ = ion.s_pre > 0.0 ? ion.xi0 + ion.s_pre / ion.kappa : -1.0;
    // The fringe factor's scale at its steepest, 1 / (alpha + 2 beta s_full)
    // in z / r0, as an interval of xi.
    // Below a millionth of a stored step the fringe is a hard edge to the
    // integration and is taken as one: the capped steps stay few (about
    // alpha s_full + 2 beta s_full^2, some 40 to 80) and each moves xi.
    fringe_cap_ = ion.fringe || ion.exit
                      ? 1.0 / (ion.kappa * (ion.alpha + 2.0 * ion.beta * ion.s_full))
                      : HUGE_VAL;
    if (!(fringe_cap_ >= 1e-6 * kStep)) {
        fringe_cap_ = HUGE_VAL;
    }

    p_.w_.coefficients_at(e, c_);
    dc_on_ = ion.s_pre <= 0.0;
    local_ = ion.xi0;
    // The step of the period that holds the entry.
    while (seg_ < kRealStepsPerPeriod - 1 && local_ >= real_step_start(seg_ + 1)) {
        ++seg_;
    }
    at_node_ = local_ == real_step_start(seg_);
    start_node_ = p_.node_at(local_);
}

const RealPoint::Taken& RealPoint::Stepper::take() {
    const bool moves = begin();
    if (moves) {
        integrate_alone();
    }
    end(moves);
    return t_;
}

// Where the step ends: the period's next node, cut short where the DC
// starts, where the flight ends, and in a steep fringe.
void RealPoint::Stepper::choose(Taken& t) {
    const Ion& ion = ion_;
    t.base = static_cast<double>(period_) * kPi;
    t.abs = t.base + local_;
    t.local = local_;
    t.entering = period_ == 0 && local_ == ion.xi0;
    if (!dc_on_ && !(xi_dc_ > t.abs)) {
        // A prefilter too short to part xi from the entry's.
        dc_on_ = true;
        dc_valid_ = false;
    }
    t.node_end = real_step_start(seg_ + 1);
    double target = t.node_end;
    bool breakpoint = false;
    if (!dc_on_ && xi_dc_ > t.abs && xi_dc_ < t.base + target) {
        target = xi_dc_ - t.base;
        breakpoint = true;
    }
    bool last = false;
    if (xi_end_ <= t.base + target) {
        target = xi_end_ - t.base;
        last = true;
    }
    // A fringe much steeper than a step (a large alpha or beta, or a fast
    // ion) is followed in steps of its own scale: a step stops where a
    // ramp starts, and steps inside one are at most fringe_cap long. A
    // scale below xi's rounding is a hard edge.
    if (fringe_cap_ < target - local_) {
        const double s0 = ion.s_at(t.abs), s1 = ion.s_at(t.base + target);
        const double ramp = ion.next_ramp(s0, s1);
        const double ramp_xi = ion.xi0 + ramp / ion.kappa - t.base;
        if (ramp < s1 && ramp_xi > local_ && ramp_xi < target) {
            target = ramp_xi;
            breakpoint = false;
            last = false;
        } else if (ion.in_ramp(s0) && t.abs + fringe_cap_ > t.abs) {
            target = local_ + fringe_cap_;
            breakpoint = false;
            last = false;
        }
    }
    t.target = target;
    t.length = target - local_;
    t.breakpoint = breakpoint;
    t.last = last;
}

// The step chosen, its nodes, and whether c moves over it.
bool RealPoint::Stepper::begin() {
    Taken& t = t_;
    choose(t);
    const Ion& ion = ion_;
    const std::size_t first = static_cast<std::size_t>(seg_) * kStages;
    const bool full = at_node_ && t.target == t.node_end;
    t.nodes = full ? &p_.nodes_[first] : partial_;
    if (!full) {
        for (int i = 0; i < kStages - 1; ++i) {
            partial_[i] = i == 0 ? start_node_ : p_.node_at(local_ + kNode[i] * t.length);
        }
        partial_[kStages - 1] =
            t.target == t.node_end ? p_.nodes_[first + kStages - 1] : p_.node_at(t.target);
    }
    for (int m = 0; m < 4; ++m) {
        t.c_start[m] = c_[m];
        t.dc_start[m] = 0.0;
        t.dc_end[m] = 0.0;
    }
    const bool body = dc_on_ && ion.in_body(ion.s_at(t.abs), ion.s_at(t.base + t.target));
    t.region = body ? Region::body : (dc_on_ ? Region::dc_on : Region::dc_off);
    t.still = !p_.nonlinear_ && body;
    if (t.still || !(t.length > 0.0)) {
        return false;
    }
    if (!dc_valid_) {
        p_.derivative(ion, t.abs, t.region, t.nodes[0], c_, dc_);
    }
    for (int m = 0; m < 4; ++m) {
        t.dc_start[m] = dc_[m];
    }
    return true;
}

// One step of the eighth-order method over the step chosen.
void RealPoint::Stepper::integrate_alone() {
    Taken& t = t_;
    p_.step(ion_, t.abs, t.length, t.region, t.nodes, c_, t.dc_start, t.dc_end);
}

void RealPoint::Stepper::end(bool moved) {
    Taken& t = t_;
    if (moved) {
        for (int m = 0; m < 4; ++m) {
            dc_[m] = t.dc_end[m];
        }
    }
    dc_valid_ = moved;
    for (int m = 0; m < 4; ++m) {
        t.c_end[m] = c_[m];
    }
}

void RealPoint::Stepper::advance() {
    const Taken& t = t_;
    local_ = t.target;
    if (t.breakpoint) {
        dc_on_ = true;
        dc_valid_ = false;
    }
    if (t.target != t.node_end) {
        // A step cut short (the DC's start, a steep fringe) ends between
        // nodes: the next one starts there, in the same segment.
        at_node_ = false;
        start_node_ = t.nodes[kStages - 1];
        return;
    }
    at_node_ = true;
    ++seg_;
    if (seg_ == kRealStepsPerPeriod) {
        // A new period: c <- M c, and so its derivative.
        seg_ = 0;
        local_ = 0.0;
        ++period_;
        p_.w_.x.advance(c_[0], c_[1]);
        p_.w_.y.advance(c_[2], c_[3]);
        p_.w_.x.advance(dc_[0], dc_[1]);
        p_.w_.y.advance(dc_[2], dc_[3]);
        start_node_ = p_.nodes_[0];
    } else {
        start_node_ = p_.nodes_[static_cast<std::size_t>(seg_) * kStages];
    }
}

// Position and velocity from c at a node.
Probe RealPoint::probe_at(const Node& n, const double* c) {
    return Probe{n.ux1 * c[0] + n.ux2 * c[1], n.dx1 * c[0] + n.dx2 * c[1],
                 n.uy1 * c[2] + n.uy2 * c[3], n.dy1 * c[2] + n.dy2 * c[3]};
}

// Position and velocity at stored step j inside the step taken, with c
// interpolated.
Probe RealPoint::probe_stored(const Taken& t, int j) const {
    const double xi = j * kStep;
    const double u = t.length > 0.0 ? (xi - t.local) / t.length : 0.0;
    const Hermite hw(u);
    double c[4];
    for (int m = 0; m < 4; ++m) {
        c[m] = hw(t.c_start[m], t.dc_start[m], t.c_end[m], t.dc_end[m], t.length);
    }
    return Probe{w_.x.u1[j] * c[0] + w_.x.u2[j] * c[1], w_.x.d1[j] * c[0] + w_.x.d2[j] * c[1],
                 w_.y.u1[j] * c[2] + w_.y.u2[j] * c[3], w_.y.d1[j] * c[2] + w_.y.d2[j] * c[3]};
}

// The loss observer: where in the step taken the ion first reaches r0, as
// xi within the period, or -1. A segment of the stored steps at a time: a
// bound from the segment's, then, where it does not rule a loss out, every
// stored step inside, with c interpolated.
double RealPoint::loss_in(const Taken& t) const {
    const double r0_2 = r0_ * r0_;
    double cmax[4];
    for (int m = 0; m < 4; ++m) {
        cmax[m] = std::max(std::fabs(t.c_start[m]), std::fabs(t.c_end[m])) +
                  0.25 * t.length * (std::fabs(t.dc_start[m]) + std::fabs(t.dc_end[m]));
    }
    // The period's bound first: where it rules a loss out, so does every
    // segment's, and a flight far inside r0 costs one test a step. (The
    // observer as_before goes without it, for the benchmark.)
    if (observer_ == Observer::current && !t.entering) {
        const double px = w_.x.bound(cmax[0], cmax[1]), py = w_.y.bound(cmax[2], cmax[3]);
        if (px * px + py * py < r0_2) {
            return -1.0;
        }
    }
    constexpr double kSegmentXi = kSegment * kStep;
    const int g_first = std::min(kSegments - 1, static_cast<int>(t.local / kSegmentXi));
    const int g_end = std::min(kSegments, static_cast<int>(std::ceil(t.target / kSegmentXi)));
    for (int g = g_first; g < g_end; ++g) {
        const double lo = std::max(t.local, g * kSegmentXi);
        const double hi = std::min(t.target, (g + 1) * kSegmentXi);
        if (!(lo < hi) && !(t.entering && lo == hi)) {
            continue;
        }
        const double bx = w_.x.segment_bound(g, cmax[0], cmax[1]);
        const double by = w_.y.segment_bound(g, cmax[2], cmax[3]);
        if (bx * bx + by * by < r0_2 && !(t.entering && lo == t.local)) {
            continue;
        }
        const double lost_at = loss_between(t, lo, hi, cmax, r0_2);
        if (lost_at >= 0.0) {
            return lost_at;
        }
    }
    return -1.0;
}

// The loss test from lo to hi inside one segment, at every stored step
// between and at both ends.
double RealPoint::loss_between(const Taken& t, double lo, double hi, const double* cmax,
                               double r0_2) const {
    // Bounds of the slopes, for the stored steps' own test: only here, where
    // a segment's bound did not rule the loss out.
    const double sx = w_.x.slope_bound(cmax[0], cmax[1]);
    const double sy = w_.y.slope_bound(cmax[2], cmax[3]);
    Probe prev = lo == t.local ? probe_at(t.nodes[0], t.c_start)
                               : probe_stored(t, static_cast<int>(std::lround(lo / kStep)));
    double prev_xi = lo;
    if (outside(prev.x, prev.y, r0_2)) {
        return lo;
    }
    const auto known = [](Probe&, Probe&) {};  // the probes carry their velocities
    for (int j = static_cast<int>(std::floor(lo / kStep)) + 1;; ++j) {
        const double xi_j = j * kStep;
        const bool end = !(xi_j < hi);
        const double xi_next = end ? hi : xi_j;
        Probe next = !end           ? probe_stored(t, j)
                     : hi == t.target ? probe_at(t.nodes[kStages - 1], t.c_end)
                                      : probe_stored(t, static_cast<int>(std::lround(hi / kStep)));
        const double span = xi_next - prev_xi;
        if (span > 0.0 && crosses(prev, next, span, sx, sy, r0_2, known)) {
            return xi_next;
        }
        if (end) {
            return -1.0;
        }
        prev = next;
        prev_xi = xi_next;
    }
}

// The sampler: x and y at the sample times that fall inside each step
// taken, up to a loss, each by a partial step from the step's start.
class RealPoint::Sampler {
  public:
    explicit Sampler(Sampling* sampling) : s_(sampling) {}
    void observe(const RealPoint& p, const Ion& ion, const Taken& t, double lost_at);

  private:
    Sampling* s_;
    std::size_t next_ = 0;
};

void RealPoint::Sampler::observe(const RealPoint& p, const Ion& ion, const Taken& t,
                                 double lost_at) {
    if (s_ == nullptr) {
        return;
    }
    const double limit = lost_at >= 0.0 ? t.base + lost_at : t.base + t.target;
    while (next_ < s_->xi.size()) {
        const double xi_s = ion.xi0 + s_->xi[next_];
        if (xi_s > limit || (xi_s >= t.base + t.target && !t.last)) {
            break;
        }
        const double sub = xi_s - t.abs;
        double cs[4] = {t.c_start[0], t.c_start[1], t.c_start[2], t.c_start[3]};
        Node sub_nodes[kStages];
        if (sub > 0.0 && !t.still) {
            for (int i = 0; i < kStages; ++i) {
                sub_nodes[i] = i == 0 ? t.nodes[0] : p.node_at(t.local + kNode[i] * sub);
            }
            double unused[4];
            p.step(ion, t.abs, sub, t.region, sub_nodes, cs, t.dc_start, unused);
        }
        const Node n = p.node_at(t.local + sub);
        s_->x.push_back(n.ux1 * cs[0] + n.ux2 * cs[1]);
        s_->y.push_back(n.uy1 * cs[2] + n.uy2 * cs[3]);
        ++next_;
    }
}

// The flight: the stepper takes each step, the loss observer and then the
// sampler look at it.
bool RealPoint::fly(const Entry& e, const StopFlag* stop, double* loss_xi, Sampling* sampling,
                    double* last_c) const {
    *loss_xi = 0.0;
    if (e.x * e.x + e.y * e.y >= r0_ * r0_) {
        if (sampling != nullptr && !sampling->xi.empty()) {
            sampling->x.push_back(e.x);
            sampling->y.push_back(e.y);
        }
        return true;
    }
    Stepper stepper(*this, e);
    Sampler sampler(sampling);
    for (long long steps = 1;; ++steps) {
        const Taken& t = stepper.take();
        const double lost_at = loss_in(t);
        sampler.observe(*this, stepper.ion(), t, lost_at);
        if (last_c != nullptr) {
            std::copy(t.c_end, t.c_end + 4, last_c);
        }
        if (lost_at >= 0.0) {
            *loss_xi = t.base + lost_at - stepper.ion().xi0;
            return true;
        }
        if (t.last) {
            return false;
        }
        if (stop != nullptr && (steps & 1023) == 0 && stop->requested()) {
            return true;
        }
        stepper.advance();
    }
}

// The steps of G steppers lane[index[0..G)] computed together.
template <std::size_t G>
void RealPoint::together(std::optional<Stepper>* lane, const std::size_t* index,
                         std::size_t count) const {
    Lanes<G> lanes;
    double* c[G];
    const double* dc_start[G];
    double* dc_end[G];
    // Lanes past count copy the last stepper's step and write into these,
    // which nobody reads: a group too small for the registers fills them.
    double spare_c[G][4], spare_dc[G][4];
    for (std::size_t g = 0; g < G; ++g) {
        Stepper& s = *lane[index[std::min(g, count - 1)]];
        Taken& t = s.taken();
        lanes.ion[g] = &s.ion();
        lanes.xi_abs[g] = t.abs;
        lanes.length[g] = t.length;
        lanes.region[g] = t.region;
        lanes.nodes[g] = t.nodes;
        lanes.body = (g == 0 || lanes.body) && t.region == Region::body;
        dc_start[g] = t.dc_start;
        if (g < count) {
            c[g] = s.c();
            dc_end[g] = t.dc_end;
        } else {
            std::copy(s.c(), s.c() + 4, spare_c[g]);
            c[g] = spare_c[g];
            dc_end[g] = spare_dc[g];
        }
    }
#ifdef RODVOLT_WIDE_LANES
    if constexpr (G % 4 == 0) {
        if (wide_) {
            Wide::step<G / 4>(*this, lanes, c, dc_start, dc_end);
            return;
        }
    }
#endif
    step_lanes<G>(lanes, c, dc_start, dc_end);
}

template <std::size_t L>
void RealPoint::fly_lanes(const Entry* entries, std::size_t n, const StopFlag* stop, bool* lost,
                          double* loss_xi, double* last_c) const {
    std::optional<Stepper> lane[L];
    std::size_t ion[L] = {};
    std::size_t next = 0;
    const auto settle = [&](std::size_t k, bool is_lost, double xi) {
        lost[k] = is_lost;
        if (loss_xi != nullptr) {
            loss_xi[k] = xi;
        }
    };
    // The lane's next ion; one that enters outside r0 is lost at once.
    const auto refill = [&](std::size_t l) {
        lane[l].reset();
        while (next < n) {
            const Entry& e = entries[next];
            if (e.x * e.x + e.y * e.y >= r0_ * r0_) {
                settle(next++, true, 0.0);
                continue;
            }
            ion[l] = next++;
            lane[l].emplace(*this, e);
            return;
        }
    };
    for (std::size_t l = 0; l < L; ++l) {
        refill(l);
    }
    for (long long steps = 1;; ++steps) {
        std::size_t active = 0;
        bool moves[L] = {};
        for (std::size_t l = 0; l < L; ++l) {
            if (lane[l]) {
                ++active;
                moves[l] = lane[l]->begin();
            }
        }
        if (active == 0) {
            return;
        }
        // The moving lanes' steps: as many together as there are.
        std::size_t group[L];
        std::size_t count = 0;
        for (std::size_t l = 0; l < L; ++l) {
            if (moves[l]) {
                group[count++] = l;
            }
        }
        std::size_t done = 0;
        if (wide_ && L % 4 == 0) {
            // In AVX2's registers the lanes come four to one: groups of
            // eight, and what is left, bar a lone lane, in one group filled
            // up to four or eight.
            for (; count - done >= 8; done += 8) {
                together<8>(lane, group + done);
            }
            const std::size_t rest = count - done;
            if (rest > 4) {
                together<8>(lane, group + done, rest);
                done = count;
            } else if (rest > 1) {
                together<4>(lane, group + done, rest);
                done = count;
            }
        }
        if constexpr (L >= 8) {
            for (; count - done >= 8; done += 8) {
                together<8>(lane, group + done);
            }
        }
        if constexpr (L >= 4) {
            for (; count - done >= 4; done += 4) {
                together<4>(lane, group + done);
            }
        }
        for (; count - done >= 2; done += 2) {
            together<2>(lane, group + done);
        }
        if (done < count) {
            lane[group[done]]->integrate_alone();
        }
        for (std::size_t l = 0; l < L; ++l) {
            if (!lane[l]) {
                continue;
            }
            lane[l]->end(moves[l]);
            const Taken& t = lane[l]->taken();
            if (last_c != nullptr) {
                std::copy(t.c_end, t.c_end + 4, last_c + 4 * ion[l]);
            }
            const double lost_at = loss_in(t);
            if (lost_at >= 0.0) {
                settle(ion[l], true, t.base + lost_at - lane[l]->ion().xi0);
                refill(l);
            } else if (t.last) {
                settle(ion[l], false, 0.0);
                refill(l);
            } else {
                lane[l]->advance();
            }
        }
        if (stop != nullptr && (steps & 1023) == 0 && stop->requested()) {
            for (std::size_t l = 0; l < L; ++l) {
                if (lane[l]) {
                    settle(ion[l], true, 0.0);
                }
            }
            for (; next < n; ++next) {
                settle(next, true, 0.0);
            }
            return;
        }
    }
}

void RealPoint::fly_all(const Entry* entries, std::size_t n, const StopFlag* stop, bool* lost,
                        double* loss_xi, double* last_c) const {
    fly_lanes<kLanes>(entries, n, stop, lost, loss_xi, last_c);
}

}  // namespace rodvolt::transmission::detail
