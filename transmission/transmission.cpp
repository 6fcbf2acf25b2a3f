#include "transmission.hpp"

#include <algorithm>
#include <cmath>

#include "physics.hpp"

namespace rodvolt::transmission {

namespace {

constexpr double kStep = kPi / kSteps;  // in xi = w t / 2: one RF period is pi

// Steps of a segment: the excursion is bounded a segment at a time before any
// step of it is looked at.
constexpr int kSegment = 64;
constexpr int kSegments = kSteps / kSegment;
static_assert(kSteps % kSegment == 0);

// One classical Runge-Kutta step of y'' = -g(xi) y over h, given g at the
// step's start, middle and end.
inline void rk4_step(double g0, double gm, double g1, double h, double& y, double& v) {
    const double k1y = v, k1v = -g0 * y;
    const double k2y = v + 0.5 * h * k1v, k2v = -gm * (y + 0.5 * h * k1y);
    const double k3y = v + 0.5 * h * k2v, k3v = -gm * (y + 0.5 * h * k2y);
    const double k4y = v + h * k3v, k4v = -g1 * (y + h * k3y);
    y += h / 6.0 * (k1y + 2.0 * k2y + 2.0 * k3y + k4y);
    v += h / 6.0 * (k1v + 2.0 * k2v + 2.0 * k3v + k4v);
}

// One axis over one RF period: the fundamental solutions u1 (from x = 1,
// x' = 0) and u2 (from x = 0, x' = 1) and their derivatives at every step,
// the monodromy matrix, and bounds of the solutions over the period.
struct AxisPeriod {
    std::vector<double> store;
    double* u1;
    double* d1;
    double* u2;
    double* d2;
    double max_u1 = 0.0, max_u2 = 0.0, max_d1 = 0.0, max_d2 = 0.0;
    // The same bounds of u1 and u2 over each segment.
    double seg_u1[kSegments] = {}, seg_u2[kSegments] = {};

    AxisPeriod()
        : store(4 * (kSteps + 1)),
          u1(store.data()),
          d1(u1 + kSteps + 1),
          u2(d1 + kSteps + 1),
          d2(u2 + kSteps + 1) {}
    AxisPeriod(const AxisPeriod&) = delete;
    AxisPeriod& operator=(const AxisPeriod&) = delete;

    double a_ = 0.0, q_ = 0.0;

    // x'' + (a - 2q cos 2xi) x = 0 by classical RK4, both solutions at once.
    void integrate(double a, double q) {
        a_ = a;
        q_ = q;
        const auto g = [a, q](double xi) { return a - 2.0 * q * std::cos(2.0 * xi); };
        double y1 = 1.0, v1 = 0.0, y2 = 0.0, v2 = 1.0;
        u1[0] = y1, d1[0] = v1, u2[0] = y2, d2[0] = v2;
        const double h = kStep;
        for (int j = 0; j < kSteps; ++j) {
            const double g0 = g(j * h), gm = g((j + 0.5) * h), g1 = g((j + 1) * h);
            rk4_step(g0, gm, g1, h, y1, v1);
            rk4_step(g0, gm, g1, h, y2, v2);
            u1[j + 1] = y1, d1[j + 1] = v1, u2[j + 1] = y2, d2[j + 1] = v2;
        }
        max_u1 = max_u2 = max_d1 = max_d2 = 0.0;
        for (int j = 0; j <= kSteps; ++j) {
            max_d1 = std::max(max_d1, std::fabs(d1[j]));
            max_d2 = std::max(max_d2, std::fabs(d2[j]));
        }
        max_d1 *= 1.01;
        max_d2 *= 1.01;
        // Between steps a solution moves by at most its largest slope times
        // half a step; 1 % on top covers the slopes' own variation there.
        for (int s = 0; s < kSegments; ++s) {
            double m1 = 0.0, m2 = 0.0;
            for (int j = s * kSegment; j <= (s + 1) * kSegment; ++j) {
                m1 = std::max(m1, std::fabs(u1[j]));
                m2 = std::max(m2, std::fabs(u2[j]));
            }
            seg_u1[s] = (m1 + 0.5 * h * max_d1) * 1.01;
            seg_u2[s] = (m2 + 0.5 * h * max_d2) * 1.01;
            max_u1 = std::max(max_u1, seg_u1[s]);
            max_u2 = std::max(max_u2, seg_u2[s]);
        }
    }

