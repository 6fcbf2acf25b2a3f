#include "peak.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "stability_request.hpp"
#include "text.hpp"

namespace rodvolt::requests {

namespace {

// A request refused in words, naming the parameters it concerns.
Error value_error(const std::string& message, std::vector<std::string> arguments) {
    return {ErrorKind::value_error, message, std::move(arguments)};
}

Error at_least(const char* name, std::int64_t value, std::int64_t minimum) {
    if (value >= minimum) {
        return {};
    }
    return value_error(std::string(name) + " must be at least " + std::to_string(minimum), {name});
}

// The operating point, one way and whole: the voltages, the m/z the profile
// is centred on, and the model's centre at the voltages.
struct Point {
    Error error;
    double rf = 0.0, dc = 0.0, target = 0.0;
    double width = -1.0;  // a zone's window in m/z; < 0: the first zone's models say
};

// The drive of a request: its waveform and zone, checked, and whether it is
// anything but zone 1 of the sine (the first-zone models' ground).
struct Drive {
    Error error;
    stability::Zone zone;
    bool special = false;
};

// A drive's error under the request's field, named once.
Error drive_error(const Error& e, const char* name) {
    const std::string field(name);
    const bool named = e.message.rfind(field + " ", 0) == 0;
    return value_error(named ? e.message : field + ": " + e.message, {field});
}

Drive drive_of(const PeakRequest& r) {
    Drive d;
    const WaveformOutcome w = waveform_request(r.waveform);
    if (!w.error.ok()) {
        d.error = drive_error(w.error, "waveform");
        return d;
    }
    if (r.zone < 1 || r.zone > 3) {
        d.error = value_error("zone must be 1, 2 or 3 (the sine) or 1 (a rectangular wave), not " +
                                  std::to_string(r.zone),
                              {"zone"});
        return d;
    }
    const ZoneOutcome z = zone_request(static_cast<int>(r.zone), w.waveform);
    if (!z.error.ok()) {
        // A zone not offered is the zone's fault; a wave without any zone,
        // the waveform's.
        d.error = drive_error(z.error, z.error.kind == ErrorKind::value_error ? "zone" : "waveform");
        return d;
    }
    d.zone = z.zone;
    d.special = r.zone != 1 || w.waveform.shape != stability::Shape::sine;
    if (d.special && !transmission::ideal_filter(r.multipole_a, r.multipole_b, r.entrance_fringe,
                                                 r.exit_fringe, r.prefilter_length_mm)) {
        d.error = value_error(
            zone_name(d.zone) + " is flown by the ideal filter's transfer matrices alone: the "
                                "integration of round rods, fringe fields and prefilters knows the "
                                "first zone of the sine only",
            {"zone", "waveform"});
    }
    return d;
}

// How the request gives its operating point: by m/z and resolution or by
// both voltages, never a mix, each pair whole, and m/z and resolution
// finite and positive. Checked here under the request's own names, before a
// model's checks name them as its arguments.
enum class Given { mass, voltages };
struct GivenOutcome {
    Error error;
    Given given = Given::mass;
};

GivenOutcome given_point(const PeakRequest& r) {
    const bool by_mass = r.m_over_q_amu_per_z.has_value() || r.resolution.has_value();
    const bool by_voltage = r.rf_voltage_v.has_value() || r.dc_voltage_v.has_value();
    if (by_mass == by_voltage) {
        return {value_error("give either m_over_q_amu_per_z and resolution, or rf_voltage_v and "
                            "dc_voltage_v",
                            {"m_over_q_amu_per_z", "resolution", "rf_voltage_v", "dc_voltage_v"})};
    }
    if (by_voltage) {
        if (!r.rf_voltage_v || !r.dc_voltage_v) {
            return {value_error("rf_voltage_v and dc_voltage_v go together",
                                {"rf_voltage_v", "dc_voltage_v"})};
        }
        return {{}, Given::voltages};
    }
    if (!r.m_over_q_amu_per_z || !r.resolution) {
        return {value_error("m_over_q_amu_per_z and resolution go together",
                            {"m_over_q_amu_per_z", "resolution"})};
    }
    for (const auto& [name, value] : {std::pair{"m_over_q_amu_per_z", *r.m_over_q_amu_per_z},
                                      std::pair{"resolution", *r.resolution}}) {
        if (!(std::isfinite(value) && value > 0.0)) {
            return {value_error(std::string(name) + " must be finite and positive", {name})};
        }
    }
    return {{}, Given::mass};
}

// A model returns voltages that overflow as they are; a peak cannot be
// flown at them, and the inputs that made them are named.
Error unreachable(double rf_voltage_v, double dc_voltage_v) {
    if (std::isfinite(rf_voltage_v) && std::isfinite(dc_voltage_v)) {
        return {};
    }
    return value_error("r0_mm, rf_frequency_mhz and m_over_q_amu_per_z out of range: the "
                       "voltages they need, RF " + python_repr(rf_voltage_v) + " V and DC " +
                           python_repr(dc_voltage_v) + " V, are not finite",
                       {"r0_mm", "rf_frequency_mhz", "m_over_q_amu_per_z"});
}

// The operating point in a zone other than the sine's first: the exact
// model's solver in that zone by m/z, or the voltages as given.
Point zone_operating_point(const PeakRequest& r, const stability::Zone& zone) {
    const GivenOutcome g = given_point(r);
    if (!g.error.ok()) {
        return {g.error};
    }
    const bool by_mass = g.given == Given::mass;
    const ZonePointOutcome p =
        by_mass ? zone_point_for_mass(zone, r.r0_mm, *r.m_over_q_amu_per_z, *r.resolution,
                                      r.rf_frequency_mhz)
                : zone_point_for_voltages(zone, r.r0_mm, *r.rf_voltage_v, *r.dc_voltage_v,
                                          r.rf_frequency_mhz);
    if (!p.error.ok()) {
        return {p.error};
    }
    const OperatingPoint& o = p.point.point;
    if (Error e = unreachable(o.rf_voltage_v, o.dc_voltage_v); !e.ok()) {
        return {e};
    }
    Point out{{}, o.rf_voltage_v, o.dc_voltage_v,
              by_mass ? *r.m_over_q_amu_per_z : o.m_over_q_amu_per_z};
    out.width = o.mz_edges.width;
    return out;
}

Point operating_point(const PeakRequest& r, double strength) {
    const GivenOutcome g = given_point(r);
    if (!g.error.ok()) {
        return {g.error};
    }
    if (g.given == Given::mass) {
        if (r.model != "series" && r.model != "exact") {
            return {value_error("model must be 'series' or 'exact'", {"model"})};
        }
        const PointOutcome p = operating_point_for_mass(
            r.model == "exact" ? Model::exact : Model::series, r.r0_mm, *r.m_over_q_amu_per_z,
            *r.resolution, r.rf_frequency_mhz, strength);
        if (!p.error.ok()) {
            return {p.error};
        }
        if (Error e = unreachable(p.point.rf_voltage_v, p.point.dc_voltage_v); !e.ok()) {
            return {e};
        }
        return {{}, p.point.rf_voltage_v, p.point.dc_voltage_v, *r.m_over_q_amu_per_z};
    }
    const ValueOutcome c =
        predicted_centre(r.r0_mm, *r.rf_voltage_v, *r.dc_voltage_v, r.rf_frequency_mhz, strength);
    if (!c.error.ok()) {
        return {c.error};
    }
    return {{}, *r.rf_voltage_v, *r.dc_voltage_v, c.value};
}

RealRequest real_of(const PeakRequest& r) {
    return RealRequest{.multipole_a = r.multipole_a,
                       .multipole_b = r.multipole_b,
                       .entrance_fringe = r.entrance_fringe,
                       .exit_fringe = r.exit_fringe,
                       .fringe_alpha = r.fringe_alpha,
                       .fringe_beta = r.fringe_beta,
                       .prefilter_length_mm = r.prefilter_length_mm,
                       .beam_profile = r.beam_profile,
                       .beam_offset_x_mm = r.beam_offset_x_mm,
                       .beam_offset_y_mm = r.beam_offset_y_mm,
                       .divergence_deg = r.divergence_deg,
                       .transverse_temperature_ev = r.transverse_temperature_ev,
                       .energy_spread_ev = r.energy_spread_ev,
                       .sampling = r.sampling};
}

// The span, checked, and narrowed where it would reach m/z 0.
Error plan_span(PeakPlan& plan, double zone_width) {
    const PeakRequest& r = plan.request;
    if (r.span) {
        plan.span = *r.span;
    } else if (zone_width >= 0.0) {
        plan.span = span_of_width(zone_width, plan.target_m_over_q, plan.rf_cycles);
    } else {
        const ValueOutcome s =
            default_span(r.r0_mm, plan.rf_voltage_v, plan.dc_voltage_v, r.rf_frequency_mhz,
                         plan.target_m_over_q, plan.rf_cycles, plan.quadrupole_strength);
        if (!s.error.ok()) {
            return s.error;
        }
        plan.span = s.value;
    }
    if (!(std::isfinite(plan.span) && plan.span > 0.0)) {
        return value_error("span must be finite and positive", {"span"});
    }
    if (plan.span >= 2.0 * plan.target_m_over_q) {
        const double capped = kSpanCap * plan.target_m_over_q;
        plan.notes.push_back("the span " + python_repr(plan.span) +
                             " would reach m/z 0; narrowed to " + python_repr(kSpanCap) +
                             " times the target, " +
                             python_repr(capped));
        plan.span = capped;
    }
    return {};
}

// The points, evenly over the span around the target, as NumPy's linspace
// places them: start + i * step, the last exactly the stop.
void plan_points(PeakPlan& plan) {
    const auto n = static_cast<std::size_t>(plan.request.points);
    const double start = plan.target_m_over_q - plan.span / 2;
    const double stop = plan.target_m_over_q + plan.span / 2;
    const double div = static_cast<double>(n - 1);
    const double step = (stop - start) / div;
    plan.m_over_q.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double k = static_cast<double>(i);
        plan.m_over_q[i] = (step == 0.0 ? k / div * (stop - start) : k * step) + start;
    }
    plan.m_over_q[n - 1] = stop;
}

}  // namespace

