#include "transmission.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "detail.hpp"
#include "real_filter.hpp"
#include "physics.hpp"

namespace rodvolt::transmission {

namespace {

using namespace detail;

// Periods between two looks at the stop flag in one ion's flight.
constexpr long long kPeriodsBetweenStopChecks = 1 << 14;

// Whether an ion entering as `e` reaches r0 within `cycles` RF cycles. A
// raised stop flag ends the flight early; its answer is then of no use.
// `cosines`, when given, are EntryCosines of the entry's phase.
bool lost(const Workspace& w, const Entry& e, double cycles, double r0_2, const StopFlag* stop,
          const EntryCosines* cosines = nullptr) {
    if (e.x * e.x + e.y * e.y >= r0_2) {
        return true;
    }
    double c[4];
    w.coefficients_at(e, c, cosines);
    double cx0 = c[0], cx1 = c[1], cy0 = c[2], cy1 = c[3];
    // From the entry to the next stored step: Hermite interpolation between
    // the entry state and that step's, as between any two steps.
    int first = e.phase_step;
    if (e.phase_offset > 0.0) {
        first = e.phase_step + 1;
        const double span = kStep - e.phase_offset;
        const Probe a{e.x, e.dx, e.y, e.dy};
        const Probe b{w.x.position(first, cx0, cx1), w.x.velocity(first, cx0, cx1),
                      w.y.position(first, cy0, cy1), w.y.velocity(first, cy0, cy1)};
        if (outside(b.x, b.y, r0_2)) {
            return true;
        }
        const AxisPeriod::Edge* edge = w.x.edge_in(e.phase_step);
        if (edge != nullptr && edge->offset > e.phase_offset) {
            // A drive edge before the next step: two spans meeting at it.
            const AxisPeriod::Edge& ey = *w.y.edge_in(e.phase_step);
            const Probe m{edge->f.u1 * cx0 + edge->f.u2 * cx1, edge->f.d1 * cx0 + edge->f.d2 * cx1,
                          ey.f.u1 * cy0 + ey.f.u2 * cy1, ey.f.d1 * cy0 + ey.f.d2 * cy1};
            if (outside(m.x, m.y, r0_2) ||
                hermite_reaches(a, m, edge->offset - e.phase_offset, r0_2) ||
                hermite_reaches(m, b, kStep - edge->offset, r0_2)) {
                return true;
            }
        } else if (hermite_reaches(a, b, span, r0_2)) {
            return true;
        }
    }
    // The flight ends `cycles` periods after entry, at step `end` of period
    // `last` (rounded up to the next step).
    const double end_steps = e.phase_step + e.phase_offset / kStep + cycles * kSteps;
    const auto last = static_cast<long long>(end_steps / kSteps);
    const int end = static_cast<int>(std::ceil(end_steps - static_cast<double>(last) * kSteps));
    // Where both axes are stable, the ion's invariants bound every period's
    // bound below: if that keeps it inside, no period of the loop below
    // would look further, and the ion passes, as the loop would say.
    const double periods = static_cast<double>(last) + 1.0;
    const double fx = w.x.bound_from_now(cx0, cx1, periods);
    if (fx * fx < r0_2) {
        const double fy = w.y.bound_from_now(cy0, cy1, periods);
        if (fx * fx + fy * fy < r0_2) {
            return false;
        }
    }
    for (long long k = 0; k <= last; ++k) {
        const int j0 = k == 0 ? first : 0;
        const int j1 = k == last ? std::min(end, kSteps) : kSteps;
        if (j0 < j1) {
            const double bx = w.x.bound(cx0, cx1), by = w.y.bound(cy0, cy1);
            if (bx * bx + by * by >= r0_2 && reaches(w.x, w.y, cx0, cx1, cy0, cy1, j0, j1, r0_2)) {
                return true;
            }
        }
        w.x.advance(cx0, cx1);
        w.y.advance(cy0, cy1);
        if (stop != nullptr && k % kPeriodsBetweenStopChecks == kPeriodsBetweenStopChecks - 1 &&
            stop->requested()) {
            return true;
        }
    }
    return false;
}

// An ion as every step of a scan meets it on the ideal filter: its entry,
// its entry phase's cosines and its cycles, none of which depend on the
// voltages.
struct DrawnIon {
    Entry e;
    EntryCosines cosines;
    double cycles;
};

// The most ions a scan's steps draw once for all of them.
constexpr std::size_t kMostDrawnIons = std::size_t{1} << 20;

// The fate of each ion at one m/z point, lost or not, by either path.
class Fates {
  public:
    void prepare(double mass_kg, const OperatingVoltages& v, const Filter& f, const IonSource& s,
                 Path path) {
        mass_kg_ = mass_kg;
        filter_ = &f;
        source_ = &s;
        matrices_ = path == Path::transfer_matrix || (path == Path::automatic && f.ideal());
        if (matrices_) {
            const MathieuParameters p = mathieu(mass_kg, v, f);
            w_.x.integrate(p.a, p.q, f.waveform);
            w_.y.integrate(-p.a, -p.q, f.waveform);
            cycles_ = rf_cycles(mass_kg, f, s);
        } else {
            real_.prepare(mass_kg, v, f);
        }
    }

