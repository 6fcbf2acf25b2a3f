"""Compiled part of rodvolt_tools: the exact stability region, operating points, arrays, the simulator, and stability zones of any drive waveform."""

from collections.abc import Callable
import enum
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

from rodvolt import MassResolution, Voltages

_Number = SupportsFloat | SupportsIndex

@type_check_only
class Window(TypedDict):
    valid: bool
    slope: float
    q_low: float
    q_high: float
    q_center: float
    a_center: float
    width: float
    resolution: float

@type_check_only
class OperatingPointFields(TypedDict):
    rf_voltage_v: float
    dc_voltage_v: float
    m_over_q_amu_per_z: float
    resolution: float
    dc_rf_ratio: float
    slope: float
    q_low: float
    q_high: float
    q_center: float
    a_center: float
    m_over_q_low: float
    m_over_q_high: float
    delta_m_over_q: float
    resolution_mz: float

APEX_Q: float
APEX_A: float
APEX_SLOPE: float
APEX_DC_RF_RATIO: float
B1_ZERO_Q: float
FLOOR_RESOLUTION: float
MAX_RESOLUTION: float
MATHIEU_MAX_Q: float
ELEMENTARY_CHARGE: float
ATOMIC_MASS_UNIT: float
SERIES_APEX_Q: float
SERIES_APEX_SLOPE: float
SERIES_BOUNDARY_ZERO_Q: float
SERIES_APEX_DC_RF_RATIO: float
SERIES_FLOOR_RESOLUTION: float
SERIES_MAX_RESOLUTION: float

_Array = npt.NDArray[np.float64]
_ArrayLike = npt.ArrayLike

def calculate_voltages(
    r0_mm: _Number,
    target_m_over_q_amu_per_z: _Number,
    resolution: _Number,
    rf_frequency_mhz: _Number,
) -> Voltages:
    """RF and DC voltages for a target m/z and resolution on the exact stability region."""

def calculate_mass_resolution(
    r0_mm: _Number,
    rf_voltage_v: _Number,
    dc_voltage_v: _Number,
    rf_frequency_mhz: _Number,
) -> MassResolution:
    """Transmitted m/z and resolution at RF and DC voltages on the exact stability region."""

def mathieu_a0(q: _Number) -> float:
    """Mathieu characteristic value a0(q), for |q| <= 8."""

def mathieu_b1(q: _Number) -> float:
    """Mathieu characteristic value b1(q), for |q| <= 8."""

def window(exact: bool, slope: _Number) -> Window:
    """The operating window of the scan line a = slope * q in either model."""

def operating_point_for_mass(
    exact: bool,
    r0_mm: _Number,
    target_m_over_q_amu_per_z: _Number,
    resolution: _Number,
    rf_frequency_mhz: _Number,
    quadrupole_strength: _Number = 1.0,
) -> OperatingPointFields:
    """Voltages and window for a target m/z and resolution, in either model."""

def operating_point_for_voltages(
    exact: bool,
    r0_mm: _Number,
    rf_voltage_v: _Number,
    dc_voltage_v: _Number,
    rf_frequency_mhz: _Number,
    quadrupole_strength: _Number = 1.0,
) -> OperatingPointFields:
    """Transmitted m/z and window at RF and DC voltages, in either model."""

def rf_only_cutoff(exact: bool, r0_mm: _Number, rf_voltage_v: _Number,
                   rf_frequency_mhz: _Number, quadrupole_strength: _Number = 1.0) -> float:
    """Low-mass cut-off of RF-only operation: the m/z at which q reaches the right edge's zero."""

def calibrated_voltages(gain: float, rf_offset_v: float, dc_offset_v: float, rf_set_v: float,
                        dc_set_v: float) -> tuple[float, float]:
    """(RF, DC) on the rods for the values set: gain * set + offset, in rodvolt's conventions."""

