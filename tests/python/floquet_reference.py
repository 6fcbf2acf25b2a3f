"""A second simulator of rods of finite length, written separately from the
C++ one: scipy's DOP853 for the fundamental solutions (dense output, so that
any entry phase is exact), Floquet's theorem for the periods, and losses
found on a fine sample of each period, vectorised over ions with NumPy.

Field, entry and loss follow the model the C++ simulator documents: the
ideal quadrupole, x'' + (a - 2q cos 2xi) x = 0 and y'' - (a - 2q cos 2xi) y
= 0, an entry phase xi0 uniform in [0, pi), entry points uniform in a disc,
no transverse velocity, and loss when x^2 + y^2 >= r0^2 at any time of a
flight of `cycles` periods. Lengths are in units of r0.
"""

import numpy as np
from scipy.integrate import solve_ivp

SAMPLES = 1024  # per period: a maximum between samples is missed by ~1e-6 r0


def _period(a, q):
    """The fundamental solutions u1, u2 on SAMPLES + 1 points of xi in
    [0, pi], a dense interpolant of them, and the monodromy matrix."""
    def rhs(xi, s):
        g = a - 2.0 * q * np.cos(2.0 * xi)
        return [s[1], -g * s[0], s[3], -g * s[2]]

    sol = solve_ivp(rhs, (0.0, np.pi), [1.0, 0.0, 0.0, 1.0], method="DOP853", rtol=1e-12,
                    atol=1e-14, dense_output=True)
    grid = np.linspace(0.0, np.pi, SAMPLES + 1)
    values = sol.sol(grid)
    end = sol.sol(np.pi)
    monodromy = np.array([[end[0], end[2]], [end[1], end[3]]])
    return values[[0, 2]].T, sol.sol, monodromy, grid


def transmitted_fraction(a, q, cycles, beam_radius, ions, rng):
    """The fraction of `ions` ions that leave the rods."""
    ux, dense_x, mx, grid = _period(a, q)
    uy, dense_y, my, _ = _period(-a, -q)
    phase = rng.uniform(0.0, np.pi, ions)
    radius = beam_radius * np.sqrt(rng.uniform(0.0, 1.0, ions))
    angle = rng.uniform(0.0, 2.0 * np.pi, ions)
    x0, y0 = radius * np.cos(angle), radius * np.sin(angle)

    def coefficients(dense, start):
        u1, d1, u2, d2 = dense(phase)
        det = u1 * d2 - u2 * d1
        return np.vstack([d2 * start, -d1 * start]) / det  # velocity 0 at entry

    cx, cy = coefficients(dense_x, x0), coefficients(dense_y, y0)
    end = phase + cycles * np.pi
    alive = np.ones(ions, dtype=bool)
    periods = int(np.ceil(end.max() / np.pi))
    for k in range(periods):
        idx = np.nonzero(alive & (end > k * np.pi))[0]
        if len(idx) == 0:
            break
        for chunk in np.array_split(idx, max(1, len(idx) // 4000)):
            x = ux @ cx[:, chunk]
            y = uy @ cy[:, chunk]
            xi = k * np.pi + grid[:, None]
            inside_flight = (xi >= phase[chunk]) & (xi <= end[chunk])
            hit = ((x * x + y * y >= 1.0) & inside_flight).any(axis=0)
            alive[chunk[hit]] = False
        cx = mx @ cx
        cy = my @ cy
    return float(alive.mean())
