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

Real filters: ``multipoles`` (round rods, :mod:`rodvolt_tools.field`),
``fringe`` (:class:`Fringe`) and ``prefilter_length_mm`` (a delayed-DC,
RF-only section before the rods) move the simulation off the transfer
matrices to a direct integration of each ion (docs/real_filters.md states the
model); the ion source may be a Gaussian beam, offset from the axis, with a
divergence, a transverse temperature or an axial energy spread.
:func:`trajectory` flies one ion.
"""

from __future__ import annotations

import operator
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Literal

import numpy as np
import numpy.typing as npt

import rodvolt_tools
from rodvolt_tools import _native
from rodvolt_tools.field import Multipoles
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError, flag
from rodvolt_tools.errors import real as number
from rodvolt_tools.stability import Rectangular, Sine

__all__ = ["FRINGE_ALPHA", "FRINGE_BETA", "H_10PCT", "INTEGRATED_COST", "Fringe", "Height", "Peak",
           "Trajectory", "apex_resolution", "apex_voltages", "best_window_resolution",
           "half_height_centre", "peak", "reachable_resolution", "request", "resolution_of_width", "rf_cycles",
           "simulate", "trajectory"]

# h in R(10 % height) = n^2 / h at the apex, the simulator's fit
# (docs/transmission.md).
H_10PCT: float = _native.APEX_H_10PCT


def rf_cycles(m_over_q_amu_per_z: float, rf_frequency_mhz: float, rod_length_mm: float,
              ion_energy_ev: float) -> float:
    """n = f L / v: the RF cycles a singly charged ion spends between the rods."""
    return _native.rf_cycles(number("m_over_q_amu_per_z", m_over_q_amu_per_z),
                             number("rf_frequency_mhz", rf_frequency_mhz),
                             number("rod_length_mm", rod_length_mm),
                             number("ion_energy_ev", ion_energy_ev))


def apex_voltages(r0_mm: float, rf_frequency_mhz: float,
                  m_over_q_amu_per_z: float) -> tuple[float, float]:
    """(RF, DC) that put m/z at the exact apex, where the ideal window has
    zero width: q = APEX_Q and a = APEX_A."""
    return _native.apex_voltages(number("r0_mm", r0_mm),
                                 number("rf_frequency_mhz", rf_frequency_mhz),
                                 number("m_over_q_amu_per_z", m_over_q_amu_per_z))


def apex_resolution(cycles: float) -> float:
    """The 10 %-height resolution that rods of `cycles` RF cycles reach at
    the apex: n^2 / H_10PCT."""
    return _native.apex_resolution_10pct(number("cycles", cycles))


def reachable_resolution(cycles: float) -> float:
    """The best 10 %-height resolution of rods of `cycles` RF cycles, about
    n^2 / 17.1, reached off the apex with a window R of about n^2 / 4
    (:func:`best_window_resolution`), where the peak stops narrowing."""
    return _native.best_resolutions(number("cycles", cycles))[1]


def best_window_resolution(cycles: float) -> float:
    """The window R beyond which a peak of `cycles` RF cycles stops
    narrowing: about n^2 / 4."""
    return _native.best_resolutions(number("cycles", cycles))[0]


# What a span that would reach m/z 0 is narrowed to, in units of the target.
WIDEST_SPAN: float = _native.SPAN_CAP

# The entrance fringe's default shape (transmission/transmission.hpp gives
# their provenance: this project's fit to a solution of Laplace's equation).
FRINGE_ALPHA: float = _native.FRINGE_ALPHA
FRINGE_BETA: float = _native.FRINGE_BETA

# What an integrated ion-cycle (round rods, fringe, prefilter) costs in
# ideal ones: max_ion_cycles counts it so.
INTEGRATED_COST: float = _native.INTEGRATED_COST


@dataclass(frozen=True)
class Fringe:
    """The fringe field at the rods' entrance: the potential scaled by
    f(z) = 1 - exp(-alpha z / r0 - beta (z / r0)^2), z from the entrance
    plate; with ``exit`` also by f(L - z) at the exit."""

    alpha: float = FRINGE_ALPHA
    beta: float = FRINGE_BETA
    exit: bool = False

    def __post_init__(self) -> None:
        # The types only: the values are the simulator's to check.
        object.__setattr__(self, "alpha", number("alpha", self.alpha))
        object.__setattr__(self, "beta", number("beta", self.beta))
        object.__setattr__(self, "exit", flag("exit", self.exit))


type BeamProfile = Literal["uniform", "gaussian"]
type Sampling = Literal["random", "rqmc"]


def _fill_real(request: _native.PeakRequest | _native.RealRequest, multipoles: Multipoles | None,
               fringe: Fringe | None) -> None:
    """The rods and fringe of a real filter, into a request. Multipoles
    within their solution's error bound are taken as zero: they are not
    told apart from zero, and dropping them lets four-fold sets skip the
    orders they do not have."""
    if multipoles is not None:
        if not isinstance(multipoles, Multipoles):
            raise ArgumentTypeError(
                "multipoles must be a rodvolt_tools.field.Multipoles or None", ("multipoles",))
        bound = multipoles.error_bound
        # A NaN is not within the bound: it goes on to the request's check,
        # which refuses it, rather than being taken as zero.
        request.multipole_a = [0.0 if abs(v) <= bound else float(v) for v in multipoles.a]
        request.multipole_b = [0.0 if abs(v) <= bound else float(v) for v in multipoles.b]
    if fringe is not None:
        if not isinstance(fringe, Fringe):
            raise ArgumentTypeError("fringe must be a rodvolt_tools.transmission.Fringe or None",
                                    ("fringe",))
        request.entrance_fringe = True
        request.exit_fringe = bool(fringe.exit)
        request.fringe_alpha = float(fringe.alpha)
        request.fringe_beta = float(fringe.beta)


def _real_request(multipoles: Multipoles | None, fringe: Fringe | None,
                  prefilter_length_mm: float) -> _native.RealRequest:
    """What a real filter adds, for one ion's flight."""
    real = _native.RealRequest()
    _fill_real(real, multipoles, fringe)
    real.prefilter_length_mm = number("prefilter_length_mm", prefilter_length_mm)
    return real


