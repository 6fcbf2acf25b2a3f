// The field of round-rod sets against closed forms (two rods; one rod in a
// housing), its symmetries, the convergence its error bound claims, and the
// published zero of A6.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "field.hpp"

namespace {

namespace f = rodvolt::field;

// Two rods of radius a, centres at (+-d, 0), at +-1: by bipolar coordinates
// Phi = log|(z + b) / (z - b)| / arccosh(d / a), b^2 = d^2 - a^2, so
// A_n = 2 / (n b^n arccosh(d / a)) for odd n and every other term is 0.
TEST(Field, TwoRodsMatchTheirClosedForm) {
    for (const double a : {0.5, 1.0, 1.3}) {
        for (const double d : {1.0 + a + 0.05, 1.0 + a + 0.5, 2.0 * a + 1.0}) {
            f::RodSet set;
            set.rods = {f::Rod{d, 0.0, a, 1.0}, f::Rod{-d, 0.0, a, -1.0}};
            ASSERT_EQ(f::check(set), "");
            const f::Multipoles m = f::multipoles(set, 14);
            const double b = std::sqrt(d * d - a * a);
            const double k = 1.0 / std::acosh(d / a);
            for (int n = 0; n <= 14; ++n) {
                const double expected = n % 2 == 1 ? 2.0 * k / (n * std::pow(b, n)) : 0.0;
                EXPECT_NEAR(m.a[static_cast<std::size_t>(n)], expected, 1e-12)
                    << "a " << a << " d " << d << " n " << n;
                EXPECT_NEAR(m.b[static_cast<std::size_t>(n)], 0.0, 1e-12);
            }
        }
    }
}

// One rod of radius a at (c, 0) inside a grounded housing of radius R, at
// potential 1: the Moebius map w = (z/R - p) / (1 - p z/R), p the inner
// common limit point over R, makes the annulus concentric, and
// Phi = log|w| / log(rho), rho = |w| on the rod. In z: A_0 = log(p) / log(rho),
// A_n = (p^n - p^-n) / (n R^n log(rho)).
TEST(Field, OneRodInAHousingMatchesItsClosedForm) {
    struct Case {
        double a, c, big_r;
    };
    for (const Case& t : {Case{1.13, 2.13, 3.5}, Case{0.5, 1.5, 2.5}, Case{1.0, 2.2, 6.0}}) {
        f::RodSet set;
        set.rods = {f::Rod{t.c, 0.0, t.a, 1.0}};
        set.housing_radius = t.big_r;
        ASSERT_EQ(f::check(set), "");
        const f::Multipoles m = f::multipoles(set, 14);
        const double sum = t.big_r * t.big_r + t.c * t.c - t.a * t.a;
        const double inner =
            (sum - std::sqrt(sum * sum - 4 * t.c * t.c * t.big_r * t.big_r)) / (2 * t.c);
        const double p = inner / t.big_r;
        const double edge = (t.c + t.a) / t.big_r;
        const double rho = std::fabs((edge - p) / (1.0 - p * edge));
        const double scale = 1.0 / std::log(rho);
        EXPECT_NEAR(m.a[0], std::log(p) * scale, 1e-12);
        for (int n = 1; n <= 14; ++n) {
            const double expected =
                (std::pow(p, n) - std::pow(p, -n)) / (n * std::pow(t.big_r, n)) * scale;
            EXPECT_NEAR(m.a[static_cast<std::size_t>(n)], expected, 1e-12) << "n " << n;
            EXPECT_NEAR(m.b[static_cast<std::size_t>(n)], 0.0, 1e-12);
        }
    }
}

// A symmetric set has only n = 2, 6, 10, 14 (and A_n only); a grounded
// housing keeps that.
TEST(Field, SymmetricSetsHaveOnlyTheOrdersTheirSymmetryAllows) {
    for (const double r : {1.0, 1.13, 1.3}) {
        for (const double housing : {0.0, 2.0 + 2.0 * r}) {
            const f::Multipoles m = f::multipoles(f::nominal_set(r, housing), 14);
            for (std::size_t n = 0; n <= 14; ++n) {
                EXPECT_NEAR(m.b[n], 0.0, 1e-12);
                if (n % 4 != 2) {
                    EXPECT_NEAR(m.a[n], 0.0, 1e-12) << "r " << r << " n " << n;
                }
            }
        }
    }
}

// The bound holds: against a far larger expansion, every coefficient of
// sets across the stated range is within the returned error bound, and the
// bound is within 1e-10.
TEST(Field, ErrorBoundHoldsAcrossTheRange) {
    // Offsets and radius errors up to 0.05 r0, moving rods in and out.
    const double offsets[8] = {0.05, -0.05, -0.05, 0.05, 0.0, 0.05, 0.05, 0.0};
    for (const double r : {1.0, 1.13, 1.3}) {
        const double radii[4] = {r + 0.05, std::nan(""), r - 0.05, r + 0.03};
        for (const double housing : {0.0, 1.15 + 2.0 * r, 2.5 + 2.0 * r, 6.0}) {
            for (const bool perturbed : {false, true}) {
                const f::RodSet set = perturbed ? f::perturbed_set(r, housing, radii, offsets)
                                                : f::nominal_set(r, housing);
                if (!f::check(set).empty()) {
                    continue;  // a housing the larger rods reach
                }
                const f::Multipoles m = f::multipoles(set, 14);
                const f::Multipoles fine = f::multipoles(set, 14, m.expansion + 40);
                EXPECT_LE(m.error_bound, 1e-10);
                for (std::size_t n = 0; n <= 14; ++n) {
                    EXPECT_LE(std::fabs(m.a[n] - fine.a[n]), m.error_bound + 1e-14)
                        << "r " << r << " housing " << housing << " n " << n;
                    EXPECT_LE(std::fabs(m.b[n] - fine.b[n]), m.error_bound + 1e-14);
                }
            }
        }
    }
}

TEST(Field, ErrorFallsGeometricallyWithTheExpansion) {
    const f::RodSet set = f::nominal_set(1.13);
    const double truth = f::multipoles(set, 14, 80).a[6];
    double last = 1.0;
    for (const int m : {8, 16, 24, 32}) {
        const double error = std::fabs(f::multipoles(set, 14, m).a[6] - truth);
        EXPECT_LT(error, last * 0.05) << "M " << m;  // the rate is about 0.45 a term
        last = error;
    }
}

// Douglas and Konenkov (Rapid Commun. Mass Spectrom. 16, 2002): A6 vanishes
// at r / r0 = 1.14511 without a housing.
TEST(Field, DodecapoleVanishesAtThePublishedRatio) {
    double lo = 1.14, hi = 1.15;
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (lo + hi);
        (f::multipoles(f::nominal_set(mid), 6).a[6] > 0.0 ? lo : hi) = mid;
    }
    EXPECT_NEAR(0.5 * (lo + hi), 1.14511, 5e-6);
}