Error check_height(double height) {
    if (std::isfinite(height) && height > 0.0 && height < 1.0) {
        return {};
    }
    return value_error("height must be a fraction of the peak's top, between 0 and 1", {"height"});
}

PeakPlanOutcome plan_peak(const PeakRequest& request) {
    PeakPlanOutcome out;
    PeakPlan& plan = out.plan;
    plan.request = request;
    const PeakRequest& r = plan.request;
    const bool grid = !r.m_over_q_grid.empty();
    for (const Error& e : {at_least("ions", r.ions, 1), at_least("points", grid ? 3 : r.points, 3),
                           at_least("threads", r.threads, 0)}) {
        if (!e.ok()) {
            out.error = e;
            return out;
        }
    }
    // A profile of more points than a million is no sharper, only larger:
    // its arrays alone would take gigabytes.
    if (r.points > kMaxPoints || static_cast<std::int64_t>(r.m_over_q_grid.size()) > kMaxPoints) {
        out.error = value_error("points must be at most " + std::to_string(kMaxPoints), {"points"});
        return out;
    }
    if (r.threads > std::numeric_limits<unsigned>::max()) {
        out.error = value_error(
            "threads must be at most " + std::to_string(std::numeric_limits<unsigned>::max()),
            {"threads"});
        return out;
    }
    // The rods' A_2 sets the voltages, so the rods are checked first.
    if (Error e = check_multipoles(r.multipole_a, r.multipole_b); !e.ok()) {
        out.error = e;
        return out;
    }
    const Drive drive = drive_of(r);
    if (!drive.error.ok()) {
        out.error = drive.error;
        return out;
    }
    plan.beam_radius_mm = r.beam_radius_mm.value_or(kDefaultBeamRadius * r.r0_mm);
    plan.quadrupole_strength = transmission::quadrupole_strength(r.multipole_a);
    if (drive.special) {
        plan.drive = zone_name(drive.zone);
    }
    const Point p = drive.special ? zone_operating_point(r, drive.zone)
                                  : operating_point(r, plan.quadrupole_strength);
    if (!p.error.ok()) {
        out.error = p.error;
        return out;
    }
    plan.rf_voltage_v = p.rf;
    plan.dc_voltage_v = p.dc;
    plan.target_m_over_q = p.target;
    // Another drive's zone may lie below a = 0 (a rectangular wave with more
    // of its period at -1 than at +1), where the DC is negative: its point
    // was found in that zone, so the first zone's sign check is waived.
    PeakInputsOutcome inputs =
        peak_inputs(p.rf, drive.special ? std::fabs(p.dc) : p.dc, r.r0_mm, r.rf_frequency_mhz,
                    r.rod_length_mm, r.ion_energy_ev, plan.beam_radius_mm,
                    r.transverse_energy_ev);
    if (!inputs.error.ok()) {
        out.error = inputs.error;
        return out;
    }
    inputs.inputs.voltages.dc_voltage_v = p.dc;
    if (Error e = apply_real(real_of(r), inputs.inputs); !e.ok()) {
        out.error = e;
        return out;
    }
    plan.inputs = inputs.inputs;
    plan.inputs.filter.waveform = drive.zone.waveform;
    const ValueOutcome cycles = rf_cycles_request(plan.target_m_over_q, r.rf_frequency_mhz,
                                                  r.rod_length_mm, r.ion_energy_ev);
    if (!cycles.error.ok()) {
        out.error = cycles.error;
        return out;
    }
    plan.rf_cycles = cycles.value;
    if (grid) {
        // Points given: the profile is theirs, the span what they cover.
        plan.m_over_q = r.m_over_q_grid;
        const auto [low, high] = std::minmax_element(plan.m_over_q.begin(), plan.m_over_q.end());
        plan.span = *high - *low;
    } else if (Error e = plan_span(plan, p.width); !e.ok()) {
        out.error = e;
        return out;
    }
    const transmission::IonSource& s = plan.inputs.source;
    if (s.beam_radius_m == 0.0 && s.transverse_energy_ev == 0.0 && s.divergence_rad == 0.0 &&
        s.transverse_temperature_ev == 0.0 && s.offset_x_m == 0.0 && s.offset_y_m == 0.0 &&
        r.multipole_a.empty() && r.multipole_b.empty()) {
        plan.notes.emplace_back(
            "a beam of radius 0 without transverse energy keeps every ion on the axis, where the "
            "field is zero: every ion passes at every m/z");
    }
    if (!grid) {
        plan_points(plan);
    }
    plan.mass_kg.resize(plan.m_over_q.size());
    if (Error e = masses_of(plan.m_over_q.data(), plan.m_over_q.size(), plan.mass_kg.data());
        !e.ok()) {
        out.error = e;
        return out;
    }
    const PeakWorkOutcome w =
        check_peak_work(plan.inputs, plan.mass_kg.data(), plan.mass_kg.size(),
                        static_cast<std::size_t>(r.ions), r.max_ion_cycles,
                        static_cast<unsigned>(r.threads));
    if (!w.error.ok()) {
        out.error = w.error;
        if (w.cycles_refused) {
            // The m/z flown is the one asked, or the one the voltages set:
            // that is named first, with the flight that takes too many
            // cycles at it.
            const std::vector<std::string> target =
                r.m_over_q_amu_per_z ? std::vector<std::string>{"m_over_q_amu_per_z"}
                                     : std::vector<std::string>{"rf_voltage_v", "dc_voltage_v"};
            out.error.arguments.insert(out.error.arguments.begin(), target.begin(), target.end());
            out.error.message = (r.m_over_q_amu_per_z ? "m_over_q_amu_per_z, "
                                                      : "rf_voltage_v, dc_voltage_v, ") +
                                out.error.message;
        }
        return out;
    }
    plan.work = w.work;
    return out;
}

