"""The drive options --zone and --waveform: the exact model's operating
point in any stability zone and drive waveform, for voltages, mass, scan and
diagram. With either option the exact model answers, whatever --model says."""

from __future__ import annotations

import argparse
import math
from typing import TextIO

from rodvolt_tools import stability
from rodvolt_tools.cli.checks import (
    CommandError,
    Row,
    UsageError,
    require_finite,
    require_positive,
    voltage_in,
)
from rodvolt_tools.cli.output import POINT_UNITS, Writer, caption, provenance, write_record
from rodvolt_tools.cli.rods import strength, strength_columns
from rodvolt_tools.conventions import Conventions
from rodvolt_tools.errors import ArgumentValueError

ZONE_HELP = ("stability zone of the exact model (used whatever --model says): 1 (default), 2 "
             "(q near 7.55, |a| <= 0.03) or 3 (a near 3, q near 3.2) of the sine; 1 of a "
             "rectangular wave")
WAVEFORM_HELP = ("drive waveform: sine (default), or rectangular:T1,T2,T3, at +1 for the "
                 "fraction T1 of the period, 0 for T2 and -1 for T3 (summing to 1), its RF "
                 "voltage the wave's peak-to-peak")

MOTION_UNITS = {
    "rf_frequency_mhz": "MHz, the drive frequency",
    "beta_x": "Floquet exponent of x at the window's centre, in [k, k+1] in band k",
    "beta_y": "Floquet exponent of y at the window's centre",
    "secular_frequency_x_khz": "kHz, lowest frequency of the x motion: beta folded into [0, 1] "
                               "times f/2",
    "secular_frequency_y_khz": "kHz, lowest frequency of the y motion",
}


def add_drive_options(sub: argparse.ArgumentParser, zone_help: str | None = None) -> None:
    sub.add_argument("--zone", type=int, metavar="N",
                     help=ZONE_HELP if zone_help is None else f"{ZONE_HELP}; {zone_help}")
    sub.add_argument("--waveform", metavar="W", help=WAVEFORM_HELP)


def drive_of(args: argparse.Namespace, *,
             sets_model: bool = True) -> tuple[int, stability.Waveform] | None:
    """The zone and waveform asked for, or None when neither option is given
    (the first zone of the sine, with --model's region). A filter profile's
    [filter] zone and waveform stand in for the options not typed; a
    profile that states the plain drive (zone 1 of the sine) changes
    nothing, so that --model still chooses the region. With `sets_model`
    a drive makes the run the exact model's, which its provenance says."""
    number, text = getattr(args, "zone", None), getattr(args, "waveform", None)
    if number is None and text is None:
        return None

    def named(dest: str) -> str:
        return drive_source(args, dest)

    try:
        waveform = stability.Sine() if text is None else stability.parse_waveform(text)
    except ValueError as error:
        raise UsageError(f"{named('waveform')}: {error}") from None
    number = 1 if number is None else number
    try:
        stability.zone(number, waveform)
    except ValueError as error:
        raise UsageError(f"{named('zone')}: {error}") from None
    if (number == 1 and waveform == stability.Sine()
            and not {"zone", "waveform"} & getattr(args, "typed", set())):
        return None
    if sets_model:
        args.model = "exact"  # a zone's operating point is the exact model's
    return number, waveform


def drive_source(args: argparse.Namespace, dest: str) -> str:
    """Where the drive's `dest` ("zone" or "waveform") came from: the option
    typed, or the filter profile's file and key."""
    key = (getattr(args, "from_file", None) or {}).get(dest)
    return f"--{dest}" if key is None else f"{args.filter}: {key}"


def drive_refused(args: argparse.Namespace, error: ArgumentValueError) -> UsageError | None:
    """The library's refusal of a drive (a zone or waveform the filter
    cannot fly), opened with the option or profile key that chose it; None
    for any other error."""
    # The part of the drive that is not the plain one is what to name.
    order = ("zone", "waveform") if (getattr(args, "zone", None) or 1) != 1 else (
        "waveform", "zone")
    for dest in order:
        if dest in getattr(error, "arguments", ()):
            return UsageError(f"{drive_source(args, dest)}: {error}")
    return None


def refuse_profile_drive(args: argparse.Namespace, drive: dict[str, object]) -> None:
    """A command without --zone and --waveform, given a filter profile whose
    drive is not zone 1 of the sine: refused in one line naming the file
    and key, rather than run silently in the plain drive. `drive` holds the
    profile's values by option dest."""
    zone, text = drive.get("zone", 1), drive.get("waveform", "sine")
    plain = zone == 1 and stability.parse_waveform(str(text)) == stability.Sine()
    # field (the rods' multipoles) and filter init know no drive.
    if plain or hasattr(args, "zone") or args.command in ("field", "filter"):
        return
    key = "filter.zone" if zone != 1 else "filter.waveform"
    value = zone if zone != 1 else text
    raise UsageError(f"{args.filter}: {key}: rodvolt {args.command} works in zone 1 of the sine "
                     f"only, not {value!r}; leave the key out of the profile for this command")


