// Closed forms the library must reproduce, and the shape of its zones.
// The independent references (mpmath, DOP853) are in
// tests/python/test_stability.py.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <tuple>

#include "monodromy.hpp"
#include "zones.hpp"

namespace rs = rodvolt::stability;

namespace rodvolt::stability {
// Test names show the waveform, not its bytes.
void PrintTo(const Waveform& w, std::ostream* os) {
    if (w.shape == Shape::sine) {
        *os << "sine";
    } else {
        *os << "rectangular(" << w.t1 << ", " << w.t2 << ", " << w.t3 << ")";
    }
}
}  // namespace rodvolt::stability

namespace {

// Without a drive (q = 0) and under a constant w (a rectangular wave all +1
// or all -1) the motion is free: x'' + k x = 0 with k = a - 2q w, so
// beta_x = sqrt(k) in every band, and the y axis sees -k. The cases cross
// bands 0 to 5 and both branches of the sign test that places beta in them.
// Shape 3, a three-segment wave at q = 0, counts the zeros segment by
// segment; its fast motions (beta up to 1e150) pass any integer's range.
class FreeMotion : public ::testing::TestWithParam<std::tuple<double, double, int>> {};

TEST_P(FreeMotion, ExponentIsTheSquareRootOfTheConstantCoefficient) {
    const auto [a, q, shape] = GetParam();
    const rs::Waveform w = shape == 0   ? rs::sine()
                           : shape == 1 ? rs::rectangular(1.0, 0.0, 0.0)
                           : shape == 2 ? rs::rectangular(0.0, 0.0, 1.0)
                                        : rs::rectangular(0.3, 0.3, 0.4);
    const double drive = shape == 1 ? 1.0 : (shape == 2 ? -1.0 : 0.0);
    const double k = a - 2.0 * q * drive;
    const rs::Beta b = rs::beta(a, q, w);
    if (k > 0.0) {
        EXPECT_NEAR(b.x, std::sqrt(k), 1e-12 * (1.0 + std::sqrt(k)));
        EXPECT_TRUE(std::isnan(b.y));
    } else {
        EXPECT_TRUE(std::isnan(b.x));
        EXPECT_NEAR(b.y, std::sqrt(-k), 1e-12 * (1.0 + std::sqrt(-k)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, FreeMotion,
    ::testing::Values(std::tuple{0.09, 0.0, 0}, std::tuple{0.81, 0.0, 0}, std::tuple{1.44, 0.0, 0},
                      std::tuple{3.61, 0.0, 0}, std::tuple{6.76, 0.0, 0},
                      std::tuple{20.25, 0.0, 0}, std::tuple{-2.25, 0.0, 0},
                      std::tuple{3.0, 0.4, 1}, std::tuple{3.0, -4.0, 1},
                      std::tuple{0.5, 0.1, 2}, std::tuple{-9.0, 1.2, 2}, std::tuple{-30.0, 1.0, 1},
                      std::tuple{20.25, 0.0, 3}, std::tuple{1e20, 0.0, 3},
                      std::tuple{-1e20, 0.0, 3}, std::tuple{1e300, 0.0, 3},
                      std::tuple{1e20, 0.0, 1}));

// The y equation is the x equation at (-a, -q); for the sine and for a wave
// with t1 = t3, -q is the same drive shifted or reversed in time, so
// the y trace at (a, q) is the x trace at (-a, q). An asymmetric wave
// breaks it.
TEST(Exponents, YAxisMirrorsXForSymmetricDrives) {
    for (const auto& [a, q] : {std::pair{0.1, 0.5}, std::pair{0.0, 7.55}, std::pair{-0.2, 0.6},
                               std::pair{3.0, 3.2}}) {
        for (const rs::Waveform& w : {rs::sine(), rs::rectangular(0.3, 0.4, 0.3)}) {
            EXPECT_NEAR(rs::half_trace_y(a, q, w), rs::half_trace_x(-a, q, w), 1e-10) << a << " " << q;
        }
        const rs::Waveform lopsided = rs::rectangular(0.5, 0.2, 0.3);
        EXPECT_GT(std::fabs(rs::half_trace_y(a, q, lopsided) - rs::half_trace_x(-a, q, lopsided)),
                  1e-3);
    }
}

// The exponent grows with a at fixed q through every band, whatever the
// drive: along a line of a the stable stretches give beta rising without a
// step back, band after band. A band placed wrongly breaks the rise.
TEST(Exponents, RiseWithAThroughTheBands) {
    for (const rs::Waveform& w : {rs::sine(), rs::rectangular(0.3, 0.3, 0.4)}) {
        for (const double q : {0.5, 3.0, 7.55}) {
            double last = -1.0;
            int bands_seen = 0;
            for (int i = 0; i <= 6000; ++i) {
                const double a = -10.0 + 0.01 * i;
                const double b = rs::beta(a, q, w).x;
                if (std::isnan(b)) {
                    continue;
                }
                ASSERT_GE(b, last - 1e-9) << "q " << q << " a " << a;
                if (std::floor(b) > std::floor(last)) {
                    ++bands_seen;
                }
                last = b;
            }
            EXPECT_GE(bands_seen, 7) << "q " << q;
        }
    }
}

TEST(Exponents, InvalidInputsGiveNaN) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    EXPECT_TRUE(std::isnan(rs::beta(nan, 0.5, rs::sine()).x));
    EXPECT_TRUE(std::isnan(rs::beta(0.1, inf, rs::sine()).y));
    EXPECT_TRUE(std::isnan(rs::beta(0.1, 1e9, rs::sine()).x));  // too fast to integrate
    EXPECT_TRUE(std::isnan(rs::beta(0.1, 0.5, rs::rectangular(0.5, 0.5, 0.5)).x));
    EXPECT_TRUE(std::isnan(rs::beta(0.1, 0.5, rs::rectangular(-0.1, 0.6, 0.5)).x));
    EXPECT_TRUE(std::isnan(rs::beta(0.1, 0.5, rs::rectangular(nan, 0.5, 0.5)).x));
}

// Each zone: its tips sit on both of their boundaries, and a point inside
// (the centre of its widest window) has exponents in the zone's bands.
class Zones : public ::testing::TestWithParam<std::tuple<int, rs::Waveform>> {};

TEST_P(Zones, TipsLieOnTheirBoundariesAndTheInsideIsInTheBands) {
    const auto [number, w] = GetParam();
    const rs::Zone z = rs::zone(number, w);
    ASSERT_TRUE(z.valid);
    for (int i = 0; i < 4; ++i) {
        const rs::Point& p = z.tips[static_cast<std::size_t>(i)];
        for (const rs::Boundary& b : {z.boundaries[static_cast<std::size_t>(i)],
                                      z.boundaries[static_cast<std::size_t>((i + 3) % 4)]}) {
            const double trace = b.axis == rs::Axis::x ? rs::half_trace_x(p.a, p.q, w)
                                                       : rs::half_trace_y(p.a, p.q, w);
            EXPECT_NEAR(trace, b.edge % 2 == 0 ? 1.0 : -1.0, 1e-11) << "tip " << i;
        }
    }
    const double slope = (z.start_slope + z.tips[1].a / z.tips[1].q) * 0.5;
    const rodvolt::StabilityWindow win = rs::stability_window(z, slope);
    ASSERT_TRUE(win.valid);
    const rs::Beta inside = rs::beta(win.a_center, win.q_center, w);
    EXPECT_EQ(static_cast<int>(std::floor(inside.x)), z.band_x);
    EXPECT_EQ(static_cast<int>(std::floor(inside.y)), z.band_y);
    // Just outside either edge of the window the motion is unstable.
    for (const double q : {win.q_low * (1.0 - 1e-9), win.q_high * (1.0 + 1e-9)}) {
        const rs::Beta out = rs::beta(slope * q, q, w);
        EXPECT_TRUE(std::isnan(out.x) || std::isnan(out.y)) << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Offered, Zones,
                         ::testing::Values(std::tuple{1, rs::sine()}, std::tuple{2, rs::sine()},
                                           std::tuple{3, rs::sine()},
                                           std::tuple{1, rs::rectangular(0.5, 0.0, 0.5)},
                                           std::tuple{1, rs::rectangular(0.4, 0.2, 0.4)},
                                           std::tuple{1, rs::rectangular(0.6, 0.0, 0.4)},
                                           std::tuple{1, rs::rectangular(0.3, 0.3, 0.4)}));

TEST(Zones, NotOffered) {
    EXPECT_FALSE(rs::zone(2, rs::rectangular(0.5, 0.0, 0.5)).valid);
    EXPECT_FALSE(rs::zone(4, rs::sine()).valid);
    EXPECT_FALSE(rs::zone(0, rs::sine()).valid);
    EXPECT_FALSE(rs::zone(1, rs::rectangular(0.5, 0.6, 0.0)).valid);
}

// The slope search returns a window of the asked resolution, on the branch
// that ends in the operating tip, and refuses resolutions out of range. A
// wave with more of its period at -1 than at +1 has its operating tip below
// a = 0: its slopes are negative, and they are slopes all the same.
TEST(Zones, SlopeForResolutionRoundTrips) {
    const std::tuple<int, rs::Waveform> zones[] = {
        {1, rs::sine()},
        {2, rs::sine()},
        {3, rs::sine()},
        {1, rs::rectangular(0.3, 0.1, 0.6)},
        {1, rs::rectangular(0.35, 0.0, 0.65)},
        {1, rs::rectangular(0.0, 0.5, 0.5)}};
    for (const auto& [number, waveform] : zones) {
        const rs::Zone z = rs::zone(number, waveform);
        ASSERT_TRUE(z.valid) << number;
        const bool below = waveform.t3 > waveform.t1;
        for (const double r : {z.floor_resolution * 1.01, 300.0, 1e4, 1e6}) {
            const double s = rs::slope_for_resolution(z, r);
            ASSERT_FALSE(std::isnan(s)) << number << " " << r;
            EXPECT_EQ(s < 0.0, below) << number << " " << r << " " << s;
            const rodvolt::StabilityWindow w = rs::stability_window(z, s);
            ASSERT_TRUE(w.valid);
            EXPECT_NEAR(w.resolution / r, 1.0, 1e-9) << number << " " << r;
            // The voltages at that resolution: DC of the slope's sign.
            const double mass_kg = 100.0 * rodvolt::kAtomicMassUnit;
            const rodvolt::VoltageSolution v =
                rs::solve_voltages(z, mass_kg, mass_kg / r, 4e-3, 1e6);
            ASSERT_TRUE(v.valid) << number << " " << r;
            EXPECT_EQ(v.dc_voltage_v < 0.0, below) << number << " " << r;
            const rs::FrequencySolution f =
                rs::solve_frequency(z, mass_kg, mass_kg / r, 4e-3, 1000.0);
            ASSERT_TRUE(f.valid) << number << " " << r;
        }
        EXPECT_TRUE(std::isnan(rs::slope_for_resolution(z, z.floor_resolution * 0.99)));
        EXPECT_TRUE(std::isnan(rs::slope_for_resolution(z, 2.0 * rs::kMaxZoneResolution)));
        EXPECT_TRUE(std::isnan(rs::slope_for_resolution(z, std::nan(""))));
    }
}

// A digital drive's frequency puts the mass at the window's centre: q from
// the frequency found, by the physics formula, is q_center.
TEST(Zones, FrequencyAtFixedAmplitude) {
    const rs::Zone z = rs::zone(1, rs::rectangular(0.5, 0.0, 0.5));
    const double mass = 100.0 * rodvolt::kAtomicMassUnit;
    const rs::FrequencySolution f = rs::solve_frequency(z, mass, mass / 500.0, 4e-3, 1000.0);
    ASSERT_TRUE(f.valid);
    const rodvolt::MathieuParameters p =
        rodvolt::mathieu_parameters(mass, 1000.0, f.dc_voltage_v, 4e-3, f.rf_frequency_hz);
    EXPECT_NEAR(p.q / f.q_center, 1.0, 1e-14);
    EXPECT_NEAR(p.a / f.a_center, 1.0, 1e-14);
}

}  // namespace
