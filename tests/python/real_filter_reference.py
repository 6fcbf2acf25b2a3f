"""An independent flight through a real filter, for the tests: x and y
integrated directly in time by scipy's DOP853, from the potential as the
docs state it, with nothing shared with the C++ simulator but the CODATA
constants.

Phi(x, y, z, t) = sum_n (rho/r0)^n (A_n cos n theta + B_n sin n theta)
                  * (U f_dc(z) + V cos(w t + phi) f_rf(z)),
m x'' = -e dPhi/dx, m y'' = -e dPhi/dy, z = v t.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp

E = 1.602176634e-19  # C, exact (SI 2019)
AMU = 1.6605390666e-27  # kg, CODATA 2018


def shape(s, alpha, beta, fringe):
    if s <= 0.0:
        return 0.0
    return 1.0 - math.exp(-alpha * s - beta * s * s) if fringe else 1.0


def fly(*, mz, rf, dc, r0_mm, f_mhz, length_mm, energy_ev, x_mm, y_mm, vx=0.0, vy=0.0,
        phase=0.0, a=None, b=None, fringe=False, exit_fringe=False, alpha=2.21, beta=1.88,
        prefilter_mm=0.0, times=None, rtol=1e-10):
    """x and y (mm) at `times` (s), up to the first time rho reaches r0.
    Returns (times reached, x, y, loss time or None)."""
    m = mz * AMU
    r0 = r0_mm * 1e-3
    U, V = dc / 2.0, rf / 2.0
    w = 2.0 * math.pi * f_mhz * 1e6
    v = math.sqrt(2.0 * E * energy_ev / m)
    pre, total = prefilter_mm * 1e-3, prefilter_mm * 1e-3 + length_mm * 1e-3
    if a is None and b is None:
        coeffs = {2: complex(1.0, 0.0)}
    else:
        a = [] if a is None else list(a)
        b = [] if b is None else list(b)
        n_max = max(len(a), len(b))
        coeffs = {}
        for n in range(1, n_max):
            an = a[n] if n < len(a) else 0.0
            bn = b[n] if n < len(b) else 0.0
            if an or bn:
                coeffs[n] = complex(an, -bn)

    def factors(t):
        z = v * t
        out = shape((total - z) / r0, alpha, beta, True) if exit_fringe else 1.0
        f_rf = shape(z / r0, alpha, beta, fringe) * out
        if z < pre:
            f_dc = 0.0
        else:
            f_dc = shape((z - pre) / r0, alpha, beta, fringe) * out if fringe else out
        return f_rf, f_dc

    def rhs(t, s):
        x, y, vx_, vy_ = s
        wz = complex(x / r0, y / r0)
        if abs(wz) > 1.5:  # past the rods: the event has the loss already
            return [vx_, vy_, 0.0, 0.0]
        # dP/dw of P = Re sum C_n w^n
        d = sum(n * c * wz ** (n - 1) for n, c in coeffs.items())
        f_rf, f_dc = factors(t)
        g = U * f_dc + V * math.cos(w * t + phase) * f_rf
        ax = -E * g * d.real / r0 / m
        ay = E * g * d.imag / r0 / m
        return [vx_, vy_, ax, ay]

    def hit(t, s):
        return s[0] ** 2 + s[1] ** 2 - r0 * r0
    hit.terminal = True
    t_end = total / v
    if times is None:
        times = np.linspace(0.0, t_end, 101)
    breaks = sorted({0.0, t_end} | ({pre / v} if pre > 0 else set()))
    state = [x_mm * 1e-3, y_mm * 1e-3, vx, vy]
    ts, xs, ys = [], [], []
    lost = None
    for t0, t1 in zip(breaks[:-1], breaks[1:]):
        inside = [t for t in times if t0 <= t <= t1 and not (ts and t <= ts[-1])]
        sol = solve_ivp(rhs, (t0, t1), state, method="DOP853", rtol=rtol,
                        atol=rtol * 1e-3 * r0, t_eval=inside, events=hit,
                        # A twentieth of an RF period at most: where the field
                        # starts at zero the first step would see no force.
                        max_step=min((t1 - t0) / 4, 0.05 / (f_mhz * 1e6)))
        ts += list(sol.t)
        xs += list(sol.y[0] * 1e3)
        ys += list(sol.y[1] * 1e3)
        if sol.status == 1:
            lost = float(sol.t_events[0][0])
            break
        state = list(sol.y[:, -1]) if sol.y.shape[1] and sol.t[-1] == t1 else list(
            solve_ivp(rhs, (t0, t1), state, method="DOP853", rtol=rtol, atol=rtol * 1e-3 * r0,
                      max_step=0.05 / (f_mhz * 1e6)).y[:, -1])
    return np.array(ts), np.array(xs), np.array(ys), lost
