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
same bits on any number of threads or Dask workers, in any order.
"""

from __future__ import annotations

import json
import math
import os
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import asdict, dataclass, replace
from typing import Any, Literal, get_args

import numpy as np
import numpy.typing as npt

import rodvolt_tools
from rodvolt_tools import design as dz
from rodvolt_tools import field
from rodvolt_tools import transmission as sim
from rodvolt_tools.profile import FilterProfile

__all__ = ["ERROR_COLUMNS", "OUTPUTS", "Calibration", "DrawResult", "ErrorModel", "Study",
           "StudyFile", "Summary", "Timing", "assemble", "draw_errors", "evaluate", "prepare",
           "run", "run_dask", "run_draw", "summarise",
           "wilson_interval"]

type Calibration = Literal["none", "mass", "full"]
CALIBRATIONS: tuple[Calibration, ...] = get_args(Calibration.__value__)

# Rod k sits on the axis at angle k * 90 degrees: +x, +y, -x, -y.
_ROD_ANGLES = np.arange(4) * (math.pi / 2.0)

# A draw's errors, in the order they are drawn.
ERROR_COLUMNS = ([f"rod{k}_{d}_um" for k in range(4) for d in ("radial", "tangential")]
                 + [f"rod{k}_radius_um" for k in range(4)]
                 + ["r0_um", "frequency_ppm", "dc_rf_ratio_ppm"])
# The error sources, as groups of those columns, with their sigma's name.
SOURCES: dict[str, tuple[list[str], str]] = {
    "rod_position": (ERROR_COLUMNS[:8], "rod_position_sigma_um"),
    "rod_radius": (ERROR_COLUMNS[8:12], "rod_radius_sigma_um"),
    "r0": (["r0_um"], "r0_sigma_um"),
    "frequency": (["frequency_ppm"], "frequency_sigma_ppm"),
    "dc_rf_ratio": (["dc_rf_ratio_ppm"], "dc_rf_ratio_sigma_ppm"),
}
OUTPUTS = ["mass_shift_ppm", "resolution_fwhm", "resolution_10pct", "peak_transmission"]


@dataclass(frozen=True)
class ErrorModel:
    """Standard deviations of the errors (µm and ppm)."""

    rod_position_sigma_um: float = 0.0
    rod_radius_sigma_um: float = 0.0
    r0_sigma_um: float = 0.0
    frequency_sigma_ppm: float = 0.0
    dc_rf_ratio_sigma_ppm: float = 0.0

    def __post_init__(self) -> None:
        for name, value in asdict(self).items():
            if not (math.isfinite(value) and value >= 0.0):
                raise ValueError(f"{name} must be finite and not negative")


@dataclass(frozen=True)
class Study:
    """Everything a draw needs, and nothing a draw's result depends on that
    is not here: the study's provenance."""

    profile: FilterProfile
    m_over_q_amu_per_z: float
    target: dz.TargetKind
    target_value: float
    errors: ErrorModel
    calibration: Calibration
    ions: int
    points: int
    seed: int
    rf_voltage_v: float  # the nominal design's
    dc_voltage_v: float
    window_ratio: float  # the nominal design's window R over its goal
    span: float  # of each draw's profile, in m/z
    require_resolution_fwhm: float | None = None
    require_transmission: float | None = None

    def key(self) -> dict[str, Any]:
        """The study as plain values: what an output file must match to be
        resumed."""
        record = asdict(self)
        record["profile"] = self.profile.as_dict()
        record["errors"] = asdict(self.errors)
        return record

    @property
    def height(self) -> float:
        return 0.1 if self.target == "resolution_10pct" else 0.5

    @property
    def goal(self) -> float:
        if self.target == "peak_width_fwhm":
            return self.m_over_q_amu_per_z / self.target_value
        return self.target_value


