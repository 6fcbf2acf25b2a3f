// The Python module rodvolt: argument checks, unit conversion and result
// dictionaries around the core solvers. Nothing here computes physics.
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "operating_point.hpp"

namespace py = pybind11;

namespace {

// Unified atomic mass unit, kg (CODATA 2018). m/z in amu per elementary
// charge times this is the mass of a singly charged ion.
constexpr double kAtomicMassUnit = 1.6605390666e-27;

// Unit conversions at the boundary are multiplications: x * 0.001 and
// x / 1000 can differ in the last bit, and results are compared exactly.
constexpr double kMetresPerMillimetre = 0.001;
constexpr double kHertzPerMegahertz = 1000000.0;

constexpr const char* kNoWindow = "voltage ratio gives no transmitted operating window";
constexpr const char* kNoOperatingPoint =
    "requested resolution is unreachable; no operating point exists";

constexpr const char* kVoltagesDoc = R"(
Calculate QMF RF and DC electrode voltages.

Args:
    r0_mm: Field radius from central axis to rod surface [mm].
    target_m_over_q_amu_per_z: Target mass-to-charge value [amu/Z].
    resolution: Resolving power R = (m/q) / delta(m/q).
    rf_frequency_mhz: RF drive frequency [MHz].

Returns:
    dict: ``{"rf_voltage_v": ..., "dc_voltage_v": ...}``.

The RF voltage is the per-rod peak-to-peak voltage. The DC voltage is
pole-to-pole, with rods at +/-dc_voltage_v/2.
)";

constexpr const char* kMassResolutionDoc = R"(
Calculate the transmitted mass-to-charge value and resolution from QMF voltages.

Args:
    r0_mm: Field radius from central axis to rod surface [mm].
    rf_voltage_v: Per-rod peak-to-peak RF voltage [V].
    dc_voltage_v: Pole-to-pole DC voltage [V].
    rf_frequency_mhz: RF drive frequency [MHz].

Returns:
    dict: ``{"m_over_q_amu_per_z": ..., "resolution": ...}``.

The RF and DC voltage conventions are the same as ``calculate_voltages``.
)";

// Zero, negative zero, negatives, NaN and infinities are all refused.
void require_positive_finite(const char* name, double value) {
    if (!(std::isfinite(value) && value > 0.0)) {
        throw std::invalid_argument(std::string(name) + " must be finite and positive");
    }
}

py::dict calculate_voltages(double r0_mm, double target_m_over_q_amu_per_z, double resolution,
                            double rf_frequency_mhz) {
    require_positive_finite("r0_mm", r0_mm);
    require_positive_finite("target_m_over_q_amu_per_z", target_m_over_q_amu_per_z);
    require_positive_finite("resolution", resolution);
    require_positive_finite("rf_frequency_mhz", rf_frequency_mhz);

    const double mass_kg = target_m_over_q_amu_per_z * kAtomicMassUnit;
    const double rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    const double r0_m = r0_mm * kMetresPerMillimetre;
    const double delta_mass_kg = mass_kg / resolution;

    const rodvolt::VoltageSolution v =
        rodvolt::solve_voltages(mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
    if (!v.valid) {
        throw std::runtime_error(kNoOperatingPoint);
    }
    py::dict result;
    result["rf_voltage_v"] = v.rf_voltage_v;
    result["dc_voltage_v"] = v.dc_voltage_v;
    return result;
}

py::dict calculate_mass_resolution(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                   double rf_frequency_mhz) {
    require_positive_finite("r0_mm", r0_mm);
    require_positive_finite("rf_voltage_v", rf_voltage_v);
    require_positive_finite("dc_voltage_v", dc_voltage_v);
    require_positive_finite("rf_frequency_mhz", rf_frequency_mhz);

    const double rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    const double r0_m = r0_mm * kMetresPerMillimetre;

    const rodvolt::MassSolution s =
        rodvolt::solve_mass_resolution(dc_voltage_v, rf_voltage_v, r0_m, rf_frequency_hz);
    if (!s.valid) {
        throw std::runtime_error(kNoWindow);
    }
    py::dict result;
    result["m_over_q_amu_per_z"] = s.mass_kg / kAtomicMassUnit;
    result["resolution"] = s.resolution;
    return result;
}

}  // namespace

PYBIND11_MODULE(rodvolt, m) {
    m.doc() = "Python bindings for QMF voltage calculations.";
    m.attr("__version__") = "0.1.2";
    m.def("calculate_voltages", &calculate_voltages, py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          kVoltagesDoc);
    m.def("calculate_mass_resolution", &calculate_mass_resolution, py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("rf_frequency_mhz"),
          kMassResolutionDoc);
}
