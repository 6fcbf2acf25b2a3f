"""Time designs on a filter, and the trade-off between ions and precision.

    python benchmarks/time_design.py [--seeds K] [--skip-round-rods]

The instrument is docs/design.md's (examples/filter.toml): r0 4 mm, 1.2 MHz,
200 mm rods, 5 eV ions, a uniform beam of radius 0.4 mm, m/z 500 (n = 173
RF cycles); the target a FWHM of 0.7 (R = 714). On every core:

- one design on the ideal finite filter (hyperbolic rods, no fringe: the
  transfer-matrix path) at the default 10,000 ions a point;
- the same at 1,000 to 20,000 ions, over --seeds seeds each: time, trials,
  the jackknife standard error of R(FWHM) and the scatter of the designed
  DC/RF ratio over the seeds;
- designs on round rods r/r0 = 1.13 with the entrance fringe at the
  default 2,000 ions a point, for FWHM 1.0, 0.7 and 0.5.

Timings drift on a shared machine; compare figures within one run.
"""

import argparse
import dataclasses
import pathlib
import statistics
import time

from rodvolt_tools import design, profile

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "filter.toml"
MZ, WIDTH = 500.0, 0.7


def timed(p: profile.FilterProfile, **kwargs: object) -> tuple[design.Design, float]:
    start = time.perf_counter()
    d = design.design(p, MZ, peak_width_fwhm=WIDTH, **kwargs)  # type: ignore[arg-type]
    return d, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=4)
    parser.add_argument("--skip-round-rods", action="store_true")
    args = parser.parse_args()
    rods = profile.load(EXAMPLE)
    ideal = dataclasses.replace(rods, rod_radius_ratio=None, fringe=False)

    d, seconds = timed(ideal)
    print(f"ideal finite filter, default ions: {seconds:.2f} s, {len(d.trials)} trials, "
          f"R(FWHM) {d.resolution_fwhm:.1f} ± {d.resolution_fwhm_error:.1f} "
          f"({100 * (d.resolution_fwhm_error or 0) / (d.resolution_fwhm or 1):.1f} %)")
    print("\nions a point   s a design   trials   R(FWHM) error   DC/RF scatter over seeds")
    for ions in (1000, 2500, 5000, 10000, 20000):
        runs = [timed(ideal, ions=ions, seed=seed) for seed in range(args.seeds)]
        ratios = [r.dc_voltage_v / r.rf_voltage_v for r, _ in runs]
        errors = [100 * (r.resolution_fwhm_error or 0) / (r.resolution_fwhm or 1) for r, _ in runs]
        spread = statistics.stdev(ratios) / statistics.mean(ratios) if len(runs) > 1 else 0.0
        print(f"{ions:11d}   {statistics.mean(s for _, s in runs):10.2f}   "
              f"{statistics.mean(len(r.trials) for r, _ in runs):6.1f}   "
              f"{statistics.mean(errors):11.2f} %   {spread:.2e}")
    if not args.skip_round_rods:
        print("\nround rods 1.13, entrance fringe, default ions (2,000 a point):")
        for width in (1.0, WIDTH, 0.5):
            start = time.perf_counter()
            d = design.design(rods, MZ, peak_width_fwhm=width)
            seconds = time.perf_counter() - start
            print(f"  FWHM {width}: {seconds:5.1f} s, {len(d.trials)} trials, R(FWHM) "
                  f"{d.resolution_fwhm:.1f} ± {d.resolution_fwhm_error:.1f} (target "
                  f"{MZ / width:.1f}), peak transmission {d.peak_transmission:.3g}")


if __name__ == "__main__":
    main()