@dataclass(frozen=True)
class DrawResult:
    """One assembled filter: its errors, the multipoles that matter most,
    the voltages it ran at, and its peak."""

    draw: int
    errors: dict[str, float]
    a1: float
    b1: float
    a2: float
    a3: float
    b3: float
    rf_voltage_v: float
    dc_voltage_v: float
    peak_mz: float | None
    mass_shift_ppm: float | None
    resolution_fwhm: float | None
    resolution_fwhm_error: float | None
    resolution_10pct: float | None
    resolution_10pct_error: float | None
    peak_transmission: float
    meets: bool | None  # None without a requirement
    # A full calibration's design: whether it met the target (False: the
    # draw does not reach it, and its best peak stands); None otherwise.
    design_met: bool | None = None

    def record(self) -> dict[str, Any]:
        """A flat record: the draw, its errors, its results."""
        out = asdict(self)
        del out["errors"]
        return {"draw": self.draw, **self.errors,
                **{k: v for k, v in out.items() if k != "draw"}}

    @classmethod
    def from_record(cls, record: dict[str, Any]) -> DrawResult:
        errors = {c: float(record[c]) for c in ERROR_COLUMNS}
        rest = {k: v for k, v in record.items() if k not in errors}
        return cls(errors=errors, **rest)


def draw_errors(errors: ErrorModel, seed: int, draw: int) -> dict[str, float]:
    """The draw's errors: 15 normals from a generator seeded with (seed,
    draw) alone, scaled by the sigmas."""
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, draw])))
    z = rng.standard_normal(len(ERROR_COLUMNS))
    sigma = ([errors.rod_position_sigma_um] * 8 + [errors.rod_radius_sigma_um] * 4
             + [errors.r0_sigma_um, errors.frequency_sigma_ppm, errors.dc_rf_ratio_sigma_ppm])
    return {c: float(s * v) for c, s, v in zip(ERROR_COLUMNS, sigma, z)}


def assemble(profile: FilterProfile, e: dict[str, float]
             ) -> tuple[FilterProfile, field.Multipoles | None]:
    """The assembled filter of a draw's errors: its profile (r0 and
    frequency moved) and its rods' multipoles (None: hyperbolic rods
    without rod errors). Rod errors are in units of the assembled r0."""
    r0_um = profile.r0_mm * 1e3 + e["r0_um"]
    if not r0_um > 0.0:
        raise ValueError("an r0 error of -r0 or less: the rods would meet")
    moved = replace(profile, r0_mm=r0_um * 1e-3,
                    rf_frequency_mhz=profile.rf_frequency_mhz * (1.0 + 1e-6 * e["frequency_ppm"]))
    radial = np.array([e[f"rod{k}_radial_um"] for k in range(4)]) / r0_um
    tangential = np.array([e[f"rod{k}_tangential_um"] for k in range(4)]) / r0_um
    radii = np.array([e[f"rod{k}_radius_um"] for k in range(4)]) / r0_um
    perturbed = bool(np.any(radial) or np.any(tangential) or np.any(radii))
    if profile.rod_radius_ratio is None:
        if perturbed:
            raise ValueError("rod errors need round rods: give the rods' radius ratio")
        return moved, None
    if not perturbed:
        return moved, moved.multipoles()
    c, s = np.cos(_ROD_ANGLES), np.sin(_ROD_ANGLES)
    offsets = np.stack([radial * c - tangential * s, radial * s + tangential * c], axis=1)
    rods = field.multipoles(profile.rod_radius_ratio,
                            housing_radius_ratio=profile.housing_radius_ratio,
                            rod_radius_ratios=profile.rod_radius_ratio + radii,
                            rod_offsets=offsets)
    return moved, rods


