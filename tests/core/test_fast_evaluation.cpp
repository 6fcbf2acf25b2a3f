// The fast searches must take exactly the steps the straightforward ones
// take. These tests compare them bit for bit on inputs drawn at random and
// on inputs built to put residuals next to the decision thresholds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "model_impl.hpp"
#include "operating_point.hpp"
#include "reference_model.hpp"
#include "stability_model.hpp"

namespace {

using namespace rodvolt;

// Feeds the same inputs to the fast routines and to their reference counterparts. The checks climb
// in layers: the boundary approximation against its error bound, then a single bisection decision,
// then the crossing, window and slope searches, and last the two solvers built on them. From the
// crossing search up, doubles are compared by bit pattern, so a search that took one different
// step shows even if only the last bit moved. Each test seeds its own Draw with a different
// number, so a failure repeats whatever order the tests run in.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Slope of the scan line through the origin and the apex. At this slope or above there is no
// window, so draws meant to have one stay below it.
const double kApexSlope = stability_boundary_a(kApexQ, kApexQ) / kApexQ;

// Comparing the bit patterns makes a NaN equal to an identical NaN and keeps -0.0 apart from +0.0,
// neither of which == does.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The arguments are evaluated a second time when the check fails, so pass only expressions without
// side effects, never a draw.
#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)

// Draws of the kinds of double that matter here.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}

    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    // Gives each decade the same weight, which a uniform draw over 1e-300 to 1e-6 would not. Both
    // limits must be above zero.
    double log_uniform(double lo, double hi) {
        return std::exp(uniform(std::log(lo), std::log(hi)));
    }
    int integer(int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng_); }
    // Moves x by |n| neighbouring doubles, up for positive n and down for negative n; n = 0
    // returns x unchanged.
    double ulps_from(double x, int n) {
        for (int i = 0; i < std::abs(n); ++i) {
            x = std::nextafter(x, n > 0 ? kInf : -kInf);
        }
        return x;
    }
    double special() {
        static const double values[] = {0.0, -0.0, kNaN, kInf, -kInf, 5e-324, -5e-324,
                                        1.7976931348623157e308, -1.7976931348623157e308,
                                        2.2250738585072014e-308};
        // uniform_int_distribution includes both ends, hence the - 1: ten values give the indices
        // 0 to 9.
        return values[integer(0, std::size(values) - 1)];
    }
    // A slope of every interesting kind, mostly inside (0, apex slope).
    double slope() {
        // Five of the ten outcomes fall to default. Case 1 runs from 1000 doubles under the apex
        // slope to 2 above it, so both sides of the limit for having a window are hit.
        switch (integer(0, 9)) {
            case 0: return log_uniform(1e-300, 1e-6);
            case 1: return ulps_from(kApexSlope, integer(-1000, 2));
            case 2: return uniform(-1.0, 0.0);
            case 3: return special();
            case 4: return uniform(0.3357, kApexSlope);
            default: return uniform(0.0, kApexSlope);
        }
    }
    // A slope whose residual at q lies right next to a decision threshold.
    double slope_near_threshold(double q) {
        // The sign of the residual flips at zero, and the converged test flips at plus or minus
        // the tolerance.
        const double thresholds[] = {0.0, kRootTolerance, -kRootTolerance};
        const double target = thresholds[integer(0, 2)] + uniform(-1e-13, 1e-13);
        // Solves boundary(q) - slope * q = target for the slope. The division and the product
        // round, so the few extra steps spread the draws over both sides of the threshold. A
        // finite slope needs a q other than zero.
        return ulps_from((stability_boundary_a(q, kApexQ) - target) / q, integer(-3, 3));
    }

  private:
    std::mt19937_64 rng_;
};

// Uses EXPECT rather than ASSERT so that every differing field is reported; the caller has to look
// at HasFailure to stop.
void expect_same_window(const StabilityWindow& fast, const StabilityWindow& ref) {
    EXPECT_EQ(fast.valid, ref.valid);
    EXPECT_SAME_BITS(fast.slope, ref.slope);
    EXPECT_SAME_BITS(fast.q_low, ref.q_low);
    EXPECT_SAME_BITS(fast.q_high, ref.q_high);
    EXPECT_SAME_BITS(fast.q_center, ref.q_center);
    EXPECT_SAME_BITS(fast.a_center, ref.a_center);
    EXPECT_SAME_BITS(fast.width, ref.width);
    EXPECT_SAME_BITS(fast.resolution, ref.resolution);
}

