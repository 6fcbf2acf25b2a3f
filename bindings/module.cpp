// The Python module rodvolt: argument checks, unit conversion and result
// dictionaries around the core solvers. Nothing here computes physics.
#include <pybind11/pybind11.h>

#include "boundary.hpp"
#include "operating_point.hpp"

namespace py = pybind11;

namespace {

using namespace rodvolt::boundary;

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

py::dict calculate_voltages(double r0_mm, double target_m_over_q_amu_per_z, double resolution,
                            double rf_frequency_mhz) {
    const MassRequest r =
        mass_request(r0_mm, target_m_over_q_amu_per_z, resolution, rf_frequency_mhz);
    check_mass_request(r, resolution, series_reachable_top());
    const rodvolt::VoltageSolution v =
        rodvolt::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz);
    if (!v.valid) {
        throw std::runtime_error(kNoOperatingPoint);
    }
    check_voltages(r, v.q_center, v.a_center, v.rf_voltage_v, v.dc_voltage_v);
    py::dict result;
    result["rf_voltage_v"] = v.rf_voltage_v;
    result["dc_voltage_v"] = v.dc_voltage_v;
    return result;
}

py::dict calculate_mass_resolution(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                   double rf_frequency_mhz) {
    const VoltageRequest r =
        voltage_request(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    const rodvolt::MassSolution s =
        rodvolt::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m, r.rf_frequency_hz);
    if (!s.valid) {
        throw std::runtime_error(kNoWindow);
    }
    check_mass(r, s.q_center, s.mass_kg);
    py::dict result;
    result["m_over_q_amu_per_z"] = s.mass_kg / kAtomicMassUnit;
    result["resolution"] = s.resolution;
    return result;
}

}  // namespace

PYBIND11_MODULE(rodvolt, m) {
    m.doc() = "Python bindings for QMF voltage calculations.";
    m.attr("__version__") = RODVOLT_VERSION;  // pyproject.toml's, through CMake
    m.def("calculate_voltages", &calculate_voltages, py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          kVoltagesDoc);
    m.def("calculate_mass_resolution", &calculate_mass_resolution, py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("rf_frequency_mhz"),
          kMassResolutionDoc);
}
