// What both extension modules do at the Python boundary, in one place so that
// their checks, units and messages cannot drift apart: the argument check,
// the unit conversions and the fixed error messages.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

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

}  // namespace rodvolt::boundary
