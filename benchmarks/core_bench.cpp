// The core's searches, fast against the straightforward reference, and the
// exact model beside the series model, in one run so that their ratios are
// measured under the same conditions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "exact_model.hpp"
#include "field.hpp"
#include "mathieu.hpp"
#include "operating_point.hpp"
#include "real_filter.hpp"
#include "reference_model.hpp"
#include "transmission.hpp"
#include "stability_model.hpp"
#include "stability_request.hpp"
#include "zones.hpp"

namespace {

constexpr double kAmu = rodvolt::kAtomicMassUnit;

// Arguments of stability_window: small, typical and near the apex (of both
// models: the exact apex slope is 0.33569).
constexpr double kSlopes[] = {1e-6, 0.3, 0.3356};
// Arguments of slope_for_resolution.
constexpr double kResolutions[] = {1.0, 100.0, 1e4, 1e9};

template <rodvolt::StabilityWindow (*Window)(double)>
void window(benchmark::State& state) {
    const double slope = kSlopes[state.range(0)];
    state.SetLabel("slope " + std::to_string(slope));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Window(slope));
    }
}

template <double (*Search)(double)>
void slope_search(benchmark::State& state) {
    const double resolution = kResolutions[state.range(0)];
    state.SetLabel("R " + std::to_string(resolution));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Search(resolution));
    }
}

// calculate_mass_resolution(4.0, 200.0, 30.0, 1.0) as the module calls it.
template <rodvolt::MassSolution (*Solve)(double, double, double, double)>
void mass_resolution(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Solve(30.0, 200.0, 4.0 * 0.001, 1.0 * 1000000.0));
    }
}

// calculate_voltages(4.0, 100.0, 1000.0, 1.0) as the module calls it.
template <rodvolt::VoltageSolution (*Solve)(double, double, double, double)>
void voltages(benchmark::State& state) {
    const double mass = 100.0 * kAmu;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Solve(mass, mass / 1000.0, 4.0 * 0.001, 1.0 * 1000000.0));
    }
}

// One characteristic value at q across the first stability region.
constexpr double kQs[] = {0.1, 0.706, 0.9};

template <double (*Value)(double)>
void characteristic(benchmark::State& state) {
    const double q = kQs[state.range(0)];
    state.SetLabel("q " + std::to_string(q));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Value(q));
    }
}

// A peak: m/z 100 at the exact model's voltages for R = 100 (r0 4 mm,
// 1 MHz), 5 eV ions through 312 mm rods: about 100 RF cycles. 200 m/z
// points of 1,000 ions by transfer matrices, against the same ions of one
// point followed step by step.
namespace tx = rodvolt::transmission;
const tx::OperatingVoltages kPeakVoltages{230.3350908625044, 38.36991753664632};
tx::Filter peak_filter() {
    tx::Filter f;
    f.r0_m = 0.004;
    f.rf_frequency_hz = 1e6;
    f.rod_length_m = 0.312;
    return f;
}
const tx::Filter kPeakFilter = peak_filter();
tx::IonSource peak_source() {
    tx::IonSource s;
    s.energy_ev = 5.0;
    s.beam_radius_m = 0.0004;
    return s;
}
const tx::IonSource kPeakSource = peak_source();

