// Operating points of a quadrupole mass filter: voltages <-> transmitted mass.
//
// With the RF voltage V_rf per-rod peak-to-peak and the DC voltage V_dc
// pole-to-pole, the Mathieu parameters of an ion of mass m and charge e in a
// filter of field radius r0 driven at frequency f are
//   q = 2e V_rf / (m (2 pi f r0)^2),   a = 4e V_dc / (m (2 pi f r0)^2),
// so every scan line has slope a/q = 2 V_dc / V_rf. The solvers below move
// between these and the stability windows of stability_model.hpp.
//
// All quantities are SI: V, m, Hz, kg. A mass-to-charge value is carried as
// mass_kg, the mass of an ion with one elementary charge. Both solvers are
// pure, allocate nothing, throw nothing and report failure only through the
// record's valid flag.
#pragma once

#include "fp_policy.hpp"
#include "stability_model.hpp"

namespace rodvolt {

// Elementary charge, C (exact in the SI since 2019).
inline constexpr double kElementaryCharge = 1.602176634e-19;

// 2 pi and 2e. Doubling is exact, so these are bit for bit the literals the
// model has always used, 6.283185307179586 and 3.204353268e-19.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kTwiceElementaryCharge = 2.0 * kElementaryCharge;
static_assert(kTwoPi == 6.283185307179586 && kTwiceElementaryCharge == 3.204353268e-19);

// (2 pi f r0)^2, formed as ((f * 2 pi) * r0) squared: the scale between
// Mathieu parameters and voltages per unit of mass and charge.
inline double omega_r0_squared(double r0_m, double rf_frequency_hz) {
    const double omega_r0 = (rf_frequency_hz * kTwoPi) * r0_m;
    return omega_r0 * omega_r0;
}

// mass_at_window_centre: the mass (kg, one elementary charge) whose window
// centre q_center lies at the RF voltage rf_voltage_v:
// ((rf * 2e) / q_center) / (2 pi f r0)^2, in that order.
inline double mass_at_window_centre(double rf_voltage_v, double q_center, double r0_m,
                                    double rf_frequency_hz) {
    return ((rf_voltage_v * kTwiceElementaryCharge) / q_center) /
           omega_r0_squared(r0_m, rf_frequency_hz);
}

struct Voltages {
    double rf_voltage_v = 0.0;  // per-rod peak-to-peak
    double dc_voltage_v = 0.0;  // pole-to-pole
};

// voltages_at_window_centre: the voltages that put mass_kg at the window
// centre (q_center, a_center). With K = (2 pi f r0)^2 m:
// rf = ((K q_center) / 2) / e and dc = ((K a_center) / 4) / e.
inline Voltages voltages_at_window_centre(double q_center, double a_center, double mass_kg,
                                          double r0_m, double rf_frequency_hz) {
    const double scale = omega_r0_squared(r0_m, rf_frequency_hz) * mass_kg;
    return Voltages{((scale * q_center) * 0.5) / kElementaryCharge,
                    ((scale * a_center) * 0.25) / kElementaryCharge};
}

// Result of solve_mass_resolution. When valid is false, mass_kg, resolution,
// q_center and a_center are zero; slope and both voltages keep their values.
struct MassSolution {
    bool valid = false;         // the voltage ratio has a transmitted window
    double mass_kg = 0.0;       // transmitted m/z as the mass of a singly charged ion
    double resolution = 0.0;    // resolution of the window
    double slope = 0.0;         // 2 * dc / rf, set also when invalid
    double q_center = 0.0;      // q at the window centre
    double a_center = 0.0;      // a at the window centre
    double dc_voltage_v = 0.0;  // as passed in, pole-to-pole
    double rf_voltage_v = 0.0;  // as passed in, per-rod peak-to-peak
};

// Result of solve_voltages. When valid is false, every field but resolution
// is zero.
struct VoltageSolution {
    bool valid = false;         // the requested resolution is above the floor
    double resolution = 0.0;    // the request, mass_kg / delta_mass_kg
    double slope = 0.0;         // a/q of the scan line found
    double q_center = 0.0;      // q at the window centre
    double a_center = 0.0;      // a at the window centre
    double dc_voltage_v = 0.0;  // pole-to-pole DC voltage
    double rf_voltage_v = 0.0;  // per-rod peak-to-peak RF voltage
};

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

// mass_resolution_from: solve_mass_resolution for any model, given its
// window of a slope (StabilityWindow window_of(double slope)): the slope
// (dc + dc) / rf, its window, and the mass at the window's centre.
template <class WindowOf>
MassSolution mass_resolution_from(WindowOf&& window_of, double dc_voltage_v, double rf_voltage_v,
                                  double r0_m, double rf_frequency_hz) {
    MassSolution s{.valid = false, .dc_voltage_v = dc_voltage_v, .rf_voltage_v = rf_voltage_v};
    s.slope = (dc_voltage_v + dc_voltage_v) / rf_voltage_v;
    const StabilityWindow w = window_of(s.slope);
    if (!w.valid) {
        return s;
    }
    s.valid = true;
    s.resolution = w.resolution;
    s.q_center = w.q_center;
    s.a_center = w.a_center;
    s.mass_kg = mass_at_window_centre(rf_voltage_v, w.q_center, r0_m, rf_frequency_hz);
    return s;
}

// voltages_from: solve_voltages for any model, given its slope search
// (double slope_for(double resolution), negative when out of reach) and its
// window of a slope.
template <class SlopeFor, class WindowOf>
VoltageSolution voltages_from(SlopeFor&& slope_for, WindowOf&& window_of, double mass_kg,
                              double delta_mass_kg, double r0_m, double rf_frequency_hz) {
    VoltageSolution v{.valid = false};
    v.resolution = mass_kg / delta_mass_kg;
    const double slope = slope_for(v.resolution);
    if (slope < 0.0) {
        return v;
    }
    const StabilityWindow w = window_of(slope);
    if (!w.valid) {
        return v;
    }
    v.valid = true;
    v.slope = w.slope;
    v.q_center = w.q_center;
    v.a_center = w.a_center;
    const Voltages volts =
        voltages_at_window_centre(w.q_center, w.a_center, mass_kg, r0_m, rf_frequency_hz);
    v.rf_voltage_v = volts.rf_voltage_v;
    v.dc_voltage_v = volts.dc_voltage_v;
    return v;
}

}  // namespace rodvolt
