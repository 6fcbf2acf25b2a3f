// libFuzzer harness for the core and the exact model: arbitrary doubles into
// every routine.
//
// The first byte picks the routine, the following bytes are read as raw
// doubles (every bit pattern: NaNs, infinities, subnormals, negative zero).
// Besides what AddressSanitizer and UndefinedBehaviorSanitizer catch, every
// result is checked against the invariants of its record and, bit for bit,
// against the straightforward reference evaluation (the exact model against
// its own invariants). A violation aborts,
// which libFuzzer reports with the input that caused it.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "exact_model.hpp"
#include "mathieu.hpp"
#include "operating_point.hpp"
#include "field.hpp"
#include "requests.hpp"
#include "simulation.hpp"
#include "reference_model.hpp"
#include "stability_model.hpp"

namespace {

using namespace rodvolt;

const double kApexSlope = stability_boundary_a(kApexQ, kApexQ) / kApexQ;
const double kBracketTop = kApexSlope - kSlopeMargin;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool is_zero(double x) { return x == 0.0; }

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    double next() {
        double x = 0.0;
        if (size_ >= sizeof x) {
            std::memcpy(&x, data_, sizeof x);
            data_ += sizeof x;
            size_ -= sizeof x;
        }
        return x;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void check_window(const StabilityWindow& w, double slope) {
    require(same(w.slope, slope), "window keeps its slope");
    if (!w.valid) {
        require(is_zero(w.q_low) && is_zero(w.q_high) && is_zero(w.q_center) &&
                    is_zero(w.a_center) && is_zero(w.width) && is_zero(w.resolution),
                "invalid window is all zeros");
        require(!(slope > 0.0 && slope < kApexSlope), "a slope inside the region has a window");
        return;
    }
    require(slope > 0.0 && slope < kApexSlope, "only slopes inside the region have a window");
    require(0.0 < w.q_low && w.q_low <= w.q_center && w.q_center <= w.q_high &&
                w.q_high <= kBoundaryZeroQ,
            "0 < q_low <= q_center <= q_high <= kBoundaryZeroQ");
    require(w.width > 0.0 && w.resolution > 0.0, "positive width and resolution");
    const StabilityWindow ref = reference::stability_window(slope);
    require(ref.valid && same(w.q_low, ref.q_low) && same(w.q_high, ref.q_high) &&
                same(w.q_center, ref.q_center) && same(w.a_center, ref.a_center) &&
                same(w.width, ref.width) && same(w.resolution, ref.resolution),
            "window equals the reference");
}

// The exact model: a window exactly for slopes inside (0, apex slope) whose
// edges still part, the edges inside their brackets, the slope search in
// its bracket or -1.
void check_exact(double x, double y, double z, double w) {
    const double a0 = exact::mathieu_a0(x);
    const double b1 = exact::mathieu_b1(x);
    const bool in_domain = std::fabs(x) <= exact::kMathieuMaxQ;
    require(in_domain != std::isnan(a0) && in_domain != std::isnan(b1),
            "characteristic values are NaN exactly outside their domain");
    if (in_domain) {
        require(a0 <= 0.0 && a0 <= b1, "a0 <= 0 and a0 <= b1");
    }
    const StabilityWindow win = exact::stability_window(x);
    if (win.valid) {
        require(x > 0.0 && x < exact::kApexSlope, "only slopes inside the exact region have a window");
        require(0.0 <= win.q_low && win.q_low < win.q_high && win.q_low <= exact::kApexQ &&
                    exact::kApexQ <= win.q_high && win.q_high <= 0.9080463337345777,
                "exact edges inside their brackets");
        require(win.resolution >= 0.5 * (1.0 - 1e-15), "resolution at least 1/2");
    } else {
        require(is_zero(win.q_low) && is_zero(win.resolution), "invalid exact window is all zeros");
    }
    const double s = exact::slope_for_resolution(y);
    require(s == -1.0 || (s > 0.0 && s < exact::kApexSlope), "exact slope is -1 or in its bracket");
    require((s == -1.0) == !(y > exact::kFloorResolution && y <= exact::kMaxResolution),
            "exact slope is -1 exactly outside (floor, max]");
    const VoltageSolution v = exact::solve_voltages(y, z, w, x);
    require(same(v.resolution, y / z), "exact resolution is mass / width");
    const MassSolution m = exact::solve_mass_resolution(x, y, z, w);
    require(same(m.slope, (x + x) / y), "exact slope is 2 dc / rf");
    require(!m.valid || m.resolution <= exact::kMaxForwardResolution,
            "exact forward R within the limit");
}

// A number a request may return: never NaN, never a lost precision, never 0.
bool clean_result(double x) { return std::isnormal(x) || x == std::numeric_limits<double>::infinity(); }

// Requests as users make them: every outcome is an answer with clean numbers
// or an error with words; none is both, none is neither.
void check_requests(double x, double y, double z, double w) {
    namespace rq = rodvolt::requests;
    for (const rq::Model model : {rq::Model::series, rq::Model::exact}) {
        const rq::PointOutcome byMass = rq::operating_point_for_mass(model, x, y, z, w);
        if (byMass.error.ok()) {
            require(clean_result(byMass.point.rf_voltage_v) && clean_result(byMass.point.dc_voltage_v),
                    "voltages of an answered request are clean");
        } else {
            require(!byMass.error.message.empty(), "a failed request says why");
        }
        const rq::PointOutcome byVolts = rq::operating_point_for_voltages(model, x, y, z, w);
        if (byVolts.error.ok()) {
            require(clean_result(byVolts.point.m_over_q_amu_per_z), "m/z of an answer is clean");
        } else {
            require(!byVolts.error.message.empty(), "a failed request says why");
        }
        const rq::ValueOutcome cutoff = rq::rf_only_cutoff(model, x, y, z);
        require(cutoff.error.ok() ? clean_result(cutoff.value) : !cutoff.error.message.empty(),
                "the cut-off is clean or refused with words");
    }
}

// Rod sets from raw doubles: a set is refused with words, or solves to
// finite multipoles with a finite bound. A small fixed expansion keeps the
// harness fast; the checks of the geometry are those of every request.
void check_field(double x, double y, double z, double w) {
    namespace f = rodvolt::field;
    const double radii[4] = {x, std::nan(""), y, std::nan("")};
    const double offsets[8] = {z, w, 0.0, 0.0, -w, z, 0.0, 0.0};
    const f::RodSet set = f::perturbed_set(std::fabs(x), std::fabs(w), radii, offsets);
    if (!f::check(set).empty()) {
        return;
    }
    const f::Multipoles m = f::multipoles(set, 6, 10);
    for (std::size_t n = 0; n < m.a.size(); ++n) {
        require(std::isfinite(m.a[n]) && std::isfinite(m.b[n]),
                "multipoles of an accepted set are finite");
    }
    require(std::isfinite(m.error_bound), "the bound is finite");
}

// A real filter's and source's inputs, as users give them: checked, and when
// accepted with a short flight, two ions flown by the integrated path, which
// must end (a steep fringe, a prefilter and an energy spread included).
void check_real_filter(Input& in, double x, double y, double z, double w) {
    namespace rq = rodvolt::requests;
    namespace tx = rodvolt::transmission;
    rq::PeakInputsOutcome o = rq::peak_inputs(300.0, 50.0, 5.0, 1.0, 20.0, 5.0, 0.5, 0.0);
    require(o.error.ok(), "the base inputs are valid");
    rq::RealRequest r;
    r.multipole_a = {0.0, x, 1.0 + std::fmod(std::fabs(y), 0.1), 0.0, 0.0, 0.0, z};
    r.multipole_b = {0.0, 0.0, w};
    r.entrance_fringe = true;
    r.exit_fringe = std::signbit(x);
    r.fringe_alpha = in.next();
    r.fringe_beta = in.next();
    r.prefilter_length_mm = in.next();
    r.energy_spread_ev = in.next();
    r.divergence_deg = in.next();
    if (!rq::apply_real(r, o.inputs).ok()) {
        return;
    }
    const double mass = 100.0 * kAtomicMassUnit;
    const rq::PeakWorkOutcome work = rq::check_peak_work(o.inputs, &mass, 1, 2, 1e6, 1);
    if (!work.error.ok() || !(work.work.largest_cycles <= 60.0)) {
        return;
    }
    const std::vector<unsigned char> fates =
        tx::ion_fates(mass, o.inputs.voltages, o.inputs.filter, o.inputs.source, 2, 1,
                      tx::Path::integrated);
    require(fates.size() == 2, "one fate an ion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    Input in(data + 1, size - 1);
    const double x = in.next();
    const double y = in.next();
    const double z = in.next();
    const double w = in.next();
    switch (data[0] % 10) {
        case 0: {
            (void)stability_boundary_a(x, y);
            const double a = stability_boundary_a(x, kApexQ);
            require(!std::isnan(x) || std::isnan(a), "NaN in, NaN out");
            break;
        }
        case 1: {
            const double q = find_boundary_crossing(x, y, z);
            require(same(q, reference::find_boundary_crossing(x, y, z)), "crossing equals the reference");
            if (y <= z && std::fabs(y) < 1e300 && std::fabs(z) < 1e300) {
                require(y <= q && q <= z, "crossing inside its bracket");
            }
            break;
        }
        case 2:
            check_window(stability_window(x), x);
            break;
        case 3: {
            const double s = slope_for_resolution(x);
            require(s == -1.0 || (kSlopeFloor <= s && s <= kBracketTop),
                    "slope is -1 or inside the search bracket");
            require(same(s, reference::slope_for_resolution(x)), "slope equals the reference");
            break;
        }
        case 4: {
            const MassSolution m = solve_mass_resolution(x, y, z, w);
            const MassSolution ref = reference::solve_mass_resolution(x, y, z, w);
            require(same(m.dc_voltage_v, x) && same(m.rf_voltage_v, y), "voltages kept");
            require(same(m.slope, (x + x) / y), "slope is 2 dc / rf");
            if (!m.valid) {
                require(is_zero(m.mass_kg) && is_zero(m.resolution) && is_zero(m.q_center) &&
                            is_zero(m.a_center),
                        "invalid mass solution zeroes its window fields");
            }
            require(m.valid == ref.valid && same(m.mass_kg, ref.mass_kg) &&
                        same(m.resolution, ref.resolution) && same(m.q_center, ref.q_center) &&
                        same(m.a_center, ref.a_center),
                    "mass solution equals the reference");
            break;
        }
        case 5: {
            const VoltageSolution v = solve_voltages(x, y, z, w);
            const VoltageSolution ref = reference::solve_voltages(x, y, z, w);
            require(same(v.resolution, x / y), "resolution is mass / width");
            if (!v.valid) {
                require(is_zero(v.slope) && is_zero(v.q_center) && is_zero(v.a_center) &&
                            is_zero(v.dc_voltage_v) && is_zero(v.rf_voltage_v),
                        "invalid voltage solution keeps only the resolution");
            } else {
                require(kSlopeFloor <= v.slope && v.slope <= kBracketTop, "slope inside the bracket");
            }
            require(v.valid == ref.valid && same(v.slope, ref.slope) &&
                        same(v.rf_voltage_v, ref.rf_voltage_v) &&
                        same(v.dc_voltage_v, ref.dc_voltage_v),
                    "voltage solution equals the reference");
            break;
        }
        case 6:
            check_exact(x, y, z, w);
            break;
        case 7:
            check_requests(x, y, z, w);
            break;
        case 8:
            check_field(x, y, z, w);
            break;
        case 9:
            check_real_filter(in, x, y, z, w);
            break;
    }
    return 0;
}
