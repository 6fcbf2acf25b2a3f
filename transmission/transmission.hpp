// Transmission of a quadrupole mass filter with rods of finite length.
//
// The stability diagram assumes ions stay in the field forever. Here each ion
// spends n = f L / v RF cycles between the rods (v = sqrt(2 e E / m) for ion
// energy E and rod length L), entering at a random RF phase and a random
// point of a beam disc, and is lost as soon as its distance from the axis
// reaches r0. A peak is the fraction of ions that leave the rods, against
// m/z at fixed voltages.
//
// Field: ideal quadrupole, rods at +-(U + V cos wt) (RF per rod
// peak-to-peak 2V, DC pole to pole 2U), or a rectangular RF of the same
// peak-to-peak (waveform.hpp: w(xi) in place of cos 2xi below). With xi = wt/2 the transverse motion
// is x'' + (a - 2q cos 2xi) x = 0 and y'' + (-a + 2q cos 2xi) y = 0, with the
// a and q of operating_point.hpp. The axial speed is constant.
//
// Method (transfer matrices): for each m/z the fundamental solutions of
// both axes are integrated once over one RF period (xi in [0, pi]) by the
// classical fourth-order Runge-Kutta method with kSteps steps, and kept at
// every step. Floquet's theorem, Phi(xi + pi) = Phi(xi) M, then gives any
// ion's motion from any entry phase by 2x2 products, one a period. In each
// period a bound on the ion's largest excursion from the fundamental
// solutions' maxima decides most periods at once; where it does not, the
// excursion is checked at every stored step, and between steps by cubic
// Hermite interpolation of position and velocity, so that no crossing of
// r0 is missed by more than about 1e-9 r0.
//
// Random numbers are counter-based: ion i of a run with seed s draws from a
// hash of (s, i) alone, and every m/z point of a profile uses the same ions.
// Results are therefore the same bits whatever the number of threads.
//
// Accuracy:
// - Integration: classical RK4, global error of order h^4 with h = pi / 2048
//   per step. Trajectories over 100 cycles agree with scipy's DOP853 (rtol
//   1e-12) to 1e-8 relative (tests/python/test_transmission.py); over n
//   periods the error of a stable solution grows about linearly with n.
// - Loss: a crossing of r0 between stored steps is found by cubic Hermite
//   interpolation, whose error is of order h^4 |x''''|, about 1e-9 r0; an ion
//   whose largest excursion lies that close to r0 may be judged either way.
// - Statistics: a transmission T from N ions has the binomial standard error
//   sqrt(T (1 - T) / N), 0.011 at T = 0.5 and N = 2000. Every m/z point uses
//   the same ions, so neighbouring points' errors are correlated: a profile
//   looks smoother than its error bars, and a resolution read off it
//   scatters from seed to seed by more than one point's error suggests
//   (docs/transmission.md gives the spreads measured).
//
// Units are SI throughout: m, Hz, kg, V, eV for energies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.hpp"
#include "waveform.hpp"

