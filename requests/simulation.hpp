// A simulated peak's inputs as users give them (mm, MHz, V, eV), checked and
// converted to the simulator's SI records (transmission.hpp).
#pragma once

#include <string>
#include <vector>

#include "requests.hpp"
#include "transmission.hpp"

namespace rodvolt::requests {

struct PeakInputs {
    transmission::OperatingVoltages voltages;
    transmission::Filter filter;
    transmission::IonSource source;
};

struct PeakInputsOutcome {
    Error error;
    PeakInputs inputs;
};

// The checks, in this order: rf_voltage_v finite and positive, dc_voltage_v
// finite and not negative, r0_mm, rf_frequency_mhz, rod_length_mm and
// ion_energy_ev finite and positive, beam_radius_mm finite, not negative
// and below r0_mm, transverse_energy_ev finite and not negative.
PeakInputsOutcome peak_inputs(double rf_voltage_v, double dc_voltage_v, double r0_mm,
                              double rf_frequency_mhz, double rod_length_mm, double ion_energy_ev,
                              double beam_radius_mm, double transverse_energy_ev);

// What a real filter and ion source add to a peak's inputs, as users give
// them.
struct RealRequest {
    std::vector<double> multipole_a, multipole_b;  // empty: hyperbolic rods
    bool entrance_fringe = false;
    bool exit_fringe = false;
    double fringe_alpha = transmission::kFringeAlpha;
    double fringe_beta = transmission::kFringeBeta;
    double prefilter_length_mm = 0.0;
    std::string beam_profile = "uniform";  // or "gaussian"
    double beam_offset_x_mm = 0.0, beam_offset_y_mm = 0.0;
    double divergence_deg = 0.0;  // half-angle
    double transverse_temperature_ev = 0.0;
    double energy_spread_ev = 0.0;
    std::string sampling = "random";  // or "rqmc" (transmission::IonSampling)
};

// The largest multipole order the simulator takes.
using transmission::kMaxMultipoleOrder;

// apply_real: checks `request` against the checked basic inputs and fills
// their real-filter and source fields. The checks: at most
// kMaxMultipoleOrder + 1 finite multipoles with A_2 > 0; alpha and beta
// finite, not negative and not both zero; the prefilter's length finite and
// not negative; the profile uniform or gaussian; the offsets finite and the
// offset beam centre inside r0; the divergence finite in [0, 90) degrees;
// temperature and energy spread finite and not negative, the spread below a
// third of the energy; at most one of transverse energy, divergence and
// temperature non-zero; the sampling random or rqmc.
Error apply_real(const RealRequest& request, PeakInputs& inputs);

// The multipoles' part of apply_real's checks, for a request that needs
// their A_2 before the rest: at most kMaxMultipoleOrder + 1 each, finite,
// and a positive A_2 where any is given.
Error check_multipoles(const std::vector<double>& a, const std::vector<double>& b);

// One ion's flight as users ask for it (fly_ion in transmission.hpp): the
// entry inside r0, finite velocities and phase, samples in [2, 1e6], and a
// flight of at most kMaxTrajectoryCycles.
inline constexpr double kMaxTrajectoryCycles = 1e6;

struct TrajectoryOutcome {
    Error error;
    double x_m = 0.0, y_m = 0.0;
};

TrajectoryOutcome check_trajectory(const PeakInputs& inputs, double mass_kg, double x_mm,
                                   double y_mm, double vx_m_per_s, double vy_m_per_s,
                                   double phase_rad, std::size_t samples);

// The mass of each m/z point, each finite and positive ("m_over_q_amu_per_z
// at index i must be finite and positive" otherwise).
Error masses_of(const double* m_over_q_amu_per_z, std::size_t n, double* mass_kg);

// The work of a simulated profile: the ion-cycles it follows (ions times the
// RF cycles of every point) and the seconds that take at
// transmission::kIonCyclesPerSecond a core on `threads` threads.
struct PeakWork {
    double ion_cycles = 0.0;
    double seconds = 0.0;
    double largest_cycles = 0.0;  // n at the heaviest point
};

struct PeakWorkOutcome {
    Error error;
    PeakWork work;
    bool cycles_refused = false;  // the error is an m/z's RF cycles out of range
};

// check_peak_work: every quantity the simulation derives at every point,
// checked before it runs: a and q finite and within kMaxMathieu, the RF
// cycles a normal double up to kMaxCycles, every speed an ion can leave the
// source with finite (the fastest axial one, and the transverse one from
// the transverse energy, the divergence or the temperature, normal for the
// energy and the temperature); then the work, refused above max_ion_cycles
// with its estimate.
PeakWorkOutcome check_peak_work(const PeakInputs& inputs, const double* mass_kg, std::size_t n,
                                std::size_t ions, double max_ion_cycles, unsigned threads);

// The widest span a profile takes, in units of its target m/z: a span of
// twice the target would reach m/z 0.
inline constexpr double kSpanCap = 1.9;

// default_span: the full width in m/z of a simulated profile when the user
// gives none: 1.5 times the exact window's width in m/z (the target's, when
// there is no DC) and the finite-cycle broadening, about m h / n^2 on each
// side with h = 16, 8 times over for the tails; at least 1e-9 and at most kSpanCap
// times the target, so that every m/z stays positive. Arguments as
// predicted_centre's.
// The same span from a window's width in m/z (0 at the apex): what a
// stability zone's window gives for its drive.
double span_of_width(double width, double target_m_over_q_amu_per_z, double rf_cycles);

ValueOutcome default_span(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                          double rf_frequency_mhz, double target_m_over_q_amu_per_z,
                          double rf_cycles, double quadrupole_strength = 1.0);

// predicted_centre: the m/z the model puts a peak's centre at, at the
// voltages, on rods whose quadrupole is quadrupole_strength (A_2) times a
// hyperbolic set's: that of the exact window's centre; at the apex's q when
// the ratio has no exact window; midway up to the low-mass cut-off's q
// without DC. A simulated peak is centred on it; the centre measured off the
// peak is its half-height centre (peak_reading.hpp). Arguments as
// peak_inputs checks them.
ValueOutcome predicted_centre(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                              double rf_frequency_mhz, double quadrupole_strength = 1.0);

}  // namespace rodvolt::requests
