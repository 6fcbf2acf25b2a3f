// The simulator's shared machinery: the fundamental solutions of one RF
// period, the ions' entries and the loss test between stored steps. Used by
// the transfer-matrix path (transmission.cpp) and the path for real filters
// (real_filter.cpp); not part of the library's interface.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "physics.hpp"
#include "transmission.hpp"
#include "waveform.hpp"

namespace rodvolt::transmission::detail {

constexpr double kStep = kPi / kSteps;  // in xi = w t / 2: one RF period is pi

// Steps of a segment: the excursion is bounded a segment at a time before any
// step of it is looked at.
constexpr int kSegment = 64;
constexpr int kSegments = kSteps / kSegment;
static_assert(kSteps % kSegment == 0);
// Steps of a block, a segment's eighth: where a segment's bound does not
// rule it out, its blocks' bounds are looked at before their steps.
constexpr int kBlock = 8;
constexpr int kBlocks = kSteps / kBlock;
static_assert(kSegment % kBlock == 0);
// Steps of a stretch, a period's eighth: an ion whose period bound reaches
// r0 mostly comes near it in one or two stretches of the period, so the
// stretches' bounds rule out most segments four at a time.
constexpr int kStretch = 256;
constexpr int kStretches = kSteps / kStretch;
static_assert(kSteps % kStretch == 0 && kStretch % kSegment == 0);

// One classical Runge-Kutta step of y'' = -g(xi) y over h, given g at the
// step's start, middle and end.
inline void rk4_step(double g0, double gm, double g1, double h, double& y, double& v) {
    const double k1y = v, k1v = -g0 * y;
    const double k2y = v + 0.5 * h * k1v, k2v = -gm * (y + 0.5 * h * k1y);
    const double k3y = v + 0.5 * h * k2v, k3v = -gm * (y + 0.5 * h * k2y);
    const double k4y = v + h * k3v, k4v = -g1 * (y + h * k3y);
    y += h / 6.0 * (k1y + 2.0 * k2y + 2.0 * k3y + k4y);
    v += h / 6.0 * (k1v + 2.0 * k2v + 2.0 * k3v + k4v);
}

// A constant-coefficient stretch of y'' = -g y over length s, exactly: the
// 2x2 matrix of (y, y') (cos/sin for g > 0, cosh/sinh for g < 0, a drift
// for g = 0), and bounds of |y| and |y'| anywhere along the stretch from a
// state (y, v) at its start.
struct ConstantStretch {
    double m11 = 1.0, m12 = 0.0, m21 = 0.0, m22 = 1.0;
    double g = 0.0, s = 0.0;
    ConstantStretch(double g_, double s_) : g(g_), s(s_) {
        if (g > 0.0) {
            const double w = std::sqrt(g), c = std::cos(w * s), sn = std::sin(w * s);
            m11 = c, m12 = sn / w, m21 = -w * sn, m22 = c;
        } else if (g < 0.0) {
            const double k = std::sqrt(-g), c = std::cosh(k * s), sh = std::sinh(k * s);
            m11 = c, m12 = sh / k, m21 = k * sh, m22 = c;
        } else {
            m12 = s;
        }
    }
    void apply(double& y, double& v) const {
        const double ny = m11 * y + m12 * v, nv = m21 * y + m22 * v;
        y = ny;
        v = nv;
    }
    // An oscillation keeps y^2 + v^2 / g (and v^2 + g y^2); a growing or
    // drifting solution's |y| and |y'| are largest at the stretch's end,
    // and at most what the matrix's entries' absolute values give.
    void bounds(double y, double v, double& by, double& bv) const {
        if (g > 0.0) {
            by = std::sqrt(y * y + v * v / g);
            bv = std::sqrt(v * v + g * y * y);
        } else {
            by = std::fabs(m11) * std::fabs(y) + std::fabs(m12) * std::fabs(v);
            bv = std::fabs(m21) * std::fabs(y) + std::fabs(m22) * std::fabs(v);
        }
    }
};

// A rectangular drive over one period: w = +1 on [0, edge1), 0 on
// [edge1, edge2), -1 on [edge2, pi]. The x equation's coefficient there is
// g = a - 2q w.
struct RectangularDrive {
    double edge1 = 0.0, edge2 = 0.0;
    explicit RectangularDrive(const Waveform& w) : edge1(kPi * w.t1), edge2(kPi * w.t1 + kPi * w.t2) {}
    RectangularDrive() = default;
    // The drive at xi (a point on an edge belongs to the segment after it)
    // and the end of its segment.
    double drive(double xi) const { return xi < edge1 ? 1.0 : xi < edge2 ? 0.0 : -1.0; }
    double segment_end(double xi) const { return xi < edge1 ? edge1 : xi < edge2 ? edge2 : kPi; }
};

// cos 2 xi of the sine drive at every step, xi = j h, and half step, (j +
// 1/2) h, of a period: the same for both axes and every point, so worked
// out once, by the expressions that each integration used to evaluate.
struct DriveCosines {
    double step[kSteps + 1];
    double half[kSteps];
    DriveCosines() {
        const double h = kStep;
        for (int j = 0; j <= kSteps; ++j) {
            step[j] = std::cos(2.0 * (j * h));
        }
        for (int j = 0; j < kSteps; ++j) {
            half[j] = std::cos(2.0 * ((j + 0.5) * h));
        }
    }
};

inline const DriveCosines& drive_cosines() {
    static const DriveCosines table;
    return table;
}

// cos 2 xi at an entry's step start, middle and end (xi = j h, j h +
// offset / 2, j h + offset): the sine's Runge-Kutta step from the stored
// step j to an entry, the same for both axes.
struct EntryCosines {
    double c0, cm, c1;
    EntryCosines(int j, double offset) {
        const double xi = j * kStep;
        c0 = drive_cosines().step[j];
        cm = std::cos(2.0 * (xi + 0.5 * offset));
        c1 = std::cos(2.0 * (xi + offset));
    }
};

// One axis over one RF period: the fundamental solutions u1 (from x = 1,
// x' = 0) and u2 (from x = 0, x' = 1) and their derivatives at every step,
// the monodromy matrix, and bounds of the solutions over the period.
//
// The sine is integrated by RK4. A rectangular drive is piecewise constant,
// so each step is propagated exactly by the closed forms of its constant
// stretches, a step that straddles a drive edge split in two there; the
// states at the edges are kept, so that the loss test can look at them too.
struct AxisPeriod {
    std::vector<double> store;
    double* u1;
    double* d1;
    double* u2;
    double* d2;
    double max_u1 = 0.0, max_u2 = 0.0, max_d1 = 0.0, max_d2 = 0.0;
    // The same bounds of u1 and u2 over each segment.
    double seg_u1[kSegments] = {}, seg_u2[kSegments] = {};
    // Each segment's and each block's middle step and how far u1 and u2
    // stray from their values there anywhere in it.
    double dev_u1[kSegments] = {}, dev_u2[kSegments] = {};
    double block_u1[kBlocks] = {}, block_u2[kBlocks] = {};
    // Each stretch's deviations, wide enough that its bound covers the
    // centred bound of every segment in it.
    double stretch_u1[kStretches] = {}, stretch_u2[kStretches] = {};

