// The two models of the stability region as requests see them: the series
// model of the rodvolt module (core/) and the exact region (exact/). Each
// gives its two solvers, its window of a slope, the highest resolution whose
// request it can tell apart from its neighbours, its landmarks, and why a
// request failed, in words a user understands.
#pragma once

#include <string>

#include "exact_model.hpp"
#include "mathieu.hpp"
#include "operating_point.hpp"
#include "stability_model.hpp"

namespace rodvolt::requests {

enum class Model : unsigned char { series, exact };

// The module's two failure messages; the tools add the reason after them.
inline constexpr const char* kNoWindow = "voltage ratio gives no transmitted operating window";
inline constexpr const char* kNoOperatingPoint =
    "requested resolution is unreachable; no operating point exists";

struct SeriesModel {
    static constexpr Model kModel = Model::series;
    static VoltageSolution voltages(double mass_kg, double delta_mass_kg, double r0_m,
                                    double rf_frequency_hz) {
        return rodvolt::solve_voltages(mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
    }
    static MassSolution mass(double dc_voltage_v, double rf_voltage_v, double r0_m,
                             double rf_frequency_hz) {
        return rodvolt::solve_mass_resolution(dc_voltage_v, rf_voltage_v, r0_m, rf_frequency_hz);
    }
    static StabilityWindow window(double slope) { return rodvolt::stability_window(slope); }
    // Requests above the top of the slope search all get the same voltages.
    static double reachable_resolution() { return rodvolt::max_resolution(); }
    static double floor_resolution() { return rodvolt::floor_resolution(); }
    static double apex_dc_rf_ratio() { return rodvolt::apex_dc_rf_ratio(); }
    // Where the right edge reaches a = 0: the low-mass cut-off without DC.
    static double right_edge_zero_q() { return rodvolt::kBoundaryZeroQ; }
    // The module's own messages carry no reason; the tools add it.
    static constexpr bool kModuleMessagesHaveReasons = false;
};

struct ExactModel {
    static constexpr Model kModel = Model::exact;
    static VoltageSolution voltages(double mass_kg, double delta_mass_kg, double r0_m,
                                    double rf_frequency_hz) {
        return exact::solve_voltages(mass_kg, delta_mass_kg, r0_m, rf_frequency_hz);
    }
    static MassSolution mass(double dc_voltage_v, double rf_voltage_v, double r0_m,
                             double rf_frequency_hz) {
        return exact::solve_mass_resolution(dc_voltage_v, rf_voltage_v, r0_m, rf_frequency_hz);
    }
    static StabilityWindow window(double slope) { return exact::stability_window(slope); }
    static double reachable_resolution() { return exact::kMaxResolution; }
    static double floor_resolution() { return exact::kFloorResolution; }
    static double apex_dc_rf_ratio() { return exact::kApexDcRfRatio; }
    static double right_edge_zero_q() { return exact::kB1ZeroQ; }
    static constexpr bool kModuleMessagesHaveReasons = true;
};

// Why no operating point exists for a resolution, and why a voltage pair has
// no window, after the module's message.
template <class M>
std::string unreachable_reason(double resolution);
template <class M>
std::string no_window_reason(double dc_voltage_v, double rf_voltage_v);

// Calls f.template operator()<M>() with the model's type.
template <class F>
decltype(auto) with_model(Model model, F&& f) {
    if (model == Model::exact) {
        return f.template operator()<ExactModel>();
    }
    return f.template operator()<SeriesModel>();
}

}  // namespace rodvolt::requests