def _real_provenance(multipoles: Multipoles | None,
                     real: _native.PeakRequest) -> dict[str, float | int | str | None]:
    """The real filter's and source's part of a run's provenance: what the
    request flies, and the geometry of the set its multipoles came from."""
    rods = bool(real.multipole_a or real.multipole_b)
    fringe = real.entrance_fringe
    return {
        "rods": "multipoles" if rods else "hyperbolic",
        "multipole_a": " ".join(map(repr, real.multipole_a)) if rods else None,
        "multipole_b": " ".join(map(repr, real.multipole_b)) if rods else None,
        "rod_radius_ratio": None if multipoles is None else multipoles.rod_radius_ratio,
        "housing_radius_ratio": None if multipoles is None else multipoles.housing_radius_ratio,
        "fringe_alpha": real.fringe_alpha if fringe else None,
        "fringe_beta": real.fringe_beta if fringe else None,
        "exit_fringe": str(real.exit_fringe).lower() if fringe else None,
        "prefilter_length_mm": real.prefilter_length_mm,
        "beam_profile": real.beam_profile,
        "beam_offset_x_mm": real.beam_offset_x_mm,
        "beam_offset_y_mm": real.beam_offset_y_mm,
        "divergence_deg": real.divergence_deg,
        "transverse_temperature_ev": real.transverse_temperature_ev,
        "energy_spread_ev": real.energy_spread_ev,
    }


# Ion-cycles a run may follow unless the caller allows more: about three
# minutes' work on two cores (at ION_CYCLES_PER_SECOND a core).
DEFAULT_MAX_ION_CYCLES: float = _native.DEFAULT_MAX_ION_CYCLES

# Independent groups of ions whose profiles give the statistical error of a
# resolution read off the whole profile (a jackknife over the groups).
UNCERTAINTY_GROUPS: int = _native.UNCERTAINTY_GROUPS

# The heights a resolution is quoted at: Height.HALF (the FWHM) and
# Height.TENTH; height_fraction(h) is the fraction of the top each stands for.
Height = _native.Height


