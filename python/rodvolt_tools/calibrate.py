"""Calibration from measured scans: the instrument on the bench, fitted.

A profile states the filter as drawn. The instrument differs: r0 and the
drive frequency are off by parts per thousand, the RF and DC supplies give
their set values times a gain plus a zero offset, and the ion energy is known
roughly. :func:`calibrate` reads scans of calibrant ions (CSV: set RF, set DC
and intensity, one row per step), finds each calibrant's peak as an analyst
would, and fits the instrument's map from set to true voltages
(``requests/calibration.hpp``):

    RF_true = gain RF_set + rf_offset_v,   DC_true = gain DC_set + dc_offset_v

with the offsets in the profile's conventions. The gain is one mass scale:
r0^2 f^2 and the supplies' gain move every peak alike and are not told apart
by peaks. The mass fit compares each peak's centre with the m/z the exact
model's window centres at the true voltages; the shape fit (``fit_shape``)
compares whole peaks with simulated ones (:func:`rodvolt_tools.transmission.
peak`, the same ions in every trial) and fits the ion energy, the beam's
radius or temperature, round rods' radius ratio and the DC offset with them.

Peaks (:func:`find_peak`): the baseline is a line through the scan's points
away from peaks; the noise is estimated from the data (the baseline's
scatter, and a counting term proportional to the signal from the residuals
of a Savitzky-Golay smooth); SciPy's ``find_peaks`` picks the significant
peaks (prominence of at least SIGNIFICANCE noise standard deviations), and
each calibrant takes the nearest within its window. A peak's centre is the
midpoint of its half-height crossings, the height from a parabola through its
top; the errors of centre and FWHM come from a parametric bootstrap of the
noise model.

This module orchestrates: the voltage map, the masses, the model's peak
centre and the simulator are the C++ library's.
"""

from __future__ import annotations

import copy
import csv
import datetime
import hashlib
import math
import os
import stat
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import rodvolt_tools
from rodvolt_tools import _native
from rodvolt_tools import transmission as sim
from rodvolt_tools.conventions import Conventions
from rodvolt_tools.errors import ArgumentValueError
from rodvolt_tools.errors import real as _real
from rodvolt_tools.profile import FilterProfile

__all__ = ["CALIBRANT_SETS", "Calibrant", "Calibration", "CalibrantPeak", "CalibrationMap",
           "FitError", "NoPeak", "Scan", "ScanError", "calibrants", "calibrate", "find_peak", "mass_fit",
           "read_scan", "shape_fit", "simulated_scan", "write_profile"]


# Named calibrant sets: the ions' formulas, whose m/z the C++ library computes
# from NIST's monoisotopic masses less the electron's. PFTBA
# (perfluorotributylamine) under electron ionisation: CF3+ 69, C3F5+ 131,
# C4F9+ 219, C8F16N+ 414, C9F20N+ 502. Air on a residual gas analyser:
# H2O+ 18, N2+ 28, O2+ 32, Ar+ 40, CO2+ 44.
CALIBRANT_SETS: dict[str, tuple[str, ...]] = {
    "pftba": ("CF3", "C3F5", "C4F9", "C8F16N", "C9F20N"),
    "air": ("H2O", "N2", "O2", "Ar", "CO2"),
}

# A peak is significant when its prominence reaches this many noise
# standard deviations at its top.
SIGNIFICANCE = 5.0
# A calibrant's peak is searched within this fraction of its m/z (at least
# MIN_WINDOW_MZ) of the scan's m/z on the uncalibrated profile.
WINDOW_FRACTION = 0.01
MIN_WINDOW_MZ = 0.5
# Fewer points than this across a peak at half height do not fix its centre.
MIN_POINTS_ACROSS = 5.0
# The largest intensity read: the noise model's variances are squares of
# intensities, summed over a scan's steps (every intensity times 1e300 ended
# in an OverflowError).
MAX_INTENSITY = 1e150
# Bootstrap replicas of a peak's measurement.
BOOTSTRAP = 200
# Samples of other ions that give the shape fit's model's share of its
# errors (each one trial: its errors' own relative error is about
# 1 / sqrt(2 MODEL_SAMPLES)), and the tables of other ions that give the
# position fit's (each as costly as four trials).
MODEL_SAMPLES = 16
POSITION_SAMPLES = 6
# The shape fit's Gauss-Newton: its iterations at most; the half-width of
# its central differences, in finite-difference steps (a twentieth of a
# peak's width for the map, 2 % for the source); the step, in standard
# errors, under which it has converged; and its trials of simulated peaks,
# about, over both its searches (its progress's scale: 245 to 541 on the
# blind tests' filters).
SHAPE_ITERATIONS = 8
SHAPE_STEPS = 2.0
# The search unit of the source's parameters, relative to their values
# (2 % unless named). The transverse temperature mostly changes how many
# ions pass, which each peak's free height takes up, and little of the
# peaks' shapes: over 2 % the few ions whose fate it changes made its
# differences steep, its error a tenth of what it is, and the search stayed
# where it started (from 0.05 and 0.09 eV, a hidden 0.07 eV came out at
# 0.051 +- 0.0005 and 0.085 +- 0.001). Over 30 % it came out at 0.082 +-
# 0.008 and 0.066 +- 0.008.
SOURCE_STEPS = {"transverse_temperature_ev": 0.3}
SHAPE_TOLERANCE = 0.1
# Tenfold raises of its damping tried before a step that lowers chi^2 is
# given up for (1e-3 to 1e2 times the normal matrix's diagonal).
SHAPE_DAMPINGS = 6
# The longest step it takes, in search units: its first, undamped step from
# the profile's values, on a model linear only near them, took a beam of
# 0.2 mm to 0.05 mm, into another valley that it then stopped in.
SHAPE_REACH = 10.0
SHAPE_TRIALS = 300
# Walks along the valley of the DC offset after the search, each followed by
# the search again; a walk's steps (one standard error each) at most; the
# Gauss-Newton steps that settle each onto the valley's floor; and the fall
# of chi^2 that a walk must make to count, above the floor's roughness.
VALLEY_WALKS = 4
VALLEY_STEPS = 12
VALLEY_SETTLE = 3
VALLEY_GAIN = 4.0
# After the search, the map's parameters (the gain and the offsets) are
# refitted with the source held, by up to MAP_REFITS Gauss-Newton steps on
# differences over MAP_STEPS search units; if that lowers chi^2 by more than
# VALLEY_GAIN, the search runs again from there. The data fix a peak's
# position to about a thousandth of its width, and the search's differences
# over SHAPE_STEPS, a tenth of it, are a hundred standard errors: a chord,
# not a slope. On one fit (filter E's second set of scans) the gain's
# column came out at 64 over two units against 150 over 0.02 to 0.3; the
# steps it predicted raised chi^2, and the search stopped at chi^2 1263
# where the hidden values give 256 on the same ions. The peaks move
# smoothly with these parameters, and a tenth of a unit moves enough ions'
# fates. (Narrow differences throughout the search end it lower still on
# narrow peaks, but along the valley of the DC offset and the energy,
# several errors from the hidden values.)
MAP_STEPS = 0.1
MAP_REFITS = 3
# The errors' Jacobians: ERROR_JACOBIANS of them at the fitted values, each
# on ions of its own, over ERROR_STEPS search units either side (SHAPE_STEPS
# unless named). A difference on one set of ions is the parameter's slope
# plus the few ions whose fates it flips, and that noise adds to every
# column's length: J^T J comes out too large and the errors too small. The
# beam's columns on two sets of ions have a median cosine of 0.34 (the
# energy's 0.79), and on an outside tester's 27 fits its errors came out up
# to 16 times too small. Two independent sets' noise is independent, so
# J1^T J2 has the noise-free J^T J as its mean; wider steps for the beam
# and the energy raise their slopes over the noise (over 20 % and 10 % the
# median cosines are 0.70 and 0.91).
ERROR_JACOBIANS = 3
ERROR_STEPS = {"beam_radius_mm": 10.0, "ion_energy_ev": 5.0}
# The searches, each on ions of its own, whose mean is the fit. Samples of
# other ions at the fitted values give the model's share to first order,
# as the residuals' changes times the slope, but a search on other ions
# ends elsewhere along the valley of the DC offset and the energy, whose
# floor is a staircase of the ions' fates: on an outside tester's 27 fits
# three searches each spread 5.2, 1.9 and 2.7 times as far (in variance,
# median) as the first order says for the DC offset, the energy and the
# beam. Two searches halve the model's variance and measure it.
SHAPE_SEARCHES = 2
# How the shape and position fits draw their simulated ions: scrambled
# Sobol' points, whose fractions on these peaks have a fifth of the
# variance of independent draws at the same ions and cost.
MODEL_SAMPLING: sim.Sampling = "rqmc"
# Fits of a peak's height on weights that hold the model's variance at
# that height (the first on the data's alone). On filter D's peaks at the
# hidden values the third changes the weights by 0.03 to 1.2 %, a fourth
# would by at most 0.09 %.
HEIGHT_PASSES = 3
# The shape fit's ions a step: fewer than MIN_SHAPE_IONS are refused (at 7
# to 64 the fitted values lay up to 12 errors from a hidden filter's with
# chi^2 per degree of freedom near 1, so that nothing would show it), fewer
# than SHAPE_IONS_CHECKED, where the blind tests check its errors, are a
# warning. A chi^2 per degree of freedom above POOR_FIT is a warning too: on
# the blind tests' fits it is 0.24 to 1.0, and of 65 fits of an outside
# tester's hidden filters (4000 and 8000 ions) none above 1.1 had its values
# within three errors, while three between 1.5 and 2, unwarned at 2, lay 9.6
# to 16.9 errors off.
MIN_SHAPE_IONS = 100
SHAPE_IONS_CHECKED = 4000
POOR_FIT = 1.5
# The chance below which the mass fit's chi^2 is a warning: a calibrant's
# mass given wrong by 0.3 (69.3 for CF3+) gave chi^2 per degree of freedom
# 3658 and residuals of hundreds of ppm, reported as a fit.
MASS_FIT_CHANCE = 1e-3
# What a calibration says when the shape fit's search ran into its cap.
NOT_CONVERGED = (f"the shape fit did not converge: its search stopped after {SHAPE_ITERATIONS} "
                 f"iterations with its last step above {SHAPE_TOLERANCE} standard error, so the "
                 "fitted values may lie off the minimum by more than their errors; check the "
                 "peaks' plot, or start from the profile with the fitted source")


def few_ions_note(ions: int) -> str:
    """What a calibration says when its shape fit flew fewer ions a step
    than its errors were checked at."""
    return (f"the shape fit flew {ions} ions a step: its errors were checked against hidden "
            f"filters at {SHAPE_IONS_CHECKED} and more, and at 256 and 1024 some fitted values "
            "lay 4 to 6 errors from the hidden ones; give more --ions for errors to rely on")


def _improbable(chi2: float, dof: int) -> bool:
    """Whether a chi^2 this high has a chance below MASS_FIT_CHANCE if the
    errors were right."""
    from scipy.stats import chi2 as distribution  # type: ignore[import-untyped]
    return bool(distribution.sf(chi2, dof) < MASS_FIT_CHANCE)


def poor_mass_fit_note(chi2_per_dof: float) -> str:
    """What a calibration says when the calibrants' centres do not fit one
    map within their errors."""
    return (f"the mass fit's chi^2 per degree of freedom is {chi2_per_dof:.3g}: the calibrants' "
            "centres do not fit one map within their errors; check that each calibrant's mass "
            "belongs to its peak")


