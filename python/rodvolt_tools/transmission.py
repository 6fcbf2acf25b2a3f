"""What a filter with rods of finite length really transmits.

An ion spends only n = f L / v RF cycles between the rods, v = sqrt(2 e E / m)
for ion energy E and rod length L. :func:`peak` simulates it: N ions at each
of P m/z points around the target, at fixed voltages, each entering at a
uniformly random RF phase and a uniformly random point of a beam disc, lost
when its distance from the axis reaches r0 at any time of its flight. The
C++ simulator (``transmission/``) uses transfer matrices over one RF period
and spreads the points over every core with the GIL released; the same seed
gives the same bits on any number of threads, and every point uses the same
ions.

Definitions: the transmission is the fraction of ions that leave the rods;
the resolution at a height (half, or 10 %, of the peak transmission) is the
m/z midway between the profile's outermost crossings of that height, linearly
interpolated, over their distance.

Finite n caps the resolution: at the apex the 10 %-height resolution grows as
n^2 / h, with h about 22 for these definitions (docs/transmission.md), which
:func:`reachable_resolution` uses.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

import rodvolt_tools
from rodvolt_tools import _native

__all__ = ["H_10PCT", "Peak", "apex_voltages", "peak", "reachable_resolution", "rf_cycles"]

# h in R(10 % height) = n^2 / h at the apex, the simulator's fit
# (docs/transmission.md).
H_10PCT: float = _native.APEX_H_10PCT


def rf_cycles(m_over_q_amu_per_z: float, rf_frequency_mhz: float, rod_length_mm: float,
              ion_energy_ev: float) -> float:
    """n = f L / v: the RF cycles a singly charged ion spends between the rods."""
    return _native.rf_cycles(m_over_q_amu_per_z, rf_frequency_mhz, rod_length_mm, ion_energy_ev)


def apex_voltages(r0_mm: float, rf_frequency_mhz: float,
                  m_over_q_amu_per_z: float) -> tuple[float, float]:
    """(RF, DC) that put m/z at the exact apex, where the ideal window has
    zero width: q = APEX_Q and a = APEX_A."""
    return _native.apex_voltages(r0_mm, rf_frequency_mhz, m_over_q_amu_per_z)


def reachable_resolution(cycles: float) -> float:
    """The 10 %-height resolution that rods of `cycles` RF cycles reach at
    the apex: n^2 / h."""
    return _native.apex_resolution_10pct(cycles)


@dataclass(frozen=True)
class Peak:
    """A simulated peak and what an engineer reads off it."""

    m_over_q_amu_per_z: npt.NDArray[np.float64]  # the profile's m/z points
    transmission: npt.NDArray[np.float64]  # fraction of ions transmitted at each
    rf_voltage_v: float  # per rod peak-to-peak
    dc_voltage_v: float  # pole to pole
    target_m_over_q_amu_per_z: float  # the m/z the scan is centred on
    rf_cycles: float  # n at the target
    peak_transmission: float
    resolution_fwhm: float | None  # None: no peak, or it does not fall to half within the span
    resolution_10pct: float | None  # likewise at 10 % height
    ions: int
    seed: int


def crossings(mz: npt.NDArray[np.float64], t: npt.NDArray[np.float64],
              level: float) -> tuple[float, float] | None:
    """The outermost m/z where the profile crosses `level`, linearly
    interpolated; None when it does not fall below it at both ends."""
    above = np.nonzero(t >= level)[0]
    if len(above) == 0 or level <= 0.0:
        return None
    i, j = int(above[0]), int(above[-1])
    if i == 0 or j == len(t) - 1:
        return None
    left = mz[i - 1] + (level - t[i - 1]) * (mz[i] - mz[i - 1]) / (t[i] - t[i - 1])
    right = mz[j] + (t[j] - level) * (mz[j + 1] - mz[j]) / (t[j] - t[j + 1])
    return float(left), float(right)


def resolution_at(mz: npt.NDArray[np.float64], t: npt.NDArray[np.float64],
                  fraction: float) -> float | None:
    edges = crossings(mz, t, fraction * float(t.max()))
    if edges is None:
        return None
    left, right = edges
    return 0.5 * (left + right) / (right - left)


def peak(
    r0_mm: float,
    rf_frequency_mhz: float,
    rod_length_mm: float,
    ion_energy_ev: float,
    *,
    m_over_q_amu_per_z: float | None = None,
    resolution: float | None = None,
    model: Literal["series", "exact"] = "series",
    rf_voltage_v: float | None = None,
    dc_voltage_v: float | None = None,
    beam_radius_mm: float | None = None,
    transverse_energy_ev: float = 0.0,
    ions: int = 2000,
    points: int = 201,
    span: float | None = None,
    seed: int = 0,
    threads: int = 0,
    progress: Callable[[int, int], None] | None = None,
) -> Peak:
    """Simulate the peak of a filter (r0, f, L) for an ion source (E, beam
    radius, transverse energy) at one operating point: either
    ``m_over_q_amu_per_z`` and ``resolution`` (voltages from ``model``), or
    ``rf_voltage_v`` and ``dc_voltage_v``.

    The profile has `points` m/z points over `span` (full width in m/z;
    by default the ideal window's width and the finite-cycle broadening, with
    room) around the target; `ions` ions at each. The beam radius defaults to
    0.1 r0. `threads` 0 uses every core. `progress(done, total)` is called
    about every 50 ms while the points run. Ctrl-C stops the run within
    about that time and raises KeyboardInterrupt.
    """
    if beam_radius_mm is None:
        beam_radius_mm = 0.1 * r0_mm
    if not (isinstance(ions, int) and ions >= 1):
        raise ValueError("ions must be a positive integer")
    if not (isinstance(points, int) and points >= 3):
        raise ValueError("points must be an integer of at least 3")
    if not (isinstance(seed, int) and 0 <= seed < 2**64):
        raise ValueError("seed must be an integer in [0, 2**64)")

    by_mass = m_over_q_amu_per_z is not None or resolution is not None
    by_voltage = rf_voltage_v is not None or dc_voltage_v is not None
    if by_mass == by_voltage:
        raise ValueError("give either m_over_q_amu_per_z and resolution, or rf_voltage_v and "
                         "dc_voltage_v")
    if by_mass:
        if m_over_q_amu_per_z is None or resolution is None:
            raise ValueError("m_over_q_amu_per_z and resolution go together")
        point = rodvolt_tools.voltages(r0_mm, m_over_q_amu_per_z, resolution, rf_frequency_mhz,
                                       model=model)
        rf, dc, target = point.rf_voltage_v, point.dc_voltage_v, float(m_over_q_amu_per_z)
    else:
        if rf_voltage_v is None or dc_voltage_v is None:
            raise ValueError("rf_voltage_v and dc_voltage_v go together")
        rf, dc = float(rf_voltage_v), float(dc_voltage_v)
        target = _native.peak_centre(r0_mm, rf, dc, rf_frequency_mhz)
    # Every argument of the simulation checked, in C++, before any work.
    _native.check_peak_inputs(rf, dc, r0_mm, rf_frequency_mhz, rod_length_mm, ion_energy_ev,
                              beam_radius_mm, transverse_energy_ev)

    cycles = rf_cycles(target, rf_frequency_mhz, rod_length_mm, ion_energy_ev)
    if span is None:
        span = _default_span(r0_mm, rf, dc, rf_frequency_mhz, target, cycles)
    span = float(span)
    if not (math.isfinite(span) and span > 0.0):
        raise ValueError("span must be finite and positive")
    if span >= 2.0 * target:
        span = 1.9 * target  # keep every m/z positive
    mz = np.linspace(target - span / 2, target + span / 2, points)
    transmission = _native.transmission_profile(
        mz, rf, dc, r0_mm, rf_frequency_mhz, rod_length_mm, ion_energy_ev, beam_radius_mm,
        transverse_energy_ev, ions, seed, threads, progress)

    top = float(transmission.max())
    return Peak(
        m_over_q_amu_per_z=mz,
        transmission=transmission,
        rf_voltage_v=rf,
        dc_voltage_v=dc,
        target_m_over_q_amu_per_z=target,
        rf_cycles=cycles,
        peak_transmission=top,
        resolution_fwhm=resolution_at(mz, transmission, 0.5) if top > 0 else None,
        resolution_10pct=resolution_at(mz, transmission, 0.1) if top > 0 else None,
        ions=ions,
        seed=seed,
    )


def _default_span(r0_mm: float, rf: float, dc: float, rf_frequency_mhz: float, target: float,
                  cycles: float) -> float:
    """The exact window's width in m/z and the finite-cycle broadening
    (about m h / n^2 on each side, taking h = 16), with room for the tails."""
    width = 0.0
    if dc > 0.0:
        try:
            width = rodvolt_tools.mass_resolution(r0_mm, rf, dc, rf_frequency_mhz,
                                                  model="exact").delta_m_over_q
        except RuntimeError:
            width = 0.0
    else:
        width = target
    return 1.5 * width + 8.0 * target * 16.0 / cycles**2