    // Coefficients (c0, c1) of the state (x, x') at step j: Phi(j)^-1 (x, x');
    // Phi has determinant 1 (Wronskian), so its inverse is its adjugate.
    void coefficients(int j, double x, double dx, double& c0, double& c1) const {
        c0 = d2[j] * x - u2[j] * dx;
        c1 = -d1[j] * x + u1[j] * dx;
    }

    // The fundamental solutions at xi = j h + offset, 0 <= offset < h: one
    // Runge-Kutta step of that length from step j, of the same order as the
    // stored ones, so that an entry phase needs no grid.
    struct Fundamental {
        double u1, d1, u2, d2;
    };
    Fundamental at(int j, double offset) const {
        Fundamental f{u1[j], d1[j], u2[j], d2[j]};
        if (offset > 0.0) {
            const double xi = j * kStep;
            const auto g = [this](double t) { return a_ - 2.0 * q_ * std::cos(2.0 * t); };
            const double g0 = g(xi), gm = g(xi + 0.5 * offset), g1 = g(xi + offset);
            rk4_step(g0, gm, g1, offset, f.u1, f.d1);
            rk4_step(g0, gm, g1, offset, f.u2, f.d2);
        }
        return f;
    }

    // Coefficients of the state (x, x') at xi = j h + offset. The
    // determinant is 1 to the integration's accuracy; dividing by it keeps
    // the state exact at entry all the same.
    void coefficients_at(int j, double offset, double x, double dx, double& c0, double& c1) const {
        const Fundamental f = at(j, offset);
        const double det = f.u1 * f.d2 - f.u2 * f.d1;
        c0 = (f.d2 * x - f.u2 * dx) / det;
        c1 = (-f.d1 * x + f.u1 * dx) / det;
    }

    // One period on: c <- M c, with M = Phi(pi).
    void advance(double& c0, double& c1) const {
        const double n0 = u1[kSteps] * c0 + u2[kSteps] * c1;
        const double n1 = d1[kSteps] * c0 + d2[kSteps] * c1;
        c0 = n0;
        c1 = n1;
    }