namespace {

// The uncertainty groups that `ions` ions fill: kUncertaintyGroups, or one
// an ion when there are fewer.
std::size_t groups_of(std::size_t ions) {
    return std::max<std::size_t>(1, std::min(kUncertaintyGroups, ions));
}

// Each group's ions: group g holds the ions g, g + groups, ...
std::vector<double> group_sizes_of(std::size_t ions, std::size_t groups) {
    std::vector<double> sizes(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        sizes[g] = static_cast<double>((ions - g + groups - 1) / groups);
    }
    return sizes;
}

}  // namespace

PeakResult run_peak(const PeakPlan& plan, const ParallelOptions& options) {
    const auto ions = static_cast<std::size_t>(plan.request.ions);
    const std::size_t points = plan.mass_kg.size();
    const std::size_t groups = groups_of(ions);
    PeakResult result;
    result.m_over_q = plan.m_over_q;
    result.transmission.resize(points);
    result.group_transmission.resize(points * groups);
    result.group_passed.resize(points * groups);
    result.complete = transmission::profile(
        plan.mass_kg.data(), points, plan.inputs.voltages, plan.inputs.filter,
        plan.inputs.source, ions, plan.request.seed, options, result.transmission.data(), groups,
        result.group_transmission.data(), result.group_passed.data());
    result.group_sizes = group_sizes_of(ions, groups);
    for (const double t : result.transmission) {
        result.peak_transmission = std::max(result.peak_transmission, t);
    }
    result.ion_cycles = plan.work.ion_cycles;
    return result;
}