    bool lost(std::uint64_t seed, std::size_t ion, const StopFlag* stop) const {
        const Entry e = entry(seed, ion, mass_kg_, *filter_, *source_);
        if (matrices_) {
            const double r0 = filter_->r0_m;
            return transmission::lost(w_, e, cycles_of(e), r0 * r0, stop);
        }
        double loss_xi = 0.0;
        return real_.fly(e, stop, &loss_xi, nullptr);
    }

    // Ion `ion` drawn for the matrices' path at this mass, to be flown at
    // any voltages by lost(DrawnIon): the same fate as lost(seed, ion)
    // gives at those voltages.
    DrawnIon draw(std::uint64_t seed, std::size_t ion) const {
        const Entry e = entry(seed, ion, mass_kg_, *filter_, *source_);
        return DrawnIon{e, EntryCosines(e.phase_step, e.phase_offset), cycles_of(e)};
    }

    bool lost(const DrawnIon& ion, const StopFlag* stop) const {
        const double r0 = filter_->r0_m;
        return transmission::lost(w_, ion.e, ion.cycles, r0 * r0, stop, &ion.cosines);
    }

    bool integrated() const { return !matrices_; }

    // The fates of ions first .. first + n - 1 on the integrated path, flown
    // side by side (RealPoint::fly_all): the same as lost() gives them.
    void integrated_fates(std::uint64_t seed, std::size_t first, std::size_t n,
                          const StopFlag* stop, bool* lost) {
        entries_.clear();
        for (std::size_t k = 0; k < n; ++k) {
            entries_.push_back(entry(seed, first + k, mass_kg_, *filter_, *source_));
        }
        real_.fly_all(entries_.data(), n, stop, lost);
    }

  private:
    // With an energy spread each ion has its own n.
    double cycles_of(const Entry& e) const {
        return source_->energy_spread_ev > 0.0
                   ? rodvolt::rf_cycles(mass_kg_, filter_->rf_frequency_hz, filter_->rod_length_m,
                                        e.energy_ev)
                   : cycles_;
    }

