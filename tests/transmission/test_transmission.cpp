// The simulator's contracts at the C++ level: the same bits on any number of
// threads, flight times, and the edge cases of the loss test. Its physics is
// checked against scipy and the exact window in tests/python/test_transmission.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "detail.hpp"
#include "real_filter.hpp"
#include "transmission.hpp"

namespace {

namespace tx = rodvolt::transmission;

constexpr double kAmu = 1.6605390666e-27;
const tx::OperatingVoltages kVoltages{230.3350908625044, 38.36991753664632};  // R = 100, m/z 100
tx::Filter ideal_filter(double r0_m, double frequency_hz, double length_m) {
    tx::Filter f;
    f.r0_m = r0_m;
    f.rf_frequency_hz = frequency_hz;
    f.rod_length_m = length_m;
    return f;
}

tx::IonSource source(double energy_ev, double beam_radius_m, double transverse_energy_ev) {
    tx::IonSource s;
    s.energy_ev = energy_ev;
    s.beam_radius_m = beam_radius_m;
    s.transverse_energy_ev = transverse_energy_ev;
    return s;
}

const tx::Filter kFilter = ideal_filter(0.004, 1e6, 0.2);
const tx::IonSource kSource = source(5.0, 0.0004, 0.5);

TEST(Transmission, RfCyclesAreFrequencyTimesLengthOverSpeed) {
    const double speed = std::sqrt(2.0 * 1.602176634e-19 * 5.0 / (100.0 * kAmu));
    EXPECT_NEAR(tx::rf_cycles(100.0 * kAmu, kFilter, kSource), 1e6 * 0.2 / speed, 1e-12);
    // Four times the mass, twice the cycles.
    EXPECT_NEAR(tx::rf_cycles(400.0 * kAmu, kFilter, kSource),
                2.0 * tx::rf_cycles(100.0 * kAmu, kFilter, kSource), 1e-12);
}

TEST(Transmission, SameBitsOnAnyNumberOfThreads) {
    std::vector<double> mass;
    for (int i = 0; i < 24; ++i) {
        mass.push_back((99.0 + i * 0.1) * kAmu);
    }
    std::vector<double> one(mass.size()), three(mass.size());
    tx::profile(mass.data(), mass.size(), kVoltages, kFilter, kSource, 300, 11, rodvolt::ParallelOptions::on(1), one.data());
    tx::profile(mass.data(), mass.size(), kVoltages, kFilter, kSource, 300, 11, rodvolt::ParallelOptions::on(3), three.data());
    for (std::size_t i = 0; i < mass.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one[i]), std::bit_cast<std::uint64_t>(three[i])) << i;
        EXPECT_EQ(one[i], tx::transmitted_fraction(mass[i], kVoltages, kFilter, kSource, 300, 11));
    }
}

TEST(Transmission, EdgeCasesOfTheLossTest) {
    // Ions on the axis without transverse speed stay on it, even where the
    // motion is unstable.
    const tx::IonSource axis = source(5.0, 0.0, 0.0);
    EXPECT_EQ(tx::transmitted_fraction(100.0 * kAmu, {300.0, 60.0}, kFilter, axis, 200, 1), 1.0);
    // Unstable motion (DC/RF 0.2, above the apex) loses every ion off the axis.
    EXPECT_EQ(tx::transmitted_fraction(100.0 * kAmu, {230.0, 46.0}, kFilter, kSource, 200, 1), 0.0);
    // No field at all: ions drift straight through when they have no
    // transverse speed.
    tx::IonSource still = kSource;
    still.transverse_energy_ev = 0.0;
    EXPECT_EQ(tx::transmitted_fraction(100.0 * kAmu, {0.0, 0.0}, kFilter, still, 200, 1), 1.0);
    // An ion at rest on the axis never leaves it, whatever the parameters.
    EXPECT_FALSE(tx::reaches_radius(0.5, 0.9, 100 * rodvolt::kPi / tx::kSteps, 0.0, 0.0, 1000.0, 1e-3));
    // An ion that starts outside r0 is lost at once.
    EXPECT_TRUE(tx::reaches_radius(0.0, 0.5, 0.0, 2e-3, 0.0, 0.0, 1e-3));
}

