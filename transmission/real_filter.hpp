// The simulator's path for real filters: round rods (higher multipoles),
// fringe fields at the rods' ends and a delayed-DC prefilter.
//
// Model. Phi(x, y, z, t) = g(z, t) sum_n (rho/r0)^n (A_n cos n theta +
// B_n sin n theta) with g = U f_dc(z) + V cos(w t + phi) f_rf(z); the force
// is -e grad Phi in x and y only, and the ion keeps its axial speed. z is
// the distance from the first entrance plate. With the fringe,
// F(s) = 1 - exp(-alpha s - beta s^2) for s = z / r0 > 0; without it F = 1.
// Without a prefilter f_dc = f_rf = F(z / r0); with one of length L_pre,
// f_rf = F(z / r0) and f_dc = F((z - L_pre) / r0) for z > L_pre, 0 before.
// An exit fringe multiplies both by F((L_pre + L - z) / r0).
//
// Method (interaction picture). With xi = w t / 2 and the drive written as
// cos(w t + phi) = -cos 2 xi, the motion is x'' = -r0 s(xi) dP/dX with
// s = a/2 f_dc - q cos(2 xi) f_rf and P the multipole series in X = x / r0.
// Its quadrupole part with f = 1, x'' = -A_2 (a - 2 q cos 2 xi) x, is solved
// by the fundamental solutions Phi of transmission.cpp (for A_2 a, A_2 q),
// and the state is carried as (x, x') = Phi(xi) c. Only what differs from
// that quadrupole, delta = x'' + A_2 (a - 2 q cos 2 xi) x, moves c:
// c' = Phi^-1 (0, delta) = (-u2 delta, u1 delta). Where the rods are
// hyperbolic and f = 1, delta is exactly zero and c stays put, as in the
// transfer-matrix path; elsewhere c is integrated by Dormand and Prince's
// eighth-order Runge-Kutta method with a fixed step of kRealStepsPerPeriod
// steps a period, splitting steps where the DC switches on and at the
// flight's ends. Because c moves only by delta,
// the integration's error scales with the size of the higher multipoles and
// of 1 - f rather than with the motion itself. (Longer steps where an ion
// stays near the axis keep its error small there but not later: near the
// stability region's tip an ion's motion grows, and with it the error made
// early, some hundred times past the fixed steps'. So the step stays fixed.)
//
// Speed. The stages of a step form one chain of dependent operations, so
// latency, not arithmetic, sets an ion's time. fly_all() therefore flies
// kLanes ions side by side and computes their steps together, each lane in
// its own ion's operations and order: the chains overlap and each ion keeps
// the bits of its flight alone. Where the processor has AVX2 the lanes'
// quantities lie across them, four lanes to a register, and each
// operation of a stage is one instruction for four ions (the packed
// operations are the scalar ones lane by lane; no FMA is enabled).
//
// Loss: an ion is lost when rho = sqrt(x^2 + y^2) reaches r0. For round
// rods the series converges only inside rho < r0, the circle that touches
// the rods, so r0 is also where the model ends; real ions between two rods
// may travel a little further before they hit one, which this criterion
// counts as lost. Between stored steps c is interpolated (cubic Hermite,
// with its derivative) and the position checked as in the transfer-matrix
// path.
//
// Accuracy (tests/python/test_real_filter.py, against scipy's DOP853 at
// rtol 1e-10 integrating x and y directly): positions to 1e-7 r0 over 100
// cycles for round rods with entrance fringe and with a prefilter, inside
// and outside the stability region.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "detail.hpp"

namespace rodvolt::transmission::detail {

// Steps of the integration in one RF period. Eighth order leaves the
// error near 1e-8 r0 over 100 cycles at 12 (it scales as the step's eighth
// power: 2.8e-7 r0 at 8). Steps need not fall on the stored steps: the
// nodes of a period's steps are computed once per m/z point, and the loss
// test walks the stored segments that a step overlaps.
inline constexpr int kRealStepsPerPeriod = 12;

// How a flight's loss observer starts a step: as_before, segment by
// segment, as the simulator did before ions flew side by side (kept for the
// benchmark that sets the two ways side by side); current, with the whole
// period's bound first. Both give the same answer to the bit.
enum class Observer { as_before, current };

// How many ions fly side by side in RealPoint::fly_all: eight overlap the
// stages' chains best on this project's machine (four: 1.9 times the ions
// flown alone, eight: 2.1, twelve or sixteen no better), and in AVX2's
// registers on the EPYC too (twelve some 2 % slower than eight, sixteen 3.5 %).
inline constexpr std::size_t kLanes = 8;

// Where step k of a period starts, in xi; k = kRealStepsPerPeriod is the
// period's end, pi exactly.
constexpr double real_step_start(int k) {
    return k >= kRealStepsPerPeriod ? kPi : k * kPi / kRealStepsPerPeriod;
}

// Sample times (in xi after entry) at which a flight records x and y.
struct Sampling {
    std::vector<double> xi;  // increasing
    std::vector<double> x, y;
};

// One m/z point of a real filter: the quadrupole's fundamental solutions,
// the integration's nodes over one period, and the multipoles' derivative.
class RealPoint {
  public:
    RealPoint() = default;
    RealPoint(const RealPoint&) = delete;
    RealPoint& operator=(const RealPoint&) = delete;

    void prepare(double mass_kg, const OperatingVoltages& voltages, const Filter& filter,
                 Observer observer = Observer::current);

