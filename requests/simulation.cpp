/*
 * Turns a user's request for a simulated quadrupole peak or a single ion's flight into SI inputs,
 * and refuses what the simulator can't fly, naming the parameters at fault. peak_inputs builds the
 * basic record and apply_real then adds the real filter and source to it, so the second relies on
 * the first having succeeded. check_peak_work takes the finished record with masses in kg, as
 * masses_of makes them, and tests derived quantities point by point before estimating the cost;
 * check_trajectory reuses it for one ion. predicted_centre and default_span work on plain numbers
 * and give a scan its centre and width. Failures come back as an Error inside the result, and
 * nothing is kept between calls.
 */
#include "simulation.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace rodvolt::requests {

namespace {

// A request refused in words, naming the parameters it concerns: ValueError
// in Python.
Error value_error(const std::string& message, std::vector<std::string> arguments) {
    return {ErrorKind::value_error, message, std::move(arguments)};
}

// Every speed an ion of mass_kg can leave the source with, finite: the
// fastest axial speed (the energy spread's 3 sigma above the energy) and
// the transverse one of whichever of transverse energy, divergence and
// temperature is set. A speed that overflows would put inf or NaN into the
// flight, where no loss test can fire and every ion would pass.
Error check_source_speeds(const transmission::IonSource& s, double mass_kg) {
    // Dividing by the atomic mass unit puts the point back into m/z, the quantity the user gave,
    // so the message can be matched to the request.
    const std::string at = " at m/z " + python_repr(mass_kg / kAtomicMassUnit) + " is ";
    // With 10 eV and a spread of 1 eV this is the speed at 13 eV. It also serves below as the
    // axial speed that the divergence angle acts on.
    const double fastest = ion_speed(mass_kg, s.energy_ev + 3.0 * s.energy_spread_ev);
    if (!std::isfinite(fastest)) {
        return value_error("ion_energy_ev and energy_spread_ev out of range: the fastest axial "
                           "speed (3 sigma above the energy)" + at + python_repr(fastest) +
                               " m/s",
                           {"ion_energy_ev", "energy_spread_ev"});
    }
    // The > 0 guard lets an unset energy through, since a zero transverse speed is legitimate
    // there. A set energy has to give a normal speed: isnormal refuses infinity and NaN, and also
    // an underflow to zero or a subnormal, which would lose the motion that was asked for.
    if (s.transverse_energy_ev > 0.0 && !std::isnormal(ion_speed(mass_kg, s.transverse_energy_ev))) {
        return value_error("transverse_energy_ev out of range: the transverse speed" + at +
                           python_repr(ion_speed(mass_kg, s.transverse_energy_ev)) + " m/s",
                           {"transverse_energy_ev"});
    }
    // The largest sideways speed is the fastest axial speed times the tangent of the half-angle.
    // Only overflow is refused here, not a tiny product, unlike the energy and temperature tests.
    if (s.divergence_rad > 0.0 && !std::isfinite(fastest * std::tan(s.divergence_rad))) {
        return value_error("divergence_deg out of range: the largest transverse speed" + at +
                           python_repr(fastest * std::tan(s.divergence_rad)) + " m/s",
                           {"divergence_deg"});
    }
    if (s.transverse_temperature_ev > 0.0 &&
        !std::isnormal(thermal_speed(mass_kg, s.transverse_temperature_ev))) {
        return value_error("transverse_temperature_ev out of range: the thermal speed" + at +
                           python_repr(thermal_speed(mass_kg, s.transverse_temperature_ev)) +
                               " m/s",
                           {"transverse_temperature_ev"});
    }
    return {};
}

}  // namespace