    double position(int j, double c0, double c1) const { return u1[j] * c0 + u2[j] * c1; }
    double velocity(int j, double c0, double c1) const { return d1[j] * c0 + d2[j] * c1; }
    double bound(double c0, double c1) const { return std::fabs(c0) * max_u1 + std::fabs(c1) * max_u2; }
    double segment_bound(int s, double c0, double c1) const {
        return std::fabs(c0) * seg_u1[s] + std::fabs(c1) * seg_u2[s];
    }
    double slope_bound(double c0, double c1) const {
        return std::fabs(c0) * max_d1 + std::fabs(c1) * max_d2;
    }
};

MathieuParameters mathieu(double mass_kg, const OperatingVoltages& v, const Filter& f) {
    return mathieu_parameters(mass_kg, v.rf_voltage_v, v.dc_voltage_v, f.r0_m, f.rf_frequency_hz);
}

// Counter-based random numbers: the finaliser of SplitMix64 (Steele, Lea and
// Flood, "Fast splittable pseudorandom number generators", OOPSLA 2014; the
// constants are those of its reference implementation, splitmix64.c by
// Vigna) applied to the counter (seed, ion, draw), advanced by SplitMix64's
// own golden-ratio increment 0x9e3779b97f4a7c15.
double uniform(std::uint64_t seed, std::uint64_t ion, std::uint64_t draw) {
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (ion * 8 + draw + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53;
}

// One ion's entry: its RF phase as xi0 = phase_step h + phase_offset, with
// 0 <= phase_offset < h (any phase, not a grid), position and velocity per
// unit xi.
struct Entry {
    int phase_step;
    double phase_offset;
    double x, y, dx, dy;
};

Entry entry(std::uint64_t seed, std::uint64_t ion, double mass_kg, const Filter& f,
            const IonSource& s) {
    Entry e{};
    // A continuous phase: a grid of phases would make ions share them, and
    // near the apex the few that survive in a peak's tails come from narrow
    // phase windows, which a grid turns into spikes.
    const double phase = uniform(seed, ion, 0) * kSteps;  // in steps, [0, kSteps)
    e.phase_step = std::min(kSteps - 1, static_cast<int>(phase));
    e.phase_offset = std::min((phase - e.phase_step) * kStep, kStep);
    const double r = s.beam_radius_m * std::sqrt(uniform(seed, ion, 1));
    const double angle = 2.0 * kPi * uniform(seed, ion, 2);
    e.x = r * std::cos(angle);
    e.y = r * std::sin(angle);
    if (s.transverse_energy_ev > 0.0) {
        // d/dxi = (2 / w) d/dt
        const double speed = ion_speed(mass_kg, s.transverse_energy_ev);
        const double per_xi = speed * 2.0 / (2.0 * kPi * f.rf_frequency_hz);
        const double direction = 2.0 * kPi * uniform(seed, ion, 3);
        e.dx = per_xi * std::cos(direction);
        e.dy = per_xi * std::sin(direction);
    }
    return e;
}

// Close to r0 between two steps a span apart: cubic Hermite interpolation of
// position and velocity, whose error is of order span^4 x''''.
bool hermite_reaches(double x, double vx, double x1, double vx1, double y, double vy, double y1,
                     double vy1, double span, double r0_2) {
    for (int k = 1; k < 16; ++k) {
        const double t = k / 16.0, t2 = t * t, t3 = t2 * t;
        const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t;
        const double h01 = -2 * t3 + 3 * t2, h11 = t3 - t2;
        const double xi = h00 * x + h10 * span * vx + h01 * x1 + h11 * span * vx1;
        const double yi = h00 * y + h10 * span * vy + h01 * y1 + h11 * span * vy1;
        if (xi * xi + yi * yi >= r0_2) {
            return true;
        }
    }
    return false;
}

// Whether the ion, with coefficients cx and cy in this period, reaches r0
// between steps j0 and j1 of it, looking only into segments whose bound
// does not rule it out.
bool reaches_in_steps(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1,
                      double cy0, double cy1, int j0, int j1, double r0_2);

bool reaches(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1, double cy0,
             double cy1, int j0, int j1, double r0_2) {
    for (int s = j0 / kSegment; s * kSegment < j1; ++s) {
        const double bx = px.segment_bound(s, cx0, cx1), by = py.segment_bound(s, cy0, cy1);
        if (bx * bx + by * by < r0_2) {
            continue;
        }
        const int from = std::max(j0, s * kSegment), to = std::min(j1, (s + 1) * kSegment);
        if (reaches_in_steps(px, py, cx0, cx1, cy0, cy1, from, to, r0_2)) {
            return true;
        }
    }
    return false;
}

bool reaches_in_steps(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1,
                      double cy0, double cy1, int j0, int j1, double r0_2) {
    const double h = kStep;
    const double sx = px.slope_bound(cx0, cx1), sy = py.slope_bound(cy0, cy1);
    double x = px.position(j0, cx0, cx1), y = py.position(j0, cy0, cy1);
    if (x * x + y * y >= r0_2) {
        return true;
    }
    for (int j = j0; j < j1; ++j) {
        const double x_next = px.position(j + 1, cx0, cx1), y_next = py.position(j + 1, cy0, cy1);
        if (x_next * x_next + y_next * y_next >= r0_2) {
            return true;
        }
        const double bx = 0.5 * (std::fabs(x) + std::fabs(x_next) + sx * h);
        const double by = 0.5 * (std::fabs(y) + std::fabs(y_next) + sy * h);
        if (bx * bx + by * by >= r0_2) {
            const double vx = px.velocity(j, cx0, cx1), vx1 = px.velocity(j + 1, cx0, cx1);
            const double vy = py.velocity(j, cy0, cy1), vy1 = py.velocity(j + 1, cy0, cy1);
            if (hermite_reaches(x, vx, x_next, vx1, y, vy, y_next, vy1, h, r0_2)) {
                return true;
            }
        }
        x = x_next;
        y = y_next;
    }
    return false;
}

struct Workspace {
    AxisPeriod x, y;
};

// Periods between two looks at the stop flag in one ion's flight.
constexpr long long kPeriodsBetweenStopChecks = 1 << 14;

// Whether an ion entering as `e` reaches r0 within `cycles` RF cycles. A
// raised stop flag ends the flight early; its answer is then of no use.
bool lost(const Workspace& w, const Entry& e, double cycles, double r0_2, const StopFlag* stop) {
    if (e.x * e.x + e.y * e.y >= r0_2) {
        return true;
    }
    double cx0, cx1, cy0, cy1;
    w.x.coefficients_at(e.phase_step, e.phase_offset, e.x, e.dx, cx0, cx1);
    w.y.coefficients_at(e.phase_step, e.phase_offset, e.y, e.dy, cy0, cy1);
    // From the entry to the next stored step: Hermite interpolation between
    // the entry state and that step's, as between any two steps.
    int first = e.phase_step;
    if (e.phase_offset > 0.0) {
        first = e.phase_step + 1;
        const double span = kStep - e.phase_offset;
        const double x1 = w.x.position(first, cx0, cx1), y1 = w.y.position(first, cy0, cy1);
        const double vx1 = w.x.velocity(first, cx0, cx1), vy1 = w.y.velocity(first, cy0, cy1);
        if (x1 * x1 + y1 * y1 >= r0_2 ||
            hermite_reaches(e.x, e.dx, x1, vx1, e.y, e.dy, y1, vy1, span, r0_2)) {
            return true;
        }
    }
    // The flight ends `cycles` periods after entry, at step `end` of period
    // `last` (rounded up to the next step).
    const double end_steps = e.phase_step + e.phase_offset / kStep + cycles * kSteps;
    const auto last = static_cast<long long>(end_steps / kSteps);
    const int end = static_cast<int>(std::ceil(end_steps - static_cast<double>(last) * kSteps));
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

// Transmitted count of every group (ion i in group i % groups).
void count(Workspace& w, double mass_kg, const OperatingVoltages& v, const Filter& f,
           const IonSource& s, std::size_t ions, std::uint64_t seed, const StopFlag* stop,
           std::size_t groups, std::size_t* passed) {
    const MathieuParameters p = mathieu(mass_kg, v, f);
    w.x.integrate(p.a, p.q);
    w.y.integrate(-p.a, -p.q);
    const double r0_2 = f.r0_m * f.r0_m;
    const double cycles = rf_cycles(mass_kg, f, s);
    for (std::size_t g = 0; g < groups; ++g) {
        passed[g] = 0;
    }
    for (std::size_t i = 0; i < ions; ++i) {
        if (stop != nullptr && stop->requested()) {
            break;
        }
        passed[i % groups] += lost(w, entry(seed, i, mass_kg, f, s), cycles, r0_2, stop) ? 0U : 1U;
    }
}

double fraction(Workspace& w, double mass_kg, const OperatingVoltages& v, const Filter& f,
                const IonSource& s, std::size_t ions, std::uint64_t seed) {
    std::size_t passed = 0;
    count(w, mass_kg, v, f, s, ions, seed, nullptr, 1, &passed);
    return static_cast<double>(passed) / static_cast<double>(ions);
}

}  // namespace

double rf_cycles(double mass_kg, const Filter& filter, const IonSource& source) {
    return rodvolt::rf_cycles(mass_kg, filter.rf_frequency_hz, filter.rod_length_m,
                              source.energy_ev);
}

double transmitted_fraction(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                            const IonSource& source, std::size_t ions, std::uint64_t seed) {
    Workspace w;
    return fraction(w, mass_kg, voltages, filter, source, ions, seed);
}

bool profile(const double* mass_kg, std::size_t points, const OperatingVoltages& voltages,
             const Filter& filter, const IonSource& source, std::size_t ions, std::uint64_t seed,
             const ParallelOptions& options, double* transmission, std::size_t groups,
             double* group_transmission) {
    groups = group_transmission == nullptr ? 1 : std::max<std::size_t>(1, std::min(groups, ions));
    return parallel_for(points, options, [&](std::size_t i, const StopFlag& stop) {
        // One workspace per thread: a point's fundamental solutions fill it.
        thread_local Workspace w;
        std::vector<std::size_t> passed(groups);
        count(w, mass_kg[i], voltages, filter, source, ions, seed, &stop, groups, passed.data());
        std::size_t total = 0;
        for (std::size_t g = 0; g < groups; ++g) {
            total += passed[g];
            if (group_transmission != nullptr) {
                // Group g holds the ions g, g + groups, ...
                const std::size_t members = (ions - g + groups - 1) / groups;
                group_transmission[i * groups + g] =
                    static_cast<double>(passed[g]) / static_cast<double>(members);
            }
        }
        transmission[i] = static_cast<double>(total) / static_cast<double>(ions);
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

namespace {

// A phase xi0 in [0, pi) as a stored step and the offset from it.
void split_phase(double xi0, int& step, double& offset) {
    step = std::min(kSteps - 1, static_cast<int>(xi0 / kStep));
    offset = std::max(0.0, xi0 - step * kStep);
}

}  // namespace

bool reaches_radius(double a, double q, double xi0, double x0, double dx0, double cycles,
                    double r0) {
    Workspace w;
    w.x.integrate(a, q);
    w.y.integrate(-a, -q);
    Entry e{0, 0.0, x0, 0.0, dx0, 0.0};
    split_phase(xi0, e.phase_step, e.phase_offset);
    return lost(w, e, cycles, r0 * r0, nullptr);
}

std::vector<double> trajectory(double a, double q, double xi0, double x0, double dx0,
                               int cycles) {
    AxisPeriod axis;
    axis.integrate(a, q);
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
