#include "stability_model.hpp"

#include <cmath>
#include <limits>

#include "model_impl.hpp"

namespace rodvolt {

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

namespace detail {

double apex_slope() {
    static const double value = stability_boundary_a(kApexQ, kApexQ) / kApexQ;
    return value;
}

}  // namespace detail

double find_boundary_crossing(double slope, double q_lo, double q_hi) {
    return detail::crossing(detail::FastEval{}, slope, q_lo, q_hi);
}

StabilityWindow stability_window(double slope) {
    return detail::window(detail::FastEval{}, slope);
}

double slope_for_resolution(double resolution) {
    return detail::slope_search<detail::FastEval>(resolution);
}

double apex_slope() { return detail::apex_slope(); }

double apex_dc_rf_ratio() {
    static const double value = stability_boundary_a(kApexQ, kApexQ) / kApexQ * 0.5;
    return value;
}

double floor_resolution() {
    static const double value = stability_window(kSlopeFloor).resolution;
    return value;
}

double max_resolution() {
    static const double value =
        stability_window(slope_for_resolution(std::numeric_limits<double>::infinity())).resolution;
    return value;
}

}  // namespace rodvolt