def resolution_of_width(m_over_q_amu_per_z: float, width: float) -> float:
    """R = (m/q) / delta(m/q): the resolving power of a window or peak of
    full width `width` (m/z) centred at m/z."""
    return _native.resolution_of_width(number("m_over_q_amu_per_z", m_over_q_amu_per_z),
                                       number("width", width))


def _fraction(height: float | Height) -> float:
    """A named height's fraction of the top, or a fraction as given."""
    if isinstance(height, Height):
        return float(_native.height_fraction(height))
    if isinstance(height, (bool, np.bool_)):
        raise ArgumentTypeError("height must be a Height or a number, not bool", ("height",))
    return number("height", height)


@dataclass(frozen=True)
class Peak:
    """A simulated peak and what an engineer reads off it.

    The resolutions are read off the simulated profile: the m/z midway
    between its outermost crossings of half (FWHM) or a tenth (10 %) of the
    peak transmission, over their distance. Each comes with its statistical
    standard error, a jackknife over ``UNCERTAINTY_GROUPS`` independent
    groups of the ions; :meth:`resolution_at` reads both at any height.
    ``target_m_over_q_amu_per_z`` is the model's window centre at the
    voltages (what the run predicts); ``half_height_centre`` is the centre
    measured off the profile. ``provenance`` holds every input needed to
    repeat the run, and ``notes`` what the run adjusted or what makes its
    numbers special.
    """

    m_over_q_amu_per_z: npt.NDArray[np.float64]  # the profile's m/z points
    transmission: npt.NDArray[np.float64]  # fraction of ions transmitted at each
    rf_voltage_v: float  # per rod peak-to-peak
    dc_voltage_v: float  # pole to pole
    target_m_over_q_amu_per_z: float  # the model's window centre, the scan's centre
    rf_cycles: float  # n at the target between the main rods (the prefilter not counted)
    peak_transmission: float
    resolution_fwhm: float | None  # None: no peak, or it does not fall to half within the span
    resolution_10pct: float | None  # likewise at 10 % height
    resolution_fwhm_error: float | None  # standard error of resolution_fwhm
    resolution_10pct_error: float | None
    ions: int
    seed: int
    ion_cycles: float  # the work: ions times the RF cycles of every point
    provenance: dict[str, float | int | str | None]
    notes: tuple[str, ...]
    # Each ion group's transmission at each point (points x groups) and the
    # groups' sizes: what the errors come from.
    group_transmission: npt.NDArray[np.float64] = field(
        default_factory=lambda: np.zeros((0, 0)), repr=False, compare=False)
    group_sizes: tuple[float, ...] = field(default=(), repr=False, compare=False)
    half_height_centre: float | None = None  # measured: midpoint of the half-height crossings

    def resolution_at(self, height: float | Height) -> tuple[float | None, float | None]:
        """(resolution, its jackknife standard error) at `height`, a
        :class:`Height` or a fraction of the top in (0, 1); each None where
        the profile has none."""
        groups = self.group_transmission
        if groups.size == 0:  # a profile without ion groups (one made by hand): no error
            groups = np.zeros((len(self.m_over_q_amu_per_z), 0))
        return _native.read_resolution(self.m_over_q_amu_per_z, self.transmission, groups,
                                       list(self.group_sizes), _fraction(height))

    def edges_at(self, height: float | Height) -> tuple[float, float] | None:
        """The outermost m/z where the profile crosses `height`, or None."""
        return _native.edges_at(self.m_over_q_amu_per_z, self.transmission, _fraction(height))


def half_height_centre(peak: Peak) -> float | None:
    """The midpoint of a simulated peak's crossings of half its top, in m/z;
    None without a peak, or where it does not fall to half within the span."""
    if not isinstance(peak, Peak):
        raise ArgumentTypeError(f"peak must be a Peak, not {type(peak).__name__}", ("peak",))
    return peak.half_height_centre


def _count(name: str, value: object) -> int:
    """An integer argument, as the module takes a number: any integer type
    (operator.index), but not a bool, which is a flag, not a count. Its range
    is the request's to check."""
    if isinstance(value, bool):
        raise ArgumentTypeError(f"{name} must be an integer, not bool", (name,))
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(f"{name} must be an integer, not {type(value).__name__}",
                                (name,)) from None