void peak_profile(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    std::vector<double> mass(200), out(200);
    for (std::size_t i = 0; i < mass.size(); ++i) {
        mass[i] = (98.5 + 3.0 * static_cast<double>(i) / 199.0) * kAmu;
    }
    state.SetLabel("200 points x 1000 ions, " +
                   (threads == 0 ? std::string("every core") : std::to_string(threads) + " thread"));
    for (auto _ : state) {
        tx::profile(mass.data(), mass.size(), kPeakVoltages, kPeakFilter, kPeakSource, 1000, 1,
                    rodvolt::ParallelOptions::on(threads), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void peak_stepwise_point(benchmark::State& state) {
    state.SetLabel("1 point x 1000 ions");
    for (auto _ : state) {
        benchmark::DoNotOptimize(tx::transmitted_fraction_stepwise(
            100.0 * kAmu, kPeakVoltages, kPeakFilter, kPeakSource, 1000, 1));
    }
}

// A real filter's peak: round rods r/r0 = 1.13 (multipoles to order 14, terms
// within the solution's error bound dropped) with the entrance fringe, r0
// 5 mm, 1 MHz, 311 mm rods, 5 eV ions at m/z 100: 100 RF cycles. The series
// model's voltages for R = 300 divided by the set's A_2; 100 m/z points over
// the default span (99.13 to 100.87), 1,000 ions of beam radius 0.5 mm
// each, on every core. The same run in Python: benchmarks/time_real_filter.py.
tx::Filter round_rod_filter() {
    namespace f = rodvolt::field;
    tx::Filter filter;
    filter.r0_m = 0.005;
    filter.rf_frequency_hz = 1e6;
    filter.rod_length_m = 0.311;
    const f::Multipoles m = f::multipoles(f::nominal_set(1.13), 14);
    for (std::size_t n = 0; n < m.a.size(); ++n) {
        filter.multipole_a.push_back(std::fabs(m.a[n]) > m.error_bound ? m.a[n] : 0.0);
        filter.multipole_b.push_back(std::fabs(m.b[n]) > m.error_bound ? m.b[n] : 0.0);
    }
    filter.entrance_fringe = true;
    return filter;
}

void real_peak_profile(benchmark::State& state) {
    const tx::Filter filter = round_rod_filter();
    tx::IonSource source;
    source.energy_ev = 5.0;
    source.beam_radius_m = 0.0005;
    const tx::OperatingVoltages voltages{360.1876946982929, 60.31575163730608};
    std::vector<double> mass(100), out(100);
    for (std::size_t i = 0; i < mass.size(); ++i) {
        mass[i] = (99.13153037107023 + 1.7369392578595437 * static_cast<double>(i) / 99.0) * kAmu;
    }
    state.SetLabel("round rods 1.13, entrance fringe: 100 points x 1000 ions, every core");
    for (auto _ : state) {
        tx::profile(mass.data(), mass.size(), voltages, filter, source, 1000, 1,
                    rodvolt::ParallelOptions::on(0), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// Ion-cycles a second on one core on the integrated path, side by side:
// arg 0 flies the ions as the simulator did before they flew side by side
// (RealPoint::fly one ion at a time, the loss observer as before), arg 1 as
// it does now (RealPoint::fly_all). The filter and voltages are
// real_profile's; every tenth of its points, 300 ions each (seed 1). An
// ion's cycles are those to its loss or to the flight's end. Both ways give
// every ion the same flight to the bit ("differ" counts the fates that do
// not agree: zero).
void real_ion_cycles(benchmark::State& state) {
    namespace d = tx::detail;
    const bool now = state.range(0) == 1;
    const tx::Filter filter = round_rod_filter();
    tx::IonSource source;
    source.energy_ev = 5.0;
    source.beam_radius_m = 0.0005;
    const tx::OperatingVoltages voltages{360.1876946982929, 60.31575163730608};
    constexpr std::size_t kIons = 300;
    std::vector<double> mass;
    std::vector<std::vector<d::Entry>> entries;
    for (int i = 5; i < 100; i += 10) {
        mass.push_back((99.13153037107023 + 1.7369392578595437 * i / 99.0) * kAmu);
        entries.emplace_back();
        for (std::size_t k = 0; k < kIons; ++k) {
            entries.back().push_back(d::entry(1, k, mass.back(), filter, source));
        }
    }
    state.SetLabel(now ? "side by side (fly_all)" : "one ion at a time, as before");
    const d::Observer observer = now ? d::Observer::current : d::Observer::as_before;
    double cycles = 0.0;
    double differ = 0.0;
    const auto point = std::make_unique<d::RealPoint>();
    bool lost[kIons], lost_other[kIons];
    double loss_xi[kIons], other_xi[kIons];
    for (auto _ : state) {
        cycles = 0.0;
        for (std::size_t p = 0; p < mass.size(); ++p) {
            const std::vector<d::Entry>& e = entries[p];
            point->prepare(mass[p], voltages, filter, observer);
            if (now) {
                point->fly_all(e.data(), kIons, nullptr, lost, loss_xi);
            } else {
                for (std::size_t k = 0; k < kIons; ++k) {
                    lost[k] = point->fly(e[k], nullptr, &loss_xi[k], nullptr);
                }
            }
            for (std::size_t k = 0; k < kIons; ++k) {
                cycles += lost[k] ? loss_xi[k] / rodvolt::kPi
                                  : rodvolt::rf_cycles(mass[p], filter.rf_frequency_hz,
                                                       filter.flight_length_m(), e[k].energy_ev);
            }
        }
    }
    // The other way's fates, outside the timing.
    for (std::size_t p = 0; p < mass.size(); ++p) {
        point->prepare(mass[p], voltages, filter, observer);
        point->fly_all(entries[p].data(), kIons, nullptr, lost, loss_xi);
        point->prepare(mass[p], voltages, filter, d::Observer::as_before);
        for (std::size_t k = 0; k < kIons; ++k) {
            lost_other[k] = point->fly(entries[p][k], nullptr, &other_xi[k], nullptr);
            differ += lost[k] != lost_other[k] || loss_xi[k] != other_xi[k] ? 1.0 : 0.0;
        }
    }
    state.counters["ion_cycles_per_s"] =
        benchmark::Counter(cycles, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["differ"] = differ;
}

// With --benchmark_repetitions, the fastest repetition: the one least
// disturbed by whatever else the machine is doing.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

benchmark::internal::Benchmark* add(const char* name, void (*run)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, run)->ComputeStatistics("min", fastest);
}

// One rod set's multipoles to order 14 at the default bound (1e-12), on one
// core: the nominal r/r0 = 1.13 set, an assembled one (every rod off by up
// to 0.05 r0 in radius and position), and the same in a housing 0.15 r0
// clear of the rods.
void rod_set(benchmark::State& state) {
    namespace f = rodvolt::field;
    const double radii[4] = {1.16, 1.10, 1.13, 1.18};
    const double offsets[8] = {0.05, -0.03, -0.02, 0.05, 0.04, 0.0, -0.05, 0.02};
    const f::RodSet sets[3] = {f::nominal_set(1.13), f::perturbed_set(1.13, 0.0, radii, offsets),
                               f::perturbed_set(1.13, 3.41, radii, offsets)};
    const f::RodSet& set = sets[state.range(0)];
    state.SetLabel(state.range(0) == 0 ? "nominal 1.13" : state.range(0) == 1 ? "assembled"
                                                                              : "assembled, housing");
    for (auto _ : state) {
        benchmark::DoNotOptimize(f::multipoles(set, 14).a.data());
    }
}

// Floquet exponents of both axes at one point: a rectangular drive (50:50,
// and with a gap at w = 0), and the sine in zones I, II and III. Each
// iteration walks through 64 points near the zone's centre, so that no
// branch or cache favours a single point; the time per point is reported.
namespace st = rodvolt::stability;
struct BetaCase {
    const char* label;
    st::Waveform waveform;
    double a;
    double q;
};
const BetaCase kBetaCases[] = {
    {"rectangular 0.5,0,0.5, zone I", st::rectangular(0.5, 0.0, 0.5), 0.1, 0.45},
    {"rectangular 0.4,0.2,0.4, zone I", st::rectangular(0.4, 0.2, 0.4), 0.1, 0.5},
    {"sine, zone I", st::sine(), 0.1, 0.5},
    {"sine, zone II", st::sine(), 0.01, 7.547},
    {"sine, zone III", st::sine(), 3.05, 3.19},
};

void floquet_exponents(benchmark::State& state) {
    const BetaCase& c = kBetaCases[state.range(0)];
    state.SetLabel(c.label);
    constexpr int kPoints = 64;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const double d = 1e-4 * i;
            benchmark::DoNotOptimize(st::beta(c.a + d, c.q - d, c.waveform));
        }
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// rodvolt voltages --zone N as the command asks it (r0 4 mm, 1 MHz, m/z 100,
// R = 300): the request's checks, the slope search, the voltages and the
// exponents at the window's centre. The zone is built once and kept.
void zone_voltages(benchmark::State& state) {
    const int number = static_cast<int>(state.range(0));
    const rodvolt::requests::ZoneOutcome z = rodvolt::requests::zone_request(number, st::sine());
    state.SetLabel("sine, zone " + std::to_string(number) + ", R 300");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rodvolt::requests::zone_point_for_mass(z.zone, 4.0, 100.0, 300.0, 1.0));
    }
}

void digital_frequency(benchmark::State& state) {
    const rodvolt::requests::ZoneOutcome z =
        rodvolt::requests::zone_request(1, st::rectangular(0.5, 0.0, 0.5));
    state.SetLabel("rectangular 0.5,0,0.5, zone I, R 500, 1000 V");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rodvolt::requests::zone_frequency_for_mass(z.zone, 4.0, 100.0, 500.0, 1000.0));
    }
}

const bool registered = [] {
    add("stability_window/fast", window<rodvolt::stability_window>)->DenseRange(0, 2);
    add("stability_window/reference", window<rodvolt::reference::stability_window>)
        ->DenseRange(0, 2);
    add("slope_for_resolution/fast", slope_search<rodvolt::slope_for_resolution>)
        ->DenseRange(0, 3);
    add("slope_for_resolution/reference",
        slope_search<rodvolt::reference::slope_for_resolution>)
        ->DenseRange(0, 3);
    add("solve_mass_resolution/fast", mass_resolution<rodvolt::solve_mass_resolution>);
    add("solve_mass_resolution/reference",
        mass_resolution<rodvolt::reference::solve_mass_resolution>);
    add("solve_voltages/fast", voltages<rodvolt::solve_voltages>);
    add("solve_voltages/reference", voltages<rodvolt::reference::solve_voltages>);
    add("exact/mathieu_a0", characteristic<rodvolt::exact::mathieu_a0>)->DenseRange(0, 2);
    add("exact/mathieu_b1", characteristic<rodvolt::exact::mathieu_b1>)->DenseRange(0, 2);
    add("exact/stability_window", window<rodvolt::exact::stability_window>)->DenseRange(0, 2);
    add("exact/slope_for_resolution", slope_search<rodvolt::exact::slope_for_resolution>)
        ->DenseRange(0, 3);
    add("exact/solve_mass_resolution", mass_resolution<rodvolt::exact::solve_mass_resolution>);
    add("exact/solve_voltages", voltages<rodvolt::exact::solve_voltages>);
    add("transmission/profile", peak_profile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
    add("transmission/stepwise_point", peak_stepwise_point)->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    add("transmission/real_profile", real_peak_profile)->Unit(benchmark::kSecond)->Iterations(1);
    add("transmission/real_ion_cycles", real_ion_cycles)->Arg(0)->Arg(1)
        ->Unit(benchmark::kSecond)->Iterations(1);
    add("field/multipoles", rod_set)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
    add("stability/beta", floquet_exponents)->DenseRange(0, 4);
    add("stability/zone_voltages", zone_voltages)->DenseRange(1, 3)
        ->Unit(benchmark::kMicrosecond);
    add("stability/digital_frequency", digital_frequency)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
