"""A 50-digit reference for the exact stability region, written with mpmath
independently of the C++ code.

a0 and b1 are roots of the characteristic continued fractions (40 terms,
far beyond what 50 digits need for |q| <= 8), found by mpmath's secant
iteration from the small-q series; edges and windows follow from them.
"""

from functools import lru_cache

import mpmath as mp

mp.mp.dps = 50
TERMS = 40


def _a0_fraction(a, q):
    # a = 2q^2 / (a - 4 - q^2 / (a - 16 - q^2 / (a - 36 - ...)))
    tail = mp.mpf(0)
    for r in range(TERMS, 1, -1):
        tail = q * q / (a - 4 * r * r - tail)
    return a - 2 * q * q / (a - 4 - tail)


def _b1_fraction(a, q):
    # a = 1 - q + q^2 / (a - 9 - q^2 / (a - 25 - ...)) on the odd-sine coefficients
    tail = mp.mpf(0)
    for r in range(TERMS, 0, -1):
        tail = q * q / (a - (2 * r + 1) ** 2 - tail)
    return a - (1 - q) - tail


def a0(q):
    q = mp.mpf(q)
    if q == 0:
        return mp.mpf(0)
    guess = -q * q / 2 + 7 * q**4 / 128 if abs(q) < 1 else -2 * abs(q) + 2 * mp.sqrt(abs(q))
    return mp.findroot(lambda a: _a0_fraction(a, q), guess)


def b1(q):
    q = mp.mpf(q)
    guess = 1 - q - q * q / 8 + q**3 / 64 if abs(q) < 1 else -2 * abs(q) + 6 * mp.sqrt(abs(q))
    return mp.findroot(lambda a: _b1_fraction(a, q), guess)


@lru_cache(maxsize=None)
def apex():
    """(q, a) where -a0(q) = b1(q)."""
    q = mp.findroot(lambda q: -a0(q) - b1(q), mp.mpf("0.706"))
    return q, b1(q)


@lru_cache(maxsize=None)
def b1_zero():
    return mp.findroot(b1, mp.mpf("0.908"))


def window(slope):
    """(q_low, q_high) of the scan line a = slope * q, for 0 < slope < apex slope."""
    slope = mp.mpf(slope)
    q_apex, _ = apex()
    q_low = mp.findroot(lambda q: -a0(q) - slope * q, (mp.mpf(0) + mp.mpf("1e-30"), q_apex),
                        solver="illinois", maxsteps=500)
    q_high = mp.findroot(lambda q: b1(q) - slope * q, (q_apex, b1_zero()), solver="illinois",
                         maxsteps=500)
    return q_low, q_high


def resolution(slope):
    q_low, q_high = window(slope)
    return (q_high + q_low) / 2 / (q_high - q_low)
