// Internal: the search and solve algorithms, written once and instantiated
// for two ways of deciding a bisection step (see the evaluation policies
// below). Not part of the public interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "solutions.hpp"
#include "stability_model.hpp"

namespace rodvolt::detail {

// What a bisection step needs to know of a residual r, and all it needs:
// whether |r| < kRootTolerance, and whether r < 0 (NaN is not negative).
// Two evaluations of r that agree on both take identical steps, so they
// return identical results to the last bit.
struct Decision {
    bool converged;
    bool negative;
};

inline Decision decide(double residual) {
    return Decision{.converged = std::fabs(residual) < kRootTolerance, .negative = residual < 0.0};
}

// The bisection rule, one step at a time. lo_negative is the sign of the
// residual at lo, evaluated once by the caller; the residual at hi never is.
// A step that moves lo does so because the midpoint's sign equals lo's, so
// lo_negative never changes.
//
// The half-width test is taken before the residual: both tests end on the
// same midpoint and the residual has no effect of its own, so a step that
// ends on the half-width need not evaluate it.
//
// On a finite bracket with lo <= hi, every later midpoint lies inside the
// current bracket, so until the search is done its result is known to lie in
// [lower(), upper()]. (The window's brackets are of that kind.)
class Bisection {
  public:
    Bisection(double lo, double hi, bool lo_negative)
        : lo_(lo), hi_(hi), lo_negative_(lo_negative) {}

    // A search that is over before it starts, with this result.
    static Bisection finished(double result) {
        Bisection b(result, result, false);
        b.done_ = true;
        return b;
    }

    bool done() const { return done_; }
    double result() const { return lo_; }  // once done
    double lower() const { return lo_; }
    double upper() const { return hi_; }

    // decide_at(mid) gives the Decision at mid.
    template <class Decide>
    void advance(Decide&& decide_at) {
        const double mid = (lo_ + hi_) * 0.5;
        if (step_ >= kMaxBisectionSteps || (hi_ - lo_) * 0.5 < kRootTolerance) {
            finish(mid);
            return;
        }
        const Decision d = decide_at(mid);
        if (d.converged) {
            finish(mid);
            return;
        }
        if (d.negative == lo_negative_) {
            lo_ = mid;
        } else {
            hi_ = mid;
        }
        ++step_;
    }

    template <class Decide>
    double run(Decide&& decide_at) {
        while (!done_) {
            advance(decide_at);
        }
        return result();
    }

  private:
    void finish(double result) {
        lo_ = hi_ = result;
        done_ = true;
    }