def prepare(profile: FilterProfile, m_over_q_amu_per_z: float, *, errors: ErrorModel,
            calibration: Calibration = "none", resolution_fwhm: float | None = None,
            resolution_10pct: float | None = None, peak_width_fwhm: float | None = None,
            ions: int = 500, points: int = 40, seed: int = 0,
            require_resolution_fwhm: float | None = None,
            require_transmission: float | None = None, threads: int = 0) -> Study:
    """The study: the target designed on the nominal filter, with the run's
    size, and everything its draws need."""
    if calibration not in CALIBRATIONS:
        raise ValueError(f"calibration must be one of {', '.join(CALIBRATIONS)}")
    for name, value in (("require_resolution_fwhm", require_resolution_fwhm),
                        ("require_transmission", require_transmission)):
        if value is not None and not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"{name} must be finite and positive")
    nominal = dz.design(profile, m_over_q_amu_per_z, resolution_fwhm=resolution_fwhm,
                        resolution_10pct=resolution_10pct, peak_width_fwhm=peak_width_fwhm,
                        ions=ions, points=points, seed=seed, threads=threads)
    study = Study(profile=profile, m_over_q_amu_per_z=float(m_over_q_amu_per_z),
                  target=nominal.target, target_value=nominal.target_value, errors=errors,
                  calibration=calibration, ions=ions, points=points, seed=seed,
                  rf_voltage_v=nominal.rf_voltage_v, dc_voltage_v=nominal.dc_voltage_v,
                  window_ratio=0.0, span=float(nominal.peak.provenance["span"] or 0.0),
                  require_resolution_fwhm=require_resolution_fwhm,
                  require_transmission=require_transmission)
    return replace(study, window_ratio=nominal.window_resolution / study.goal)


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
    moved, rods = assemble(study.profile, e)
    timing.field += time.perf_counter() - start
    arguments = {**moved.peak_arguments(), "multipoles": rods}
    size: dict[str, Any] = {"ions": study.ions, "points": study.points, "seed": study.seed,
                            "threads": threads,
            "max_ion_cycles": math.inf}
    mz = study.m_over_q_amu_per_z
    supply = 1.0 + 1e-6 * e["dc_rf_ratio_ppm"]
    rf, dc = study.rf_voltage_v, study.dc_voltage_v * supply
    if study.calibration == "full":
        start = time.perf_counter()
        try:
            designed = dz.design(moved, mz, **{study.target: study.target_value},  # type: ignore[arg-type]
                                 ions=study.ions, points=study.points, seed=study.seed,
                                 threads=threads, start=(study.window_ratio, 1.0),
                                 multipoles=rods)
            peak, rf, dc = designed.peak, designed.rf_voltage_v, designed.dc_voltage_v
            design_met = True
        except (dz.BeyondReach, dz.NoConvergence) as failure:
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
        peak = sim.peak(**arguments, rf_voltage_v=rf, dc_voltage_v=dc, span=study.span, **size)
        timing.simulation += time.perf_counter() - start
        centre = sim.half_height_centre(peak)
        if study.calibration == "mass" and centre is not None:
            start = time.perf_counter()
            rf, dc = rf * mz / centre, dc * mz / centre
            peak = sim.peak(**arguments, rf_voltage_v=rf, dc_voltage_v=dc, span=study.span,
                            **size)
            timing.design += time.perf_counter() - start
    centre = sim.half_height_centre(peak)
    meets = None
    if study.require_resolution_fwhm is not None or study.require_transmission is not None:
        meets = ((study.require_resolution_fwhm is None
                  or (peak.resolution_fwhm or 0.0) >= study.require_resolution_fwhm)
                 and (study.require_transmission is None
                      or peak.peak_transmission >= study.require_transmission))
    a = rods.a if rods is not None else np.array([0.0, 0.0, 1.0, 0.0])
    b = rods.b if rods is not None else np.zeros(4)
    return DrawResult(
        draw=draw, errors=e, a1=float(a[1]), b1=float(b[1]), a2=float(a[2]), a3=float(a[3]),
        b3=float(b[3]), rf_voltage_v=rf, dc_voltage_v=dc, peak_mz=centre,
        mass_shift_ppm=None if centre is None else 1e6 * (centre - mz) / mz,
        resolution_fwhm=peak.resolution_fwhm, resolution_fwhm_error=peak.resolution_fwhm_error,
        resolution_10pct=peak.resolution_10pct,
        resolution_10pct_error=peak.resolution_10pct_error,
        peak_transmission=peak.peak_transmission, meets=meets, design_met=design_met)