TEST(Transmission, MonodromyPreservesPhaseSpaceArea) {
    // det M = 1 (Liouville): the state after a period spans the same area.
    const std::vector<double> a = tx::trajectory(0.2, 0.65, 0.0, 1.0, 0.0, 1);
    const std::vector<double> b = tx::trajectory(0.2, 0.65, 0.0, 0.0, 1.0, 1);
    EXPECT_NEAR(a[2] * b[3] - a[3] * b[2], 1.0, 1e-10);
}

// The integrated path of real filters, given hyperbolic rods as multipoles
// (A_2 = 1 alone) and no fringe, carries c unchanged and must give every ion
// the transfer matrices' fate, across a peak and for a warm source.
// The loss test skips a segment whose bound keeps the ion inside, so the
// bounds must hold between the stored steps too, wherever an ion enters:
// the solutions at 31 points inside every step (at() propagates to them as
// an entry does) stay within the segment's bound of |u| and the period's of
// |u'|. Rectangular drives (one with a zero stretch and an edge inside a
// step) in the zone and beyond it, where the solutions grow, and the sine
// in its first and second zones and far beyond.
struct DriveCase {
    double a, q;
    rodvolt::Waveform wave;
};

void PrintTo(const DriveCase& c, std::ostream* os) {
    *os << "(a " << c.a << ", q " << c.q << ", "
        << (c.wave.shape == rodvolt::Shape::sine ? "sine" : "rectangular") << " " << c.wave.t1
        << ":" << c.wave.t2 << ":" << c.wave.t3 << ")";
}

class AxisBounds : public ::testing::TestWithParam<DriveCase> {};