    double lo_;
    double hi_;
    bool lo_negative_;
    bool done_ = false;
    int step_ = 0;
};

template <class Decide>
double bisect(Decide&& decide_at, double lo, double hi, bool lo_negative) {
    return Bisection(lo, hi, lo_negative).run(decide_at);
}

// The right series at kApexQ over kApexQ; worked out once.
double apex_slope();

// The Decision for the crossing residual, from the boundary as
// stability_boundary_a evaluates it, with pow.
inline Decision decide_with_pow(double slope, double q) {
    return decide(stability_boundary_a(q, kApexQ) - slope * q);
}

// The boundary without pow, for |q| <= kFastBoundaryDomain: the same two
// polynomials as stability_boundary_a(q, kApexQ), rounded differently, by
// Estrin's scheme so that the chain of dependent operations is short (7 deep
// on the right, 6 on the left, against 16 and 9 by Horner's rule).
inline double boundary_fast(double q) {
    if (q < kApexQ) {
        // q^2/2 - 7q^4/128 + 29q^6/2304 - 68687q^8/18874368, in t = q^2.
        const double t = q * q;
        const double t2 = t * t;
        const double low = 0.5 + -0.0546875 * t;
        const double high = 29.0 / 2304.0 + (-68687.0 / 18874368.0) * t;
        return t * (low + high * t2);
    }
    // 1 - q - q^2/8 + q^3/64 + q^4/1536 + 11q^5/36864 + 49q^6/589824
    //   - 55q^7/9437184 - 265q^8/113246208
    const double q2 = q * q;
    const double q4 = q2 * q2;
    const double q8 = q4 * q4;
    const double c01 = 1.0 + -1.0 * q;
    const double c23 = -0.125 + 0.015625 * q;
    const double c45 = 1.0 / 1536.0 + (11.0 / 36864.0) * q;
    const double c67 = 49.0 / 589824.0 + (-55.0 / 9437184.0) * q;
    const double c03 = c01 + c23 * q2;
    const double c47 = c45 + c67 * q2;
    return (c03 + c47 * q4) + (-265.0 / 113246208.0) * q8;
}

// How far boundary_fast(q) can lie from stability_boundary_a(q, kApexQ) for
// |q| <= 1. With u = 2^-53 and S the sum of the magnitudes of the terms:
//  - pow-based evaluation: each power from pow is within 1 ulp (2u relative;
//    glibc documents < 1 ulp), each term takes at most two more roundings,
//    and the left-to-right sum one rounding per addition, each bounded by S:
//    at most 4u S for the terms and 3u S (left, 4 terms) or 8u S (right,
//    9 terms) for the sums, 7u S or 12u S in all.
//  - Estrin's scheme: each term's path holds at most 3 roundings forming its
//    power (q^2, q^4, q^8 by squaring; t, t^2 on the left), 2 more for its
//    coefficient's product and the product with the power, and 3 additions,
//    each bounded by S, plus u S for coefficients that are not dyadic and
//    would round: at most 9u S, 10u S with room.
//  - S at |q| <= 1 is at most 0.572 (left) and 2.142 (right).
// The difference is so at most 17u * 0.572 or 22u * 2.142 = 47.1u = 5.3e-15;
// underflow at tiny q adds absolute errors of order 2^-1074, which vanish
// beside it. kFastBoundaryBound takes a factor of ten on top: 2^-44 =
// 5.7e-14. Sampling [-1, 1] densely, the largest difference seen is far below
// this (the tests check it).
inline constexpr double kFastBoundaryDomain = 1.0;
inline constexpr double kFastBoundaryBound = 0x1p-44;

// The Decision for the residual stability_boundary_a(q, kApexQ) - slope * q,
// given a_fast = boundary_fast(q). The cheap residual r decides both
// questions whenever it lies farther than `slack` from each threshold (0 and
// +-kRootTolerance), where slack bounds |r - r_pow|: the two
// boundaries differ by at most kFastBoundaryBound, and the final subtraction
// of the same slope * q rounds each by at most u |r| (2^-50 |r| is that with
// room). Only steps within slack of a threshold, and q outside the proven
// domain (NaN included), pay for the pow-based evaluation.
inline Decision decide_fast(double slope, double q, double a_fast) {
    if (std::fabs(q) <= kFastBoundaryDomain) {
        const double r = a_fast - slope * q;
        const double magnitude = std::fabs(r);
        const double slack = kFastBoundaryBound + 0x1p-50 * magnitude;
        if (magnitude > slack && std::fabs(magnitude - kRootTolerance) > slack) {
            return Decision{.converged = magnitude < kRootTolerance, .negative = r < 0.0};
        }
    }
    return decide_with_pow(slope, q);
}

// Evaluation policies: how a crossing-search step learns the Decision for the
// residual stability_boundary_a(q, kApexQ) - slope * q. Each has
//   Decision crossing_decision(double slope, double q)
// and kBoundedSlopeSteps, whether the slope search may decide a step from
// bounds on a window's resolution before the window is finished.
//
// ReferenceEval evaluates the boundary with pow, as stability_boundary_a does, every time.
struct ReferenceEval {
    static constexpr bool kBoundedSlopeSteps = false;
    Decision crossing_decision(double slope, double q) const { return decide_with_pow(slope, q); }
};

// FastEval decides from boundary_fast wherever that is proven to give the
// same Decision as the pow-based evaluation.
struct FastEval {
    static constexpr bool kBoundedSlopeSteps = true;
    Decision crossing_decision(double slope, double q) const {
        return decide_fast(slope, q, boundary_fast(q));
    }
};

// The Decision at any q of the scan line of `slope`, for a bisection.
template <class Eval>
auto crossing_decider(const Eval& eval, double slope) {
    return [&eval, slope](double q) { return eval.crossing_decision(slope, q); };
}

template <class Eval>
double crossing(const Eval& eval, double slope, double q_lo, double q_hi) {
    const auto decide_at = crossing_decider(eval, slope);
    return bisect(decide_at, q_lo, q_hi, decide_at(q_lo).negative);
}

inline bool has_window(double slope) {
    // Written so that NaN has no window either.
    return slope > 0.0 && slope < apex_slope();
}

// The searches for both edges of the window of a slope that has one.
//
// Where the scan line already lies under the boundary at kQFloor, the left
// crossing is below the bracket. Bisecting a bracket without a sign change
// would carry q_low up to kApexQ and report a narrow window at the wrong
// mass; the transmitted band starts at kQFloor instead.
template <class Eval>
struct EdgeSearches {
    EdgeSearches(const Eval& eval, double slope)
        : left(eval.crossing_decision(slope, kQFloor).negative
                   ? Bisection(kQFloor, kApexQ, true)
                   : Bisection::finished(kQFloor)),
          right(kApexQ, kBoundaryZeroQ, eval.crossing_decision(slope, kApexQ).negative) {}