def set_voltages(gain: float, rf_offset_v: float, dc_offset_v: float, rf_true_v: float,
                 dc_true_v: float) -> tuple[float, float]:
    """(RF, DC) to set for these on the rods: (true - offset) / gain."""

def ion_m_over_q(formula: str) -> float:
    """The m/z of the singly charged positive ion of a formula: its isotopes' monoisotopic masses less the electron's."""

ELECTRON_MASS_U: float

def apex_voltages(r0_mm: _Number, rf_frequency_mhz: _Number,
                  m_over_q_amu_per_z: _Number) -> tuple[float, float]:
    """(RF, DC) that put m/z at the exact region's apex."""

def mathieu_parameters(m_over_q_amu_per_z: _Number, rf_voltage_v: _Number, dc_voltage_v: _Number,
                       r0_mm: _Number, rf_frequency_mhz: _Number) -> tuple[float, float]:
    """(a, q) of a singly charged ion of the m/z at the voltages."""

def rf_cycles(m_over_q_amu_per_z: _Number, rf_frequency_mhz: _Number, rod_length_mm: _Number,
              ion_energy_ev: _Number) -> float:
    """n = f L / v: the RF cycles a singly charged ion spends between the rods."""

def rf_convention_factor(convention: str) -> float:
    """The RF voltage in a convention (rod-pp, rod-0p, pole-pp) per volt per-rod peak-to-peak."""

def dc_convention_factor(convention: str) -> float:
    """The DC voltage in a convention (pole, rod) per volt pole-to-pole."""

_Progress = Callable[[int, int], object] | None

def voltages_array(
    exact: bool,
    r0_mm: _ArrayLike,
    target_m_over_q_amu_per_z: _ArrayLike,
    resolution: _ArrayLike,
    rf_frequency_mhz: _ArrayLike,
    raise_errors: bool,
    threads: int = 0,
    progress: _Progress = None,
    quadrupole_strength: float = 1.0,
) -> tuple[_Array, _Array]:
    """calculate_voltages over equal-length 1-D arrays, on `threads` threads (0: all): (rf, dc) arrays."""

def mass_resolution_array(
    exact: bool,
    r0_mm: _ArrayLike,
    rf_voltage_v: _ArrayLike,
    dc_voltage_v: _ArrayLike,
    rf_frequency_mhz: _ArrayLike,
    raise_errors: bool,
    threads: int = 0,
    progress: _Progress = None,
    quadrupole_strength: float = 1.0,
) -> tuple[_Array, _Array]:
    """calculate_mass_resolution over equal-length 1-D arrays, on `threads` threads (0: all): (m/z, R) arrays."""

STEPS_PER_CYCLE: int
APEX_H_10PCT: float
BEST_H_10PCT: float

def best_resolutions(cycles: float) -> tuple[float, float]:
    """(window R beyond which a peak of n RF cycles stops narrowing, the 10 %-height R it then reaches)."""

def apex_resolution_10pct(cycles: float) -> float:
    """n^2 / h: the 10 %-height resolution n RF cycles reach at the apex."""


def transmission_profile(
    m_over_q_amu_per_z: _ArrayLike,
    rf_voltage_v: float,
    dc_voltage_v: float,
    r0_mm: float,
    rf_frequency_mhz: float,
    rod_length_mm: float,
    ion_energy_ev: float,
    beam_radius_mm: float,
    transverse_energy_ev: float,
    ions: int,
    seed: int,
    threads: int,
    progress: _Progress = None,
    max_ion_cycles: float = ...,
) -> _Array:
    """Transmitted fraction at each m/z, by transfer matrices, on `threads` threads (0: all)."""


@type_check_only
class PeakWork(TypedDict):
    ion_cycles: float
    seconds: float
    largest_cycles: float


ION_CYCLES_PER_SECOND: float

