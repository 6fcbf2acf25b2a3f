// What both extension modules do at the Python boundary, in one place so that
// their checks, units and messages cannot drift apart: the argument check,
// the unit conversions, the range check of what the conversions form, and
// the errors.
//
// A request is first solved without Python and without exceptions, to an
// Outcome that says what went wrong, if anything; only then, with the
// interpreter lock held, is a failed Outcome turned into an exception. So the
// same code serves one call and an array of calls spread over threads.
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

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Why a request has no answer.
enum class Failure : unsigned char {
    none,
    bad_argument,  // not finite and positive: `arguments` is its name
    out_of_range,  // `arguments` formed `what`, whose `value` left the normal doubles
    unreachable,   // no operating point for the requested resolution
    no_window,     // the voltage ratio has no window
};

struct Outcome {
    Failure failure = Failure::none;
    const char* arguments = nullptr;
    const char* what = nullptr;
    double value = 0.0;

    bool ok() const { return failure == Failure::none; }
};

// Zero, negative zero, negatives, NaN and infinities are all refused.
inline bool positive_finite(Outcome& o, const char* name, double value) {
    if (std::isfinite(value) && value > 0.0) {
        return true;
    }
    o = Outcome{.failure = Failure::bad_argument, .arguments = name};
    return false;
}

// Range of what the conversions form. Finite, positive arguments can still
// form quantities outside the normal doubles: an r0 of 5e-324 mm is 0 m, and
// (2 pi f r0)^2 underflows or overflows for extreme radii and frequencies.
// A result that came through such a quantity would be NaN, a silent 0.0, or
// a number that lost its precision as a subnormal; the call refuses it
// instead and names the arguments responsible. A result that overflows to
// +inf through large, normal quantities is returned as it is.
inline bool in_range(Outcome& o, const char* arguments, const char* what, double value,
                     bool overflow_allowed = true) {
    if (std::isnormal(value) || (overflow_allowed && value == kInf)) {
        return true;
    }
    o = Outcome{.failure = Failure::out_of_range, .arguments = arguments, .what = what,
                .value = value};
    return false;
}

// The arguments of a mass-to-voltages request, in SI units.
struct MassRequest {
    double mass_kg = 0.0;
    double delta_mass_kg = 0.0;
    double r0_m = 0.0;
    double rf_frequency_hz = 0.0;
};

struct VoltagesOutcome {
    Outcome outcome;
    rodvolt::VoltageSolution solution;
};

// The arguments of a voltages-to-mass request, in SI units.
struct VoltageRequest {
    double rf_voltage_v = 0.0;
    double dc_voltage_v = 0.0;
    double r0_m = 0.0;
    double rf_frequency_hz = 0.0;
};

struct MassOutcome {
    Outcome outcome;
    rodvolt::MassSolution solution;
    double m_over_q_amu_per_z = 0.0;
};

// The series model as the boundary sees it. A model provides the two
// solvers, the highest resolution whose request it can tell apart from its
// neighbours, and the messages of its two failures.
struct SeriesModel {
    static rodvolt::VoltageSolution voltages(const MassRequest& r) {
        return rodvolt::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz);
    }
    static rodvolt::MassSolution mass(const VoltageRequest& r) {
        return rodvolt::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m,
                                              r.rf_frequency_hz);
    }
    // Requests above the top of the slope search all get the same voltages.
    static double reachable_resolution() {
        static const double top =
            rodvolt::stability_window(rodvolt::slope_for_resolution(kInf)).resolution;
        return top;
    }
    static std::string unreachable_message(double /*resolution*/) { return kNoOperatingPoint; }
    static std::string no_window_message(double /*dc_voltage_v*/, double /*rf_voltage_v*/) {
        return kNoWindow;
    }
};

// calculate_voltages, without Python: checks in parameter order, converts,
// checks the range of what it forms, solves, and checks the voltages. The
// mass width carries the resolution to the solver; it matters only for a
// request the model can still tell apart from its neighbours.
template <class Model>
VoltagesOutcome solve_for_mass(double r0_mm, double target_m_over_q_amu_per_z,
                               double resolution, double rf_frequency_mhz) {
    VoltagesOutcome v;
    Outcome& o = v.outcome;
    if (!positive_finite(o, "r0_mm", r0_mm) ||
        !positive_finite(o, "target_m_over_q_amu_per_z", target_m_over_q_amu_per_z) ||
        !positive_finite(o, "resolution", resolution) ||
        !positive_finite(o, "rf_frequency_mhz", rf_frequency_mhz)) {
        return v;
    }
    MassRequest r;
    r.mass_kg = target_m_over_q_amu_per_z * kAtomicMassUnit;
    r.delta_mass_kg = r.mass_kg / resolution;
    r.r0_m = r0_mm * kMetresPerMillimetre;
    r.rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    const char* all = "r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z";
    const double omega_r0_2 = rodvolt::omega_r0_squared(r.r0_m, r.rf_frequency_hz);
    if (!in_range(o, "r0_mm", "r0 in metres", r.r0_m) ||
        !in_range(o, "rf_frequency_mhz", "the frequency in Hz", r.rf_frequency_hz) ||
        !in_range(o, "target_m_over_q_amu_per_z", "the mass in kg", r.mass_kg, false) ||
        (resolution <= Model::reachable_resolution() &&
         !in_range(o, "target_m_over_q_amu_per_z and resolution", "the mass width in kg",
                   r.delta_mass_kg, false)) ||
        !in_range(o, "r0_mm and rf_frequency_mhz", "(2 pi f r0)^2", omega_r0_2) ||
        !in_range(o, all, "(2 pi f r0)^2 times the mass", omega_r0_2 * r.mass_kg)) {
        return v;
    }
    v.solution = Model::voltages(r);
    const rodvolt::VoltageSolution& s = v.solution;
    if (!s.valid) {
        o.failure = Failure::unreachable;
        return v;
    }
    const double scale = omega_r0_2 * r.mass_kg;
    if (!in_range(o, all, "the RF voltage before its division by e", (scale * s.q_center) * 0.5) ||
        !in_range(o, all, "the DC voltage before its division by e", (scale * s.a_center) * 0.25) ||
        !in_range(o, all, "the RF voltage", s.rf_voltage_v) ||
        !in_range(o, all, "the DC voltage", s.dc_voltage_v)) {
        return v;
    }
    return v;
}

