// What both extension modules do at the Python boundary, in one place so that
// their checks, units and messages cannot drift apart: the argument check,
// the unit conversions, the range check of what the conversions form, and
// the fixed error messages.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "operating_point.hpp"
#include "stability_model.hpp"

namespace rodvolt::boundary {

// Unified atomic mass unit, kg (CODATA 2018). m/z in amu per elementary
// charge times this is the mass of a singly charged ion.
inline constexpr double kAtomicMassUnit = 1.6605390666e-27;

// Unit conversions at the boundary are multiplications: x * 0.001 and
// x / 1000 can differ in the last bit, and results are compared exactly.
inline constexpr double kMetresPerMillimetre = 0.001;
inline constexpr double kHertzPerMegahertz = 1000000.0;

inline constexpr const char* kNoWindow = "voltage ratio gives no transmitted operating window";
inline constexpr const char* kNoOperatingPoint =
    "requested resolution is unreachable; no operating point exists";

// Zero, negative zero, negatives, NaN and infinities are all refused.
inline void require_positive_finite(const char* name, double value) {
    if (!(std::isfinite(value) && value > 0.0)) {
        throw std::invalid_argument(std::string(name) + " must be finite and positive");
    }
}

// The arguments of a mass-to-voltages request, checked and in SI units.
struct MassRequest {
    double mass_kg;
    double delta_mass_kg;
    double r0_m;
    double rf_frequency_hz;
};

inline MassRequest mass_request(double r0_mm, double target_m_over_q_amu_per_z,
                                double resolution, double rf_frequency_mhz) {
    require_positive_finite("r0_mm", r0_mm);
    require_positive_finite("target_m_over_q_amu_per_z", target_m_over_q_amu_per_z);
    require_positive_finite("resolution", resolution);
    require_positive_finite("rf_frequency_mhz", rf_frequency_mhz);
    const double mass_kg = target_m_over_q_amu_per_z * kAtomicMassUnit;
    return MassRequest{mass_kg, mass_kg / resolution, r0_mm * kMetresPerMillimetre,
                       rf_frequency_mhz * kHertzPerMegahertz};
}

// The arguments of a voltages-to-mass request, checked and in SI units.
struct VoltageRequest {
    double rf_voltage_v;
    double dc_voltage_v;
    double r0_m;
    double rf_frequency_hz;
};

inline VoltageRequest voltage_request(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                      double rf_frequency_mhz) {
    require_positive_finite("r0_mm", r0_mm);
    require_positive_finite("rf_voltage_v", rf_voltage_v);
    require_positive_finite("dc_voltage_v", dc_voltage_v);
    require_positive_finite("rf_frequency_mhz", rf_frequency_mhz);
    return VoltageRequest{rf_voltage_v, dc_voltage_v, r0_mm * kMetresPerMillimetre,
                          rf_frequency_mhz * kHertzPerMegahertz};
}

// Range of what the conversions form. Finite, positive arguments can still
// form quantities outside the normal doubles: an r0 of 5e-324 mm is 0 m, and
// (2 pi f r0)^2 underflows or overflows for extreme radii and frequencies.
// A result that came through such a quantity would be NaN, a silent 0.0, or
// a number that lost its precision as a subnormal; the call refuses it
// instead and names the arguments responsible. A result that overflows to
// +inf through large, normal quantities is returned as it is.

// Numbers in messages read as Python shows them.
inline std::string text(double x) { return pybind11::repr(pybind11::float_(x)).cast<std::string>(); }

inline bool normal_or_overflow(double x) {
    return std::isnormal(x) || x == std::numeric_limits<double>::infinity();
}

// Throws unless `value` (what `arguments` formed) is a normal double or, where
// `overflow_allowed`, +inf.
inline void require_in_range(const char* arguments, const char* what, double value,
                             bool overflow_allowed = true) {
    if (std::isnormal(value) || (overflow_allowed && value == std::numeric_limits<double>::infinity())) {
        return;
    }
    const std::string how = std::isnan(value)  ? "is not a number"
                            : std::isinf(value) ? "overflows"
                                                : "underflows to " + text(value);
    throw std::invalid_argument(std::string(arguments) + " out of range: " + what + " " + how);
}

// The series model's highest reachable resolution: requests above it all get
// the same voltages, so how precisely their mass width is known is moot.
inline double series_reachable_top() {
    static const double top =
        rodvolt::stability_window(rodvolt::slope_for_resolution(std::numeric_limits<double>::infinity()))
            .resolution;
    return top;
}

// What a mass-to-voltages request forms before its voltages. The mass width
// carries the requested resolution to the solver; it matters only for a
// request the solver can still tell apart from its neighbours (at or below
// `reachable`).
inline void check_mass_request(const MassRequest& r, double resolution, double reachable) {
    require_in_range("r0_mm", "r0 in metres", r.r0_m);
    require_in_range("rf_frequency_mhz", "the frequency in Hz", r.rf_frequency_hz);
    require_in_range("target_m_over_q_amu_per_z", "the mass in kg", r.mass_kg, false);
    if (resolution <= reachable) {
        require_in_range("target_m_over_q_amu_per_z and resolution", "the mass width in kg",
                         r.delta_mass_kg, false);
    }
    const double omega_r0_2 = rodvolt::omega_r0_squared(r.r0_m, r.rf_frequency_hz);
    require_in_range("r0_mm and rf_frequency_mhz", "(2 pi f r0)^2", omega_r0_2);
    require_in_range("r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z",
                     "(2 pi f r0)^2 times the mass", omega_r0_2 * r.mass_kg);
}

// The voltages of a valid solution, and the products they are divided from.
inline void check_voltages(const MassRequest& r, double q_center, double a_center,
                           double rf_voltage_v, double dc_voltage_v) {
    const char* all = "r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z";
    const double scale = rodvolt::omega_r0_squared(r.r0_m, r.rf_frequency_hz) * r.mass_kg;
    require_in_range(all, "the RF voltage before its division by e", (scale * q_center) * 0.5);
    require_in_range(all, "the DC voltage before its division by e", (scale * a_center) * 0.25);
    require_in_range(all, "the RF voltage", rf_voltage_v);
    require_in_range(all, "the DC voltage", dc_voltage_v);
}

// What a voltages-to-mass request forms, and the mass of a valid solution.
// (2 pi f r0)^2 may underflow to exactly zero: the mass is then +inf, an
// overflow, and is returned; a subnormal one would make it imprecise.
inline void check_mass(const VoltageRequest& r, double q_center, double mass_kg) {
    require_in_range("r0_mm", "r0 in metres", r.r0_m);
    require_in_range("rf_frequency_mhz", "the frequency in Hz", r.rf_frequency_hz);
    const double omega_r0_2 = rodvolt::omega_r0_squared(r.r0_m, r.rf_frequency_hz);
    if (omega_r0_2 != 0.0) {
        require_in_range("r0_mm and rf_frequency_mhz", "(2 pi f r0)^2", omega_r0_2, false);
    }
    const double charge = r.rf_voltage_v * rodvolt::kTwiceElementaryCharge;
    require_in_range("rf_voltage_v", "the RF voltage times 2e", charge, false);
    require_in_range("rf_voltage_v", "the RF voltage times 2e over q", charge / q_center, false);
    require_in_range("rf_voltage_v, r0_mm and rf_frequency_mhz", "the mass in kg", mass_kg);
    require_in_range("rf_voltage_v, r0_mm and rf_frequency_mhz", "the m/z",
                     mass_kg / kAtomicMassUnit);
}

}  // namespace rodvolt::boundary