    AxisPeriod()
        : store(4 * (kSteps + 1)),
          u1(store.data()),
          d1(u1 + kSteps + 1),
          u2(d1 + kSteps + 1),
          d2(u2 + kSteps + 1) {}
    AxisPeriod(const AxisPeriod&) = delete;
    AxisPeriod& operator=(const AxisPeriod&) = delete;

    double a_ = 0.0, q_ = 0.0;
    bool rectangular_ = false;
    RectangularDrive drive_;

    struct Fundamental {
        double u1, d1, u2, d2;
    };
    // A drive edge strictly inside a step: the step, the edge's offset from
    // it (0 < offset < h) and the fundamental solutions there. step -1: none.
    struct Edge {
        int step = -1;
        double offset = 0.0;
        Fundamental f{};
    };
    Edge edges_[2];

    // The edge inside step j, or nullptr. Two edges in one step (a middle
    // stretch shorter than a step, t2 < 1 / kSteps) are split at the first
    // alone: the interpolation across the second, where x'' jumps, may then
    // misjudge a crossing that lies within about h^2 |jump of x''| of r0
    // (some 1e-7 r0); the excursion's bound on the span stays rigorous.
    const Edge* edge_in(int j) const {
        for (const Edge& e : edges_) {
            if (e.step == j) {
                return &e;
            }
        }
        return nullptr;
    }

    // x'' + (a - 2q w(xi)) x = 0 over one period, both solutions at once.
    void integrate(double a, double q, const Waveform& wave = Waveform{}) {
        if (wave.shape == Shape::rectangular) {
            integrate_rectangular(a, q, wave);
            return;
        }
        rectangular_ = false;
        edges_[0] = edges_[1] = Edge{};
        a_ = a;
        q_ = q;
        const DriveCosines& cosine = drive_cosines();
        const auto g = [a, q](double c) { return a - 2.0 * q * c; };
        double y1 = 1.0, v1 = 0.0, y2 = 0.0, v2 = 1.0;
        u1[0] = y1, d1[0] = v1, u2[0] = y2, d2[0] = v2;
        const double h = kStep;
        for (int j = 0; j < kSteps; ++j) {
            const double g0 = g(cosine.step[j]), gm = g(cosine.half[j]), g1 = g(cosine.step[j + 1]);
            rk4_step(g0, gm, g1, h, y1, v1);
            rk4_step(g0, gm, g1, h, y2, v2);
            u1[j + 1] = y1, d1[j + 1] = v1, u2[j + 1] = y2, d2[j + 1] = v2;
        }
        max_u1 = max_u2 = max_d1 = max_d2 = 0.0;
        for (int j = 0; j <= kSteps; ++j) {
            max_d1 = std::max(max_d1, std::fabs(d1[j]));
            max_d2 = std::max(max_d2, std::fabs(d2[j]));
        }
        max_d1 *= 1.01;
        max_d2 *= 1.01;
        // Between steps a solution moves by at most its largest slope times
        // half a step; 1 % on top covers the slopes' own variation there.
        for (int s = 0; s < kSegments; ++s) {
            double m1 = 0.0, m2 = 0.0;
            for (int j = s * kSegment; j <= (s + 1) * kSegment; ++j) {
                m1 = std::max(m1, std::fabs(u1[j]));
                m2 = std::max(m2, std::fabs(u2[j]));
            }
            seg_u1[s] = (m1 + 0.5 * h * max_d1) * 1.01;
            seg_u2[s] = (m2 + 0.5 * h * max_d2) * 1.01;
            max_u1 = std::max(max_u1, seg_u1[s]);
            max_u2 = std::max(max_u2, seg_u2[s]);
        }
        deviations(1.01);
        find_invariant();
    }

    // The middle step of the n-th stretch of `length` steps.
    static constexpr int middle(int n, int length) { return n * length + length / 2; }