// calculate_mass_resolution, without Python. (2 pi f r0)^2 may underflow to
// exactly zero: the mass is then +inf, an overflow, and is returned; a
// subnormal one would make it imprecise.
template <class Model>
MassOutcome solve_for_voltages(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                               double rf_frequency_mhz) {
    MassOutcome m;
    Outcome& o = m.outcome;
    if (!positive_finite(o, "r0_mm", r0_mm) || !positive_finite(o, "rf_voltage_v", rf_voltage_v) ||
        !positive_finite(o, "dc_voltage_v", dc_voltage_v) ||
        !positive_finite(o, "rf_frequency_mhz", rf_frequency_mhz)) {
        return m;
    }
    VoltageRequest r;
    r.rf_voltage_v = rf_voltage_v;
    r.dc_voltage_v = dc_voltage_v;
    r.r0_m = r0_mm * kMetresPerMillimetre;
    r.rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    m.solution = Model::mass(r);
    const rodvolt::MassSolution& s = m.solution;
    if (!s.valid) {
        o.failure = Failure::no_window;
        return m;
    }
    const char* all = "rf_voltage_v, r0_mm and rf_frequency_mhz";
    const double omega_r0_2 = rodvolt::omega_r0_squared(r.r0_m, r.rf_frequency_hz);
    const double charge = r.rf_voltage_v * rodvolt::kTwiceElementaryCharge;
    m.m_over_q_amu_per_z = s.mass_kg / kAtomicMassUnit;
    if (!in_range(o, "r0_mm", "r0 in metres", r.r0_m) ||
        !in_range(o, "rf_frequency_mhz", "the frequency in Hz", r.rf_frequency_hz) ||
        (omega_r0_2 != 0.0 &&
         !in_range(o, "r0_mm and rf_frequency_mhz", "(2 pi f r0)^2", omega_r0_2, false)) ||
        !in_range(o, "rf_voltage_v", "the RF voltage times 2e", charge, false) ||
        !in_range(o, "rf_voltage_v", "the RF voltage times 2e over q", charge / s.q_center, false) ||
        !in_range(o, all, "the mass in kg", s.mass_kg) ||
        !in_range(o, all, "the m/z", m.m_over_q_amu_per_z)) {
        return m;
    }
    return m;
}

// Numbers in messages read as Python shows them.
inline std::string text(double x) { return pybind11::repr(pybind11::float_(x)).cast<std::string>(); }

// The exception a failed Outcome raises: std::invalid_argument (ValueError)
// for the arguments, std::runtime_error (RuntimeError) for the model. The
// inputs fill in the model's messages.
struct Error {
    bool is_value_error = false;
    std::string message;

    [[noreturn]] void raise() const {
        if (is_value_error) {
            throw std::invalid_argument(message);
        }
        throw std::runtime_error(message);
    }
};

template <class Model>
Error error_of(const Outcome& o, double resolution, double dc_voltage_v, double rf_voltage_v) {
    switch (o.failure) {
        case Failure::bad_argument:
            return {true, std::string(o.arguments) + " must be finite and positive"};
        case Failure::out_of_range: {
            const std::string how = std::isnan(o.value)   ? "is not a number"
                                    : std::isinf(o.value) ? "overflows"
                                                          : "underflows to " + text(o.value);
            return {true, std::string(o.arguments) + " out of range: " + o.what + " " + how};
        }
        case Failure::unreachable:
            return {false, Model::unreachable_message(resolution)};
        case Failure::no_window:
            return {false, Model::no_window_message(dc_voltage_v, rf_voltage_v)};
        case Failure::none:
            break;
    }
    return {false, "no error"};
}

// The two functions' result dictionaries, keys in their fixed order.
inline pybind11::dict voltages_dict(const rodvolt::VoltageSolution& s) {
    pybind11::dict result;
    result["rf_voltage_v"] = s.rf_voltage_v;
    result["dc_voltage_v"] = s.dc_voltage_v;
    return result;
}

inline pybind11::dict mass_dict(const MassOutcome& m) {
    pybind11::dict result;
    result["m_over_q_amu_per_z"] = m.m_over_q_amu_per_z;
    result["resolution"] = m.solution.resolution;
    return result;
}

template <class Model>
pybind11::dict calculate_voltages(double r0_mm, double target_m_over_q_amu_per_z,
                                  double resolution, double rf_frequency_mhz) {
    const VoltagesOutcome v =
        solve_for_mass<Model>(r0_mm, target_m_over_q_amu_per_z, resolution, rf_frequency_mhz);
    if (!v.outcome.ok()) {
        error_of<Model>(v.outcome, resolution, 0.0, 0.0).raise();
    }
    return voltages_dict(v.solution);
}

template <class Model>
pybind11::dict calculate_mass_resolution(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                         double rf_frequency_mhz) {
    const MassOutcome m =
        solve_for_voltages<Model>(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    if (!m.outcome.ok()) {
        error_of<Model>(m.outcome, 0.0, dc_voltage_v, rf_voltage_v).raise();
    }
    return mass_dict(m);
}

}  // namespace rodvolt::boundary
