// The compiled part of rodvolt_tools: the exact model's drop-ins for the
// rodvolt module's two functions, the characteristic values, the full
// operating point of either model, RF-only operation, and both functions over
// arrays. Argument checks, units and messages are the rodvolt module's own
// (boundary.hpp); nothing here computes physics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boundary.hpp"
#include "exact_model.hpp"
#include "mathieu.hpp"
#include "operating_point.hpp"
#include "stability_model.hpp"
#include "transmission.hpp"

namespace py = pybind11;

namespace {

using namespace rodvolt::boundary;
namespace exact = rodvolt::exact;

// The exact model as the boundary sees it: its unreachable requests and its
// voltage ratios without a window say why.
struct ExactModel {
    static rodvolt::VoltageSolution voltages(const MassRequest& r) {
        return exact::solve_voltages(r.mass_kg, r.delta_mass_kg, r.r0_m, r.rf_frequency_hz);
    }
    static rodvolt::MassSolution mass(const VoltageRequest& r) {
        return exact::solve_mass_resolution(r.dc_voltage_v, r.rf_voltage_v, r.r0_m,
                                            r.rf_frequency_hz);
    }
    static double reachable_resolution() { return exact::kMaxResolution; }
    static std::string unreachable_message(double resolution) {
        if (!(resolution > exact::kFloorResolution)) {
            return std::string(kNoOperatingPoint) + ": R = " + text(resolution) +
                   " is not above 0.5, the resolution of a scan line without DC";
        }
        return std::string(kNoOperatingPoint) + ": R = " + text(resolution) + " is above " +
               text(exact::kMaxResolution) +
               ", the largest resolution that double precision resolves to 1e-6 at the apex";
    }
    static std::string no_window_message(double dc_voltage_v, double rf_voltage_v) {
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
};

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

template <class Model>
py::dict operating_point_for_mass(bool use_exact, double r0_mm, double target, double resolution,
                                  double rf_frequency_mhz) {
    const VoltagesOutcome v = solve_for_mass<Model>(r0_mm, target, resolution, rf_frequency_mhz);
    if (!v.outcome.ok()) {
        error_of<Model>(v.outcome, resolution, 0.0, 0.0).raise();
    }
    return operating_point(window_of(use_exact, v.solution.slope), v.solution.rf_voltage_v,
                           v.solution.dc_voltage_v, target);
}

template <class Model>
py::dict operating_point_for_voltages(bool use_exact, double r0_mm, double rf_voltage_v,
                                      double dc_voltage_v, double rf_frequency_mhz) {
    const MassOutcome m =
        solve_for_voltages<Model>(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    if (!m.outcome.ok()) {
        error_of<Model>(m.outcome, 0.0, dc_voltage_v, rf_voltage_v).raise();
    }
    return operating_point(window_of(use_exact, m.solution.slope), rf_voltage_v, dc_voltage_v,
                           m.m_over_q_amu_per_z);
}

// RF-only operation: without DC every m/z whose q lies below the right
// edge's zero is transmitted, so the low-mass cut-off is the m/z at which q
// reaches that zero, formed as the window centre's mass is.
double rf_only_cutoff(bool use_exact, double r0_mm, double rf_voltage_v, double rf_frequency_mhz) {
    // The checks of a mass request with a DC voltage that passes them.
    const auto check = [&] {
        return use_exact ? solve_for_voltages<ExactModel>(r0_mm, rf_voltage_v, 1.0, rf_frequency_mhz)
                         : solve_for_voltages<SeriesModel>(r0_mm, rf_voltage_v, 1.0, rf_frequency_mhz);
    };
    const MassOutcome m = check();
    if (m.outcome.failure == Failure::bad_argument || m.outcome.failure == Failure::out_of_range) {
        error_of<SeriesModel>(m.outcome, 0.0, 0.0, 0.0).raise();
    }
    const double q_zero = use_exact ? exact::kB1ZeroQ : rodvolt::kBoundaryZeroQ;
    const double mass_kg = rodvolt::mass_at_window_centre(
        rf_voltage_v, q_zero, r0_mm * kMetresPerMillimetre, rf_frequency_mhz * kHertzPerMegahertz);
    const double cutoff = mass_kg / kAtomicMassUnit;
    Outcome o;
    if (!in_range(o, "rf_voltage_v, r0_mm and rf_frequency_mhz", "the low-mass cut-off", cutoff)) {
        error_of<SeriesModel>(o, 0.0, 0.0, 0.0).raise();
    }
    return cutoff;
}

// ---------------------------------------------------------------- arrays

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Runs f(i) for every i in [0, n) on all cores, in contiguous chunks. Each
// point is independent of the others, so the results are those of one call
// per point, whatever the number of threads.
template <class F>
void for_each_point(std::size_t n, F&& f) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(cores, (n + 1023) / 1024);
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            f(i);
        }
        return;
    }
    std::vector<std::thread> pool;
    const std::size_t chunk = (n + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::size_t begin = t * chunk;
        const std::size_t end = std::min(n, begin + chunk);
        pool.emplace_back([begin, end, &f] {
            for (std::size_t i = begin; i < end; ++i) {
                f(i);
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
}

std::size_t common_size(const std::vector<const Array*>& arrays) {
    const std::size_t n = static_cast<std::size_t>(arrays.front()->size());
    for (const Array* a : arrays) {
        if (a->ndim() != 1 || static_cast<std::size_t>(a->size()) != n) {
            throw std::invalid_argument("the arrays must be one-dimensional and of equal length");
        }
    }
    return n;
}

// Both outputs NaN where a point fails; with `raise_errors` the first failing
// point raises its own error, prefixed with its index.
template <class Model, bool kVoltages>
py::tuple over_arrays(const Array& a0, const Array& a1, const Array& a2, const Array& a3,
                      bool raise_errors) {
    const std::size_t n = common_size({&a0, &a1, &a2, &a3});
    Array first(static_cast<py::ssize_t>(n));
    Array second(static_cast<py::ssize_t>(n));
    std::vector<Outcome> outcomes(n);
    const double* x0 = a0.data();
    const double* x1 = a1.data();
    const double* x2 = a2.data();
    const double* x3 = a3.data();
    double* y0 = first.mutable_data();
    double* y1 = second.mutable_data();
    {
        py::gil_scoped_release release;
        for_each_point(n, [&](std::size_t i) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            if constexpr (kVoltages) {
                const VoltagesOutcome v = solve_for_mass<Model>(x0[i], x1[i], x2[i], x3[i]);
                outcomes[i] = v.outcome;
                y0[i] = v.outcome.ok() ? v.solution.rf_voltage_v : nan;
                y1[i] = v.outcome.ok() ? v.solution.dc_voltage_v : nan;
            } else {
                const MassOutcome m = solve_for_voltages<Model>(x0[i], x1[i], x2[i], x3[i]);
                outcomes[i] = m.outcome;
                y0[i] = m.outcome.ok() ? m.m_over_q_amu_per_z : nan;
                y1[i] = m.outcome.ok() ? m.solution.resolution : nan;
            }
        });
    }
    if (raise_errors) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!outcomes[i].ok()) {
                Error e = kVoltages ? error_of<Model>(outcomes[i], x2[i], 0.0, 0.0)
                                    : error_of<Model>(outcomes[i], 0.0, x2[i], x1[i]);
                e.message = "at index " + std::to_string(i) + ": " + e.message;
                e.raise();
            }
        }
    }
    return py::make_tuple(first, second);
}