// A rod moved outward weakens its side of the field: on the x axis the +1
// rod's pull falls, so A_1 < 0, and the x mirror symmetry keeps every B_n 0.
TEST(Field, AnOutwardRodAddsOddOrdersOfTheRightSign) {
    const double offsets[8] = {0.02, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const f::Multipoles m = f::multipoles(f::perturbed_set(1.13, 0.0, nullptr, offsets), 14);
    EXPECT_LT(m.a[1], 0.0);
    EXPECT_GT(std::fabs(m.a[3]), 1e-4);
    EXPECT_LT(m.a[2], f::multipoles(f::nominal_set(1.13), 2).a[2]);
    for (std::size_t n = 0; n <= 14; ++n) {
        EXPECT_NEAR(m.b[n], 0.0, 1e-12);
    }
}

TEST(Field, SetsThatCannotBeBuiltAreRefusedWithWords) {
    struct Case {
        f::RodSet set;
        const char* words;
    };
    f::RodSet overlap = f::nominal_set(1.13);
    overlap.rods[1].x = 1.5;
    f::RodSet cut = f::nominal_set(1.13, 3.0);
    f::RodSet nan_set = f::nominal_set(1.13);
    nan_set.rods[2].y = std::nan("");
    f::RodSet axis = f::nominal_set(1.13);
    axis.rods[0].x = 1.0;
    // Found by the fuzzer: rods 1e37 r0 away made the collocation singular.
    f::RodSet far = f::nominal_set(1.16);
    far.rods[0].x = 2.0e37;
    for (const Case& c : {Case{overlap, "overlap"}, Case{cut, "the housing of radius 3 r0 cuts"},
                          Case{nan_set, "not finite"}, Case{axis, "covers the axis"},
                          Case{f::nominal_set(-1.0), "radius must be positive"},
                          Case{far, "beyond the 100 r0 taken"}}) {
        EXPECT_NE(f::check(c.set).find(c.words), std::string::npos) << f::check(c.set);
    }
}

}  // namespace