def _seed(value: object) -> int:
    """A seed: an integer that fits the simulator's 64-bit counter."""
    seed = _count("seed", value)
    if seed < 0:
        raise ArgumentValueError("seed must be at least 0", ("seed",))
    if seed >= 2**64:
        raise ArgumentValueError("seed must be below 2**64", ("seed",))
    return seed


def _int64(name: str, value: object) -> int:
    """A count for the request: too large a one is refused as out of range
    rather than left to the binding's conversion."""
    count = _count(name, value)
    if not -2**63 <= count < 2**63:
        raise ArgumentValueError(f"{name} must be below 2**63", (name,))
    return count


def _optional(name: str, value: float | None) -> float | None:
    return None if value is None else number(name, value)


def request(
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
    max_ion_cycles: float = DEFAULT_MAX_ION_CYCLES,
    multipoles: Multipoles | None = None,
    fringe: Fringe | None = None,
    prefilter_length_mm: float = 0.0,
    beam_profile: BeamProfile = "uniform",
    beam_offset_x_mm: float = 0.0,
    beam_offset_y_mm: float = 0.0,
    divergence_deg: float = 0.0,
    transverse_temperature_ev: float = 0.0,
    energy_spread_ev: float = 0.0,
    sampling: Sampling = "random",
    zone: int = 1,
    waveform: str | Sine | Rectangular = "sine",
) -> _native.PeakRequest:
    """The request :func:`peak` runs, with the same arguments; checked when
    it is planned (:func:`simulate`)."""
    r = _native.PeakRequest()
    r.ions = _int64("ions", ions)
    r.points = _int64("points", points)
    r.seed = _seed(seed)
    r.threads = _int64("threads", threads)
    r.r0_mm = number("r0_mm", r0_mm)
    r.rf_frequency_mhz = number("rf_frequency_mhz", rf_frequency_mhz)
    r.rod_length_mm = number("rod_length_mm", rod_length_mm)
    r.ion_energy_ev = number("ion_energy_ev", ion_energy_ev)
    r.m_over_q_amu_per_z = _optional("m_over_q_amu_per_z", m_over_q_amu_per_z)
    r.resolution = _optional("resolution", resolution)
    if not isinstance(model, str):
        raise ArgumentTypeError(f"model must be a string, not {type(model).__name__}", ("model",))
    r.model = model
    r.rf_voltage_v = _optional("rf_voltage_v", rf_voltage_v)
    r.dc_voltage_v = _optional("dc_voltage_v", dc_voltage_v)
    r.beam_radius_mm = _optional("beam_radius_mm", beam_radius_mm)
    r.transverse_energy_ev = number("transverse_energy_ev", transverse_energy_ev)
    r.span = _optional("span", span)
    r.max_ion_cycles = number("max_ion_cycles", max_ion_cycles)
    _fill_real(r, multipoles, fringe)
    r.prefilter_length_mm = number("prefilter_length_mm", prefilter_length_mm)
    if not isinstance(beam_profile, str):
        raise ArgumentTypeError(f"beam_profile must be a string, not {type(beam_profile).__name__}",
                                ("beam_profile",))
    r.beam_profile = beam_profile
    r.beam_offset_x_mm = number("beam_offset_x_mm", beam_offset_x_mm)
    r.beam_offset_y_mm = number("beam_offset_y_mm", beam_offset_y_mm)
    r.divergence_deg = number("divergence_deg", divergence_deg)
    r.transverse_temperature_ev = number("transverse_temperature_ev", transverse_temperature_ev)
    r.energy_spread_ev = number("energy_spread_ev", energy_spread_ev)
    if not isinstance(sampling, str):
        raise ArgumentTypeError(f"sampling must be a string, not {type(sampling).__name__}",
                                ("sampling",))
    r.sampling = sampling
    r.zone = _int64("zone", zone)
    if isinstance(waveform, (Sine, Rectangular)):
        waveform = str(waveform)
    if not isinstance(waveform, str):
        raise ArgumentTypeError("waveform must be a string or a stability waveform, not "
                                f"{type(waveform).__name__}", ("waveform",))
    r.waveform = waveform
    return r