// The same for the bounds of |x| = |u1 c0 + u2 c1| that the loss test
// narrows a segment down with, a segment's and its blocks' (their middle
// step's value and the deviations from it), at coefficients whose two terms
// add and cancel.
TEST_P(AxisBounds, HoldBetweenTheStoredSteps) {
    const DriveCase c = GetParam();
    tx::detail::AxisPeriod axis;
    axis.integrate(c.a, c.q, c.wave);
    const double coefficients[][2] = {{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, {1.0, -1.0},
                                      {0.3, -2.0}, {-5.0, 0.07}};
    for (int j = 0; j < tx::kSteps; ++j) {
        const int s = j / tx::detail::kSegment, b = j / tx::detail::kBlock;
        for (int k = 0; k < 32; ++k) {
            const auto f = axis.at(j, tx::detail::kStep * k / 32.0);
            ASSERT_LE(std::fabs(f.u1), axis.seg_u1[s]) << "step " << j << " + " << k << "/32";
            ASSERT_LE(std::fabs(f.u2), axis.seg_u2[s]) << "step " << j << " + " << k << "/32";
            ASSERT_LE(std::fabs(f.d1), axis.max_d1) << "step " << j << " + " << k << "/32";
            ASSERT_LE(std::fabs(f.d2), axis.max_d2) << "step " << j << " + " << k << "/32";
            for (const auto& cc : coefficients) {
                const double x = std::fabs(f.u1 * cc[0] + f.u2 * cc[1]);
                ASSERT_LE(x, axis.centred_bound(s, cc[0], cc[1]))
                    << "step " << j << " + " << k << "/32, c " << cc[0] << ", " << cc[1];
                ASSERT_LE(x, axis.block_bound(b, cc[0], cc[1]))
                    << "step " << j << " + " << k << "/32, c " << cc[0] << ", " << cc[1];
            }
        }
    }
}

// Where the period is stable, no later period's bound exceeds what the
// ion's invariant promises, over many periods and from coefficients of
// every direction; where it is not, nothing is promised.
TEST_P(AxisBounds, InvariantBoundsEveryLaterPeriod) {
    const DriveCase c = GetParam();
    tx::detail::AxisPeriod axis;
    axis.integrate(c.a, c.q, c.wave);
    const double trace = axis.u1[tx::kSteps] + axis.d2[tx::kSteps];
    if (!(std::fabs(trace) < 2.0)) {
        EXPECT_FALSE(axis.stable);
        EXPECT_EQ(axis.bound_from_now(1.0, 0.5, 10.0), HUGE_VAL);
        return;
    }
    ASSERT_TRUE(axis.stable) << "trace " << trace;
    constexpr int kPeriods = 3000;
    for (int d = 0; d < 24; ++d) {
        double c0 = std::cos(rodvolt::kPi * d / 24.0), c1 = std::sin(rodvolt::kPi * d / 24.0);
        const double promised = axis.bound_from_now(c0, c1, kPeriods);
        double largest = 0.0;
        for (int k = 0; k < kPeriods; ++k) {
            largest = std::max(largest, axis.bound(c0, c1));
            axis.advance(c0, c1);
        }
        ASSERT_LE(largest, promised) << "direction " << d;
        // A bound, not a wild one: the invariant's ellipse is met over
        // thousands of periods of an irrational tune.
        EXPECT_GT(largest, 0.9 * promised) << "direction " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rectangular, AxisBounds,
    ::testing::Values(DriveCase{0.1, 0.5, rodvolt::rectangular(0.5, 0.0, 0.5)},
                      DriveCase{-0.05, -0.45, rodvolt::rectangular(0.3, 0.4, 0.3)},
                      DriveCase{0.24, 0.798, rodvolt::rectangular(0.3, 0.4, 0.3)},
                      DriveCase{0.0, 40.0, rodvolt::rectangular(0.25, 0.5, 0.25)},
                      DriveCase{3.0, 0.0, rodvolt::rectangular(0.2, 0.3, 0.5)}));

INSTANTIATE_TEST_SUITE_P(
    Sine, AxisBounds,
    ::testing::Values(DriveCase{0.01, 7.55, rodvolt::sine()},
                      DriveCase{-0.01, -7.55, rodvolt::sine()},
                      DriveCase{0.236, 0.706, rodvolt::sine()},
                      DriveCase{0.0, 40.0, rodvolt::sine()},
                      DriveCase{0.0, 400.0, rodvolt::sine()},
                      DriveCase{0.2, 0.7, rodvolt::sine()},
                      DriveCase{-0.2, -0.7, rodvolt::sine()},
                      DriveCase{0.0, 0.3, rodvolt::sine()}));

// Whether any of the loss test's 15 interpolated points between a and b
// reaches r0, every one worked out: what the skipping code is held to.
bool interpolation_reaches(const tx::detail::Probe& a, const tx::detail::Probe& b, double span,
                           double r0_2) {
    for (int k = 1; k < 16; ++k) {
        const tx::detail::Hermite w(k / 16.0);
        const double x = w(a.x, a.vx, b.x, b.vx, span), y = w(a.y, a.vy, b.y, b.vy, span);
        if (x * x + y * y >= r0_2) {
            return true;
        }
    }
    return false;
}

// The loss test skips periods, segments, blocks and spans by bounds, and
// stable ions by their invariants: each ion's fate must be the one that a
// flight looking at every step and every span's interpolated points gives.
// Ideal rods, the sine; points across a peak and into both unstable sides,
// a narrow and a wide beam, warm ions and an energy spread.
TEST(Transmission, PrunedFlightsKeepTheFateOfEveryStep) {
    namespace d = tx::detail;
    const auto every_step = [](const d::Workspace& w, const d::Entry& e, double cycles,
                               double r0_2) {
        double cx0, cx1, cy0, cy1;
        w.x.coefficients_at(e.phase_step, e.phase_offset, e.x, e.dx, cx0, cx1);
        w.y.coefficients_at(e.phase_step, e.phase_offset, e.y, e.dy, cy0, cy1);
        if (!(e.x * e.x + e.y * e.y < r0_2)) {
            return true;
        }
        const auto probe = [&](int j) {
            return d::Probe{w.x.position(j, cx0, cx1), w.x.velocity(j, cx0, cx1),
                            w.y.position(j, cy0, cy1), w.y.velocity(j, cy0, cy1)};
        };
        // Each point of the interpolation lies within max(|y0|, |y1|) +
        // span (|d0| + |d1|) of the axis (its weights are below 1), a
        // cruder bound than the loss test's, which spares the reference
        // most spans.
        const auto hermite = [&](const d::Probe& a, const d::Probe& b, double span) {
            const double hx = std::max(std::fabs(a.x), std::fabs(b.x)) + span * (std::fabs(a.vx) + std::fabs(b.vx));
            const double hy = std::max(std::fabs(a.y), std::fabs(b.y)) + span * (std::fabs(a.vy) + std::fabs(b.vy));
            if (hx * hx + hy * hy < 0.99 * r0_2) {
                return false;
            }
            return interpolation_reaches(a, b, span, r0_2);
        };
        int first = e.phase_step;
        if (e.phase_offset > 0.0) {
            first = e.phase_step + 1;
            const d::Probe b = probe(first);
            if (!(b.x * b.x + b.y * b.y < r0_2) ||
                hermite(d::Probe{e.x, e.dx, e.y, e.dy}, b, d::kStep - e.phase_offset)) {
                return true;
            }
        }
        const double end_steps = e.phase_step + e.phase_offset / d::kStep + cycles * tx::kSteps;
        const auto last = static_cast<long long>(end_steps / tx::kSteps);
        const int end = static_cast<int>(std::ceil(end_steps - static_cast<double>(last) * tx::kSteps));
        for (long long k = 0; k <= last; ++k) {
            const int j0 = k == 0 ? first : 0;
            const int j1 = k == last ? std::min(end, tx::kSteps) : tx::kSteps;
            for (int j = j0; j < j1; ++j) {
                const d::Probe a = probe(j), b = probe(j + 1);
                if (!(a.x * a.x + a.y * a.y < r0_2) || !(b.x * b.x + b.y * b.y < r0_2) ||
                    hermite(a, b, d::kStep)) {
                    return true;
                }
            }
            w.x.advance(cx0, cx1);
            w.y.advance(cy0, cy1);
        }
        return false;
    };
    tx::IonSource narrow = source(5.0, 0.0004, 0.0), wide = source(5.0, 0.0025, 0.0);
    tx::IonSource warm = source(5.0, 0.0004, 0.0), spread = source(5.0, 0.0004, 0.0);
    warm.transverse_temperature_ev = 0.1;
    spread.energy_spread_ev = 1.0;
    int passed = 0, lost = 0;
    for (const tx::IonSource& src : {narrow, wide, warm, spread}) {
        for (int i = 0; i < 9; ++i) {
            const double mass = (99.2 + 0.2 * i) * kAmu;
            const std::vector<unsigned char> fates =
                tx::ion_fates(mass, kVoltages, kFilter, src, 200, 3, tx::Path::transfer_matrix);
            const auto w = std::make_unique<d::Workspace>();
            const auto p = d::mathieu(mass, kVoltages, kFilter);
            w->x.integrate(p.a, p.q);
            w->y.integrate(-p.a, -p.q);
            for (std::size_t ion = 0; ion < fates.size(); ++ion) {
                const d::Entry e = d::entry(3, ion, mass, kFilter, src);
                const double cycles = rodvolt::rf_cycles(mass, kFilter.rf_frequency_hz,
                                                         kFilter.rod_length_m, e.energy_ev);
                const bool expected = every_step(*w, e, cycles, kFilter.r0_m * kFilter.r0_m);
                ASSERT_EQ(fates[ion] != 0, expected) << "m/z " << 99.2 + 0.2 * i << ", ion " << ion;
                (expected ? lost : passed) += 1;
            }
        }
    }
    EXPECT_GT(passed, 1000);
    EXPECT_GT(lost, 1000);
}

// The interpolation's test skips its 15 points where a bound of the cubic
// keeps them inside: it must answer as the points themselves would, here
// over probes whose points come within a few parts in 1e6 of r0 on both
// sides.
TEST(Transmission, InterpolationBoundKeepsTheLossTestsAnswer) {
    namespace d = tx::detail;
    std::uint64_t state = 12345;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1p-53 * 2.0 - 1.0;
    };
    int reached = 0, skipped = 0;
    for (int n = 0; n < 200000; ++n) {
        const double span = d::kStep * (0.5 + 0.5 * std::fabs(uniform()));
        const d::Probe a{uniform(), 40.0 * uniform(), uniform(), 40.0 * uniform()};
        // Paths that run on across the span, and paths that turn back in
        // it, bulging beyond both ends.
        const d::Probe b = n % 2 == 0
            ? d::Probe{a.x + span * a.vx + 1e-3 * uniform(), a.vx + uniform(),
                       a.y + span * a.vy + 1e-3 * uniform(), a.vy + uniform()}
            : d::Probe{a.x + 1e-4 * uniform(), -a.vx + uniform(), a.y + 1e-4 * uniform(),
                       -a.vy + uniform()};
        double top = 0.0;
        for (int k = 1; k < 16; ++k) {
            const d::Hermite w(k / 16.0);
            const double x = w(a.x, a.vx, b.x, b.vx, span), y = w(a.y, a.vy, b.y, b.vy, span);
            top = std::max(top, x * x + y * y);
        }
        // r0 just above or below the interpolation's largest point, or
        // anywhere up to twice it.
        const double r0_2 = n % 3 == 0 ? top * (1.0 + 4e-6 * uniform())
                                       : top * (1.0 + std::fabs(uniform()));
        const bool expected = interpolation_reaches(a, b, span, r0_2);
        ASSERT_EQ(d::hermite_reaches(a, b, span, r0_2), expected) << "probe " << n;
        reached += expected ? 1 : 0;
        const double hx = std::max(std::fabs(a.x), std::fabs(b.x)) +
                          4.0 / 27.0 * span * (std::fabs(a.vx) + std::fabs(b.vx));
        const double hy = std::max(std::fabs(a.y), std::fabs(b.y)) +
                          4.0 / 27.0 * span * (std::fabs(a.vy) + std::fabs(b.vy));
        skipped += (hx * hx + hy * hy) * (1.0 + 1e-12) < r0_2 ? 1 : 0;
    }
    // Both answers occur, and the bound does skip probes.
    EXPECT_GT(reached, 10000);
    EXPECT_GT(skipped, 10000);
}

TEST(RealFilter, HyperbolicMultipolesKeepEveryIonsFate) {
    tx::Filter rods = kFilter;
    rods.multipole_a = {0.0, 0.0, 1.0};
    for (const double mz : {99.6, 99.9, 100.0, 100.3}) {
        const std::vector<unsigned char> matrices = tx::ion_fates(
            mz * kAmu, kVoltages, rods, kSource, 1000, 4, tx::Path::transfer_matrix);
        const std::vector<unsigned char> integrated =
            tx::ion_fates(mz * kAmu, kVoltages, rods, kSource, 1000, 4, tx::Path::integrated);
        EXPECT_EQ(matrices, integrated) << mz;
    }
}

// A real filter's peak is the same bits on any number of threads.
TEST(RealFilter, SameBitsOnAnyNumberOfThreads) {
    tx::Filter rods = kFilter;
    rods.multipole_a = {0.0, 0.0, 1.0018, 0.0, 0.0, 0.0, 1e-3, 0.0, 0.0, 0.0, -2.4e-3};
    rods.entrance_fringe = true;
    rods.prefilter_length_m = 0.01;
    std::vector<double> mass;
    for (int i = 0; i < 6; ++i) {
        mass.push_back((99.7 + i * 0.1) * kAmu);
    }
    std::vector<double> one(mass.size()), two(mass.size());
    tx::profile(mass.data(), mass.size(), kVoltages, rods, kSource, 50, 2,
                rodvolt::ParallelOptions::on(1), one.data());
    tx::profile(mass.data(), mass.size(), kVoltages, rods, kSource, 50, 2,
                rodvolt::ParallelOptions::on(2), two.data());
    for (std::size_t i = 0; i < mass.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one[i]), std::bit_cast<std::uint64_t>(two[i])) << i;
    }
}