    // Whether the ion entering as `e` reaches r0 before it leaves; the loss's
    // xi after entry in *loss_xi. A raised stop flag ends the flight early
    // (its answer is then of no use). With `sampling`, x and y at its times
    // up to the loss; with last_c, c at the end of its last step (4 numbers).
    bool fly(const Entry& e, const StopFlag* stop, double* loss_xi, Sampling* sampling,
             double* last_c = nullptr) const;

    // The fates of the n ions entering as entries[0..n): lost[k], and with
    // loss_xi its loss_xi[k] (with last_c its last_c[4k..4k+3]), exactly as
    // fly() gives them. kLanes ions fly side by side, a new one taking the
    // place of each that ends; the steps of those whose c moves are computed
    // together, lane by lane in each one's own operations, so that the
    // processor overlaps independent chains of arithmetic (and packs two
    // lanes to an SSE2 register where it can, four to an AVX2 one where the
    // processor has it) while each ion's bits stay those of its own flight.
    // A raised stop flag ends them all early, lost (the answers then of no
    // use).
    void fly_all(const Entry* entries, std::size_t n, const StopFlag* stop, bool* lost,
                 double* loss_xi = nullptr, double* last_c = nullptr) const;

    // Whether fly_all computes its steps four lanes to a register of AVX2:
    // where the processor has AVX2, unless told to keep to the portable
    // code (which gives the same bits; the tests fly both).
    bool wide_lanes() const { return wide_; }
    void keep_to_portable_lanes(bool portable);

  private:
    struct Node {
        // What a stage's derivative reads comes first, the four solutions
        // side by side: one load of 32 bytes fetches them for a lane.
        double ux1, ux2, uy1, uy2, cos2, dx1, dx2, dy1, dy2;
    };
    struct State {
        double c[4];
    };
    struct Ion;
    struct Taken;   // one step as taken
    class Stepper;  // chooses and takes the steps
    class Sampler;  // records x and y at the sample times
    // Where a step lies: before the DC starts, where the fringe shapes the
    // field, or where f_dc = f_rf = 1 exactly.
    enum class Region { dc_off, dc_on, body };

    Node node_at(double xi) const;  // any xi in [0, pi]
    void derivative(const Ion& ion, double xi_abs, Region region, const Node& n, const double* c,
                    double* dc) const;
    void step(const Ion& ion, double xi_abs, double length, Region region, const Node* nodes,
              double* c, const double* dc_start, double* dc_end) const;
    double multipole_force(double x, double y, double& fy) const;
    // L lanes of derivative() and step(), each lane's operations theirs in
    // their order, so that each ion's bits are those of its own flight.
    template <std::size_t L>
    struct Lanes {
        const Ion* ion[L];
        double xi_abs[L];
        double length[L];
        Region region[L];
        const Node* nodes[L];
        bool body = false;  // every lane in the body
    };
    template <std::size_t L>
    void derivative_lanes(const Lanes<L>& p, const double (&xi_abs)[L], int stage,
                          const double* const (&c)[L], double* const (&dc)[L]) const;
    template <std::size_t L>
    void multipole_force_lanes(const double (&x)[L], const double (&y)[L], double (&fx)[L],
                               double (&fy)[L]) const;
    template <int I, std::size_t L>
    void stages_lanes(const Lanes<L>& p, const double* const (&c)[L],
                      double (&k)[L][12][4]) const;
    template <std::size_t L>
    void step_lanes(const Lanes<L>& p, double* const (&c)[L], const double* const (&dc_start)[L],
                    double* const (&dc_end)[L]) const;
    // step_lanes() in AVX2's registers, four lanes to one (real_filter.cpp).
    struct Wide;
    template <std::size_t G>
    void together(std::optional<Stepper>* lane, const std::size_t* index,
                  std::size_t count = G) const;
    template <std::size_t L>
    void fly_lanes(const Entry* entries, std::size_t n, const StopFlag* stop, bool* lost,
                   double* loss_xi, double* last_c) const;
    // The loss observer: where in a step the ion reaches r0.
    double loss_in(const Taken& t) const;
    double loss_between(const Taken& t, double lo, double hi, const double* cmax,
                        double r0_2) const;
    Probe probe_stored(const Taken& t, int j) const;
    static Probe probe_at(const Node& n, const double* c);
    template <int I>
    void stages(const Ion& ion, double xi_abs, double length, Region region, const Node* nodes,
                const double* c, double (&k)[12][4]) const;

    Workspace w_;
    double mass_kg_ = 0.0, half_a_ = 0.0, q_ = 0.0, a2_ = 1.0, r0_ = 0.0, inverse_r0_ = 0.0;
    double omega_ = 0.0;
    bool nonlinear_ = false;  // higher multipoles (or B_2) present
    std::vector<double> dr_, di_;  // coefficients of w^k, k = 0..N-1, of dP/dw without A_2
    std::size_t lowest_ = 0, stride_ = 0;  // dP/dw = w^lowest P(w^stride)
    std::vector<double> pr_, pi_;          // P's coefficients
    const Filter* filter_ = nullptr;
    Observer observer_ = Observer::current;
    bool wide_ = avx2_available();
    static bool avx2_available();
    std::vector<Node> nodes_;  // kRealStepsPerPeriod x kStages (+1 for xi = pi)
};

}  // namespace rodvolt::transmission::detail
