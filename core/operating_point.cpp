#include "operating_point.hpp"

#include "stability_model.hpp"

namespace rodvolt {
namespace {

// 2 pi, and 2e written out as its own literal; both exactly as the model
// has always used them.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwiceElementaryCharge = 3.204353268e-19;

}  // namespace

MassSolution solve_mass_resolution(double dc_voltage_v, double rf_voltage_v,
                                   double r0_m, double rf_frequency_hz) {
    MassSolution s{false, 0.0, 0.0, 0.0, 0.0, 0.0, dc_voltage_v, rf_voltage_v};
    s.slope = (dc_voltage_v + dc_voltage_v) / rf_voltage_v;
    const StabilityWindow w = stability_window(s.slope);
    if (!w.valid) {
        return s;
    }
    s.valid = true;
    s.resolution = w.resolution;
    s.q_center = w.q_center;
    s.a_center = w.a_center;
    const double omega_r0 = (rf_frequency_hz * kTwoPi) * r0_m;
    s.mass_kg = ((rf_voltage_v * kTwiceElementaryCharge) / w.q_center) / (omega_r0 * omega_r0);
    return s;
}

VoltageSolution solve_voltages(double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz) {
    VoltageSolution v{false, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    v.resolution = mass_kg / delta_mass_kg;
    const double slope = slope_for_resolution(v.resolution);
    if (slope < 0.0) {
        return v;
    }
    const StabilityWindow w = stability_window(slope);
    v.valid = w.valid;
    v.slope = w.slope;
    v.q_center = w.q_center;
    v.a_center = w.a_center;
    const double k = (rf_frequency_hz * kTwoPi) * r0_m;
    const double scale = (k * k) * mass_kg;
    v.rf_voltage_v = ((scale * w.q_center) * 0.5) / kElementaryCharge;
    v.dc_voltage_v = ((scale * w.a_center) * 0.25) / kElementaryCharge;
    return v;
}

}  // namespace rodvolt
