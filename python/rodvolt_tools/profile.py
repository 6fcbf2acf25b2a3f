"""Filter profiles: one instrument's quadrupole filter in a TOML file.

A profile holds what stays fixed while an engineer works on one instrument:
the rods (r0, round rods' radius ratio, housing), the drive frequency, the
rods' length, the prefilter and fringe, the ion source, and the voltage
conventions of its data sheets. ``rodvolt filter init`` writes
:func:`template`; every subcommand of the command takes ``--filter FILE``,
whose values stand in for options not typed; in Python, :func:`load` gives
a :class:`FilterProfile`, which :mod:`rodvolt_tools.design` takes.

Checks here are those of the file: unknown keys, missing required keys,
values of the wrong type or sign. A :class:`ProfileError` names the file and
the key. What depends on several values together (at most one transverse
energy, a fringe's shape) is the simulator's to check, as for options.
"""

from __future__ import annotations

import codecs
import math
import os
import stat
import tomllib
from dataclasses import MISSING, asdict, dataclass, fields
from pathlib import Path
from typing import Any, Literal, NamedTuple

from rodvolt_tools import field, stability
from rodvolt_tools import transmission as sim
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError, flag, real
from rodvolt_tools.conventions import DC_CONVENTIONS, RF_CONVENTIONS, DcConvention, RfConvention
from rodvolt_tools.transmission import FRINGE_ALPHA, FRINGE_BETA, BeamProfile, Fringe

__all__ = ["FilterProfile", "Key", "OptionValue", "ProfileError", "load", "template", "KEYS"]


class ProfileError(ArgumentValueError):
    """A profile that cannot be used: the file, the key and what is wrong,
    in one line. ``key`` is the dotted key at fault (None: the file
    itself)."""

    def __init__(self, path: str | Path, key: tuple[str, str] | None, problem: str):
        self.path, self.key = str(path), None if key is None else _dotted(*key)
        where = f"{self.path}: {self.key}: " if self.key is not None else f"{self.path}: "
        super().__init__(where + problem, ("path",))

    def __reduce__(self) -> Any:
        return _profile_error, (str(self), self.path, self.key)


def _profile_error(message: str, path: str, key: str | None) -> ProfileError:
    error = ProfileError.__new__(ProfileError)
    ArgumentValueError.__init__(error, message, ("path",))
    error.path, error.key = path, key
    return error


