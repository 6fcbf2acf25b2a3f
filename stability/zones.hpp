// Stability zones: where an x band and a y band overlap, their tips, their
// boundaries, and the windows that scan lines through the origin cut from
// them. The sine offers zones 1, 2 and 3; a rectangular waveform zone 1.
//
//   zone 1: x band 0 and y band 0 (the first zone, any waveform)
//   zone 2: x band 1 and y band 1 (sine; q 7.51 - 7.58, |a| <= 0.03)
//   zone 3: x band 1 and y band 0 (sine; a thin strip from about
//           (q, a) = (2.8, 2.5) to (3.2, 3.2))
//
// Each zone is a four-sided patch with its tips (the corners where an x and
// a y boundary meet) in cyclic order; boundary i runs from tip i to tip
// i + 1 and is the curve where the named axis' exponent equals edge.
// Zone 1's first tip is the origin, which both lower edges leave along the
// line a = origin_slope(w) q.
//
// A scan line a = slope * q meets two of the boundaries; its window runs
// between the crossings, with centre, width and resolution formed as every
// model forms them (window.hpp). The operating branch of slopes runs from
// start_slope (lowest resolution) to the slope of the operating tip, where
// the resolution grows without bound; slope_for_resolution searches it.
#pragma once

#include <array>

#include "monodromy.hpp"
#include "solutions.hpp"

namespace rodvolt::stability {

enum class Axis { x, y };

struct Point {
    double q = 0.0;
    double a = 0.0;
};

struct Boundary {
    Axis axis = Axis::x;
    int edge = 0;  // the exponent on the curve, an integer: cos(pi edge) = tr M / 2
};

// The window's edges along the operating branch as Chebyshev series in the
// slope, piece by piece between the tips' slopes: starting points for the
// edge searches, so that a search converges in two or three steps. Built
// once for each of the sine's zones, which are kept.
struct EdgeTable {
    static constexpr int kDegree = 28;
    static constexpr int kMaxPieces = 4;
    int pieces = 0;
    std::array<double, kMaxPieces + 1> breaks{};  // increasing slopes
    std::array<std::array<std::array<double, kDegree>, 2>, kMaxPieces> series{};  // low, high
};

struct Zone {
    bool valid = false;  // false for a zone the waveform does not offer
    int number = 0;
    Waveform waveform{};
    int band_x = 0;
    int band_y = 0;
    std::array<Point, 4> tips{};
    std::array<Boundary, 4> boundaries{};  // boundary i joins tips i and (i + 1) % 4
    int operating_tip = 0;      // the tip the operating branch of scan lines ends in
    double start_slope = 0.0;   // the branch's other end: its widest window
    double floor_resolution = 0.0;  // the resolution at start_slope
    const EdgeTable* table = nullptr;  // the sine's zones only; lives as long as the program
};

// Resolutions above this are beyond what the boundaries, each known to a
// few parts in 1e15, resolve to 1e-6.
inline constexpr double kMaxZoneResolution = 1e8;

// Zones 1-3 of the sine are computed once and kept; a rectangular zone 1 is
// computed for each call (tens of microseconds). valid is false for a zone
// number the waveform does not offer or an invalid waveform.
Zone zone(int number, const Waveform& w);

// Whether the waveform offers this zone.
bool zone_offered(int number, const Waveform& w);

// The a of boundary index (0-3) at q: the crossing of the vertical line at
// q with the boundary's curve, starting from the chord between its tips.
// NaN for an invalid zone or index, or where the search fails.
double boundary_a(const Zone& z, int index, double q);

// The window of the scan line a = slope * q in the zone; invalid (every
// field but slope zero) when the line misses the zone.
StabilityWindow stability_window(const Zone& z, double slope);

// The slope on the operating branch whose window has resolution R; NaN
// unless z.floor_resolution < R <= kMaxZoneResolution. The slope is negative
// where the zone's operating tip lies below a = 0 (a rectangular wave with
// more of its period at -1 than at +1).
double slope_for_resolution(const Zone& z, double resolution);

// The model's two solvers on a zone, as rodvolt::solve_mass_resolution and
// solve_voltages on the first.
MassSolution solve_mass_resolution(const Zone& z, double dc_voltage_v, double rf_voltage_v,
                                   double r0_m, double rf_frequency_hz);
VoltageSolution solve_voltages(const Zone& z, double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz);

// A digital drive scans frequency at a fixed RF amplitude: the frequency and
// DC voltage that centre mass_kg in a window of resolution R at the given
// RF voltage (peak-to-peak). valid as in solve_voltages.
struct FrequencySolution {
    bool valid = false;
    double resolution = 0.0;
    double slope = 0.0;
    double q_center = 0.0;
    double a_center = 0.0;
    double rf_frequency_hz = 0.0;
    double dc_voltage_v = 0.0;
};
FrequencySolution solve_frequency(const Zone& z, double mass_kg, double delta_mass_kg, double r0_m,
                                  double rf_voltage_v);

}  // namespace rodvolt::stability
