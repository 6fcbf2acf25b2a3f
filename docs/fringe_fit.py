"""The default shape of the entrance fringe field, from Laplace's equation.

    python docs/fringe_fit.py

Model: the rods' quadrupole potential on the wall of a cylinder of radius r0
for z > 0, and a grounded plane (the entrance plate) at z = 0, with no gap
and no aperture. In units of r0, Phi = phi(rho, z) cos 2 theta with
phi(1, z) = 1 for z > 0; the plane makes phi odd in z, so a sine transform
solves it exactly:

    phi(rho, z) = (2 / pi) int_0^inf sin(k z) / k * I_2(k rho) / I_2(k) dk,

and the quadrupole strength on the axis, f(z) = lim phi / rho^2, is

    f(z) = (2 / pi) int_0^inf sin(k z) / k * (k / 2)^2 / (2 I_2(k)) dk.

f rises from 0 at the plate to 1 within about 1.5 r0. The script fits
f(z) = 1 - exp(-alpha z - beta z^2) to it by least squares over
0 < z <= 4 (80 points) and prints alpha, beta and the largest deviation.
The simulator's defaults (FRINGE_ALPHA, FRINGE_BETA) are these, rounded to
three digits. Needs scipy.
"""

import numpy as np
from scipy import integrate, optimize, special


def strength_on_axis(z: float) -> float:
    """f(z): the axis's quadrupole strength at z r0 from the plate."""
    def weight(k: float) -> float:
        # (k/2)^2 / (2 I_2(k)) / k = k / (8 I_2(k)), with the scaled Bessel
        # function ive = I_2 e^-k so that nothing overflows; 1 / k near 0.
        return k * np.exp(-k) / (8.0 * special.ive(2, k)) if k > 0 else 0.0
    value, _ = integrate.quad(weight, 0.0, np.inf, weight="sin", wvar=z, limit=400)
    return 2.0 / np.pi * value


def fit() -> tuple[float, float, float]:
    z = np.linspace(0.0, 4.0, 81)[1:]
    f = np.array([strength_on_axis(x) for x in z])
    def model(z, alpha, beta):
        return 1.0 - np.exp(-alpha * z - beta * z * z)
    (alpha, beta), _ = optimize.curve_fit(model, z, f, p0=(1.5, 0.2))
    return float(alpha), float(beta), float(np.max(np.abs(model(z, alpha, beta) - f)))


def main() -> None:
    alpha, beta, deviation = fit()
    print(f"alpha = {alpha:.4f}, beta = {beta:.4f}, largest deviation {deviation:.4f}")


if __name__ == "__main__":
    main()