namespace rodvolt::transmission {

// Runge-Kutta steps in one RF period. Entry phases are continuous: an ion
// entering between two steps starts with one Runge-Kutta step of the length
// that is left.
inline constexpr int kSteps = 2048;

// h in R(10 % height) = n^2 / h at the apex: the fit of this simulator over
// n = 25 to 200 (20,000 ions, beam 0.1 r0, no transverse energy);
// docs/transmission.md shows the fit.
inline constexpr double kApexH10Pct = 22.0;

// The 10 %-height resolution that rods of n RF cycles reach at the apex.
inline double apex_resolution_10pct(double cycles) { return cycles * cycles / kApexH10Pct; }

// The best a peak of n RF cycles does at 10 % height lies off the apex: as
// the requested window R grows past about n^2 / kBestWindowH the peak stops
// narrowing, and there its 10 %-height R is about n^2 / kBestH10Pct, with
// 2.6 times the apex's transmission. Measured with this simulator at
// n = 100 (m/z 100, 5 eV, 1 MHz, beam 0.1 r0, 20,000 ions, seed 1, exact
// model's voltages): R(10 %) = 512, 569, 584, 571, 537 and 488 (+-11 to 24)
// at window R = 1000, 1700, 2500, 3500, 5000 and 8000; 461 +- 18 at the apex.
inline constexpr double kBestWindowH = 4.0;
inline constexpr double kBestH10Pct = 17.1;

// The window R beyond which a peak of n RF cycles no longer narrows, and the
// 10 %-height R it then reaches.
inline double best_window_resolution(double cycles) { return cycles * cycles / kBestWindowH; }
inline double best_resolution_10pct(double cycles) { return cycles * cycles / kBestH10Pct; }

// The broadening of a peak's edges that a flight of n RF cycles brings, in
// m/z: about m h / n^2 on each side with h = kBroadeningH (a little above
// kApexH10Pct's 1 / 22 per side, for room), as m_over_q * h / n / n.
inline constexpr double kBroadeningH = 16.0;
inline double finite_cycle_broadening(double m_over_q, double cycles) {
    return m_over_q * kBroadeningH / cycles / cycles;
}

// The entrance fringe field: the potential is scaled by
// f(z) = 1 - exp(-alpha z / r0 - beta (z / r0)^2) at a distance z from the
// entrance plate (Hunter and McIntosh's form for a quadrupole filter's
// fringing field). The defaults are this project's own least-squares fit of
// that form over 0 < z/r0 <= 4 to the quadrupole strength on the axis of a
// cylinder of radius r0 whose wall carries the rods' quadrupole potential
// for z > 0 and ends at a grounded plane at z = 0, solved exactly by a sine
// transform (docs/fringe_fit.py; largest deviation of the fit 0.0045). The
// model has no gap between plate and rods and no aperture: a first
// estimate, to be replaced by a measured or solved pair for a given filter.
inline constexpr double kFringeAlpha = 2.21;
inline constexpr double kFringeBeta = 1.88;

// A_2 of multipoles A_n: the rods' quadrupole over a hyperbolic set's; 1
// for hyperbolic rods, whose multipoles are not given.
inline double quadrupole_strength(const std::vector<double>& multipole_a) {
    return multipole_a.size() > 2 ? multipole_a[2] : 1.0;
}

// Whether the ideal model (hyperbolic rods switched on at full strength at
// the entrance, no prefilter) describes a filter: the transfer-matrix path
// then applies. The prefilter's length in any unit.
inline bool ideal_filter(const std::vector<double>& multipole_a,
                         const std::vector<double>& multipole_b, bool entrance_fringe,
                         bool exit_fringe, double prefilter_length) {
    return multipole_a.empty() && multipole_b.empty() && !entrance_fringe && !exit_fringe &&
           prefilter_length == 0.0;
}

// The highest multipole order the simulator takes.
inline constexpr std::size_t kMaxMultipoleOrder = 40;

struct Filter {
    double r0_m = 0.0;             // field radius
    double rf_frequency_hz = 0.0;  // RF drive frequency
    double rod_length_m = 0.0;     // length of the main rods
    // Multipoles of the rod set: Phi = Phi_0 sum_n (rho/r0)^n (A_n cos n theta
    // + B_n sin n theta), n = 0..N, N <= kMaxMultipoleOrder, in units of
    // the x pair's potential Phi_0. Empty: hyperbolic rods, A_2 = 1 alone.
    std::vector<double> multipole_a, multipole_b;
    bool entrance_fringe = false;
    bool exit_fringe = false;  // f(L - z) at the main rods' exit as well
    double fringe_alpha = kFringeAlpha;
    double fringe_beta = kFringeBeta;
    // A delayed-DC (RF-only) prefilter of this length before the main rods.
    double prefilter_length_m = 0.0;
    // The RF's waveform (waveform.hpp). Only the ideal filter's transfer
    // matrices fly a drive other than the sine; the integrated path of
    // real_filter.hpp knows the sine alone, and requests/ refuses the rest.
    Waveform waveform{};

