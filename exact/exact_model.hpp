// Operating windows and operating points on the exact first stability region.
//
// The same questions as the series model of stability_model.hpp and
// operating_point.hpp, answered on the region bounded by the Mathieu
// characteristic values themselves: a scan line a = slope * q enters the
// region where it meets the left edge -a0(q) (q_low) and leaves it where it
// meets the right edge b1(q) (q_high). Centre, width, resolution, mass and
// voltages are formed from the edges exactly as the series model forms them,
// with the same records, units and voltage conventions.
//
// Every routine is pure: no allocation, no state, no exceptions, no locks.
// Only +, -, *, / on the path, so results are the same bits on every IEEE
// platform and compiler (see mathieu.hpp).
#pragma once

#include "solutions.hpp"

namespace rodvolt::exact {

// Resolutions at or below this have no scan line: as the slope goes to 0 the
// window opens from q = 0 to kB1ZeroQ and its resolution falls to 1/2.
inline constexpr double kFloorResolution = 0.5;

// The largest resolution that double precision resolves to 1e-6 relative.
// Near the apex the window's width is the difference of two edges that are
// each known to a few ulp (1.1e-16 at q ~ 0.7), and a slope is known to an
// ulp, so R's relative error grows as a few 1e-16 R. Against a 50-digit mpmath
// reference, slopes searched for R between 1e8 and 1e9 give windows within
// 2.2e-7 of R, at 3e9 5.5e-7, and from about 3e10 above 1e-6
// (docs/exact_model.md; tests/python/test_exact_model.py checks the bound).
inline constexpr double kMaxResolution = 1e9;

// The forward solve's limit: kMaxResolution with the 1e-6 that R is known to
// there, so that every voltage pair the inverse returns for a request up to
// kMaxResolution goes back through the forward solve.
inline constexpr double kMaxForwardResolution = kMaxResolution * (1.0 + 1e-6);

// stability_window: the window of the scan line a = slope * q.
// Domain: any slope. Valid for 0 < slope < kApexSlope; otherwise (and for
// NaN, or a slope so close to the apex that the computed edges no longer
// leave a gap) valid is false and every field but slope is zero.
// Accuracy: q_low and q_high within a few ulp of the true crossings.
StabilityWindow stability_window(double slope);

// slope_for_resolution: the slope whose window has resolution R.
// Domain: any double. Returns -1.0 unless kFloorResolution < R <=
// kMaxResolution (NaN included). Newton's method on width/centre, kept in
// the bracket (0, kApexSlope), to the rounding of the window's resolution:
// stability_window(result).resolution matches R to about 2e-16 R relative.
double slope_for_resolution(double resolution);

// solve_mass_resolution: m/z and resolution transmitted at the given
// voltages, as rodvolt::solve_mass_resolution but on the exact region.
// Invalid when the slope 2 dc / rf has no window, or its window is too narrow
// to resolve (resolution above kMaxForwardResolution).
MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v, double r0_m,
                                   double rf_frequency_hz);

// solve_voltages: RF and DC voltages that centre mass_kg in a window of
// resolution R = mass_kg / delta_mass_kg, as rodvolt::solve_voltages but on
// the exact region. Invalid when slope_for_resolution(R) is -1.
VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz);

}  // namespace rodvolt::exact