    double mass_kg_ = 0.0, cycles_ = 0.0;
    const Filter* filter_ = nullptr;
    const IonSource* source_ = nullptr;
    bool matrices_ = true;
    Workspace w_;
    RealPoint real_;
    std::vector<Entry> entries_;
};

// Transmitted count of every group (ion i in group i % groups).
void count(Fates& fates, double mass_kg, const OperatingVoltages& v, const Filter& f,
           const IonSource& s, std::size_t ions, std::uint64_t seed, const StopFlag* stop,
           std::size_t groups, std::size_t* passed) {
    fates.prepare(mass_kg, v, f, s, Path::automatic);
    for (std::size_t g = 0; g < groups; ++g) {
        passed[g] = 0;
    }
    if (fates.integrated()) {
        // A batch at a time, so that the entries stay few whatever the ions.
        constexpr std::size_t kBatch = 1024;
        bool lost[kBatch];
        for (std::size_t first = 0; first < ions; first += kBatch) {
            if (stop != nullptr && stop->requested()) {
                break;
            }
            const std::size_t n = std::min(kBatch, ions - first);
            fates.integrated_fates(seed, first, n, stop, lost);
            for (std::size_t k = 0; k < n; ++k) {
                passed[(first + k) % groups] += lost[k] ? 0U : 1U;
            }
        }
        return;
    }
    for (std::size_t i = 0; i < ions; ++i) {
        if (stop != nullptr && stop->requested()) {
            break;
        }
        passed[i % groups] += fates.lost(seed, i, stop) ? 0U : 1U;
    }
}

// This thread's workspace for a scan's steps, made on its first step: a
// step's fundamental solutions fill it. Reached through a pointer, not as
// a thread_local object, whose address the compiler folded into the loss
// test as a lookup of the thread's storage at every use (in a shared
// library): a quarter of the steps' time.
Fates& step_fates() {
    thread_local std::unique_ptr<Fates> fates;
    if (!fates) {
        fates = std::make_unique<Fates>();
    }
    return *fates;
}

double fraction(Fates& w, double mass_kg, const OperatingVoltages& v, const Filter& f,
                const IonSource& s, std::size_t ions, std::uint64_t seed) {
    std::size_t passed = 0;
    count(w, mass_kg, v, f, s, ions, seed, nullptr, 1, &passed);
    return static_cast<double>(passed) / static_cast<double>(ions);
}

// Point i's fractions and group counts from its groups' counts.
void store(std::size_t i, const std::size_t* passed, std::size_t groups, std::size_t ions,
           double* transmission, double* group_transmission, std::size_t* group_passed) {
    std::size_t total = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        total += passed[g];
        if (group_transmission != nullptr) {
            // Group g holds the ions g, g + groups, ...
            const std::size_t members = (ions - g + groups - 1) / groups;
            group_transmission[i * groups + g] =
                static_cast<double>(passed[g]) / static_cast<double>(members);
            if (group_passed != nullptr) {
                group_passed[i * groups + g] = passed[g];
            }
        }
    }
    transmission[i] = static_cast<double>(total) / static_cast<double>(ions);
}

// One point of a profile at `voltages` on this thread's workspace, the
// ions drawn for it: its fractions and group counts into slot i.
void count_point(std::size_t i, double mass_kg, const OperatingVoltages& voltages,
                 const Filter& filter, const IonSource& source, std::size_t ions,
                 std::uint64_t seed, const StopFlag& stop, std::size_t groups,
                 double* transmission, double* group_transmission, std::size_t* group_passed) {
    // One workspace per thread: a point's fundamental solutions fill it.
    thread_local Fates w;
    std::vector<std::size_t> passed(groups);
    count(w, mass_kg, voltages, filter, source, ions, seed, &stop, groups, passed.data());
    store(i, passed.data(), groups, ions, transmission, group_transmission, group_passed);
}

}  // namespace

double rf_cycles(double mass_kg, const Filter& filter, const IonSource& source) {
    return rodvolt::rf_cycles(mass_kg, filter.rf_frequency_hz, filter.rod_length_m,
                              source.energy_ev);
}

double transmitted_fraction(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                            const IonSource& source, std::size_t ions, std::uint64_t seed) {
    const auto fates = std::make_unique<Fates>();
    return fraction(*fates, mass_kg, voltages, filter, source, ions, seed);
}

bool profile(const double* mass_kg, std::size_t points, const OperatingVoltages& voltages,
             const Filter& filter, const IonSource& source, std::size_t ions, std::uint64_t seed,
             const ParallelOptions& options, double* transmission, std::size_t groups,
             double* group_transmission, std::size_t* group_passed) {
    groups = group_transmission == nullptr ? 1 : std::max<std::size_t>(1, std::min(groups, ions));
    return parallel_for(points, options, [&](std::size_t i, const StopFlag& stop) {
        count_point(i, mass_kg[i], voltages, filter, source, ions, seed, stop, groups,
                    transmission, group_transmission, group_passed);
    });
}