class RealRequest:
    """A real filter's and ion source's additions to a peak's inputs."""
    multipole_a: list[float]
    multipole_b: list[float]
    entrance_fringe: bool
    exit_fringe: bool
    fringe_alpha: float
    fringe_beta: float
    prefilter_length_mm: float
    beam_profile: str
    sampling: str
    beam_offset_x_mm: float
    beam_offset_y_mm: float
    divergence_deg: float
    transverse_temperature_ev: float
    energy_spread_ev: float
    def __init__(self) -> None: ...

FRINGE_ALPHA: float
FRINGE_BETA: float
INTEGRATED_COST: float

@type_check_only
class Flight(TypedDict):
    t_s: _Array
    x_mm: _Array
    y_mm: _Array
    lost: bool
    loss_time_s: float

def fly_ion(
    m_over_q_amu_per_z: float,
    rf_voltage_v: float,
    dc_voltage_v: float,
    r0_mm: float,
    rf_frequency_mhz: float,
    rod_length_mm: float,
    ion_energy_ev: float,
    x_mm: float,
    y_mm: float,
    vx_m_per_s: float,
    vy_m_per_s: float,
    phase_rad: float,
    real: RealRequest,
    samples: int,
) -> Flight:
    """One ion's flight: t_s, x_mm, y_mm sampled evenly over the flight up to a loss, lost, loss_time_s."""

def sample_entries(
    m_over_q_amu_per_z: float,
    r0_mm: float,
    rf_frequency_mhz: float,
    ion_energy_ev: float,
    beam_radius_mm: float,
    transverse_energy_ev: float,
    real: RealRequest,
    ions: int,
    seed: int,
) -> dict[str, _Array]:
    """The entries of the ions a peak draws: x_mm, y_mm, vx_m_per_s, vy_m_per_s, energy_ev, phase_rad."""

def ion_fates(
    m_over_q_amu_per_z: float,
    rf_voltage_v: float,
    dc_voltage_v: float,
    r0_mm: float,
    rf_frequency_mhz: float,
    rod_length_mm: float,
    ion_energy_ev: float,
    beam_radius_mm: float,
    transverse_energy_ev: float,
    real: RealRequest,
    ions: int,
    seed: int,
    path: str,
) -> npt.NDArray[np.bool_]:
    """Whether each ion is lost, by 'matrices', 'integrated' or 'automatic' (validation)."""

def transmission_stepwise(
    m_over_q_amu_per_z: float,
    rf_voltage_v: float,
    dc_voltage_v: float,
    r0_mm: float,
    rf_frequency_mhz: float,
    rod_length_mm: float,
    ion_energy_ev: float,
    beam_radius_mm: float,
    transverse_energy_ev: float,
    ions: int,
    seed: int,
) -> float:
    """Transmitted fraction at one m/z, each ion integrated step by step (the yardstick)."""

def trajectory(a: float, q: float, xi0: float, x0: float, dx0: float, cycles: int,
               shape: str = "sine", t1: float = 0.0, t2: float = 0.0, t3: float = 0.0) -> _Array:
    """Position and velocity (per unit xi) of one ion on one axis, entering at xi0, after each RF period, in the sine or a rectangular drive."""

def reaches_radius(a: float, q: float, xi0: float, x0: float, dx0: float, cycles: float,
                   r0: float, shape: str = "sine", t1: float = 0.0, t2: float = 0.0,
                   t3: float = 0.0) -> bool:
    """Whether one ion on the x axis, entering at xi0, reaches |x| >= r0 within `cycles` RF cycles."""

@type_check_only
class FieldFields(TypedDict):
    a: _Array
    b: _Array
    expansion: int
    residual: float
    error_bound: float
    rods: list[tuple[float, float, float, float]]

MAX_FIELD_ORDER: int

def multipoles(rod_radius_ratio: float, housing_radius_ratio: float | None,
               rod_radius_ratios: _ArrayLike | None, rod_offsets: _ArrayLike | None,
               order: int) -> FieldFields:
    """A_n and B_n of a rod set (lengths in r0), its rods and the solve's error bound."""

