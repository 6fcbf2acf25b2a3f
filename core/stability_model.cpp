#include "stability_model.hpp"

#include <cmath>

#if defined(__FAST_MATH__)
#error "rodvolt's core must not be built with -ffast-math: its results are exact to the last bit"
#endif

namespace rodvolt {
namespace {

// The bisection rule shared by the crossing search and the slope search.
// r_lo is the residual at lo, evaluated by the caller; the residual at hi is
// never evaluated. The decisions taken at each step (the sign of the residual
// and whether it is below the tolerance) fix the result completely.
template <class Residual>
double bisect(Residual residual, double lo, double hi, double r_lo) {
    for (int step = 0; step < kMaxBisectionSteps; ++step) {
        const double mid = (lo + hi) * 0.5;
        const double r_mid = residual(mid);
        if (std::fabs(r_mid) < kRootTolerance) {
            return mid;
        }
        if ((hi - lo) * 0.5 < kRootTolerance) {
            return mid;
        }
        if ((r_mid < 0.0) == (r_lo < 0.0)) {
            lo = mid;
            r_lo = r_mid;
        } else {
            hi = mid;
        }
    }
    return (lo + hi) * 0.5;
}

double crossing_residual(double slope, double q) {
    return stability_boundary_a(q, kApexQ) - slope * q;
}

// The right series at the apex over kApexQ: the exclusive upper bound of the
// slopes that have a window. Worked out once.
double apex_slope() {
    static const double value = stability_boundary_a(kApexQ, kApexQ) / kApexQ;
    return value;
}

StabilityWindow no_window(double slope) {
    return StabilityWindow{false, slope, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
}

}  // namespace

double stability_boundary_a(double q, double q_switch) {
    const double q2 = q * q;
    const double q4 = std::pow(q, 4.0);
    const double q6 = std::pow(q, 6.0);
    const double q8 = std::pow(q, 8.0);
    if (q < q_switch) {
        return -((((q4 * 7.0) * 0.0078125 - q2 * 0.5) - (q6 * 29.0) / 2304.0) +
                 (q8 * 68687.0) / 18874368.0);
    }
    const double q3 = std::pow(q, 3.0);
    const double q5 = std::pow(q, 5.0);
    const double q7 = std::pow(q, 7.0);
    return (((((((1.0 - q) - q2 * 0.125) + q3 * 0.015625) + q4 / 1536.0) +
              (q5 * 11.0) / 36864.0) +
             (q6 * 49.0) / 589824.0) -
            (q7 * 55.0) / 9437184.0) -
           (q8 * 265.0) / 113246208.0;
}

double find_boundary_crossing(double slope, double q_lo, double q_hi) {
    const auto residual = [slope](double q) { return crossing_residual(slope, q); };
    return bisect(residual, q_lo, q_hi, residual(q_lo));
}

StabilityWindow stability_window(double slope) {
    // Written so that NaN fails too.
    if (!(slope > 0.0) || !(slope < apex_slope())) {
        return no_window(slope);
    }
    const auto residual = [slope](double q) { return crossing_residual(slope, q); };

    // Where the scan line already lies under the boundary at kQFloor, the
    // left crossing is below the bracket. Bisecting a bracket without a sign
    // change would carry q_low up to kApexQ and report a narrow window at the
    // wrong mass; the transmitted band starts at kQFloor instead.
    const double r_floor = residual(kQFloor);
    const double q_low =
        r_floor < 0.0 ? bisect(residual, kQFloor, kApexQ, r_floor) : kQFloor;
    const double q_high = find_boundary_crossing(slope, kApexQ, kBoundaryZeroQ);

    StabilityWindow w{};
    w.valid = true;
    w.slope = slope;
    w.q_low = q_low;
    w.q_high = q_high;
    w.width = q_high - q_low;
    w.q_center = (q_high + q_low) * 0.5;
    w.resolution = w.q_center / w.width;
    w.a_center = w.q_center * slope;
    return w;
}

double slope_for_resolution(double resolution) {
    static const double floor_resolution = stability_window(kSlopeFloor).resolution;
    if (floor_resolution >= resolution) {
        return -1.0;
    }
    const double top = apex_slope() - kSlopeMargin;
    const auto residual = [resolution](double s) {
        return stability_window(s).resolution - resolution;
    };
    return bisect(residual, kSlopeFloor, top, floor_resolution - resolution);
}

}  // namespace rodvolt
