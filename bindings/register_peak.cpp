// One simulated peak as records: PeakRequest in, PeakPlan (checked, with
// what the run derives), PeakResult out, and the reading of a profile.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "peak.hpp"
#include "python_boundary.hpp"
#include "register.hpp"

namespace rodvolt::bindings {

namespace {

namespace tx = rodvolt::transmission;
using Array = py::array_t<double, py::array::c_style>;

Array array_of(const std::vector<double>& v) {
    Array a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

Array matrix_of(const std::vector<double>& v, std::size_t rows) {
    const std::size_t cols = rows == 0 ? 0 : v.size() / rows;
    Array a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::object optional_float(const std::optional<double>& v) {
    return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// A one-dimensional float64 array of `n` values, or ValueError naming it.
const double* vector_arg(const Array& a, const char* name, std::size_t n) {
    if (a.ndim() != 1 || static_cast<std::size_t>(a.size()) != n) {
        throw std::invalid_argument(std::string(name) + " must be one-dimensional, one value "
                                                        "a point");
    }
    return a.data();
}

// (resolution, error) at `height`, each None where the profile has none.
py::tuple read_resolution(const Array& m_over_q, const Array& transmission,
                          const Array& group_transmission, const std::vector<double>& sizes,
                          double height) {
    raise_if(rq::check_height(height));
    const auto n = static_cast<std::size_t>(m_over_q.size());
    const double* mz = vector_arg(m_over_q, "m_over_q_amu_per_z", n);
    const double* t = vector_arg(transmission, "transmission", n);
    if (group_transmission.ndim() != 2 || static_cast<std::size_t>(group_transmission.shape(0)) != n ||
        static_cast<std::size_t>(group_transmission.shape(1)) != sizes.size()) {
        throw std::invalid_argument("group_transmission must be points x groups");
    }
    return py::make_tuple(
        optional_float(tx::resolution_at(mz, t, n, height)),
        optional_float(tx::resolution_error(mz, group_transmission.data(), sizes, n, height)));
}

}  // namespace

void register_peak(py::module_& m) {
    py::native_enum<tx::Height>(m, "Height", "enum.Enum",
                                "The heights a peak's resolution is quoted at.")
        .value("HALF", tx::Height::half, "half the top: the FWHM")
        .value("TENTH", tx::Height::tenth, "a tenth of the top")
        .finalize();
    m.def("height_fraction", &tx::height_fraction, py::arg("height"),
          "The fraction of the top a named height stands for.");
    m.def(
        "predicted_centre",
        [](double r0_mm, double rf, double dc, double f, double strength) {
            const rq::ValueOutcome o = rq::predicted_centre(r0_mm, rf, dc, f, strength);
            raise_if(o.error);
            return o.value;
        },
        py::arg("r0_mm"), py::arg("rf_voltage_v"), py::arg("dc_voltage_v"),
        py::arg("rf_frequency_mhz"), py::arg("quadrupole_strength") = 1.0,
        "The m/z the model puts a peak's centre at, at these voltages.");
    m.def(
        "resolution_of_width",
        [](double m_over_q, double width) {
            raise_if(rq::positive_argument("m_over_q_amu_per_z", m_over_q));
            raise_if(rq::positive_argument("width", width));
            return rodvolt::resolution_of_width(m_over_q, width);
        },
        py::arg("m_over_q_amu_per_z"),
          py::arg("width"), "R = (m/q) / delta(m/q) of a window or peak of full width `width`.");

    using R = rq::PeakRequest;
    py::class_<R>(m, "PeakRequest",
                  "Everything one simulated peak depends on, in users' units; checked by "
                  "plan_peak.")
        .def(py::init<>())
        .def("__copy__", [](const R& r) { return R(r); })
        .def(
            "ideal",
            [](const R& r) {
                return tx::ideal_filter(r.multipole_a, r.multipole_b, r.entrance_fringe,
                                        r.exit_fringe, r.prefilter_length_mm);
            },
            "Whether the ideal filter's transfer matrices fly this request's ions.")
        .def_readwrite("r0_mm", &R::r0_mm)
        .def_readwrite("rf_frequency_mhz", &R::rf_frequency_mhz)
        .def_readwrite("rod_length_mm", &R::rod_length_mm)
        .def_readwrite("multipole_a", &R::multipole_a)
        .def_readwrite("multipole_b", &R::multipole_b)
        .def_readwrite("entrance_fringe", &R::entrance_fringe)
        .def_readwrite("exit_fringe", &R::exit_fringe)
        .def_readwrite("fringe_alpha", &R::fringe_alpha)
        .def_readwrite("fringe_beta", &R::fringe_beta)
        .def_readwrite("prefilter_length_mm", &R::prefilter_length_mm)
        .def_readwrite("ion_energy_ev", &R::ion_energy_ev)
        .def_readwrite("energy_spread_ev", &R::energy_spread_ev)
        .def_readwrite("beam_profile", &R::beam_profile)
        .def_readwrite("sampling", &R::sampling)
        .def_readwrite("beam_radius_mm", &R::beam_radius_mm)
        .def_readwrite("beam_offset_x_mm", &R::beam_offset_x_mm)
        .def_readwrite("beam_offset_y_mm", &R::beam_offset_y_mm)
        .def_readwrite("transverse_energy_ev", &R::transverse_energy_ev)
        .def_readwrite("divergence_deg", &R::divergence_deg)
        .def_readwrite("transverse_temperature_ev", &R::transverse_temperature_ev)
        .def_readwrite("m_over_q_amu_per_z", &R::m_over_q_amu_per_z)
        .def_readwrite("resolution", &R::resolution)
        .def_readwrite("model", &R::model)
        .def_readwrite("rf_voltage_v", &R::rf_voltage_v)
        .def_readwrite("dc_voltage_v", &R::dc_voltage_v)
        .def_readwrite("waveform", &R::waveform)
        .def_readwrite("zone", &R::zone)
        .def_readwrite("span", &R::span)
        .def_readwrite("points", &R::points)
        .def_readwrite("m_over_q_grid", &R::m_over_q_grid)
        .def_readwrite("ions", &R::ions)
        .def_readwrite("seed", &R::seed)
        .def_readwrite("threads", &R::threads)
        .def_readwrite("max_ion_cycles", &R::max_ion_cycles);
    m.attr("DEFAULT_MAX_ION_CYCLES") = R::kDefaultMaxIonCycles;
    m.attr("DEFAULT_BEAM_RADIUS") = rq::kDefaultBeamRadius;
    m.attr("UNCERTAINTY_GROUPS") = rq::kUncertaintyGroups;
    m.attr("SPAN_CAP") = rq::kSpanCap;

    using P = rq::PeakPlan;
    py::class_<P>(m, "PeakPlan", "A checked peak request and what its run derives from it.")
        .def_property_readonly("request", [](const P& p) { return p.request; })
        .def_readonly("rf_voltage_v", &P::rf_voltage_v)
        .def_readonly("dc_voltage_v", &P::dc_voltage_v)
        .def_readonly("target_m_over_q_amu_per_z", &P::target_m_over_q)
        .def_readonly("quadrupole_strength", &P::quadrupole_strength)
        .def_readonly("beam_radius_mm", &P::beam_radius_mm)
        .def_readonly("span", &P::span)
        .def_readonly("rf_cycles", &P::rf_cycles)
        .def_readonly("drive", &P::drive)
        .def_property_readonly("m_over_q_amu_per_z", [](const P& p) { return array_of(p.m_over_q); })
        .def_readonly("notes", &P::notes)
        .def_property_readonly("ion_cycles", [](const P& p) { return p.work.ion_cycles; })
        .def_property_readonly("seconds", [](const P& p) { return p.work.seconds; });
    m.def(
        "plan_peak",
        [](const R& request) {
            rq::PeakPlanOutcome o = rq::plan_peak(request);
            raise_if(o.error);
            return std::move(o.plan);
        },
        py::arg("request"), "Check a peak request and plan its run; ValueError names what is wrong.");

    using Res = rq::PeakResult;
    py::class_<Res>(m, "PeakResult", "A simulated profile with each ion group's share.")
        .def_property_readonly("m_over_q_amu_per_z", [](const Res& r) { return array_of(r.m_over_q); })
        .def_property_readonly("transmission", [](const Res& r) { return array_of(r.transmission); })
        .def_property_readonly("group_transmission",
                               [](const Res& r) {
                                   return matrix_of(r.group_transmission, r.m_over_q.size());
                               })
        .def_readonly("group_sizes", &Res::group_sizes)
        .def_property_readonly("group_passed",
                               [](const Res& r) {
                                   py::array_t<std::size_t> a(
                                       {static_cast<py::ssize_t>(r.m_over_q.size()),
                                        static_cast<py::ssize_t>(r.group_sizes.size())});
                                   std::copy(r.group_passed.begin(), r.group_passed.end(),
                                             a.mutable_data());
                                   return a;
                               })
        .def_readonly("peak_transmission", &Res::peak_transmission)
        .def_readonly("ion_cycles", &Res::ion_cycles)
        .def_readonly("complete", &Res::complete)
        .def(
            "resolution_at",
            [](const Res& r, double height) {
                raise_if(rq::check_height(height));
                return py::make_tuple(optional_float(r.resolution_at(height)),
                                      optional_float(r.resolution_error(height)));
            },
            py::arg("height"), "(resolution, its jackknife error) at a height, each None if none.")
        .def("half_height_centre",
             [](const Res& r) { return optional_float(r.half_height_centre()); },
             "The midpoint of the crossings of half the top, or None.");
    m.def(
        "run_peak",
        [](const P& plan, const py::object& progress) {
            PythonPoll poll(progress, plan.mass_kg.size());
            Res result;
            {
                const py::gil_scoped_release release;
                ParallelOptions options =
                    ParallelOptions::on(static_cast<unsigned>(plan.request.threads));
                options.poll = std::ref(poll);
                result = rq::run_peak(plan, options);
            }
            poll.rethrow();
            return result;
        },
        py::arg("plan"), py::arg("progress") = py::none(),
        "Fly a planned peak's ions with the GIL released; Ctrl-C raises KeyboardInterrupt.");
    using Steps = rq::StepsResult;
    py::class_<Steps>(m, "StepsResult", "A scan's steps across one peak, the same ions at each.")
        .def_property_readonly("transmission", [](const Steps& r) { return array_of(r.transmission); })
        .def_property_readonly("group_transmission",
                               [](const Steps& r) {
                                   return matrix_of(r.group_transmission, r.transmission.size());
                               })
        .def_readonly("group_sizes", &Steps::group_sizes)
        .def_readonly("complete", &Steps::complete);
    m.def(
        "run_steps",
        [](const std::vector<P>& plans, const py::object& progress) {
            raise_if(rq::check_steps(plans));
            PythonPoll poll(progress, plans.size());
            Steps result;
            {
                const py::gil_scoped_release release;
                ParallelOptions options = ParallelOptions::on(
                    plans.empty() ? 1U : static_cast<unsigned>(plans.front().request.threads));
                options.poll = std::ref(poll);
                result = rq::run_steps(plans, options);
            }
            poll.rethrow();
            return result;
        },
        py::arg("plans"), py::arg("progress") = py::none(),
        "Fly planned steps of one m/z, the same ions at each, with the GIL released; the plans "
        "must differ in their voltages alone (ValueError). Ctrl-C raises KeyboardInterrupt.");
    m.def("read_resolution", &read_resolution, py::arg("m_over_q_amu_per_z"),
          py::arg("transmission"), py::arg("group_transmission"), py::arg("group_sizes"),
          py::arg("height"),
          "(resolution, its jackknife error) of a profile at a height, each None if none.");
    m.def(
        "edges_at",
        [](const Array& m_over_q, const Array& transmission, double height) -> py::object {
            raise_if(rq::check_height(height));
            const auto n = static_cast<std::size_t>(m_over_q.size());
            const double* mz = vector_arg(m_over_q, "m_over_q_amu_per_z", n);
            const double* t = vector_arg(transmission, "transmission", n);
            const double top = n == 0 ? 0.0 : *std::max_element(t, t + n);
            const std::optional<tx::Crossings> c = tx::crossings(mz, t, n, height * top);
            if (!c) {
                return py::none();
            }
            return py::make_tuple(c->left, c->right);
        },
        py::arg("m_over_q_amu_per_z"), py::arg("transmission"), py::arg("height"),
        "The outermost m/z where a profile crosses a height (a fraction of its top), or None.");
    m.def(
        "half_height_centre",
        [](const Array& m_over_q, const Array& transmission) {
            const auto n = static_cast<std::size_t>(m_over_q.size());
            return optional_float(tx::half_height_centre(
                vector_arg(m_over_q, "m_over_q_amu_per_z", n),
                vector_arg(transmission, "transmission", n), n));
        },
        py::arg("m_over_q_amu_per_z"), py::arg("transmission"),
        "The midpoint of a profile's crossings of half its top, or None.");
}

}  // namespace rodvolt::bindings
