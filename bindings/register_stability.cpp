#include <pybind11/numpy.h>

#include <cstddef>
#include <string>

#include "parallel.hpp"
#include "python_boundary.hpp"
#include "register.hpp"
#include "stability_request.hpp"

namespace rodvolt::bindings {

namespace {

namespace st = rodvolt::stability;
using Array = py::array_t<double, py::array::c_style>;

// Points a worker takes at a time: a sine's point is a few microseconds.
constexpr std::size_t kGrain = 256;

st::Zone zone_of(int number, const std::string& shape, double t1, double t2, double t3) {
    const rq::ZoneOutcome z = rq::zone_request(number, waveform_of(shape, t1, t2, t3));
    raise_if(z.error);
    return z.zone;
}

py::dict window_dict(const StabilityWindow& w) {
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

py::dict zone_dict(const st::Zone& z) {
    py::dict d;
    d["number"] = z.number;
    d["band_x"] = z.band_x;
    d["band_y"] = z.band_y;
    py::list tips;
    py::list sides;
    for (std::size_t i = 0; i < 4; ++i) {
        tips.append(py::make_tuple(z.tips[i].q, z.tips[i].a));
        sides.append(py::make_tuple(z.boundaries[i].axis == st::Axis::x ? "x" : "y",
                                    z.boundaries[i].edge));
    }
    d["tips"] = tips;
    d["boundaries"] = sides;
    d["operating_tip"] = z.operating_tip;
    d["start_slope"] = z.start_slope;
    d["floor_resolution"] = z.floor_resolution;
    d["max_resolution"] = st::kMaxZoneResolution;
    d["origin_slope"] = st::origin_slope(z.waveform);
    return d;
}

// The fields of rodvolt_tools.OperatingPoint and the motion's.
py::dict point_dict(const rq::ZonePointOutcome& outcome) {
    raise_if(outcome.error);
    const rq::ZonePoint& z = outcome.point;
    const rq::OperatingPoint& p = z.point;
    py::dict d;
    d["rf_voltage_v"] = p.rf_voltage_v;
    d["dc_voltage_v"] = p.dc_voltage_v;
    d["m_over_q_amu_per_z"] = p.m_over_q_amu_per_z;
    d["resolution"] = p.resolution;
    d["dc_rf_ratio"] = p.dc_rf_ratio;
    d["slope"] = p.window.slope;
    d["q_low"] = p.window.q_low;
    d["q_high"] = p.window.q_high;
    d["q_center"] = p.window.q_center;
    d["a_center"] = p.window.a_center;
    d["m_over_q_low"] = p.mz_edges.low;
    d["m_over_q_high"] = p.mz_edges.high;
    d["delta_m_over_q"] = p.mz_edges.width;
    d["resolution_mz"] = p.mz_edges.resolution;
    d["rf_frequency_mhz"] = z.rf_frequency_mhz;
    d["beta_x"] = z.beta_x;
    d["beta_y"] = z.beta_y;
    d["secular_frequency_x_khz"] = z.secular_frequency_x_khz;
    d["secular_frequency_y_khz"] = z.secular_frequency_y_khz;
    return d;
}

// beta_x and beta_y over equal-length arrays of a and q, without the GIL,
// on every core; NaN where unstable.
py::tuple beta_arrays(const Array& a, const Array& q, const std::string& shape, double t1,
                      double t2, double t3, unsigned threads, const py::object& progress) {
    const st::Waveform w = waveform_of(shape, t1, t2, t3);
    if (a.ndim() != 1 || q.ndim() != 1 || a.size() != q.size()) {
        throw std::invalid_argument("a and q must be one-dimensional and of equal length");
    }
    const auto n = static_cast<std::size_t>(a.size());
    Array bx(static_cast<py::ssize_t>(n));
    Array by(static_cast<py::ssize_t>(n));
    const double* pa = a.data();
    const double* pq = q.data();
    double* px = bx.mutable_data();
    double* py_ = by.mutable_data();
    PythonPoll poll(progress, n);
    {
        const py::gil_scoped_release release;
        ParallelOptions options = ParallelOptions::on(threads, kGrain);
        options.poll = std::ref(poll);
        parallel_for(n, options, [&](std::size_t i, const StopFlag&) {
            const st::Beta b = st::beta(pa[i], pq[i], w);
            px[i] = b.x;
            py_[i] = b.y;
        });
    }
    poll.rethrow();
    return py::make_tuple(bx, by);
}

// The a of one boundary at each q, without the GIL.
Array boundary_arrays(int number, const std::string& shape, double t1, double t2, double t3,
                      int index, const Array& q) {
    const st::Zone z = zone_of(number, shape, t1, t2, t3);
    if (index < 0 || index > 3) {
        throw std::invalid_argument("boundary index must be 0, 1, 2 or 3, not " +
                                    std::to_string(index));
    }
    if (q.ndim() != 1) {
        throw std::invalid_argument("q must be one-dimensional");
    }
    const auto n = static_cast<std::size_t>(q.size());
    Array out(static_cast<py::ssize_t>(n));
    const double* pq = q.data();
    double* pa = out.mutable_data();
    {
        const py::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) {
            pa[i] = st::boundary_a(z, index, pq[i]);
        }
    }
    return out;
}

}  // namespace

// The waveform from Python's arguments: "sine", or "rectangular" with its
// fractions, checked by requests/.
stability::Waveform waveform_of(const std::string& shape, double t1, double t2, double t3) {
    if (shape == "sine") {
        return stability::sine();
    }
    if (shape != "rectangular") {
        throw std::invalid_argument("waveform must be 'sine' or 'rectangular', not '" + shape + "'");
    }
    const rq::WaveformOutcome w = rq::rectangular_request(t1, t2, t3);
    raise_if(w.error);
    return w.waveform;
}


void register_stability(py::module_& m) {
    m.def("check_waveform",
          [](const std::string& shape, double t1, double t2, double t3) {
              (void)waveform_of(shape, t1, t2, t3);
          },
          py::arg("shape"), py::arg("t1") = 0.0, py::arg("t2") = 0.0, py::arg("t3") = 0.0,
          "Raise ValueError unless the waveform is usable.");
    m.def("read_waveform",
          [](const std::string& text) {
              const rq::WaveformOutcome w = rq::waveform_request(text);
              raise_if(w.error);
              const bool sine = w.waveform.shape == st::Shape::sine;
              return py::make_tuple(sine ? "sine" : "rectangular", w.waveform.t1, w.waveform.t2,
                                    w.waveform.t3);
          },
          py::arg("text"),
          "(shape, t1, t2, t3) of a waveform written 'sine' or 'rectangular:T1,T2,T3'; "
          "ValueError naming what is wrong.");
    m.def("beta_arrays", &beta_arrays, py::arg("a"), py::arg("q"), py::arg("shape"),
          py::arg("t1") = 0.0, py::arg("t2") = 0.0, py::arg("t3") = 0.0, py::arg("threads") = 0,
          py::arg("progress") = py::none(),
          "(beta_x, beta_y) arrays over equal-length 1-D arrays of a and q.");
    m.def("half_traces",
          [](double a, double q, const std::string& shape, double t1, double t2, double t3) {
              const st::Waveform w = waveform_of(shape, t1, t2, t3);
              return py::make_tuple(st::half_trace_x(a, q, w), st::half_trace_y(a, q, w));
          },
          py::arg("a"), py::arg("q"), py::arg("shape"), py::arg("t1") = 0.0, py::arg("t2") = 0.0,
          py::arg("t3") = 0.0, "(tr M_x / 2, tr M_y / 2) at (a, q).");
    m.def("zone",
          [](int number, const std::string& shape, double t1, double t2, double t3) {
              return zone_dict(zone_of(number, shape, t1, t2, t3));
          },
          py::arg("number"), py::arg("shape"), py::arg("t1") = 0.0, py::arg("t2") = 0.0,
          py::arg("t3") = 0.0, "A stability zone's bands, tips and boundaries.");
    m.def("zone_boundary", &boundary_arrays, py::arg("number"), py::arg("shape"), py::arg("t1"),
          py::arg("t2"), py::arg("t3"), py::arg("index"), py::arg("q"),
          "The a of a zone's boundary at each q (NaN where it has none).");
    m.def("zone_window",
          [](int number, const std::string& shape, double t1, double t2, double t3, double slope) {
              const st::Zone z = zone_of(number, shape, t1, t2, t3);
              return window_dict(st::stability_window(z, slope));
          },
          py::arg("number"), py::arg("shape"), py::arg("t1"), py::arg("t2"), py::arg("t3"),
          py::arg("slope"), "The window of the scan line a = slope * q in a zone.");
    m.def("zone_point_for_mass",
          [](int number, const std::string& shape, double t1, double t2, double t3, double r0_mm,
             double target, double resolution, double f, double a2) {
              const st::Zone z = zone_of(number, shape, t1, t2, t3);
              return point_dict(rq::zone_point_for_mass(z, r0_mm, target, resolution, f, a2));
          },
          py::arg("number"), py::arg("shape"), py::arg("t1"), py::arg("t2"), py::arg("t3"),
          py::arg("r0_mm"), py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"),
          py::arg("rf_frequency_mhz"), py::arg("quadrupole_strength") = 1.0,
          "Voltages, window and motion for a target m/z and resolution in a zone.");
    m.def("zone_point_for_voltages",
          [](int number, const std::string& shape, double t1, double t2, double t3, double r0_mm,
             double rf, double dc, double f, double a2) {
              const st::Zone z = zone_of(number, shape, t1, t2, t3);
              return point_dict(rq::zone_point_for_voltages(z, r0_mm, rf, dc, f, a2));
          },
          py::arg("number"), py::arg("shape"), py::arg("t1"), py::arg("t2"), py::arg("t3"),
          py::arg("r0_mm"), py::arg("rf_voltage_v"), py::arg("dc_voltage_v"),
          py::arg("rf_frequency_mhz"), py::arg("quadrupole_strength") = 1.0,
          "Transmitted m/z, window and motion at RF and DC voltages in a zone.");
    m.def("zone_frequency_for_mass",
          [](int number, const std::string& shape, double t1, double t2, double t3, double r0_mm,
             double target, double resolution, double rf, double a2) {
              const st::Zone z = zone_of(number, shape, t1, t2, t3);
              return point_dict(rq::zone_frequency_for_mass(z, r0_mm, target, resolution, rf, a2));
          },
          py::arg("number"), py::arg("shape"), py::arg("t1"), py::arg("t2"), py::arg("t3"),
          py::arg("r0_mm"), py::arg("target_m_over_q_amu_per_z"), py::arg("resolution"),
          py::arg("rf_voltage_v"), py::arg("quadrupole_strength") = 1.0,
          "Drive frequency, DC, window and motion for a target m/z at a fixed RF amplitude.");
    m.attr("FRACTION_SUM_TOLERANCE") = st::kFractionSumTolerance;
}

}  // namespace rodvolt::bindings