def simulate(req: _native.PeakRequest, *, multipoles: Multipoles | None = None,
             progress: Callable[[int, int], None] | None = None) -> Peak:
    """Plan and run a request (every field checked before any work; what the
    plan adjusted is said with a RuntimeWarning and in ``notes``), and read
    the peak off its profile. The provenance records the filter the request
    flies; `multipoles`, the set its multipoles came from, adds the rods'
    geometry."""
    if progress is not None and not callable(progress):
        raise ArgumentTypeError(f"progress must be callable, not {type(progress).__name__}",
                                ("progress",))
    plan = _native.plan_peak(req)
    for note in plan.notes:
        warnings.warn(note, RuntimeWarning, stacklevel=3)
    result = _native.run_peak(plan, progress)
    r = plan.request
    by_mass = r.m_over_q_amu_per_z is not None
    provenance: dict[str, float | int | str | None] = {
        "rodvolt_version": rodvolt_tools.__version__,
        "model": r.model if by_mass else None,
        "target_m_over_q_amu_per_z": plan.target_m_over_q_amu_per_z,
        "requested_resolution": r.resolution,
        "rf_voltage_v": plan.rf_voltage_v, "dc_voltage_v": plan.dc_voltage_v,
        "r0_mm": r.r0_mm, "rf_frequency_mhz": r.rf_frequency_mhz,
        "rod_length_mm": r.rod_length_mm, "ion_energy_ev": r.ion_energy_ev,
        "beam_radius_mm": plan.beam_radius_mm,
        "transverse_energy_ev": r.transverse_energy_ev,
        "ions": r.ions, "points": r.points, "span": plan.span, "seed": r.seed,
        "sampling": r.sampling,
        **_real_provenance(multipoles, r),
    }
    if plan.drive:
        # Zone 1 of the sine goes unsaid, so that its records keep their form.
        provenance.update(zone=r.zone, waveform=r.waveform)
        if by_mass:
            provenance["model"] = "exact"
    fwhm, fwhm_error = result.resolution_at(_native.height_fraction(Height.HALF))
    tenth, tenth_error = result.resolution_at(_native.height_fraction(Height.TENTH))
    return Peak(
        m_over_q_amu_per_z=result.m_over_q_amu_per_z,
        transmission=result.transmission,
        rf_voltage_v=plan.rf_voltage_v,
        dc_voltage_v=plan.dc_voltage_v,
        target_m_over_q_amu_per_z=plan.target_m_over_q_amu_per_z,
        rf_cycles=plan.rf_cycles,
        peak_transmission=result.peak_transmission,
        resolution_fwhm=fwhm,
        resolution_10pct=tenth,
        resolution_fwhm_error=fwhm_error,
        resolution_10pct_error=tenth_error,
        ions=r.ions,
        seed=r.seed,
        ion_cycles=result.ion_cycles,
        provenance=provenance,
        notes=tuple(plan.notes),
        group_transmission=result.group_transmission,
        group_sizes=tuple(result.group_sizes),
        half_height_centre=result.half_height_centre(),
    )


