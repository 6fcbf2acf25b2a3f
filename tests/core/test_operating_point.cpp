// Forward (voltages -> m/z) and inverse (m/z -> voltages) solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operating_point.hpp"
#include "stability_model.hpp"

namespace {

using rodvolt::MassSolution;
using rodvolt::solve_mass_resolution;
using rodvolt::solve_voltages;
using rodvolt::VoltageSolution;

// Checks the forward and the inverse solver against stored numbers, against scaling laws and
// finally against each other. The forward solver turns the voltages into a slope, 2 * DC / RF, and
// reads mass and resolution off the window at that slope; the inverse one searches for the slope
// that gives mass / delta and scales the voltages from the window's centre. Most tests share one
// geometry, kR0 in metres and kFreq in hertz. Results with no window are expected to come back
// marked invalid with zeroed fields, not as exceptions.
constexpr double kAmu = rodvolt::kAtomicMassUnit;
constexpr double kR0 = 0.004;
constexpr double kFreq = 1.0e6;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- forward

TEST(SolveMassResolution, ExactAtTypicalVoltages) {
    struct Case {
        double dc;
        double slope, q_center, a_center, resolution, mass_kg;
    };
    // The slope follows from the voltages: 150 V on 1000 V gives 300 / 1000 = 0.3. NaN in the
    // centre columns means that the row does not check them.
    const Case cases[] = {
        {150.0, 0.3, 0.6740731928447434, 0.20222195785342303, 6.801441908553524,
         7.525816311759117e-25},
        {100.0, 0.2, std::nan(""), std::nan(""), 1.601067456605814, 8.569412228564709e-25},
        {167.8, 0.3356, std::nan(""), std::nan(""), 1640.4889703888812, 7.184361851838475e-25},
    };
    for (const Case& c : cases) {
        const MassSolution s = solve_mass_resolution(c.dc, 1000.0, kR0, kFreq);
        EXPECT_TRUE(s.valid) << "dc = " << c.dc;
        EXPECT_EQ(s.slope, c.slope);
        EXPECT_EQ(s.resolution, c.resolution);
        EXPECT_EQ(s.mass_kg, c.mass_kg);
        // Needs isnan, because NaN compares unequal even to itself.
        if (!std::isnan(c.q_center)) {
            EXPECT_EQ(s.q_center, c.q_center);
            EXPECT_EQ(s.a_center, c.a_center);
        }
        EXPECT_EQ(s.dc_voltage_v, c.dc);
        EXPECT_EQ(s.rf_voltage_v, 1000.0);
    }
}

TEST(SolveMassResolution, RatiosWithoutAWindowKeepSlopeAndVoltages) {
    struct Case {
        double dc, rf, slope;
    };
    const Case cases[] = {
        {168.0, 1000.0, 0.336},  // just above the apex slope
        {200.0, 1000.0, 0.4},
        {0.0, 1000.0, 0.0},
        {5e-324, 1000.0, 0.0},  // (dc + dc) / rf underflows
        {1.7e308, 1.0, kInf},   // dc + dc overflows
    };
    for (const Case& c : cases) {
        const MassSolution s = solve_mass_resolution(c.dc, c.rf, kR0, kFreq);
        // The ratio and the voltages must survive so that a caller can see what was refused; the
        // rest must be plain zeros.
        EXPECT_FALSE(s.valid) << "dc = " << c.dc;
        EXPECT_EQ(s.slope, c.slope);
        EXPECT_EQ(s.dc_voltage_v, c.dc);
        EXPECT_EQ(s.rf_voltage_v, c.rf);
        EXPECT_EQ(s.mass_kg, 0.0);
        EXPECT_EQ(s.resolution, 0.0);
        EXPECT_EQ(s.q_center, 0.0);
        EXPECT_EQ(s.a_center, 0.0);
    }
}

TEST(SolveMassResolution, ScalesExactlyWithVoltagesRadiusAndFrequency) {
    const MassSolution base = solve_mass_resolution(150.0, 1000.0, kR0, kFreq);
    const MassSolution volts = solve_mass_resolution(300.0, 2000.0, kR0, kFreq);
    const MassSolution radius = solve_mass_resolution(150.0, 1000.0, 2 * kR0, kFreq);
    const MassSolution freq = solve_mass_resolution(150.0, 1000.0, kR0, 2 * kFreq);
    // Mass goes as RF / (r0 * f)^2. Doubling an input only changes its exponent, so the factors 2
    // and 1/4 come out without rounding and exact comparison is right.
    EXPECT_EQ(volts.mass_kg, 2 * base.mass_kg);
    EXPECT_EQ(radius.mass_kg, base.mass_kg / 4);
    EXPECT_EQ(freq.mass_kg, base.mass_kg / 4);
    for (const MassSolution& s : {volts, radius, freq}) {
        // Doubling both voltages keeps their ratio, and radius and frequency do not enter the
        // slope, so the window is the same to the last bit.
        EXPECT_EQ(s.resolution, base.resolution);
    }
}

TEST(SolveMassResolution, TinyRatioGivesTheWideWindowNotTheApex) {
    // DC/RF = 1e-10: the scan line crosses under kQFloor. The mass must agree
    // with a slightly larger ratio, not drop by 44 %.
    const MassSolution tiny = solve_mass_resolution(1e-7, 1000.0, kR0, kFreq);
    // The slopes are 2e-10 and 2e-9: the first opens its window at kQFloor, the second still finds
    // its left edge by searching.
    const MassSolution small = solve_mass_resolution(1e-6, 1000.0, kR0, kFreq);
    EXPECT_TRUE(tiny.valid);
    // The window runs from nearly 0 to about 0.909, so its centre over its width is 0.4545 / 0.909
    // = 0.5.
    EXPECT_NEAR(tiny.resolution, 0.5, 1e-5);
    // Mass is inversely proportional to q_center. With the left edge wrongly at the apex the
    // centre would be about 0.808 instead of 0.4545, and the mass would fall to 56 %.
    EXPECT_NEAR(tiny.mass_kg / small.mass_kg, 1.0, 1e-4);
    EXPECT_NEAR(small.mass_kg / kAmu, 672.0899775283106, 1e-9);
}

// ---------------------------------------------------------------- inverse

TEST(SolveVoltages, Table) {
    struct Case {
        double target_amu, resolution, r0_m, freq_hz;
        double slope, q_center, a_center, rf_v, dc_v;
    };
    // Nine significant digits, compared relatively.
    const Case cases[] = {
        {100, 100, 0.004, 1.0e6, 0.333235259, 0.703930384, 0.234574424, 230.41892, 38.391854},
        {100, 1000, 0.004, 1.0e6, 0.335501450, 0.706019183, 0.236870459, 231.10265, 38.767637},
        {28, 500, 0.003, 2.0e6, 0.335249124, 0.705786262, 0.236614226, 145.54664, 24.397191},
        {1000, 10, 0.0095, 1.2e6, 0.311145154, 0.683927460, 0.212800715, 18183.948, 2828.9237},
        {100, 1, 0.004, 1.0e6, 0.1348707535, 0.5438071560, 0.07334368089, 178.0054690,
         12.00386586},
        {100, 1e10, 0.004, 1.0e6, 0.335754568, 0.706252000, 0.237127335, 231.17886, 38.809679},
    };
    // The last argument is a relative tolerance, not a number of digits.
    const auto near = [](double actual, double expected, double digits) {
        return std::fabs(actual - expected) <= std::fabs(expected) * digits;
    };
    for (const Case& c : cases) {
        const double mass = c.target_amu * kAmu;
        const VoltageSolution v = solve_voltages(mass, mass / c.resolution, c.r0_m, c.freq_hz);
        SCOPED_TRACE(testing::Message() << c.target_amu << " amu, R = " << c.resolution);
        EXPECT_TRUE(v.valid);
        // The solver receives a mass difference, not the resolution, so the request goes through
        // two rounded divisions. Repeating them gives the exact value to expect.
        EXPECT_EQ(v.resolution, mass / (mass / c.resolution));
        EXPECT_PRED3(near, v.slope, c.slope, 5e-9);
        EXPECT_PRED3(near, v.q_center, c.q_center, 5e-9);
        EXPECT_PRED3(near, v.a_center, c.a_center, 5e-9);
        // The voltages are listed with as few as eight digits, which can be off by 5e-8 relative;
        // nine digits, as for the slope, by 5e-9.
        EXPECT_PRED3(near, v.rf_voltage_v, c.rf_v, 5e-8);
        EXPECT_PRED3(near, v.dc_voltage_v, c.dc_v, 5e-8);
        // The inverse of slope = 2 * DC / RF. In the first row 38.391854 / 230.41892 = 0.16661763,
        // half of 0.333235259.
        EXPECT_NEAR(v.dc_voltage_v / v.rf_voltage_v, v.slope / 2, 1e-15);
    }
    const double mass28 = 28 * kAmu;
    // Pins a case where the two divisions do not give back the round number.
    EXPECT_EQ(solve_voltages(mass28, mass28 / 500, 0.003, 2.0e6).resolution, 500.00000000000006);
}

TEST(SolveVoltages, UnreachableResolutionKeepsOnlyTheRequest) {
    const double mass = 100 * kAmu;
    // A resolution of 0 makes the mass difference infinite, and mass / infinity gives 0 again;
    // minus infinity passes through -0.0 and also comes back unchanged.
    for (double resolution : {0.5, 0.5000029646203545, 0.0, -2.0, -kInf}) {
        const VoltageSolution v = solve_voltages(mass, mass / resolution, kR0, kFreq);
        SCOPED_TRACE(testing::Message() << "R = " << resolution);
        EXPECT_FALSE(v.valid);
        EXPECT_EQ(v.resolution, mass / (mass / resolution));
        for (double field : {v.slope, v.q_center, v.a_center, v.dc_voltage_v, v.rf_voltage_v}) {
            EXPECT_EQ(field, 0.0);
        }
    }
}

TEST(SolveVoltages, AboveTheReachableRangeGivesTheBracketTop) {
    const double mass = 100 * kAmu;
    const VoltageSolution top = solve_voltages(mass, mass / 1e10, kR0, kFreq);
    // A mass difference of zero asks for infinite resolution. The slope search then ends where it
    // does for 1e10, which is already beyond reach, so the voltages must be identical.
    const VoltageSolution infinite = solve_voltages(mass, 0.0, kR0, kFreq);
    EXPECT_TRUE(infinite.valid);
    EXPECT_EQ(infinite.resolution, kInf);
    EXPECT_EQ(infinite.rf_voltage_v, top.rf_voltage_v);
    EXPECT_EQ(infinite.dc_voltage_v, top.dc_voltage_v);
    EXPECT_NEAR(top.slope, 0.335754567762078, 1e-15);

    // 0 / 0: the search runs on NaN and lands at the same slope; no mass, no volts.
    const VoltageSolution nan = solve_voltages(0.0, 0.0, kR0, kFreq);
    EXPECT_TRUE(nan.valid);
    EXPECT_EQ(nan.slope, top.slope);
    // The voltages are proportional to the mass, so a mass of 0 gives 0 V although the slope is
    // valid.
    EXPECT_EQ(nan.rf_voltage_v, 0.0);
    EXPECT_EQ(nan.dc_voltage_v, 0.0);
}

TEST(SolveVoltages, OverflowIsNotRangeChecked) {
    const double mass = 1e300;
    // (r0 * f)^2 is 1e40 here, and times a mass of 1e300 it passes the largest double, about
    // 1.8e308. The resolution of 100 is ordinary, so the slope search succeeds and only the
    // voltages overflow.
    const VoltageSolution v = solve_voltages(mass, mass / 100, 1e10, 1e10);
    EXPECT_TRUE(v.valid);
    EXPECT_EQ(v.rf_voltage_v, kInf);
    EXPECT_EQ(v.dc_voltage_v, kInf);
}

TEST(SolveVoltages, ScalesWithMassAndTheSquareOfRadiusTimesFrequency) {
    const double mass = 100 * kAmu;
    const VoltageSolution base = solve_voltages(mass, mass / 100, kR0, kFreq);
    // Doubling the mass and the mass difference leaves their quotient the same to the last bit,
    // hence the same slope and exactly doubled voltages.
    const VoltageSolution heavy = solve_voltages(2 * mass, 2 * mass / 100, kR0, kFreq);
    EXPECT_EQ(heavy.rf_voltage_v, 2 * base.rf_voltage_v);
    EXPECT_EQ(heavy.dc_voltage_v, 2 * base.dc_voltage_v);
    for (const VoltageSolution& v : {solve_voltages(mass, mass / 100, 2 * kR0, kFreq),
                                     solve_voltages(mass, mass / 100, kR0, 2 * kFreq)}) {
        // Four times the base values: 4 * 230.41892 = 921.67568 and 4 * 38.391854 = 153.567416.
        EXPECT_NEAR(v.rf_voltage_v, 921.67568, 1e-5);
        EXPECT_NEAR(v.dc_voltage_v, 153.56742, 1e-5);
        EXPECT_NEAR(v.rf_voltage_v / base.rf_voltage_v, 4.0, 1e-15);
    }
}

TEST(SolveVoltages, RoundTripThroughTheForwardSolver) {
    const double mass = 100 * kAmu;
    struct Case {
        double resolution, window_resolution, tolerance;
    };
    // The window at the found slope only approximates the request: 100 comes back a hair low, and
    // 1e10 comes back as 1.484e9, the most the search can reach. The tolerance is absolute, hence
    // 1e6 for the second row.
    const Case cases[] = {{100, 99.9999999859, 1e-10}, {1e10, 1.484e9, 1e6}};
    for (const Case& c : cases) {
        const VoltageSolution v = solve_voltages(mass, mass / c.resolution, kR0, kFreq);
        const MassSolution s = solve_mass_resolution(v.dc_voltage_v, v.rf_voltage_v, kR0, kFreq);
        EXPECT_TRUE(s.valid);
        // The mass returns almost exactly even when the resolution was capped, because both
        // solvers use the window centre of practically the same slope. The limit of 4e-16 leaves
        // room for a rounding step or so.
        EXPECT_NEAR(s.mass_kg / mass, 1.0, 4e-16) << "R = " << c.resolution;
        EXPECT_NEAR(s.resolution, c.window_resolution, c.tolerance);
    }
}

}  // namespace
