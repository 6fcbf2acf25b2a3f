"""Drive waveforms and stability zones.

The ion's motion in a quadrupole driven by a waveform w obeys, with
xi = Omega t / 2 (one drive period is pi in xi),

    x'' + (a - 2q w(xi)) x = 0,    y'' - (a - 2q w(xi)) y = 0.

- :class:`Sine`: w = cos 2 xi, the usual Mathieu a and q;
- :class:`Rectangular` ``(t1, t2, t3)``: w = +1 for the first fraction t1 of
  the period, 0 for t2 and -1 for t3 (t1 + t2 + t3 = 1). The RF voltage is
  the wave's peak-to-peak, so q keeps its formula.

:func:`beta` gives the Floquet exponents: cos(pi beta) = tr(M) / 2 for the
one-period matrix M of each axis; beta lies in [k, k + 1] in the k-th band
and is NaN where the motion is unstable. :func:`zone` gives a stability zone
(1, 2 and 3 of the sine, 1 of a rectangular wave) with its tips and
boundaries. :func:`voltages`, :func:`mass_resolution` and :func:`frequency`
are the operating points in a zone, with the exponents and secular
frequencies at the window's centre. Everything is computed in C++
(``stability/``).
"""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Literal, SupportsFloat, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

from rodvolt_tools import _native

if TYPE_CHECKING:
    from rodvolt_tools._native import Window

__all__ = [
    "Boundary",
    "Rectangular",
    "Sine",
    "Waveform",
    "Zone",
    "ZonePoint",
    "beta",
    "frequency",
    "mass_resolution",
    "parse_waveform",
    "voltages",
    "zone",
]

_Number = SupportsFloat | SupportsIndex
type FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, slots=True)
class Sine:
    """The sine drive, w = cos 2 xi."""

    def _native_args(self) -> tuple[str, float, float, float]:
        return ("sine", 0.0, 0.0, 0.0)

    def __str__(self) -> str:
        return "sine"


@dataclass(frozen=True, slots=True)
class Rectangular:
    """A rectangular drive: w = +1 for the fraction t1 of the period, 0 for
    t2, -1 for t3. The fractions must be finite, not negative and sum to 1
    (within 1e-12); ValueError otherwise."""

    t1: float
    t2: float
    t3: float

    def __post_init__(self) -> None:
        for name in ("t1", "t2", "t3"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.floating,
                                                                 np.integer)):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
            object.__setattr__(self, name, float(value))
        _native.check_waveform("rectangular", self.t1, self.t2, self.t3)

    def _native_args(self) -> tuple[str, float, float, float]:
        return ("rectangular", self.t1, self.t2, self.t3)

    def __str__(self) -> str:
        return f"rectangular:{self.t1!r},{self.t2!r},{self.t3!r}"


type Waveform = Sine | Rectangular

def parse_waveform(text: str) -> Waveform:
    """``sine`` or ``rectangular:T1,T2,T3``; ValueError naming what is wrong.
    The library reads the text, as it does for a peak's request, so that
    both take the same strings."""
    if not isinstance(text, str):
        raise TypeError(f"waveform must be a string, not {type(text).__name__}")
    shape, t1, t2, t3 = _native.read_waveform(text)
    return Sine() if shape == "sine" else Rectangular(t1, t2, t3)


def _waveform_args(waveform: Waveform) -> tuple[str, float, float, float]:
    if not isinstance(waveform, (Sine, Rectangular)):
        raise TypeError(f"waveform must be Sine() or Rectangular(t1, t2, t3), not "
                        f"{type(waveform).__name__}")
    return waveform._native_args()


@overload
def beta(a: float, q: float, waveform: Waveform = ...) -> tuple[float, float]: ...
@overload
def beta(a: npt.ArrayLike, q: npt.ArrayLike,
         waveform: Waveform = ...) -> tuple[FloatArray, FloatArray]: ...
def beta(a: npt.ArrayLike, q: npt.ArrayLike, waveform: Waveform = Sine()
         ) -> tuple[float, float] | tuple[FloatArray, FloatArray]:
    """(beta_x, beta_y) at (a, q): floats for numbers, arrays (broadcast) for
    arrays, NaN where an axis is unstable or a point is not finite, and for
    the sine where the motion is too fast for its integration: |a| + 2|q|
    above about 4.25e5 (beta above about 650). Arrays run in C++ on every
    core without the GIL."""
    args = _waveform_args(waveform)
    scalar = np.ndim(a) == 0 and np.ndim(q) == 0
    try:
        given = [np.asarray(v) for v in (a, q)]
        # Only real numbers: a cast would make None NaN, keep a complex
        # number's real part, and read dates and True as numbers.
        for name, v in zip("aq", given):
            if v.dtype.kind not in "iuf":
                what = ({"b": "bool", "c": "complex", "U": "text", "S": "bytes", "M": "a date",
                         "m": "a time span"}.get(v.dtype.kind)
                        or (type(v.item()).__name__ if v.ndim == 0 else "not all numbers"))
                raise TypeError(f"{name} is {what}")
        aa, qq = np.broadcast_arrays(*(v.astype(np.float64) for v in given))
    except (TypeError, ValueError) as error:
        raise TypeError(f"a and q must be numbers or arrays of numbers: {error}") from None
    shape = aa.shape
    bx, by = _native.beta_arrays(np.ascontiguousarray(aa.ravel()),
                                 np.ascontiguousarray(qq.ravel()), *args)
    if scalar:
        return float(bx[0]), float(by[0])
    return bx.reshape(shape), by.reshape(shape)