Error check_steps(const std::vector<PeakPlan>& plans) {
    for (const PeakPlan& plan : plans) {
        if (plan.mass_kg.size() != 1) {
            return value_error("each step must be planned at one m/z point", {"m_over_q_grid"});
        }
        const PeakPlan& first = plans.front();  // its own point checked first
        if (!(plan.mass_kg == first.mass_kg && plan.request.ions == first.request.ions &&
              plan.request.seed == first.request.seed && plan.inputs.filter == first.inputs.filter &&
              plan.inputs.source == first.inputs.source)) {
            return value_error(
                "the steps must differ in their voltages alone: the same m/z, filter, ion "
                "source, ions and seed",
                {"plans"});
        }
    }
    return {};
}

StepsResult run_steps(const std::vector<PeakPlan>& plans, const ParallelOptions& options) {
    StepsResult result;
    if (plans.empty()) {
        result.complete = true;
        return result;
    }
    const PeakPlan& first = plans.front();
    const auto ions = static_cast<std::size_t>(first.request.ions);
    const std::size_t steps = plans.size();
    const std::size_t groups = groups_of(ions);
    std::vector<transmission::OperatingVoltages> voltages;
    voltages.reserve(steps);
    for (const PeakPlan& plan : plans) {
        voltages.push_back(plan.inputs.voltages);
    }
    result.transmission.resize(steps);
    result.group_transmission.resize(steps * groups);
    result.group_passed.resize(steps * groups);
    result.complete = transmission::step_profile(
        first.mass_kg.front(), voltages.data(), steps, first.inputs.filter, first.inputs.source,
        ions, first.request.seed, options, result.transmission.data(), groups,
        result.group_transmission.data(), result.group_passed.data());
    result.group_sizes = group_sizes_of(ions, groups);
    return result;
}

std::optional<double> PeakResult::resolution_at(double height) const {
    return transmission::resolution_at(m_over_q.data(), transmission.data(), m_over_q.size(),
                                       height);
}

std::optional<double> PeakResult::resolution_error(double height) const {
    return transmission::resolution_error(m_over_q.data(), group_transmission.data(), group_sizes,
                                          m_over_q.size(), height);
}

std::optional<double> PeakResult::half_height_centre() const {
    return transmission::half_height_centre(m_over_q.data(), transmission.data(),
                                            m_over_q.size());
}

}  // namespace rodvolt::requests