def zone_record(point: stability.ZonePoint, conv: Conventions) -> tuple[Row, dict[str, str]]:
    record: Row = {"model": "exact", "zone": point.zone, "waveform": point.waveform}
    units = {"zone": "stability zone", "waveform": "drive waveform"}
    for name, value in point.as_dict().items():
        if name in ("zone", "waveform"):
            continue
        if name == "rf_voltage_v":
            name, value, units[conv.rf_name] = conv.rf_name, conv.rf_out(point.rf_voltage_v), \
                conv.rf_unit
        elif name == "dc_voltage_v":
            name, value, units[conv.dc_name] = conv.dc_name, conv.dc_out(point.dc_voltage_v), \
                conv.dc_unit
        else:
            units[name] = POINT_UNITS.get(name) or MOTION_UNITS.get(name, "")
        record[name] = value
    return record, units


def _write(args: argparse.Namespace, out: TextIO, point: stability.ZonePoint) -> None:
    record, units = zone_record(point, args.conventions)
    require_finite(record)
    shift, shift_units = strength_columns(args)
    record.update(shift)
    units.update(shift_units)
    write_record(out, args.format, record, units)


def zone_voltages(args: argparse.Namespace, out: TextIO,
                  drive: tuple[int, stability.Waveform]) -> None:
    """voltages in a zone: at --freq-mhz, or with --rf-v the frequency (and
    DC) of a drive scanned in frequency at that amplitude."""
    number, waveform = drive
    conv: Conventions = args.conventions
    if args.rf_v is not None:
        require_positive("--rf-v", args.rf_v)
        rf = voltage_in("--rf-v", args.rf_v, conv.rf, conv.rf_in(args.rf_v))
        point = stability.frequency(args.r0_mm, args.mz, args.resolution, rf, zone=number,
                                    waveform=waveform, quadrupole_strength=strength(args))
    else:
        point = stability.voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz,
                                   zone=number, waveform=waveform,
                                   quadrupole_strength=strength(args))
    _write(args, out, point)


def zone_mass(args: argparse.Namespace, out: TextIO,
              drive: tuple[int, stability.Waveform]) -> None:
    """mass in a zone: the DC may be zero or negative there."""
    number, waveform = drive
    require_positive("--rf-v", args.rf_v)
    if not math.isfinite(args.dc_v):
        raise UsageError("--dc-v must be finite")
    conv: Conventions = args.conventions
    rf = voltage_in("--rf-v", args.rf_v, conv.rf, conv.rf_in(args.rf_v))
    dc = voltage_in("--dc-v", args.dc_v, conv.dc, conv.dc_in(args.dc_v))
    point = stability.mass_resolution(args.r0_mm, rf, dc, args.freq_mhz, zone=number,
                                      waveform=waveform, quadrupole_strength=strength(args))
    _write(args, out, point)


def zone_diagram(args: argparse.Namespace, out: TextIO,
                 drive: tuple[int, stability.Waveform]) -> None:
    """The zone in (q, a) with the scan line, the window and the point."""
    from rodvolt_tools import diagram  # matplotlib only when it is needed

    number, waveform = drive
    point = stability.voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz, zone=number,
                               waveform=waveform, quadrupole_strength=strength(args))
    try:
        diagram.draw_zone(stability.zone(number, waveform), point, args.output,
                          caption=caption(provenance(args)))
    except RuntimeError as error:
        raise CommandError(str(error)) from None
    write_record(out, args.format, {"output": str(args.output)}, {"output": "written"})


COMPARE_HELP = ("a stability zone or drive waveform for the comparison (see voltages --zone and "
                "--waveform). The series model describes zone 1 of the sine alone, so in any "
                "other drive only the exact model's columns are shown: its voltages in that "
                "zone and waveform, and the R those voltages give on that zone's boundaries "
                "(found again from the voltages, a check of the pair); there is no series "
                "answer to set beside them")


def zone_compare(args: argparse.Namespace, out: TextIO,
                 drive: tuple[int, stability.Waveform]) -> None:
    """compare in a zone or waveform other than zone 1 of the sine: the
    exact model's columns alone, the series model having no such zone."""
    number, waveform = drive
    conv: Conventions = args.conventions
    columns = ["resolution", f"exact_{conv.rf_name}", f"exact_{conv.dc_name}",
               "exact_resolution", "beta_x", "beta_y"]
    units = ["requested", conv.rf_unit, conv.dc_unit, f"on zone {number}'s boundaries",
             "Floquet exponent of x", "Floquet exponent of y"]
    # The drive is what the columns depend on: the provenance records it.
    writer = Writer(out, args.format, columns, units, provenance(args))
    writer.begin()
    try:
        for resolution in args.resolution:
            try:
                point = stability.voltages(args.r0_mm, args.mz, resolution, args.freq_mhz,
                                           zone=number, waveform=waveform,
                                           quadrupole_strength=strength(args))
                really = stability.mass_resolution(
                    args.r0_mm, point.rf_voltage_v, point.dc_voltage_v, args.freq_mhz,
                    zone=number, waveform=waveform, quadrupole_strength=strength(args))
            except RuntimeError as error:
                raise CommandError(f"at R = {resolution!r}: {error}") from None
            row: Row = {"resolution": resolution,
                        f"exact_{conv.rf_name}": conv.rf_out(point.rf_voltage_v),
                        f"exact_{conv.dc_name}": conv.dc_out(point.dc_voltage_v),
                        "exact_resolution": really.resolution,
                        "beta_x": point.beta_x, "beta_y": point.beta_y}
            require_finite(row)
            writer.row(row)
    finally:
        writer.end()
