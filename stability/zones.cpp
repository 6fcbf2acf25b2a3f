#include "zones.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <mutex>

namespace rodvolt::stability {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double edge_trace(int edge) { return edge % 2 == 0 ? 1.0 : -1.0; }

double half_trace(Axis axis, double a, double q, const Waveform& w) {
    return axis == Axis::x ? half_trace_x(a, q, w) : half_trace_y(a, q, w);
}

// The secant method from x0 and x1 to the rounding of the root. The
// boundaries are smooth and every caller starts close to its root.
template <class F>
double secant(F&& f, double x0, double x1) {
    double f0 = f(x0);
    double f1 = f(x1);
    for (int i = 0; i < 100; ++i) {
        if (f1 == 0.0) {
            return x1;
        }
        if (!(std::isfinite(f0) && std::isfinite(f1)) || f1 == f0) {
            break;
        }
        const double x2 = x1 - f1 * ((x1 - x0) / (f1 - f0));
        if (!std::isfinite(x2)) {
            break;
        }
        if (std::fabs(x2 - x1) <= 0x1p-50 * (std::fabs(x2) + 0x1p-20)) {
            return x2;
        }
        x0 = x1;
        f0 = f1;
        x1 = x2;
        f1 = f(x1);
    }
    return std::isfinite(f1) && std::fabs(f1) < 1e-10 ? x1 : kNaN;
}

// A tip: Newton's method on both traces, tr_x/2 = cos(pi edge_x) and
// tr_y/2 = cos(pi edge_y), with the Jacobian from central differences.
Point newton_tip(const Waveform& w, int edge_x, int edge_y, Point p) {
    const double tx = edge_trace(edge_x);
    const double ty = edge_trace(edge_y);
    for (int i = 0; i < 60; ++i) {
        const double fx = half_trace_x(p.a, p.q, w) - tx;
        const double fy = half_trace_y(p.a, p.q, w) - ty;
        const double ha = 1e-7 * (std::fabs(p.a) + 1e-3);
        const double hq = 1e-7 * (std::fabs(p.q) + 1e-3);
        const double jxa = (half_trace_x(p.a + ha, p.q, w) - half_trace_x(p.a - ha, p.q, w)) / (2.0 * ha);
        const double jya = (half_trace_y(p.a + ha, p.q, w) - half_trace_y(p.a - ha, p.q, w)) / (2.0 * ha);
        const double jxq = (half_trace_x(p.a, p.q + hq, w) - half_trace_x(p.a, p.q - hq, w)) / (2.0 * hq);
        const double jyq = (half_trace_y(p.a, p.q + hq, w) - half_trace_y(p.a, p.q - hq, w)) / (2.0 * hq);
        const double det = jxa * jyq - jxq * jya;
        if (!(std::isfinite(det) && det != 0.0)) {
            return Point{kNaN, kNaN};
        }
        const double da = (fx * jyq - fy * jxq) / det;
        const double dq = (jxa * fy - jya * fx) / det;
        p.a -= da;
        p.q -= dq;
        if (std::fabs(da) <= 1e-15 * (std::fabs(p.a) + 1.0) &&
            std::fabs(dq) <= 1e-15 * (std::fabs(p.q) + 1.0)) {
            return p;
        }
    }
    // Rounding may keep the last steps just above the test; accept a point
    // whose traces match to rounding.
    const double fx = half_trace_x(p.a, p.q, w) - tx;
    const double fy = half_trace_y(p.a, p.q, w) - ty;
    return std::fabs(fx) < 1e-12 && std::fabs(fy) < 1e-12 ? p : Point{kNaN, kNaN};
}

bool finite(const Point& p) { return std::isfinite(p.q) && std::isfinite(p.a); }

// The zone's slopes: a tip at the origin stands for the line its two
// boundaries leave it along.
double tip_slope(const Zone& z, int i) {
    const Point& p = z.tips[static_cast<std::size_t>(i)];
    return p.q == 0.0 ? origin_slope(z.waveform) : p.a / p.q;
}

// Where the scan line a = slope * q crosses boundary i, from a guess: the
// line's crossing with the chord between the boundary's tips, or, for a
// boundary leaving the origin, with the parabola through its far tip that
// leaves the origin along the origin's line.
double crossing(const Zone& z, int i, double slope, const double* hints = nullptr) {
    const Point& p0 = z.tips[static_cast<std::size_t>(i)];
    const Point& p1 = z.tips[static_cast<std::size_t>((i + 1) % 4)];
    const Boundary& b = z.boundaries[static_cast<std::size_t>(i)];
    double guess = 0.0;
    if (p0.q == 0.0 || p1.q == 0.0) {
        const Point& far = p0.q == 0.0 ? p1 : p0;
        const double s0 = origin_slope(z.waveform);
        const double curvature = (far.a - s0 * far.q) / (far.q * far.q);
        guess = (slope - s0) / curvature;
    } else {
        const double t = (slope * p0.q - p0.a) / ((p1.a - p0.a) - slope * (p1.q - p0.q));
        guess = p0.q + t * (p1.q - p0.q);
    }
    double hint = 0.0;
    if (hints != nullptr) {
        // The table's edge nearer the rough guess is this boundary's.
        hint = std::fabs(guess - hints[0]) < std::fabs(guess - hints[1]) ? hints[0] : hints[1];
        guess = hint;
    }
    if (!(guess > 0.0)) {
        guess = 1e-6;
    }
    const double target = edge_trace(b.edge);
    const auto g = [&](double q) { return half_trace(b.axis, slope * q, q, z.waveform) - target; };
    // From a table's guess, good to about 1e-10, the second point lies
    // just as close.
    return secant(g, guess, guess * (1.0 + (hint > 0.0 ? 1e-11 : 1e-7)));
}

// Chebyshev series on [lo, hi] from values at the nodes, and their sum.
constexpr int kDegree = EdgeTable::kDegree;
constexpr double kPiTable = 3.141592653589793;

double chebyshev_node(double lo, double hi, int k) {
    const double x = std::cos(kPiTable * (k + 0.5) / kDegree);
    return (lo + hi) * 0.5 + (hi - lo) * 0.5 * x;
}

std::array<double, kDegree> chebyshev_series(const std::array<double, kDegree>& values) {
    std::array<double, kDegree> c{};
    for (int j = 0; j < kDegree; ++j) {
        double sum = 0.0;
        for (int k = 0; k < kDegree; ++k) {
            sum += values[static_cast<std::size_t>(k)] * std::cos(kPiTable * j * (k + 0.5) / kDegree);
        }
        c[static_cast<std::size_t>(j)] = sum * (j == 0 ? 1.0 : 2.0) / kDegree;
    }
    return c;
}

double chebyshev_sum(const std::array<double, kDegree>& c, double lo, double hi, double s) {
    const double x = (2.0 * s - (lo + hi)) / (hi - lo);
    double b1 = 0.0;
    double b2 = 0.0;
    for (int j = kDegree - 1; j >= 1; --j) {
        const double b0 = 2.0 * x * b1 - b2 + c[static_cast<std::size_t>(j)];
        b2 = b1;
        b1 = b0;
    }
    return x * b1 - b2 + c[0];
}

// The table's edges at a slope on the branch, or false outside it.
bool table_edges(const Zone& z, double slope, double& low, double& high) {
    const EdgeTable* t = z.table;
    if (t == nullptr || !(slope >= t->breaks[0] && slope <= t->breaks[static_cast<std::size_t>(t->pieces)])) {
        return false;
    }
    int piece = 0;
    while (piece + 1 < t->pieces && slope > t->breaks[static_cast<std::size_t>(piece + 1)]) {
        ++piece;
    }
    const auto u = static_cast<std::size_t>(piece);
    const double lo = t->breaks[u];
    const double hi = t->breaks[u + 1];
    low = chebyshev_sum(t->series[u][0], lo, hi, slope);
    high = chebyshev_sum(t->series[u][1], lo, hi, slope);
    return true;
}

// Builds the table of a zone whose windows are known along the branch.
EdgeTable build_table(const Zone& z) {
    EdgeTable t;
    const double start = z.start_slope;
    const double end = tip_slope(z, z.operating_tip);
    const double lo = start < end ? start : end;
    const double hi = start < end ? end : start;
    std::array<double, EdgeTable::kMaxPieces + 1> cuts{};
    int n = 0;
    cuts[0] = lo;
    for (int i = 0; i < 4; ++i) {
        const double s = tip_slope(z, i);
        if (s > lo && s < hi && n + 2 < EdgeTable::kMaxPieces + 1) {
            cuts[static_cast<std::size_t>(++n)] = s;
        }
    }
    cuts[static_cast<std::size_t>(++n)] = hi;
    // Few cuts: insertion sort.
    for (int i = 1; i <= n; ++i) {
        for (int j = i; j > 0 && cuts[static_cast<std::size_t>(j - 1)] > cuts[static_cast<std::size_t>(j)]; --j) {
            std::swap(cuts[static_cast<std::size_t>(j - 1)], cuts[static_cast<std::size_t>(j)]);
        }
    }
    t.pieces = n;
    t.breaks = cuts;
    for (int p = 0; p < n; ++p) {
        const auto u = static_cast<std::size_t>(p);
        std::array<double, kDegree> low{};
        std::array<double, kDegree> high{};
        for (int k = 0; k < kDegree; ++k) {
            const StabilityWindow w = stability_window(z, chebyshev_node(cuts[u], cuts[u + 1], k));
            if (!w.valid) {
                t.pieces = 0;
                return t;
            }
            low[static_cast<std::size_t>(k)] = w.q_low;
            high[static_cast<std::size_t>(k)] = w.q_high;
        }
        t.series[u][0] = chebyshev_series(low);
        t.series[u][1] = chebyshev_series(high);
    }
    return t;
}

// From a tip, along the curve where the axis' trace is cos(pi edge), in
// steps of q leftwards, until the other axis' trace reaches target; then
// Newton's method on both traces from the last step. The curve's a at each
// step continues from the last.
Point march_to_tip(const Waveform& w, Point from, Axis axis, int edge, double target) {
    if (!finite(from)) {
        return from;
    }
    const Axis other = axis == Axis::x ? Axis::y : Axis::x;
    const double on_curve = edge_trace(edge);
    const double dq = -0.01 * from.q;
    Point p = from;
    double last_gap = half_trace(other, p.a, p.q, w) - target;
    for (int i = 0; i < 100; ++i) {
        const double q = p.q + dq;
        const auto g = [&](double a) { return half_trace(axis, a, q, w) - on_curve; };
        const double a = secant(g, p.a, p.a + 1e-7 * (std::fabs(p.a) + 1e-3));
        if (!std::isfinite(a)) {
            return Point{kNaN, kNaN};
        }
        const Point next{q, a};
        const double gap = half_trace(other, a, q, w) - target;
        if ((gap > 0.0) != (last_gap > 0.0)) {
            // Linear between the two steps, then Newton.
            const double t = last_gap / (last_gap - gap);
            const Point seed{p.q + t * (next.q - p.q), p.a + t * (next.a - p.a)};
            const int ex = axis == Axis::x ? edge : (target > 0.0 ? 0 : 1);
            const int ey = axis == Axis::y ? edge : (target > 0.0 ? 0 : 1);
            return newton_tip(w, ex, ey, seed);
        }
        p = next;
        last_gap = gap;
    }
    return Point{kNaN, kNaN};
}

Zone build_zone(int number, const Waveform& w) {
    Zone z{.valid = false, .number = number, .waveform = w};
    if (!zone_offered(number, w)) {
        return z;
    }
    const auto fill = [&z](std::array<Point, 4> seeds, std::array<Boundary, 4> sides) {
        z.boundaries = sides;
        for (int i = 0; i < 4; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const Point& s = seeds[u];
            if (s.q == 0.0 && s.a == 0.0) {
                z.tips[u] = s;  // both lower edges leave the origin tangent to each other
                continue;
            }
            // The tip joins the boundary before it and the boundary after it.
            const Boundary& before = sides[(u + 3) % 4];
            const Boundary& after = sides[u];
            const int ex = before.axis == Axis::x ? before.edge : after.edge;
            const int ey = before.axis == Axis::y ? before.edge : after.edge;
            z.tips[u] = newton_tip(z.waveform, ex, ey, s);
        }
    };
    if (number == 1) {
        z.band_x = 0;
        z.band_y = 0;
        const std::array<Boundary, 4> sides{Boundary{Axis::y, 0}, Boundary{Axis::x, 1},
                                            Boundary{Axis::y, 1}, Boundary{Axis::x, 0}};
        std::array<Point, 4> seeds{};
        bool sides_are_tips = false;
        if (w.shape == Shape::sine) {
            seeds = {Point{0.0, 0.0}, Point{0.706, 0.237}, Point{0.908, 0.0}, Point{0.706, -0.237}};
        } else {
            // The right tip first: the x band's upper edge on the origin's
            // line, then both upper edges. From there the apex lies up the x
            // edge, where the y trace reaches +1, and the lower tip down the
            // y edge, where the x trace does.
            const double s0 = origin_slope(w);
            const auto g = [&](double q) { return half_trace_x(s0 * q, q, w) + 1.0; };
            double q = 0.02;
            while (q < 4.0 && g(q) > 0.0) {
                q += 0.02;
            }
            const double right_q = secant(g, q - 0.02, q);
            const Point right = newton_tip(w, 1, 1, Point{right_q, s0 * right_q});
            seeds = {Point{0.0, 0.0}, march_to_tip(w, right, Axis::x, 1, 1.0),
                     right, march_to_tip(w, right, Axis::y, 1, 1.0)};
            sides_are_tips = true;
        }
        if (sides_are_tips) {
            z.boundaries = sides;
            z.tips = seeds;
        } else {
            fill(seeds, sides);
        }
        z.operating_tip = 1;
        z.start_slope = origin_slope(w);
        z.floor_resolution = 0.5;
    } else if (number == 2) {
        z.band_x = 1;
        z.band_y = 1;
        // Left and right corners on a = 0, where the x and y edges at
        // beta = 1 meet (left) and those at beta = 2 (right); above a = 0 the
        // y edge bounds the zone on the left and the x edge on the right.
        const std::array<Boundary, 4> sides{Boundary{Axis::y, 1}, Boundary{Axis::x, 2},
                                            Boundary{Axis::y, 2}, Boundary{Axis::x, 1}};
        fill({Point{7.5137, 0.0}, Point{7.5496, 0.0284}, Point{7.5790, 0.0},
              Point{7.5496, -0.0284}},
             sides);
        z.operating_tip = 1;
        z.start_slope = 0.0;
    } else {
        z.band_x = 1;
        z.band_y = 0;
        // The y band's thin strip, cut by the x band's edges at both ends.
        const std::array<Boundary, 4> sides{Boundary{Axis::y, 0}, Boundary{Axis::x, 2},
                                            Boundary{Axis::y, 1}, Boundary{Axis::x, 1}};
        fill({Point{2.82, 2.52}, Point{3.21, 3.17}, Point{3.23, 3.16}, Point{2.83, 2.51}}, sides);
        z.operating_tip = 1;
    }
    for (const Point& p : z.tips) {
        if (!finite(p)) {
            return Zone{.valid = false, .number = number, .waveform = w};
        }
    }
    // The operating tip ends the branch with the steepest or the flattest
    // line through the zone; zone 3's other end is its widest window, found
    // by a golden-section search between its end tips.
    z.valid = true;
    if (number == 3) {
        double lo = tip_slope(z, 0);
        double hi = tip_slope(z, z.operating_tip);
        const double ratio = 0.6180339887498949;
        const auto width = [&](double s) {
            const StabilityWindow win = stability_window(z, s);
            return win.valid ? win.width / win.q_center : 0.0;
        };
        for (int i = 0; i < 80; ++i) {
            const double m1 = hi - ratio * (hi - lo);
            const double m2 = lo + ratio * (hi - lo);
            if (width(m1) > width(m2)) {
                hi = m2;
            } else {
                lo = m1;
            }
        }
        z.start_slope = (lo + hi) * 0.5;
    }
    if (number != 1) {
        const StabilityWindow widest = stability_window(z, z.start_slope);
        if (!widest.valid) {
            return Zone{.valid = false, .number = number, .waveform = w};
        }
        z.floor_resolution = widest.resolution;
    }
    return z;
}

}  // namespace