// Stops at the first failed check and returns with the inputs still at their defaults, so callers
// must look at error before using them. The source and filter fields not assigned here also keep
// their defaults, which apply_real may replace later.
PeakInputsOutcome peak_inputs(double rf_voltage_v, double dc_voltage_v, double r0_mm,
                              double rf_frequency_mhz, double rod_length_mm, double ion_energy_ev,
                              double beam_radius_mm, double transverse_energy_ev) {
    Outcome o;
    PeakInputsOutcome result;
    // The || chain short-circuits, so o holds the reason for the first parameter that fails, and
    // error_of words that one alone. The order of the terms decides which fault a user sees when
    // several are present.
    if (!positive_finite(o, "rf_voltage_v", rf_voltage_v) ||
        !not_negative(o, "dc_voltage_v", dc_voltage_v) || !positive_finite(o, "r0_mm", r0_mm) ||
        !positive_finite(o, "rf_frequency_mhz", rf_frequency_mhz) ||
        !positive_finite(o, "rod_length_mm", rod_length_mm) ||
        !positive_finite(o, "ion_energy_ev", ion_energy_ev) ||
        !not_negative(o, "beam_radius_mm", beam_radius_mm) ||
        !not_negative(o, "transverse_energy_ev", transverse_energy_ev)) {
        result.error = error_of(Model::exact, o, Wording::with_reason);
        return result;
    }
    // The bound is strict: a 4 mm beam in a 4 mm r0 is refused, while a radius of 0 passes.
    if (!(beam_radius_mm < r0_mm)) {
        result.error = value_error("beam_radius_mm must be below r0_mm", {"beam_radius_mm", "r0_mm"});
        return result;
    }
    // Units change only after the checks, so messages quote the user's millimetres and megahertz,
    // while the records hold metres and hertz: an r0 of 4 mm is stored as 0.004 m.
    result.inputs.voltages = {.rf_voltage_v = rf_voltage_v, .dc_voltage_v = dc_voltage_v};
    result.inputs.filter.r0_m = r0_mm * kMetresPerMillimetre;
    result.inputs.filter.rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    result.inputs.filter.rod_length_m = rod_length_mm * kMetresPerMillimetre;
    result.inputs.source.energy_ev = ion_energy_ev;
    result.inputs.source.beam_radius_m = beam_radius_mm * kMetresPerMillimetre;
    result.inputs.source.transverse_energy_ev = transverse_energy_ev;
    return result;
}

// The index in each list is the multipole's order, so orders 0 to kMaxMultipoleOrder need one
// entry more than the maximum. The two lists may differ in length.
Error check_multipoles(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() > kMaxMultipoleOrder + 1 || b.size() > kMaxMultipoleOrder + 1) {
        return value_error("multipoles go up to order " + std::to_string(kMaxMultipoleOrder),
                           {"multipoles"});
    }
    // Pairs each list with its parameter name so one loop can report, say, multipole_b[3]. The
    // pairs hold pointers, which avoids copying the vectors.
    for (const auto& [name, v] : {std::pair{"multipole_a", &a}, std::pair{"multipole_b", &b}}) {
        for (std::size_t n = 0; n < v->size(); ++n) {
            if (!std::isfinite((*v)[n])) {
                return value_error("multipoles must be finite: " + std::string(name) + "[" +
                                   std::to_string(n) + "] is " + python_repr((*v)[n]),
                                   {"multipoles"});
            }
        }
    }
    // Two empty lists pass and mean hyperbolic rods. Once either has entries, A_2 must be there
    // and positive, so giving multipole_b alone is refused. The size test must stay ahead of a[2],
    // which would otherwise read past the end of a short list: {0, 0, 1} passes, {0, 1} stops at
    // the size.
    if ((!a.empty() || !b.empty()) && !(a.size() > 2 && a[2] > 0.0)) {
        return value_error("multipoles need a positive quadrupole term A_2", {"multipoles"});
    }
    return {};
}