@dataclass(frozen=True)
class FilterProfile:
    """One filter and its ion source. Lengths in mm, frequency in MHz,
    energies in eV; None for round rods' ratio means hyperbolic rods, for the
    beam radius 0.1 r0."""

    r0_mm: float
    rf_frequency_mhz: float
    rod_length_mm: float
    ion_energy_ev: float
    rod_radius_ratio: float | None = None
    housing_radius_ratio: float | None = None
    prefilter_length_mm: float = 0.0
    fringe: bool = False
    fringe_alpha: float = FRINGE_ALPHA
    fringe_beta: float = FRINGE_BETA
    exit_fringe: bool = False
    energy_spread_ev: float = 0.0
    beam_profile: BeamProfile = "uniform"
    beam_radius_mm: float | None = None
    beam_offset_x_mm: float = 0.0
    beam_offset_y_mm: float = 0.0
    transverse_energy_ev: float = 0.0
    divergence_deg: float = 0.0
    transverse_temperature_ev: float = 0.0
    # The drive: the stability zone and waveform the filter is run in (a
    # string rodvolt_tools.stability.parse_waveform reads).
    zone: int = 1
    waveform: str = "sine"
    rf_convention: RfConvention = "rod-pp"
    dc_convention: DcConvention = "pole"
    name: str = ""
    # A calibrated instrument's map from set to true voltages, (gain, RF
    # offset, DC offset) with the offsets in rodvolt's conventions; None
    # when the profile has no [calibration].
    calibration: tuple[float, float, float] | None = None

    def __post_init__(self) -> None:
        # Types only, each naming its field: the values are the library's to
        # check where they are used, as for options.
        for f in fields(self):
            value, kind = getattr(self, f.name), str(f.type)
            if value is None and kind.endswith("| None"):
                continue
            if kind.startswith("tuple[float"):
                if not isinstance(value, (tuple, list)) or len(value) != 3:
                    raise ArgumentTypeError(f"{f.name} must be three numbers, (gain, RF offset, "
                                            "DC offset)", (f.name,))
                object.__setattr__(self, f.name,
                                   tuple(real(f"{f.name}[{i}]", v) for i, v in enumerate(value)))
            elif kind.startswith("float"):
                object.__setattr__(self, f.name, real(f.name, value))
            elif kind == "bool":
                object.__setattr__(self, f.name, flag(f.name, value))
            elif kind == "int":
                if not isinstance(value, int) or isinstance(value, bool):
                    raise ArgumentTypeError(f"{f.name} must be an integer, not "
                                            f"{type(value).__name__}", (f.name,))
            elif not isinstance(value, str):
                raise ArgumentTypeError(f"{f.name} must be a string, not "
                                        f"{type(value).__name__}", (f.name,))

    @property
    def ideal(self) -> bool:
        """Hyperbolic rods without fringe or prefilter: the transfer-matrix
        path, whatever the source."""
        return bool(sim.request(**self.peak_arguments(), rf_voltage_v=1.0,
                                dc_voltage_v=0.0).ideal())

    def multipoles(self) -> field.Multipoles | None:
        """The rods' multipoles (to order 14), or None for hyperbolic rods."""
        if self.rod_radius_ratio is None:
            return None
        return field.multipoles(self.rod_radius_ratio,
                                housing_radius_ratio=self.housing_radius_ratio)

    def fringe_field(self) -> Fringe | None:
        return (Fringe(self.fringe_alpha, self.fringe_beta, self.exit_fringe)
                if self.fringe or self.exit_fringe else None)

    @property
    def plain_drive(self) -> bool:
        """Zone 1 of the sine: the drive every model and the simulator's
        real filter take."""
        return self.zone == 1 and stability.parse_waveform(self.waveform) == stability.Sine()

    def peak_arguments(self) -> dict[str, Any]:
        """The filter and source as arguments of
        :func:`rodvolt_tools.transmission.peak` (all but the operating
        point and the run's size). Their callers (design, tuning,
        calibration) find operating points in zone 1 of the sine, so a
        profile with another drive is refused here, naming the key, rather
        than flown at the wrong voltages; fly such a drive with
        ``peak(..., zone=profile.zone, waveform=profile.waveform)``."""
        if not self.plain_drive:
            name = "zone" if self.zone != 1 else "waveform"
            raise ArgumentValueError(
                f"{name}: the design, tuning and calibration work in zone 1 of the sine only, "
                f"not zone {self.zone} of {self.waveform!r}", (name,))
        return {
            "r0_mm": self.r0_mm, "rf_frequency_mhz": self.rf_frequency_mhz,
            "rod_length_mm": self.rod_length_mm, "ion_energy_ev": self.ion_energy_ev,
            "beam_radius_mm": self.beam_radius_mm,
            "transverse_energy_ev": self.transverse_energy_ev,
            "multipoles": self.multipoles(), "fringe": self.fringe_field(),
            "prefilter_length_mm": self.prefilter_length_mm, "beam_profile": self.beam_profile,
            "beam_offset_x_mm": self.beam_offset_x_mm, "beam_offset_y_mm": self.beam_offset_y_mm,
            "divergence_deg": self.divergence_deg,
            "transverse_temperature_ev": self.transverse_temperature_ev,
            "energy_spread_ev": self.energy_spread_ev,
        }

    def as_dict(self) -> dict[str, Any]:
        """Every field, for provenance."""
        return asdict(self)


class Key(NamedTuple):
    """What a key of the file stands for: the profile's field (empty for the
    beam's offset, two fields), the command's option dest (empty: no
    option), the kind of value and its help. Kinds: "positive",
    "non-negative", "bool", "offset" (two finite numbers), a tuple of
    choices, "text", "zone" (an integer), "waveform" (a string the
    stability module reads). The ranges are those the library takes, so that a
    profile and the command accept the same values."""

    field: str
    dest: str
    kind: Any
    help: str


