"""Time a tolerance study, split into field, simulation and design.

    python benchmarks/time_tolerance.py [--draws N] [--calibration none|mass|full]

The filter is examples/filter.toml (round rods r/r0 = 1.13, the entrance
fringe, r0 4 mm, 1.2 MHz, 5 eV ions) with rods of 116 mm, so that ions of
m/z 500 spend about 100 RF cycles between them; the target R(FWHM) = 500,
every rod's position off by 5 um (standard deviation, radially and
tangentially), 40 m/z points of 500 ions a draw, on every core. Prints the
nominal design's time, the study's, and the time per draw of each part.
"""

import argparse
import dataclasses
import pathlib
import time

from rodvolt_tools import profile, tolerance, transmission

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "filter.toml"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=200)
    parser.add_argument("--calibration", choices=tolerance.CALIBRATIONS, default="none")
    args = parser.parse_args()
    p = dataclasses.replace(profile.load(EXAMPLE), rod_length_mm=116.0)
    cycles = transmission.rf_cycles(500.0, p.rf_frequency_mhz, p.rod_length_mm, p.ion_energy_ev)
    start = time.perf_counter()
    study = tolerance.prepare(p, 500.0, errors=tolerance.ErrorModel(rod_position_sigma_um=5.0),
                              resolution_fwhm=500.0, ions=500, points=40,
                              calibration=args.calibration, require_resolution_fwhm=500.0)
    nominal = time.perf_counter() - start
    timing = tolerance.Timing()
    start = time.perf_counter()
    results = [tolerance.run_draw(study, d, timing=timing) for d in range(args.draws)]
    total = time.perf_counter() - start
    summary = tolerance.summarise(study, results)
    n = args.draws
    print(f"n = {cycles:.1f} RF cycles; nominal design {nominal:.1f} s")
    print(f"{n} draws, calibration {args.calibration}: {total:.1f} s, {total / n:.3f} s a draw:")
    print(f"  field {timing.field / n:.4f} s, simulation {timing.simulation / n:.3f} s, "
          f"design {timing.design / n:.3f} s")
    if summary.yield_fraction is not None and summary.yield_interval is not None:
        print(f"yield (R(FWHM) >= 500): {summary.yield_fraction:.3f} "
              f"({summary.yield_interval[0]:.3f} to {summary.yield_interval[1]:.3f})")


if __name__ == "__main__":
    main()