def field_potential(rod_radius_ratio: float, housing_radius_ratio: float | None,
                    rod_radius_ratios: _ArrayLike | None, rod_offsets: _ArrayLike | None,
                    x: _ArrayLike, y: _ArrayLike) -> _Array:
    """The potential of a rod set at points (units of r0, volts per volt), NaN in rods."""

class Height(enum.Enum):
    """The heights a peak's resolution is quoted at."""
    HALF = 0
    TENTH = 1

def height_fraction(height: Height) -> float: ...
def resolution_of_width(m_over_q_amu_per_z: float, width: float) -> float: ...
def predicted_centre(r0_mm: float, rf_voltage_v: float, dc_voltage_v: float,
                     rf_frequency_mhz: float, quadrupole_strength: float = 1.0) -> float: ...

class PeakRequest:
    """Everything one simulated peak depends on, in users' units; checked by plan_peak."""
    r0_mm: float
    rf_frequency_mhz: float
    rod_length_mm: float
    multipole_a: list[float]
    multipole_b: list[float]
    entrance_fringe: bool
    exit_fringe: bool
    fringe_alpha: float
    fringe_beta: float
    prefilter_length_mm: float
    ion_energy_ev: float
    energy_spread_ev: float
    beam_profile: str
    sampling: str
    beam_radius_mm: float | None
    beam_offset_x_mm: float
    beam_offset_y_mm: float
    transverse_energy_ev: float
    divergence_deg: float
    transverse_temperature_ev: float
    m_over_q_amu_per_z: float | None
    resolution: float | None
    model: str
    rf_voltage_v: float | None
    dc_voltage_v: float | None
    waveform: str
    zone: int
    span: float | None
    points: int
    m_over_q_grid: list[float]
    ions: int
    seed: int
    threads: int
    max_ion_cycles: float
    def __init__(self) -> None: ...
    def __copy__(self) -> PeakRequest: ...
    def ideal(self) -> bool: ...

DEFAULT_MAX_ION_CYCLES: float
DEFAULT_BEAM_RADIUS: float
UNCERTAINTY_GROUPS: int
SPAN_CAP: float

class PeakPlan:
    """A checked peak request and what its run derives from it."""
    @property
    def request(self) -> PeakRequest: ...
    @property
    def rf_voltage_v(self) -> float: ...
    @property
    def dc_voltage_v(self) -> float: ...
    @property
    def target_m_over_q_amu_per_z(self) -> float: ...
    @property
    def quadrupole_strength(self) -> float: ...
    @property
    def beam_radius_mm(self) -> float: ...
    @property
    def span(self) -> float: ...
    @property
    def rf_cycles(self) -> float: ...
    @property
    def drive(self) -> str: ...
    @property
    def m_over_q_amu_per_z(self) -> npt.NDArray[np.float64]: ...
    @property
    def notes(self) -> list[str]: ...
    @property
    def ion_cycles(self) -> float: ...
    @property
    def seconds(self) -> float: ...

def plan_peak(request: PeakRequest) -> PeakPlan: ...

class PeakResult:
    """A simulated profile with each ion group's share."""
    @property
    def m_over_q_amu_per_z(self) -> npt.NDArray[np.float64]: ...
    @property
    def transmission(self) -> npt.NDArray[np.float64]: ...
    @property
    def group_transmission(self) -> npt.NDArray[np.float64]: ...
    @property
    def group_sizes(self) -> list[float]: ...
    @property
    def group_passed(self) -> npt.NDArray[np.uint64]: ...
    @property
    def peak_transmission(self) -> float: ...
    @property
    def ion_cycles(self) -> float: ...
    @property
    def complete(self) -> bool: ...
    def resolution_at(self, height: float) -> tuple[float | None, float | None]: ...
    def half_height_centre(self) -> float | None: ...

def run_peak(plan: PeakPlan, progress: Callable[[int, int], None] | None = None) -> PeakResult: ...

