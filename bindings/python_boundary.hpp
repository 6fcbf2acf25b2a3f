// What every binding does with Python: raising a request's error, the result
// dictionaries of the two drop-in functions, and the poll that lets Ctrl-C
// and a progress callback reach a long parallel loop. No physics here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "requests.hpp"

namespace rodvolt::bindings {

namespace py = pybind11;
namespace rq = rodvolt::requests;

// A refused argument of rodvolt_tools._native as the ValueError that
// rodvolt_tools raises for its own arguments (rodvolt_tools.errors.
// ArgumentValueError), with `.arguments` the parameters' names. Registered
// for _native alone: the rodvolt module keeps plain ValueError.
inline void translate_argument_errors() {
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const rq::ArgumentError& error) {
            try {
                const py::object type =
                    py::module_::import("rodvolt_tools.errors").attr("ArgumentValueError");
                const std::vector<std::string>& names = error.arguments();
                py::tuple arguments(names.size());
                for (std::size_t i = 0; i < names.size(); ++i) {
                    arguments[i] = py::str(names[i]);
                }
                const py::object raised = type(error.what(), arguments);
                PyErr_SetObject(type.ptr(), raised.ptr());
            } catch (py::error_already_set&) {
                PyErr_SetString(PyExc_ValueError, error.what());
            }
        }
    });
}

inline void raise_if(const rq::Error& error) {
    if (!error.ok()) {
        error.raise();
    }
}

// calculate_voltages and calculate_mass_resolution of a model, as the
// rodvolt module defines them: the dicts' keys in their fixed order, the
// failures in the module's words (the exact model adds its reasons).
template <class M>
py::dict calculate_voltages(double r0_mm, double target_m_over_q_amu_per_z, double resolution,
                            double rf_frequency_mhz) {
    const rq::VoltagesOutcome v =
        rq::solve_for_mass<M>(r0_mm, target_m_over_q_amu_per_z, resolution, rf_frequency_mhz);
    raise_if(rq::error_of(M::kModel, v.outcome, rq::Wording::module));
    py::dict result;
    result["rf_voltage_v"] = v.solution.rf_voltage_v;
    result["dc_voltage_v"] = v.solution.dc_voltage_v;
    return result;
}

template <class M>
py::dict calculate_mass_resolution(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                                   double rf_frequency_mhz) {
    const rq::MassOutcome m =
        rq::solve_for_voltages<M>(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
    raise_if(rq::error_of(M::kModel, m.outcome, rq::Wording::module, dc_voltage_v, rf_voltage_v));
    py::dict result;
    result["m_over_q_amu_per_z"] = m.m_over_q_amu_per_z;
    result["resolution"] = m.solution.resolution;
    return result;
}

// The poll of a parallel loop run with the GIL released (parallel.hpp). It
// takes the GIL, runs Python's signal handlers, and calls progress(done,
// total) if given. A KeyboardInterrupt, or any exception from a handler or
// from progress, stays set in the interpreter and cancels the loop;
// rethrow() raises it once the loop is over and the GIL is held again.
class PythonPoll {
  public:
    // A progress that cannot be called is refused at once: found at the
    // first poll it would pass unseen in a short run and end a long one.
    PythonPoll(py::object progress, std::size_t total)
        : progress_(std::move(progress)), total_(total) {
        if (!progress_.is_none() && PyCallable_Check(progress_.ptr()) == 0) {
            throw py::type_error("progress must be callable or None");
        }
    }

    bool operator()(std::size_t done) {
        const py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            failed_ = true;
            return true;
        }
        if (!progress_.is_none()) {
            try {
                progress_(done, total_);
            } catch (py::error_already_set& e) {
                e.restore();
                failed_ = true;
                return true;
            }
        }
        return false;
    }

    // After the loop, with the GIL held.
    void rethrow() const {
        if (failed_) {
            throw py::error_already_set();
        }
    }

  private:
    py::object progress_;
    std::size_t total_;
    bool failed_ = false;
};

}  // namespace rodvolt::bindings
