// The exact stability region against 50-digit values from mpmath
// (tests/python/mathieu_reference.py, a separate implementation), and the
// exact solvers' contracts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "exact_model.hpp"
#include "mathieu.hpp"

namespace {

namespace exact = rodvolt::exact;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place of the reference, read from its digits.
double ulps_from(double value, const char* reference) {
    const double r = std::strtod(reference, nullptr);
    return std::fabs(value - r) / (std::nextafter(std::fabs(r), kInf) - std::fabs(r));
}

struct CharacteristicCase {
    double q;
    const char* a0;
    const char* b1;
};

// mpmath, 50 digits, shown to 22.
const CharacteristicCase kCharacteristic[] = {
    {0.001, "-4.999999453125126076186e-7", "0.9989998750156243486392"},
    {0.1, "-0.004994543800531441746303", "0.8987655569943625259661"},
    {0.25, "-0.03103939547561732443851", "0.7424288259866297433995"},
    {0.5, "-0.1217655449410826959442", "0.4706543549338391115705"},
    {0.706, "-0.2369965090781760619409", "0.2369894562200845049547"},
    {0.75, "-0.2658780338622578242247", "0.1860163214034394363986"},
    {0.9, "-0.3745639138808036885417", "0.009577911778105130555316"},
    {1.0, "-0.4551386041074135482326", "-0.1102488169920951699065"},
    {4.0, "-4.280518818302522853186", "-4.259182900560943388103"},
    {8.0, "-10.6067292355526479852", "-10.60536813879270607295"},
};

// Within 4 ulp, or 2e-16 absolute where the value is near zero and the
// continued fraction's leading terms cancel (b1 near its zero).
bool close_to(double value, const char* reference) {
    return ulps_from(value, reference) <= 4.0 ||
           std::fabs(value - std::strtod(reference, nullptr)) <= 2e-16;
}

TEST(CharacteristicValues, MatchFiftyDigits) {
    for (const auto& c : kCharacteristic) {
        EXPECT_PRED2(close_to, exact::mathieu_a0(c.q), c.a0) << "a0, q = " << c.q;
        EXPECT_PRED2(close_to, exact::mathieu_b1(c.q), c.b1) << "b1, q = " << c.q;
    }
}

TEST(CharacteristicValues, SymmetryExactValuesAndDomain) {
    EXPECT_EQ(exact::mathieu_a0(0.0), 0.0);
    EXPECT_EQ(exact::mathieu_b1(0.0), 1.0);
    EXPECT_EQ(exact::mathieu_a0(-0.3), exact::mathieu_a0(0.3));
    // b1(-q) = a1(q) = 1 + q - q^2/8 - q^3/64 - ... for small q.
    EXPECT_NEAR(exact::mathieu_b1(-0.001), 1.0 + 0.001 - 1.25e-7 - 1.5625e-11, 1e-14);
    for (double q : {8.0000000001, -9.0, kInf, -kInf, kNaN}) {
        EXPECT_TRUE(std::isnan(exact::mathieu_a0(q))) << q;
        EXPECT_TRUE(std::isnan(exact::mathieu_b1(q))) << q;
    }
}

TEST(Landmarks, AreTheNearestDoublesOfTheirFiftyDigitValues) {
    // The landmarks where the edges meet and where b1 vanishes, as the
    // characteristic values see them.
    EXPECT_EQ(exact::kApexQ, std::strtod("0.70599606971337089653043837618323112239501418914009", nullptr));
    EXPECT_EQ(exact::kApexA, std::strtod("0.23699399311247357654335747787988381690858899623458", nullptr));
    EXPECT_EQ(exact::kApexSlope, std::strtod("0.3356874114167396970407433888787169887164232620365", nullptr));
    EXPECT_EQ(exact::kApexDcRfRatio,
              std::strtod("0.16784370570836984852037169443935849435821163101825", nullptr));
    EXPECT_EQ(exact::kB1ZeroQ, std::strtod("0.9080463337345775938705825766995384638002891005116", nullptr));
    EXPECT_NEAR(-exact::mathieu_a0(exact::kApexQ), exact::kApexA, 3e-16);
    EXPECT_NEAR(exact::mathieu_b1(exact::kApexQ), exact::kApexA, 3e-16);
    EXPECT_NEAR(exact::mathieu_b1(exact::kB1ZeroQ), 0.0, 2e-16);
}

struct WindowCase {
    double slope;
    const char* q_low;
    const char* q_high;
};

const WindowCase kWindows[] = {
    {1e-6, "0.000002000000000000874909496", "0.9080455713416657756107"},
    {0.01, "0.02000087503428941438299", "0.9004817199090411809397"},
    {0.1, "0.2008784410541188661567", "0.8373718099295639038321"},
    {0.2, "0.4071113037495255517832", "0.7763848516096848624589"},
    {0.3, "0.6244856769735401144968", "0.7233007488288624502614"},
    {0.335, "0.7044025469271550987733", "0.7063219183391305898952"},
    {0.3356, "0.7057933833618635302426", "0.7060374887729719956951"},
};

TEST(ExactWindow, EdgesWithinFourUlpOfFiftyDigits) {
    for (const auto& c : kWindows) {
        const rodvolt::StabilityWindow w = exact::stability_window(c.slope);
        ASSERT_TRUE(w.valid) << c.slope;
        EXPECT_LE(ulps_from(w.q_low, c.q_low), 4.0) << "slope " << c.slope;
        EXPECT_LE(ulps_from(w.q_high, c.q_high), 4.0) << "slope " << c.slope;
        EXPECT_EQ(w.q_center, (w.q_high + w.q_low) * 0.5);
        EXPECT_EQ(w.resolution, w.q_center / w.width);
    }
}

TEST(ExactWindow, NoWindowOutsideTheOpenSlopeRange) {
    for (double slope : {0.0, -0.1, exact::kApexSlope, 0.4, kNaN, kInf}) {
        const rodvolt::StabilityWindow w = exact::stability_window(slope);
        EXPECT_FALSE(w.valid) << slope;
        EXPECT_EQ(w.q_low, 0.0);
        EXPECT_EQ(w.resolution, 0.0);
    }
    // A hair below the apex the edges still part, and the resolution is huge.
    const rodvolt::StabilityWindow w = exact::stability_window(exact::kApexSlope * (1.0 - 1e-12));
    ASSERT_TRUE(w.valid);
    EXPECT_GT(w.resolution, 1e11);
}

TEST(ExactSlopeSearch, ReproducesTheRequestedResolution) {
    // To 1e-12 relative up to R = 1e4, and to the double-precision limit above.
    struct Case {
        double resolution;
        double tolerance;
    };
    const Case cases[] = {{0.5000001, 1e-12}, {0.6, 1e-12}, {1.0, 1e-12}, {2.0, 1e-12},
                          {10.0, 1e-12},      {100.0, 1e-12}, {1000.0, 1e-12}, {3000.0, 1e-12},
                          {1e4, 1e-12},       {1e6, 1e-9},  {1e9, 1e-6}};
    for (const Case& c : cases) {
        const double slope = exact::slope_for_resolution(c.resolution);
        ASSERT_GT(slope, 0.0) << c.resolution;
        ASSERT_LT(slope, exact::kApexSlope);
        const double got = exact::stability_window(slope).resolution;
        EXPECT_NEAR(got / c.resolution, 1.0, c.tolerance) << "R = " << c.resolution;
    }
}

TEST(ExactSlopeSearch, RefusesWhatItCannotResolve) {
    for (double r : {0.5, 0.0, -1.0, -kInf, kNaN, std::nextafter(1e9, kInf), 1e12, kInf}) {
        EXPECT_EQ(exact::slope_for_resolution(r), -1.0) << r;
    }
    EXPECT_GT(exact::slope_for_resolution(std::nextafter(0.5, 1.0)), 0.0);
    EXPECT_GT(exact::slope_for_resolution(1e9), 0.0);
}

TEST(ExactSolvers, VoltagesRoundTripThroughTheForwardSolve) {
    const double amu = rodvolt::kAtomicMassUnit;
    for (double r : {1.0, 10.0, 100.0, 1000.0, 1e4}) {
        const double mass = 100.0 * amu;
        const rodvolt::VoltageSolution v = exact::solve_voltages(mass, mass / r, 0.004, 1e6);
        ASSERT_TRUE(v.valid) << r;
        EXPECT_NEAR(v.dc_voltage_v / v.rf_voltage_v, v.slope * 0.5, 1e-15);
        const rodvolt::MassSolution m =
            exact::solve_mass_resolution(v.dc_voltage_v, v.rf_voltage_v, 0.004, 1e6);
        ASSERT_TRUE(m.valid) << r;
        EXPECT_NEAR(m.mass_kg / mass, 1.0, 4e-16) << r;
        EXPECT_NEAR(m.resolution / r, 1.0, 1e-11) << r;
    }
}

TEST(ExactSolvers, InvalidRecordsKeepWhatWasFormedFromTheInputs) {
    const rodvolt::VoltageSolution v = exact::solve_voltages(1.0, 2.0, 0.004, 1e6);  // R = 0.5
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.resolution, 0.5);
    EXPECT_EQ(v.rf_voltage_v, 0.0);
    // DC/RF at the apex ratio: no window.
    const rodvolt::MassSolution m =
        exact::solve_mass_resolution(exact::kApexDcRfRatio * 100.0, 100.0, 0.004, 1e6);
    EXPECT_FALSE(m.valid);
    EXPECT_EQ(m.rf_voltage_v, 100.0);
    EXPECT_EQ(m.mass_kg, 0.0);
}

}  // namespace