    bool ideal() const {
        return ideal_filter(multipole_a, multipole_b, entrance_fringe, exit_fringe,
                            prefilter_length_m);
    }
    double flight_length_m() const { return prefilter_length_m + rod_length_m; }
    double quadrupole_strength() const;
    bool operator==(const Filter&) const = default;
};

inline double Filter::quadrupole_strength() const {
    return transmission::quadrupole_strength(multipole_a);
}

enum class BeamProfile { uniform, gaussian };

// How the ions' entries are drawn. random: independent pseudo-random draws
// per ion. rqmc: randomized quasi-Monte Carlo, the ions of each of
// kSamplingGroups groups (ion i in group i % kSamplingGroups) the points of a
// Sobol' sequence under a scramble of their own, so that the groups are
// independent estimates and the spread between them is an honest error.
enum class IonSampling { random, rqmc };
inline constexpr std::size_t kSamplingGroups = 8;

struct IonSource {
    double energy_ev = 0.0;      // axial kinetic energy per charge
    double beam_radius_m = 0.0;  // uniform disc: its radius; Gaussian: the sd of x and of y
    double transverse_energy_ev = 0.0;  // transverse kinetic energy, random direction
    BeamProfile profile = BeamProfile::uniform;
    double offset_x_m = 0.0, offset_y_m = 0.0;  // the beam's centre
    // Divergence: the velocity's angle to the axis uniform over a cone of
    // this half-angle, at the axial speed. Temperature: Maxwellian
    // transverse velocities, kT in eV. At most one of transverse energy,
    // divergence and temperature is non-zero.
    double divergence_rad = 0.0;
    double transverse_temperature_ev = 0.0;
    // Standard deviation of the axial energy: a Gaussian truncated at
    // kEnergySpreadCut standard deviations, below energy_ev /
    // kEnergySpreadCut so that every ion moves on.
    double energy_spread_ev = 0.0;
    IonSampling sampling = IonSampling::random;
    bool operator==(const IonSource&) const = default;
};

// An energy spread's Gaussian is cut at this many standard deviations.
inline constexpr double kEnergySpreadCut = 3.0;

// The lowest axial energy that `source` gives an ion.
inline double lowest_energy_ev(const IonSource& source) {
    return source.energy_ev - kEnergySpreadCut * source.energy_spread_ev;
}

struct OperatingVoltages {
    double rf_voltage_v = 0.0;  // per rod peak-to-peak
    double dc_voltage_v = 0.0;  // pole to pole
};

// rf_cycles: n = f L / v, v = sqrt(2 e E / m), for an ion of one charge.
double rf_cycles(double mass_kg, const Filter& filter, const IonSource& source);

// transmitted_fraction: the fraction of `ions` ions of mass mass_kg that
// leave the rods, by transfer matrices. Domain: positive finite inputs; a
// beam radius of at least r0 loses every ion at once.
double transmitted_fraction(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                            const IonSource& source, std::size_t ions, std::uint64_t seed);

// profile: transmitted_fraction at each of `points` masses, spread over
// threads by parallel_for (parallel.hpp) with `options`. Each result is the
// single call's, whatever the number of threads. Returns false when the
// loop was cancelled; the results are then incomplete.
//
// With `groups` > 1 and `group_transmission` given, ion i also counts in
// group i % groups, and group_transmission[p * groups + g] is the fraction
// of group g's ions that point p transmits: independent subsamples, from
// which a caller estimates the statistical error of what it reads off the
// profile (a jackknife over groups, peak_reading.hpp). group_passed, when
// given as well, receives each group's count the same way.
bool profile(const double* mass_kg, std::size_t points, const OperatingVoltages& voltages,
             const Filter& filter, const IonSource& source, std::size_t ions, std::uint64_t seed,
             const ParallelOptions& options, double* transmission, std::size_t groups = 1,
             double* group_transmission = nullptr, std::size_t* group_passed = nullptr);

// step_profile: one mass at each of `steps` operating points, the same
// ions (seed) at every one, as a scan of the voltages across a peak flies
// them, with profile()'s groups: step i's results equal profile()'s at
// voltages[i], bit for bit. On the ideal filter the ions are drawn once
// for all steps (their entries, entry cosines and, with an energy spread,
// cycles do not depend on the voltages), which takes about a fifth off a
// step of a few thousand ions; on the integrated path, and beyond 2^20
// ions (whose draws would take memory), each step draws its own, as
// profile() does. Returns false when the loop was cancelled.
bool step_profile(double mass_kg, const OperatingVoltages* voltages, std::size_t steps,
                  const Filter& filter, const IonSource& source, std::size_t ions,
                  std::uint64_t seed, const ParallelOptions& options, double* transmission,
                  std::size_t groups = 1, double* group_transmission = nullptr,
                  std::size_t* group_passed = nullptr);

// Which path flies the ions: the transfer matrices of the ideal filter, or
// the integration of real_filter.hpp; automatic takes the matrices whenever
// Filter::ideal() holds.
enum class Path { automatic, transfer_matrix, integrated };

// ion_fates: whether each of `ions` ions (as profile() draws them) is lost,
// by the path asked for. For validation: on an ideal filter both paths
// give the same fates.
std::vector<unsigned char> ion_fates(double mass_kg, const OperatingVoltages& voltages,
                                     const Filter& filter, const IonSource& source,
                                     std::size_t ions, std::uint64_t seed, Path path);

// The entries of `ions` ions as profile() draws them: position (m),
// transverse velocity (m/s) and axial energy (eV). For validation.
struct Entries {
    std::vector<double> x_m, y_m, vx_m_per_s, vy_m_per_s, energy_ev;
    // The RF phase at entry in fly_ion's convention, in [-pi, pi).
    std::vector<double> phase_rad;
};
Entries sample_entries(double mass_kg, const Filter& filter, const IonSource& source,
                       std::size_t ions, std::uint64_t seed);

// One ion's flight through a filter, sampled at `samples` times evenly
// spread over the whole flight (n = f (L_pre + L) / v periods), up to its
// loss; loss_time_s is infinite for an ion that leaves the rods.
struct IonFlight {
    std::vector<double> t_s, x_m, y_m;
    bool lost = false;
    double loss_time_s = 0.0;
};

// fly_ion: one ion entering at (x_m, y_m) with transverse velocity
// (vx_m_per_s, vy_m_per_s) and axial energy energy_ev, when the RF is at
// phase phase_rad of cos(w t + phi). Integrated as real_filter.hpp
// describes (exactly the transfer matrices' motion for an ideal filter).
IonFlight fly_ion(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                  double energy_ev, double x_m, double y_m, double vx_m_per_s, double vy_m_per_s,
                  double phase_rad, std::size_t samples, const StopFlag* stop = nullptr);

// The largest |a| and |q| the integration step follows: RK4 with
// h = pi / kSteps keeps its local error below 1e-5 there.
inline constexpr double kMaxMathieu = 1000.0;

// The longest flight in RF cycles: beyond, the step count leaves the
// integers the flight is counted in.
inline constexpr double kMaxCycles = 1e12;

// Ion-cycles one core follows in a second on a typical peak (the transfer
// matrices' benchmark, rounded down): the basis of time estimates.
inline constexpr double kIonCyclesPerSecond = 1e8;

// What an integrated ion-cycle (real_filter.hpp) costs in transfer-matrix
// ones at kIonCyclesPerSecond: the benchmark of round rods with entrance
// fringe follows at most 1e7 ion-cycles in 7.4 s on two cores, 6.8e5 a
// second a core, 1 / 148 of that rate; rounded up. The basis of the real
// filter's time estimates and work limits.
inline constexpr double kIntegratedCost = 150.0;

// transmitted_fraction_stepwise: the same ions followed step by step by the
// same Runge-Kutta method, each on its own, checking the radius at every
// step, in the sine drive whatever the filter's waveform. The yardstick of
// the transfer-matrix method's speed.
double transmitted_fraction_stepwise(double mass_kg, const OperatingVoltages& voltages,
                                     const Filter& filter, const IonSource& source,
                                     std::size_t ions, std::uint64_t seed);

// reaches_radius: whether one ion moving on the x axis alone (Mathieu
// parameters a, q; entering at xi0 = w t0 / 2 in [0, pi), any phase,
// position x0, velocity dx0 per unit xi) reaches |x| >= r0 within `cycles`
// RF cycles, by the same loss test as the peaks'. For validation.
bool reaches_radius(double a, double q, double xi0, double x0, double dx0, double cycles,
                    double r0, const Waveform& waveform = Waveform{});

// trajectory: one ion on one axis of Mathieu parameters (a, q), entering at
// xi0 in [0, pi) at position x0 and velocity dx0 (per unit xi): its
// position and velocity at xi0 + k pi for k = 0..cycles, by transfer
// matrices. For validation.
std::vector<double> trajectory(double a, double q, double xi0, double x0, double dx0,
                               int cycles, const Waveform& waveform = Waveform{});

}  // namespace rodvolt::transmission
