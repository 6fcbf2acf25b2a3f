"""The series model, transcribed a second time in plain Python.

A golden reference for the C++ core and the rodvolt module: written from the
model's description, not from the C++ code, and sharing nothing with it but
IEEE double arithmetic and the C library's pow (math.pow calls it). Every
operation is written in the model's order and grouping, so the results must
equal the core's bit for bit. It is slow and straightforward on purpose:
every bisection step evaluates the boundary with pow.
"""

import math

APEX_Q = 0.706252
BOUNDARY_ZERO_Q = 0.909104
Q_FLOOR = 1e-9
ROOT_TOLERANCE = 1e-12
MAX_BISECTION_STEPS = 200
SLOPE_FLOOR = 1e-6
SLOPE_MARGIN = 1e-9
ELEMENTARY_CHARGE = 1.602176634e-19
ATOMIC_MASS_UNIT = 1.6605390666e-27
TWO_PI = 6.283185307179586
TWICE_ELEMENTARY_CHARGE = 3.204353268e-19

NAN = math.nan


def boundary(q, q_switch):
    """a on the upper edge: the left series below q_switch, the right one from it on."""
    q2 = q * q
    q4 = math.pow(q, 4.0)
    q6 = math.pow(q, 6.0)
    q8 = math.pow(q, 8.0)
    if q < q_switch:
        return -((((q4 * 7.0) * 0.0078125 - q2 * 0.5) - (q6 * 29.0) / 2304.0)
                 + (q8 * 68687.0) / 18874368.0)
    q3 = math.pow(q, 3.0)
    q5 = math.pow(q, 5.0)
    q7 = math.pow(q, 7.0)
    a = 1.0 - q
    a = a - q2 * 0.125
    a = a + q3 * 0.015625
    a = a + q4 / 1536.0
    a = a + (q5 * 11.0) / 36864.0
    a = a + (q6 * 49.0) / 589824.0
    a = a - (q7 * 55.0) / 9437184.0
    a = a - (q8 * 265.0) / 113246208.0
    return a


def bisect(residual, lo, hi):
    """The model's bisection rule: stop on a small residual or a small bracket."""
    r_lo = residual(lo)
    for _ in range(MAX_BISECTION_STEPS):
        mid = (lo + hi) * 0.5
        r_mid = residual(mid)
        if abs(r_mid) < ROOT_TOLERANCE:
            return mid
        if (hi - lo) * 0.5 < ROOT_TOLERANCE:
            return mid
        if (r_mid < 0.0) == (r_lo < 0.0):  # NaN is not negative
            lo, r_lo = mid, r_mid
        else:
            hi = mid
    return (lo + hi) * 0.5


def crossing_residual(slope):
    return lambda q: boundary(q, APEX_Q) - slope * q


def crossing(slope, q_lo, q_hi):
    return bisect(crossing_residual(slope), q_lo, q_hi)


def apex_slope():
    return boundary(APEX_Q, APEX_Q) / APEX_Q


def window(slope):
    """(valid, q_low, q_high, q_center, a_center, width, resolution)."""
    if not (slope > 0.0 and slope < apex_slope()):  # NaN has no window either
        return (False, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    # A scan line already under the boundary at Q_FLOOR crosses it below the
    # bracket: the window then opens at Q_FLOOR.
    if crossing_residual(slope)(Q_FLOOR) < 0.0:
        q_low = crossing(slope, Q_FLOOR, APEX_Q)
    else:
        q_low = Q_FLOOR
    q_high = crossing(slope, APEX_Q, BOUNDARY_ZERO_Q)
    width = q_high - q_low
    q_center = (q_high + q_low) * 0.5
    resolution = q_center / width
    a_center = q_center * slope
    return (True, q_low, q_high, q_center, a_center, width, resolution)


def floor_resolution():
    return window(SLOPE_FLOOR)[6]


def slope_for_resolution(resolution):
    floor = floor_resolution()
    if floor >= resolution:
        return -1.0
    top = apex_slope() - SLOPE_MARGIN
    return bisect(lambda s: window(s)[6] - resolution, SLOPE_FLOOR, top)


def solve_mass_resolution(dc, rf, r0_m, f_hz):
    """(valid, mass_kg, resolution, slope, q_center, a_center)."""
    slope = (dc + dc) / rf
    valid, _, _, q_center, a_center, _, resolution = window(slope)
    if not valid:
        return (False, 0.0, 0.0, slope, 0.0, 0.0)
    w = (f_hz * TWO_PI) * r0_m
    mass = ((rf * TWICE_ELEMENTARY_CHARGE) / q_center) / (w * w)
    return (True, mass, resolution, slope, q_center, a_center)


def solve_voltages(mass_kg, delta_mass_kg, r0_m, f_hz):
    """(valid, resolution, slope, q_center, a_center, dc, rf)."""
    resolution = mass_kg / delta_mass_kg
    slope = slope_for_resolution(resolution)
    if slope < 0.0:
        return (False, resolution, 0.0, 0.0, 0.0, 0.0, 0.0)
    _, _, _, q_center, a_center, _, _ = window(slope)
    k = (f_hz * TWO_PI) * r0_m
    scale = (k * k) * mass_kg
    rf = ((scale * q_center) * 0.5) / ELEMENTARY_CHARGE
    dc = ((scale * a_center) * 0.25) / ELEMENTARY_CHARGE
    return (True, resolution, slope, q_center, a_center, dc, rf)


def calculate_mass_resolution(r0_mm, rf_v, dc_v, f_mhz):
    """The module's function for positive finite arguments: (m/z, R) or None."""
    valid, mass, resolution, *_ = solve_mass_resolution(dc_v, rf_v, r0_mm * 0.001,
                                                        f_mhz * 1000000.0)
    return (mass / ATOMIC_MASS_UNIT, resolution) if valid else None


def calculate_voltages(r0_mm, mz, resolution, f_mhz):
    """The module's function for positive finite arguments: (rf, dc) or None."""
    mass = mz * ATOMIC_MASS_UNIT
    valid, *_, dc, rf = solve_voltages(mass, mass / resolution, r0_mm * 0.001, f_mhz * 1000000.0)
    return (rf, dc) if valid else None