def poor_fit_note(chi2_per_dof: float) -> str:
    """What a calibration says when the shape fit's peaks do not follow the
    measured ones within their noise."""
    return (f"the shape fit's chi^2 per degree of freedom is {chi2_per_dof:.3g}: the simulated "
            "peaks do not follow the measured ones within their noise, and its errors, scaled "
            "up by the square root, may not cover the values' true error; check the profile's "
            "rods and source, and give more --ions")


# What a calibration says when its shape fit fitted the transverse
# temperature (from 10 fits of one hidden filter's scans: model seeds 0-3,
# starts 0.05 and 0.09 eV, 2000 and 4000 ions a step).
TEMPERATURE_NOTE = (
    "the transverse temperature changes mostly how many ions pass, which each peak's free "
    "height takes up, so the peaks' shapes fix it weakly: ten fits of a hidden 0.070 eV gave "
    "0.055 to 0.174 eV, with errors of 0.0065 to 0.070 eV; a source given by its beam radius "
    "fits better")


def rough_note(names: Sequence[str], ions: int) -> str:
    """What a calibration says when the simulated peaks follow some
    parameters by no more than their own noise."""
    return (f"the simulated peaks change with {', '.join(names)} by no more than their own "
            f"noise at {ions} ions a step, so the peaks barely determine "
            f"{'it' if len(names) == 1 else 'them'} and the stated errors are rough; give more "
            "--ions")


def at_edge_note(names: Sequence[str]) -> str:
    """What a calibration says when the shape fit ended where the simulator
    flies only one side of some parameters' differences."""
    return (f"the shape fit ended at the edge of what the simulator flies ({', '.join(names)} "
            "a few difference steps from zero), not at a minimum within it, so the fitted "
            "values and their errors are not to be trusted; start from a profile nearer the "
            "instrument's")


class ScanError(ValueError):
    """A scan file that cannot be used: the file, and the row or column, in
    one line."""


class NoPeak(RuntimeError):
    """A calibrant without a peak of its own: none significant in its
    window, or only one that another calibrant matched."""


class FitError(RuntimeError):
    """A fit whose parameters the peaks do not determine."""


@dataclass(frozen=True)
class Calibrant:
    """A calibrant ion: its name (a formula, or the m/z typed) and m/z."""

    name: str
    m_over_q_amu_per_z: float


def calibrants(name: str) -> tuple[Calibrant, ...]:
    """A named calibrant set's ions with their monoisotopic m/z."""
    key = name.lower()
    if key not in CALIBRANT_SETS:
        raise ValueError(f"calibrant must be one of {', '.join(CALIBRANT_SETS)}, not {name!r}")
    return tuple(Calibrant(f + "+", _native.ion_m_over_q(f)) for f in CALIBRANT_SETS[key])


def _calibrants_of(given: str | Sequence[float] | Sequence[Calibrant]) -> tuple[Calibrant, ...]:
    if isinstance(given, str):
        return calibrants(given)
    out = []
    for item in given:
        if isinstance(item, Calibrant):
            out.append(item)
            continue
        if isinstance(item, bool) or not isinstance(item, (int, float)):
            raise TypeError(f"calibrants must be a set's name or m/z numbers, not "
                            f"{type(item).__name__}")
        value = float(item)
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"calibrants: the m/z {value!r} must be finite and positive")
        out.append(Calibrant(f"m/z {value:g}", value))
    if len(out) < 2:
        raise ValueError("calibrants: at least two are needed for a mass scale and an offset")
    masses = sorted(c.m_over_q_amu_per_z for c in out)
    if any(b - a <= 0.0 for a, b in zip(masses, masses[1:])):
        raise ValueError("calibrants: the same m/z is given twice")
    return tuple(out)


# ------------------------------------------------------------------ the map

@dataclass(frozen=True)
class CalibrationMap:
    """The instrument's map from set to true voltages: a common gain and the
    supplies' zero offsets in the profile's conventions (``conventions``)."""

    gain: float = 1.0
    rf_offset_v: float = 0.0
    dc_offset_v: float = 0.0
    conventions: Conventions = field(default_factory=Conventions)

    def __post_init__(self) -> None:
        for name in ("gain", "rf_offset_v", "dc_offset_v"):
            object.__setattr__(self, name, _real(name, getattr(self, name)))
        # The C++ checks of the map (a finite, positive gain, finite
        # offsets), when it is made rather than at its first use.
        try:
            _native.calibrated_voltages(self.gain, *self._native_offsets(), 0.0, 0.0)
        except ValueError as error:
            raise ArgumentValueError(str(error), (str(error).split()[0],)) from None

    @staticmethod
    def _finite(pair: tuple[float, float], what: str) -> tuple[float, float]:
        if not (math.isfinite(pair[0]) and math.isfinite(pair[1])):
            raise ArgumentValueError(
                f"the {what} overflow: {pair[0]!r} V RF, {pair[1]!r} V DC",
                ("gain", "rf_offset_v", "dc_offset_v"))
        return pair

    def _native_offsets(self) -> tuple[float, float]:
        return self.conventions.rf_in(self.rf_offset_v), self.conventions.dc_in(self.dc_offset_v)

    def true_voltages(self, rf_set: float, dc_set: float) -> tuple[float, float]:
        """Set values in the profile's conventions to rodvolt's (per rod
        peak-to-peak RF, pole-to-pole DC) on the rods."""
        rf0, dc0 = self._native_offsets()
        return self._finite(_native.calibrated_voltages(self.gain, rf0, dc0,
                                                        self.conventions.rf_in(rf_set),
                                                        self.conventions.dc_in(dc_set)),
                            "voltages on the rods")

    def set_voltages(self, rf_true: float, dc_true: float) -> tuple[float, float]:
        """rodvolt's voltages on the rods to the values to set, in the
        profile's conventions."""
        rf0, dc0 = self._native_offsets()
        rf, dc = self._finite(_native.set_voltages(self.gain, rf0, dc0, rf_true, dc_true),
                              "voltages to set")
        return self.conventions.rf_out(rf), self.conventions.dc_out(dc)


# ---------------------------------------------------------------- the scans

@dataclass(frozen=True)
class Scan:
    """One scan file: set voltages (the profile's conventions) and
    intensities in the order measured, and the file's SHA-256."""

    path: str
    rf_set_v: npt.NDArray[np.float64]
    dc_set_v: npt.NDArray[np.float64]
    intensity: npt.NDArray[np.float64]
    sha256: str


_COLUMNS = ("rf_voltage_v", "dc_voltage_v", "intensity")


def _rows(name: str, lines: list[str], start: int) -> Iterator[tuple[int, list[str]]]:
    """The CSV rows with their line numbers; a row the csv module cannot
    read (a cell over its size limit, a stray quote) is a ScanError naming
    it, not a traceback."""
    reader = csv.reader(lines)
    number = start
    while True:
        try:
            row = next(reader)
        except StopIteration:
            return
        except csv.Error as error:
            raise ScanError(f"{name}: row {number}: not readable as CSV: {error}") from None
        yield number, row
        number += 1


