// What a model's two solvers return, and the solvers themselves written once
// for any model that can give the window of a slope and the slope of a
// resolution.
#pragma once

#include <cmath>
#include <limits>

#include "physics.hpp"
#include "window.hpp"

namespace rodvolt {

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
    s.mass_kg = mass_at_q(rf_voltage_v, w.q_center, r0_m, rf_frequency_hz);
    return s;
}

// voltages_at_slope: the voltages at the centre of the window of a slope
// found for resolution R (mass_kg / delta_mass_kg); NaN for a slope out of
// reach. Any other slope is one, negative ones too: a drive whose zone sits
// below a = 0 scans along a line of negative DC.
template <class WindowOf>
VoltageSolution voltages_at_slope(double slope, WindowOf&& window_of, double mass_kg,
                                  double delta_mass_kg, double r0_m, double rf_frequency_hz) {
    VoltageSolution v{.valid = false};
    v.resolution = mass_kg / delta_mass_kg;
    if (std::isnan(slope)) {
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

// voltages_from: solve_voltages for any model of the first zone, given its
// slope search (double slope_for(double resolution), negative when out of
// reach: the first zone's slopes are never negative) and its window of a
// slope.
template <class SlopeFor, class WindowOf>
VoltageSolution voltages_from(SlopeFor&& slope_for, WindowOf&& window_of, double mass_kg,
                              double delta_mass_kg, double r0_m, double rf_frequency_hz) {
    const double slope = slope_for(mass_kg / delta_mass_kg);
    return voltages_at_slope(slope < 0.0 ? std::numeric_limits<double>::quiet_NaN() : slope,
                             window_of, mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
}

}  // namespace rodvolt