    // The deviations from the stored steps, the slopes' bounds covering the
    // path between them, times `margin` (the segment bounds' own).
    void deviations(double margin) {
        const auto fill = [&](int length, int count, double* dev1, double* dev2) {
            for (int n = 0; n < count; ++n) {
                const int c = middle(n, length);
                double m1 = 0.0, m2 = 0.0;
                for (int j = n * length; j <= (n + 1) * length; ++j) {
                    m1 = std::max(m1, std::fabs(u1[j] - u1[c]));
                    m2 = std::max(m2, std::fabs(u2[j] - u2[c]));
                }
                dev1[n] = (m1 + 0.5 * kStep * max_d1) * margin;
                dev2[n] = (m2 + 0.5 * kStep * max_d2) * margin;
            }
        };
        fill(kSegment, kSegments, dev_u1, dev_u2);
        fill(kBlock, kBlocks, block_u1, block_u2);
        // A segment's centred bound is |x| at its middle plus its
        // deviations; |x| there is at most |x| at the stretch's middle plus
        // |c0| |u1(s) - u1(stretch)| + |c1| |u2(s) - u2(stretch)|. The
        // factor covers the differences' roundings; the last term the
        // roundings of both bounds' sums, a few units of 2^-53 of
        // |c0| max_u1 + |c1| max_u2 (each |u| is below its max_u), so that
        // the stretch's bound as computed is never below a segment's.
        for (int n = 0; n < kStretches; ++n) {
            const int c = middle(n, kStretch);
            double m1 = 0.0, m2 = 0.0;
            for (int seg = n * (kStretch / kSegment); seg < (n + 1) * (kStretch / kSegment); ++seg) {
                const int cs = middle(seg, kSegment);
                m1 = std::max(m1, std::fabs(u1[cs] - u1[c]) + dev_u1[seg]);
                m2 = std::max(m2, std::fabs(u2[cs] - u2[c]) + dev_u2[seg]);
            }
            stretch_u1[n] = m1 * (1.0 + 1e-12) + 1e-13 * max_u1;
            stretch_u2[n] = m2 * (1.0 + 1e-12) + 1e-13 * max_u2;
        }
    }

    // Where the period's motion is stable (|tr M| < 2 det^(1/2)), the
    // quadratic form Q(c) = c^T S c that M / det^(1/2) keeps, S =
    // +-[[m21, (m22 - m11) / 2], [(m22 - m11) / 2, -m12]] (the sign that
    // makes it positive definite: its determinant is (4 - tr'^2) / 4), and
    // the largest period bound |c0| max_u1 + |c1| max_u2 on the ellipse
    // Q(c) = 1: max over the signs of sqrt(v^T S^-1 v), v = (max_u1,
    // +-max_u2). An ion's bound then stays below sqrt(Q(c)) times that, times
    // det^(k/2) after k periods, for as long as it flies.
    bool stable = false;
    double s11 = 0.0, s12 = 0.0, s22 = 0.0, det_m = 1.0, widest = 0.0, condition = 0.0;

    void find_invariant() {
        stable = false;
        const double m11 = u1[kSteps], m12 = u2[kSteps], m21 = d1[kSteps], m22 = d2[kSteps];
        det_m = m11 * m22 - m12 * m21;
        if (!(det_m > 0.0) || !std::isfinite(det_m)) {
            return;
        }
        const double root = std::sqrt(det_m);
        const double n11 = m11 / root, n12 = m12 / root, n21 = m21 / root, n22 = m22 / root;
        const double trace = n11 + n22;
        if (!(std::fabs(trace) < 2.0)) {
            return;
        }
        const double sign = n21 > 0.0 ? 1.0 : -1.0;
        s11 = sign * n21;
        s12 = sign * 0.5 * (n22 - n11);
        s22 = -sign * n12;
        const double det_s = s11 * s22 - s12 * s12;
        if (!(s11 > 0.0 && s22 > 0.0 && det_s > 0.0) || !std::isfinite(det_s)) {
            return;
        }
        // S^-1 = [[s22, -s12], [-s12, s11]] / det S.
        const auto norm = [&](double v0, double v1) {
            return std::sqrt((s22 * v0 * v0 - 2.0 * s12 * v0 * v1 + s11 * v1 * v1) / det_s);
        };
        widest = std::max(norm(max_u1, max_u2), norm(max_u1, -max_u2));
        // Eigenvalues of S, for how far roundings can move Q.
        const double mean = 0.5 * (s11 + s22), spread = std::hypot(0.5 * (s11 - s22), s12);
        const double low = mean - spread;
        condition = low > 0.0 ? (mean + spread) / low : HUGE_VAL;
        stable = std::isfinite(widest) && std::isfinite(condition);
    }

    // A bound of this axis's period bound over the next `periods` periods
    // of an ion with coefficients c, or infinity where there is none.
    double bound_from_now(double c0, double c1, double periods) const {
        if (!stable) {
            return HUGE_VAL;
        }
        const double q = s11 * c0 * c0 + 2.0 * s12 * c0 * c1 + s22 * c1 * c1;
        const double growth = det_m > 1.0 ? std::pow(det_m, 0.5 * periods) : 1.0;
        // Each period's product rounds c by a few units of 2^-53 of its
        // size, which later periods carry on unchanged in Q's norm: at most
        // sqrt(condition) times that in Q's terms, taken as 1e-14 times
        // condition a period; and 1e-12 for the bounds' own roundings.
        const double margin = 1.0 + 1e-12 + 1e-14 * periods * condition;
        return std::sqrt(std::max(q, 0.0)) * widest * growth * margin;
    }

    // The fundamental solutions from their values f at `from` to `to`
    // (from <= to <= pi) under the rectangular drive, exactly; with `bound`,
    // the largest |u| and |u'| of each solution on the way are folded into
    // b[0..3] (u1, d1, u2, d2).
    void propagate(double from, double to, Fundamental& f, double* bound = nullptr) const {
        double xi = from;
        while (xi < to) {
            const double stop = std::min(drive_.segment_end(xi), to);
            const ConstantStretch c(a_ - 2.0 * q_ * drive_.drive(xi), stop - xi);
            if (bound != nullptr) {
                double by, bv;
                c.bounds(f.u1, f.d1, by, bv);
                bound[0] = std::max(bound[0], by), bound[1] = std::max(bound[1], bv);
                c.bounds(f.u2, f.d2, by, bv);
                bound[2] = std::max(bound[2], by), bound[3] = std::max(bound[3], bv);
            }
            c.apply(f.u1, f.d1);
            c.apply(f.u2, f.d2);
            xi = stop;
        }
    }