// A scan's steps flown with the ions drawn once give, at every step, what
// a profile at that step's voltages gives, group by group, on any number
// of threads: the draws kept from the first step must be every step's.
struct StepsCase {
    const char* name;
    double energy_spread_ev;
    tx::IonSampling sampling;
    bool round_rods;
    std::size_t ions;
};

class StepProfile : public ::testing::TestWithParam<StepsCase> {};

TEST_P(StepProfile, EveryStepIsItsOwnProfile) {
    const StepsCase& c = GetParam();
    tx::Filter filter = kFilter;
    if (c.round_rods) {
        filter.multipole_a = {0.0, 0.0, 1.0018, 0.0, 0.0, 0.0, 1e-3, 0.0, 0.0, 0.0, -2.4e-3};
    }
    tx::IonSource s = kSource;
    s.energy_spread_ev = c.energy_spread_ev;
    s.sampling = c.sampling;
    // RF and DC on the scan line through m/z 100 at R = 100, from below
    // the peak to above it.
    std::vector<tx::OperatingVoltages> steps;
    const int n = c.round_rods ? 6 : 25;
    for (int k = 0; k < n; ++k) {
        const double scale = 0.993 + 0.014 * k / (n - 1.0);
        steps.push_back({kVoltages.rf_voltage_v * scale, kVoltages.dc_voltage_v * scale});
    }
    const double mass = 100.0 * kAmu;
    const std::size_t groups = 8;
    for (const unsigned threads : {1U, 3U}) {
        std::vector<double> t(steps.size()), gt(steps.size() * groups);
        std::vector<std::size_t> gp(steps.size() * groups);
        ASSERT_TRUE(tx::step_profile(mass, steps.data(), steps.size(), filter, s, c.ions, 9,
                                     rodvolt::ParallelOptions::on(threads), t.data(), groups,
                                     gt.data(), gp.data()));
        int passing = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            double one = 0.0, g[groups];
            std::size_t p[groups];
            tx::profile(&mass, 1, steps[i], filter, s, c.ions, 9, rodvolt::ParallelOptions::on(1),
                        &one, groups, g, p);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(t[i]), std::bit_cast<std::uint64_t>(one))
                << c.name << " step " << i << " on " << threads;
            for (std::size_t k = 0; k < groups; ++k) {
                EXPECT_EQ(gp[i * groups + k], p[k]) << c.name << " step " << i << " group " << k;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(gt[i * groups + k]),
                          std::bit_cast<std::uint64_t>(g[k]));
            }
            passing += t[i] > 0.0 && t[i] < 1.0 ? 1 : 0;
        }
        // The steps cross the peak's edges, where the fates depend on each
        // ion's draw.
        EXPECT_GE(passing, 2) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transmission, StepProfile,
    ::testing::Values(StepsCase{"plain", 0.0, tx::IonSampling::random, false, 3000},
                      StepsCase{"energy_spread", 1.2, tx::IonSampling::random, false, 3000},
                      StepsCase{"quasi_random", 0.0, tx::IonSampling::rqmc, false, 3000},
                      StepsCase{"round_rods", 0.0, tx::IonSampling::random, true, 40}),
    [](const ::testing::TestParamInfo<StepsCase>& c) { return std::string(c.param.name); });