// Needs inputs that peak_inputs accepted, because r0, the ion energy and the transverse energy are
// read from them. The checks all come before the first assignment, so a refused request leaves
// inputs as they were.
Error apply_real(const RealRequest& r, PeakInputs& inputs) {
    namespace tx = rodvolt::transmission;
    if (Error e = check_multipoles(r.multipole_a, r.multipole_b); !e.ok()) {
        return e;
    }
    Outcome o;
    if (!not_negative(o, "fringe_alpha", r.fringe_alpha) ||
        !not_negative(o, "fringe_beta", r.fringe_beta) ||
        !not_negative(o, "prefilter_length_mm", r.prefilter_length_mm) ||
        !not_negative(o, "divergence_deg", r.divergence_deg) ||
        !not_negative(o, "transverse_temperature_ev", r.transverse_temperature_ev) ||
        !not_negative(o, "energy_spread_ev", r.energy_spread_ev)) {
        return error_of(Model::exact, o, Wording::with_reason);
    }
    // Both are known to be finite and not negative by now, so this refuses only the pair 0 and 0.
    // It applies even when neither fringe is switched on.
    if (!(r.fringe_alpha > 0.0 || r.fringe_beta > 0.0)) {
        return value_error("fringe_alpha and fringe_beta must not both be zero",
                           {"fringe_alpha", "fringe_beta"});
    }
    // The match is exact, capitals included. Refusing other words here is what lets the conversion
    // below test for 'gaussian' alone and take the rest as uniform; a new profile needs both
    // places changed. The sampling check below works the same way.
    if (r.beam_profile != "uniform" && r.beam_profile != "gaussian") {
        return value_error("beam_profile must be 'uniform' or 'gaussian'", {"beam_profile"});
    }
    if (r.sampling != "random" && r.sampling != "rqmc") {
        return value_error("sampling must be 'random' or 'rqmc'", {"sampling"});
    }
    if (!(std::isfinite(r.beam_offset_x_mm) && std::isfinite(r.beam_offset_y_mm))) {
        return value_error("beam_offset_x_mm and beam_offset_y_mm must be finite",
                           {"beam_offset_x_mm", "beam_offset_y_mm"});
    }
    // Converted back to millimetres so that it can be compared with the offsets as the user gave
    // them.
    const double r0_mm = inputs.filter.r0_m / kMetresPerMillimetre;
    // It is the radial distance that counts, not each coordinate: offsets of 3 and 4 mm lie 5 mm
    // from the axis and are refused at an r0 of 5 mm, though each is below it.
    if (!(std::hypot(r.beam_offset_x_mm, r.beam_offset_y_mm) < r0_mm)) {
        return value_error("the beam's offset must be below r0_mm",
                           {"beam_offset_x_mm", "beam_offset_y_mm", "r0_mm"});
    }
    // At 90 degrees an ion would have no forward direction, and the tangent that gives the
    // transverse speed diverges.
    if (!(r.divergence_deg < 90.0)) {
        return value_error("divergence_deg must be below 90", {"divergence_deg"});
    }
    // Keeps the energy less kEnergySpreadCut spreads above zero, so that the slow end of the
    // distribution still moves forward. At 10 eV a spread of 3.3 passes and 3.4 is refused.
    if (!(r.energy_spread_ev < inputs.source.energy_ev / tx::kEnergySpreadCut)) {
        return value_error("energy_spread_ev must be below a third of ion_energy_ev",
                           {"energy_spread_ev", "ion_energy_ev"});
    }
    // Counts how many of the three ways to describe transverse motion are in use. The transverse
    // energy was stored earlier by peak_inputs, while the other two come with this request. A
    // count of 0 is allowed.
    const int transverse = (inputs.source.transverse_energy_ev > 0.0 ? 1 : 0) +
                           (r.divergence_deg > 0.0 ? 1 : 0) +
                           (r.transverse_temperature_ev > 0.0 ? 1 : 0);
    if (transverse > 1) {
        return value_error(
            "give at most one of transverse_energy_ev, divergence_deg and "
            "transverse_temperature_ev",
            {"transverse_energy_ev", "divergence_deg", "transverse_temperature_ev"});
    }
    tx::Filter& f = inputs.filter;
    f.multipole_a = r.multipole_a;
    f.multipole_b = r.multipole_b;
    f.entrance_fringe = r.entrance_fringe;
    f.exit_fringe = r.exit_fringe;
    f.fringe_alpha = r.fringe_alpha;
    f.fringe_beta = r.fringe_beta;
    f.prefilter_length_m = r.prefilter_length_mm * kMetresPerMillimetre;
    tx::IonSource& s = inputs.source;
    s.profile = r.beam_profile == "gaussian" ? tx::BeamProfile::gaussian : tx::BeamProfile::uniform;
    s.offset_x_m = r.beam_offset_x_mm * kMetresPerMillimetre;
    s.offset_y_m = r.beam_offset_y_mm * kMetresPerMillimetre;
    s.divergence_rad = r.divergence_deg * (kPi / 180.0);
    s.transverse_temperature_ev = r.transverse_temperature_ev;
    s.energy_spread_ev = r.energy_spread_ev;
    s.sampling = r.sampling == "rqmc" ? tx::IonSampling::rqmc : tx::IonSampling::random;
    return {};
}

