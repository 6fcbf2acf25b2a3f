// Stability boundary, crossing search, operating window and slope search.
// Where a value is written with all its digits it is compared exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stability_model.hpp"

namespace {

using rodvolt::find_boundary_crossing;
using rodvolt::kApexQ;
using rodvolt::kBoundaryZeroQ;
using rodvolt::kQFloor;
using rodvolt::kSlopeFloor;
using rodvolt::slope_for_resolution;
using rodvolt::stability_boundary_a;
using rodvolt::stability_window;
using rodvolt::StabilityWindow;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr double kApexSlope = 0.3357545687626888;
constexpr double kBracketTop = 0.33575456776268875;  // apex slope - 1e-9
constexpr double kFloorResolution = 0.5000029646203545;
// q_low of every slope whose scan line lies above the left series up to the
// apex: kApexQ less the last half-width of the left bisection.
constexpr double kLowEdgeAtApex = 0.7062519999993577;

// ---------------------------------------------------------------- boundary

TEST(StabilityBoundary, SwitchesToTheRightSeriesAtTheSwitchPoint) {
    EXPECT_EQ(stability_boundary_a(kApexQ, kApexQ), 0.23712733569778646);
    // Just above, the same q takes the left series, 5.6e-7 lower.
    EXPECT_EQ(stability_boundary_a(kApexQ, std::nextafter(kApexQ, 1.0)), 0.23712677340132615);
}

TEST(StabilityBoundary, FollowsBothSeries) {
    struct Case {
        double q;
        double a;
    };
    // Left series below kApexQ, right series above it (to ten digits).
    const Case cases[] = {
        {0.1, 0.004994543800}, {0.3, 0.04456596827}, {0.5, 0.1217644846},
        {0.7, 0.2331405655},   {0.8, 0.1283846074},  {0.9, 0.01078432714},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(stability_boundary_a(c.q, kApexQ), c.a, 5e-11) << "q = " << c.q;
    }
}

TEST(StabilityBoundary, EndsJustUnderZeroAndStartsAtNegativeZero) {
    EXPECT_NEAR(stability_boundary_a(kBoundaryZeroQ, kApexQ), -1.557e-7, 1e-10);
    const double at_origin = stability_boundary_a(0.0, kApexQ);
    EXPECT_EQ(at_origin, 0.0);
    EXPECT_TRUE(std::signbit(at_origin));
}

// ---------------------------------------------------------------- crossing

TEST(BoundaryCrossing, EmptyBracketReturnsItsMidpoint) {
    EXPECT_EQ(find_boundary_crossing(0.3, 0.8, 0.8), 0.8);
    EXPECT_EQ(find_boundary_crossing(0.3, 0.9, 0.5), 0.7);
}

TEST(BoundaryCrossing, FindsTheEdgesOfTheWindow) {
    EXPECT_EQ(find_boundary_crossing(0.3, kQFloor, kApexQ), 0.6245194951209544);
    EXPECT_EQ(find_boundary_crossing(0.3, kApexQ, kBoundaryZeroQ), 0.7236268905685324);
}

// ---------------------------------------------------------------- window

void expect_no_window(double slope) {
    const StabilityWindow w = stability_window(slope);
    EXPECT_FALSE(w.valid) << "slope = " << slope;
    if (std::isnan(slope)) {
        EXPECT_TRUE(std::isnan(w.slope));
    } else {
        EXPECT_EQ(w.slope, slope);
        EXPECT_EQ(std::signbit(w.slope), std::signbit(slope));
    }
    for (double field : {w.q_low, w.q_high, w.q_center, w.a_center, w.width, w.resolution}) {
        EXPECT_EQ(field, 0.0) << "slope = " << slope;
        EXPECT_FALSE(std::signbit(field));
    }
}

TEST(StabilityWindow, SlopesOutsideTheRegionHaveNoWindow) {
    for (double slope : {0.0, -0.0, -1e-300, -0.3, -kInf, kApexSlope, 0.336, 0.4, kInf, kNaN}) {
        expect_no_window(slope);
    }
}

TEST(StabilityWindow, TypicalSlope) {
    const StabilityWindow w = stability_window(0.3);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.slope, 0.3);
    EXPECT_EQ(w.q_low, 0.6245194951209544);
    EXPECT_EQ(w.q_high, 0.7236268905685324);
    EXPECT_EQ(w.q_center, 0.6740731928447434);
    EXPECT_EQ(w.a_center, 0.20222195785342303);
    EXPECT_EQ(w.width, 0.09910739544757796);
    EXPECT_EQ(w.resolution, 6.801441908553524);
}

TEST(StabilityWindow, LowSlope) {
    const StabilityWindow w = stability_window(0.2);
    EXPECT_NEAR(w.q_low, 0.4071120262, 1e-10);
    EXPECT_NEAR(w.q_high, 0.7768550639, 1e-10);
    EXPECT_NEAR(w.q_center, 0.5919835450, 1e-10);
    EXPECT_NEAR(w.a_center, 0.1183967090, 1e-10);
    EXPECT_NEAR(w.width, 0.3697430377, 1e-10);
    EXPECT_NEAR(w.resolution, 1.601067457, 1e-9);
}

