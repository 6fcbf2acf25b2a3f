#include "operating_point.hpp"

#include "model_impl.hpp"

namespace rodvolt {

MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v, double r0_m,
                                   double rf_frequency_hz) {
    return detail::mass_resolution<detail::FastEval>(dc_voltage_v, rf_voltage_v, r0_m,
                                                     rf_frequency_hz);
}

VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz) {
    return detail::voltages<detail::FastEval>(mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
}

}  // namespace rodvolt