    void integrate_rectangular(double a, double q, const Waveform& wave) {
        rectangular_ = true;
        a_ = a;
        q_ = q;
        drive_ = RectangularDrive(wave);
        const double h = kStep;
        Fundamental f{1.0, 0.0, 0.0, 1.0};
        u1[0] = f.u1, d1[0] = f.d1, u2[0] = f.u2, d2[0] = f.d2;
        max_u1 = max_u2 = max_d1 = max_d2 = 0.0;
        double seg[4] = {};
        int found = 0;
        edges_[0] = edges_[1] = Edge{};
        for (int j = 0; j < kSteps; ++j) {
            const double from = j * h, to = (j + 1) * h;
            // The edges strictly inside this step, in order.
            for (const double edge : {drive_.edge1, drive_.edge2}) {
                if (edge > from && edge < to && found < 2 &&
                    (found == 0 || edges_[0].step != j || edges_[0].offset != edge - from)) {
                    Fundamental at_edge{u1[j], d1[j], u2[j], d2[j]};
                    propagate(from, edge, at_edge);
                    edges_[found++] = Edge{j, edge - from, at_edge};
                }
            }
            propagate(from, to, f, seg);
            u1[j + 1] = f.u1, d1[j + 1] = f.d1, u2[j + 1] = f.u2, d2[j + 1] = f.d2;
            // Steps s*kSegment .. (s+1)*kSegment - 1 cover segment s.
            if ((j + 1) % kSegment == 0) {
                const int s = j / kSegment;
                // 1e-12 on top: the bounds are exact but for their roundings.
                seg_u1[s] = seg[0] * (1.0 + 1e-12);
                seg_u2[s] = seg[2] * (1.0 + 1e-12);
                max_u1 = std::max(max_u1, seg_u1[s]);
                max_u2 = std::max(max_u2, seg_u2[s]);
                max_d1 = std::max(max_d1, seg[1] * (1.0 + 1e-12));
                max_d2 = std::max(max_d2, seg[3] * (1.0 + 1e-12));
                seg[0] = seg[1] = seg[2] = seg[3] = 0.0;
            }
        }
        deviations(1.0 + 1e-12);
        find_invariant();
    }

    // Coefficients (c0, c1) of the state (x, x') at step j: Phi(j)^-1 (x, x');
    // Phi has determinant 1 (Wronskian), so its inverse is its adjugate.
    void coefficients(int j, double x, double dx, double& c0, double& c1) const {
        c0 = d2[j] * x - u2[j] * dx;
        c1 = -d1[j] * x + u1[j] * dx;
    }

    // The fundamental solutions at xi = j h + offset, 0 <= offset < h: one
    // Runge-Kutta step of that length from step j, of the same order as the
    // stored ones (the sine), or the exact stretches (a rectangular drive),
    // so that an entry phase needs no grid.
    Fundamental at(int j, double offset) const {
        if (offset > 0.0 && !rectangular_) {
            return at(j, offset, EntryCosines(j, offset));
        }
        Fundamental f{u1[j], d1[j], u2[j], d2[j]};
        if (offset > 0.0) {
            const double xi = j * kStep;
            propagate(xi, xi + offset, f);
        }
        return f;
    }
    // The sine's, with its cosines there given (Workspace::at gives both
    // axes the same).
    Fundamental at(int j, double offset, const EntryCosines& cosines) const {
        Fundamental f{u1[j], d1[j], u2[j], d2[j]};
        const auto g = [this](double c) { return a_ - 2.0 * q_ * c; };
        const double g0 = g(cosines.c0), gm = g(cosines.cm), g1 = g(cosines.c1);
        rk4_step(g0, gm, g1, offset, f.u1, f.d1);
        rk4_step(g0, gm, g1, offset, f.u2, f.d2);
        return f;
    }

    // Coefficients of the state (x, x') at xi = j h + offset. The
    // determinant is 1 to the integration's accuracy; dividing by it keeps
    // the state exact at entry all the same.
    void coefficients_at(int j, double offset, double x, double dx, double& c0, double& c1) const {
        coefficients_from(at(j, offset), x, dx, c0, c1);
    }
    static void coefficients_from(const Fundamental& f, double x, double dx, double& c0, double& c1) {
        const double det = f.u1 * f.d2 - f.u2 * f.d1;
        c0 = (f.d2 * x - f.u2 * dx) / det;
        c1 = (-f.d1 * x + f.u1 * dx) / det;
    }
    // One period on: c <- M c, with M = Phi(pi).
    void advance(double& c0, double& c1) const {
        const double n0 = u1[kSteps] * c0 + u2[kSteps] * c1;
        const double n1 = d1[kSteps] * c0 + d2[kSteps] * c1;
        c0 = n0;
        c1 = n1;
    }

