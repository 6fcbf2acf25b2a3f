#include "simulation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "text.hpp"

namespace rodvolt::requests {

PeakInputsOutcome peak_inputs(double rf_voltage_v, double dc_voltage_v, double r0_mm,
                              double rf_frequency_mhz, double rod_length_mm, double ion_energy_ev,
                              double beam_radius_mm, double transverse_energy_ev) {
    Outcome o;
    PeakInputsOutcome result;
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
    if (!(beam_radius_mm < r0_mm)) {
        result.error = {ErrorKind::value_error, "beam_radius_mm must be below r0_mm"};
        return result;
    }
    result.inputs = PeakInputs{
        .voltages = {.rf_voltage_v = rf_voltage_v, .dc_voltage_v = dc_voltage_v},
        .filter = {.r0_m = r0_mm * kMetresPerMillimetre,
                   .rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz,
                   .rod_length_m = rod_length_mm * kMetresPerMillimetre},
        .source = {.energy_ev = ion_energy_ev,
                   .beam_radius_m = beam_radius_mm * kMetresPerMillimetre,
                   .transverse_energy_ev = transverse_energy_ev}};
    return result;
}

Error masses_of(const double* m_over_q_amu_per_z, std::size_t n, double* mass_kg) {
    for (std::size_t i = 0; i < n; ++i) {
        const double mz = m_over_q_amu_per_z[i];
        if (!(std::isfinite(mz) && mz > 0.0)) {
            return {ErrorKind::value_error, "m_over_q_amu_per_z at index " + std::to_string(i) +
                                                " must be finite and positive"};
        }
        mass_kg[i] = mz * kAtomicMassUnit;
    }
    return {};
}

namespace {

Error out_of_range(const std::string& message) { return {ErrorKind::value_error, message}; }

}  // namespace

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
        if (!(std::fabs(p.a) <= tx::kMaxMathieu && std::fabs(p.q) <= tx::kMaxMathieu)) {
            result.error = out_of_range(
                "rf_voltage_v, dc_voltage_v and m_over_q_amu_per_z out of range: at m/z " +
                mz_text(mass_kg[i]) + " the voltages give q = " + python_repr(p.q) + " and a = " +
                python_repr(p.a) + ", beyond the simulator's step (|a|, |q| <= 1000)");
            return result;
        }
        const double cycles = tx::rf_cycles(mass_kg[i], inputs.filter, inputs.source);
        if (!(std::isnormal(cycles) && cycles <= tx::kMaxCycles)) {
            result.error = out_of_range(
                "rod_length_mm, ion_energy_ev and rf_frequency_mhz out of range: n = " +
                python_repr(cycles) + " RF cycles at m/z " + mz_text(mass_kg[i]) +
                (cycles > tx::kMaxCycles ? " is above 1e12" : " is not a normal number"));
            return result;
        }
        if (inputs.source.transverse_energy_ev > 0.0 &&
            !std::isnormal(ion_speed(mass_kg[i], inputs.source.transverse_energy_ev))) {
            result.error = out_of_range(
                "transverse_energy_ev out of range: the transverse speed at m/z " +
                mz_text(mass_kg[i]) + " is " +
                python_repr(ion_speed(mass_kg[i], inputs.source.transverse_energy_ev)) + " m/s");
            return result;
        }
        cycles_sum += cycles;
        result.work.largest_cycles = std::max(result.work.largest_cycles, cycles);
    }
    result.work.ion_cycles = cycles_sum * static_cast<double>(ions);
    const auto cores = static_cast<double>(
        std::min<std::size_t>(resolve_threads(threads), std::max<std::size_t>(n, 1)));
    result.work.seconds = result.work.ion_cycles / (tx::kIonCyclesPerSecond * cores);
    if (!(result.work.ion_cycles <= max_ion_cycles)) {
        result.error = out_of_range(
            "the run follows " + python_repr(result.work.ion_cycles) +
            " ion-cycles (ions times the RF cycles of every point; about " +
            std::to_string(std::llround(std::min(result.work.seconds, 1e18))) + " s on " +
            std::to_string(std::llround(cores)) +
            (cores == 1.0 ? " core" : " cores") + "), more than max_ion_cycles = " +
            python_repr(max_ion_cycles) +
            "; raise max_ion_cycles to allow it");
    }
    return result;
}

ValueOutcome default_span(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                          double rf_frequency_mhz, double target_m_over_q_amu_per_z,
                          double rf_cycles) {
    ValueOutcome result;
    double width = target_m_over_q_amu_per_z;
    if (dc_voltage_v > 0.0) {
        const PointOutcome p = operating_point_for_voltages(Model::exact, r0_mm, rf_voltage_v,
                                                            dc_voltage_v, rf_frequency_mhz);
        width = p.error.ok() ? p.point.mz_edges.width : 0.0;
    }
    // m/z h / n^2 on each side, h = 16, eight times over; inf rather than an
    // error for flights too short for a cycle.
    const double broadening = 8.0 * target_m_over_q_amu_per_z * 16.0 / rf_cycles / rf_cycles;
    // Never zero: at the apex with a flight so long that the broadening
    // underflows, a span of 1e-9 of the target lets the run's own checks
    // say what is wrong.
    result.value = std::min(std::max(1.5 * width + broadening, 1e-9 * target_m_over_q_amu_per_z),
                            1.9 * target_m_over_q_amu_per_z);
    return result;
}

ValueOutcome peak_centre(double r0_mm, double rf_voltage_v, double dc_voltage_v,
                         double rf_frequency_mhz) {
    Outcome o;
    ValueOutcome result;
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
        if (m.outcome.failure != Failure::no_window) {
            result.error = error_of(Model::exact, m.outcome, Wording::with_reason);
            return result;
        }
    }
    const double q = dc_voltage_v > 0.0 ? exact::kApexQ : 0.5 * exact::kB1ZeroQ;
    const double r0_m = r0_mm * kMetresPerMillimetre;
    const double rf_frequency_hz = rf_frequency_mhz * kHertzPerMegahertz;
    result.value = mass_at_window_centre(rf_voltage_v, q, r0_m, rf_frequency_hz) / kAtomicMassUnit;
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
