// Operating points of the series model: voltages <-> transmitted mass.
//
// The solvers move between voltages and the stability windows of
// stability_model.hpp by the formulas of physics.hpp (q = 2e V_rf /
// (m (2 pi f r0)^2), a = 4e V_dc / (m (2 pi f r0)^2), slope a/q = 2 V_dc /
// V_rf); the records and the generic solvers are solutions.hpp's.
//
// All quantities are SI: V, m, Hz, kg. A mass-to-charge value is carried as
// mass_kg, the mass of an ion with one elementary charge. Both solvers are
// pure, allocate nothing, throw nothing and report failure only through the
// record's valid flag.
#pragma once

#include "solutions.hpp"
#include "stability_model.hpp"

namespace rodvolt {

// solve_mass_resolution: m/z and resolution transmitted at the given voltages.
//
// Domain: any doubles; the caller checks that they are finite and positive.
// The slope (dc + dc) / rf fixes the window; the mass at its centre is
// ((rf * 2e) / q_center) / (2 pi f r0)^2. Invalid when the slope has no
// window (slope <= 0 or at/above the apex slope, i.e. dc/rf >= ~0.1678773).
// Accuracy: a few ulps on top of the window's own.
MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v,
                                   double r0_m, double rf_frequency_hz);

// solve_voltages: RF and DC voltages that centre mass_kg in a window of
// resolution R = mass_kg / delta_mass_kg.
//
// Domain: any doubles. Invalid only when R is at or below the floor
// resolution of the slope search (about 0.50000296). R above the reachable
// range (about 1.484e9), +inf or NaN give the voltages at the top of the slope
// bracket. No range check on the voltages: overflow gives +inf, still valid.
// Accuracy: the window's resolution matches R to the slope search tolerance;
// fed back into solve_mass_resolution the voltages return mass_kg to a few ulps.
VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz);

}  // namespace rodvolt
