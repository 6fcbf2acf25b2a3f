"""Time the simulator on a real filter, side by side with the tests'
independent DOP853 flight, on one core each.

    python benchmarks/time_real_filter.py [--ions N] [--reference-ions N]

The filter is the C++ benchmark's (transmission/real_profile): round rods
r/r0 = 1.13 with the entrance fringe, r0 5 mm, 1 MHz, 311 mm, 5 eV ions at
m/z 100 (100 RF cycles), the series model's voltages for R = 300 over A_2.
Ions of a uniform beam of radius 0.5 mm with uniform RF phases (seed 1) at
the peak's top, where about half of them pass: the reference (scipy's
DOP853 at rtol 1e-10) flies the first --reference-ions of them, rodvolt
(rodvolt_tools.transmission.trajectory) the same ions --repeat times over,
so that the ratio compares like with like (an ion that passes costs more
than one lost early, in both); rodvolt's rate over --ions ions is printed
for context. Timings drift on a shared machine; the ratio within one run is
the figure.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import rodvolt_tools
from rodvolt_tools import field, transmission

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import real_filter_reference  # noqa: E402

R0, FREQUENCY, LENGTH, ENERGY, MZ = 5.0, 1.0, 311.0, 5.0, 100.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ions", type=int, default=400)
    parser.add_argument("--reference-ions", type=int, default=12)
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()
    rods = field.multipoles(1.13)
    point = rodvolt_tools.voltages(R0, MZ, 300.0, FREQUENCY,
                                   quadrupole_strength=rods.quadrupole_strength)
    rf, dc = point.rf_voltage_v, point.dc_voltage_v
    fringe = transmission.Fringe()
    rng = np.random.default_rng(1)
    n = max(args.ions, args.reference_ions)
    radius = 0.5 * np.sqrt(rng.random(n))
    angle = 2 * np.pi * rng.random(n)
    phase = 2 * np.pi * rng.random(n)
    x, y = radius * np.cos(angle), radius * np.sin(angle)

    def ours(i: int) -> bool:
        return not transmission.trajectory(
            r0_mm=R0, rf_frequency_mhz=FREQUENCY, rf_voltage_v=rf, dc_voltage_v=dc,
            m_over_q_amu_per_z=MZ, ion_energy_ev=ENERGY, rod_length_mm=LENGTH,
            x_mm=float(x[i]), y_mm=float(y[i]), phase_rad=float(phase[i]), multipoles=rods,
            fringe=fringe, samples=2).lost

    start = time.perf_counter()
    passed = sum(ours(i) for i in range(args.ions))
    ours_all = args.ions / (time.perf_counter() - start)
    start = time.perf_counter()
    for _ in range(args.repeat):
        ours_same_passed = sum(ours(i) for i in range(args.reference_ions))
    ours_same = args.repeat * args.reference_ions / (time.perf_counter() - start)

    bound = rods.error_bound
    a = np.where(np.abs(rods.a) > bound, rods.a, 0.0)
    b = np.where(np.abs(rods.b) > bound, rods.b, 0.0)
    start = time.perf_counter()
    reference_passed = 0
    for i in range(args.reference_ions):
        _, _, _, loss_time = real_filter_reference.fly(
            mz=MZ, rf=rf, dc=dc, r0_mm=R0, f_mhz=FREQUENCY, length_mm=LENGTH, energy_ev=ENERGY,
            x_mm=float(x[i]), y_mm=float(y[i]), phase=float(phase[i]), a=a, b=b, fringe=True,
            times=np.array([0.0]))
        reference_passed += loss_time is None
    theirs = args.reference_ions / (time.perf_counter() - start)
    print(f"rodvolt, {args.ions} ions: {ours_all:10.1f} ions/s on one core ({passed} pass)")
    print(f"the same {args.reference_ions} ions, one core each ({ours_same_passed} and "
          f"{reference_passed} pass):")
    print(f"  rodvolt: {ours_same:10.1f} ions/s")
    print(f"  DOP853:  {theirs:10.3f} ions/s")
    print(f"  ratio:   {ours_same / theirs:10.0f}")


if __name__ == "__main__":
    main()
