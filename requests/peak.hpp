// One simulated peak, as users ask for it and as they read it.
//
// A PeakRequest holds everything a peak depends on, in users' units: the
// filter (r0, frequency, rod length, the rods' multipoles, fringe and
// prefilter), the ion source, the operating point (by m/z with a model and
// a resolution, or by voltages), the profile's span and points, and the run
// (ions, seed, threads, work bound). plan_peak checks every field once and
// works out what the run derives from them: the voltages, the target m/z,
// the default beam and span, the m/z grid and the work. run_peak flies the
// ions and returns a PeakResult, which reads resolutions, their errors and
// the measured centre off the profile (peak_reading.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "peak_reading.hpp"
#include "simulation.hpp"

namespace rodvolt::requests {

struct PeakRequest {
    // The filter.
    double r0_mm = 0.0;
    double rf_frequency_mhz = 0.0;
    double rod_length_mm = 0.0;
    std::vector<double> multipole_a, multipole_b;  // empty: hyperbolic rods
    bool entrance_fringe = false;
    bool exit_fringe = false;
    double fringe_alpha = transmission::kFringeAlpha;
    double fringe_beta = transmission::kFringeBeta;
    double prefilter_length_mm = 0.0;
    // The ion source.
    double ion_energy_ev = 0.0;
    double energy_spread_ev = 0.0;
    std::string beam_profile = "uniform";  // or "gaussian"
    std::string sampling = "random";       // or "rqmc" (transmission::IonSampling)
    std::optional<double> beam_radius_mm;  // none: kDefaultBeamRadius r0
    double beam_offset_x_mm = 0.0, beam_offset_y_mm = 0.0;
    double transverse_energy_ev = 0.0;
    double divergence_deg = 0.0;
    double transverse_temperature_ev = 0.0;
    // The operating point: m/z and resolution (voltages from `model`,
    // "series" or "exact"), or RF and DC.
    std::optional<double> m_over_q_amu_per_z, resolution;
    std::string model = "series";
    std::optional<double> rf_voltage_v, dc_voltage_v;
    // The drive: "sine" or "rectangular:T1,T2,T3", and the stability zone
    // the operating point lies in (by m/z, the exact model's solver in that
    // zone; by voltages, flown as given). Anything but zone 1 of the sine
    // is flown by the ideal filter's transfer matrices alone.
    std::string waveform = "sine";
    std::int64_t zone = 1;
    // The profile: its full width in m/z (none: default_span) and points;
    // or, given, the m/z points themselves (span and points then unused).
    std::optional<double> span;
    std::int64_t points = 201;
    std::vector<double> m_over_q_grid;
    // The run.
    std::int64_t ions = 2000;
    std::uint64_t seed = 0;
    std::int64_t threads = 0;  // 0: every core
    double max_ion_cycles = kDefaultMaxIonCycles;

    // Ion-cycles a run may follow unless the caller allows more: about
    // three minutes' work on two cores.
    static constexpr double kDefaultMaxIonCycles = 3e10;
};

// The beam radius when none is given, in units of r0.
inline constexpr double kDefaultBeamRadius = 0.1;

// The most points a profile takes.
inline constexpr std::int64_t kMaxPoints = 1000000;

// Independent groups of ions whose profiles give the statistical error of
// what is read off the whole profile (a jackknife over the groups).
inline constexpr std::size_t kUncertaintyGroups = 8;
// With quasi-random sampling each group is one scramble of the points.
static_assert(kUncertaintyGroups == transmission::kSamplingGroups);

// A checked request and what the run derives from it.
struct PeakPlan {
    PeakRequest request;
    PeakInputs inputs;                // in the simulator's SI records
    double rf_voltage_v = 0.0;        // applied, per rod peak-to-peak
    double dc_voltage_v = 0.0;        // applied, pole to pole
    double target_m_over_q = 0.0;     // the m/z the profile is centred on
    double predicted_centre = 0.0;    // the model's window centre at the voltages
    double quadrupole_strength = 1.0; // the rods' A_2
    double beam_radius_mm = 0.0;
    double span = 0.0;
    double rf_cycles = 0.0;           // n at the target, main rods alone
    std::string drive;                // "" for zone 1 of the sine, else the zone's name
    std::vector<double> m_over_q;     // the profile's points
    std::vector<double> mass_kg;
    PeakWork work;
    std::vector<std::string> notes;   // what the plan adjusted or what makes the run special
};

struct PeakPlanOutcome {
    Error error;
    PeakPlan plan;
};

// plan_peak: the checks, each once, in this order: points, ions, threads;
// the drive (waveform, zone, and an ideal filter for any drive but zone 1
// of the sine); the operating point (one way, whole); the filter and source
// (peak_inputs, apply_real); the span; every point's derived quantities
// and the work (check_peak_work). A span that would reach m/z 0 is
// narrowed to kSpanCap times the target, and a beam of radius 0 without
// transverse motion on hyperbolic rods keeps every ion on the axis: both
// are notes.
PeakPlanOutcome plan_peak(const PeakRequest& request);

struct PeakResult {
    std::vector<double> m_over_q;
    std::vector<double> transmission;
    std::vector<double> group_transmission;  // points x groups, each group's fraction
    std::vector<double> group_sizes;         // ions in each group
    std::vector<std::size_t> group_passed;   // points x groups, each group's count
    double peak_transmission = 0.0;
    double ion_cycles = 0.0;
    bool complete = false;  // false: cancelled, the profile is not whole

    std::optional<double> resolution_at(double height) const;
    std::optional<double> resolution_error(double height) const;
    std::optional<double> half_height_centre() const;
};

// run_peak: the planned profile on options' threads. Cancellation leaves
// complete false.
PeakResult run_peak(const PeakPlan& plan, const ParallelOptions& options);

// A scan's steps across one peak: each planned step's one m/z point with
// the same ions (common random numbers), step k at plans[k]'s voltages.
struct StepsResult {
    std::vector<double> transmission;        // a step each
    std::vector<double> group_transmission;  // steps x groups, each group's fraction
    std::vector<double> group_sizes;         // ions in each group
    std::vector<std::size_t> group_passed;   // steps x groups, each group's count
    bool complete = false;                   // false: cancelled
};

// check_steps: plans of one m/z point each that fly the same ions through
// the same filter (mass, filter, source, ions and seed), so that one draw
// of the ions serves every step; what else their requests hold (a span, a
// model, a work bound) does not reach the flight.
Error check_steps(const std::vector<PeakPlan>& plans);

// run_steps: the checked steps on options' threads, each the same as
// run_peak of its plan gives, to the bit, with the ions drawn once on the
// ideal filter. Cancellation leaves complete false.
StepsResult run_steps(const std::vector<PeakPlan>& plans, const ParallelOptions& options);

// A height as a fraction of the top, checked: finite, in (0, 1).
Error check_height(double height);

}  // namespace rodvolt::requests