bool zone_offered(int number, const Waveform& w) {
    if (!waveform_valid(w)) {
        return false;
    }
    return number == 1 || (w.shape == Shape::sine && (number == 2 || number == 3));
}

Zone zone(int number, const Waveform& w) {
    if (w.shape == Shape::sine && zone_offered(number, w)) {
        static std::once_flag once;
        static std::array<Zone, 3> sine_zones;
        static std::array<EdgeTable, 3> tables;
        std::call_once(once, [] {
            for (int n = 1; n <= 3; ++n) {
                const auto u = static_cast<std::size_t>(n - 1);
                sine_zones[u] = build_zone(n, sine());
                if (sine_zones[u].valid) {
                    tables[u] = build_table(sine_zones[u]);
                    if (tables[u].pieces > 0) {
                        sine_zones[u].table = &tables[u];
                    }
                }
            }
        });
        return sine_zones[static_cast<std::size_t>(number - 1)];
    }
    return build_zone(number, w);
}

double boundary_a(const Zone& z, int index, double q) {
    if (!z.valid || index < 0 || index > 3 || !std::isfinite(q)) {
        return kNaN;
    }
    const Point& p0 = z.tips[static_cast<std::size_t>(index)];
    const Point& p1 = z.tips[static_cast<std::size_t>((index + 1) % 4)];
    const Boundary& b = z.boundaries[static_cast<std::size_t>(index)];
    double guess = p0.a;
    if (p0.q == 0.0 || p1.q == 0.0) {
        const Point& far = p0.q == 0.0 ? p1 : p0;
        const double s0 = origin_slope(z.waveform);
        guess = s0 * q + (far.a - s0 * far.q) * (q / far.q) * (q / far.q);
    } else if (p1.q != p0.q) {
        guess = p0.a + (p1.a - p0.a) * ((q - p0.q) / (p1.q - p0.q));
    }
    const double target = edge_trace(b.edge);
    const auto g = [&](double a) { return half_trace(b.axis, a, q, z.waveform) - target; };
    const double step = 1e-7 * (std::fabs(guess) + 1e-3);
    return secant(g, guess, guess + step);
}

