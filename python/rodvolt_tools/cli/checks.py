"""The command's errors and its checks of option values, in its own words:
the library's messages with its parameter names turned into the options
typed."""

from __future__ import annotations

import argparse
import math
import re
from collections.abc import Mapping
from typing import TextIO

Value = float | str | None
Row = dict[str, Value]


class CommandError(Exception):
    """A request without a result: one line, exit status 1."""


class UsageError(Exception):
    """A bad option value: one line, exit status 2."""


# The module's parameter names, as the command's options.
OPTION_OF = {
    "r0_mm": "--r0-mm",
    "rf_frequency_mhz": "--freq-mhz",
    "target_m_over_q_amu_per_z": "--mz",
    "rf_voltage_v": "--rf-v",
    "dc_voltage_v": "--dc-v",
    "m_over_q_amu_per_z": "--mz",
    "rod_length_mm": "--rod-length-mm",
    "ion_energy_ev": "--ion-energy-ev",
    "beam_radius_mm": "--beam-radius-mm",
    "transverse_energy_ev": "--transverse-energy-ev",
    "max_ion_cycles": "--max-ion-cycles",
    "rod_radius_ratios": "--rod-radius-ratios",
    "rod_radius_ratio": "--rod-radius-ratio",
    "housing_radius_ratio": "--housing-radius-ratio",
    "rod_offsets": "--rod-offsets",
    "fringe_alpha": "--fringe-alpha",
    "fringe_beta": "--fringe-beta",
    "prefilter_length_mm": "--prefilter-length-mm",
    "beam_profile": "--beam-profile",
    "beam_offset_x_mm": "--beam-offset-mm",
    "beam_offset_y_mm": "--beam-offset-mm",
    "divergence_deg": "--divergence-deg",
    "transverse_temperature_ev": "--transverse-temperature-ev",
    "energy_spread_ev": "--energy-spread-ev",
}


def in_options(message: str) -> str:
    """A library warning with its parameter names turned into the options
    typed. Warnings carry no names as data; errors do (:func:`in_words`)."""
    for name in sorted(OPTION_OF, key=len, reverse=True):
        message = re.sub(rf"\b{name}\b", OPTION_OF[name], message)
    return message


def dest_of(option: str) -> str:
    return option.lstrip("-").replace("-", "_")


def in_words(error: BaseException, args: argparse.Namespace | None = None,
             places: Mapping[str, str] | None = None) -> str:
    """A library error in the command's words, from the parameters it names
    as data (``error.arguments``): each one the option typed, or, for a
    value the filter profile gave, the profile's key, the message then
    opening with the file. `places` maps parameters that are options of one
    subcommand alone; one the message does not name (a file's path, which
    the message opens with) is put before it. "resolution" stays: in the
    library's words it is also the quantity, and the command checks
    --resolution itself first."""
    message = str(error)
    from_file: Mapping[str, str] = getattr(args, "from_file", None) or {}
    in_file = False
    for name in getattr(error, "arguments", ()):
        option = (places or {}).get(name) or OPTION_OF.get(name)
        if option is None:
            continue
        key = from_file.get(dest_of(option))
        in_file = in_file or key is not None
        named = rf"\b{re.escape(name)}\b"
        if re.search(named, message):
            message = re.sub(named, key or option, message)
        elif name in (places or {}):
            message = f"{key or option} {message}"
    if "calibration" in getattr(error, "arguments", ()) and getattr(args, "filter", None):
        # The supplies' map has no option: only a profile's [calibration]
        # gives it.
        in_file = True
    if in_file:
        message = f"{args.filter}: {message}"  # type: ignore[union-attr]
    return message


def require_positive(option: str, value: float) -> None:
    if not (math.isfinite(value) and value > 0.0):
        raise UsageError(f"{option} must be finite and positive")


def warn_about_units(args: argparse.Namespace, err: TextIO) -> None:
    """A radius or frequency far from any quadrupole's is most likely in the
    wrong unit; say so, and answer anyway."""
    if not 0.5 <= args.r0_mm <= 50.0:
        err.write(f"rodvolt: warning: --r0-mm {args.r0_mm!r} is outside 0.5-50 mm; "
                  "was it given in metres or micrometres?\n")
    if args.freq_mhz is not None and not 0.05 <= args.freq_mhz <= 50.0:
        err.write(f"rodvolt: warning: --freq-mhz {args.freq_mhz!r} is outside 0.05-50 MHz; "
                  "was it given in Hz or kHz?\n")


def require_finite(row: Mapping[str, Value]) -> None:
    for name, value in row.items():
        if isinstance(value, float) and not math.isfinite(value):
            raise CommandError(f"the result is not finite: {name} = {value!r}")


def voltage_in(option: str, given: float, convention: str, value: float) -> float:
    """A voltage typed in a convention, as rodvolt's own; one that the
    conversion carries out of the doubles names the option and the
    conversion."""
    if not math.isfinite(value):
        raise UsageError(f"{option} out of range: {given!r} V {convention} is {value!r} V in "
                         "rodvolt's convention")
    return value