    double position(int j, double c0, double c1) const { return u1[j] * c0 + u2[j] * c1; }
    double velocity(int j, double c0, double c1) const { return d1[j] * c0 + d2[j] * c1; }
    double bound(double c0, double c1) const { return std::fabs(c0) * max_u1 + std::fabs(c1) * max_u2; }
    double segment_bound(int s, double c0, double c1) const {
        return std::fabs(c0) * seg_u1[s] + std::fabs(c1) * seg_u2[s];
    }
    // |x| over segment s: its value at the middle and the deviations, a
    // bound that stays close where u1 c0 and u2 c1 cancel, as they do when
    // an ion turns back near r0; the smaller of it and segment_bound.
    double centred_bound(int s, double c0, double c1) const {
        const double centred = std::fabs(position(middle(s, kSegment), c0, c1)) +
                               std::fabs(c0) * dev_u1[s] + std::fabs(c1) * dev_u2[s];
        return std::min(centred, segment_bound(s, c0, c1));
    }
    // A bound of every segment's centred bound in stretch n.
    double stretch_bound(int n, double c0, double c1) const {
        return std::fabs(position(middle(n, kStretch), c0, c1)) + std::fabs(c0) * stretch_u1[n] +
               std::fabs(c1) * stretch_u2[n];
    }
    // The same over block b.
    double block_bound(int b, double c0, double c1) const {
        return std::fabs(position(middle(b, kBlock), c0, c1)) + std::fabs(c0) * block_u1[b] +
               std::fabs(c1) * block_u2[b];
    }
    double slope_bound(double c0, double c1) const {
        return std::fabs(c0) * max_d1 + std::fabs(c1) * max_d2;
    }
};

// A phase xi in [0, pi) as a stored step and the offset from it.
inline void split_phase(double xi, int& step, double& offset) {
    step = std::min(kSteps - 1, static_cast<int>(xi / kStep));
    offset = std::max(0.0, xi - step * kStep);
}

// Seconds per unit of xi = w t / 2: velocities per unit xi are velocities
// in m/s times this.
inline double seconds_per_xi(double rf_frequency_hz) {
    return 2.0 / (2.0 * kPi * rf_frequency_hz);
}

inline MathieuParameters mathieu(double mass_kg, const OperatingVoltages& v, const Filter& f) {
    return mathieu_parameters(mass_kg, v.rf_voltage_v, v.dc_voltage_v, f.r0_m, f.rf_frequency_hz);
}

// Counter-based random numbers: the finaliser of SplitMix64 (Steele, Lea and
// Flood, "Fast splittable pseudorandom number generators", OOPSLA 2014; the
// constants are those of its reference implementation, splitmix64.c by
// Vigna) applied to key + 0x9e3779b97f4a7c15 (counter + 1), SplitMix64's own
// golden-ratio increment. The finaliser is a bijection, so two draws are the
// same number exactly when their inputs are.
inline std::uint64_t draw_input(std::uint64_t key, std::uint64_t counter) {
    return key + 0x9e3779b97f4a7c15ULL * (counter + 1);
}

// SplitMix64's finaliser.
inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A uniform deviate in [0, 1) from a draw's input.
inline double uniform_from(std::uint64_t z) {
    return static_cast<double>(mix64(z) >> 11) * 0x1p-53;
}

// A standard normal deviate by the Box-Muller transform of two uniform
// deviates u1, u2 in [0, 1): its cosine or its sine branch.
inline double box_muller(double u1, double u2, bool sine) {
    const double radius = std::sqrt(-2.0 * std::log(1.0 - u1));  // 1 - u1 in (0, 1]
    return radius * (sine ? std::sin(2.0 * kPi * u2) : std::cos(2.0 * kPi * u2));
}

// The uniform draws of the beam: the RF phase, the disc's radius and angle,
// the transverse direction, and the cone's angle.
enum class BeamDraw : std::uint64_t { phase = 0, radius = 1, angle = 2, direction = 3, cone = 5 };
// The normal pairs (x and y) of the Gaussian beam and of the temperature.
enum class NormalPair : std::uint64_t { beam = 0, temperature = 1 };

// Counters per ion of the beam's stream and of the normal pairs' (each pair
// takes two), and the energy spread's: it truncates by rejection, and each
// of its tries takes two.
inline constexpr std::uint64_t kDrawsPerIon = 8;
inline constexpr std::uint64_t kEnergyTries = 64;
inline constexpr std::uint64_t kEnergyDrawsPerIon = 128;
static_assert(static_cast<std::uint64_t>(BeamDraw::cone) < kDrawsPerIon);
static_assert(2 * static_cast<std::uint64_t>(NormalPair::temperature) + 1 < kDrawsPerIon);
static_assert(2 * kEnergyTries <= kEnergyDrawsPerIon);

// One ion's random draws. Each kind has its stream, the seed mixed with its
// own odd constant, and each ion a block of counters in it, wide enough for
// every draw of that kind the ion can make: no two ions share a draw, so
// every ion is independent of the others. With `log`, the input of every
// draw is appended to it (for tests).
class IonDraws {
  public:
    IonDraws(std::uint64_t seed, std::uint64_t ion, std::vector<std::uint64_t>* log = nullptr)
        : seed_(seed), ion_(ion), log_(log) {}

    double uniform(BeamDraw d) const {
        return at(seed_, ion_ * kDrawsPerIon + static_cast<std::uint64_t>(d));
    }
    double normal(NormalPair pair, bool sine) const {
        const std::uint64_t first = ion_ * kDrawsPerIon + 2 * static_cast<std::uint64_t>(pair);
        return normal_at(seed_ ^ kNormalKey, first, sine);
    }
    // The energy spread's try k < kEnergyTries.
    double energy_normal(std::uint64_t k) const {
        return normal_at(seed_ ^ kEnergyKey, ion_ * kEnergyDrawsPerIon + 2 * k, false);
    }

  private:
    // The streams' keys: the seed mixed with a constant each. Two streams
    // meet where the increment times the counters' difference equals their
    // keys' difference, a counter difference of the order of 2^63 for a
    // typical seed: far beyond any run's counters.
    static constexpr std::uint64_t kNormalKey = 0xd1b54a32d192ed03ULL;
    static constexpr std::uint64_t kEnergyKey = 0xf1357aea2e62a9c5ULL;

    double at(std::uint64_t key, std::uint64_t counter) const {
        const std::uint64_t z = draw_input(key, counter);
        if (log_ != nullptr) {
            log_->push_back(z);
        }
        return uniform_from(z);
    }
    double normal_at(std::uint64_t key, std::uint64_t first, bool sine) const {
        const double u1 = at(key, first);
        return box_muller(u1, at(key, first + 1), sine);
    }