# The file's keys, (table, key) -> Key. Required keys have no default in
# FilterProfile.
KEYS: dict[tuple[str, str], Key] = {
    ("", "name"): Key("name", "", "text", "what this profile describes"),
    ("rods", "r0_mm"): Key("r0_mm", "r0_mm", "positive", "field radius, axis to rod surface [mm]"),
    ("rods", "rod_radius_ratio"): Key(
        "rod_radius_ratio", "rod_radius_ratio", "positive",
        "round rods of this radius over r0; leave out for hyperbolic rods"),
    ("rods", "housing_radius_ratio"): Key(
        "housing_radius_ratio", "housing_radius_ratio", "positive",
        "a grounded housing of this radius over r0 around round rods"),
    ("filter", "rf_frequency_mhz"): Key("rf_frequency_mhz", "freq_mhz", "positive",
                                     "RF drive frequency [MHz]"),
    ("filter", "rod_length_mm"): Key("rod_length_mm", "rod_length_mm", "positive",
                                  "rod length [mm]"),
    ("filter", "prefilter_length_mm"): Key("prefilter_length_mm", "prefilter_length_mm",
                                        "non-negative",
                                        "delayed-DC (RF-only) prefilter before the rods [mm]"),
    ("filter", "fringe"): Key("fringe", "fringe", "bool",
                           "the entrance fringe field f(z) = 1 - exp(-alpha z/r0 - beta (z/r0)^2)"),
    ("filter", "fringe_alpha"): Key("fringe_alpha", "fringe_alpha", "non-negative",
                                    "the fringe's alpha"),
    ("filter", "fringe_beta"): Key("fringe_beta", "fringe_beta", "non-negative", "the fringe's beta"),
    ("filter", "exit_fringe"): Key("exit_fringe", "exit_fringe", "bool",
                                "the same fringe at the rods' exit"),
    ("filter", "zone"): Key("zone", "zone", "zone",
                         "stability zone: 1, 2 or 3 of the sine, 1 of a rectangular wave"),
    ("filter", "waveform"): Key("waveform", "waveform", "waveform",
                             "drive: \"sine\" or \"rectangular:T1,T2,T3\" (fractions "
                             "at +1, 0 and -1, summing to 1)"),
    ("source", "ion_energy_ev"): Key("ion_energy_ev", "ion_energy_ev", "positive",
                                  "axial ion energy [eV]"),
    ("source", "energy_spread_ev"): Key("energy_spread_ev", "energy_spread_ev", "non-negative",
                                     "standard deviation of the axial energy [eV]"),
    ("source", "beam_profile"): Key("beam_profile", "beam_profile", ("uniform", "gaussian"),
                                 "\"uniform\" disc or \"gaussian\""),
    ("source", "beam_radius_mm"): Key("beam_radius_mm", "beam_radius_mm", "non-negative",
                                   "disc radius, or the Gaussian's standard deviation [mm]"),
    ("source", "beam_offset_mm"): Key("", "beam_offset_mm", "offset",
                                   "the beam's centre off the axis, [dx, dy] in mm"),
    ("source", "transverse_energy_ev"): Key("transverse_energy_ev", "transverse_energy_ev",
                                         "non-negative",
                                         "transverse energy in a random direction [eV]"),
    ("source", "divergence_deg"): Key("divergence_deg", "divergence_deg", "non-negative",
                                   "divergence half-angle [degrees], instead"),
    ("source", "transverse_temperature_ev"): Key("transverse_temperature_ev",
                                              "transverse_temperature_ev", "non-negative",
                                              "transverse temperature kT [eV], instead"),
    ("conventions", "rf"): Key("rf_convention", "rf_convention", tuple(RF_CONVENTIONS),
                            "RF voltages: \"rod-pp\", \"rod-0p\" or \"pole-pp\""),
    ("conventions", "dc"): Key("dc_convention", "dc_convention", tuple(DC_CONVENTIONS),
                            "DC voltages: \"pole\" or \"rod\""),
}
# Required: the keys of the fields without a default.
_REQUIRED = [key for key, k in KEYS.items()
             if k.field and {f.name: f for f in fields(FilterProfile)}[k.field].default is MISSING]
_TABLES = ("rods", "filter", "source", "conventions")
# A profile is a few hundred bytes; a file far larger is something else.
MAX_BYTES = 1 << 20

# The [calibration] table that rodvolt calibrate writes: the map's values
# (required), and what records the calibration (checked for their kind only).
_MAP_KEYS = {"gain": "positive", "rf_offset_v": "real", "dc_offset_v": "real"}
_RECORD_KEYS = {
    **{name + "_error": "non-negative" for name in _MAP_KEYS},
    **{name: "positive" for name in ("ion_energy_ev", "beam_radius_mm", "rod_radius_ratio")},
    "transverse_temperature_ev": "non-negative",
    **{name + "_error": "non-negative" for name in ("ion_energy_ev", "beam_radius_mm",
                                                    "rod_radius_ratio",
                                                    "transverse_temperature_ev")},
    "rms_residual_ppm": "non-negative", "shape_chi2_per_dof": "non-negative",
    "calibrants": "list", "calibrant_names": "list", "scans": "list", "held": "list",
    "warnings": "list", "date": "text",
    "rodvolt_version": "text",
}