template <bool kVoltages>
py::tuple arrays(bool use_exact, const Array& a0, const Array& a1, const Array& a2,
                 const Array& a3, bool raise_errors) {
    return use_exact ? over_arrays<ExactModel, kVoltages>(a0, a1, a2, a3, raise_errors)
                     : over_arrays<SeriesModel, kVoltages>(a0, a1, a2, a3, raise_errors);
}

// ---------------------------------------------------------------- transmission

namespace tx = rodvolt::transmission;

struct Peak {
    tx::OperatingVoltages voltages;
    tx::Filter filter;
    tx::IonSource source;
};

// The simulator's inputs in the boundary's units: mm, MHz, V, eV. The
// Python layer checks them; these are the last line.
Peak peak_inputs(double rf_voltage_v, double dc_voltage_v, double r0_mm, double rf_frequency_mhz,
                 double rod_length_mm, double ion_energy_ev, double beam_radius_mm,
                 double transverse_energy_ev) {
    Outcome o;
    if (!positive_finite(o, "rf_voltage_v", rf_voltage_v) || !positive_finite(o, "r0_mm", r0_mm) ||
        !positive_finite(o, "rf_frequency_mhz", rf_frequency_mhz) ||
        !positive_finite(o, "rod_length_mm", rod_length_mm) ||
        !positive_finite(o, "ion_energy_ev", ion_energy_ev)) {
        error_of<SeriesModel>(o, 0.0, 0.0, 0.0).raise();
    }
    if (!(std::isfinite(dc_voltage_v) && dc_voltage_v >= 0.0) ||
        !(std::isfinite(beam_radius_mm) && beam_radius_mm >= 0.0) ||
        !(std::isfinite(transverse_energy_ev) && transverse_energy_ev >= 0.0)) {
        throw std::invalid_argument(
            "dc_voltage_v, beam_radius_mm and transverse_energy_ev must be finite and not negative");
    }
    return Peak{{rf_voltage_v, dc_voltage_v},
                {r0_mm * kMetresPerMillimetre, rf_frequency_mhz * kHertzPerMegahertz,
                 rod_length_mm * kMetresPerMillimetre},
                {ion_energy_ev, beam_radius_mm * kMetresPerMillimetre, transverse_energy_ev}};
}