TEST(StabilityWindow, SlopeFloorStopsOnTheResidualWhileTheBracketIsWide) {
    const StabilityWindow w = stability_window(kSlopeFloor);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.q_low, 2.69513756942749e-06);
    EXPECT_EQ(w.q_high, 0.9091031016498534);
    EXPECT_EQ(w.resolution, kFloorResolution);
}

TEST(StabilityWindow, NearTheApexTheLowEdgeSitsJustUnderTheSwitchPoint) {
    // Above the left series' own apex slope (0.3357537725929642) the scan
    // line lies over the left series all the way to kApexQ, and the left
    // search ends on the bracket's half-width.
    for (double slope : {0.3357538, 0.3357542, kBracketTop, std::nextafter(kApexSlope, 0.0)}) {
        const StabilityWindow w = stability_window(slope);
        EXPECT_TRUE(w.valid) << "slope = " << slope;
        EXPECT_EQ(w.q_low, kLowEdgeAtApex) << "slope = " << slope;
    }
    const StabilityWindow top = stability_window(kBracketTop);
    EXPECT_EQ(top.q_high, 0.7062520004752535);
    EXPECT_EQ(top.resolution, 1484047660.9748573);

    const StabilityWindow last = stability_window(std::nextafter(kApexSlope, 0.0));
    EXPECT_NEAR(last.q_high, 0.706252000000738, 1e-15);
    EXPECT_NEAR(last.width, 1.380229264e-12, 1e-21);
    EXPECT_NEAR(last.resolution, 5.116918025e11, 1e2);
}

TEST(StabilityWindow, TinySlopesOpenAtTheBracketFloor) {
    // The scan line lies under the boundary already at kQFloor, so the left
    // crossing is below the bracket: the window must still open at its
    // floor, not collapse onto the apex with a resolution of about 4.
    for (double slope : {2e-10, 5e-10, 1e-12, 1e-300, 5e-324}) {
        const StabilityWindow w = stability_window(slope);
        EXPECT_TRUE(w.valid) << "slope = " << slope;
        EXPECT_EQ(w.q_low, kQFloor) << "slope = " << slope;
        EXPECT_NEAR(w.resolution, 0.5, 1e-8) << "slope = " << slope;
        EXPECT_NEAR(w.q_center, 0.4545519347, 1e-9) << "slope = " << slope;
    }
    // Just above the threshold the search runs as always and agrees (its
    // residual test stops early at such tiny q, hence the looser match).
    const StabilityWindow w = stability_window(6e-10);
    EXPECT_GT(w.q_low, kQFloor);
    EXPECT_NEAR(w.resolution, 0.5, 1e-5);
}

// ---------------------------------------------------------------- slope search

TEST(SlopeForResolution, RequestsAtOrBelowTheFloorAreUnreachable) {
    for (double r : {kFloorResolution, 0.5, 0.0, -0.0, -3.0, -kInf}) {
        EXPECT_EQ(slope_for_resolution(r), -1.0) << "R = " << r;
    }
}

TEST(SlopeForResolution, JustAboveTheFloor) {
    const double s = slope_for_resolution(0.50000297);
    EXPECT_GT(s, kSlopeFloor);
    EXPECT_NEAR(s, 1.7186e-6, 1e-10);
    EXPECT_GT(slope_for_resolution(std::nextafter(kFloorResolution, 1.0)), 0.0);
}

TEST(SlopeForResolution, TypicalRequests) {
    struct Case {
        double resolution;
        double slope;  // nine digits
    };
    const Case cases[] = {
        {0.6, 0.0399452654}, {1, 0.134870753},     {2, 0.224005495},
        {10, 0.311145154},   {100, 0.333235259},   {1000, 0.335501450},
        {1e4, 0.335728656},  {1e6, 0.335753655},   {1e9, 0.335754567},
    };
    for (const Case& c : cases) {
        const double s = slope_for_resolution(c.resolution);
        EXPECT_NEAR(s, c.slope, 1e-9) << "R = " << c.resolution;
        EXPECT_GE(s, kSlopeFloor);
        EXPECT_LE(s, kBracketTop);
    }
}

TEST(SlopeForResolution, WindowReproducesTheRequest) {
    EXPECT_NEAR(stability_window(slope_for_resolution(100)).resolution, 99.9999999859, 1e-10);
    EXPECT_NEAR(stability_window(slope_for_resolution(1000)).resolution, 1000.0000049, 1e-7);
    EXPECT_NEAR(stability_window(slope_for_resolution(1e6)).resolution, 1000003.9, 0.1);
}

TEST(SlopeForResolution, RequestsAboveTheReachableRangeStopUnderTheBracketTop) {
    const double expected = slope_for_resolution(2e9);
    EXPECT_NEAR(expected, 0.335754567762078, 1e-15);
    EXPECT_LT(expected, kBracketTop);
    for (double r : {1e10, 1e300, kInf, kNaN}) {
        EXPECT_EQ(slope_for_resolution(r), expected) << "R = " << r;
    }
    const StabilityWindow w = stability_window(expected);
    EXPECT_TRUE(w.valid);
    EXPECT_NEAR(w.resolution, 1.484e9, 1e6);
}

}  // namespace
