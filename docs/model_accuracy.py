"""How far rodvolt's series model sits from the exact Mathieu boundaries.

    python docs/model_accuracy.py            # with rodvolt_tools' exact model
    python docs/model_accuracy.py --numpy    # with the independent numpy check

Prints the Markdown tables of the README's "Model and accuracy" section.
Both ways must print the same text: the README's tables come from the
package's exact model, and this file's own numpy computation, which shares
no code with it, confirms them (the tests run both).

The exact upper edge of the first stability region (a >= 0) is
min(-a0(q), b1(q)), with a0 and b1 the Mathieu characteristic values of the
even pi-periodic and the odd 2pi-periodic solutions. In the numpy check both
are the smallest eigenvalue of a symmetric tridiagonal matrix, truncated at
40 rows (far more than double precision needs for q < 1):

  a0: diagonal 0, 4, 16, 36, ...; off-diagonal q, the first one q * sqrt(2)
  b1: diagonal 1 - q, 9, 25, 49, ...; off-diagonal q

and crossings are found by bisection to 1e-15. The series model's edges
come from rodvolt itself: the DC/RF ratio of its voltages fixes the scan
line, and only the ratio matters for the resolution.
"""

import math
import sys

import numpy as np

import rodvolt

ROWS = 40


def a0(q):
    m = np.diag((2.0 * np.arange(ROWS)) ** 2) + np.diag(np.full(ROWS - 1, q), 1) \
        + np.diag(np.full(ROWS - 1, q), -1)
    m[0, 1] = m[1, 0] = q * math.sqrt(2.0)
    return float(np.linalg.eigvalsh(m)[0])


def b1(q):
    m = np.diag((2.0 * np.arange(ROWS) + 1.0) ** 2) + np.diag(np.full(ROWS - 1, q), 1) \
        + np.diag(np.full(ROWS - 1, q), -1)
    m[0, 0] = 1.0 - q
    return float(np.linalg.eigvalsh(m)[0])


def root(f, lo, hi):
    """A zero of f in [lo, hi], where f changes sign."""
    f_lo = f(lo)
    while hi - lo > 1e-15:
        mid = 0.5 * (lo + hi)
        f_mid = f(mid)
        if (f_mid < 0) == (f_lo < 0):
            lo, f_lo = mid, f_mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


class NumpyRegion:
    """The exact region from numpy's eigenvalues: the independent check."""

    def __init__(self):
        self.apex_q = root(lambda q: -a0(q) - b1(q), 0.5, 0.8)
        self.apex_a = b1(self.apex_q)
        self.zero_q = root(b1, 0.8, 1.0)

    def resolution(self, slope):
        """Resolution of the scan line a = slope * q in the region, or None."""
        if slope >= self.apex_a / self.apex_q:
            return None
        q_low = root(lambda q: -a0(q) - slope * q, 1e-9, self.apex_q)
        q_high = root(lambda q: b1(q) - slope * q, self.apex_q, 1.0)
        return 0.5 * (q_low + q_high) / (q_high - q_low)


class ToolsRegion:
    """The exact region from rodvolt_tools' exact model."""

    def __init__(self):
        from rodvolt_tools import _native, exact

        self.apex_q, self.apex_a, self.zero_q = exact.APEX_Q, exact.APEX_A, exact.B1_ZERO_Q
        self._window = _native.window

    def resolution(self, slope):
        w = self._window(True, slope)
        return w["resolution"] if w["valid"] else None


def main(argv):
    region = NumpyRegion() if "--numpy" in argv else ToolsRegion()
    # The series model's landmarks, as its constants state them.
    from rodvolt_tools import _native

    model_apex_q, model_zero_q = _native.SERIES_APEX_Q, _native.SERIES_BOUNDARY_ZERO_Q
    model_apex_a = _native.SERIES_APEX_SLOPE * model_apex_q

    print("| quantity | exact Mathieu boundaries | rodvolt's model |")
    print("|---|---:|---:|")
    print(f"| apex q | {region.apex_q:.6f} | {model_apex_q:.6f} |")
    print(f"| apex a | {region.apex_a:.6f} | {model_apex_a:.6f} |")
    print(f"| apex DC/RF (a / 2q) | {region.apex_a / (2 * region.apex_q):.6f} "
          f"| {model_apex_a / (2 * model_apex_q):.6f} |")
    print(f"| right edge reaches a = 0 at q | {region.zero_q:.6f} | {model_zero_q:.6f} |")
    print()
    print("| requested R | DC/RF of the model's voltages | R the exact boundaries give there |")
    print("|---:|---:|---:|")
    for target in (10.0, 100.0, 1000.0, 3000.0, 10000.0):
        volts = rodvolt.calculate_voltages(4.0, 100.0, target, 1.0)
        ratio = volts["dc_voltage_v"] / volts["rf_voltage_v"]
        exact = region.resolution(2.0 * ratio)
        shown = "no window: above the exact apex" if exact is None else f"{exact:.4g}"
        print(f"| {target:g} | {ratio:.8f} | {shown} |")


if __name__ == "__main__":
    main(sys.argv[1:])