class StepsResult:
    """A scan's steps across one peak, the same ions at each."""
    @property
    def transmission(self) -> npt.NDArray[np.float64]: ...
    @property
    def group_transmission(self) -> npt.NDArray[np.float64]: ...
    @property
    def group_sizes(self) -> list[float]: ...
    @property
    def complete(self) -> bool: ...

def run_steps(plans: list[PeakPlan],
              progress: Callable[[int, int], None] | None = None) -> StepsResult: ...
def read_resolution(m_over_q_amu_per_z: npt.NDArray[np.float64],
                    transmission: npt.NDArray[np.float64],
                    group_transmission: npt.NDArray[np.float64], group_sizes: list[float],
                    height: float) -> tuple[float | None, float | None]: ...
def edges_at(m_over_q_amu_per_z: npt.NDArray[np.float64], transmission: npt.NDArray[np.float64],
             height: float) -> tuple[float, float] | None: ...
def half_height_centre(m_over_q_amu_per_z: npt.NDArray[np.float64],
                       transmission: npt.NDArray[np.float64]) -> float | None: ...

# ---- drive waveforms and stability zones

FRACTION_SUM_TOLERANCE: float

@type_check_only
class ZoneFields(TypedDict):
    number: int
    band_x: int
    band_y: int
    tips: list[tuple[float, float]]
    boundaries: list[tuple[Literal["x", "y"], int]]
    operating_tip: int
    start_slope: float
    floor_resolution: float
    max_resolution: float
    origin_slope: float

@type_check_only
class ZonePointFields(TypedDict):
    rf_voltage_v: float
    dc_voltage_v: float
    m_over_q_amu_per_z: float
    resolution: float
    dc_rf_ratio: float
    slope: float
    q_low: float
    q_high: float
    q_center: float
    a_center: float
    m_over_q_low: float
    m_over_q_high: float
    delta_m_over_q: float
    resolution_mz: float
    rf_frequency_mhz: float
    beta_x: float
    beta_y: float
    secular_frequency_x_khz: float
    secular_frequency_y_khz: float

def check_waveform(shape: str, t1: float = 0.0, t2: float = 0.0, t3: float = 0.0) -> None: ...
def read_waveform(text: str) -> tuple[str, float, float, float]: ...
def beta_arrays(a: _Array, q: _Array, shape: str, t1: float = 0.0, t2: float = 0.0,
                t3: float = 0.0, threads: int = 0,
                progress: Callable[[int, int], object] | None = None) -> tuple[_Array, _Array]: ...
def half_traces(a: float, q: float, shape: str, t1: float = 0.0, t2: float = 0.0,
                t3: float = 0.0) -> tuple[float, float]: ...
def zone(number: int, shape: str, t1: float = 0.0, t2: float = 0.0,
         t3: float = 0.0) -> ZoneFields: ...
def zone_boundary(number: int, shape: str, t1: float, t2: float, t3: float, index: int,
                  q: _Array) -> _Array: ...
def zone_window(number: int, shape: str, t1: float, t2: float, t3: float,
                slope: float) -> Window: ...
def zone_point_for_mass(number: int, shape: str, t1: float, t2: float, t3: float,
                        r0_mm: _Number, target_m_over_q_amu_per_z: _Number,
                        resolution: _Number, rf_frequency_mhz: _Number,
                        quadrupole_strength: _Number = 1.0) -> ZonePointFields: ...
def zone_point_for_voltages(number: int, shape: str, t1: float, t2: float, t3: float,
                            r0_mm: _Number, rf_voltage_v: _Number, dc_voltage_v: _Number,
                            rf_frequency_mhz: _Number,
                            quadrupole_strength: _Number = 1.0) -> ZonePointFields: ...
def zone_frequency_for_mass(number: int, shape: str, t1: float, t2: float, t3: float,
                            r0_mm: _Number, target_m_over_q_amu_per_z: _Number,
                            resolution: _Number, rf_voltage_v: _Number,
                            quadrupole_strength: _Number = 1.0) -> ZonePointFields: ...