@dataclass(frozen=True, slots=True)
class Boundary:
    """One side of a zone: where ``axis``'s exponent equals ``edge``, from
    the tip ``start`` to the tip ``end`` ((q, a) each)."""

    number: int
    waveform: Waveform
    index: int
    axis: Literal["x", "y"]
    edge: int
    start: tuple[float, float]
    end: tuple[float, float]

    @overload
    def a(self, q: float) -> float: ...
    @overload
    def a(self, q: npt.ArrayLike) -> FloatArray: ...
    def a(self, q: npt.ArrayLike) -> float | FloatArray:
        """The boundary's a at q (NaN where the search fails)."""
        values = np.atleast_1d(np.asarray(q, dtype=np.float64))
        out = _native.zone_boundary(self.number, *_waveform_args(self.waveform), self.index,
                                    np.ascontiguousarray(values.ravel()))
        if np.ndim(q) == 0:
            return float(out[0])
        return out.reshape(values.shape)


@dataclass(frozen=True, slots=True)
class Zone:
    """A stability zone: x band ``band_x`` and y band ``band_y`` overlap
    between four ``tips`` ((q, a), in cyclic order) joined by four
    ``boundaries``. Scan lines a = slope q through it have windows of
    resolution above ``floor_resolution`` (at ``start_slope``) and up to
    ``max_resolution``, growing towards the tip ``tips[operating_tip]``."""

    number: int
    waveform: Waveform
    band_x: int
    band_y: int
    tips: tuple[tuple[float, float], ...]
    boundaries: tuple[Boundary, ...]
    operating_tip: int
    start_slope: float
    floor_resolution: float
    max_resolution: float
    origin_slope: float

    def window(self, slope: _Number) -> Window:
        """The window of the scan line a = slope q (``valid`` False if it
        misses the zone)."""
        return _native.zone_window(self.number, *_waveform_args(self.waveform), float(slope))


def _check_number(number: int, name: str = "zone") -> int:
    if isinstance(number, bool) or not isinstance(number, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(number).__name__}")
    if not -2**31 < number < 2**31:
        raise ValueError(f"zone {number} is not offered: the sine's zones are 1, 2 and 3, a "
                         "rectangular wave's 1")
    return int(number)


def zone(number: int, waveform: Waveform = Sine()) -> Zone:
    """Zone ``number`` of the waveform: 1, 2 or 3 of the sine, 1 of a
    rectangular wave; ValueError for a zone not offered."""
    number = _check_number(number, "number")
    args = _waveform_args(waveform)
    d = _native.zone(int(number), *args)
    tips = tuple((float(q), float(a)) for q, a in d["tips"])
    sides = tuple(
        Boundary(number=int(number), waveform=waveform, index=i, axis=axis, edge=int(edge),
                 start=tips[i], end=tips[(i + 1) % 4])
        for i, (axis, edge) in enumerate(d["boundaries"]))
    return Zone(number=int(number), waveform=waveform, band_x=d["band_x"], band_y=d["band_y"],
                tips=tips, boundaries=sides, operating_tip=d["operating_tip"],
                start_slope=d["start_slope"], floor_resolution=d["floor_resolution"],
                max_resolution=d["max_resolution"], origin_slope=d["origin_slope"])


@dataclass(frozen=True, slots=True)
class ZonePoint:
    """An operating point in a zone: the fields of
    :class:`rodvolt_tools.OperatingPoint`, the drive frequency, and the
    exponents and secular frequencies at the window's centre (the lowest
    frequency of each axis' motion, beta folded into the first band times
    f / 2)."""

    zone: int
    waveform: str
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

    def as_dict(self) -> dict[str, float | int | str]:
        """The fields by name, in declaration order."""
        return asdict(self)




def voltages(r0_mm: _Number, target_m_over_q_amu_per_z: _Number, resolution: _Number,
             rf_frequency_mhz: _Number, *, zone: int = 1, waveform: Waveform = Sine(),
             quadrupole_strength: _Number = 1.0) -> ZonePoint:
    """RF and DC voltages that centre the target m/z in a window of
    resolution R in the zone. RuntimeError with the zone's range for an R
    outside it; ValueError for a bad argument."""
    n = _check_number(zone)
    fields = _native.zone_point_for_mass(n, *_waveform_args(waveform), r0_mm,
                                         target_m_over_q_amu_per_z, resolution, rf_frequency_mhz,
                                         quadrupole_strength)
    return ZonePoint(zone=n, waveform=str(waveform), **fields)


def mass_resolution(r0_mm: _Number, rf_voltage_v: _Number, dc_voltage_v: _Number,
                    rf_frequency_mhz: _Number, *, zone: int = 1, waveform: Waveform = Sine(),
                    quadrupole_strength: _Number = 1.0) -> ZonePoint:
    """The m/z and window in the zone at RF and DC voltages (DC of either
    sign). RuntimeError if the scan line misses the zone."""
    n = _check_number(zone)
    fields = _native.zone_point_for_voltages(n, *_waveform_args(waveform), r0_mm, rf_voltage_v,
                                             dc_voltage_v, rf_frequency_mhz, quadrupole_strength)
    return ZonePoint(zone=n, waveform=str(waveform), **fields)


def frequency(r0_mm: _Number, target_m_over_q_amu_per_z: _Number, resolution: _Number,
              rf_voltage_v: _Number, *, zone: int = 1, waveform: Waveform = Sine(),
              quadrupole_strength: _Number = 1.0) -> ZonePoint:
    """A drive scanned in frequency at a fixed RF amplitude (a digital
    drive): the frequency and DC voltage that transmit the target m/z at
    resolution R in the zone."""
    n = _check_number(zone)
    fields = _native.zone_frequency_for_mass(n, *_waveform_args(waveform), r0_mm,
                                             target_m_over_q_amu_per_z, resolution, rf_voltage_v,
                                             quadrupole_strength)
    return ZonePoint(zone=n, waveform=str(waveform), **fields)
