"""Tolerances and yield: what fraction of assembled filters meets its
requirements, by Monte Carlo over machining and supply errors.

A study designs the voltages for a target on the nominal filter
(:func:`rodvolt_tools.design.design`), then, for each draw, assembles a
filter with random errors, solves its field (:func:`rodvolt_tools.field.
multipoles`, to order 14), and simulates its peak
(:func:`rodvolt_tools.transmission.peak`) at the nominal voltages
(calibration ``"none"``), at voltages re-centred in mass (``"mass"``: both
scaled by the target over the peak's half-height midpoint, as an
instrument's mass calibration does) or at voltages designed on the draw
(``"full"``).

The error model (:class:`ErrorModel`), each error normal with mean 0:

- every rod's position, radially and tangentially (``rod_position_sigma_um``);
- every rod's radius (``rod_radius_sigma_um``);
- a common scale error of the rod set's cross-section, r0 and the rods'
  radii with it (``r0_sigma_um``);
- the drive frequency (``frequency_sigma_ppm``);
- the supply's DC/RF ratio (``dc_rf_ratio_sigma_ppm``): the DC delivered is
  the DC set times 1 + e. A full calibration tunes through the same supply,
  so it absorbs this error; "none" and "mass" keep it.

Determinism: a draw's errors come from a generator seeded with (seed, draw
index) alone, always 15 normals in the same order, scaled by the sigmas; the
ions are the study's seed's, the same for every draw (common random
numbers: the draws differ by their errors, not by their ions). The
simulator gives the same bits on any number of threads, so a study gives the
same bits on any number of threads or Dask workers, in any order."""

from __future__ import annotations

from rodvolt_tools.tolerance.calibration import DrawFailed, Timing, evaluate, judge, run_draw
from rodvolt_tools.tolerance.engine import (
    DEFAULT_DASK_TIMEOUT_S,
    SchedulerUnreachable,
    check_scheduler,
    check_timeout,
    run,
    run_batch,
    run_dask,
)
from rodvolt_tools.tolerance.model import ERROR_COLUMNS, SOURCES, ErrorModel, assemble, draw_errors
from rodvolt_tools.tolerance.stats import Summary, summarise, wilson_interval
from rodvolt_tools.tolerance.study import (
    CALIBRATIONS,
    OUTPUTS,
    Calibration,
    DrawResult,
    Study,
    prepare,
)
from rodvolt_tools.tolerance.study_file import StudyFile

__all__ = ["ERROR_COLUMNS", "OUTPUTS", "Calibration", "DrawFailed", "DrawResult", "ErrorModel",
           "Study",
           "StudyFile", "Summary", "Timing", "assemble", "draw_errors", "evaluate", "prepare",
           "run", "run_dask", "run_draw", "summarise",
           "wilson_interval", "CALIBRATIONS", "SOURCES", "run_batch",
           "DEFAULT_DASK_TIMEOUT_S", "SchedulerUnreachable", "check_scheduler", "check_timeout",
           "judge"]