// Ions flown side by side (fly_all) keep each ion's own flight: the same
// fate and loss time, to the bit, as flown one at a time with fly(),
// whatever their partners do. The cases put lanes in every state at once:
// ions lost at entry (a beam wider than r0), early, late or never; in a
// fringe or before the DC while others are in the body; four-fold rods (the
// lanes' own series) and an assembled set (the force lane by lane);
// hyperbolic rods, whose body steps do not move.
struct LaneCase {
    const char* name;
    tx::Filter filter;
    double beam_m;  // a Gaussian beam's sd where negative
    friend void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }
};

tx::Filter real_filter(std::vector<double> a, std::vector<double> b, bool fringe, bool exit,
                       double prefilter_m) {
    tx::Filter f = kFilter;
    f.multipole_a = std::move(a);
    f.multipole_b = std::move(b);
    f.entrance_fringe = fringe;
    f.exit_fringe = exit;
    f.prefilter_length_m = prefilter_m;
    return f;
}

const std::vector<double> kFourFold = {0.0, 0.0, 1.0018, 0.0, 0.0, 0.0, 1e-3,
                                       0.0, 0.0, 0.0, -2.4e-3, 0.0, 0.0, 0.0, -3e-4};

// Whether this processor has AVX2 (on 64-bit x86, where the simulator has
// a kernel for it), asked apart from the simulator.
bool has_avx2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