def run_batch(study: Study, draws: Sequence[int], threads: int = 0) -> list[dict[str, Any]]:
    """Draws as records: one task of a Dask cluster."""
    return [run_draw(study, d, threads).record() for d in draws]


def wilson_interval(successes: int, trials: int, z: float = 1.959963984540054
                    ) -> tuple[float, float]:
    """Wilson's score interval for a binomial proportion (95 % by default;
    z is the normal quantile 0.975)."""
    if trials == 0:
        return 0.0, 1.0
    p = successes / trials
    centre = (p + z * z / (2 * trials)) / (1 + z * z / trials)
    half = z / (1 + z * z / trials) * math.sqrt(p * (1 - p) / trials + z * z / (4 * trials**2))
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclass(frozen=True)
class Summary:
    """What the draws say: each output's distribution (mean, standard
    deviation, 5 %, 50 % and 95 % quantiles), the yield with its 95 %
    Wilson interval, and each source's sensitivity: the standard deviation
    of each output that the source explains (least squares on the draws'
    standardised errors, linear and, for a group, the sum of their squares:
    much of a rod error's effect does not depend on its sign)."""

    draws: int
    distributions: dict[str, dict[str, float]]
    yield_fraction: float | None
    yield_interval: tuple[float, float] | None
    sensitivity: dict[str, dict[str, float]] | None  # output -> source -> sd explained


def summarise(study: Study, results: Iterable[DrawResult]) -> Summary:
    rows = sorted(results, key=lambda r: r.draw)
    distributions = {}
    for name in OUTPUTS:
        values = np.array([v for r in rows if (v := getattr(r, name)) is not None], dtype=float)
        if len(values) == 0:
            continue
        q = np.quantile(values, [0.05, 0.5, 0.95])
        distributions[name] = {"mean": float(values.mean()),
                               "sd": float(values.std(ddof=1)) if len(values) > 1 else 0.0,
                               "q05": float(q[0]), "median": float(q[1]), "q95": float(q[2]),
                               "count": float(len(values))}
    judged = [r.meets for r in rows if r.meets is not None]
    yield_fraction = yield_interval = None
    if judged:
        yield_fraction = sum(judged) / len(judged)
        yield_interval = wilson_interval(sum(judged), len(judged))
    return Summary(len(rows), distributions, yield_fraction, yield_interval,
                   _sensitivity(study, rows))


def _sensitivity(study: Study, rows: list[DrawResult]) -> dict[str, dict[str, float]] | None:
    sigmas = asdict(study.errors)
    active = {name: cols for name, (cols, sigma) in SOURCES.items() if sigmas[sigma] > 0.0}
    if not active:
        return None
    out: dict[str, dict[str, float]] = {}
    for name in OUTPUTS:
        used = [r for r in rows if getattr(r, name) is not None]
        columns: list[npt.NDArray[np.float64]] = [np.ones(len(used))]
        layout: list[tuple[str, int, int]] = []  # source, first column, linear count
        for source, cols in active.items():
            sigma = sigmas[SOURCES[source][1]]
            z = np.array([[r.errors[c] / sigma for c in cols] for r in used])
            layout.append((source, len(columns), len(cols)))
            columns.extend(z.T)
            if len(cols) > 1:
                columns.append((z**2).sum(axis=1) - len(cols))
        x = np.stack(columns, axis=1)
        if len(used) < x.shape[1] + 5:
            return None
        y = np.array([getattr(r, name) for r in used], dtype=float)
        coef, *_ = np.linalg.lstsq(x, y, rcond=None)
        out[name] = {}
        for source, first, count in layout:
            variance = float((coef[first:first + count] ** 2).sum())
            if count > 1:
                variance += float(coef[first + count] ** 2) * 2.0 * count
            out[name][source] = math.sqrt(variance)
    return out