bool step_profile(double mass_kg, const OperatingVoltages* voltages, std::size_t steps,
                  const Filter& filter, const IonSource& source, std::size_t ions,
                  std::uint64_t seed, const ParallelOptions& options, double* transmission,
                  std::size_t groups, double* group_transmission, std::size_t* group_passed) {
    groups = group_transmission == nullptr ? 1 : std::max<std::size_t>(1, std::min(groups, ions));
    if (steps == 0) {
        return true;
    }
    // Drawn once, the ions take memory (about 90 bytes each) and a draw that
    // nothing can interrupt: beyond a million, each step draws its own.
    if (!filter.ideal() || ions > kMostDrawnIons) {
        return parallel_for(steps, options, [&](std::size_t i, const StopFlag& stop) {
            count_point(i, mass_kg, voltages[i], filter, source, ions, seed, stop, groups,
                        transmission, group_transmission, group_passed);
        });
    }
    // The ions, drawn once: a draw needs the mass, filter and source only,
    // so the first step's preparation serves.
    std::vector<DrawnIon> drawn;
    {
        const auto first = std::make_unique<Fates>();
        first->prepare(mass_kg, voltages[0], filter, source, Path::automatic);
        drawn.reserve(ions);
        for (std::size_t k = 0; k < ions; ++k) {
            drawn.push_back(first->draw(seed, k));
        }
    }
    return parallel_for(steps, options, [&](std::size_t i, const StopFlag& stop) {
        Fates& w = step_fates();
        w.prepare(mass_kg, voltages[i], filter, source, Path::automatic);
        std::vector<std::size_t> passed(groups, 0);
        for (std::size_t k = 0; k < ions; ++k) {
            if (stop.requested()) {
                break;
            }
            passed[k % groups] += w.lost(drawn[k], &stop) ? 0U : 1U;
        }
        store(i, passed.data(), groups, ions, transmission, group_transmission, group_passed);
    });
}

double transmitted_fraction_stepwise(double mass_kg, const OperatingVoltages& voltages,
                                     const Filter& filter, const IonSource& source,
                                     std::size_t ions, std::uint64_t seed) {
    const MathieuParameters p = mathieu(mass_kg, voltages, filter);
    const double r0_2 = filter.r0_m * filter.r0_m;
    const double cycles = rf_cycles(mass_kg, filter, source);
    const double h = kStep;
    std::size_t passed = 0;
    for (std::size_t i = 0; i < ions; ++i) {
        const Entry e = entry(seed, i, mass_kg, filter, source);
        double x = e.x, vx = e.dx, y = e.y, vy = e.dy;
        bool lost = x * x + y * y >= r0_2;
        const auto steps = static_cast<long long>(std::ceil(cycles * kSteps));
        for (long long j = 0; j < steps && !lost; ++j) {
            const double xi = (static_cast<double>(e.phase_step + j) * h) + e.phase_offset;
            const double c0 = std::cos(2.0 * xi), cm = std::cos(2.0 * (xi + 0.5 * h)),
                         c1 = std::cos(2.0 * (xi + h));
            const auto rk4 = [&](double a, double q, double& u, double& v) {
                rk4_step(a - 2.0 * q * c0, a - 2.0 * q * cm, a - 2.0 * q * c1, h, u, v);
            };
            rk4(p.a, p.q, x, vx);
            rk4(-p.a, -p.q, y, vy);
            lost = x * x + y * y >= r0_2;
        }
        passed += lost ? 0 : 1;
    }
    return static_cast<double>(passed) / static_cast<double>(ions);
}

std::vector<unsigned char> ion_fates(double mass_kg, const OperatingVoltages& voltages,
                                     const Filter& filter, const IonSource& source,
                                     std::size_t ions, std::uint64_t seed, Path path) {
    const auto fates = std::make_unique<Fates>();
    fates->prepare(mass_kg, voltages, filter, source, path);
    std::vector<unsigned char> out(ions);
    for (std::size_t i = 0; i < ions; ++i) {
        out[i] = fates->lost(seed, i, nullptr) ? 1 : 0;
    }
    return out;
}