def merged(first: Peak, more: Peak) -> Peak:
    """One profile of `first`'s points and `more`'s, two runs of one request
    on different m/z points (each point flies the same ions whatever the
    grid, so the profile is the one a run of all the points gives), read
    again. A point in both keeps `first`'s value; the work is both runs'."""
    if not (isinstance(first, Peak) and isinstance(more, Peak)):
        raise ArgumentTypeError("merged takes two Peaks", ("first", "more"))
    if first.group_sizes != more.group_sizes or first.seed != more.seed or (
            first.rf_voltage_v, first.dc_voltage_v) != (more.rf_voltage_v, more.dc_voltage_v):
        raise ArgumentValueError("merged takes two runs of one request: the same voltages, "
                                 "ions and seed", ("first", "more"))
    grid, where = np.unique(np.concatenate([first.m_over_q_amu_per_z, more.m_over_q_amu_per_z]),
                            return_index=True)
    t = np.concatenate([first.transmission, more.transmission])[where]
    groups = np.concatenate([first.group_transmission, more.group_transmission])[where]
    sizes = list(first.group_sizes)
    fwhm, fwhm_error = _native.read_resolution(grid, t, groups, sizes, _fraction(Height.HALF))
    tenth, tenth_error = _native.read_resolution(grid, t, groups, sizes, _fraction(Height.TENTH))
    return replace(first, m_over_q_amu_per_z=grid, transmission=t, group_transmission=groups,
                   peak_transmission=float(t.max()), resolution_fwhm=fwhm,
                   resolution_fwhm_error=fwhm_error, resolution_10pct=tenth,
                   resolution_10pct_error=tenth_error,
                   ion_cycles=first.ion_cycles + more.ion_cycles,
                   half_height_centre=_native.half_height_centre(grid, t))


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
    max_ion_cycles: float = DEFAULT_MAX_ION_CYCLES,
    progress: Callable[[int, int], None] | None = None,
    multipoles: Multipoles | None = None,
    fringe: Fringe | None = None,
    prefilter_length_mm: float = 0.0,
    beam_profile: BeamProfile = "uniform",
    beam_offset_x_mm: float = 0.0,
    beam_offset_y_mm: float = 0.0,
    divergence_deg: float = 0.0,
    transverse_temperature_ev: float = 0.0,
    energy_spread_ev: float = 0.0,
    sampling: Sampling = "random",
    zone: int = 1,
    waveform: str | Sine | Rectangular = "sine",
) -> Peak:
    """Simulate the peak of a filter (r0, f, L) for an ion source (E, beam
    radius, transverse energy) at one operating point: either
    ``m_over_q_amu_per_z`` and ``resolution`` (voltages from ``model``), or
    ``rf_voltage_v`` and ``dc_voltage_v``.

    The profile has `points` m/z points over `span` (full width in m/z;
    by default the ideal window's width and the finite-cycle broadening, with
    room) around the target; `ions` ions at each. The beam radius defaults to
    0.1 r0. `threads` 0 uses every core. Every argument and every quantity
    the run derives from them is checked before it starts, and a run of more
    than `max_ion_cycles` ion-cycles (ions times the RF cycles of every
    point) is refused with its estimate. `progress(done, total)` is called
    about every 50 ms while the points run. Ctrl-C stops the run within
    about that time and raises KeyboardInterrupt.

    A span that would reach m/z 0 is narrowed to 1.9 times the target, and a
    beam of radius 0 without transverse energy keeps every ion on the axis;
    both are said with a RuntimeWarning and in ``notes``.

    A real filter: ``multipoles`` of round rods (None: hyperbolic; voltages
    from a model are then corrected for their A_2, and the target of given
    voltages is where A_2 puts it), an entrance ``fringe`` (None: the field
    starts at full strength), a delayed-DC prefilter of
    ``prefilter_length_mm`` before the rods. The ion source:
    ``beam_profile`` "uniform" (a disc of ``beam_radius_mm``) or "gaussian"
    (``beam_radius_mm`` the standard deviation of x and of y), its centre at
    (``beam_offset_x_mm``, ``beam_offset_y_mm``), and at most one of
    ``transverse_energy_ev``, ``divergence_deg`` (half-angle) and
    ``transverse_temperature_ev`` (Maxwellian, kT); ``energy_spread_ev`` is
    the standard deviation of the axial energy (Gaussian, truncated at three
    standard deviations, below a third of the energy). ``sampling`` "random"
    draws every ion independently; "rqmc" makes each of the UNCERTAINTY_GROUPS
    groups of ions one scramble of a Sobol' sequence (randomized quasi-Monte
    Carlo), with less scatter at the same ions. Anything but ideal
    hyperbolic rods without fringe or prefilter integrates each ion, about
    INTEGRATED_COST times the work of an ideal run, which ``max_ion_cycles``
    counts.

    The drive: ``waveform`` "sine" or "rectangular:T1,T2,T3" (or a
    :mod:`rodvolt_tools.stability` waveform; the RF voltage is the wave's
    peak-to-peak) and the stability ``zone`` (1 to 3 of the sine, 1 of a
    rectangular wave). By m/z the voltages are the exact model's in that
    zone, whatever ``model`` says; given voltages are flown as they are. Only
    the ideal filter flies anything but zone 1 of the sine: multipoles, a
    fringe or a prefilter with it are refused.
    """
    req = request(r0_mm, rf_frequency_mhz, rod_length_mm, ion_energy_ev,
                  m_over_q_amu_per_z=m_over_q_amu_per_z, resolution=resolution, model=model,
                  rf_voltage_v=rf_voltage_v, dc_voltage_v=dc_voltage_v,
                  beam_radius_mm=beam_radius_mm, transverse_energy_ev=transverse_energy_ev,
                  ions=ions, points=points, span=span, seed=seed, threads=threads,
                  max_ion_cycles=max_ion_cycles, multipoles=multipoles, fringe=fringe,
                  prefilter_length_mm=prefilter_length_mm, beam_profile=beam_profile,
                  beam_offset_x_mm=beam_offset_x_mm, beam_offset_y_mm=beam_offset_y_mm,
                  divergence_deg=divergence_deg,
                  transverse_temperature_ev=transverse_temperature_ev,
                  energy_spread_ev=energy_spread_ev, sampling=sampling, zone=zone,
                  waveform=waveform)
    return simulate(req, multipoles=multipoles, progress=progress)