def run(study: Study, draws: Iterable[int], *, threads: int = 0,
        on_draw: Callable[[DrawResult], None] | None = None) -> list[DrawResult]:
    """The draws on this machine, one after another, each on every core."""
    results = []
    for d in draws:
        result = run_draw(study, d, threads)
        results.append(result)
        if on_draw is not None:
            on_draw(result)
    return results


def run_dask(study: Study, draws: Sequence[int], address: str, *, batch: int = 4,
             on_draw: Callable[[DrawResult], None] | None = None) -> list[DrawResult]:
    """The draws on a Dask distributed cluster (``address``, or ``"local"``
    for a LocalCluster on this machine), one task a batch of draws, results
    taken as they complete. Needs the ``cluster`` extra."""
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError as error:
        raise RuntimeError("--dask needs Dask distributed: pip install 'rodvolt[cluster]'"
                           ) from error
    # Dask's own API is untyped.
    cluster = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=2, threads_per_worker=1, processes=True,
        dashboard_address=None) if address == "local" else None
    client = Client(cluster if cluster is not None else address)  # type: ignore[no-untyped-call]
    try:
        batches = [list(draws[i:i + batch]) for i in range(0, len(draws), batch)]
        futures = [client.submit(run_batch, study, b, 0, pure=False) for b in batches]
        results = []
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            for record in future.result():
                result = DrawResult.from_record(record)
                results.append(result)
                if on_draw is not None:
                    on_draw(result)
        return results
    finally:
        client.close()  # type: ignore[no-untyped-call]
        if cluster is not None:
            cluster.close()


class StudyFile:
    """A study's results as JSON Lines, written as draws finish: a header
    line {"study": ...} and a line a draw. A line is written whole and
    flushed to the disk, so that Ctrl-C or a dying worker leaves a valid
    file; an unfinished last line (a machine that stopped mid-write) is
    dropped when the file is resumed."""

    def __init__(self, path: str, study: Study, resume: bool):
        self.path = path
        key = json.loads(json.dumps(study.key()))
        self.done: list[DrawResult] = []
        if resume:
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError as error:
                raise ValueError(f"--output {path}: cannot resume it: "
                                 f"{error.strerror or error}") from None
            lines = data.split(b"\n")
            complete, tail = lines[:-1], lines[-1]
            try:
                header = json.loads(complete[0])["study"] if complete else None
            except (ValueError, KeyError, TypeError):
                header = None
            if header is None:
                raise ValueError(f"--output {path}: not a tolerance study's file")
            if header != key:
                differ = sorted(k for k in set(header) | set(key) if header.get(k) != key.get(k))
                raise ValueError(f"--output {path}: from a different study (it differs in "
                                 f"{', '.join(differ)}); choose another file")
            for line in complete[1:]:
                self.done.append(DrawResult.from_record(json.loads(line)))
            if tail:
                with open(path, "r+b") as handle:
                    handle.truncate(len(data) - len(tail))
            self.handle = open(path, "a", encoding="utf-8")
        else:
            try:
                self.handle = open(path, "x", encoding="utf-8")
            except FileExistsError:
                raise ValueError(f"--output {path}: the file exists; --resume continues its "
                                 "study, or choose another name") from None
            except OSError as error:
                raise ValueError(f"--output {path}: {error.strerror or error}") from None
            self._line({"study": key})

    def _line(self, record: dict[str, Any]) -> None:
        self.handle.write(json.dumps(record, allow_nan=False) + "\n")
        self.handle.flush()
        os.fsync(self.handle.fileno())

    def add(self, result: DrawResult) -> None:
        self._line(result.record())

    def close(self) -> None:
        self.handle.close()