// Only the position is converted and returned. Velocities and phase are already in SI units, so
// they are checked and the caller goes on using its own values.
TrajectoryOutcome check_trajectory(const PeakInputs& inputs, double mass_kg, double x_mm,
                                   double y_mm, double vx_m_per_s, double vy_m_per_s,
                                   double phase_rad, std::size_t samples) {
    TrajectoryOutcome result;
    if (!(std::isfinite(x_mm) && std::isfinite(y_mm) && std::isfinite(vx_m_per_s) &&
          std::isfinite(vy_m_per_s) && std::isfinite(phase_rad))) {
        result.error = value_error("x_mm, y_mm, vx_m_per_s, vy_m_per_s and phase_rad must be finite",
                                   argument_names("x_mm, y_mm, vx_m_per_s, vy_m_per_s and phase_rad"));
        return result;
    }
    if (samples < 2 || samples > 1000000) {
        result.error = value_error("samples must be from 2 to 1000000", {"samples"});
        return result;
    }
    // Borrows the per-point checks for a single mass and a single ion. The infinite limit switches
    // off the refusal for too much work, leaving the voltage, cycle and speed checks.
    const PeakWorkOutcome w = check_peak_work(inputs, &mass_kg, 1, 1, HUGE_VAL, 1);
    if (!w.error.ok()) {
        result.error = w.error;
        return result;
    }
    // With one mass, largest_cycles is simply that ion's count, worked out at the source's lowest
    // energy.
    if (!(w.work.largest_cycles <= kMaxTrajectoryCycles)) {
        result.error = value_error("the flight lasts " + python_repr(w.work.largest_cycles) +
                                   " RF cycles, more than the " + short_number(kMaxTrajectoryCycles) +
                                       " a trajectory follows",
                                   {"rod_length_mm", "ion_energy_ev", "rf_frequency_mhz"});
        return result;
    }
    result.x_m = x_mm * kMetresPerMillimetre;
    result.y_m = y_mm * kMetresPerMillimetre;
    return result;
}

// The caller provides room for n masses. After an error the entries before the bad index are
// already written, so the array must not be used. With n of 0 nothing is read or written.
Error masses_of(const double* m_over_q_amu_per_z, std::size_t n, double* mass_kg) {
    for (std::size_t i = 0; i < n; ++i) {
        const double mz = m_over_q_amu_per_z[i];
        if (!(std::isfinite(mz) && mz > 0.0)) {
            return value_error("m_over_q_amu_per_z at index " + std::to_string(i) +
                                   " must be finite and positive",
                               {"m_over_q_amu_per_z"});
        }
        mass_kg[i] = mz * kAtomicMassUnit;
    }
    return {};
}