@dataclass(frozen=True)
class Trajectory:
    """One ion's flight: x and y at times spread evenly over the whole flight
    (prefilter and rods), up to the ion's loss."""

    t_s: npt.NDArray[np.float64]
    x_mm: npt.NDArray[np.float64]
    y_mm: npt.NDArray[np.float64]
    lost: bool
    loss_time_s: float  # inf for an ion that leaves the rods
    flight_rf_cycles: float  # the whole flight's RF cycles, prefilter and rods


def trajectory(
    *,
    r0_mm: float,
    rf_frequency_mhz: float,
    rf_voltage_v: float,
    dc_voltage_v: float,
    m_over_q_amu_per_z: float,
    ion_energy_ev: float,
    rod_length_mm: float,
    x_mm: float,
    y_mm: float,
    vx_m_per_s: float = 0.0,
    vy_m_per_s: float = 0.0,
    phase_rad: float = 0.0,
    multipoles: Multipoles | None = None,
    fringe: Fringe | None = None,
    prefilter_length_mm: float = 0.0,
    samples: int = 1000,
) -> Trajectory:
    """Fly one singly charged ion entering at (x_mm, y_mm) with transverse
    velocity (vx, vy), when the x rods' RF is at phase ``phase_rad`` of
    U + V cos(w t + phase). The filter as in :func:`peak`. The ion is lost
    when its distance from the axis reaches r0; ``samples`` (2 to 1e6) times
    are spread evenly over the flight, those up to the loss returned."""
    # The request checks the range; any integer out of it reaches it as one.
    samples = min(max(_count("samples", samples), 0), 2**63)
    (r0_mm, rf_frequency_mhz, rf_voltage_v, dc_voltage_v, m_over_q_amu_per_z, ion_energy_ev,
     rod_length_mm, x_mm, y_mm, vx_m_per_s, vy_m_per_s, phase_rad) = (number(name, value) for
        name, value in (("r0_mm", r0_mm), ("rf_frequency_mhz", rf_frequency_mhz),
                        ("rf_voltage_v", rf_voltage_v), ("dc_voltage_v", dc_voltage_v),
                        ("m_over_q_amu_per_z", m_over_q_amu_per_z),
                        ("ion_energy_ev", ion_energy_ev), ("rod_length_mm", rod_length_mm),
                        ("x_mm", x_mm), ("y_mm", y_mm), ("vx_m_per_s", vx_m_per_s),
                        ("vy_m_per_s", vy_m_per_s), ("phase_rad", phase_rad)))
    real = _real_request(multipoles, fringe, prefilter_length_mm)
    flight = _native.fly_ion(m_over_q_amu_per_z, rf_voltage_v, dc_voltage_v, r0_mm,
                             rf_frequency_mhz, rod_length_mm, ion_energy_ev, x_mm, y_mm,
                             vx_m_per_s, vy_m_per_s, phase_rad, real, samples)
    return Trajectory(
        t_s=flight["t_s"], x_mm=flight["x_mm"], y_mm=flight["y_mm"], lost=bool(flight["lost"]),
        loss_time_s=float(flight["loss_time_s"]),
        flight_rf_cycles=rf_cycles(m_over_q_amu_per_z, rf_frequency_mhz,
                                   float(rod_length_mm) + float(prefilter_length_mm),
                                   ion_energy_ev))