def read_scan(path: str | os.PathLike[str]) -> Scan:
    """A scan CSV: optional leading '#' lines, a header with rf_voltage_v,
    dc_voltage_v and intensity (other columns ignored), then one row a step.
    ScanError names the file and the row or column of what is wrong."""
    name = os.fspath(path)
    try:
        mode = os.stat(name).st_mode
    except OSError as error:
        raise ScanError(f"{name}: cannot read the scan: {error.strerror or error}") from None
    if not stat.S_ISREG(mode):
        raise ScanError(f"{name}: not a regular file")
    try:
        raw = Path(name).read_bytes()
        # A leading byte-order mark, as spreadsheets write "CSV UTF-8", is
        # not part of the first column's name.
        text = raw.decode("utf-8-sig")
    except OSError as error:
        raise ScanError(f"{name}: cannot read the scan: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise ScanError(f"{name}: not a text file (UTF-8)") from None
    lines = text.splitlines()
    first = 0
    while first < len(lines) and lines[first].lstrip().startswith("#"):
        first += 1
    if first == len(lines) or not lines[first].strip():
        raise ScanError(f"{name}: no header line (rf_voltage_v, dc_voltage_v, intensity)")
    reader = _rows(name, lines[first:], first + 1)
    header = [h.strip() for h in next(reader)[1]]
    for column in _COLUMNS:
        if column not in header:
            raise ScanError(f"{name}: column {column}: missing from the header (line {first + 1})")
        if header.count(column) > 1:
            raise ScanError(f"{name}: column {column}: given twice in the header")
    where = [header.index(c) for c in _COLUMNS]
    values: list[list[float]] = []
    for number, row in reader:
        if not row or all(not cell.strip() for cell in row):
            continue
        if row[0].lstrip().startswith("#"):
            raise ScanError(f"{name}: row {number}: a '#' line inside the data; comments go "
                            "before the header")
        if len(row) != len(header):
            raise ScanError(f"{name}: row {number}: {len(row)} cells, the header has {len(header)}")
        parsed = []
        for column, index in zip(_COLUMNS, where):
            cell = row[index].strip()
            try:
                value = float(cell)
            except ValueError:
                raise ScanError(f"{name}: row {number}, column {column}: not a number: "
                                f"{cell!r}") from None
            if not math.isfinite(value):
                raise ScanError(f"{name}: row {number}, column {column}: not finite: {cell!r}")
            if value < 0.0:
                raise ScanError(f"{name}: row {number}, column {column}: negative: {cell!r}")
            if column == "intensity" and value > MAX_INTENSITY:
                raise ScanError(f"{name}: row {number}, column {column}: too large: {cell!r} "
                                f"(the noise model squares it; at most {MAX_INTENSITY:g})")
            parsed.append(value)
        values.append(parsed)
    if len(values) < 2 * MIN_POINTS_ACROSS:
        raise ScanError(f"{name}: {len(values)} rows, too few for a peak")
    table = np.array(values, dtype=np.float64)
    return Scan(name, table[:, 0], table[:, 1], table[:, 2], hashlib.sha256(raw).hexdigest())


# ---------------------------------------------------------------- the peaks

@dataclass(frozen=True)
class MeasuredPeak:
    """A calibrant's peak in a scan, in steps of the scan: the half-height
    midpoint and FWHM with their bootstrap errors, the set voltages at the
    midpoint (the profile's conventions), the height above the baseline,
    and the noise model var = baseline_noise^2 + counting * signal."""

    scan: Scan
    centre_step: float
    centre_step_error: float
    left_step: float
    right_step: float
    fwhm_steps: float
    fwhm_steps_error: float
    height: float
    rf_set_v: float
    dc_set_v: float
    baseline_noise: float
    counting: float
    signal: npt.NDArray[np.float64]  # the scan's intensity less its baseline
    region: tuple[int, int]  # the steps of the peak's shape, [start, stop)


def _savgol(y: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], float]:
    """A cubic Savitzky-Golay smooth over 7 points and its centre weight."""
    from scipy.signal import savgol_coeffs, savgol_filter  # type: ignore[import-untyped]
    window = 7 if len(y) >= 7 else (len(y) | 1) - 2
    smooth = savgol_filter(y, window, 3 if window > 3 else 1, mode="interp")
    h0 = float(savgol_coeffs(window, 3 if window > 3 else 1)[window // 2])
    return smooth, h0


@dataclass(frozen=True)
class _Prepared:
    signal: npt.NDArray[np.float64]
    smooth: npt.NDArray[np.float64]
    baseline_noise: float
    counting: float
    peaks: npt.NDArray[np.intp]


def _prepare(scan: Scan) -> _Prepared:
    """Baseline, noise model and significant peaks of a scan."""
    from scipy.signal import find_peaks, peak_widths
    y = scan.intensity
    steps = np.arange(len(y), dtype=np.float64)
    smooth, h0 = _savgol(y)
    # First guess of the noise: the scatter of the differences, robustly.
    rough = 1.4826 * float(np.median(np.abs(np.diff(y) - np.median(np.diff(y))))) / math.sqrt(2)
    rough = max(rough, 1e-12 * max(float(np.abs(y).max()), 1.0))
    found, _ = find_peaks(smooth, prominence=SIGNIFICANCE * rough)
    away = np.ones(len(y), dtype=bool)
    if len(found):
        widths = peak_widths(smooth, found, rel_height=0.5)[0]
        for p, w in zip(found, widths):
            reach = int(math.ceil(2.0 * max(w, 1.0)))
            away[max(0, p - reach):p + reach + 1] = False
    if away.sum() >= 5:
        slope, intercept = np.polyfit(steps[away], y[away], 1)
        baseline = slope * steps + intercept
        rest = y[away] - baseline[away]
        noise = 1.4826 * float(np.median(np.abs(rest - np.median(rest))))
    else:
        baseline = np.full(len(y), float(np.quantile(y, 0.1)))
        noise = rough
    signal = y - baseline
    smooth_signal = smooth - baseline
    # The counting term: the smooth's residual variance, corrected for the
    # smooth's own share (1 - h0), less the baseline's, per unit signal.
    bright = smooth_signal > 0.2 * max(float(smooth_signal.max()), 0.0)
    counting = 0.0
    if bright.sum() >= 3:
        # The median, not the mean: a smooth misses a peak's steep edges by
        # more than the noise at a few points. The median of a squared
        # normal variable is 0.4549 of its mean.
        excess = ((signal - smooth_signal)[bright] ** 2 / (1.0 - h0)
                  - noise**2) / smooth_signal[bright]
        counting = max(float(np.median(excess)) / 0.4549, 0.0)
    sigma_top = np.sqrt(noise**2 + counting * np.maximum(smooth_signal, 0.0))
    floor = max(noise, 1e-12 * max(float(np.abs(y).max()), 1.0))
    found, props = find_peaks(smooth_signal, prominence=SIGNIFICANCE * floor)
    # A maximum must stand out of the counting noise at its top, or it is a
    # bump on a brighter peak's flank. The scan's most prominent one is on
    # no brighter peak's flank, so the baseline's noise alone judges it: on
    # a flat-topped peak six steps wide the smooth misses the steep edges,
    # the counting term came out 900 times the Poisson value, and a peak of
    # 10^4 counts over a baseline of 20 was called not significant.
    keep = props["prominences"] >= SIGNIFICANCE * sigma_top[found]
    # The cubic smooth has side lobes: beside a peak's steep edge (6000
    # counts falling to 340 in four steps, then 141, 65, 37, 14) it dipped
    # to -14 and rose to 35, a maximum 49 above its dip that was taken for
    # a peak. A three-point mean cannot ring, so any other maximum must
    # have one of the mean's, as significant, within two steps.
    mean = np.convolve(signal, np.ones(3) / 3.0, mode="same")
    tops, _ = find_peaks(mean, prominence=SIGNIFICANCE * floor)
    keep &= np.array([np.any(np.abs(tops - p) <= 2) for p in found], dtype=bool)
    if len(found):
        keep[int(np.argmax(props["prominences"]))] = True
    return _Prepared(signal, smooth_signal, noise, counting, found[keep])


def _measure(signal: npt.NDArray[np.float64], smooth: npt.NDArray[np.float64], p: int) -> tuple[float, float, float, float] | None:
    """(left crossing, right crossing, height, top) of the peak at step p:
    the height from a parabola through the points above 70 % of the smooth's
    top, the crossings of half of it the outermost within the region where
    the smooth stays above a tenth of it, linearly interpolated."""
    top = float(smooth[p])
    if top <= 0.0:
        return None
    lo = p
    while lo > 0 and smooth[lo - 1] > 0.7 * top:
        lo -= 1
    hi = p
    while hi < len(smooth) - 1 and smooth[hi + 1] > 0.7 * top:
        hi += 1
    height = top
    if hi - lo >= 2:
        x = np.arange(lo, hi + 1, dtype=np.float64) - p
        c2, c1, c0 = np.polyfit(x, signal[lo:hi + 1], 2)
        if c2 < 0.0 and abs(c1 / (2 * c2)) <= hi - lo:
            height = float(c0 - c1 * c1 / (4 * c2))
    a = p
    while a > 0 and smooth[a - 1] > 0.1 * top:
        a -= 1
    b = p
    while b < len(smooth) - 1 and smooth[b + 1] > 0.1 * top:
        b += 1
    half = 0.5 * height
    above = np.nonzero(signal[a:b + 1] >= half)[0]
    if len(above) == 0:
        return None
    i, j = a + int(above[0]), a + int(above[-1])
    if i == 0 or j == len(signal) - 1:
        return None
    left = (i - 1) + (half - signal[i - 1]) / (signal[i] - signal[i - 1])
    right = j + (signal[j] - half) / (signal[j] - signal[j + 1])
    return float(left), float(right), height, top


def _too_narrow(scan: Scan, calibrant: Calibrant, p: int, across: float) -> None:
    raise ScanError(f"{scan.path}: the peak of {calibrant.name} (m/z "
                    f"{calibrant.m_over_q_amu_per_z:g}) at data row {p + 1} has {across:.1f} "
                    f"points across it at half height; at least {MIN_POINTS_ACROSS:g} are "
                    "needed")


def _mz_text(value: float, decimals: int) -> str:
    """An m/z in a message: fixed decimals where they read well, else six
    significant digits (a mistyped 1e308 is not shown in 309 digits, nor
    1e-300 as 0.000000)."""
    if _fixed(value):
        return f"{value:.{decimals}f}"
    return f"{value:.6g}"


def _fixed(value: float) -> bool:
    return value == 0.0 or 1e-3 <= abs(value) < 1e7


def _mz_range(lo: float, hi: float) -> str:
    """A window's ends in one format, fixed or six significant digits."""
    if _fixed(lo) and _fixed(hi):
        return f"{lo:.4f} to {hi:.4f}"
    return f"{lo:.6g} to {hi:.6g}"


def find_peak(scan: Scan, prepared: _Prepared, step_mz: npt.NDArray[np.float64], calibrant: Calibrant,
              window_mz: float, rng: np.random.Generator) -> MeasuredPeak | None:
    """The calibrant's peak: the significant peak nearest its m/z on the
    uncalibrated axis `step_mz`, within `window_mz`; None if there is none.
    ScanError for one with fewer than MIN_POINTS_ACROSS points across it."""
    mz = calibrant.m_over_q_amu_per_z
    candidates = [int(p) for p in prepared.peaks if abs(step_mz[p] - mz) <= window_mz]
    inside = np.nonzero(np.abs(step_mz - mz) <= window_mz)[0]
    if not candidates:
        # A peak too narrow for the smooth (a few points across) still
        # stands out of the baseline's noise in the raw signal; it is found
        # so that it is refused for its width, not missed.
        if len(inside) == 0:
            return None
        p = int(inside[np.argmax(prepared.signal[inside])])
        if prepared.signal[p] < SIGNIFICANCE * max(prepared.baseline_noise, 1.0):
            return None
        measured = _measure(prepared.signal, prepared.signal, p)
        if measured is not None and measured[1] - measured[0] < MIN_POINTS_ACROSS:
            _too_narrow(scan, calibrant, p, measured[1] - measured[0])
        return None
    p = min(candidates, key=lambda k: abs(step_mz[k] - mz))
    measured = _measure(prepared.signal, prepared.smooth, p)
    if measured is None:
        return None
    left, right, height, _ = measured
    if right - left < MIN_POINTS_ACROSS:
        _too_narrow(scan, calibrant, p, right - left)
    # Errors: the measurement repeated on the smooth plus the noise model's
    # noise.
    sigma = np.sqrt(prepared.baseline_noise**2
                    + prepared.counting * np.maximum(prepared.smooth, 0.0))
    centres, widths = [], []
    for _ in range(BOOTSTRAP):
        fake = prepared.smooth + sigma * rng.standard_normal(len(sigma))
        again = _measure(fake, prepared.smooth, p)
        if again is not None:
            centres.append(0.5 * (again[0] + again[1]))
            widths.append(again[1] - again[0])
    centre = 0.5 * (left + right)
    steps = np.arange(len(scan.rf_set_v), dtype=np.float64)
    fwhm = right - left
    reach = int(math.ceil(2.0 * fwhm))
    region = (max(0, int(math.floor(left)) - reach), min(len(steps), int(math.ceil(right)) + reach + 1))
    return MeasuredPeak(
        scan=scan, centre_step=centre,
        centre_step_error=float(np.std(centres, ddof=1)) if len(centres) > 2 else math.inf,
        left_step=left, right_step=right, fwhm_steps=fwhm,
        fwhm_steps_error=float(np.std(widths, ddof=1)) if len(widths) > 2 else math.inf,
        height=height, rf_set_v=float(np.interp(centre, steps, scan.rf_set_v)),
        dc_set_v=float(np.interp(centre, steps, scan.dc_set_v)),
        baseline_noise=prepared.baseline_noise, counting=prepared.counting,
        signal=prepared.signal, region=region)


# ------------------------------------------------------------- the mass fit

def _strength(profile: FilterProfile) -> float:
    rods = profile.multipoles()
    return 1.0 if rods is None else rods.quadrupole_strength


def _axis_mz(profile: FilterProfile, cmap: CalibrationMap, rf_set: float, dc_set: float,
             strength: float) -> float:
    """The m/z the exact model's window centres on at these set values."""
    rf, dc = cmap.true_voltages(rf_set, dc_set)
    return _native.predicted_centre(profile.r0_mm, rf, dc, profile.rf_frequency_mhz, strength)


@dataclass(frozen=True)
class FitResult:
    """Parameters by name with standard errors and correlations, and the
    fit's chi^2 per degree of freedom."""

    names: tuple[str, ...]
    values: npt.NDArray[np.float64]
    errors: npt.NDArray[np.float64]
    correlation: npt.NDArray[np.float64]
    chi2_per_dof: float
    dof: int
    converged: bool = True  # False: an iterative search stopped at its cap
    # Parameters whose differences at the end flew one side only: the fit
    # ended at the edge of what the simulator flies.
    at_edge: tuple[str, ...] = ()
    # Parameters that the simulated peaks follow by no more than their own
    # noise (_noise_free_normal), whose errors are therefore rough.
    rough: tuple[str, ...] = ()


def _covariance(jacobian: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Errors and correlation from a Jacobian of residuals in standard
    deviations."""
    return _errors(np.linalg.pinv(jacobian.T @ jacobian))


def _errors(cov: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Standard errors and correlations of a covariance."""
    errors = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    scale = np.where(errors > 0.0, errors, 1.0)
    return errors, cov / np.outer(scale, scale)


def mass_fit(profile: FilterProfile, peaks: Sequence[MeasuredPeak],
             cals: Sequence[Calibrant], *, start: CalibrationMap | None = None,
             dc_offset_fixed: bool = True) -> tuple[CalibrationMap, FitResult]:
    """The gain and RF offset (and, not ``dc_offset_fixed``, the DC offset)
    that put each calibrant's m/z at its peak's centre; a held DC offset
    keeps `start`'s value.
    """
    from scipy.optimize import least_squares  # type: ignore[import-untyped]
    conventions = Conventions(profile.rf_convention, profile.dc_convention)
    start = start or CalibrationMap(conventions=conventions)
    strength = _strength(profile)
    masses = np.array([c.m_over_q_amu_per_z for c in cals])
    fixed = dc_offset_fixed
    names = ("gain", "rf_offset_v") if fixed else ("gain", "rf_offset_v", "dc_offset_v")
    steps = [np.arange(len(p.scan.rf_set_v), dtype=np.float64) for p in peaks]

    def model(theta: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        cmap = replace(start, gain=float(theta[0]), rf_offset_v=float(theta[1]),
                       dc_offset_v=float(theta[2]) if not fixed else start.dc_offset_v)
        return np.array([_axis_mz(profile, cmap, p.rf_set_v, p.dc_set_v, strength)
                         for p in peaks])

    # A peak's error in m/z: its centre's error in steps times the axis's
    # m/z per step there, on the starting map.
    per_step = []
    for p, s in zip(peaks, steps):
        i = min(max(int(round(p.centre_step)), 1), len(s) - 2)
        lo = _axis_mz(profile, start, p.scan.rf_set_v[i - 1], p.scan.dc_set_v[i - 1], strength)
        hi = _axis_mz(profile, start, p.scan.rf_set_v[i + 1], p.scan.dc_set_v[i + 1], strength)
        per_step.append(abs(hi - lo) / 2.0)
    sigma = np.array([p.centre_step_error for p in peaks]) * np.array(per_step)

    theta0 = np.array([start.gain, start.rf_offset_v, start.dc_offset_v][:len(names)])
    typical_rf = float(np.mean([p.rf_set_v for p in peaks]))
    typical_dc = float(np.mean([p.dc_set_v for p in peaks])) or 1.0
    scale = np.array([1e-3, 1e-3 * typical_rf, 1e-3 * typical_dc][:len(names)])

    def residual(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        out: npt.NDArray[np.float64] = (model(theta0 + x * scale) - masses) / sigma
        return out

    try:
        fit = least_squares(residual, np.zeros(len(names)), method="lm", x_scale=1.0,
                            diff_step=1e-6)
    except ValueError as error:
        # Peaks the calibrants' masses do not fit pull the map out of what
        # the model reads; the model's words would name options this fit
        # never had.
        raise FitError(f"the mass fit left the voltages the model can read ({error}): check "
                       "that each calibrant's mass belongs to its peak") from None
    theta = theta0 + fit.x * scale
    jac = fit.jac / scale
    errors, corr = _covariance(jac)
    dof = len(peaks) - len(names)
    chi2 = float(np.sum(fit.fun**2))
    cmap = replace(start, gain=float(theta[0]), rf_offset_v=float(theta[1]),
                   dc_offset_v=float(theta[2]) if not fixed else start.dc_offset_v)
    return cmap, FitResult(names, theta, errors, corr,
                           chi2 / dof if dof > 0 else math.nan, dof)


def _at_least(name: str, value: object, minimum: int) -> int:
    """A count of at least `minimum`, checked by type and value."""
    count = sim._count(name, value)
    if count < minimum:
        raise ArgumentValueError(f"{name} must be at least {minimum}", (name,))
    return count


# ---------------------------------------------------------- the shape fit

def scan_transmission(profile: FilterProfile, m_over_q: float, rf_true: npt.NDArray[np.float64], dc_true: npt.NDArray[np.float64],
                      *, ions: int | npt.NDArray[np.int64], seed: int, threads: int = 0,
                      peak_arguments: dict[str, Any] | None = None,
                      new_ions: bool = False, sampling: sim.Sampling = "random") -> npt.NDArray[np.float64]:
    """The fraction of ions of one m/z that `profile`'s filter transmits at
    each step of true voltages (rodvolt's conventions): the same ions at
    every step (common random numbers), or with ``new_ions`` new ones at
    each (seed + 1 + step), as a measurement has; the ions drawn as
    `sampling` says (transmission.peak's). The steps run on `threads`
    threads (0: every core); each is one point of the simulator's profile
    at the step's voltages."""
    return _scan_steps(profile, m_over_q, rf_true, dc_true, ions=ions, seed=seed, threads=threads,
                       peak_arguments=peak_arguments, new_ions=new_ions, sampling=sampling)[0]


def _offset_seed(seed: int, offset: int) -> int:
    """`seed` moved by `offset` on the simulator's 64-bit seeds: the seeds
    that a fit or a scan derives from its own (other sets of ions, other
    steps) wrap past the top, so that every seed the caller may give
    (0 to 2**64 - 1) works, not only those a few hundred thousand below
    the top."""
    return (seed + offset) % 2**64


def _scan_steps(profile: FilterProfile, m_over_q: float, rf_true: npt.NDArray[np.float64],
                dc_true: npt.NDArray[np.float64], *, ions: int | npt.NDArray[np.int64], seed: int,
                threads: int, peak_arguments: dict[str, Any] | None, new_ions: bool,
                sampling: sim.Sampling) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """scan_transmission's fractions, and each one's variance as the spread
    of its independent ion groups says (their variance over their number)."""
    from concurrent.futures import ThreadPoolExecutor
    arguments = profile.peak_arguments() if peak_arguments is None else peak_arguments
    counts = np.broadcast_to(np.asarray(ions, dtype=np.int64), (len(rf_true),))
    # One request, varied step by step: its voltages, ions and seed; the
    # profile is the one m/z.
    base = sim.request(**arguments, rf_voltage_v=1.0, dc_voltage_v=0.0, threads=1,
                       sampling=sampling)
    base.m_over_q_grid = [float(m_over_q)]

    def plan(k: int, threads: int) -> Any:
        request = copy.copy(base)
        request.rf_voltage_v, request.dc_voltage_v = float(rf_true[k]), float(dc_true[k])
        request.ions = int(counts[k])
        request.seed = _offset_seed(seed, 1 + k) if new_ions else seed
        request.threads = threads
        return _native.plan_peak(request)

    def spread(groups: npt.NDArray[np.float64]) -> float:
        return float(np.var(groups, ddof=1) / len(groups)) if len(groups) > 1 else math.nan

    if not new_ions and len(rf_true) > 0 and np.all(counts == counts[0]):
        # The same ions at every step: drawn once, the steps spread over
        # the threads in C++.
        flown = _native.run_steps([plan(k, threads) for k in range(len(rf_true))])
        groups = np.asarray(flown.group_transmission)
        return (np.asarray(flown.transmission, dtype=np.float64),
                np.array([spread(g) for g in groups], dtype=np.float64))

    def one(k: int) -> tuple[float, float]:
        result = _native.run_peak(plan(k, 1))
        return float(result.transmission[0]), spread(np.asarray(result.group_transmission)[0])

    workers = (os.process_cpu_count() or 1) if threads == 0 else threads
    with ThreadPoolExecutor(max_workers=workers) as pool:
        steps = list(pool.map(one, range(len(rf_true))))
    return (np.array([t for t, _ in steps], dtype=np.float64),
            np.array([v for _, v in steps], dtype=np.float64))


def _variance_scale(t: npt.NDArray[np.float64], variance: npt.NDArray[np.float64],
                    ions: int) -> float:
    """The simulated fractions' variance over the binomial t (1 - t) / ions
    that independent draws would have, pooled over a peak's steps: about 1
    for plain draws and 0.2 to 0.3 for scrambled Sobol' ones on these
    peaks, whose per-step ratios, from eight groups each, scatter too much
    to weigh a step by. 1 where no step has ions both lost and passed."""
    binomial = t * (1.0 - t) / ions
    used = (binomial > 0.0) & np.isfinite(variance)
    return float(np.sum(variance[used]) / np.sum(binomial[used])) if np.any(used) else 1.0


def _with(profile: FilterProfile, values: dict[str, float]) -> FilterProfile:
    """The profile with some of its numbers replaced (fields by name)."""
    return replace(profile, **values)  # type: ignore[arg-type]


def _source_names(profile: FilterProfile) -> tuple[str, ...]:
    names = ["ion_energy_ev"]
    names.append("transverse_temperature_ev" if profile.transverse_temperature_ev > 0.0
                 else "beam_radius_mm")
    if profile.rod_radius_ratio is not None:
        names.append("rod_radius_ratio")
    return tuple(names)


def _weights(peak: MeasuredPeak, region: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
    """1 / variance of each step of the peak's region, the noise model taken
    at the signal that the step's neighbours predict: its leave-one-out
    smooth, (s - h0 y) / (1 - h0) for a least-squares smooth s of centre
    weight h0. Weights taken from each step's own count (Neyman's chi^2)
    favour the steps whose noise fell low, which narrows the fitted peak
    and biases the DC offset, the parameter that sets the width."""
    smooth, h0 = _savgol(peak.signal)
    loo = (smooth - h0 * peak.signal) / (1.0 - h0)
    # A baseline without noise (a detector whose zero reads exactly zero)
    # leaves only the counting term, which vanishes where the neighbours
    # predict no signal: a step is known no better than the data's own
    # resolution, the least step between two of its values, and a variance
    # of zero there gave a weight that overflowed the fit.
    floor = 0.0
    if not peak.baseline_noise > 0.0:
        gaps = np.diff(np.unique(peak.scan.intensity))
        floor = float(gaps.min()) if len(gaps) else 0.0
    var = peak.baseline_noise**2 + peak.counting * np.maximum(loo[region], floor)
    if not np.all(var > 0.0):
        raise FitError(f"{peak.scan.path}: the scan has no noise to weigh its steps by: its "
                       "baseline is flat and its peak has no counting noise")
    out: npt.NDArray[np.float64] = 1.0 / var
    return out


def _height_and_weights(y: npt.NDArray[np.float64], w: npt.NDArray[np.float64],
                        t: npt.NDArray[np.float64], ions: int, scale: float = 1.0
                        ) -> tuple[float, npt.NDArray[np.float64]]:
    """A peak's height a (signal per unit of simulated transmission) and the
    weights of its steps against the model a t: 1 / (var(y) + scale a^2 t
    (1 - t) / ions), the data's variance (1 / `w`) and the simulated
    fraction's together (binomial, times `scale` for ions not drawn
    independently), with a refitted on them HEIGHT_PASSES times.

    The model's variance belongs in the weights: with the data's alone, the
    expected chi^2 at any parameters holds the sum of w a^2 var(t), which
    at a few thousand ions a step is several times the data's own share and
    changes along the valley of the DC offset and the energy, with the
    transmission. The fit then slides down that slope to where the
    simulated peaks transmit most, far beyond its errors, whatever the
    scans' noise. With both variances in the weights each step's expected
    share is about one wherever the model is right. (Taken at the data's
    expected signal instead of at t, the model's variance follows the
    trial's peak less well: on the narrow peaks of the blind test the DC
    offset came out six to eight standard errors low again.)"""
    a, weight = 0.0, w
    for _ in range(HEIGHT_PASSES):
        denom = float(np.sum(weight * t * t))
        a = float(np.sum(weight * y * t) / denom) if denom > 0.0 else 0.0
        weight = 1.0 / (1.0 / w + scale * a * a * t * (1.0 - t) / ions)
    return a, weight


def _cost(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
          point: npt.NDArray[np.float64]) -> float:
    """|residual|^2 at `point`."""
    r = residual(point)
    return float(r @ r)


def _differences(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
                 x: npt.NDArray[np.float64], where: Callable[[int], str],
                 edges: list[int] | None = None,
                 half_width: float | Sequence[float] = SHAPE_STEPS) -> npt.NDArray[np.float64]:
    """The shape fit's Jacobian: central differences of `residual` over
    `half_width` search units (SHAPE_STEPS; one for all parameters, or one
    each) either side of `x`. The same ions in every
    trial make the model a staircase in each parameter, which a wide,
    centred difference averages where a forward one of a single step
    measures a few ions' changes of fate. Near the edge of what the
    simulator flies (a beam or an energy a few units from zero, where a walk
    along a valley can end) the side beyond it is refused, and the column is
    the other side's difference, and its index is appended to `edges`;
    FitError, naming `where(j)`, when neither side flies."""
    def flown(point: npt.NDArray[np.float64]) -> npt.NDArray[np.float64] | None:
        try:
            return residual(point)
        except ArgumentValueError:
            return None

    columns = []
    halves = np.broadcast_to(np.asarray(half_width, dtype=np.float64), (len(x),))
    for j in range(len(x)):
        h = float(halves[j])
        up = np.array(x, dtype=np.float64)
        down = np.array(x, dtype=np.float64)
        up[j] += h
        down[j] -= h
        above, below = flown(up), flown(down)
        if above is not None and below is not None:
            columns.append((above - below) / (2.0 * h))
        elif above is not None:
            columns.append((above - residual(x)) / h)
        elif below is not None:
            columns.append((residual(x) - below) / h)
        else:
            raise FitError(f"the shape fit's search reached {where(j)}, where the simulator flies "
                           "neither side of its differences; start from a profile nearer the "
                           "instrument's")
        if (above is None or below is None) and edges is not None:
            edges.append(j)
    return np.column_stack(columns)


def _noise_free_normal(jacobians: Sequence[npt.NDArray[np.float64]],
                       share: npt.NDArray[np.float64]
                       ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                  npt.NDArray[np.bool_]]:
    """J^T J and J^T diag(share) J without the Jacobians' noise, from two
    or more Jacobians on independent ions: the mean over pairs of
    (J_i^T J_k + J_k^T J_i) / 2, in which the noise terms average to zero,
    where J_i^T J_i holds J_i's noise squared.

    Where that leaves an eigenvalue (of J^T J scaled to a unit diagonal)
    below its spread over the pairs, the peaks' slope along it is lost in
    the noise: the eigenvalue is raised to that spread, and the parameters
    that make up most of its vector (a component above one half, or the
    largest) are marked. Returns the two matrices and the marks."""
    count = len(jacobians)
    if count < 2:
        raise ValueError(f"the noise-free normal matrix needs two Jacobians or more, not {count}")
    pairs = [(i, k) for i in range(count) for k in range(i + 1, count)]

    def crossed(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64],
                w: npt.NDArray[np.float64] | float) -> npt.NDArray[np.float64]:
        out: npt.NDArray[np.float64] = 0.5 * ((a.T * w) @ b + (b.T * w) @ a)
        return out

    products = [crossed(jacobians[i], jacobians[k], 1.0) for i, k in pairs]
    normal = np.mean(products, axis=0)
    weighted = np.mean([crossed(jacobians[i], jacobians[k], share) for i, k in pairs], axis=0)
    lengths = np.sqrt(np.mean([np.sum(j * j, axis=0) for j in jacobians], axis=0))
    unit = np.where(lengths > 0.0, lengths, 1.0)
    scale = np.outer(unit, unit)
    values, vectors = np.linalg.eigh(normal / scale)
    if len(pairs) > 1:
        along = np.array([np.einsum("ij,ik,kj->j", vectors, p / scale, vectors) for p in products])
        spread = along.std(axis=0, ddof=1) / math.sqrt(len(pairs))
    else:
        spread = np.zeros_like(values)
    floor = np.maximum(spread, 1e-12 * max(float(values.max()), 1.0))
    low = values < floor
    raised = scale * ((vectors * np.where(low, floor, values)) @ vectors.T)
    weighted = weighted + (raised - normal) * float(np.mean(share))
    marks = np.zeros(len(values), dtype=bool)
    for c in np.flatnonzero(low):
        size = np.abs(vectors[:, c])
        marks |= size > 0.5
        marks[int(np.argmax(size))] = True
    return raised, weighted, marks


def _other_ions(seed: int, k: int) -> int:
    """The seed of the `k`-th other set of ions (k >= 1) that a fit of
    seed `seed` flies: the shape fit's samples for the model's share are 1
    to MODEL_SAMPLES, its errors' Jacobians the next ERROR_JACOBIANS, its
    further searches those after; the position fit's tables 1 to
    POSITION_SAMPLES."""
    return _offset_seed(seed, 7919 * k)


def _search_seed(seed: int, k: int) -> int:
    """The seed of the ions of the shape fit's search `k` (of
    SHAPE_SEARCHES): the fit's own for the first, other ions that the
    errors do not fly for the rest."""
    return seed if k == 0 else _other_ions(seed, MODEL_SAMPLES + ERROR_JACOBIANS + k)


def _model_share(moves: npt.NDArray[np.float64],
                 searches: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The model's share of the covariance of the mean of independent
    searches' results `searches` (a row each), from the first-order moves
    `moves` (a row each: the fit's change from its own ions' residuals to
    another sample's, two samples' difference, whose variance is twice one
    sample's) and the searches' own spread.

    Each search's own scatter is its first-order part and what its walk
    along the valley adds; the searches' sample covariance measures both,
    but from two searches it has one degree of freedom and comes out below
    a tenth of its mean one time in four. The first-order share, measured
    on many samples, is added to it as a floor: the sum overstates the
    scatter by the first-order part. On an outside tester's 27 fits, each
    searched three times, the 81 pairs of searches left 4 of their 243 z
    scores of the DC offset, the energy and the beam beyond 3, where
    either term alone left 7 and 12 (the largest |z| 3.6, against 4.6 and
    7.9)."""
    count = len(searches)
    first_order: npt.NDArray[np.float64] = moves.T @ moves / (2.0 * len(moves))
    if count < 2:
        return first_order
    spread = np.atleast_2d(np.cov(searches.T, ddof=1))
    out: npt.NDArray[np.float64] = (first_order + spread) / count
    return out


def _gauss_newton(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
                  jacobian: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
                  x: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], bool]:
    """The minimum of |residual|^2 by Levenberg-Marquardt steps on the
    Jacobian `jacobian`: a step is taken when it lowers the sum, else the
    damping grows tenfold; done when a step moves every parameter by less
    than SHAPE_TOLERANCE of its standard error, or after SHAPE_ITERATIONS
    Jacobians. Returns the parameters and whether the search ended at a
    minimum (a small step, or none that lowers the sum) rather than at its
    cap. The residuals are simulated: a general trust-region solver
    takes their roughness for curvature and creeps along the valley of
    correlated parameters with steps of one difference step, stopping far
    from the minimum."""
    r = residual(x)
    cost = float(r @ r)
    damping = 0.0
    for _ in range(SHAPE_ITERATIONS):
        jac = jacobian(x)
        normal = jac.T @ jac
        gradient = jac.T @ r
        errors = np.sqrt(np.clip(np.diag(np.linalg.pinv(normal)), 0.0, None))
        for _ in range(SHAPE_DAMPINGS):
            step = -np.linalg.lstsq(normal + damping * np.diag(np.diag(normal)), gradient,
                                    rcond=None)[0]
            longest = float(np.max(np.abs(step))) if len(step) else 0.0
            if longest > SHAPE_REACH:
                step *= SHAPE_REACH / longest
            trial = x + step
            try:
                r_trial = residual(trial)
            except ArgumentValueError:
                # A step past what the simulator flies (a negative beam or
                # energy) is a step too long, as one that raises chi^2 is.
                damping = 1e-3 if damping == 0.0 else damping * 10.0
                continue
            c_trial = float(r_trial @ r_trial)
            if c_trial < cost:
                x, r, cost = trial, r_trial, c_trial
                damping = 0.0 if damping <= 1e-3 else damping / 10.0
                break
            damping = 1e-3 if damping == 0.0 else damping * 10.0
        else:
            return x, True
        scale = np.where(errors > 0.0, errors, 1.0)
        if np.all(np.abs(step) <= SHAPE_TOLERANCE * scale):
            return x, True
    return x, False


def _walk_valley(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
                 jac: npt.NDArray[np.float64], x: npt.NDArray[np.float64],
                 held: int) -> npt.NDArray[np.float64] | None:
    """A point of lower |residual|^2 along the valley of parameter `held`
    from a minimum `x` of _gauss_newton, or None if there is none. It walks
    in steps of one standard error of `held` along the line on which the
    others follow it at least cost (its column of the covariance), each
    step settled onto the valley's curved floor by Gauss-Newton steps of the
    others on `jac`, the Jacobian at `x`; on either side, until chi^2 has
    risen above its lowest twice running.

    The DC offset and the energy both set the peaks' widths, and their
    valley is long and curved. Its floor is a staircase, since the same
    ions fly every trial, and _gauss_newton's steps along it, shortened by
    the curve, change chi^2 by less than a few ions' changes of fate: it
    stops partway along. A step of a standard error follows the floor's
    slope over the staircase."""
    cov = np.linalg.pinv(jac.T @ jac)
    if not cov[held, held] > 0.0:
        return None
    sigma = math.sqrt(cov[held, held])
    line = cov[:, held] / cov[held, held]
    free = [j for j in range(len(x)) if j != held]
    back = np.linalg.pinv(jac[:, free])

    def cost(point: npt.NDArray[np.float64]) -> float:
        return _cost(residual, point)

    def settle(point: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], float]:
        best, lowest = point, cost(point)
        for _ in range(VALLEY_SETTLE):
            trial = best.copy()
            trial[free] -= back @ residual(best)
            c = cost(trial)
            if c >= lowest:
                break
            best, lowest = trial, c
        return best, lowest

    start = cost(x)
    for side in (1.0, -1.0):
        here, rises = x, 0
        found, lowest = None, start
        for _ in range(VALLEY_STEPS):
            try:
                here, c = settle(here + side * sigma * line)
            except ArgumentValueError:
                break
            if c < lowest:
                found, lowest, rises = here, c, 0
            else:
                rises += 1
                if rises == 2:
                    break
        # Lower by more than the staircase's own steps, or the walk would
        # wander over the floor's noise.
        if found is not None and lowest < start - VALLEY_GAIN:
            return found
    return None


def _refit_map(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
               x: npt.NDArray[np.float64], count: int) -> tuple[npt.NDArray[np.float64], float]:
    """The first `count` parameters (the map's) refitted from `x` with the
    rest held: up to MAP_REFITS Gauss-Newton steps on central differences
    over MAP_STEPS search units at `x`, each kept while it lowers
    |residual|^2. Returns the point and how far |residual|^2 fell (0 if
    no step lowered it, or no difference moved a residual)."""
    held = np.array(x[count:], dtype=np.float64)

    def of_map(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return residual(np.concatenate([values, held]))

    # Near the edge of what the simulator flies it keeps the point: a
    # one-sided difference is no slope to refit on.
    edges: list[int] = []
    try:
        jac = _differences(of_map, np.array(x[:count], dtype=np.float64), str, edges, MAP_STEPS)
    except FitError:
        return x, 0.0
    if edges or not np.any(jac):
        return x, 0.0
    back = np.linalg.pinv(jac)
    start = _cost(residual, x)
    best, lowest = np.array(x, dtype=np.float64), start
    for _ in range(MAP_REFITS):
        trial = best.copy()
        trial[:count] -= back @ residual(best)
        try:
            c = _cost(residual, trial)
        except ArgumentValueError:
            break
        if c >= lowest:
            break
        best, lowest = trial, c
    return best, start - lowest


def _search(residual: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
            jacobian: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
            x: npt.NDArray[np.float64], held: Sequence[int]) -> tuple[npt.NDArray[np.float64], bool]:
    """The shape fit's search: _gauss_newton, then up to VALLEY_WALKS walks,
    each followed by _gauss_newton again. A walk goes along the valley of
    the first parameter of `held` along which there is a lower point (the
    DC offset's, then the beam's). Returns the parameters and whether the
    last search ended at a minimum."""
    x, converged = _gauss_newton(residual, jacobian, x)
    for _ in range(VALLEY_WALKS):
        jac = jacobian(x)
        walked = None
        for j in held:
            walked = _walk_valley(residual, jac, x, j)
            if walked is not None:
                break
        if walked is None:
            break
        x, converged = _gauss_newton(residual, jacobian, walked)
    return x, converged


def shape_fit(profile: FilterProfile, peaks: Sequence[MeasuredPeak],
              cals: Sequence[Calibrant], start: CalibrationMap, *, ions: int = 4000,
              seed: int = 0, threads: int = 0,
              progress: Callable[[int, int], None] | None = None
              ) -> tuple[CalibrationMap, FilterProfile, FitResult, list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]]:
    """The map and the source's parameters that make simulated peaks (the
    same `ions` ions in every trial) match the measured ones by weighted
    least squares, each peak's height free. Returns the map, the profile
    with the fitted source, the fit, and each peak's (measured, model)
    signal over its region."""
    source = _source_names(profile)
    if profile.beam_radius_mm is None and "beam_radius_mm" in source:
        profile = replace(profile, beam_radius_mm=0.1 * profile.r0_mm)
    map_names = ("gain", "rf_offset_v", "dc_offset_v")
    names = map_names + source
    theta0 = np.array([start.gain, start.rf_offset_v, start.dc_offset_v]
                      + [float(getattr(profile, n)) for n in source])
    typical_rf = float(np.mean([p.rf_set_v for p in peaks]))
    typical_dc = float(np.mean([p.dc_set_v for p in peaks])) or 1.0
    # The search's unit of each parameter, which its differences span
    # SHAPE_STEPS times either side: large enough that many ions change fate
    # (the same ions everywhere make the model a step function of its
    # parameters), small against the peaks' widths.
    widths = []
    for p in peaks:
        s = p.scan
        i = min(max(int(round(p.centre_step)), 1), len(s.rf_set_v) - 2)
        widths.append(p.fwhm_steps * abs(s.rf_set_v[i + 1] - s.rf_set_v[i - 1]) / 2 / p.rf_set_v)
    rel = float(np.median(widths))  # FWHM relative to the RF
    step = np.array([0.05 * rel, 0.05 * rel * typical_rf, 0.05 * rel * typical_dc]
                    + [SOURCE_STEPS.get(n, 0.02) * abs(v) if v != 0 else 0.01
                       for n, v in zip(source, theta0[3:])])
    regions = [np.arange(*p.region) for p in peaks]
    measured = [p.signal[r] for p, r in zip(peaks, regions)]
    weights = [_weights(p, r) for p, r in zip(peaks, regions)]
    total = sum(len(r) for r in regions)
    calls = [0]
    # Each peak's model variance over the binomial one, from the groups of
    # the first trial (the profile's values), then held: weights that moved
    # with a noisy estimate would add its noise to chi^2.
    scales: list[float] = []

    def simulate(theta: npt.NDArray[np.float64], seed: int = seed) -> list[npt.NDArray[np.float64]]:
        cmap = replace(start, gain=float(theta[0]), rf_offset_v=float(theta[1]),
                       dc_offset_v=float(theta[2]))
        trial = _with(profile, dict(zip(source, map(float, theta[3:]))))
        arguments = trial.peak_arguments()
        out = []
        for i, (p, r) in enumerate(zip(peaks, regions)):
            true = np.array([cmap.true_voltages(a, b) for a, b in
                             zip(p.scan.rf_set_v[r], p.scan.dc_set_v[r])])
            t, variance = _scan_steps(trial, cals[i].m_over_q_amu_per_z, true[:, 0], true[:, 1],
                                      ions=ions, seed=_offset_seed(seed, i), threads=threads,
                                      peak_arguments=arguments, new_ions=False,
                                      sampling=MODEL_SAMPLING)
            if len(scales) < len(peaks):
                scales.append(_variance_scale(t, variance, ions))
            out.append(t)
        calls[0] += 1
        if progress is not None:
            progress(calls[0], 0)
        return out

    def residual_of(model: list[npt.NDArray[np.float64]]
                    ) -> tuple[npt.NDArray[np.float64], list[float], npt.NDArray[np.float64]]:
        # The residuals, each peak's height, and each step's weight over
        # its data's own (the data's share of the step's variance).
        parts, heights, shares = [], [], []
        for y, w, t, scale in zip(measured, weights, model, scales):
            a, weight = _height_and_weights(y, w, t, ions, scale)
            parts.append((y - a * t) * np.sqrt(weight))
            heights.append(a)
            shares.append(weight / w)
        return np.concatenate(parts), heights, np.concatenate(shares)

    def on(ions_seed: int) -> tuple[Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]],
                                    Callable[..., npt.NDArray[np.float64]]]:
        # The residuals on one set of ions, each point flown once, and
        # their Jacobian (_differences at the search's steps).
        cache: dict[bytes, npt.NDArray[np.float64]] = {}

        def residual(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
            key = np.asarray(x, dtype=np.float64).tobytes()
            if key not in cache:
                cache[key] = residual_of(simulate(theta0 + x * step, ions_seed))[0]
            return cache[key]

        def jacobian(x: npt.NDArray[np.float64], edges: list[int] | None = None
                     ) -> npt.NDArray[np.float64]:
            return _differences(residual, x,
                                lambda j: f"{names[j]} = {theta0[j] + x[j] * step[j]:.6g}", edges)
        return residual, jacobian

    # The walks follow the DC offset's valley with the energy, and where it
    # has no lower point the beam's (or the temperature's): the beam's
    # differences are mostly the staircase's noise, and on filter I's scans
    # (energy 20 % low) the search ran up it to a beam 27 to 57 % high.
    walks = (names.index("dc_offset_v"), len(map_names) + 1)  # source[1]
    found, ended = [], []
    edges: list[int] = []
    for k in range(SHAPE_SEARCHES):
        residual, jacobian = on(_search_seed(seed, k))
        x, converged = _search(residual, jacobian, np.zeros(len(names)), held=walks)
        refit, fall = _refit_map(residual, x, len(map_names))
        if fall > VALLEY_GAIN:
            x, converged = _search(residual, jacobian, refit, held=walks)
        # The search's own Jacobian at its end (mostly flown already, by
        # its last step) says whether it ended at the edge of what the
        # simulator flies.
        jac = jacobian(x, edges)
        for j, name in enumerate(names):
            # A parameter that moves no simulated ion's fate over its
            # differences has no error to state: zero would claim it exact.
            if not np.any(jac[:, j]):
                raise FitError(f"the peaks do not determine {name} at {ions} ions a step: the "
                               f"simulated peaks do not change with it; give more --ions, or a "
                               f"profile whose {name} is nearer the instrument's")
        found.append(x)
        ended.append(converged)
    edges = sorted(set(edges))
    x = np.mean(found, axis=0)
    converged = all(ended)
    theta = theta0 + x * step
    # The data's share of the covariance, and the model's: the same ions in
    # every trial make the simulated peaks one sample of the filter, whose
    # own scatter moves the fit. Samples of other ions at the fitted values
    # move it by -N^-1 J^T times the change of the residuals, N = J^T J
    # (two samples' difference has twice one sample's variance), to first
    # order; the searches' own spread holds the rest (_model_share).
    # The weights hold the model's variance as well as the data's, so the
    # data's share is the sandwich N^-1 J^T diag(share) J N^-1, share the
    # weights over the data's own. A chi^2 above its degrees of freedom
    # says that the residuals scatter more than the noise model allows:
    # the data's share grows by it, as a fit's errors are scaled by
    # sqrt(chi^2 / dof). J and N come from the errors' Jacobians, not the
    # search's (ERROR_JACOBIANS).
    model = simulate(theta)
    base, heights, share = residual_of(model)
    dof = total - len(names) - len(peaks)
    chi2 = float(base @ base)

    halves = [ERROR_STEPS.get(n, SHAPE_STEPS) for n in names]
    jacobians = [_differences(on(_other_ions(seed, MODEL_SAMPLES + 1 + k))[0], x,
                              lambda j: f"{names[j]} = {theta[j]:.6g}", None, halves) / step
                 for k in range(ERROR_JACOBIANS)]
    normal, weighted, rough = _noise_free_normal(jacobians, share)
    inverse_normal = np.linalg.pinv(normal)
    cov_data = (inverse_normal @ weighted @ inverse_normal
                * max(1.0, chi2 / dof if dof > 0 else 1.0))
    inverse = inverse_normal @ np.mean(jacobians, axis=0).T
    moves = []
    for k in range(1, MODEL_SAMPLES + 1):
        other = residual_of(simulate(theta, _other_ions(seed, k)))[0]
        moves.append(-inverse @ (other - base))
    cov_model = _model_share(np.array(moves), np.array(found) * step)
    errors, corr = _errors(cov_data + cov_model)
    cmap = replace(start, gain=float(theta[0]), rf_offset_v=float(theta[1]),
                   dc_offset_v=float(theta[2]))
    fitted = _with(profile, dict(zip(source, map(float, theta[3:]))))
    shapes = [(y, a * t) for y, a, t in zip(measured, heights, model)]
    result = FitResult(names, theta, errors, corr, chi2 / dof, dof, converged,
                       tuple(names[j] for j in edges), tuple(n for n, r in zip(names, rough) if r))
    cmap, result = _position_fit(fitted, peaks, cals, cmap, result, regions, measured, weights,
                                 ions=ions, seed=seed, threads=threads)
    return cmap, fitted, result, shapes


def _position_fit(profile: FilterProfile, peaks: Sequence[MeasuredPeak],
                  cals: Sequence[Calibrant], cmap: CalibrationMap, shape: FitResult,
                  regions: list[npt.NDArray[np.intp]], measured: list[npt.NDArray[np.float64]],
                  weights: list[npt.NDArray[np.float64]], *, ions: int,
                  seed: int, threads: int) -> tuple[CalibrationMap, FitResult]:
    """The gain and RF offset fitted again to the peaks, on simulated peaks
    tabulated once over a fine grid of true RF along each peak's scan line
    and interpolated: the same ions at every trial make the simulated peaks
    a staircase in the parameters, whose treads are wide against the
    positions that the data fix far more closely than the widths.
    Interpolated in a fixed table, the peaks move smoothly with the gain
    and the RF offset. The errors add the data's share, the
    spread of the fit over tables of other ions, and the shifts that one
    standard error of the DC offset and of the ion energy give; they replace
    the shape fit's, so neither is rough (FitResult.rough) any longer."""
    from scipy.optimize import least_squares

    def tables(m: CalibrationMap, source: FilterProfile, table_seed: int
               ) -> list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        out = []
        arguments = source.peak_arguments()
        for i, (p, r) in enumerate(zip(peaks, regions)):
            true = np.array([m.true_voltages(a, b) for a, b in
                             zip(p.scan.rf_set_v[r], p.scan.dc_set_v[r])])
            slope, intercept = np.polyfit(true[:, 0], true[:, 1], 1)
            span = true[:, 0].max() - true[:, 0].min()
            grid = np.linspace(true[:, 0].min() - 0.25 * span, true[:, 0].max() + 0.25 * span,
                               4 * len(r) + 1)
            t = scan_transmission(source, cals[i].m_over_q_amu_per_z, grid,
                                  slope * grid + intercept, ions=ions,
                                  seed=_offset_seed(table_seed, i),
                                  threads=threads, peak_arguments=arguments,
                                  sampling=MODEL_SAMPLING)
            out.append((grid, t))
        return out

    def fit(table: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        def residual(theta: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
            parts = []
            m = replace(cmap, gain=float(theta[0]), rf_offset_v=float(theta[1]))
            for p, r, y, w, (grid, t) in zip(peaks, regions, measured, weights, table):
                rf_true = np.array([m.true_voltages(a, b)[0] for a, b in
                                    zip(p.scan.rf_set_v[r], p.scan.dc_set_v[r])])
                model = np.interp(rf_true, grid, t)
                denom = float(np.sum(w * model * model))
                a = float(np.sum(w * y * model) / denom) if denom > 0.0 else 0.0
                parts.append((y - a * model) * np.sqrt(w))
            return np.concatenate(parts)
        start = np.array([cmap.gain, cmap.rf_offset_v])
        scale = np.array([1e-5, 1e-3 * max(abs(cmap.rf_offset_v), 1.0)])
        found = least_squares(lambda x: residual(start + x * scale), np.zeros(2), method="lm")
        return start + found.x * scale, found.jac / scale

    base, jac = fit(tables(cmap, profile, seed))
    cov = np.linalg.pinv(jac.T @ jac)
    others = np.array([fit(tables(cmap, profile, _other_ions(seed, k)))[0]
                       for k in range(1, POSITION_SAMPLES + 1)] + [base])
    cov = cov + np.cov(others.T)
    names = list(shape.names)
    for name, field_name in (("dc_offset_v", None), ("ion_energy_ev", "ion_energy_ev")):
        j = names.index(name)
        error = float(shape.errors[j])
        moved_map = replace(cmap, dc_offset_v=cmap.dc_offset_v + error) if field_name is None \
            else cmap
        moved_profile = profile if field_name is None else _with(
            profile, {field_name: float(getattr(profile, field_name)) + error})
        shift = fit(tables(moved_map, moved_profile, seed))[0] - base
        cov = cov + np.outer(shift, shift)
    values = shape.values.copy()
    values[:2] = base
    full = np.outer(shape.errors, shape.errors) * shape.correlation
    full[:2, :] = 0.0
    full[:, :2] = 0.0
    full[:2, :2] = cov
    errors, corr = _errors(full)
    return (replace(cmap, gain=float(base[0]), rf_offset_v=float(base[1])),
            FitResult(shape.names, values, errors, corr, shape.chi2_per_dof, shape.dof,
                      shape.converged, shape.at_edge,
                      tuple(n for n in shape.rough if n not in shape.names[:2])))


# ------------------------------------------------------- simulated scans

def simulated_scan(path: str | os.PathLike[str], instrument: FilterProfile,
                   m_over_q: float, rf_set_v: Sequence[float], dc_set_v: Sequence[float], *,
                   truth: CalibrationMap | None = None, ions: int = 20000,
                   baseline_counts: float = 20.0, seed: int = 0, threads: int = 0,
                   nominal: FilterProfile | None = None) -> Path:
    """Write a scan CSV made by the simulator, not measured: ions of
    `m_over_q` sent through `instrument`'s filter (its true r0, frequency,
    source) at each step of set voltages (`instrument`'s conventions), new
    ions at every step as on a real instrument (a Poisson number of mean
    `ions`), the supplies giving ``truth``'s true voltages. The intensity
    counts the transmitted ions (Poisson counts) over a Poisson baseline of
    mean `baseline_counts`. The file also has each step's m/z on `nominal`
    (default: `instrument`) uncalibrated, as an instrument's own axis would,
    and says in its header that it is simulated and with what."""
    rf = np.asarray(rf_set_v, dtype=np.float64)
    dc = np.asarray(dc_set_v, dtype=np.float64)
    if rf.shape != dc.shape or rf.ndim != 1 or len(rf) < 2:
        raise ValueError("rf_set_v and dc_set_v must be sequences of the same length, at least 2")
    ions = _at_least("ions", ions, 1)
    seed = sim._seed(seed)
    if not (math.isfinite(baseline_counts) and baseline_counts >= 0.0):
        raise ValueError("baseline_counts must be finite and not negative")
    conventions = Conventions(instrument.rf_convention, instrument.dc_convention)
    truth = truth or CalibrationMap(conventions=conventions)
    true = np.array([truth.true_voltages(a, b) for a, b in zip(rf, dc)])
    m = float(m_over_q)
    # The ions a step are a Poisson number of mean `ions`, as a source's
    # are: the transmitted ones are then Poisson counts too.
    rng = np.random.default_rng(seed)
    sent = np.maximum(rng.poisson(ions, len(rf)), 1)
    t = scan_transmission(instrument, m, true[:, 0], true[:, 1], ions=sent, seed=seed,
                          threads=threads, new_ions=True)
    transmitted = np.round(t * sent)
    intensity = transmitted + rng.poisson(baseline_counts, len(rf))
    axis = nominal or instrument
    identity = CalibrationMap(conventions=Conventions(axis.rf_convention, axis.dc_convention))
    strength = _strength(axis)
    mz = [_axis_mz(axis, identity, a, b, strength) for a, b in zip(rf, dc)]
    out = Path(path)
    with out.open("w", newline="") as handle:
        handle.write("# SIMULATED scan, not a measurement: rodvolt_tools.calibrate.simulated_scan\n")
        handle.write(f"# rodvolt {rodvolt_tools.__version__}; ion m/z {m!r}; ions a step {ions}; "
                     f"seed {seed}; baseline {baseline_counts!r}\n")
        handle.write(f"# supplies: gain {truth.gain!r}, rf_offset_v {truth.rf_offset_v!r}, "
                     f"dc_offset_v {truth.dc_offset_v!r} ({instrument.rf_convention}, "
                     f"{instrument.dc_convention})\n")
        handle.write("# filter: " + "; ".join(f"{k} {v!r}" for k, v in
                                               instrument.as_dict().items()) + "\n")
        writer = csv.writer(handle)
        writer.writerow(["rf_voltage_v", "dc_voltage_v", "intensity", "m_over_q_amu_per_z"])
        for row in zip(rf, dc, intensity, mz):
            writer.writerow([repr(float(v)) for v in row])
    return out


# -------------------------------------------------------------- calibrate

@dataclass(frozen=True)
class CalibrantPeak:
    """One calibrant's peak as calibrated: the set voltages at its centre
    (the profile's conventions), its centre and FWHM in m/z on the
    calibrated axis with their errors, R = centre / FWHM, and its residual
    (centre less the calibrant's m/z) before and after the fit."""

    name: str
    m_over_q_amu_per_z: float
    scan: str
    rf_set_v: float
    dc_set_v: float
    centre_mz: float
    centre_mz_error: float
    fwhm_mz: float
    fwhm_mz_error: float
    resolution: float
    residual_mz: float
    residual_ppm: float
    residual_ppm_before: float


@dataclass(frozen=True)
class Calibration:
    """A fitted instrument: the map, the fitted parameters with their
    standard errors and correlations, each calibrant's peak, the rms
    residuals before and after, the shape fit's chi^2 per degree of freedom
    (None without one), the calibrated profile, notes on what the fit could
    and could not fix, and the provenance."""

    map: CalibrationMap
    parameters: dict[str, tuple[float, float]]  # name -> (value, standard error)
    correlation: dict[str, dict[str, float]]
    peaks: tuple[CalibrantPeak, ...]
    rms_residual_ppm_before: float
    rms_residual_ppm: float
    mass_fit_chi2_per_dof: float
    shape_chi2_per_dof: float | None
    profile: FilterProfile  # the input with the shape fit's source, if any
    scans: tuple[Scan, ...]
    calibrants: tuple[Calibrant, ...]
    shapes: tuple[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]], ...]  # per peak: m/z, measured, model
    notes: tuple[str, ...]
    provenance: dict[str, Any]
    # Whether the shape fit's search ended at a minimum; None without one.
    shape_converged: bool | None = None
    # Parameters at the edge of what the simulator flies when the shape fit
    # ended (at_edge_note); empty without a shape fit.
    shape_at_edge: tuple[str, ...] = ()
    # The notes that say the fit is not to be trusted, also among `notes`:
    # a command shows them as warnings.
    warnings: tuple[str, ...] = ()


def calibrate(profile: FilterProfile, scans: Sequence[str | os.PathLike[str]],
              calibrants: str | Sequence[float] | Sequence[Calibrant], *,
              fit_shape: bool = False, window_mz: float | None = None, ions: int = 4000,
              seed: int = 0, threads: int = 0,
              progress: Callable[[int, int], None] | None = None) -> Calibration:
    """Fit `profile`'s instrument to the calibrant peaks in `scans`.

    `calibrants` is a set's name (``"pftba"``, ``"air"``) or m/z numbers.
    Each calibrant takes the nearest significant peak within `window_mz`
    (default: WINDOW_FRACTION of its m/z, at least MIN_WINDOW_MZ) of its m/z
    on the profile's uncalibrated axis, in any of the scans. The mass fit
    gives the gain, RF offset and DC offset (two calibrants: the gain and RF
    offset only); ``fit_shape`` then fits whole peaks against simulated ones
    (`ions` ions a step, seed `seed`) with the source's parameters. Raises
    ScanError for a scan that cannot be used, NoPeak for a calibrant
    without a peak."""
    if not isinstance(profile, FilterProfile):
        raise TypeError("profile must be a rodvolt_tools.profile.FilterProfile")
    cals = _calibrants_of(calibrants)
    if isinstance(scans, (str, os.PathLike)) or len(scans) == 0:
        raise ValueError("scans must be a sequence of one or more scan files")
    if window_mz is not None and not (isinstance(window_mz, (int, float))
                                      and not isinstance(window_mz, bool)
                                      and math.isfinite(window_mz) and window_mz > 0.0):
        raise ValueError("window_mz must be finite and positive")
    ions = _at_least("ions", ions, 1)
    if fit_shape and ions < MIN_SHAPE_IONS:
        raise ValueError(f"ions must be at least {MIN_SHAPE_IONS} for the shape fit, not {ions}")
    seed = sim._seed(seed)
    conventions = Conventions(profile.rf_convention, profile.dc_convention)
    identity = CalibrationMap(conventions=conventions)
    strength = _strength(profile)
    read = tuple(read_scan(s) for s in scans)
    prepared = [_prepare(s) for s in read]
    axes = [np.array([_axis_mz(profile, identity, a, b, strength)
                      for a, b in zip(s.rf_set_v, s.dc_set_v)]) for s in read]
    rng = np.random.default_rng(seed)
    peaks: list[MeasuredPeak] = []
    for c in cals:
        window = window_mz if window_mz is not None else max(WINDOW_FRACTION * c.m_over_q_amu_per_z,
                                                             MIN_WINDOW_MZ)
        best: MeasuredPeak | None = None
        for s, prep, axis in zip(read, prepared, axes):
            found = find_peak(s, prep, axis, c, window, rng)
            if found is None:
                continue
            gap = abs(float(np.interp(found.centre_step, np.arange(len(axis)), axis))
                      - c.m_over_q_amu_per_z)
            if best is None or gap < abs(float(np.interp(best.centre_step,
                                                         np.arange(len(best.scan.rf_set_v)),
                                                         axes[read.index(best.scan)]))
                                         - c.m_over_q_amu_per_z):
                best = found
        if best is None:
            lo, hi = max(c.m_over_q_amu_per_z - window, 0.0), c.m_over_q_amu_per_z + window
            raise NoPeak(f"no significant peak of {c.name} (m/z {_mz_text(c.m_over_q_amu_per_z, 6)}) "
                         f"in m/z {_mz_range(lo, hi)} of the scans")
        for other, taken in zip(cals, peaks):
            # One measured peak (the same scan's data, the same place) cannot
            # stand for two ions: the fit would pull one line through both
            # masses and report it as exact.
            if (taken.scan.sha256 == best.scan.sha256
                    and abs(taken.centre_step - best.centre_step)
                    < 0.5 * max(taken.fwhm_steps, best.fwhm_steps)):
                axis = axes[read.index(best.scan)]
                at = float(np.interp(best.centre_step, np.arange(len(axis)), axis))
                raise NoPeak(f"{other.name} and {c.name} both match the one peak at m/z "
                             f"{_mz_text(at, 4)} (uncalibrated) of {best.scan.path}: give each "
                             "measured peak one calibrant")
        peaks.append(best)

    start_map = identity
    notes: list[str] = []
    warnings: list[str] = []  # notes that say the fit is not to be trusted
    # Centres alone fit the gain and the RF offset. The DC offset moves a
    # peak through the window's centre q, by a share of U0 / U, and the RF
    # offset by V0 / V: along any scan line both go as 1 / m, and five PFTBA
    # peaks centred to 3 ppm leave them correlated 0.9999999 with errors of
    # about a volt. The DC offset is therefore held by the mass fit and fitted
    # by the shape fit, where it changes the peaks' widths.
    notes.append("the mass fit fits the gain and the RF offset; the DC offset, which moves "
                 "peaks as the RF offset does (both as 1/m), is held at "
                 f"{start_map.dc_offset_v!r} V" + (" and fitted to the peaks' shapes"
                                                    if fit_shape else
                                                    " (fit_shape fits it to the peaks' widths)"))
    if len(cals) == 2:
        notes.append("two calibrants: the gain and the RF offset fit them exactly, without "
                     "degrees of freedom left to test the fit")
    cmap, fit = mass_fit(profile, peaks, cals, start=start_map, dc_offset_fixed=True)
    if fit.dof > 0 and _improbable(fit.chi2_per_dof * fit.dof, fit.dof):
        warnings.append(poor_mass_fit_note(fit.chi2_per_dof))
    names, values, errors, corr = fit.names, fit.values, fit.errors, fit.correlation
    fitted_profile = profile
    shape_chi2: float | None = None
    shapes_raw: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]] | None = None
    if fit_shape:
        try:
            cmap, fitted_profile, shape, shapes_raw = shape_fit(
                profile, peaks, cals, cmap, ions=ions, seed=seed, threads=threads,
                progress=progress)
        except ArgumentValueError as error:
            if "max_ion_cycles" not in error.arguments:
                raise
            # The simulator's cap on one step's work, which calibrate has no
            # parameter for: what the caller can change is the ions.
            raise ArgumentValueError(
                f"ions: {ions} ions a step is more than the simulator flies at one step of the "
                f"shape fit (its cap of {sim.DEFAULT_MAX_ION_CYCLES:g} ion-cycles); give fewer "
                "ions", ("ions",)) from None
        names, values, errors, corr = shape.names, shape.values, shape.errors, shape.correlation
        shape_chi2 = shape.chi2_per_dof
        if not shape.converged:
            warnings.append(NOT_CONVERGED)
        if shape.at_edge:
            warnings.append(at_edge_note(shape.at_edge))
        if shape.rough:
            warnings.append(rough_note(shape.rough, ions))
        if shape_chi2 > POOR_FIT:
            warnings.append(poor_fit_note(shape_chi2))
        if ions < SHAPE_IONS_CHECKED:
            warnings.append(few_ions_note(ions))
        if "transverse_temperature_ev" in shape.names:
            warnings.append(TEMPERATURE_NOTE)
    notes.extend(warnings)

    def residuals(m: CalibrationMap) -> npt.NDArray[np.float64]:
        return np.array([_axis_mz(profile, m, p.rf_set_v, p.dc_set_v, strength)
                         for p in peaks]) / np.array([c.m_over_q_amu_per_z for c in cals]) - 1.0

    before = residuals(identity) * 1e6
    after = residuals(cmap) * 1e6
    records = []
    shapes: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]] = []
    for k, (p, c) in enumerate(zip(peaks, cals)):
        s = p.scan
        steps = np.arange(len(s.rf_set_v), dtype=np.float64)

        def mz_at(x: float, p: MeasuredPeak = p, steps: npt.NDArray[np.float64] = steps) -> float:
            return _axis_mz(profile, cmap, float(np.interp(x, steps, p.scan.rf_set_v)),
                            float(np.interp(x, steps, p.scan.dc_set_v)), strength)

        centre = mz_at(p.centre_step)
        per_step = abs(mz_at(p.centre_step + 0.5) - mz_at(p.centre_step - 0.5))
        fwhm = abs(mz_at(p.right_step) - mz_at(p.left_step))
        if shapes_raw is not None:
            # After the shape fit the model is the simulated peak, whose
            # half-height centre lies off the exact window's by the finite
            # RF cycles' shift: the residual is the measured centre's from it.
            curve = shapes_raw[k][1]
            top = int(np.argmax(curve))
            edges = _measure(curve, curve, top)
            if edges is not None:
                model_centre = p.region[0] + 0.5 * (edges[0] + edges[1])
                gap = centre - mz_at(model_centre)
                after[k] = gap / c.m_over_q_amu_per_z * 1e6
        records.append(CalibrantPeak(
            name=c.name, m_over_q_amu_per_z=c.m_over_q_amu_per_z, scan=s.path,
            rf_set_v=p.rf_set_v, dc_set_v=p.dc_set_v, centre_mz=centre,
            centre_mz_error=p.centre_step_error * per_step, fwhm_mz=fwhm,
            fwhm_mz_error=p.fwhm_steps_error * per_step, resolution=centre / fwhm,
            residual_mz=float(after[k]) * 1e-6 * c.m_over_q_amu_per_z,
            residual_ppm=float(after[k]),
            residual_ppm_before=float(before[k])))
        region = np.arange(*p.region)
        axis = np.array([mz_at(float(x)) for x in region])
        model = shapes_raw[k][1] if shapes_raw is not None else np.full(len(region), math.nan)
        shapes.append((axis, p.signal[region], model))
    parameters = {n: (float(v), float(e)) for n, v, e in zip(names, values, errors)}
    if shapes_raw is not None:
        notes.append("residuals after the shape fit are the measured centres' from the fitted "
                     "simulated peaks' centres")
    correlation = {a: {b: float(corr[i, j]) for j, b in enumerate(names)}
                   for i, a in enumerate(names)}
    provenance: dict[str, Any] = {
        "rodvolt_version": rodvolt_tools.__version__,
        "profile": profile.as_dict(),
        "scans": [{"file": s.path, "sha256": s.sha256} for s in read],
        "calibrants": [{"name": c.name, "m_over_q_amu_per_z": c.m_over_q_amu_per_z}
                       for c in cals],
        "fit_shape": bool(fit_shape), "ions": ions if fit_shape else None,
        "seed": seed, "window_mz": window_mz, "bootstrap": BOOTSTRAP,
        "significance": SIGNIFICANCE,
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
    }
    return Calibration(
        map=cmap, parameters=parameters, correlation=correlation, peaks=tuple(records),
        rms_residual_ppm_before=float(np.sqrt(np.mean(before**2))),
        rms_residual_ppm=float(np.sqrt(np.mean(after**2))),
        mass_fit_chi2_per_dof=fit.chi2_per_dof, shape_chi2_per_dof=shape_chi2,
        profile=fitted_profile, scans=read, calibrants=cals, shapes=tuple(shapes),
        notes=tuple(notes), provenance=provenance,
        shape_converged=shape.converged if shapes_raw is not None else None,
        shape_at_edge=shape.at_edge if shapes_raw is not None else (),
        warnings=tuple(warnings))


# ------------------------------------------------------ calibrated profile

def write_profile(source: str | os.PathLike[str], target: str | os.PathLike[str],
                  result: Calibration) -> Path:
    """Write the profile in `source` with a [calibration] table (the map's
    values and errors, the source's fitted values and errors, the
    calibrants, each scan's name and SHA-256, the date) to `target`,
    keeping the input's comments and order; fitted source values replace
    the profile's own in [source] or [rods]."""
    import tomlkit
    document = tomlkit.parse(Path(source).read_text(encoding="utf-8"))
    table = tomlkit.table()
    table.add(tomlkit.comment("the instrument's map: RF_true = gain RF_set + rf_offset_v, "
                              "DC_true = gain DC_set + dc_offset_v (the profile's conventions)"))
    held = []
    for name in ("gain", "rf_offset_v", "dc_offset_v"):
        if name in result.parameters:
            value, error = result.parameters[name]
            table.add(name, value)
            table.add(name + "_error", error)
        else:
            # Held, not fitted (the DC offset without a shape fit): an
            # error of 0 would call it exact.
            table.add(name, getattr(result.map, name))
            held.append(name)
    if held:
        table.add("held", held)
    for name in _SOURCE_KEYS:
        if name in result.parameters:
            value, error = result.parameters[name]
            table.add(name, value)
            table.add(name + "_error", error)
            where, key = _SOURCE_KEYS[name]
            if where not in document:
                document.add(where, tomlkit.table())
            document[where][key] = value
    if result.warnings:
        # A profile written from a fit not to be trusted says so itself.
        table.add("warnings", list(result.warnings))
    table.add("rms_residual_ppm", result.rms_residual_ppm)
    if result.shape_chi2_per_dof is not None:
        table.add("shape_chi2_per_dof", result.shape_chi2_per_dof)
    table.add("calibrants", [c.m_over_q_amu_per_z for c in result.calibrants])
    table.add("calibrant_names", [c.name for c in result.calibrants])
    scans = tomlkit.array()
    for s in result.scans:
        entry = tomlkit.inline_table()
        entry.update({"file": os.path.basename(s.path), "sha256": s.sha256})
        scans.append(entry)
    table.add("scans", scans)
    table.add("date", result.provenance["date"])
    table.add("rodvolt_version", result.provenance["rodvolt_version"])
    if "calibration" in document:
        del document["calibration"]
    document.add("calibration", table)
    out = Path(target)
    out.write_text(tomlkit.dumps(document), encoding="utf-8")
    return out


# The source's and rods' fitted parameters: their place in a profile.
_SOURCE_KEYS: dict[str, tuple[str, str]] = {
    "ion_energy_ev": ("source", "ion_energy_ev"),
    "beam_radius_mm": ("source", "beam_radius_mm"),
    "transverse_temperature_ev": ("source", "transverse_temperature_ev"),
    "rod_radius_ratio": ("rods", "rod_radius_ratio"),
}
