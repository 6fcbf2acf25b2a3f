"""Time calibrations, and print the blind recovery table.

    python benchmarks/time_calibration.py [--filters A B C] [--ions N]

For each hidden filter of tests/python/test_calibrate_blind.py (r0, f,
supply gain and zeros, DC offset, ion energy and beam off the nominal
profile), its simulated scans of CF3+, C4F9+ and C9F20N+ are made once;
then, on every core:

- the mass fit (calibrate without the shape fit), best of five runs,
  against its goal of 1 s;
- the shape fit (calibrate with fit_shape), once, against its goal of
  2 minutes on two cores;
- each fitted parameter against the hidden value, with z = (fit - hidden) /
  error;
- for filter A, a FWHM of 0.7 at m/z 300 designed on the calibrated and on
  the nominal profile and set on the hidden filter: the centre's miss and
  the FWHM, over the FWHM asked.

Timings drift on a shared machine; compare figures within one run.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import test_calibrate_blind as blind  # noqa: E402

from rodvolt_tools import calibrate as cb  # noqa: E402
from rodvolt_tools import design  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--filters", nargs="+", default=sorted(blind.HIDDEN))
    parser.add_argument("--ions", type=int, default=4000)
    args = parser.parse_args()
    print(f"{os.process_cpu_count()} cores")
    with tempfile.TemporaryDirectory() as directory:
        for key in args.filters:
            start = time.perf_counter()
            scans = blind.make_scans(pathlib.Path(directory), key, seed=11 + ord(key))
            made = time.perf_counter() - start
            times = []
            for _ in range(5):
                start = time.perf_counter()
                cb.calibrate(blind.NOMINAL, scans, blind.MASSES)
                times.append(time.perf_counter() - start)
            trials = [0]
            start = time.perf_counter()
            result = cb.calibrate(blind.NOMINAL, scans, blind.MASSES, fit_shape=True,
                                  ions=args.ions,
                                  progress=lambda done, _: trials.__setitem__(0, done))
            shape = time.perf_counter() - start
            print(f"\nhidden filter {key}: scans simulated in {made:.1f} s; mass fit "
                  f"{min(times) * 1e3:.1f} ms (goal 1 s); shape fit {shape:.1f} s "
                  f"(goal 120 s) in {trials[0]} simulated trials, "
                  f"chi^2/dof {result.shape_chi2_per_dof:.2f}")
            truth = blind.expected(key)
            print(f"  {'parameter':<16} {'hidden':>14} {'fitted':>14} {'error':>10} {'z':>6}")
            for name, (value, error) in result.parameters.items():
                print(f"  {name:<16} {truth[name]:14.8g} {value:14.8g} {error:10.2g} "
                      f"{(value - truth[name]) / error:6.2f}")
            print(f"  rms residual {result.rms_residual_ppm_before:.1f} ppm before, "
                  f"{result.rms_residual_ppm:.2f} ppm after")
            if key == "A":
                filt, truth_map = blind.hidden_filter(key)
                mz, width = 300.0, 0.7
                d = design.design(result.profile, mz, peak_width_fwhm=width)
                c, w = blind.fly(filt, truth_map,
                                 *result.map.set_voltages(d.rf_voltage_v, d.dc_voltage_v), width)
                plain = design.design(blind.NOMINAL, mz, peak_width_fwhm=width)
                c0, w0 = blind.fly(filt, truth_map, plain.rf_voltage_v, plain.dc_voltage_v, width)
                print(f"  design FWHM {width} at m/z {mz:g}, set on the hidden filter: "
                      f"calibrated: centre miss {(c - mz) / width:+.3f} FWHM, FWHM "
                      f"{w / width:.3f} of asked; nominal: centre miss {(c0 - mz) / width:+.3f}, "
                      f"FWHM {w0 / width:.3f}")


if __name__ == "__main__":
    main()