def _calibration(path: Path, content: Any, rf: str, dc: str) -> tuple[float, float, float]:
    """The [calibration] table's map, offsets converted from the profile's
    conventions to rodvolt's."""
    from rodvolt_tools import _native
    if not isinstance(content, dict):
        raise ProfileError(path, ("calibration", ""), "must be a table, [calibration]")
    values = {}
    for key, value in content.items():
        kind = _MAP_KEYS.get(key) or _RECORD_KEYS.get(key)
        if kind is None:
            raise ProfileError(path, ("calibration", key), "unknown key")
        if kind == "list":
            if not isinstance(value, list):
                raise ProfileError(path, ("calibration", key), "must be a list")
            continue
        try:
            values[key] = _value(kind, value)
        except TypeError as problem:
            raise ProfileError(path, ("calibration", key), str(problem)) from None
    for key in _MAP_KEYS:
        if key not in values:
            raise ProfileError(path, ("calibration", key), "missing (the calibration's map)")
    offsets = {"rf_offset_v": values["rf_offset_v"] / _native.rf_convention_factor(rf),
               "dc_offset_v": values["dc_offset_v"] / _native.dc_convention_factor(dc)}
    for key, offset in offsets.items():
        # Finite as written, but the profile's convention (zero-to-peak RF,
        # per-rod DC) is half of rodvolt's, which can overflow.
        if not math.isfinite(offset):
            raise ProfileError(path, ("calibration", key),
                               "out of range: it overflows in rodvolt's convention")
    return (values["gain"], offsets["rf_offset_v"], offsets["dc_offset_v"])


def _dotted(table: str, key: str) -> str:
    return f"{table}.{key}" if table else key


def _value(kind: Any, value: Any) -> Any:
    """The value checked against its kind; TypeError says what is wrong,
    in the words a ProfileError gives, when it is not."""
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    if number:
        try:
            float(value)
        except OverflowError:
            raise TypeError("is too large for a double") from None
    if kind == "bool":
        if not isinstance(value, bool):
            raise TypeError("must be true or false")
        return value
    if kind == "zone":
        # Which zones a waveform offers is checked with the waveform, in read().
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError("must be a whole number, the zone")
        return value
    if kind == "waveform":
        if not isinstance(value, str):
            raise TypeError("must be a string, \"sine\" or \"rectangular:T1,T2,T3\"")
        try:
            stability.parse_waveform(value)
        except ValueError as error:
            raise TypeError(str(error)) from None
        return value
    if kind == "text":
        if not isinstance(value, str):
            raise TypeError("must be a string")
        return value
    if isinstance(kind, tuple):
        if value not in kind:
            raise TypeError("must be one of " + ", ".join(f'"{k}"' for k in kind))
        return value
    if kind == "offset":
        if not (isinstance(value, list) and len(value) == 2
                and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                        and math.isfinite(_value("real", v)) for v in value)):
            raise TypeError("must be two finite numbers, [dx, dy]")
        return [float(v) for v in value]
    if not number or not math.isfinite(value):
        raise TypeError("must be a finite number")
    value = float(value)
    if kind == "positive" and not value > 0.0:
        raise TypeError("must be positive")
    if kind == "non-negative" and not value >= 0.0:
        raise TypeError("must not be negative")
    return value


