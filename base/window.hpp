// The transmitted band of one scan line a = slope * q, whatever model found
// its edges, and the formulas that every model forms it with.
#pragma once

#include "fp_policy.hpp"

namespace rodvolt {

// The transmitted band of one scan line. A plain record, returned by value.
struct StabilityWindow {
    bool valid = false;       // the scan line has a window: 0 < slope < apex slope
    double slope = 0.0;       // a/q of the scan line; always the argument
    double q_low = 0.0;       // lower edge: crossing with the left edge of the region
    double q_high = 0.0;      // upper edge: crossing with the right edge
    double q_center = 0.0;    // (q_high + q_low) * 0.5
    double a_center = 0.0;    // q_center * slope
    double width = 0.0;       // q_high - q_low
    double resolution = 0.0;  // q_center / width
};

// window_from_edges: the window of a scan line whose edges are known:
// width = q_high - q_low, q_center = (q_high + q_low) * 0.5,
// resolution = q_center / width, a_center = q_center * slope, in that order.
// Every model forms its windows here, so that they cannot differ by a bit
// in how they do it.
inline StabilityWindow window_from_edges(double slope, double q_low, double q_high) {
    StabilityWindow w{};
    w.valid = true;
    w.slope = slope;
    w.q_low = q_low;
    w.q_high = q_high;
    w.width = q_high - q_low;
    w.q_center = (q_high + q_low) * 0.5;
    w.resolution = w.q_center / w.width;
    w.a_center = w.q_center * slope;
    return w;
}

// The window's edges in m/z at fixed voltages. m/z is inversely proportional
// to q there, so the lower q edge is the upper m/z edge:
// m_low = (m q_center) / q_high and m_high = (m q_center) / q_low, for the
// m/z m at the centre. The window's resolution is q_center / width in q; in
// m/z these edges give m / (m_high - m_low) = R (1 - (width / 2 q_center)^2),
// slightly less, and their midpoint lies slightly above m.
struct MzEdges {
    double low = 0.0;
    double high = 0.0;
    double width = 0.0;       // high - low
    double resolution = 0.0;  // m / width: the window's m/Delta m in m/z
};

inline MzEdges window_mz_edges(const StabilityWindow& w, double m_over_q_at_centre) {
    MzEdges e;
    e.low = (m_over_q_at_centre * w.q_center) / w.q_high;
    e.high = (m_over_q_at_centre * w.q_center) / w.q_low;
    e.width = e.high - e.low;
    e.resolution = m_over_q_at_centre / e.width;
    return e;
}

}  // namespace rodvolt