    std::uint64_t seed_, ion_;
    std::vector<std::uint64_t>* log_;
};

// Randomized quasi-Monte Carlo entries. The transmission is an integral over
// a few dimensions (entry phase, position, transverse velocity), smooth
// enough between its edges that low-discrepancy points integrate it with
// far less scatter than independent draws.
//
// The points are Sobol's, with the direction numbers of S. Joe and F. Y. Kuo,
// "Constructing Sobol sequences with better two-dimensional projections",
// SIAM J. Sci. Comput. 30 (2008) 2635 (their file new-joe-kuo-6.21201; the
// first dimension is van der Corput's). Each coordinate is scrambled by
// B. Burley's hash-based nested uniform (Owen) scramble, "Practical
// hash-based Owen scrambling", J. Computer Graphics Techniques 9 (4), 2020:
// reverse the bits, apply his Laine-Karras style permutation, reverse back.
// A scrambled point is uniform on the unit cube, so every estimate stays
// unbiased, and the scrambles of two groups are independent.
inline constexpr int kSobolDimensions = 5;

// Direction numbers V_1..V_32 of dimension d as 32-bit fractions.
struct SobolDirections {
    std::uint32_t v[kSobolDimensions][32] = {};
    constexpr SobolDirections() {
        for (int i = 0; i < 32; ++i) {
            v[0][i] = std::uint32_t{1} << (31 - i);
        }
        // (degree s, coefficients a, initial m_1..m_s) for dimensions 2..5.
        constexpr int degree[] = {1, 2, 3, 3};
        constexpr std::uint32_t coefficients[] = {0, 1, 1, 2};
        constexpr std::uint32_t initial[][3] = {{1, 0, 0}, {1, 3, 0}, {1, 3, 1}, {1, 1, 1}};
        for (int d = 1; d < kSobolDimensions; ++d) {
            const int s = degree[d - 1];
            const std::uint32_t a = coefficients[d - 1];
            std::uint32_t* w = v[d];
            for (int i = 0; i < s; ++i) {
                w[i] = initial[d - 1][i] << (31 - i);
            }
            for (int i = s; i < 32; ++i) {
                std::uint32_t x = w[i - s] ^ (w[i - s] >> s);
                for (int k = 1; k < s; ++k) {
                    if (((a >> (s - 1 - k)) & 1U) != 0U) {
                        x ^= w[i - k];
                    }
                }
                w[i] = x;
            }
        }
    }
};
inline constexpr SobolDirections kSobol{};

// Coordinate d of Sobol point k (in the natural, not Gray-code, order: the
// first 2^m points are the same set in both).
inline std::uint32_t sobol(std::uint32_t k, int d) {
    std::uint32_t x = 0;
    for (; k != 0; k &= k - 1) {  // each set bit of k, lowest first
        x ^= kSobol.v[d][std::countr_zero(k)];
    }
    return x;
}

inline std::uint32_t reverse_bits(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555U) | ((x & 0x55555555U) << 1);
    x = ((x >> 2) & 0x33333333U) | ((x & 0x33333333U) << 2);
    x = ((x >> 4) & 0x0f0f0f0fU) | ((x & 0x0f0f0f0fU) << 4);
    x = ((x >> 8) & 0x00ff00ffU) | ((x & 0x00ff00ffU) << 8);
    return (x >> 16) | (x << 16);
}

// Burley's nested uniform scramble of x under `key`: each bit flipped by a
// hash of the bits above it.
inline std::uint32_t owen_scramble(std::uint32_t x, std::uint32_t key) {
    x = reverse_bits(x);
    x += key;
    x ^= x * 0x6c50b47cU;
    x ^= x * 0xb82f1e52U;
    x ^= x * 0xc7afe638U;
    x ^= x * 0x8d22f6e6U;
    return reverse_bits(x);
}

// One ion's scrambled Sobol' coordinates: ion i is point i / kSamplingGroups
// of group i % kSamplingGroups, whose scramble of each dimension is keyed by
// (seed, group, dimension) alone.
class IonPoint {
  public:
    IonPoint(std::uint64_t seed, std::uint64_t ion)
        : seed_(seed),
          group_(ion % kSamplingGroups),
          index_(static_cast<std::uint32_t>(ion / kSamplingGroups)) {}
    double coordinate(int d) const {
        const std::uint64_t key = mix64(
            draw_input(seed_ ^ kSobolKey, group_ * kSobolDimensions + static_cast<std::uint64_t>(d)));
        return static_cast<double>(owen_scramble(sobol(index_, d), static_cast<std::uint32_t>(key >> 32))) *
               0x1p-32;
    }

  private:
    static constexpr std::uint64_t kSobolKey = 0xa0761d6478bd642fULL;
    std::uint64_t seed_, group_;
    std::uint32_t index_;
};

// The quasi-random dimensions, most important first: the phase decides most
// of a fate, then the position, then the transverse velocity.
enum class PointDim : int { phase = 0, position_1 = 1, position_2 = 2, velocity_1 = 3, velocity_2 = 4 };

// One ion's entry: its RF phase as xi0 = phase_step h + phase_offset, with
// 0 <= phase_offset < h (any phase, not a grid), position and velocity per
// unit xi, and its axial energy.
struct Entry {
    int phase_step;
    double phase_offset;
    double x, y, dx, dy;
    double energy_ev;
};

