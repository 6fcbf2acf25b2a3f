"""The trials a search is made of: one simulated peak each, on one filter
with one run size and the same ions every time."""

from __future__ import annotations

import copy
import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import rodvolt_tools
from rodvolt_tools import transmission as sim
from rodvolt_tools.errors import ArgumentValueError
from rodvolt_tools.field import Multipoles
from rodvolt_tools.profile import FilterProfile

# Ions a point by default: on the ideal filter (transfer matrices) a design
# of 10,000 ions takes a few seconds; integrated filters cost about
# INTEGRATED_COST times as much per ion, and take 2,000.
DEFAULT_IONS = {"ideal": 10000, "integrated": 2000}
# The most ions a point that a search raises its trials to for a precise
# enough resolution: beyond it a trial's memory and time are out of scale
# with a design, whatever the work bound.
MAX_IONS = 1_000_000


@dataclass(frozen=True)
class Trial:
    """One simulated peak of a search: the exact model's window R and the
    m/z asked of it, the voltages, and what the peak shows."""

    window_resolution: float
    model_m_over_q_amu_per_z: float
    rf_voltage_v: float
    dc_voltage_v: float
    peak: sim.Peak
    peak_mz: float | None  # the half-height midpoint; None without a peak

    def resolution(self, height: sim.Height) -> tuple[float | None, float | None]:
        """The peak's resolution at `height` and its error."""
        return self.peak.resolution_at(height)


def _highest(values: npt.NDArray[np.float64], errors: npt.NDArray[np.float64]) -> int | None:
    """The index of the highest resolution, taken conservatively: the one
    whose value less its error is highest (NaN: none). Past the limit peaks
    grow ragged, and the highest R read off one is often its noise. A value
    without an error (a group of ions without a resolution) counts only
    where none has one."""
    if np.all(np.isnan(values)):
        return None
    lower = values - errors
    return int(np.nanargmax(values if np.all(np.isnan(lower)) else lower))


class _Search:
    """Trials on one filter with one run size: the same ions every time."""

    def __init__(self, profile: FilterProfile, ions: int | None, points: int, seed: int,
                 threads: int, max_ion_cycles: float,
                 progress: Callable[[int, int], None] | None,
                 multipoles: Multipoles | None = None):
        self.profile = profile
        if ions is None:
            ions = DEFAULT_IONS["ideal" if profile.ideal else "integrated"]
        self.ions, self.points, self.seed, self.threads = ions, points, seed, threads
        self.max_ion_cycles, self.progress = max_ion_cycles, progress
        self.strength = 1.0
        rods = profile.multipoles() if multipoles is None else multipoles
        if rods is not None:
            self.strength = rods.quadrupole_strength
        self.arguments = {**profile.peak_arguments(), "multipoles": rods}
        # One request for every trial, which varies its voltages and span.
        self.request = sim.request(**self.arguments, rf_voltage_v=1.0, dc_voltage_v=0.0,
                                   ions=ions, points=points, seed=seed, threads=threads,
                                   max_ion_cycles=max_ion_cycles)
        self.trials: list[Trial] = []

    def raise_ions(self, factor: float) -> str | None:
        """Run the trials to come with `factor` times the ions, if the work
        bound allows it (None), or say why not. The first ions stay the
        same ions (each ion's random numbers are its own)."""
        ions = math.ceil(self.ions * factor)
        last = self.trials[-1].peak
        if ions > MAX_IONS:
            return f"{ions:,} ions a point, more than the {MAX_IONS:,} a design runs"
        if last.ion_cycles * ions / self.ions > self.max_ion_cycles:
            return (f"{ions:,} ions a point, past the work bound of {self.max_ion_cycles:g} "
                    f"ion-cycles a peak")
        self.ions = self.request.ions = ions
        return None

    def trial(self, window: float, model_mz: float, span: float | None) -> Trial:
        p = self.profile
        point = rodvolt_tools.voltages(p.r0_mm, model_mz, window, p.rf_frequency_mhz,
                                       model="exact", quadrupole_strength=self.strength)
        if not (math.isfinite(point.rf_voltage_v) and math.isfinite(point.dc_voltage_v)):
            # The model gives voltages that overflow as they are; the filter
            # that asks for them is at fault, not voltages nobody typed.
            raise ArgumentValueError(
                f"r0_mm and rf_frequency_mhz out of range: m/z {model_mz!r} needs RF "
                f"{point.rf_voltage_v!r} V", ("r0_mm", "rf_frequency_mhz"))
        request = copy.copy(self.request)
        request.rf_voltage_v, request.dc_voltage_v = point.rf_voltage_v, point.dc_voltage_v
        request.span = span
        peak = sim.simulate(request, multipoles=self.arguments["multipoles"],
                            progress=self.progress)
        result = Trial(window, model_mz, point.rf_voltage_v, point.dc_voltage_v, peak,
                       sim.half_height_centre(peak))
        self.trials.append(result)
        return result
