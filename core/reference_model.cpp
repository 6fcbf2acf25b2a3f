#include "reference_model.hpp"

#include "model_impl.hpp"

namespace rodvolt::reference {

using detail::ReferenceEval;

double find_boundary_crossing(double slope, double q_lo, double q_hi) {
    return detail::crossing(ReferenceEval{}, slope, q_lo, q_hi);
}

StabilityWindow stability_window(double slope) {
    return detail::window(ReferenceEval{}, slope);
}

double slope_for_resolution(double resolution) {
    return detail::slope_search<ReferenceEval>(resolution);
}

MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v, double r0_m,
                                   double rf_frequency_hz) {
    return detail::mass_resolution<ReferenceEval>(dc_voltage_v, rf_voltage_v, r0_m,
                                                  rf_frequency_hz);
}

VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz) {
    return detail::voltages<ReferenceEval>(mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
}

}  // namespace rodvolt::reference