// Ion `ion` of the run with `seed`; with `log`, the inputs of its draws.
inline Entry entry(std::uint64_t seed, std::uint64_t ion, double mass_kg, const Filter& f,
                   const IonSource& s, std::vector<std::uint64_t>* log = nullptr) {
    const IonDraws draws(seed, ion, log);
    const bool rqmc = s.sampling == IonSampling::rqmc;
    const IonPoint point(seed, ion);
    // A uniform deviate: the ion's quasi-random coordinate or its own draw.
    const auto u = [&](PointDim d, BeamDraw b) {
        return rqmc ? point.coordinate(static_cast<int>(d)) : draws.uniform(b);
    };
    // A standard normal pair from two uniforms, by Box-Muller.
    const auto normal = [&](PointDim d1, PointDim d2, NormalPair pair, bool sine) {
        return rqmc ? box_muller(point.coordinate(static_cast<int>(d1)),
                                 point.coordinate(static_cast<int>(d2)), sine)
                    : draws.normal(pair, sine);
    };
    Entry e{};
    // A continuous phase: a grid of phases would make ions share them, and
    // near the apex the few that survive in a peak's tails come from narrow
    // phase windows, which a grid turns into spikes.
    const double phase = u(PointDim::phase, BeamDraw::phase) * kSteps;  // in steps, [0, kSteps)
    e.phase_step = std::min(kSteps - 1, static_cast<int>(phase));
    e.phase_offset = std::min((phase - e.phase_step) * kStep, kStep);
    if (s.profile == BeamProfile::uniform) {
        const double r = s.beam_radius_m * std::sqrt(u(PointDim::position_1, BeamDraw::radius));
        const double angle = 2.0 * kPi * u(PointDim::position_2, BeamDraw::angle);
        e.x = r * std::cos(angle);
        e.y = r * std::sin(angle);
    } else {
        e.x = s.beam_radius_m * normal(PointDim::position_1, PointDim::position_2, NormalPair::beam, false);
        e.y = s.beam_radius_m * normal(PointDim::position_1, PointDim::position_2, NormalPair::beam, true);
    }
    e.x += s.offset_x_m;
    e.y += s.offset_y_m;
    e.energy_ev = s.energy_ev;
    if (s.energy_spread_ev > 0.0) {
        // Truncated by rejection, at most kEnergyTries tries (each is kept
        // with probability 0.9973 at three standard deviations).
        double z = 0.0;
        for (std::uint64_t k = 0; k < kEnergyTries; ++k) {
            const double trial = draws.energy_normal(k);
            if (std::fabs(trial) <= kEnergySpreadCut) {
                z = trial;
                break;
            }
        }
        e.energy_ev = s.energy_ev + s.energy_spread_ev * z;
    }
    const double per_xi = seconds_per_xi(f.rf_frequency_hz);
    if (s.transverse_energy_ev > 0.0) {
        const double speed = ion_speed(mass_kg, s.transverse_energy_ev);
        const double direction = 2.0 * kPi * u(PointDim::velocity_1, BeamDraw::direction);
        e.dx = speed * per_xi * std::cos(direction);
        e.dy = speed * per_xi * std::sin(direction);
    } else if (s.divergence_rad > 0.0) {
        // Uniform over the cone's cross-section: the angle grows as the
        // square root of a uniform draw.
        const double angle = s.divergence_rad * std::sqrt(u(PointDim::velocity_2, BeamDraw::cone));
        const double speed = ion_speed(mass_kg, e.energy_ev) * std::tan(angle);
        const double direction = 2.0 * kPi * u(PointDim::velocity_1, BeamDraw::direction);
        e.dx = speed * per_xi * std::cos(direction);
        e.dy = speed * per_xi * std::sin(direction);
    } else if (s.transverse_temperature_ev > 0.0) {
        // Each transverse velocity normal with variance kT / m.
        const double sd = thermal_speed(mass_kg, s.transverse_temperature_ev);
        e.dx = sd * per_xi * normal(PointDim::velocity_1, PointDim::velocity_2, NormalPair::temperature, false);
        e.dy = sd * per_xi * normal(PointDim::velocity_1, PointDim::velocity_2, NormalPair::temperature, true);
    }
    return e;
}

// Cubic Hermite weights at t in [0, 1] and the interpolation on an interval
// of length span from the values y0, y1 and derivatives d0, d1 at its ends,
// in the form that returns y0 exactly when nothing moves (y1 == y0 and
// d0 == d1 == 0). Its error is of order span^4 times the fourth derivative.
struct Hermite {
    double h01, h10, h11;
    explicit Hermite(double t) {
        const double t2 = t * t, t3 = t2 * t;
        h01 = -2.0 * t3 + 3.0 * t2;
        h10 = t3 - 2.0 * t2 + t;
        h11 = t3 - t2;
    }
    double operator()(double y0, double d0, double y1, double d1, double span) const {
        return y0 + (y1 - y0) * h01 + span * (h10 * d0 + h11 * d1);
    }
};

// A point of the loss test: position and velocity (per unit xi) on both
// axes.
struct Probe {
    double x, vx, y, vy;
};

// Whether (x, y) lies on or beyond r0. Written so that a position that is
// not a number (a field too strong for doubles) counts as lost, never as
// passing.
inline bool outside(double x, double y, double r0_2) { return !(x * x + y * y < r0_2); }

// Close to r0 between two points a span apart: the Hermite interpolation of
// position from position and velocity, at 15 points inside.
// The interpolation is y0 (1 - h01) + y1 h01 + span (h10 d0 + h11 d1) with
// 0 <= h01 <= 1, 0 <= h10 <= 4/27 and -4/27 <= h11 <= 0 on [0, 1], so no
// point of it lies beyond max(|y0|, |y1|) + 4/27 span (|d0| + |d1|): where
// that keeps both axes inside, none of the 15 points can reach r0 (the
// margin covers the points' roundings, of a few units of 2^-53 of the
// terms), and they are not worked out.
inline bool hermite_reaches(const Probe& a, const Probe& b, double span, double r0_2) {
    constexpr double kWeight = 4.0 / 27.0;
    const double hx = std::max(std::fabs(a.x), std::fabs(b.x)) +
                      kWeight * span * (std::fabs(a.vx) + std::fabs(b.vx));
    const double hy = std::max(std::fabs(a.y), std::fabs(b.y)) +
                      kWeight * span * (std::fabs(a.vy) + std::fabs(b.vy));
    if ((hx * hx + hy * hy) * (1.0 + 1e-12) < r0_2) {
        return false;
    }
    for (int k = 1; k < 16; ++k) {
        const Hermite w(k / 16.0);
        const double xi = w(a.x, a.vx, b.x, b.vx, span), yi = w(a.y, a.vy, b.y, b.vy, span);
        if (xi * xi + yi * yi >= r0_2) {
            return true;
        }
    }
    return false;
}

// The loss test between two points a span apart, a inside r0, on a path
// whose slopes are bounded by sx and sy: lost when b lies on or beyond r0,
// or when the bound of the path's excursion (half the two distances and the
// slopes' reach) does not keep it inside and the interpolation reaches r0.
// Every step of both paths goes through here. `velocities(a, b)` fills the
// two points' velocities, called only where the interpolation needs them.
template <class Velocities>
inline bool crosses(Probe& a, Probe& b, double span, double sx, double sy, double r0_2,
                    Velocities&& velocities) {
    if (outside(b.x, b.y, r0_2)) {
        return true;
    }
    const double bx = 0.5 * (std::fabs(a.x) + std::fabs(b.x) + sx * span);
    const double by = 0.5 * (std::fabs(a.y) + std::fabs(b.y) + sy * span);
    if (!(bx * bx + by * by >= r0_2)) {
        return false;
    }
    velocities(a, b);
    return hermite_reaches(a, b, span, r0_2);
}

