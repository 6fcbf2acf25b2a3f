"""Write the golden table of the series model from its Python transcription.

    python tests/golden/make_table.py [OUTPUT]     (default: series_model_table.txt here)

One case a line: a kind, its inputs, "->", its outputs, every double as a hex
float (float.hex), flags as 0/1. The inputs are drawn from a fixed seed, so
the table is the same on every run: the tests check that the committed table
is what this script writes, and that the C++ core and the rodvolt module
reproduce every line bit for bit.

Kinds:
  boundary   q q_switch                  -> a
  crossing   slope q_lo q_hi             -> q
  window     slope                       -> valid q_low q_high q_center a_center width resolution
  slope      R                           -> slope
  mass       dc rf r0_m f_hz             -> valid mass_kg resolution slope q_center a_center
  voltages   mass_kg delta_mass_kg r0_m f_hz -> valid resolution slope q_center a_center dc rf
  calculate_mass_resolution r0_mm rf_v dc_v f_mhz -> m_over_q resolution | RuntimeError
  calculate_voltages r0_mm mz R f_mhz    -> rf_v dc_v | RuntimeError
"""

import math
import random
import sys
from pathlib import Path

import series_model as m

SEED = 20261215
DEFAULT = Path(__file__).with_name("series_model_table.txt")


def text(x):
    if isinstance(x, bool):
        return "1" if x else "0"
    return float.hex(float(x))


def line(kind, inputs, outputs):
    return " ".join([kind, *map(text, inputs), "->", *map(text, outputs)])


def log_uniform(rng, lo, hi):
    return 10.0 ** rng.uniform(math.log10(lo), math.log10(hi))


def neighbours(x, n):
    """x and the n doubles on either side of it."""
    out = [x]
    up = down = x
    for _ in range(n):
        up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
        out += [up, down]
    return out


def window_slopes(rng):
    apex = m.apex_slope()
    left_at_apex = m.boundary(m.APEX_Q, math.inf) / m.APEX_Q  # the left series at the apex q
    slopes = [rng.uniform(0.0, apex) for _ in range(600)]
    slopes += [log_uniform(rng, 1e-15, 1e-3) for _ in range(200)]           # tiny
    slopes += [apex * (1.0 - log_uniform(rng, 1e-16, 1e-2)) for _ in range(300)]  # near the apex
    slopes += neighbours(apex, 4) + neighbours(left_at_apex, 4)           # decision thresholds
    slopes += [left_at_apex * (1.0 + rng.uniform(-1e-9, 1e-9)) for _ in range(50)]
    # Where the scan line starts under the boundary at Q_FLOOR (about 5e-10).
    slopes += [rng.uniform(4e-10, 6e-10) for _ in range(50)] + neighbours(5e-10, 3)
    slopes += [m.SLOPE_FLOOR, 0.3, 0.2, 0.0, -0.0, -0.1, 0.4, math.inf, -math.inf, math.nan,
               5e-324, 1e-300]
    return slopes


def resolutions(rng):
    floor = m.floor_resolution()
    values = [log_uniform(rng, 0.5, 2e9) for _ in range(200)]
    values += [floor * (1.0 + log_uniform(rng, 1e-12, 1e-3)) for _ in range(20)]
    values += neighbours(floor, 2) + [0.0, -1.0, 0.5, 1.0, 2.0, 10.0, 100.0, 1000.0, 1e4, 1e6,
                                      1e9, 1.484e9, 1.5e9, 1e12, math.inf, -math.inf, math.nan]
    return values


def generate():
    rng = random.Random(SEED)
    lines = []
    for _ in range(100):
        q = rng.uniform(-0.2, 1.2)
        q_switch = m.APEX_Q if rng.random() < 0.8 else rng.uniform(0.0, 1.0)
        lines.append(line("boundary", (q, q_switch), (m.boundary(q, q_switch),)))
    for q in neighbours(m.APEX_Q, 2) + [0.0, -0.0, m.BOUNDARY_ZERO_Q, 1.0, math.nan]:
        lines.append(line("boundary", (q, m.APEX_Q), (m.boundary(q, m.APEX_Q),)))
    for _ in range(200):
        slope = rng.uniform(0.0, 0.34)
        lo, hi = sorted((rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0)))
        if rng.random() < 0.1:
            lo, hi = hi, lo
        lines.append(line("crossing", (slope, lo, hi), (m.crossing(slope, lo, hi),)))
    for slope in window_slopes(rng):
        lines.append(line("window", (slope,), m.window(slope)))
    for resolution in resolutions(rng):
        lines.append(line("slope", (resolution,), (m.slope_for_resolution(resolution),)))
    for _ in range(250):
        rf = log_uniform(rng, 1.0, 1e4)
        dc = rf * rng.uniform(0.0, 0.17) if rng.random() < 0.9 else rf * log_uniform(rng, 1e-12, 1.0)
        r0, f = log_uniform(rng, 1e-4, 0.05), log_uniform(rng, 1e4, 1e8)
        lines.append(line("mass", (dc, rf, r0, f), m.solve_mass_resolution(dc, rf, r0, f)))
    for _ in range(200):
        mass = log_uniform(rng, 1.0, 1e5) * m.ATOMIC_MASS_UNIT
        resolution = log_uniform(rng, 0.4, 1e10)
        r0, f = log_uniform(rng, 1e-4, 0.05), log_uniform(rng, 1e4, 1e8)
        args = (mass, mass / resolution, r0, f)
        lines.append(line("voltages", args, m.solve_voltages(*args)))
    for _ in range(250):
        rf = log_uniform(rng, 1.0, 1e4)
        args = (log_uniform(rng, 0.5, 50.0), rf, rf * rng.uniform(0.0, 0.18),
                log_uniform(rng, 0.05, 50.0))
        if args[2] == 0.0:
            continue
        result = m.calculate_mass_resolution(*args)
        lines.append(line("calculate_mass_resolution", args, result or ()) +
                     ("" if result else " RuntimeError"))
    for _ in range(200):
        args = (log_uniform(rng, 0.5, 50.0), log_uniform(rng, 1.0, 1e4),
                log_uniform(rng, 0.45, 1e10), log_uniform(rng, 0.05, 50.0))
        result = m.calculate_voltages(*args)
        lines.append(line("calculate_voltages", args, result or ()) +
                     ("" if result else " RuntimeError"))
    return "\n".join(lines) + "\n"


def main(argv):
    path = Path(argv[0]) if argv else DEFAULT
    path.write_text(generate())


if __name__ == "__main__":
    main(sys.argv[1:])
