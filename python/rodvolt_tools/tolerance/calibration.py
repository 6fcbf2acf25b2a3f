"""A draw under the study's calibration: at the nominal voltages, re-centred
in mass, or designed on the assembled filter."""

from __future__ import annotations

import re
import time
from dataclasses import dataclass
from typing import Protocol

import numpy as np

from rodvolt_tools import design
from rodvolt_tools import transmission as sim
from rodvolt_tools.tolerance.model import assemble, draw_errors
from rodvolt_tools.tolerance.study import DrawResult, Study

class DrawFailed(RuntimeError):
    """A draw whose sampled errors give a filter that cannot be built (rods
    that meet, a radius below zero, a field that does not converge): the
    draw, its errors and why, in one line. A run that cannot succeed, not
    a request to change: the study's sigmas produced it."""

    def __init__(self, draw: int, errors: dict[str, float], reason: str):
        # The field's words name its own parameters; here they are the
        # draw's rods.
        reason = reason.removeprefix("the rod set cannot be built: ")
        reason = re.sub(r"rod_radius_ratios\[(\d)\] must be finite and positive, not (\S+)",
                        r"rod \1's radius would be \2 r0", reason)
        sampled = ", ".join(f"{k} {v:.4g}" for k, v in errors.items() if v != 0.0)
        super().__init__(f"draw {draw} cannot be built: {reason}; its sampled errors: "
                         f"{sampled or 'none'}")
        self.draw, self.errors, self.reason = draw, errors, reason


@dataclass
class Timing:
    """Seconds a draw spent on its field, its simulation and its design
    (re-centring or re-designing)."""

    field: float = 0.0
    simulation: float = 0.0
    design: float = 0.0


def run_draw(study: Study, draw: int, threads: int = 0,
             timing: Timing | None = None) -> DrawResult:
    """One draw of the study."""
    return evaluate(study, draw_errors(study.errors, study.seed, draw), draw, threads, timing)


def evaluate(study: Study, e: dict[str, float], draw: int = -1, threads: int = 0,
             timing: Timing | None = None) -> DrawResult:
    """The filter of given errors (ERROR_COLUMNS, every one) under the
    study's voltages and calibration."""
    timing = timing if timing is not None else Timing()
    start = time.perf_counter()
    try:
        moved, rods = assemble(study.profile, e)
    except ValueError as error:
        raise DrawFailed(draw, e, str(error)) from None
    timing.field += time.perf_counter() - start
    arguments = {**moved.peak_arguments(), "multipoles": rods}
    # The draw's one request, at the nominal voltages; a re-centring varies
    # them.
    request = sim.request(**arguments, rf_voltage_v=study.rf_voltage_v,
                          dc_voltage_v=study.dc_voltage_v, span=study.span, ions=study.ions,
                          points=study.points, seed=study.seed, threads=threads,
                          max_ion_cycles=study.max_ion_cycles)

    def at(rf: float, dc: float) -> sim.Peak:
        request.rf_voltage_v, request.dc_voltage_v = rf, dc
        return sim.simulate(request, multipoles=rods)

    mz = study.m_over_q_amu_per_z
    supply = 1.0 + 1e-6 * e["dc_rf_ratio_ppm"]
    rf, dc = study.rf_voltage_v, study.dc_voltage_v * supply
    if study.calibration == "full":
        start = time.perf_counter()
        try:
            designed = design.design(moved, mz, **{study.target: study.target_value},  # type: ignore[arg-type]
                                 ions=study.ions, points=study.points, seed=study.seed,
                                 threads=threads, start=(study.window_ratio, 1.0),
                                 multipoles=rods, max_ion_cycles=study.max_ion_cycles)
            peak, rf, dc = designed.peak, designed.rf_voltage_v, designed.dc_voltage_v
            design_met = True
        except (design.BeyondReach, design.NoConvergence) as failure:
            # An assembled filter that cannot be tuned to the target is a
            # draw that fails the requirements, not a failed study: its
            # best peak stands.
            if failure.best is None:
                raise
            best = failure.best
            peak, rf, dc = best.peak, best.rf_voltage_v, best.dc_voltage_v
            design_met = False
        timing.design += time.perf_counter() - start
    else:
        design_met = None
        start = time.perf_counter()
        peak = at(rf, dc)
        timing.simulation += time.perf_counter() - start
        centre = sim.half_height_centre(peak)
        if study.calibration == "mass" and centre is not None:
            start = time.perf_counter()
            rf, dc = rf * mz / centre, dc * mz / centre
            peak = at(rf, dc)
            timing.design += time.perf_counter() - start
    centre = sim.half_height_centre(peak)
    meets, resolved = judge(study, peak)
    a = rods.a if rods is not None else np.array([0.0, 0.0, 1.0, 0.0])
    b = rods.b if rods is not None else np.zeros(4)
    return DrawResult(
        draw=draw, errors=e, a1=float(a[1]), b1=float(b[1]), a2=float(a[2]), a3=float(a[3]),
        b3=float(b[3]), rf_voltage_v=rf, dc_voltage_v=dc, peak_mz=centre,
        mass_shift_ppm=None if centre is None else 1e6 * (centre - mz) / mz,
        resolution_fwhm=peak.resolution_fwhm, resolution_fwhm_error=peak.resolution_fwhm_error,
        resolution_10pct=peak.resolution_10pct,
        resolution_10pct_error=peak.resolution_10pct_error,
        peak_transmission=peak.peak_transmission, meets=meets, design_met=design_met,
        resolved=resolved)


class _Judged(Protocol):
    # A peak, or a draw's record of one.
    @property
    def resolution_fwhm(self) -> float | None: ...
    @property
    def resolution_fwhm_error(self) -> float | None: ...
    @property
    def peak_transmission(self) -> float: ...


def judge(study: Study, peak: _Judged) -> tuple[bool | None, bool | None]:
    """Whether a draw's peak meets the study's requirements, and whether its
    resolution is read precisely enough to say: (meets, resolved). Both
    None without requirements.

    A required transmission that the peak misses fails the draw whatever
    its R. A required R is judged when R is read to design.PRECISION of it
    (on at least design.MIN_IONS_FOR_ERROR ions a point, below which the
    error estimate itself is too rough to trust), or when R lies more than
    two of its errors from it on either side; otherwise the draw is
    unresolved: meets None, counted apart from the yield. No peak fails."""
    if study.require_resolution_fwhm is None and study.require_transmission is None:
        return None, None
    if (study.require_transmission is not None
            and peak.peak_transmission < study.require_transmission):
        return False, True
    r, error = peak.resolution_fwhm, peak.resolution_fwhm_error
    required = study.require_resolution_fwhm
    if required is None:
        return True, True
    if r is None:
        return False, True
    if not (design.resolved(error, required) and study.ions >= design.MIN_IONS_FOR_ERROR):
        if study.ions >= design.MIN_IONS_FOR_ERROR and error is not None and (
                abs(r - required) > 2.0 * error):
            return r >= required, False
        return None, False
    return r >= required, True
