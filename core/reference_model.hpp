// The model evaluated the straightforward way: every bisection step evaluates
// stability_boundary_a itself, with its pow calls.
//
// The functions in stability_model.hpp and operating_point.hpp return the
// same results to the last bit, faster (they decide most bisection steps from
// a cheaper evaluation with a proven error bound). These are kept as the
// yardstick for that claim: the differential tests and the benchmarks compare
// against them. Domains, results and accuracy are those of the functions of
// the same names.
#pragma once

#include "operating_point.hpp"
#include "stability_model.hpp"

namespace rodvolt::reference {

double find_boundary_crossing(double slope, double q_lo, double q_hi);
StabilityWindow stability_window(double slope);
double slope_for_resolution(double resolution);
MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v, double r0_m,
                                   double rf_frequency_hz);
VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz);

}  // namespace rodvolt::reference
