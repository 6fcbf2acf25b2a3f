"""A study: what every draw needs, designed on the nominal filter, and a
draw's result."""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, replace
from typing import Any, Literal, get_args

from rodvolt_tools import design
from rodvolt_tools import transmission as sim
from rodvolt_tools.errors import ArgumentValueError, real
from rodvolt_tools.profile import FilterProfile
from rodvolt_tools.tolerance.model import ERROR_COLUMNS, ErrorModel

type Calibration = Literal["none", "mass", "full"]
CALIBRATIONS: tuple[Calibration, ...] = get_args(Calibration.__value__)
OUTPUTS = ["mass_shift_ppm", "resolution_fwhm", "resolution_10pct", "peak_transmission"]


@dataclass(frozen=True)
class Study:
    """Everything a draw needs, and nothing a draw's result depends on that
    is not here: the study's provenance."""

    profile: FilterProfile
    m_over_q_amu_per_z: float
    target: design.TargetKind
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
    # The work bound of each peak: it refuses a run, it does not change one,
    # so a study resumes under another.
    max_ion_cycles: float = sim.DEFAULT_MAX_ION_CYCLES

    def key(self) -> dict[str, Any]:
        """The study as plain values: what an output file must match to be
        resumed."""
        record = asdict(self)
        del record["max_ion_cycles"]
        record["profile"] = self.profile.as_dict()
        record["errors"] = asdict(self.errors)
        return record

    @property
    def height(self) -> sim.Height:
        return sim.Height.TENTH if self.target == "resolution_10pct" else sim.Height.HALF

    @property
    def goal(self) -> float:
        if self.target == "peak_width_fwhm":
            return sim.resolution_of_width(self.m_over_q_amu_per_z, self.target_value)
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
    meets: bool | None  # None without a requirement, or unresolved
    # A full calibration's design: whether it met the target (False: the
    # draw does not reach it, and its best peak stands); None otherwise.
    design_met: bool | None = None
    # Whether the peak's R is read precisely enough to judge it (its error
    # at most design.PRECISION of the required R); None without a
    # requirement, and in files written before the rule.
    resolved: bool | None = None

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


def prepare(profile: FilterProfile, m_over_q_amu_per_z: float, *, errors: ErrorModel,
            calibration: Calibration = "none", resolution_fwhm: float | None = None,
            resolution_10pct: float | None = None, peak_width_fwhm: float | None = None,
            ions: int = 500, points: int = 40, seed: int = 0,
            require_resolution_fwhm: float | None = None,
            require_transmission: float | None = None, threads: int = 0,
            max_ion_cycles: float = sim.DEFAULT_MAX_ION_CYCLES) -> Study:
    """The study: the target designed on the nominal filter, with the run's
    size, and everything its draws need."""
    if calibration not in CALIBRATIONS:
        raise ArgumentValueError(f"calibration must be one of {', '.join(CALIBRATIONS)}",
                                 ("calibration",))
    for name, value in (("require_resolution_fwhm", require_resolution_fwhm),
                        ("require_transmission", require_transmission)):
        if value is not None and not (math.isfinite(real(name, value)) and value > 0.0):
            raise ArgumentValueError(f"{name} must be finite and positive", (name,))
    nominal = design.design(profile, m_over_q_amu_per_z, resolution_fwhm=resolution_fwhm,
                        resolution_10pct=resolution_10pct, peak_width_fwhm=peak_width_fwhm,
                        ions=ions, points=points, seed=seed, threads=threads,
                        max_ion_cycles=max_ion_cycles)
    study = Study(profile=profile, m_over_q_amu_per_z=float(m_over_q_amu_per_z),
                  target=nominal.target, target_value=nominal.target_value, errors=errors,
                  calibration=calibration, ions=ions, points=points, seed=seed,
                  rf_voltage_v=nominal.rf_voltage_v, dc_voltage_v=nominal.dc_voltage_v,
                  window_ratio=0.0, span=float(nominal.peak.provenance["span"] or 0.0),
                  require_resolution_fwhm=require_resolution_fwhm,
                  require_transmission=require_transmission,
                  max_ion_cycles=real("max_ion_cycles", max_ion_cycles))
    return replace(study, window_ratio=nominal.window_resolution / study.goal)