def _document(path: Path) -> dict[str, Any]:
    """The file's TOML: a regular file (a FIFO or a device could be read
    forever) of at most MAX_BYTES, with or without a UTF-8 byte-order
    mark."""
    try:
        # Without blocking: opening a FIFO would wait for a writer.
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as error:
        raise ProfileError(path, None, "cannot read the filter profile: "
                           f"{error.strerror or error}") from None
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise ProfileError(path, None, "cannot read the filter profile: not a regular file")
    with os.fdopen(descriptor, "rb") as handle:
        try:
            data = handle.read(MAX_BYTES + 1)
        except OSError as error:
            raise ProfileError(path, None, "cannot read the filter profile: "
                               f"{error.strerror or error}") from None
    if len(data) > MAX_BYTES:
        raise ProfileError(path, None, f"larger than {MAX_BYTES} bytes: not a filter profile")
    try:
        return tomllib.loads(data.removeprefix(codecs.BOM_UTF8).decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise ProfileError(path, None, f"not a TOML file: {error}") from None


def read(path: str | Path) -> dict[tuple[str, str], Any]:
    """The file's keys and checked values, as (table, key) -> value."""
    path = Path(path)
    document = _document(path)
    values: dict[tuple[str, str], Any] = {}
    calibration = document.pop("calibration", None)
    for top, content in document.items():
        if top in _TABLES:
            if not isinstance(content, dict):
                raise ProfileError(path, ("", top), f"must be a table, [{top}]")
            items = [((top, key), value) for key, value in content.items()]
        else:
            items = [(("", top), content)]
        for key, value in items:
            if key not in KEYS:
                raise ProfileError(path, key, "unknown key")
            try:
                values[key] = _value(KEYS[key].kind, value)
            except TypeError as problem:
                raise ProfileError(path, key, str(problem)) from None
    for key in _REQUIRED:
        if key not in values:
            raise ProfileError(path, key, "missing (a required key)")
    # The drive as a whole: a waveform with no first zone, then a zone the
    # waveform does not offer, each naming its key.
    waveform = stability.parse_waveform(values.get(("filter", "waveform"), "sine"))
    for key, number in ((("filter", "waveform"), 1),
                        (("filter", "zone"), values.get(("filter", "zone"), 1))):
        if key in values:
            try:
                stability.zone(number, waveform)
            except (ValueError, OverflowError, RuntimeError) as error:
                # A waveform with no zone at all is a value the file cannot
                # hold, as any other: the profile's error, naming the key.
                raise ProfileError(path, key, str(error)) from None
    if calibration is not None:
        values[("calibration", "")] = _calibration(
            path, calibration, values.get(("conventions", "rf"), "rod-pp"),
            values.get(("conventions", "dc"), "pole"))
    return values


class OptionValue(NamedTuple):
    """A value of the file for an option: the value and its dotted key."""

    value: Any
    key: str


def option_values(path: str | Path) -> dict[str, OptionValue]:
    """The file's values by the command's option dests, for the keys the
    file has."""
    values = read(path)
    calibration = values.pop(("calibration", ""), None)
    options = {KEYS[key].dest: OptionValue(value, _dotted(*key))
               for key, value in values.items() if KEYS[key].dest}
    if calibration is not None:
        options["supply_map"] = OptionValue(list(calibration), "calibration")
    return options


def load(path: str | Path) -> FilterProfile:
    """The profile in a TOML file; ProfileError names the file and the key
    of what is wrong."""
    arguments: dict[str, Any] = {}
    for key, value in read(path).items():
        if key == ("calibration", ""):
            arguments["calibration"] = value
            continue
        name = KEYS[key].field
        if key == ("source", "beam_offset_mm"):
            arguments["beam_offset_x_mm"], arguments["beam_offset_y_mm"] = value
        else:
            arguments[name] = value
    return FilterProfile(**arguments)


_EXAMPLE: dict[tuple[str, str], str] = {
    ("", "name"): '"example: round rods, r0 4 mm, 1.2 MHz"',
    ("rods", "r0_mm"): "4.0", ("rods", "rod_radius_ratio"): "1.13",
    ("rods", "housing_radius_ratio"): "# 3.5",
    ("filter", "rf_frequency_mhz"): "1.2", ("filter", "rod_length_mm"): "200.0",
    ("filter", "prefilter_length_mm"): "0.0", ("filter", "fringe"): "true",
    ("filter", "fringe_alpha"): f"{FRINGE_ALPHA!r}", ("filter", "fringe_beta"): f"{FRINGE_BETA!r}",
    ("filter", "exit_fringe"): "false",
    ("filter", "zone"): "# 1", ("filter", "waveform"): '# "sine"',
    ("source", "ion_energy_ev"): "5.0", ("source", "energy_spread_ev"): "0.0",
    ("source", "beam_profile"): '"uniform"', ("source", "beam_radius_mm"): "0.4",
    ("source", "beam_offset_mm"): "[0.0, 0.0]", ("source", "transverse_energy_ev"): "0.0",
    ("source", "divergence_deg"): "# 0.0", ("source", "transverse_temperature_ev"): "# 0.0",
    ("conventions", "rf"): '"rod-pp"', ("conventions", "dc"): '"pole"',
}


def template() -> str:
    """A commented profile that :func:`load` reads as it is: every key, the
    required ones marked, optional ones that are off commented out."""
    lines = ["# rodvolt filter profile: one instrument's quadrupole filter and ion source.",
             "# Use it with any subcommand: rodvolt design --filter FILE --mz 500 ...;",
             "# options typed on the command line override these values.", ""]
    table = None
    for key, (_, _, _, help_text) in KEYS.items():
        if key[0] != table:
            table = key[0]
            if table:
                lines += ["", f"[{table}]"]
        example = _EXAMPLE[key]
        required = " (required)" if key in _REQUIRED else ""
        entry = (f"# {key[1]} = {example[2:]}" if example.startswith("# ")
                 else f"{key[1]} = {example}")
        lines.append(f"{entry:<33} # {help_text}{required}")
    return "\n".join(lines) + "\n"
