"""Write the fuzzer's seed corpus: one file per case, a selector byte and
up to four little-endian doubles (the harness's input format)."""

import math
import struct
from pathlib import Path

from rodvolt_tools import _native

AMU = _native.ATOMIC_MASS_UNIT
APEX_SLOPE = _native.SERIES_APEX_SLOPE

SEEDS = {
    "boundary_apex": (0, [0.706252, 0.706252]),
    "boundary_left": (0, [0.5, 0.706252]),
    "crossing_left": (1, [0.3, 1e-9, 0.706252]),
    "crossing_right": (1, [0.3, 0.706252, 0.909104]),
    "crossing_empty": (1, [0.3, 0.9, 0.5]),
    "window_typical": (2, [0.3]),
    "window_floor": (2, [1e-6]),
    "window_tiny": (2, [2e-10]),
    "window_apex": (2, [math.nextafter(APEX_SLOPE, 0.0)]),
    "window_nan": (2, [math.nan]),
    "slope_100": (3, [100.0]),
    "slope_floor": (3, [0.5000029646203545]),
    "slope_1e9": (3, [1e9]),
    "slope_inf": (3, [math.inf]),
    "mass_typical": (4, [150.0, 1000.0, 0.004, 1e6]),
    "mass_tiny_ratio": (4, [1e-7, 1000.0, 0.004, 1e6]),
    "mass_no_window": (4, [200.0, 1000.0, 0.004, 1e6]),
    "voltages_typical": (5, [100 * AMU, 100 * AMU / 1000, 0.004, 1e6]),
    "voltages_unreachable": (5, [100 * AMU, 100 * AMU / 0.5, 0.004, 1e6]),
    "voltages_zero": (5, [0.0, 0.0, 0.004, 1e6]),
    "requests_typical": (7, [4.0, 100.0, 1000.0, 1.0]),
    "requests_tiny_radius": (7, [5e-324, 231.0, 1.0, 1.0]),
    "requests_huge": (7, [1e200, 1e300, 1e-300, 1e200]),
    "field_nominal": (8, [1.13, 1.13, 0.0, 0.0]),
    "field_perturbed": (8, [1.16, 1.10, 0.03, 0.02]),
}


def main():
    out = Path(__file__).with_name("corpus")
    out.mkdir(exist_ok=True)
    for name, (selector, values) in SEEDS.items():
        (out / name).write_bytes(bytes([selector]) + struct.pack(f"<{len(values)}d", *values))


if __name__ == "__main__":
    main()