// Points are tested in order and the first failure returns at once, leaving work incomplete. A
// refusal over max_ion_cycles comes last, so there the work fields are filled in and can still be
// read as an estimate.
PeakWorkOutcome check_peak_work(const PeakInputs& inputs, const double* mass_kg, std::size_t n,
                                std::size_t ions, double max_ion_cycles, unsigned threads) {
    namespace tx = rodvolt::transmission;
    PeakWorkOutcome result;
    const auto mz_text = [](double mass) { return python_repr(mass / kAtomicMassUnit); };
    double cycles_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const MathieuParameters p =
            mathieu_parameters(mass_kg[i], inputs.voltages.rf_voltage_v,
                               inputs.voltages.dc_voltage_v, inputs.filter.r0_m,
                               inputs.filter.rf_frequency_hz);
        // Round rods scale the quadrupole by A_2.
        const double a2 = inputs.filter.quadrupole_strength();
        // The limit applies to a and q as the ions feel them: a q of 0.7 on rods with an A_2 of
        // 1.1 counts as 0.77. Writing the test as a negated <= also refuses NaN, which fails each
        // comparison.
        if (!(std::fabs(p.a * a2) <= tx::kMaxMathieu && std::fabs(p.q * a2) <= tx::kMaxMathieu)) {
            result.error = value_error(
                "rf_voltage_v, dc_voltage_v and m_over_q_amu_per_z out of range: at m/z " +
                mz_text(mass_kg[i]) + " the voltages give q = " + python_repr(p.q) + " and a = " +
                python_repr(p.a) + ", beyond the simulator's step (|a|, |q| <= " + short_number(tx::kMaxMathieu) + ")",
                {"rf_voltage_v", "dc_voltage_v", "m_over_q_amu_per_z"});
            return result;
        }
        // The whole flight (prefilter and rods) of the slowest ion.
        const double slowest_ev = tx::lowest_energy_ev(inputs.source);
        // Cycles are the frequency times the flight time, so they grow with the square root of the
        // mass. At m/z 1000 and 10 eV an ion moves at about 1389 m/s and spends about 144 cycles
        // in 0.2 m at 1 MHz.
        const double cycles = rodvolt::rf_cycles(mass_kg[i], inputs.filter.rf_frequency_hz,
                                                 inputs.filter.flight_length_m(), slowest_ev);
        // isnormal refuses zero, subnormals, infinity and NaN. The message tells them apart:
        // infinity reads as above the maximum, the others as not a normal number.
        if (!(std::isnormal(cycles) && cycles <= tx::kMaxCycles)) {
            result.error = value_error(
                "rod_length_mm, ion_energy_ev and rf_frequency_mhz out of range: n = " +
                python_repr(cycles) + " RF cycles at m/z " + mz_text(mass_kg[i]) +
                (cycles > tx::kMaxCycles ? " is above " + short_number(tx::kMaxCycles)
                                          : std::string(" is not a normal number")),
                {"rod_length_mm", "ion_energy_ev", "rf_frequency_mhz"});
            // Lets a caller tell this refusal from the others without reading the message.
            result.cycles_refused = true;
            return result;
        }
        const Error source = check_source_speeds(inputs.source, mass_kg[i]);
        if (!source.ok()) {
            result.error = source;
            return result;
        }
        cycles_sum += cycles;
        result.work.largest_cycles = std::max(result.work.largest_cycles, cycles);
    }
    // Three points of 100, 120 and 140 cycles with 1000 ions make 360,000 ion-cycles.
    result.work.ion_cycles = cycles_sum * static_cast<double>(ions);
    // Threads beyond the number of points add nothing to the estimate: 16 threads on 5 points
    // count as 5. The inner max keeps an empty list from making the divisor zero.
    const auto cores = static_cast<double>(
        std::min<std::size_t>(resolve_threads(threads), std::max<std::size_t>(n, 1)));
    // An integrated ion-cycle costs kIntegratedCost transfer-matrix ones.
    const double cost = inputs.filter.ideal() ? 1.0 : tx::kIntegratedCost;
    // The cost factor enters the time and the limit below, but ion_cycles itself stays the plain
    // count of ions times cycles.
    result.work.seconds = result.work.ion_cycles * cost / (tx::kIonCyclesPerSecond * cores);
    if (!(result.work.ion_cycles * cost <= max_ion_cycles)) {
        // The time is capped at 1e18 before llround, because a larger or infinite value would not
        // fit in a long long.
        result.error = value_error(
            "the run follows " + python_repr(result.work.ion_cycles) +
            (cost == 1.0 ? "" : " integrated") +
            " ion-cycles (ions times the RF cycles of every point; about " +
            std::to_string(std::llround(std::min(result.work.seconds, 1e18))) + " s on " +
            std::to_string(std::llround(cores)) +
            (cores == 1.0 ? " core" : " cores") + ")" + (cost == 1.0 ? std::string() : ", each worth " + python_repr(cost) + " of the ideal filter's") + ", more than max_ion_cycles = " +
            python_repr(max_ion_cycles) +
            "; raise max_ion_cycles to allow it",
            {"max_ion_cycles"});
    }
    return result;
}

// Sets no error of its own. Voltages without a usable operating point still give a span, made from
// the broadening and the floor in span_of_width.
ValueOutcome default_span(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                          double rf_frequency_mhz, double target_m_over_q_amu_per_z,
                          double rf_cycles, double quadrupole_strength) {
    ValueOutcome result;
    // The ions see the voltages scaled by the rods' A_2.
    const Voltages seen = effective_voltages({rf_voltage_v, dc_voltage_v}, quadrupole_strength);
    rf_voltage_v = seen.rf_voltage_v;
    dc_voltage_v = seen.dc_voltage_v;
    // Without DC the window has no upper mass edge and so no width to use; the target's own m/z
    // stands in for it.
    double width = target_m_over_q_amu_per_z;
    if (dc_voltage_v > 0.0) {
        // A failure here, such as a ratio beyond the apex, counts as a window of zero width.
        const PointOutcome p = operating_point_for_voltages(Model::exact, r0_mm, rf_voltage_v,
                                                            dc_voltage_v, rf_frequency_mhz);
        width = p.error.ok() ? p.point.mz_edges.width : 0.0;
    }
    result.value = span_of_width(width, target_m_over_q_amu_per_z, rf_cycles);
    return result;
}