Array transmission_profile(const Array& m_over_q, double rf_voltage_v, double dc_voltage_v,
                           double r0_mm, double rf_frequency_mhz, double rod_length_mm,
                           double ion_energy_ev, double beam_radius_mm,
                           double transverse_energy_ev, std::size_t ions, std::uint64_t seed,
                           unsigned threads) {
    const Peak p = peak_inputs(rf_voltage_v, dc_voltage_v, r0_mm, rf_frequency_mhz, rod_length_mm,
                               ion_energy_ev, beam_radius_mm, transverse_energy_ev);
    if (ions == 0) {
        throw std::invalid_argument("ions must be at least 1");
    }
    const std::size_t n = common_size({&m_over_q});
    std::vector<double> mass(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double mz = m_over_q.data()[i];
        if (!(std::isfinite(mz) && mz > 0.0)) {
            throw std::invalid_argument("m/z must be finite and positive");
        }
        mass[i] = mz * kAtomicMassUnit;
    }
    Array out(static_cast<py::ssize_t>(n));
    double* t = out.mutable_data();
    {
        py::gil_scoped_release release;
        tx::profile(mass.data(), n, p.voltages, p.filter, p.source, ions, seed, threads, t);
    }
    return out;
}

double transmission_stepwise(double m_over_q, double rf_voltage_v, double dc_voltage_v,
                             double r0_mm, double rf_frequency_mhz, double rod_length_mm,
                             double ion_energy_ev, double beam_radius_mm,
                             double transverse_energy_ev, std::size_t ions, std::uint64_t seed) {
    const Peak p = peak_inputs(rf_voltage_v, dc_voltage_v, r0_mm, rf_frequency_mhz, rod_length_mm,
                               ion_energy_ev, beam_radius_mm, transverse_energy_ev);
    py::gil_scoped_release release;
    return tx::transmitted_fraction_stepwise(m_over_q * kAtomicMassUnit, p.voltages, p.filter,
                                             p.source, ions, seed);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Compiled part of rodvolt_tools: the exact stability region and operating points.";

    m.def("calculate_voltages", &calculate_voltages<ExactModel>, py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          "RF and DC voltages for a target m/z and resolution on the exact stability region.");
    m.def("calculate_mass_resolution", &calculate_mass_resolution<ExactModel>, py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("rf_frequency_mhz"),
          "Transmitted m/z and resolution at RF and DC voltages on the exact stability region.");
    m.def("mathieu_a0", [](double q) { return checked_characteristic(exact::mathieu_a0, q); },
          py::arg("q"), "Mathieu characteristic value a0(q), for |q| <= 8.");
    m.def("mathieu_b1", [](double q) { return checked_characteristic(exact::mathieu_b1, q); },
          py::arg("q"), "Mathieu characteristic value b1(q), for |q| <= 8.");
    m.def("window", [](bool use_exact, double slope) { return window_dict(window_of(use_exact, slope)); },
          py::arg("exact"), py::arg("slope"),
          "The operating window of the scan line a = slope * q in either model.");
    m.def("operating_point_for_mass",
          [](bool use_exact, double r0_mm, double target, double resolution, double f) {
              return use_exact ? operating_point_for_mass<ExactModel>(true, r0_mm, target, resolution, f)
                               : operating_point_for_mass<SeriesModel>(false, r0_mm, target, resolution, f);
          },
          py::arg("exact"), py::arg("r0_mm"), py::arg("target_m_over_q_amu_per_z"),
          py::arg("resolution"), py::arg("rf_frequency_mhz"),
          "Voltages and window for a target m/z and resolution, in either model.");
    m.def("operating_point_for_voltages",
          [](bool use_exact, double r0_mm, double rf, double dc, double f) {
              return use_exact ? operating_point_for_voltages<ExactModel>(true, r0_mm, rf, dc, f)
                               : operating_point_for_voltages<SeriesModel>(false, r0_mm, rf, dc, f);
          },
          py::arg("exact"), py::arg("r0_mm"), py::arg("rf_voltage_v"), py::arg("dc_voltage_v"),
          py::arg("rf_frequency_mhz"),
          "Transmitted m/z and window at RF and DC voltages, in either model.");
    m.def("rf_only_cutoff", &rf_only_cutoff, py::arg("exact"), py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("rf_frequency_mhz"),
          "Low-mass cut-off of RF-only operation: the m/z at which q reaches the right edge's zero.");
    m.def("voltages_array", &arrays<true>, py::arg("exact"), py::arg("r0_mm"),
          py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"), py::arg("rf_frequency_mhz"),
          py::arg("raise_errors"),
          "calculate_voltages over equal-length 1-D arrays, on all cores: (rf, dc) arrays.");
    m.def("mass_resolution_array", &arrays<false>, py::arg("exact"), py::arg("r0_mm"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("rf_frequency_mhz"),
          py::arg("raise_errors"),
          "calculate_mass_resolution over equal-length 1-D arrays, on all cores: (m/z, R) arrays.");

    m.def("transmission_profile", &transmission_profile, py::arg("m_over_q_amu_per_z"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("r0_mm"),
          py::arg("rf_frequency_mhz"), py::arg("rod_length_mm"), py::arg("ion_energy_ev"),
          py::arg("beam_radius_mm"), py::arg("transverse_energy_ev"), py::arg("ions"),
          py::arg("seed"), py::arg("threads"),
          "Transmitted fraction at each m/z, by transfer matrices, on `threads` threads (0: all).");
    m.def("transmission_stepwise", &transmission_stepwise, py::arg("m_over_q_amu_per_z"),
          py::arg("rf_voltage_v"), py::arg("dc_voltage_v"), py::arg("r0_mm"),
          py::arg("rf_frequency_mhz"), py::arg("rod_length_mm"), py::arg("ion_energy_ev"),
          py::arg("beam_radius_mm"), py::arg("transverse_energy_ev"), py::arg("ions"),
          py::arg("seed"),
          "Transmitted fraction at one m/z, each ion integrated step by step (the yardstick).");
    m.def("trajectory",
          [](double a, double q, int phase_step, double x0, double dx0, int cycles) {
              if (phase_step < 0 || phase_step >= tx::kSteps || cycles < 0) {
                  throw std::invalid_argument("phase_step must be in [0, 2048) and cycles >= 0");
              }
              const std::vector<double> v = tx::trajectory(a, q, phase_step, x0, dx0, cycles);
              Array out({static_cast<py::ssize_t>(cycles + 1), static_cast<py::ssize_t>(2)});
              std::copy(v.begin(), v.end(), out.mutable_data());
              return out;
          },
          py::arg("a"), py::arg("q"), py::arg("phase_step"), py::arg("x0"), py::arg("dx0"),
          py::arg("cycles"),
          "Position and velocity (per unit xi) of one ion on one axis after each RF period.");
    m.def("reaches_radius",
          [](double a, double q, int phase_step, double x0, double dx0, double cycles, double r0) {
              if (phase_step < 0 || phase_step >= tx::kSteps || !(cycles >= 0.0 && cycles < 1e7)) {
                  throw std::invalid_argument("phase_step must be in [0, 2048) and cycles in [0, 1e7)");
              }
              return tx::reaches_radius(a, q, phase_step, x0, dx0, cycles, r0);
          },
          py::arg("a"), py::arg("q"), py::arg("phase_step"), py::arg("x0"), py::arg("dx0"),
          py::arg("cycles"), py::arg("r0"),
          "Whether one ion on the x axis reaches |x| >= r0 within `cycles` RF cycles.");
    m.attr("STEPS_PER_CYCLE") = tx::kSteps;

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
    m.attr("SERIES_APEX_DC_RF_RATIO") =
        rodvolt::stability_boundary_a(rodvolt::kApexQ, rodvolt::kApexQ) / rodvolt::kApexQ * 0.5;
    m.attr("SERIES_FLOOR_RESOLUTION") = rodvolt::stability_window(rodvolt::kSlopeFloor).resolution;
    m.attr("SERIES_MAX_RESOLUTION") = SeriesModel::reachable_resolution();
}