Entries sample_entries(double mass_kg, const Filter& filter, const IonSource& source,
                       std::size_t ions, std::uint64_t seed) {
    Entries out;
    const double per_xi = seconds_per_xi(filter.rf_frequency_hz);
    for (std::size_t i = 0; i < ions; ++i) {
        const Entry e = entry(seed, i, mass_kg, filter, source);
        out.x_m.push_back(e.x);
        out.y_m.push_back(e.y);
        out.vx_m_per_s.push_back(e.dx / per_xi);
        out.vy_m_per_s.push_back(e.dy / per_xi);
        out.energy_ev.push_back(e.energy_ev);
        // fly_ion's xi0 = (phi + pi) / 2.
        out.phase_rad.push_back(2.0 * (e.phase_step * kStep + e.phase_offset) - kPi);
    }
    return out;
}

IonFlight fly_ion(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                  double energy_ev, double x_m, double y_m, double vx_m_per_s, double vy_m_per_s,
                  double phase_rad, std::size_t samples, const StopFlag* stop) {
    // cos(w t + phi) = -cos 2 xi: the ion enters at xi0 = (phi + pi) / 2,
    // taken into [0, pi).
    double xi0 = std::fmod((phase_rad + kPi) / 2.0, kPi);
    if (xi0 < 0.0) {
        xi0 += kPi;
    }
    if (!(xi0 < kPi)) {
        xi0 = 0.0;
    }
    Entry e{};
    split_phase(xi0, e.phase_step, e.phase_offset);
    const double per_xi = seconds_per_xi(filter.rf_frequency_hz);
    e.x = x_m;
    e.y = y_m;
    e.dx = vx_m_per_s * per_xi;
    e.dy = vy_m_per_s * per_xi;
    e.energy_ev = energy_ev;
    const double cycles = rodvolt::rf_cycles(mass_kg, filter.rf_frequency_hz,
                                             filter.flight_length_m(), energy_ev);
    const double flight_xi = cycles * kPi;
    Sampling sampling;
    const std::size_t n = std::max<std::size_t>(samples, 2);
    for (std::size_t k = 0; k < n; ++k) {
        sampling.xi.push_back(flight_xi * static_cast<double>(k) / static_cast<double>(n - 1));
    }
    const auto point = std::make_unique<RealPoint>();
    point->prepare(mass_kg, voltages, filter);
    double loss_xi = 0.0;
    IonFlight out;
    out.lost = point->fly(e, stop, &loss_xi, &sampling);
    out.loss_time_s = out.lost ? loss_xi * per_xi : HUGE_VAL;
    for (std::size_t k = 0; k < sampling.x.size(); ++k) {
        out.t_s.push_back(sampling.xi[k] * per_xi);
        out.x_m.push_back(sampling.x[k]);
        out.y_m.push_back(sampling.y[k]);
    }
    return out;
}

bool reaches_radius(double a, double q, double xi0, double x0, double dx0, double cycles,
                    double r0, const Waveform& waveform) {
    Workspace w;
    w.x.integrate(a, q, waveform);
    w.y.integrate(-a, -q, waveform);
    Entry e{};
    e.x = x0;
    e.dx = dx0;
    split_phase(xi0, e.phase_step, e.phase_offset);
    return lost(w, e, cycles, r0 * r0, nullptr);
}

std::vector<double> trajectory(double a, double q, double xi0, double x0, double dx0,
                               int cycles, const Waveform& waveform) {
    AxisPeriod axis;
    axis.integrate(a, q, waveform);
    int step = 0;
    double offset = 0.0;
    split_phase(xi0, step, offset);
    double c0, c1;
    axis.coefficients_at(step, offset, x0, dx0, c0, c1);
    const AxisPeriod::Fundamental f = axis.at(step, offset);
    std::vector<double> out;
    for (int k = 0; k <= cycles; ++k) {
        out.push_back(f.u1 * c0 + f.u2 * c1);
        out.push_back(f.d1 * c0 + f.d2 * c1);
        axis.advance(c0, c1);
    }
    return out;
}

}  // namespace rodvolt::transmission
