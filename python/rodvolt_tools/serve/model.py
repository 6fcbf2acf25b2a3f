"""The page's model: its inputs as records, what they compute through
rodvolt_tools, the ``rodvolt`` command line that repeats each view, and the
exports. Nothing here knows about the browser, so all of it is tested
without one; :mod:`rodvolt_tools.serve.app` only lays it out."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import shlex
import tempfile
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from dataclasses import asdict, dataclass, field as dataclass_field, replace
from typing import Any, Literal

import rodvolt_tools
from rodvolt_tools import design, diagram, field, stability
from rodvolt_tools import transmission as sim
from rodvolt_tools.cli.checks import OPTION_OF, in_words
from rodvolt_tools.conventions import Conventions
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError
from rodvolt_tools.profile import FilterProfile

Mode = Literal["mass", "voltages"]

# The page's inputs under the names of the command's options, so that a
# profile's values (rodvolt_tools.profile.option_values) fill them directly.
# A profile's values the page has no field for (the exit fringe, the
# housing, the source's profile, offset, divergence, temperature and energy
# spread) are named in the page's notice rather than dropped unsaid.
PROFILE_FIELDS = ("r0_mm", "freq_mhz", "model", "rf_convention", "dc_convention",
                  "rod_length_mm", "ion_energy_ev", "rod_radius_ratio", "fringe",
                  "fringe_alpha", "fringe_beta", "prefilter_length_mm", "beam_radius_mm",
                  "transverse_energy_ev", "zone", "waveform")

# The page's number fields: each input's accessible label, named as the
# command names its option.
LABELS = {"r0_mm": "r0 [mm]", "freq_mhz": "f [MHz]", "mz": "m/z", "resolution": "R",
          "rf_v": "RF [V]", "dc_v": "DC [V]", "rod_length_mm": "rod length [mm]",
          "ion_energy_ev": "ion energy [eV]", "beam_radius_mm": "beam radius [mm]",
          "transverse_energy_ev": "transverse energy [eV]",
          "rod_radius_ratio": "rod radius / r0", "prefilter_length_mm": "prefilter length [mm]",
          "value": "target value"}

# A number as a person types it: digits with an optional point and exponent,
# or nan/inf, which go on to the library so that it says what it refuses
# them for. A comma is refused rather than guessed at: "1,5" is 1.5 in half
# the world and 15 in the other.
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|[+-]?(nan|inf|infinity)",
                     re.IGNORECASE)


def parse_number(text: str, label: str) -> float | str:
    """The float a text field holds, or the one-line message that it holds
    no number ("m/z: give a number")."""
    word = text.strip()
    if not _NUMBER.fullmatch(word):
        return f"{label}: give a number"
    return float(word)  # "1e400" is inf, which the library refuses by name


def parse_fields(texts: Mapping[str, str], blank: Mapping[str, float | None] | None = None
                 ) -> tuple[dict[str, float | None], dict[str, str]]:
    """The fields' numbers by input name, and the messages of those that
    hold none. A field in `blank` may be left empty for the value given
    there (the library's default)."""
    values: dict[str, float | None] = {}
    errors: dict[str, str] = {}
    for name, text in texts.items():
        if blank is not None and name in blank and not text.strip():
            values[name] = blank[name]
            continue
        parsed = parse_number(text, LABELS[name])
        if isinstance(parsed, str):
            errors[name] = parsed
        else:
            values[name] = parsed
    return values, errors


# The library's parameters by the page's input that gives them: through the
# command's options where the command has one, directly where the page's
# input and the parameter share a name.
_INPUT_OF_OPTION = {"--r0-mm": "r0_mm", "--freq-mhz": "freq_mhz", "--mz": "mz",
                    "--rf-v": "rf_v", "--dc-v": "dc_v", "--rod-length-mm": "rod_length_mm",
                    "--ion-energy-ev": "ion_energy_ev", "--beam-radius-mm": "beam_radius_mm",
                    "--transverse-energy-ev": "transverse_energy_ev",
                    "--rod-radius-ratio": "rod_radius_ratio",
                    "--prefilter-length-mm": "prefilter_length_mm"}
_INPUT_OF_PARAMETER = {"resolution": "resolution", "model": "model", "rf": "rf_convention",
                       "dc": "dc_convention", "ions": "ions", "points": "points",
                       "windows": "windows", "target": "target",
                       "resolution_fwhm": "value", "resolution_10pct": "value",
                       "peak_width_fwhm": "value", "zone": "zone", "waveform": "waveform"}


def fields_of(error: BaseException) -> tuple[str, ...]:
    """The page's inputs a library error names (``error.arguments``), each
    once; none when it names no input of the page."""
    found: list[str] = []
    for name in getattr(error, "arguments", ()):
        option = OPTION_OF.get(name)
        key = _INPUT_OF_OPTION.get(option) if option else _INPUT_OF_PARAMETER.get(name)
        if key is not None and key not in found:
            found.append(key)
    return tuple(found)


@dataclass(frozen=True)
class PointInputs:
    """The operating point as the page's fields hold it; voltages in the
    chosen conventions, as typed."""

    r0_mm: float = 4.0
    freq_mhz: float = 1.0
    mode: Mode = "mass"
    mz: float = 500.0
    resolution: float = 200.0
    rf_v: float = 1000.0
    dc_v: float = 160.0
    model: str = "series"
    rf_convention: str = "rod-pp"
    dc_convention: str = "pole"
    # The drive, as the command's --zone and --waveform take it.
    zone: int = 1
    waveform: str = "sine"


Drive = tuple[int, stability.Waveform]


def drive_of(inputs: PointInputs) -> Drive | None:
    """The zone and waveform of the inputs, or None for zone 1 of the sine
    (the model's own region, as the command without --zone and --waveform).
    DriveError names the field the library refuses, with its message."""
    number, text = inputs.zone, inputs.waveform
    if not isinstance(text, str):
        raise DriveError("waveform", f"waveform must be text, not {type(text).__name__}")
    try:
        waveform = stability.parse_waveform(text)
    except ValueError as error:
        raise DriveError("waveform", str(error).splitlines()[0]) from None
    # The library names the zone "number" where it builds one alone.
    if isinstance(number, bool) or not isinstance(number, int):
        raise DriveError("zone", f"zone must be an integer, not {type(number).__name__}")
    try:
        stability.zone(number, waveform)
    except ValueError as error:
        raise DriveError("zone", str(error).splitlines()[0]) from None
    if number == 1 and waveform == stability.Sine():
        return None
    return number, waveform


class DriveError(ValueError):
    """A zone or waveform the library refuses, with the field it names."""

    def __init__(self, field_name: str, message: str):
        super().__init__(message)
        self.arguments = (field_name,)


@dataclass(frozen=True)
class PeakInputs:
    """A simulated peak of rods of finite length at the page's point."""

    point: PointInputs = dataclass_field(default_factory=PointInputs)
    rod_length_mm: float = 200.0
    ion_energy_ev: float = 5.0
    beam_radius_mm: float | None = None
    transverse_energy_ev: float = 0.0
    rod_radius_ratio: float | None = None  # None: hyperbolic rods
    fringe: bool = False
    fringe_alpha: float | None = None  # None: the library's shape
    fringe_beta: float | None = None
    prefilter_length_mm: float = 0.0
    ions: int = 2000
    points: int = 41
    seed: int = 0


@dataclass(frozen=True)
class PointView:
    """What the operating point view shows: the point, or the one-line
    reason there is none."""

    inputs: PointInputs
    point: rodvolt_tools.OperatingPoint | stability.ZonePoint | None
    error: str | None
    warnings: tuple[str, ...]
    # The inputs the error names, where the page shows it; none: the view's.
    error_fields: tuple[str, ...] = ()

    def numbers(self) -> dict[str, float | str]:
        """The point's fields, its voltages in the chosen conventions as the
        command names them."""
        if self.point is None:
            return {}
        conv = conventions(self.inputs)
        if isinstance(self.point, stability.ZonePoint):
            # As the command writes a point in a zone, its exponents and
            # secular frequencies included.
            from rodvolt_tools.cli.drives import zone_record

            return dict(zone_record(self.point, conv)[0])  # type: ignore[arg-type]
        record: dict[str, float | str] = self.point.as_dict()
        record.pop("rf_voltage_v")
        record.pop("dc_voltage_v")
        return {conv.rf_name: conv.rf_out(self.point.rf_voltage_v),
                conv.dc_name: conv.dc_out(self.point.dc_voltage_v), **record}


def conventions(inputs: PointInputs) -> Conventions:
    return Conventions(inputs.rf_convention, inputs.dc_convention)  # type: ignore[arg-type]


def _one_line(error: BaseException) -> str:
    """The library's message, its parameters named as the command's options
    (the page's fields carry those names too)."""
    message = in_words(error) or type(error).__name__
    return message.splitlines()[0]


def operating_point(inputs: PointInputs) -> PointView:
    """The point of the inputs, through rodvolt_tools.voltages or
    mass_resolution; a refused input gives the library's message."""
    caught: list[warnings.WarningMessage] = []
    point: rodvolt_tools.OperatingPoint | stability.ZonePoint
    try:
        conv = conventions(inputs)
        drive = drive_of(inputs)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if drive is not None:
                # Any drive but zone 1 of the sine: the exact model's point
                # in that zone, whatever the model says, as the command.
                point = (stability.voltages(inputs.r0_mm, inputs.mz, inputs.resolution,
                                            inputs.freq_mhz, zone=drive[0], waveform=drive[1])
                         if inputs.mode == "mass" else
                         stability.mass_resolution(inputs.r0_mm, conv.rf_in(inputs.rf_v),
                                                   conv.dc_in(inputs.dc_v), inputs.freq_mhz,
                                                   zone=drive[0], waveform=drive[1]))
            elif inputs.mode == "mass":
                point = rodvolt_tools.voltages(inputs.r0_mm, inputs.mz, inputs.resolution,
                                               inputs.freq_mhz, model=inputs.model)  # type: ignore[arg-type]
            else:
                point = rodvolt_tools.mass_resolution(
                    inputs.r0_mm, conv.rf_in(inputs.rf_v), conv.dc_in(inputs.dc_v),
                    inputs.freq_mhz, model=inputs.model)  # type: ignore[arg-type]
    except (ValueError, ArgumentTypeError, TypeError, RuntimeError) as error:
        return PointView(inputs, None, _one_line(error), (), fields_of(error))
    notes = [str(w.message) for w in caught]
    if drive is not None and inputs.model != "exact":
        notes.append(f"zone {drive[0]} of the {drive[1]}: the exact model's point; the "
                     f"{inputs.model} model describes zone 1 of the sine alone")
    if (drive is None and inputs.mode == "mass"
            and inputs.resolution > point.resolution * (1.0 + 1e-6)):
        notes.append(f"R = {inputs.resolution!r} is above the highest the {inputs.model} model "
                     f"reaches; these voltages give its highest, R = {point.resolution!r}")
    return PointView(inputs, point, None, tuple(notes))


@dataclass(frozen=True)
class DiagramData:
    """The stability diagram: in zone 1 of the sine in rodvolt's own
    voltages (RF per rod peak-to-peak, DC pole to pole), in any other drive
    in the Mathieu (q, a) plane, as `rodvolt diagram --zone` draws it. The
    region's outline, the scan line through the origin, the transmitted
    window and the point."""

    outline_rf: list[float]
    outline_dc: list[float]
    scan_rf: list[float]
    scan_dc: list[float]
    window_rf: list[float]
    window_dc: list[float]
    point_rf: float
    point_dc: float
    # "voltages", or "qa" for a zone drawn in the Mathieu plane.
    axes: str = "voltages"
    title: str = "first stability region"


def diagram_data(view: PointView) -> DiagramData | None:
    if view.point is None:
        return None
    p, i = view.point, view.inputs
    if isinstance(p, stability.ZonePoint):
        drive = drive_of(i)
        assert drive is not None  # a zone's point comes from a drive
        zone = stability.zone(*drive)
        qs, as_ = diagram.zone_outline(zone)
        # As draw_zone: from the origin in zone 1, across the zone's q
        # range in the others, which lie far from it.
        q_end = max(qs) * 1.01
        q_start = min(qs) * 0.99 if zone.number != 1 else 0.0
        return DiagramData(qs, as_, [q_start, q_end], [p.slope * q_start, p.slope * q_end],
                           [p.q_low, p.q_high], [p.slope * p.q_low, p.slope * p.q_high],
                           p.q_center, p.a_center, "qa",
                           f"zone {zone.number} of the {zone.waveform}")
    outline = diagram.region_outline(i.r0_mm, i.freq_mhz, p.m_over_q_amu_per_z, i.model)
    ratio = p.dc_voltage_v / p.rf_voltage_v
    low, _, high = diagram.window_in_rf(i.r0_mm, i.freq_mhz, p.m_over_q_amu_per_z, ratio, i.model)
    end = max(rf for rf, _ in outline) * 1.08
    return DiagramData([rf for rf, _ in outline], [dc for _, dc in outline],
                       [0.0, end], [0.0, ratio * end], [low, high], [ratio * low, ratio * high],
                       p.rf_voltage_v, p.dc_voltage_v)


def _g(value: float) -> str:
    """A number on the command line: repr, so that the command gets the
    page's value to the last bit."""
    return repr(float(value))


def _point_options(inputs: PointInputs) -> list[str]:
    argv = ["--r0-mm", _g(inputs.r0_mm), "--freq-mhz", _g(inputs.freq_mhz)]
    if inputs.mode == "mass":
        argv += ["--mz", _g(inputs.mz), "--resolution", _g(inputs.resolution)]
    else:
        argv += ["--rf-v", _g(inputs.rf_v), "--dc-v", _g(inputs.dc_v)]
    argv += ["--model", inputs.model]
    if inputs.rf_convention != "rod-pp":
        argv += ["--rf-convention", inputs.rf_convention]
    if inputs.dc_convention != "pole":
        argv += ["--dc-convention", inputs.dc_convention]
    if drive_of(inputs) is not None:
        # The command's defaults otherwise: zone 1 of the sine.
        if inputs.zone != 1:
            argv += ["--zone", str(inputs.zone)]
        if stability.parse_waveform(inputs.waveform) != stability.Sine():
            argv += ["--waveform", inputs.waveform]
    return argv


def point_argv(inputs: PointInputs) -> list[str]:
    """The command's arguments that give the point view's numbers."""
    return ["voltages" if inputs.mode == "mass" else "mass", *_point_options(inputs),
            "--format", "json"]


def peak_argv(inputs: PeakInputs) -> list[str]:
    """The command's arguments that give the peak view's numbers."""
    p = inputs.point
    argv = ["peak", *_point_options(p), "--rod-length-mm", _g(inputs.rod_length_mm),
            "--ion-energy-ev", _g(inputs.ion_energy_ev)]
    if inputs.beam_radius_mm is not None:
        argv += ["--beam-radius-mm", _g(inputs.beam_radius_mm)]
    if inputs.transverse_energy_ev != 0.0:
        argv += ["--transverse-energy-ev", _g(inputs.transverse_energy_ev)]
    if inputs.rod_radius_ratio is not None:
        argv += ["--rod-radius-ratio", _g(inputs.rod_radius_ratio)]
    if inputs.fringe:
        argv += ["--fringe"]
        if inputs.fringe_alpha is not None:
            argv += ["--fringe-alpha", _g(inputs.fringe_alpha)]
        if inputs.fringe_beta is not None:
            argv += ["--fringe-beta", _g(inputs.fringe_beta)]
    if inputs.prefilter_length_mm != 0.0:
        argv += ["--prefilter-length-mm", _g(inputs.prefilter_length_mm)]
    argv += ["--ions", str(inputs.ions), "--points", str(inputs.points),
             "--seed", str(inputs.seed), "--format", "json"]
    return argv


def command_line(argv: list[str]) -> str:
    """What "Copy as command" shows: a line a POSIX shell runs as is."""
    return shlex.join(["rodvolt", *argv])


def _peak_arguments(inputs: PeakInputs) -> dict[str, Any]:
    p = inputs.point
    conv = conventions(p)
    point: dict[str, Any] = (
        {"m_over_q_amu_per_z": p.mz, "resolution": p.resolution, "model": p.model}
        if p.mode == "mass" else
        {"rf_voltage_v": conv.rf_in(p.rf_v), "dc_voltage_v": conv.dc_in(p.dc_v)})
    rods = (None if inputs.rod_radius_ratio is None
            else field.multipoles(inputs.rod_radius_ratio))
    fringe = (sim.Fringe(
        alpha=sim.FRINGE_ALPHA if inputs.fringe_alpha is None else inputs.fringe_alpha,
        beta=sim.FRINGE_BETA if inputs.fringe_beta is None else inputs.fringe_beta, exit=False)
        if inputs.fringe else None)
    drive = drive_of(p)
    if drive is not None:
        point.update(zone=drive[0], waveform=str(drive[1]))
    return {"r0_mm": p.r0_mm, "rf_frequency_mhz": p.freq_mhz,
            "rod_length_mm": inputs.rod_length_mm, "ion_energy_ev": inputs.ion_energy_ev,
            "beam_radius_mm": inputs.beam_radius_mm,
            "transverse_energy_ev": inputs.transverse_energy_ev, "ions": inputs.ions,
            "points": inputs.points, "seed": inputs.seed, "multipoles": rods, "fringe": fringe,
            "prefilter_length_mm": inputs.prefilter_length_mm, **point}


def is_ideal(inputs: PeakInputs) -> bool:
    return inputs.rod_radius_ratio is None and not inputs.fringe \
        and inputs.prefilter_length_mm == 0.0


def run_peak(inputs: PeakInputs,
             progress: Callable[[int, int], None] | None = None) -> tuple[sim.Peak, sim.Peak]:
    """The peak of the inputs and the ideal filter's beside it (the same
    peak when the filter is ideal). `progress(done, total)` counts both runs'
    points; it may raise to stop the run, which the library lets through."""
    arguments = _peak_arguments(inputs)
    ideal_arguments: dict[str, Any] = {**arguments, "multipoles": None, "fringe": None,
                                       "prefilter_length_mm": 0.0}
    total = inputs.points * (1 if is_ideal(inputs) else 2)

    def counted(offset: int) -> Callable[[int, int], None] | None:
        if progress is None:
            return None
        report = progress
        return lambda done, _: report(offset + done, total)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # notes ride in peak.notes
        result = sim.peak(**arguments, progress=counted(0))
        ideal = result if is_ideal(inputs) else sim.peak(**ideal_arguments,
                                                         progress=counted(inputs.points))
    return result, ideal


def peak_numbers(result: sim.Peak, point: PointInputs) -> dict[str, float | None]:
    """A peak's summary as the command's peak --format json gives it."""
    conv = conventions(point)
    return {conv.rf_name: conv.rf_out(result.rf_voltage_v),
            conv.dc_name: conv.dc_out(result.dc_voltage_v),
            "rf_cycles": result.rf_cycles, "peak_transmission": result.peak_transmission,
            "resolution_fwhm": result.resolution_fwhm,
            "resolution_fwhm_error": result.resolution_fwhm_error,
            "resolution_10pct": result.resolution_10pct,
            "resolution_10pct_error": result.resolution_10pct_error,
            "ion_cycles": result.ion_cycles}


def provenance(argv: list[str], inputs: Any) -> dict[str, Any]:
    """What repeats an export: the version, the command line that gives the
    same numbers, and the page's inputs."""
    return {"rodvolt_version": rodvolt_tools.__version__, "source": "rodvolt serve",
            "command_line": command_line(argv), "inputs": asdict(inputs)}


def export_json(numbers: dict[str, Any], argv: list[str], inputs: Any,
                rows: list[dict[str, float]] | None = None) -> str:
    record: dict[str, Any] = {**numbers}
    if rows is not None:
        record["profile"] = rows
    record["provenance"] = provenance(argv, inputs)
    return json.dumps(record, allow_nan=False, indent=1) + "\n"


def export_csv(numbers: dict[str, Any], argv: list[str], inputs: Any,
               rows: list[dict[str, float]] | None = None) -> str:
    """Provenance and (with a profile) the summary as ``#`` lines, then the
    table: the profile's rows, or the numbers as one row."""
    out = io.StringIO()
    record = provenance(argv, inputs)
    head = {**{k: v for k, v in record.items() if k != "inputs"}, **record["inputs"]}
    if rows is not None:
        head.update(numbers)
    for key, value in head.items():
        out.write(f"# {key}: {json.dumps(value)}\n")
    table = rows if rows is not None else [numbers]
    writer = csv.DictWriter(out, fieldnames=list(table[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(table)
    return out.getvalue()


def profile_rows(result: sim.Peak) -> list[dict[str, float]]:
    return [{"mz": float(m), "transmission": float(t)}
            for m, t in zip(result.m_over_q_amu_per_z, result.transmission)]


def unused_profile_values(values: dict[str, Any]) -> list[str]:
    """The profile's values that the page cannot show and does not use,
    those that differ from the command's defaults."""
    defaults = {"exit_fringe": False, "energy_spread_ev": 0.0, "beam_profile": "uniform",
                "beam_offset_mm": [0.0, 0.0], "divergence_deg": 0.0,
                "transverse_temperature_ev": 0.0}
    return sorted(k for k, v in values.items()
                  if k not in PROFILE_FIELDS and defaults.get(k, object()) != v)


def from_profile(values: dict[str, Any], point: PointInputs,
                 peak: PeakInputs) -> tuple[PointInputs, PeakInputs]:
    """The inputs a filter profile's option values fill (by option dest)."""
    point = replace(point, **{k: v for k, v in values.items()
                              if k in ("r0_mm", "freq_mhz", "model", "rf_convention",
                                       "dc_convention", "zone", "waveform")})
    peak = replace(peak, point=point, **{k: v for k, v in values.items()
                                         if k in PROFILE_FIELDS
                                         and k in PeakInputs.__dataclass_fields__})
    return point, peak


# -- design and reach ---------------------------------------------------------

Target = Literal["resolution_fwhm", "resolution_10pct", "peak_width_fwhm"]
TARGETS: tuple[Target, ...] = ("resolution_fwhm", "resolution_10pct", "peak_width_fwhm")


@dataclass(frozen=True)
class DesignInputs:
    """A design at the point view's m/z on the peak view's filter and
    source: the voltages for a target, and the filter's reach there."""

    peak: PeakInputs = dataclass_field(default_factory=PeakInputs)
    target: Target = "resolution_fwhm"
    value: float = 300.0
    windows: int = 8


def filter_profile(inputs: PeakInputs) -> FilterProfile:
    """The peak view's filter and source as a profile, as the command
    forms it from the same options."""
    p = inputs.point
    return FilterProfile(
        r0_mm=p.r0_mm, rf_frequency_mhz=p.freq_mhz, rod_length_mm=inputs.rod_length_mm,
        ion_energy_ev=inputs.ion_energy_ev, rod_radius_ratio=inputs.rod_radius_ratio,
        prefilter_length_mm=inputs.prefilter_length_mm, fringe=inputs.fringe,
        fringe_alpha=sim.FRINGE_ALPHA if not inputs.fringe or inputs.fringe_alpha is None
        else inputs.fringe_alpha,
        fringe_beta=sim.FRINGE_BETA if not inputs.fringe or inputs.fringe_beta is None
        else inputs.fringe_beta,
        beam_radius_mm=inputs.beam_radius_mm, transverse_energy_ev=inputs.transverse_energy_ev,
        rf_convention=p.rf_convention, dc_convention=p.dc_convention,  # type: ignore[arg-type]
        zone=p.zone, waveform=p.waveform)


def _filter_options(inputs: PeakInputs) -> list[str]:
    # The peak's options without the operating point's and the output's.
    argv = peak_argv(inputs)
    skip = {"--mz", "--resolution", "--rf-v", "--dc-v", "--model", "--format", "--zone",
            "--waveform"}
    kept, i = [], 1
    while i < len(argv):
        word = argv[i]
        if word in skip:
            i += 2
            continue
        kept.append(word)
        i += 1
    return kept


def design_argv(inputs: DesignInputs) -> list[str]:
    # The design has no drive options: it works in zone 1 of the sine,
    # which run_design refuses any other drive for.
    return ["design", *_filter_options(inputs.peak), "--mz", _g(inputs.peak.point.mz),
            f"--{inputs.target.replace('_', '-')}", _g(inputs.value), "--format", "json"]


def reach_argv(inputs: DesignInputs) -> list[str]:
    return ["reach", *_filter_options(inputs.peak), "--mz", _g(inputs.peak.point.mz),
            "--windows", str(inputs.windows), "--format", "json"]


def run_design(inputs: DesignInputs, progress: Callable[[int, int], None] | None = None
               ) -> tuple[design.Design, design.Reach]:
    """The design for the target and the reach curve at its m/z; `progress`
    may raise to stop either."""
    if inputs.target not in TARGETS:
        raise ArgumentValueError(f"target must be one of {', '.join(TARGETS)}", ("target",))
    filt = filter_profile(inputs.peak)
    ions, points, seed = inputs.peak.ions, inputs.peak.points, inputs.peak.seed
    mz = inputs.peak.point.mz
    value = inputs.value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        d = design.design(
            filt, mz, ions=ions, points=points, seed=seed, progress=progress,
            resolution_fwhm=value if inputs.target == "resolution_fwhm" else None,
            resolution_10pct=value if inputs.target == "resolution_10pct" else None,
            peak_width_fwhm=value if inputs.target == "peak_width_fwhm" else None)
        r = design.reach(filt, mz, windows=inputs.windows, ions=ions, points=points, seed=seed,
                         progress=progress)
    return d, r


def design_numbers(d: design.Design, point: PointInputs) -> dict[str, Any]:
    """A design's summary as the command's design --format json gives it."""
    conv = conventions(point)
    return {conv.rf_name: conv.rf_out(d.rf_voltage_v), conv.dc_name: conv.dc_out(d.dc_voltage_v),
            "peak_mz": d.peak_mz, "resolution_fwhm": d.resolution_fwhm,
            "resolution_fwhm_error": d.resolution_fwhm_error,
            "resolution_10pct": d.resolution_10pct,
            "resolution_10pct_error": d.resolution_10pct_error,
            "peak_transmission": d.peak_transmission, "rf_cycles": d.rf_cycles,
            "window_resolution": d.window_resolution, "trials": len(d.trials)}


def reach_rows(r: design.Reach, point: PointInputs) -> list[dict[str, Any]]:
    """The reach curve's rows, as the command's reach gives them (NaN as
    missing)."""
    conv = conventions(point)

    def shown(x: float) -> float | None:
        return None if x != x else float(x)

    return [{"window_resolution": float(r.window_resolution[i]),
             conv.rf_name: conv.rf_out(float(r.rf_voltage_v[i])),
             conv.dc_name: conv.dc_out(float(r.dc_voltage_v[i])),
             "resolution_fwhm": shown(r.resolution_fwhm[i]),
             "resolution_fwhm_error": shown(r.resolution_fwhm_error[i]),
             "resolution_10pct": shown(r.resolution_10pct[i]),
             "resolution_10pct_error": shown(r.resolution_10pct_error[i]),
             "peak_transmission": float(r.peak_transmission[i]),
             "frontier": "yes" if r.frontier[i] else "no"}
            for i in range(len(r.window_resolution))]


# -- PNG ----------------------------------------------------------------------

def caption_of(argv: list[str]) -> str:
    """A plot's provenance caption, as the commands put it on theirs: the
    command line that repeats the view, and the version."""
    from rodvolt_tools.cli.output import caption

    return caption({"command_line": command_line(argv),
                    "rodvolt_version": rodvolt_tools.__version__})


def _png(draw: Callable[[Path], None]) -> bytes:
    # The drawing functions write a file, as the commands' --plot does; a
    # folder of its own, gone with the bytes read back.
    with tempfile.TemporaryDirectory(prefix="rodvolt-serve-") as folder:
        path = Path(folder) / "view.png"
        draw(path)
        return path.read_bytes()


def point_png(view: PointView) -> bytes:
    """The stability diagram of the point view, as `rodvolt diagram` draws
    it; by voltages, at the m/z and R the voltages give."""
    if view.point is None:
        raise ArgumentValueError("no operating point to draw", ())
    i, p = view.inputs, view.point
    if isinstance(p, stability.ZonePoint):
        drive = drive_of(i)
        assert drive is not None
        return _png(lambda path: diagram.draw_zone(stability.zone(*drive), p, path,
                                                   caption=caption_of(point_argv(i))))
    mz, resolution = ((i.mz, i.resolution) if i.mode == "mass"
                      else (p.m_over_q_amu_per_z, p.resolution))
    return _png(lambda path: diagram.draw(i.r0_mm, i.freq_mhz, mz, resolution, path,
                                          model=i.model, caption=caption_of(point_argv(i))))


def _label(inputs: PeakInputs) -> str:
    from rodvolt_tools.cli.simulation import filter_label

    return filter_label(_peak_arguments(inputs))


def peak_png(result: sim.Peak, ideal: sim.Peak, inputs: PeakInputs) -> bytes:
    """The peak the page ran, as `rodvolt peak --plot` draws it: the ideal
    filter's dashed beside a real filter's."""
    p = inputs.point
    return _png(lambda path: diagram.draw_peak(
        result, p.r0_mm, p.freq_mhz, inputs.rod_length_mm, inputs.ion_energy_ev, path,
        caption=caption_of(peak_argv(inputs)),
        reference=None if is_ideal(inputs) else ideal, label=_label(inputs)))


def design_png(d: design.Design, inputs: DesignInputs) -> bytes:
    """The designed peak, as `rodvolt design --plot` draws it."""
    peak, p = inputs.peak, inputs.peak.point
    return _png(lambda path: diagram.draw_peak(
        d.peak, p.r0_mm, p.freq_mhz, peak.rod_length_mm, peak.ion_energy_ev, path,
        caption=caption_of(design_argv(inputs)), label=_label(peak)))


def reach_png(r: design.Reach, inputs: DesignInputs) -> bytes:
    """The reach curve, as `rodvolt reach --plot` draws it."""
    from rodvolt_tools import design_plots

    return _png(lambda path: design_plots.draw_reach(r, path, caption_of(reach_argv(inputs))))


# -- calibration --------------------------------------------------------------

# An upload's cap: a scan of a few thousand steps is a few hundred kB; a far
# larger file is something else, and is refused before it is read.
MAX_UPLOAD_BYTES = 10 * 1024 * 1024
CALIBRANT_SETS: tuple[str, ...] = ("pftba", "air")
# The calibration view's fields, named as the command's options.
CALIBRATION_LABELS = {"scan": "scan", "calibrant": "calibrant",
                      "calibrant_mz": "calibrant m/z"}


@dataclass(frozen=True)
class Upload:
    """An uploaded file: the name it had on the user's machine (its last
    part only) and its bytes, held in memory."""

    name: str
    data: bytes = dataclass_field(repr=False)


def upload_name(name: Any) -> str:
    """The file's name without any folder the browser sent, and with no
    character a file name cannot hold: it names the file in a temporary
    folder and in the outputs, never a path of the server's."""
    base = re.split(r"[\\/]", str(name or ""))[-1]
    base = re.sub(r"[^A-Za-z0-9._+-]", "_", base).lstrip(".")
    return base[:100] or "scan.csv"


def check_uploads(names: Any, datas: Any) -> tuple[Upload, ...] | str:
    """The uploads as records, or the one-line reason they are refused:
    none, not bytes, or over the cap together."""
    if datas is None:
        return "scan: upload one or more scan CSV files"
    if isinstance(datas, (bytes, bytearray)):
        datas, names = [datas], [names]
    if not isinstance(datas, (list, tuple)) or not datas:
        return "scan: upload one or more scan CSV files"
    if not isinstance(names, (list, tuple)) or len(names) != len(datas):
        names = [None] * len(datas)
    if not all(isinstance(d, (bytes, bytearray)) for d in datas):
        return "scan: an upload is not a file's bytes"
    total = sum(len(d) for d in datas)
    if total > MAX_UPLOAD_BYTES:
        return (f"scan: {total} bytes uploaded, more than the {MAX_UPLOAD_BYTES} bytes "
                "(10 MB) a scan may have")
    uploads: list[Upload] = []
    taken: set[str] = set()
    for name, data in zip(names, datas):
        base = upload_name(name)
        stem, dot, ext = base.rpartition(".")
        unique, k = base, 1
        while unique in taken:  # two files of one name: both kept
            k += 1
            unique = f"{stem}-{k}.{ext}" if dot else f"{base}-{k}"
        taken.add(unique)
        uploads.append(Upload(unique, bytes(data)))
    return tuple(uploads)


def parse_calibrants(name: str | None, text: str | None) -> str | list[float]:
    """The calibrants as the command takes them: a named set (--calibrant)
    or m/z numbers (--calibrant-mz, separated by spaces or commas); the
    one-line message when neither or both are given or a number is bad."""
    words = [w for w in re.split(r"[\s,;]+", text or "") if w]
    if name and words:
        return "calibrant: give a named set or m/z values, not both"
    if name:
        return name
    if not words:
        return "calibrant: choose a named set or give m/z values"
    values: list[float] = []
    for word in words:
        parsed = parse_number(word, "calibrant m/z")
        if isinstance(parsed, str):
            return f"calibrant m/z: {word!r} is not a number"
        values.append(parsed)
    return values


@dataclass(frozen=True)
class CalibrationInputs:
    """A calibration on the page's filter (the peak view's inputs as a
    profile): the uploaded scans and the calibrants, a set's name or m/z
    values; the mass fit only (no shape fit)."""

    peak: PeakInputs
    scans: tuple[Upload, ...]
    calibrants: str | tuple[float, ...]
    seed: int = 0


def profile_toml(profile: FilterProfile) -> str:
    """A filter profile as a TOML file that rodvolt_tools.profile.load reads
    back to the same values: the page's filter, for the command line."""
    import tomlkit

    from rodvolt_tools.profile import KEYS

    document = tomlkit.document()
    document.add(tomlkit.comment("rodvolt filter profile, from the page of rodvolt serve "
                                 f"{rodvolt_tools.__version__}"))
    tables: dict[str, Any] = {}
    for (table, key), spec in KEYS.items():
        value = ([profile.beam_offset_x_mm, profile.beam_offset_y_mm]
                 if key == "beam_offset_mm" else getattr(profile, spec.field))
        if value is None or (key == "name" and not value):
            continue
        if not table:
            document.add(key, value)
            continue
        if table not in tables:
            tables[table] = tomlkit.table()
            document.add(table, tables[table])
        tables[table].add(key, value)
    return tomlkit.dumps(document)


def calibration_argv(inputs: CalibrationInputs, profile_name: str = "profile.toml") -> list[str]:
    """The command that gives the view's numbers, with the page's filter
    downloaded as `profile_name` and the scans under their names."""
    argv = ["calibrate", "--filter", profile_name, "--scan", *(s.name for s in inputs.scans)]
    if isinstance(inputs.calibrants, str):
        argv += ["--calibrant", inputs.calibrants]
    else:
        argv += ["--calibrant-mz", *(_g(v) for v in inputs.calibrants)]
    if inputs.seed != 0:
        argv += ["--seed", str(inputs.seed)]
    return [*argv, "--format", "json"]


@dataclass(frozen=True)
class CalibrationView:
    """A calibration run: the library's result, the calibrated profile's
    TOML, and the inputs that gave it."""

    inputs: CalibrationInputs
    result: Any  # rodvolt_tools.calibrate.Calibration
    calibrated_toml: str


def _without_folder(message: str, folder: str) -> str:
    # The library names a scan by its path: the temporary folder is the
    # server's business, the file's own name the user's.
    return message.replace(folder + os.sep, "").replace(folder, "")


def read_uploads(uploads: tuple[Upload, ...]) -> str | None:
    """The library scan reader's one-line message about the first upload it
    refuses, or None when each reads as a scan."""
    from rodvolt_tools import calibrate as cb

    with tempfile.TemporaryDirectory(prefix="rodvolt-serve-") as folder:
        for upload in uploads:
            path = Path(folder) / upload.name
            path.write_bytes(upload.data)
            try:
                cb.read_scan(path)
            except cb.ScanError as error:
                return _without_folder(str(error).splitlines()[0], folder)
    return None


def run_calibration(inputs: CalibrationInputs) -> CalibrationView:
    """The mass fit of the page's filter to the uploads, through
    rodvolt_tools.calibrate, in a temporary folder that holds the scans and
    the profile for as long as the fit reads them. ScanError, NoPeak and the
    library's ValueError carry one line, without the folder."""
    from rodvolt_tools import calibrate as cb

    profile = filter_profile(inputs.peak)
    # The calibration works in zone 1 of the sine: another drive is refused
    # with the library's line, before any file is written.
    profile.peak_arguments()
    # The profiles live in a folder of their own: an upload may be named
    # profile.toml or calibrated.toml, and must not be written over.
    with tempfile.TemporaryDirectory(prefix="rodvolt-serve-") as folder, \
            tempfile.TemporaryDirectory(prefix="rodvolt-serve-") as own:
        paths = []
        for upload in inputs.scans:
            path = Path(folder) / upload.name
            path.write_bytes(upload.data)
            paths.append(str(path))
        source = Path(own) / "profile.toml"
        source.write_text(profile_toml(profile), encoding="utf-8")
        calibrants: Any = (inputs.calibrants if isinstance(inputs.calibrants, str)
                           else list(inputs.calibrants))
        try:
            result = cb.calibrate(profile, paths, calibrants, seed=inputs.seed)
            target = Path(own) / "calibrated.toml"
            cb.write_profile(source, target, result)
            text = target.read_text(encoding="utf-8")
        except (ValueError, RuntimeError) as error:
            message = _without_folder(_one_line(error), folder)
            raise type(error)(message) if type(error) in (cb.ScanError, cb.NoPeak) \
                else ArgumentValueError(message, getattr(error, "arguments", ())) from None
        result = _named(result, folder)
    return CalibrationView(inputs, result, text)


def _named(result: Any, folder: str) -> Any:
    """The result with each scan named by its upload's name, as the command
    names the files it is given."""
    def name(path: str) -> str:
        return _without_folder(path, folder)

    peaks = tuple(replace(p, scan=name(p.scan)) for p in result.peaks)
    scans = tuple(replace(s, path=name(s.path)) for s in result.scans)
    prov = {**result.provenance,
            "scans": [{**s, "file": name(s["file"])} for s in result.provenance["scans"]]}
    return replace(result, peaks=peaks, scans=scans, provenance=prov)


def calibration_record(view: CalibrationView) -> dict[str, Any]:
    """The run as `rodvolt calibrate --format json` gives it (without the
    provenance, which export_json adds: the page's, with the command)."""
    from rodvolt_tools.cli.calibrate import _finite, record

    import argparse

    rec = _finite(record(view.result, argparse.Namespace()))
    rec.pop("provenance", None)
    return rec  # type: ignore[no-any-return]


def calibration_provenance(view: CalibrationView) -> dict[str, Any]:
    """What repeats the calibration: the version, the command line (with
    the page's filter as profile.toml, the scans by name), the profile, each
    scan's name and SHA-256, and the fit's own settings and date."""
    inputs = view.inputs
    return {**view.result.provenance, "source": "rodvolt serve",
            "command_line": command_line(calibration_argv(inputs)),
            "profile_toml": profile_toml(filter_profile(inputs.peak))}


def calibration_json(view: CalibrationView) -> str:
    record = {**calibration_record(view), "provenance": calibration_provenance(view)}
    return json.dumps(record, allow_nan=False, indent=1) + "\n"


def calibration_csv(view: CalibrationView) -> str:
    """Provenance, the fitted parameters and the rms residuals as ``#``
    lines, then a row for each calibrant's peak."""
    out = io.StringIO()
    record = calibration_record(view)
    head = {**calibration_provenance(view)}
    head.pop("profile_toml")
    head.update({k: v for k, v in record.items() if k not in ("peaks", "correlation", "notes")})
    for key, value in head.items():
        out.write(f"# {key}: {json.dumps(value)}\n")
    rows = record["peaks"]
    writer = csv.DictWriter(out, fieldnames=list(rows[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()




def calibration_png(view: CalibrationView) -> bytes:
    """The calibration as `rodvolt calibrate --plot` draws it."""
    from rodvolt_tools.calibrate_plots import plot_calibration

    prov = {"command_line": command_line(calibration_argv(view.inputs)),
            "rodvolt_version": rodvolt_tools.__version__}
    return _png(lambda path: plot_calibration(view.result, path, prov))