// Whether the ion, with coefficients cx and cy in this period, reaches r0
// between steps j0 and j1 of it, looking only into segments whose bound
// does not rule it out.
inline bool reaches_in_steps(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1,
                             double cy0, double cy1, int j0, int j1, double r0_2);

// A stretch whose bound keeps the ion inside holds no segment that its own
// bound would let through (squares and sums round monotonically), so the
// answer is the segments' alone.
inline bool reaches(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1, double cy0,
             double cy1, int j0, int j1, double r0_2) {
    for (int n = j0 / kStretch; n * kStretch < j1; ++n) {
        const double ox = px.stretch_bound(n, cx0, cx1), oy = py.stretch_bound(n, cy0, cy1);
        if (ox * ox + oy * oy < r0_2) {
            continue;
        }
        const int lo = std::max(j0, n * kStretch), hi = std::min(j1, (n + 1) * kStretch);
        for (int s = lo / kSegment; s * kSegment < hi; ++s) {
            const double bx = px.centred_bound(s, cx0, cx1), by = py.centred_bound(s, cy0, cy1);
            if (bx * bx + by * by < r0_2) {
                continue;
            }
            const int from = std::max(lo, s * kSegment), to = std::min(hi, (s + 1) * kSegment);
            for (int b = from / kBlock; b * kBlock < to; ++b) {
                const double cx = px.block_bound(b, cx0, cx1), cy = py.block_bound(b, cy0, cy1);
                if (cx * cx + cy * cy < r0_2) {
                    continue;
                }
                if (reaches_in_steps(px, py, cx0, cx1, cy0, cy1, std::max(from, b * kBlock),
                                     std::min(to, (b + 1) * kBlock), r0_2)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether the ion reaches r0 in step j, which holds a drive edge, from
// probe a at the step's start to b at its end (their velocities filled
// here): two spans, each by the loss test of any step.
inline bool edge_reaches(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1,
                         double cy0, double cy1, int j, const AxisPeriod::Edge& edge, Probe a,
                         Probe b, double sx, double sy, double r0_2) {
    const AxisPeriod::Edge& ey = *py.edge_in(j);
    a.vx = px.velocity(j, cx0, cx1);
    a.vy = py.velocity(j, cy0, cy1);
    b.vx = px.velocity(j + 1, cx0, cx1);
    b.vy = py.velocity(j + 1, cy0, cy1);
    Probe m{edge.f.u1 * cx0 + edge.f.u2 * cx1, edge.f.d1 * cx0 + edge.f.d2 * cx1,
            ey.f.u1 * cy0 + ey.f.u2 * cy1, ey.f.d1 * cy0 + ey.f.d2 * cy1};
    const auto given = [](Probe&, Probe&) {};
    return crosses(a, m, edge.offset, sx, sy, r0_2, given) ||
           crosses(m, b, kStep - edge.offset, sx, sy, r0_2, given);
}

inline bool reaches_in_steps(const AxisPeriod& px, const AxisPeriod& py, double cx0, double cx1,
                             double cy0, double cy1, int j0, int j1, double r0_2) {
    const double sx = px.slope_bound(cx0, cx1), sy = py.slope_bound(cy0, cy1);
    Probe a{px.position(j0, cx0, cx1), 0.0, py.position(j0, cy0, cy1), 0.0};
    if (outside(a.x, a.y, r0_2)) {
        return true;
    }
    for (int j = j0; j < j1; ++j) {
        Probe b{px.position(j + 1, cx0, cx1), 0.0, py.position(j + 1, cy0, cy1), 0.0};
        const auto velocities = [&](Probe& p, Probe& n) {
            p.vx = px.velocity(j, cx0, cx1);
            n.vx = px.velocity(j + 1, cx0, cx1);
            p.vy = py.velocity(j, cy0, cy1);
            n.vy = py.velocity(j + 1, cy0, cy1);
        };
        const AxisPeriod::Edge* edge = px.edge_in(j);
        if (edge != nullptr) {
            // A drive edge inside the step: the motion's curvature jumps
            // there, so the step is looked at as two spans that meet at it.
            if (outside(b.x, b.y, r0_2) ||
                edge_reaches(px, py, cx0, cx1, cy0, cy1, j, *edge, a, b, sx, sy, r0_2)) {
                return true;
            }
        } else if (crosses(a, b, kStep, sx, sy, r0_2, velocities)) {
            return true;
        }
        a = b;
    }
    return false;
}

struct Workspace {
    AxisPeriod x, y;

    // Both axes' fundamental solutions at xi = j h + offset, the sine's
    // cosines there worked out once for both (or given: `cosines` must be
    // EntryCosines(j, offset)).
    void at(int j, double offset, AxisPeriod::Fundamental& fx, AxisPeriod::Fundamental& fy,
            const EntryCosines* cosines = nullptr) const {
        if (offset > 0.0 && !x.rectangular_) {
            const EntryCosines own = cosines != nullptr ? *cosines : EntryCosines(j, offset);
            fx = x.at(j, offset, own);
            fy = y.at(j, offset, own);
        } else {
            fx = x.at(j, offset);
            fy = y.at(j, offset);
        }
    }

    // Both axes' coefficients of an ion entering as `e` (`cosines`, when
    // given, its entry phase's).
    void coefficients_at(const Entry& e, double* c, const EntryCosines* cosines = nullptr) const {
        AxisPeriod::Fundamental fx, fy;
        at(e.phase_step, e.phase_offset, fx, fy, cosines);
        AxisPeriod::coefficients_from(fx, e.x, e.dx, c[0], c[1]);
        AxisPeriod::coefficients_from(fy, e.y, e.dy, c[2], c[3]);
    }
};

}  // namespace rodvolt::transmission::detail
