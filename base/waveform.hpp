// The drive waveform of the rods' RF, a model-neutral record shared by the
// stability library (one-period matrices, zones) and the simulator.
//
// With xi = Omega t / 2 one drive period is pi in xi and the motion obeys
//   x'' + (a - 2q w(xi)) x = 0,   y'' - (a - 2q w(xi)) y = 0,
// with w = cos 2 xi for the sine and, for a rectangular wave (t1, t2, t3),
// w = +1 for the first fraction t1 of the period, 0 for the next t2 and -1
// for the last t3 (t1 + t2 + t3 = 1). The RF voltage is the wave's
// peak-to-peak in both, so that q keeps its formula.
#pragma once

namespace rodvolt {

enum class Shape { sine, rectangular };

// A drive waveform. Build it with sine() or rectangular().
struct Waveform {
    Shape shape = Shape::sine;
    double t1 = 0.0;  // rectangular only: fraction of the period at w = +1
    double t2 = 0.0;  // at w = 0
    double t3 = 0.0;  // at w = -1
    bool operator==(const Waveform&) const = default;
};

inline Waveform sine() { return Waveform{}; }
inline Waveform rectangular(double t1, double t2, double t3) {
    return Waveform{.shape = Shape::rectangular, .t1 = t1, .t2 = t2, .t3 = t3};
}

// How far t1 + t2 + t3 may stray from 1: a few roundings of three fractions
// typed as decimals.
inline constexpr double kFractionSumTolerance = 1e-12;

}  // namespace rodvolt
