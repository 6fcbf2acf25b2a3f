// The compiled part of rodvolt_tools: the exact model's drop-ins for the
// rodvolt module's two functions, the characteristic values, and the full
// operating point of either model for the package's richer results.
// Argument checks, units and messages are the rodvolt module's own
// (boundary.hpp); nothing here computes physics.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "boundary.hpp"
#include "exact_model.hpp"
#include "mathieu.hpp"
#include "operating_point.hpp"
#include "stability_model.hpp"

namespace py = pybind11;

namespace {

using namespace rodvolt::boundary;
namespace exact = rodvolt::exact;

std::string unreachable_exact(double resolution) {
    if (!(resolution > exact::kFloorResolution)) {
        return std::string(kNoOperatingPoint) + ": R = " + text(resolution) +
               " is not above 0.5, the resolution of a scan line without DC";
    }
    return std::string(kNoOperatingPoint) + ": R = " + text(resolution) + " is above " +
           text(exact::kMaxResolution) +
           ", the largest resolution that double precision resolves to 1e-6 at the apex";
}

std::string no_exact_window(double dc_voltage_v, double rf_voltage_v) {
    const double ratio = dc_voltage_v / rf_voltage_v;
    if (ratio >= exact::kApexDcRfRatio) {
        return std::string(kNoWindow) + ": DC/RF = " + text(ratio) +
               " is at or above the apex ratio " + text(exact::kApexDcRfRatio);
    }
    return std::string(kNoWindow) + ": DC/RF = " + text(ratio) +
           " is so close to the apex ratio " + text(exact::kApexDcRfRatio) +
           " that the window's resolution is above " + text(exact::kMaxResolution) +
           ", beyond what double precision resolves";
}

// The exact model's drop-ins: the same arguments, checks, units, keys and
// messages as the rodvolt module's functions; an unreachable request's
// message goes on to say why.
py::dict exact_calculate_voltages(double r0_mm, double target_m_over_q_amu_per_z,
                                  double resolution, double rf_frequency_mhz) {
    const MassRequest r =
        mass_request(r0_mm, target_m_over_q_amu_per_z, resolution, rf_frequency_mhz);
    check_mass_request(r, resolution, exact::kMaxResolution);
    const rodvolt::VoltageSolution v =
        exact::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz);
    if (!v.valid) {
        throw std::runtime_error(unreachable_exact(resolution));
    }
    check_voltages(r, v.q_center, v.a_center, v.rf_voltage_v, v.dc_voltage_v);
    py::dict result;
    result["rf_voltage_v"] = v.rf_voltage_v;
    result["dc_voltage_v"] = v.dc_voltage_v;
    return result;
}

py::dict exact_calculate_mass_resolution(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                         double rf_frequency_mhz) {
    const VoltageRequest r =
        voltage_request(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    const rodvolt::MassSolution s =
        exact::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m, r.rf_frequency_hz);
    if (!s.valid) {
        throw std::runtime_error(no_exact_window(dc_voltage_v, rf_voltage_v));
    }
    check_mass(r, s.q_center, s.mass_kg);
    py::dict result;
    result["m_over_q_amu_per_z"] = s.mass_kg / kAtomicMassUnit;
    result["resolution"] = s.resolution;
    return result;
}

double checked_characteristic(double (*f)(double), double q) {
    if (!(q >= -exact::kMathieuMaxQ && q <= exact::kMathieuMaxQ)) {
        throw std::invalid_argument("q must be finite and within [-8, 8], not " + text(q));
    }
    return f(q);
}

rodvolt::StabilityWindow window_of(bool use_exact, double slope) {
    return use_exact ? exact::stability_window(slope) : rodvolt::stability_window(slope);
}

py::dict window_dict(const rodvolt::StabilityWindow& w) {
    py::dict d;
    d["valid"] = w.valid;
    d["slope"] = w.slope;
    d["q_low"] = w.q_low;
    d["q_high"] = w.q_high;
    d["q_center"] = w.q_center;
    d["a_center"] = w.a_center;
    d["width"] = w.width;
    d["resolution"] = w.resolution;
    return d;
}

