"""A second calculation of a rod set's multipoles, written separately from
the C++ library: the charge simulation method. Line charges on a circle
inside each rod (at 0.7 of its radius), fitted by least squares to the rods'
potentials at twice as many points on their surfaces, with zero net charge
and a free constant (the rods without a housing); A_n, B_n from the exact
expansion of each line charge's logarithm about the axis. Lengths in r0."""

import numpy as np


def multipoles(rods, order, charges=160, depth=0.7):
    """rods: (x, y, radius, potential) each; returns (A, B) for n = 0..order."""
    sources, points, values = [], [], []
    for x, y, r, v in rods:
        centre = complex(x, y)
        angle = 2 * np.pi * np.arange(charges) / charges
        sources.append(centre + depth * r * np.exp(1j * angle))
        surface = 2 * np.pi * (np.arange(2 * charges) + 0.5) / (2 * charges)
        points.append(centre + r * np.exp(1j * surface))
        values.append(np.full(2 * charges, v))
    s = np.concatenate(sources)
    p = np.concatenate(points)
    matrix = np.log(np.abs(p[:, None] - s[None, :]))
    matrix = np.hstack([matrix, np.ones((len(p), 1))])
    # Zero net charge, weighted so that it holds to rounding.
    constraint = np.append(np.ones(len(s)), 0.0) * 1e3
    a = np.vstack([matrix, constraint])
    b = np.append(np.concatenate(values), 0.0)
    solution, *_ = np.linalg.lstsq(a, b, rcond=None)
    q, constant = solution[:-1], solution[-1]
    # q log|z - s| = q log|s| - Re sum_n (z / s)^n / n
    c = np.zeros(order + 1, dtype=complex)
    c[0] = constant + np.sum(q * np.log(np.abs(s)))
    for n in range(1, order + 1):
        c[n] = -np.sum(q / s**n) / n
    return c.real, -c.imag
