"""Voltage conventions: what a data sheet's "RF voltage" and "DC voltage" mean.

With rods at +-(U + V cos wt), rodvolt's own RF voltage is the per-rod
peak-to-peak 2V (``"rod-pp"``) and its DC voltage the pole-to-pole 2U
(``"pole"``). Data sheets also give the per-rod zero-to-peak V
(``"rod-0p"``), the pole-to-pole peak-to-peak 4V (``"pole-pp"``) and the
per-rod DC U (``"rod"``). :class:`Conventions` converts either way; the
factors live in the C++ library with the rest of the physics.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, get_args

from rodvolt_tools import _native
from rodvolt_tools.errors import ArgumentValueError

__all__ = ["DC_CONVENTIONS", "RF_CONVENTIONS", "Calibrated", "Conventions", "DcConvention",
           "RfConvention"]

type RfConvention = Literal["rod-pp", "rod-0p", "pole-pp"]
type DcConvention = Literal["pole", "rod"]

# The output's name suffix and unit text of each convention.
RF_CONVENTIONS: dict[str, tuple[str, str]] = {
    "rod-pp": ("", "V, per rod peak-to-peak"),
    "rod-0p": ("_rod_0p", "V, per rod zero-to-peak"),
    "pole-pp": ("_pole_pp", "V, pole to pole peak-to-peak"),
}
DC_CONVENTIONS: dict[str, tuple[str, str]] = {
    "pole": ("", "V, pole to pole"),
    "rod": ("_rod", "V, per rod"),
}
assert set(RF_CONVENTIONS) == set(get_args(RfConvention.__value__))
assert set(DC_CONVENTIONS) == set(get_args(DcConvention.__value__))


@dataclass(frozen=True)
class Conventions:
    """A pair of conventions: voltages in them ``*_in`` to rodvolt's, and
    rodvolt's ``*_out`` to them, with the names and units to show."""

    rf: RfConvention = "rod-pp"
    dc: DcConvention = "pole"

    def __post_init__(self) -> None:
        if self.rf not in RF_CONVENTIONS:
            raise ArgumentValueError(
                f"rf must be one of {', '.join(RF_CONVENTIONS)}, not {self.rf!r}", ("rf",))
        if self.dc not in DC_CONVENTIONS:
            raise ArgumentValueError(
                f"dc must be one of {', '.join(DC_CONVENTIONS)}, not {self.dc!r}", ("dc",))

    @property
    def rf_name(self) -> str:
        return "rf_voltage_v" + RF_CONVENTIONS[self.rf][0]

    @property
    def dc_name(self) -> str:
        return "dc_voltage_v" + DC_CONVENTIONS[self.dc][0]

    @property
    def rf_unit(self) -> str:
        return RF_CONVENTIONS[self.rf][1]

    @property
    def dc_unit(self) -> str:
        return DC_CONVENTIONS[self.dc][1]

    def rf_out(self, rf_voltage_v: float) -> float:
        """rodvolt's RF voltage in this convention."""
        return rf_voltage_v * _native.rf_convention_factor(self.rf)

    def dc_out(self, dc_voltage_v: float) -> float:
        """rodvolt's DC voltage in this convention."""
        return dc_voltage_v * _native.dc_convention_factor(self.dc)

    def rf_in(self, given: float) -> float:
        """An RF voltage in this convention as rodvolt's."""
        return given / _native.rf_convention_factor(self.rf)

    def dc_in(self, given: float) -> float:
        """A DC voltage in this convention as rodvolt's."""
        return given / _native.dc_convention_factor(self.dc)


@dataclass(frozen=True)
class Calibrated(Conventions):
    """Conventions on a calibrated instrument: the values shown and read are
    those set on it. rodvolt's voltages are those on the rods; the
    instrument's map (``requests/calibration.hpp``) is RF_true = gain RF_set
    + rf_offset_v and DC_true = gain DC_set + dc_offset_v, here with the
    offsets in rodvolt's conventions. Only voltages go through it, not
    differences of voltages."""

    gain: float = 1.0
    rf_offset_v: float = 0.0
    dc_offset_v: float = 0.0

    @property
    def rf_unit(self) -> str:
        return RF_CONVENTIONS[self.rf][1] + ", as set"

    @property
    def dc_unit(self) -> str:
        return DC_CONVENTIONS[self.dc][1] + ", as set"

    def __post_init__(self) -> None:
        super().__post_init__()
        # The C++ checks of the map, before any use.
        _native.calibrated_voltages(self.gain, self.rf_offset_v, self.dc_offset_v, 0.0, 0.0)

    def rf_out(self, rf_voltage_v: float) -> float:
        """The RF to set for rodvolt's RF on the rods, in this convention."""
        rf, _ = _native.set_voltages(self.gain, self.rf_offset_v, self.dc_offset_v,
                                     rf_voltage_v, 0.0)
        if rf < 0.0 <= rf_voltage_v:
            # No supply sets a negative amplitude: the map cannot give this
            # RF, and a negative number shown as the value to set would be
            # taken for one.
            raise ArgumentValueError(
                f"the RF to set would be negative ({super().rf_out(rf)!r} V for "
                f"{super().rf_out(rf_voltage_v)!r} V on the rods): the [calibration] "
                "rf_offset_v is larger than the RF this needs", ("calibration",))
        return super().rf_out(rf)

    def dc_out(self, dc_voltage_v: float) -> float:
        """The DC to set for rodvolt's DC on the rods, in this convention."""
        _, dc = _native.set_voltages(self.gain, self.rf_offset_v, self.dc_offset_v, 0.0,
                                     dc_voltage_v)
        return super().dc_out(dc)

    def rf_in(self, given: float) -> float:
        """rodvolt's RF on the rods for an RF set in this convention."""
        rf, _ = _native.calibrated_voltages(self.gain, self.rf_offset_v, self.dc_offset_v,
                                            super().rf_in(given), 0.0)
        return rf

    def dc_in(self, given: float) -> float:
        """rodvolt's DC on the rods for a DC set in this convention."""
        _, dc = _native.calibrated_voltages(self.gain, self.rf_offset_v, self.dc_offset_v, 0.0,
                                            super().dc_in(given))
        return dc