// Everything about one operating point: the voltages, the transmitted m/z
// and the window they come from. m/z is inversely proportional to q at
// fixed voltages, so the window's lower q edge is its upper m/z edge.
py::dict operating_point(const rodvolt::StabilityWindow& w, double rf_voltage_v,
                         double dc_voltage_v, double m_over_q) {
    py::dict d;
    d["rf_voltage_v"] = rf_voltage_v;
    d["dc_voltage_v"] = dc_voltage_v;
    d["m_over_q_amu_per_z"] = m_over_q;
    d["resolution"] = w.resolution;
    d["dc_rf_ratio"] = dc_voltage_v / rf_voltage_v;
    d["slope"] = w.slope;
    d["q_low"] = w.q_low;
    d["q_high"] = w.q_high;
    d["q_center"] = w.q_center;
    d["a_center"] = w.a_center;
    const double low = (m_over_q * w.q_center) / w.q_high;
    const double high = (m_over_q * w.q_center) / w.q_low;
    d["m_over_q_low"] = low;
    d["m_over_q_high"] = high;
    d["delta_m_over_q"] = high - low;
    return d;
}

py::dict operating_point_for_mass(bool use_exact, double r0_mm, double target_m_over_q_amu_per_z,
                                  double resolution, double rf_frequency_mhz) {
    const MassRequest r =
        mass_request(r0_mm, target_m_over_q_amu_per_z, resolution, rf_frequency_mhz);
    check_mass_request(r, resolution, use_exact ? exact::kMaxResolution : series_reachable_top());
    const rodvolt::VoltageSolution v =
        use_exact ? exact::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz)
                  : rodvolt::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz);
    if (!v.valid) {
        throw std::runtime_error(use_exact ? unreachable_exact(resolution) : kNoOperatingPoint);
    }
    check_voltages(r, v.q_center, v.a_center, v.rf_voltage_v, v.dc_voltage_v);
    return operating_point(window_of(use_exact, v.slope), v.rf_voltage_v, v.dc_voltage_v,
                           target_m_over_q_amu_per_z);
}

py::dict operating_point_for_voltages(bool use_exact, double r0_mm, double rf_voltage_v,
                                      double dc_voltage_v, double rf_frequency_mhz) {
    const VoltageRequest r =
        voltage_request(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    const rodvolt::MassSolution s =
        use_exact ? exact::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m,
                                                 r.rf_frequency_hz)
                  : rodvolt::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m,
                                                   r.rf_frequency_hz);
    if (!s.valid) {
        throw std::runtime_error(use_exact ? no_exact_window(dc_voltage_v, rf_voltage_v)
                                           : std::string(kNoWindow));
    }
    check_mass(r, s.q_center, s.mass_kg);
    return operating_point(window_of(use_exact, s.slope), rf_voltage_v, dc_voltage_v,
                           s.mass_kg / kAtomicMassUnit);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Compiled part of rodvolt_tools: the exact stability region and operating points.";

    m.def("calculate_voltages", &exact_calculate_voltages, py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          "RF and DC voltages for a target m/z and resolution on the exact stability region.");
    m.def("calculate_mass_resolution", &exact_calculate_mass_resolution, py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("rf_frequency_mhz"),
          "Transmitted m/z and resolution at RF and DC voltages on the exact stability region.");
    m.def("mathieu_a0", [](double q) { return checked_characteristic(exact::mathieu_a0, q); },
          py::arg("q"), "Mathieu characteristic value a0(q), for |q| <= 8.");
    m.def("mathieu_b1", [](double q) { return checked_characteristic(exact::mathieu_b1, q); },
          py::arg("q"), "Mathieu characteristic value b1(q), for |q| <= 8.");
    m.def("window", [](bool use_exact, double slope) { return window_dict(window_of(use_exact, slope)); },
          py::arg("exact"), py::arg("slope"),
          "The operating window of the scan line a = slope * q in either model.");
    m.def("operating_point_for_mass", &operating_point_for_mass, py::arg("exact"), py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          "Voltages and window for a target m/z and resolution, in either model.");
    m.def("operating_point_for_voltages", &operating_point_for_voltages, py::arg("exact"),
          py::arg("r0_mm"), py::arg("rf_voltage_v"), py::arg("dc_voltage_v"),
          py::arg("rf_frequency_mhz"),
          "Transmitted m/z and window at RF and DC voltages, in either model.");

    m.attr("APEX_Q") = exact::kApexQ;
    m.attr("APEX_A") = exact::kApexA;
    m.attr("APEX_SLOPE") = exact::kApexSlope;
    m.attr("APEX_DC_RF_RATIO") = exact::kApexDcRfRatio;
    m.attr("B1_ZERO_Q") = exact::kB1ZeroQ;
    m.attr("FLOOR_RESOLUTION") = exact::kFloorResolution;
    m.attr("MAX_RESOLUTION") = exact::kMaxResolution;
    m.attr("MATHIEU_MAX_Q") = exact::kMathieuMaxQ;
    m.attr("SERIES_APEX_Q") = rodvolt::kApexQ;
    m.attr("SERIES_BOUNDARY_ZERO_Q") = rodvolt::kBoundaryZeroQ;
}