class Lanes : public testing::TestWithParam<LaneCase> {};

TEST_P(Lanes, FlySideBySideAsAlone) {
    namespace d = tx::detail;
    const LaneCase& c = GetParam();
    tx::IonSource s = source(5.0, std::fabs(c.beam_m), 0.02);
    s.profile = c.beam_m < 0.0 ? tx::BeamProfile::gaussian : tx::BeamProfile::uniform;
    std::size_t lost_count = 0, moved = 0, at_entry = 0;
    for (const double mz : {99.9, 100.15, 100.4}) {
        d::RealPoint point;
        point.prepare(mz * kAmu, kVoltages, c.filter);
        constexpr std::size_t kIons = 203;  // not a multiple of the lanes
        std::vector<d::Entry> entries;
        for (std::size_t i = 0; i < kIons; ++i) {
            entries.push_back(d::entry(7, i, mz * kAmu, c.filter, s));
        }
        // Both ways of computing the lanes' steps: in AVX2's registers where
        // the processor has them (the way fly_all takes there), and the
        // portable code.
        for (const bool portable : {false, true}) {
            point.keep_to_portable_lanes(portable);
            ASSERT_EQ(point.wide_lanes(), !portable && has_avx2());
            bool lost[kIons];
            double loss_xi[kIons];
            std::vector<double> last_c(4 * kIons, -1.0);
            point.fly_all(entries.data(), kIons, nullptr, lost, loss_xi, last_c.data());
            for (std::size_t i = 0; i < kIons; ++i) {
                double alone_xi = 0.0;
                double alone_c[4] = {-1.0, -1.0, -1.0, -1.0};
                const bool alone = point.fly(entries[i], nullptr, &alone_xi, nullptr, alone_c);
                ASSERT_EQ(lost[i], alone) << mz << " ion " << i << " portable " << portable;
                for (int m = 0; m < 4; ++m) {
                    // Where the flight ended: the state's bits, not only the
                    // stored step that the loss falls in.
                    ASSERT_EQ(
                        std::bit_cast<std::uint64_t>(last_c[4 * i + static_cast<std::size_t>(m)]),
                        std::bit_cast<std::uint64_t>(alone_c[m]))
                        << mz << " ion " << i << " portable " << portable;
                }
                if (alone) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(loss_xi[i]),
                              std::bit_cast<std::uint64_t>(alone_xi))
                        << mz << " ion " << i << " portable " << portable;
                }
                if (alone && portable) {
                    ++lost_count;
                    moved += alone_xi > 0.0 ? 1U : 0U;
                    at_entry += alone_xi == 0.0 ? 1U : 0U;
                }
            }
        }
    }
    // The fixture flies both fates, and ions lost in flight.
    EXPECT_GT(lost_count, 20U);
    EXPECT_LT(lost_count, 3 * 203U - 20U);
    EXPECT_GT(moved, 10U);
    if (c.beam_m < 0.0) {
        EXPECT_GT(at_entry, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealFilter, Lanes,
    testing::Values(
        LaneCase{"four_fold_entrance_fringe", real_filter(kFourFold, {}, true, false, 0.0), 0.001},
        LaneCase{"four_fold_prefilter_both_fringes", real_filter(kFourFold, {}, true, true, 0.01),
                 0.001},
        LaneCase{"four_fold_no_fringe_gaussian_beam_past_r0", real_filter(kFourFold, {}, false, false, 0.0),
                 -0.0016},
        LaneCase{"assembled_set",
                 real_filter({0.0, 2e-4, 1.0018, 0.0, 0.0, 0.0, 1e-3}, {0.0, 0.0, 0.0, 1e-4}, true,
                             false, 0.0),
                 0.001},
        LaneCase{"hyperbolic_with_fringe", real_filter({}, {}, true, false, 0.0), 0.001}),
    [](const testing::TestParamInfo<LaneCase>& p) { return std::string(p.param.name); });

// Each ion's draws are its own: no input of the generator (a bijection, so
// no number either) serves two ions, for any kind of source. With an
// energy spread the rejection may take many tries; seed 226 makes ion 4410
// of the first 6000 need three, the case where the tries once ran into the
// next ion's Gaussian beam, and the fixture checks that some ion still
// needs that many.
struct DrawCase {
    const char* name;
    tx::IonSource source;
    friend void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }
};