TEST(FastBoundary, StaysWellInsideItsProvenBound) {
    Draw draw(1);
    double worst = 0.0;
    for (int i = 0; i < 2'000'000; ++i) {
        // Odd rounds sweep the whole range; even rounds stay within 50 doubles of kApexQ, where
        // the boundary changes from one series to the other and a wrong choice of side would show.
        const double q = i % 2 ? draw.uniform(-1.0, 1.0) : draw.ulps_from(kApexQ, draw.integer(-50, 50));
        worst = std::max(worst, std::fabs(detail::boundary_fast(q) - stability_boundary_a(q, kApexQ)));
    }
    EXPECT_LT(worst, detail::kFastBoundaryBound / 16) << "largest difference " << worst;
}

TEST(FastDecision, AgreesWithTheSpecifiedResidualNextToEveryThreshold) {
    Draw draw(2);
    for (int i = 0; i < 1'000'000; ++i) {
        // Three rounds in four use q inside the range of the real searches; the fourth also takes
        // negative q and q above 1, which odd brackets can produce.
        const double q = i % 4 ? draw.uniform(1e-9, 1.0) : draw.uniform(-1.5, 1.5);
        const double slope = draw.slope_near_threshold(q);
        const detail::Decision fast = detail::FastEval{}.crossing_decision(slope, q);
        const detail::Decision ref = detail::ReferenceEval{}.crossing_decision(slope, q);
        ASSERT_EQ(fast.converged, ref.converged) << "slope " << slope << " q " << q;
        ASSERT_EQ(fast.negative, ref.negative) << "slope " << slope << " q " << q;
    }
}

TEST(FastSearch, CrossingMatchesTheReference) {
    Draw draw(3);
    for (int i = 0; i < 1'000'000; ++i) {
        double slope = draw.slope();
        double q_lo = kQFloor;
        double q_hi = kApexQ;
        // Rounds 5, 6 and 7 of each eight keep the left bracket, from kQFloor to kApexQ, and round
        // 0 takes the right one. The others try brackets in any order, reversed, or with special
        // values as ends, since the two searches must agree on those too.
        switch (i % 8) {
            case 0: q_lo = kApexQ; q_hi = kBoundaryZeroQ; break;
            case 1: q_lo = draw.uniform(-2.0, 2.0); q_hi = draw.uniform(-2.0, 2.0); break;
            case 2: q_lo = draw.uniform(0.0, 1.0); q_hi = q_lo - draw.uniform(0.0, 1.0); break;
            // Of the rounds that land here, i = 3, 19, 35 and so on get two special ends, while i
            // = 11, 27 and so on keep 0.5 as the upper end.
            case 3: q_lo = draw.special(); q_hi = i % 16 == 3 ? draw.special() : 0.5; break;
            case 4: {
                // The first midpoint has its residual next to a threshold.
                const double q = draw.uniform(1e-6, 0.95);
                const double half = draw.uniform(0.0, 0.05);
                q_lo = q - half;
                q_hi = q + half;
                // Takes the midpoint from the rounded ends, not from q: q - half and q + half each
                // round, so their mean can differ from q in the last bits and move the residual
                // off the threshold. This replaces the slope drawn above.
                slope = draw.slope_near_threshold((q_lo + q_hi) * 0.5);
                break;
            }
            default: break;
        }
        const double fast = find_boundary_crossing(slope, q_lo, q_hi);
        const double ref = reference::find_boundary_crossing(slope, q_lo, q_hi);
        ASSERT_EQ(bits(fast), bits(ref)) << "slope " << slope << " [" << q_lo << ", " << q_hi << "]";
    }
}

TEST(FastSearch, WindowMatchesTheReference) {
    Draw draw(4);
    for (int i = 0; i < 100'000; ++i) {
        const double slope = draw.slope();
        expect_same_window(stability_window(slope), reference::stability_window(slope));
        // The comparison does not abort on its own, so this ends the test at the first bad slope
        // and names it, instead of repeating the failure for the remaining draws.
        if (HasFailure()) {
            FAIL() << "slope " << slope;
        }
    }
}

