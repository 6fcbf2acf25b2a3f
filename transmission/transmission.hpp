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
// peak-to-peak 2V, DC pole to pole 2U). With xi = wt/2 the transverse motion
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

struct Filter {
    double r0_m = 0.0;             // field radius
    double rf_frequency_hz = 0.0;  // RF drive frequency
    double rod_length_m = 0.0;     // length of the rods
};

struct IonSource {
    double energy_ev = 0.0;             // axial kinetic energy per charge
    double beam_radius_m = 0.0;         // entry points uniform in a disc of this radius
    double transverse_energy_ev = 0.0;  // transverse kinetic energy, random direction
};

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
// profile (a jackknife over groups).
bool profile(const double* mass_kg, std::size_t points, const OperatingVoltages& voltages,
             const Filter& filter, const IonSource& source, std::size_t ions, std::uint64_t seed,
             const ParallelOptions& options, double* transmission, std::size_t groups = 1,
             double* group_transmission = nullptr);

// The largest |a| and |q| the integration step follows: RK4 with
// h = pi / kSteps keeps its local error below 1e-5 there.
inline constexpr double kMaxMathieu = 1000.0;

// The longest flight in RF cycles: beyond, the step count leaves the
// integers the flight is counted in.
inline constexpr double kMaxCycles = 1e12;

// Ion-cycles one core follows in a second on a typical peak (the transfer
// matrices' benchmark, rounded down): the basis of time estimates.
inline constexpr double kIonCyclesPerSecond = 1e8;

// transmitted_fraction_stepwise: the same ions followed step by step by the
// same Runge-Kutta method, each on its own, checking the radius at every
// step. The yardstick of the transfer-matrix method's speed.
double transmitted_fraction_stepwise(double mass_kg, const OperatingVoltages& voltages,
                                     const Filter& filter, const IonSource& source,
                                     std::size_t ions, std::uint64_t seed);

// reaches_radius: whether one ion moving on the x axis alone (Mathieu
// parameters a, q; entering at xi0 = w t0 / 2 in [0, pi), any phase,
// position x0, velocity dx0 per unit xi) reaches |x| >= r0 within `cycles`
// RF cycles, by the same loss test as the peaks'. For validation.
bool reaches_radius(double a, double q, double xi0, double x0, double dx0, double cycles,
                    double r0);

// trajectory: one ion on one axis of Mathieu parameters (a, q), entering at
// xi0 in [0, pi) at position x0 and velocity dx0 (per unit xi): its
// position and velocity at xi0 + k pi for k = 0..cycles, by transfer
// matrices. For validation.
std::vector<double> trajectory(double a, double q, double xi0, double x0, double dx0,
                               int cycles);

}  // namespace rodvolt::transmission