tx::IonSource with(tx::IonSource s, tx::BeamProfile profile, double spread_ev, double divergence,
                   double temperature_ev) {
    s.profile = profile;
    s.energy_spread_ev = spread_ev;
    s.divergence_rad = divergence;
    s.transverse_temperature_ev = temperature_ev;
    if (divergence > 0.0 || temperature_ev > 0.0) {
        s.transverse_energy_ev = 0.0;
    }
    return s;
}

class IonDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(IonDraws, NoTwoIonsShareADraw) {
    const tx::IonSource& s = GetParam().source;
    constexpr std::uint64_t kSeed = 226, kIons = 6000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> draws;  // (input, ion)
    std::size_t fewest = SIZE_MAX, most = 0;
    std::vector<std::uint64_t> log;
    for (std::uint64_t ion = 0; ion < kIons; ++ion) {
        log.clear();
        tx::detail::entry(kSeed, ion, 100.0 * kAmu, kFilter, s, &log);
        fewest = std::min(fewest, log.size());
        most = std::max(most, log.size());
        // x and y of a Gaussian pair are one pair's two branches.
        std::sort(log.begin(), log.end());
        log.erase(std::unique(log.begin(), log.end()), log.end());
        for (const std::uint64_t z : log) {
            draws.emplace_back(z, ion);
        }
    }
    std::sort(draws.begin(), draws.end());
    const auto shared = std::adjacent_find(
        draws.begin(), draws.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
    EXPECT_EQ(shared, draws.end()) << "ions " << shared->second << " and " << (shared + 1)->second
                                   << " share a draw";
    if (s.energy_spread_ev > 0.0) {
        // Two tries more than the fewest: some ion was rejected twice.
        EXPECT_GE(most, fewest + 4) << "no ion of the fixture needs three tries";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, IonDraws,
    ::testing::Values(
        DrawCase{"uniform", kSource},
        DrawCase{"gaussian_spread", with(kSource, tx::BeamProfile::gaussian, 0.5, 0.0, 0.0)},
        DrawCase{"uniform_spread", with(kSource, tx::BeamProfile::uniform, 0.5, 0.0, 0.0)},
        DrawCase{"divergent_spread", with(kSource, tx::BeamProfile::gaussian, 0.5, 0.01, 0.0)},
        DrawCase{"warm_spread", with(kSource, tx::BeamProfile::gaussian, 0.5, 0.0, 0.1)}),
    [](const ::testing::TestParamInfo<DrawCase>& p) { return p.param.name; });

}  // namespace