TEST(FastSearch, SlopeSearchMatchesTheReference) {
    Draw draw(5);
    // The values near 0.500003 straddle the largest request that is still unreachable; 1.484e9 and
    // 2e9 lie around the highest resolution the search can deliver.
    std::vector<double> requests = {0.5,  0.5000029646203545, 0.5000029646203547, 0.6, 1.0, 2.0,
                                    10.0, 100.0, 1000.0, 1e4, 1e6, 1e9, 1.484e9, 2e9, 1e300,
                                    kInf, -kInf, kNaN, 0.0, -0.0, -3.0};
    for (int i = 0; i < 1500; ++i) {
        requests.push_back(draw.log_uniform(0.5, 2e9));
    }
    // Requests equal, or next, to the resolution of a window that the search
    // evaluates on its way, so that its residuals sit on the thresholds.
    for (int i = 0; i < 500; ++i) {
        // Halves the slope bracket along a random path: each round replaces one end, chosen by a
        // coin toss, with the midpoint. At depth 0 the window below is that of the middle of the
        // full bracket.
        double lo = kSlopeFloor;
        double hi = kApexSlope - kSlopeMargin;
        const int depth = draw.integer(0, 38);
        for (int k = 0; k < depth; ++k) {
            (draw.integer(0, 1) ? lo : hi) = (lo + hi) * 0.5;
        }
        const double r = reference::stability_window((lo + hi) * 0.5).resolution;
        // Two kinds of shift are needed because r spans many magnitudes. Near r = 1 the 2e-12
        // spread covers thousands of doubles, but at r = 1e6 neighbouring doubles are about
        // 1.2e-10 apart, so it rounds away and only the steps of up to two doubles move the
        // request.
        requests.push_back(draw.ulps_from(r + draw.uniform(-2e-12, 2e-12), draw.integer(-2, 2)));
    }
    for (double r : requests) {
        ASSERT_EQ(bits(slope_for_resolution(r)), bits(reference::slope_for_resolution(r)))
            << "R = " << r;
    }
}

TEST(FastSearch, SolversMatchTheReference) {
    Draw draw(6);
    for (int i = 0; i < 100'000; ++i) {
        const double rf = draw.log_uniform(1e-3, 1e5);
        // The slope is 2 * dc / rf, so a factor of up to 0.17 gives slopes up to 0.34, a little
        // past the apex slope of about 0.33575. A small share of the draws therefore has no
        // window. Every 50th round uses a special DC value.
        const double dc = i % 50 ? rf * draw.uniform(0.0, 0.17) : draw.special();
        const double r0 = draw.log_uniform(1e-4, 1e-1);
        const double f = draw.log_uniform(1e4, 1e8);
        const MassSolution fast = solve_mass_resolution(dc, rf, r0, f);
        const MassSolution ref = reference::solve_mass_resolution(dc, rf, r0, f);
        ASSERT_EQ(fast.valid, ref.valid);
        // The first element names std::pair so that the list's type can be deduced; the others can
        // then be bare braces.
        for (auto [a, b] : {std::pair{fast.mass_kg, ref.mass_kg}, {fast.resolution, ref.resolution},
                            {fast.slope, ref.slope}, {fast.q_center, ref.q_center},
                            {fast.a_center, ref.a_center}}) {
            ASSERT_EQ(bits(a), bits(b)) << "dc " << dc << " rf " << rf;
        }
    }
    for (int i = 0; i < 1000; ++i) {
        const double mass = draw.log_uniform(1e-27, 1e-22);
        // Requests run from 0.4, under the lowest reachable resolution, to 1e11, far above the
        // highest, so refused and capped requests are compared as well.
        const double delta = i % 20 ? mass / draw.log_uniform(0.4, 1e11) : draw.special();
        const double r0 = draw.log_uniform(1e-4, 1e-1);
        const double f = draw.log_uniform(1e4, 1e8);
        const VoltageSolution fast = solve_voltages(mass, delta, r0, f);
        const VoltageSolution ref = reference::solve_voltages(mass, delta, r0, f);
        ASSERT_EQ(fast.valid, ref.valid);
        for (auto [a, b] : {std::pair{fast.resolution, ref.resolution}, {fast.slope, ref.slope},
                            {fast.q_center, ref.q_center}, {fast.a_center, ref.a_center},
                            {fast.rf_voltage_v, ref.rf_voltage_v},
                            {fast.dc_voltage_v, ref.dc_voltage_v}}) {
            ASSERT_EQ(bits(a), bits(b)) << "mass " << mass << " delta " << delta;
        }
    }
}

}  // namespace