StabilityWindow stability_window(const Zone& z, double slope) {
    const StabilityWindow none{.valid = false, .slope = slope};
    if (!z.valid || !std::isfinite(slope)) {
        return none;
    }
    double edges[2] = {0.0, 0.0};
    int found = 0;
    double hints[2] = {0.0, 0.0};
    const bool hinted = table_edges(z, slope, hints[0], hints[1]);
    for (int i = 0; i < 4; ++i) {
        const double s0 = tip_slope(z, i);
        const double s1 = tip_slope(z, (i + 1) % 4);
        const double lo = s0 < s1 ? s0 : s1;
        const double hi = s0 < s1 ? s1 : s0;
        if (!(slope > lo && slope < hi)) {
            continue;
        }
        if (found == 2) {
            return none;
        }
        edges[found++] = crossing(z, i, slope, hinted ? hints : nullptr);
    }
    if (found != 2 || !(std::isfinite(edges[0]) && std::isfinite(edges[1]))) {
        return none;
    }
    const double q_low = edges[0] < edges[1] ? edges[0] : edges[1];
    const double q_high = edges[0] < edges[1] ? edges[1] : edges[0];
    if (!(q_high > q_low)) {
        return none;
    }
    return window_from_edges(slope, q_low, q_high);
}

// Illinois' regula falsi on phi(s) = width / centre - 1 / R between the
// branch's start (phi > 0) and its tip (phi -> -1/R).
double slope_for_resolution(const Zone& z, double resolution) {
    if (!z.valid || !(resolution > z.floor_resolution && resolution <= kMaxZoneResolution)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double target = 1.0 / resolution;
    if (z.table != nullptr) {
        // On the table: bisection to the slope whose interpolated window
        // has the resolution, then one Newton step with the true window's
        // resolution and the table's derivative.
        const auto phi_table = [&](double s) {
            double low = 0.0;
            double high = 0.0;
            table_edges(z, s, low, high);
            return (high - low) / ((high + low) * 0.5) - target;
        };
        double inside = z.start_slope;                    // phi > 0
        double outside = tip_slope(z, z.operating_tip);  // phi < 0
        for (int i = 0; i < 60; ++i) {
            const double mid = inside + (outside - inside) * 0.5;
            if (mid == inside || mid == outside) {
                break;
            }
            (phi_table(mid) > 0.0 ? inside : outside) = mid;
        }
        const double s = inside + (outside - inside) * 0.5;
        const StabilityWindow w = stability_window(z, s);
        // A difference towards the branch's start, which stays on the table
        // however close s lies to the tip.
        const double h = 1e-7 * (z.start_slope - outside);
        const double dphi = (phi_table(s + h) - phi_table(s)) / h;
        if (w.valid && dphi != 0.0) {
            const double step = (w.width / w.q_center - target) / dphi;
            return s - step;
        }
    }
    const auto phi = [&](double s) {
        const StabilityWindow w = stability_window(z, s);
        return w.valid ? w.width / w.q_center - target : -target;
    };
    double lo = z.start_slope;
    double hi = tip_slope(z, z.operating_tip);
    double f_lo = 2.0 - target;  // the start's own width is large: only its sign matters here
    if (z.number != 1) {
        f_lo = phi(lo);
    }
    double f_hi = -target;
    int side = 0;
    double s = lo;
    for (int i = 0; i < 200; ++i) {
        s = (lo * f_hi - hi * f_lo) / (f_hi - f_lo);
        if (!(s > lo && s < hi)) {
            s = lo + (hi - lo) * 0.5;
        }
        const double f = phi(s);
        if (f == 0.0 || std::fabs(hi - lo) <= 0x1p-52 * std::fabs(s)) {
            break;
        }
        if ((f > 0.0) == (f_lo > 0.0)) {
            lo = s;
            f_lo = f;
            if (side == -1) {
                f_hi *= 0.5;
            }
            side = -1;
        } else {
            hi = s;
            f_hi = f;
            if (side == 1) {
                f_lo *= 0.5;
            }
            side = 1;
        }
        if (std::fabs(f) <= 1e-15 * target) {
            break;
        }
    }
    return s;
}

MassSolution solve_mass_resolution(const Zone& z, double dc_voltage_v, double rf_voltage_v,
                                   double r0_m, double rf_frequency_hz) {
    const auto resolved = [&z](double slope) {
        const StabilityWindow w = stability_window(z, slope);
        return w.resolution <= kMaxZoneResolution * (1.0 + 1e-6) ? w
                                                                 : StabilityWindow{.slope = slope};
    };
    return mass_resolution_from(resolved, dc_voltage_v, rf_voltage_v, r0_m, rf_frequency_hz);
}

VoltageSolution solve_voltages(const Zone& z, double mass_kg, double delta_mass_kg, double r0_m,
                               double rf_frequency_hz) {
    return voltages_at_slope(slope_for_resolution(z, mass_kg / delta_mass_kg),
                             [&z](double s) { return stability_window(z, s); }, mass_kg,
                             delta_mass_kg, r0_m, rf_frequency_hz);
}

FrequencySolution solve_frequency(const Zone& z, double mass_kg, double delta_mass_kg, double r0_m,
                                  double rf_voltage_v) {
    FrequencySolution f{.valid = false};
    f.resolution = mass_kg / delta_mass_kg;
    const double slope = slope_for_resolution(z, f.resolution);
    if (std::isnan(slope)) {
        return f;
    }
    const StabilityWindow w = stability_window(z, slope);
    if (!w.valid) {
        return f;
    }
    f.valid = true;
    f.slope = w.slope;
    f.q_center = w.q_center;
    f.a_center = w.a_center;
    f.rf_frequency_hz = rf_frequency_at_q(rf_voltage_v, w.q_center, mass_kg, r0_m);
    f.dc_voltage_v =
        voltages_at_window_centre(w.q_center, w.a_center, mass_kg, r0_m, f.rf_frequency_hz)
            .dc_voltage_v;
    return f;
}

}  // namespace rodvolt::stability