    Bisection left;
    Bisection right;
};

template <class Eval>
StabilityWindow window(const Eval& eval, double slope) {
    if (!has_window(slope)) {
        return StabilityWindow{.valid = false, .slope = slope};
    }
    EdgeSearches<Eval> edges(eval, slope);
    const auto decide_at = crossing_decider(eval, slope);
    const double q_low = edges.left.run(decide_at);
    const double q_high = edges.right.run(decide_at);
    return rodvolt::window_from_edges(slope, q_low, q_high);
}

// The Decision of a slope-search step: for the residual
// window(slope).resolution - resolution, with slope inside the search's
// bracket (so the window exists).
//
// The window's resolution is fl(fl(fl(q_high + q_low) * 0.5) /
// fl(q_high - q_low)). Rounding is monotonic, so while the edges are only
// known to lie in their searches' brackets, the resolution lies between the
// same expression at the brackets' corners, and the residual between those
// minus the request. Once that enclosure clears both thresholds the step is
// decided, and the rest of both searches is never run. The enclosure is
// valid, not an estimate: every resolution the finished searches could give
// lies inside it. It may be wider than the range they can actually give (the
// corners need not be reachable together), which costs only a few more steps
// before a decision, never a different one.
template <class Eval>
Decision slope_step_decision(const Eval& eval, double slope, double resolution) {
    if constexpr (!Eval::kBoundedSlopeSteps) {
        return decide(window(eval, slope).resolution - resolution);
    } else {
        EdgeSearches<Eval> edges(eval, slope);
        const auto decide_at = crossing_decider(eval, slope);
        for (;;) {
            if (!edges.left.done()) {
                edges.left.advance(decide_at);
            }
            if (!edges.right.done()) {
                edges.right.advance(decide_at);
            }
            if (edges.left.done() && edges.right.done()) {
                const StabilityWindow w =
                    rodvolt::window_from_edges(slope, edges.left.result(), edges.right.result());
                return decide(w.resolution - resolution);
            }
            const double narrowest = edges.right.lower() - edges.left.upper();
            if (!(narrowest > 0.0)) {
                continue;
            }
            const double widest = edges.right.upper() - edges.left.lower();
            const double least =
                ((edges.right.lower() + edges.left.lower()) * 0.5) / widest - resolution;
            if (least >= kRootTolerance) {
                return Decision{.converged = false, .negative = false};
            }
            const double most =
                ((edges.right.upper() + edges.left.upper()) * 0.5) / narrowest - resolution;
            if (most <= -kRootTolerance) {
                return Decision{.converged = false, .negative = true};
            }
        }
    }
}

template <class Eval>
double slope_search(double resolution) {
    static const double floor_resolution = [] {
        return window(Eval{}, kSlopeFloor).resolution;
    }();
    if (floor_resolution >= resolution) {
        return -1.0;
    }
    const double top = apex_slope() - kSlopeMargin;
    const Eval eval;
    const auto decide_at = [&](double s) { return slope_step_decision(eval, s, resolution); };
    return bisect(decide_at, kSlopeFloor, top, floor_resolution - resolution < 0.0);
}

template <class Eval>
MassSolution mass_resolution(double dc_voltage_v, double rf_voltage_v, double r0_m,
                             double rf_frequency_hz) {
    return mass_resolution_from([](double slope) { return window(Eval{}, slope); }, dc_voltage_v,
                                rf_voltage_v, r0_m, rf_frequency_hz);
}

template <class Eval>
VoltageSolution voltages(double mass_kg, double delta_mass_kg, double r0_m,
                         double rf_frequency_hz) {
    return voltages_from([](double resolution) { return slope_search<Eval>(resolution); },
                         [](double slope) { return window(Eval{}, slope); }, mass_kg,
                         delta_mass_kg, r0_m, rf_frequency_hz);
}

}  // namespace rodvolt::detail
