// The Python module rodvolt: the two functions of the series model, as
// python_boundary.hpp and the requests library define them.
#include <pybind11/pybind11.h>

#include "python_boundary.hpp"

namespace py = pybind11;

namespace {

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

using Series = rodvolt::requests::SeriesModel;

}  // namespace

PYBIND11_MODULE(rodvolt, m) {
    m.doc() = "Python bindings for QMF voltage calculations.";
    m.attr("__version__") = RODVOLT_VERSION;  // pyproject.toml's, through CMake
    m.def("calculate_voltages", &rodvolt::bindings::calculate_voltages<Series>, py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          kVoltagesDoc);
    m.def("calculate_mass_resolution", &rodvolt::bindings::calculate_mass_resolution<Series>,
          py::arg("r0_mm"), py::arg("rf_voltage_v"), py::arg("dc_voltage_v"),
          py::arg("rf_frequency_mhz"), kMassResolutionDoc);
}