// The cap is applied last, so it wins over both the broadening and the floor. At a target of 500,
// a width of 10 with a broadening of 6 gives 21. A width of 500, the case without DC, gives 750
// plus the broadening and meets the cap of 950 once the broadening reaches 200.
double span_of_width(double width, double target_m_over_q_amu_per_z, double rf_cycles) {
    // The finite-cycle broadening on each side, eight times over for the
    // tails; inf rather than an error for flights too short for a cycle.
    const double broadening =
        transmission::finite_cycle_broadening(8.0 * target_m_over_q_amu_per_z, rf_cycles);
    // Never zero: at the apex with a flight so long that the broadening
    // underflows, a span of 1e-9 of the target lets the run's own checks
    // say what is wrong.
    return std::min(std::max(1.5 * width + broadening, 1e-9 * target_m_over_q_amu_per_z),
                    kSpanCap * target_m_over_q_amu_per_z);
}

ValueOutcome predicted_centre(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                              double rf_frequency_mhz, double quadrupole_strength) {
    Outcome o;
    ValueOutcome result;
    // Checked before the voltages because they are about to be scaled by it; a bad factor would
    // otherwise be reported as a bad voltage.
    if (!positive_finite(o, "quadrupole_strength", quadrupole_strength)) {
        result.error = error_of(Model::exact, o, Wording::with_reason);
        return result;
    }
    // The ions see the voltages scaled by the rods' A_2.
    const Voltages seen = effective_voltages({rf_voltage_v, dc_voltage_v}, quadrupole_strength);
    rf_voltage_v = seen.rf_voltage_v;
    dc_voltage_v = seen.dc_voltage_v;
    // These tests see the scaled voltages, so a product that overflows or underflows to zero is
    // refused too.
    if (!positive_finite(o, "rf_voltage_v", rf_voltage_v) ||
        !not_negative(o, "dc_voltage_v", dc_voltage_v) || !positive_finite(o, "r0_mm", r0_mm) ||
        !positive_finite(o, "rf_frequency_mhz", rf_frequency_mhz)) {
        result.error = error_of(Model::exact, o, Wording::with_reason);
        return result;
    }
    if (dc_voltage_v > 0.0) {
        const MassOutcome m =
            solve_for_voltages<ExactModel>(r0_mm, rf_voltage_v, dc_voltage_v, rf_frequency_mhz);
        if (m.outcome.ok()) {
            result.value = m.m_over_q_amu_per_z;
            return result;
        }
        // Having no window is the one failure that isn't returned: the code goes on to place the
        // peak at the apex's q.
        if (m.outcome.failure != Failure::no_window) {
            result.error = error_of(Model::exact, m.outcome, Wording::with_reason);
            return result;
        }
    }
    // Reached with DC only when the ratio has no window. Without DC, ions are stable from q = 0 up
    // to the cut-off near 0.908, so the midpoint is about 0.454.
    const double q = dc_voltage_v > 0.0 ? exact::kApexQ : 0.5 * exact::kB1ZeroQ;
    const double r0_m = r0_mm * kMetresPerMillimetre;
    const double rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    // At a fixed voltage, mass is inversely proportional to q, so half the cut-off's q means twice
    // the cut-off's m/z.
    result.value = mass_at_q(rf_voltage_v, q, r0_m, rf_frequency_hz) / kAtomicMassUnit;
    // Runs after the calculation because the m/z is itself one of the values tested. The inputs
    // come first, so the message names the earliest quantity to leave the range. On failure value
    // is already set, so error must be read first.
    if (!in_range(o, "r0_mm", "r0 in metres", r0_m) ||
        !in_range(o, "rf_frequency_mhz", "the frequency in Hz", rf_frequency_hz) ||
        !in_range(o, "r0_mm and rf_frequency_mhz", "(2 pi f r0)^2",
                  omega_r0_squared(r0_m, rf_frequency_hz), false) ||
        !in_range(o, "rf_voltage_v, r0_mm and rf_frequency_mhz", "the m/z", result.value, false)) {
        result.error = error_of(Model::exact, o, Wording::with_reason);
    }
    return result;
}

}  // namespace rodvolt::requests
