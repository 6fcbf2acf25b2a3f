"""The ``rodvolt`` command: quadrupole operating points from the shell.

Everything here goes through the two functions of the chosen model: the
``rodvolt`` module's (``--model series``, the default) or their exact
drop-ins in ``rodvolt_tools.exact`` (``--model exact``); the command adds
argument parsing, scans and output formats.
"""

import argparse
import csv
import json
import math
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TextIO

import rodvolt
import rodvolt_tools
from rodvolt_tools import exact

MODEL_FUNCTIONS: dict[str, Any] = {"series": rodvolt, "exact": exact}

Row = dict[str, float]

SCAN_COLUMNS = ("mz", "resolution", "rf_voltage_v", "dc_voltage_v")
FORMATS = ("table", "csv", "json")


class CommandError(Exception):
    """A failure to report in one line, without a traceback."""


def positive_step(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be finite and positive: {text!r}")
    return value


def scan_points(start: float, stop: float, step: float) -> list[float]:
    """m/z from start to stop inclusive in steps of step.

    Each value is start + i * step (no running sum, so no drift), and stop
    is included when it lies on the grid up to rounding.
    """
    if not (math.isfinite(start) and math.isfinite(stop)):
        raise CommandError("--mz-start and --mz-stop must be finite")
    if stop < start:
        raise CommandError("--mz-stop must not be below --mz-start")
    count = math.floor((stop - start) / step * (1.0 + 1e-12) + 1e-9) + 1
    return [start + i * step for i in range(count)]


def scan_rows(args: argparse.Namespace) -> list[Row]:
    rows: list[Row] = []
    for mz in scan_points(args.mz_start, args.mz_stop, args.mz_step):
        resolution = args.resolution if args.resolution is not None else mz / args.peak_width
        try:
            volts = MODEL_FUNCTIONS[args.model].calculate_voltages(
                args.r0_mm, mz, resolution, args.freq_mhz)
        except (ValueError, RuntimeError) as error:
            raise CommandError(f"at m/z {mz!r}: {error}") from error
        rows.append({"mz": mz, "resolution": resolution, **volts})
    return rows


def cell(value: float | None) -> str:
    """A float as its shortest exact text (repr); a missing value as "none"."""
    return "none" if value is None else repr(value)


def format_table(rows: Sequence[Mapping[str, float | None]], columns: Sequence[str]) -> str:
    """Aligned columns; every float as its shortest exact text (repr)."""
    cells = [list(columns)] + [[cell(row[c]) for c in columns] for row in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns))]
    return "\n".join(
        "  ".join(cell.rjust(width) for cell, width in zip(line, widths)).rstrip() for line in cells
    )


def write_rows(rows: Sequence[Mapping[str, float | None]], columns: Sequence[str], fmt: str,
               out: TextIO) -> None:
    if fmt == "json":
        json.dump(rows, out, indent=2)
        out.write("\n")
    elif fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows([[cell(row[c]) for c in columns] for row in rows])
    else:
        out.write(format_table(rows, columns) + "\n")


def write_result(result: Row, as_json: bool, out: TextIO) -> None:
    if as_json:
        out.write(json.dumps(result) + "\n")
    else:
        out.write(format_table([result], tuple(result)) + "\n")


# The full operating point, one quantity a line: name, unit, value.
DETAIL_UNITS = {
    "rf_voltage_v": "V, per rod peak-to-peak",
    "dc_voltage_v": "V, pole-to-pole",
    "m_over_q_amu_per_z": "amu/Z, window centre",
    "resolution": "(m/q) / delta(m/q) of the window",
    "dc_rf_ratio": "",
    "slope": "a/q of the scan line",
    "q_low": "window's lower q edge",
    "q_high": "window's upper q edge",
    "q_center": "",
    "a_center": "",
    "m_over_q_low": "amu/Z, window's lower m/z edge",
    "m_over_q_high": "amu/Z, window's upper m/z edge",
    "delta_m_over_q": "amu/Z, window's width",
}


def write_details(point: rodvolt_tools.OperatingPoint, as_json: bool, out: TextIO) -> None:
    fields = point.as_dict()
    if as_json:
        out.write(json.dumps(fields) + "\n")
        return
    rows = [(name, repr(value) if isinstance(value, float) else str(value), DETAIL_UNITS.get(name, ""))
            for name, value in fields.items()]
    name_width = max(len(r[0]) for r in rows)
    value_width = max(len(r[1]) for r in rows)
    for name, value, unit in rows:
        out.write(f"{name:<{name_width}}  {value:>{value_width}}  {unit}".rstrip() + "\n")


def run_voltages(args: argparse.Namespace, out: TextIO) -> None:
    if args.details:
        point = rodvolt_tools.voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz,
                                       model=args.model)
        write_details(point, args.json, out)
        return
    result = MODEL_FUNCTIONS[args.model].calculate_voltages(
        args.r0_mm, args.mz, args.resolution, args.freq_mhz)
    write_result(result, args.json, out)


def run_mass(args: argparse.Namespace, out: TextIO) -> None:
    if args.details:
        point = rodvolt_tools.mass_resolution(args.r0_mm, args.rf_v, args.dc_v, args.freq_mhz,
                                              model=args.model)
        write_details(point, args.json, out)
        return
    result = MODEL_FUNCTIONS[args.model].calculate_mass_resolution(
        args.r0_mm, args.rf_v, args.dc_v, args.freq_mhz)
    write_result(result, args.json, out)


def run_scan(args: argparse.Namespace, out: TextIO) -> None:
    write_rows(scan_rows(args), SCAN_COLUMNS, args.format, out)


COMPARE_COLUMNS = ("resolution", "series_rf_voltage_v", "series_dc_voltage_v",
                   "series_exact_resolution", "exact_rf_voltage_v", "exact_dc_voltage_v",
                   "exact_resolution")


def compare_rows(args: argparse.Namespace) -> list[dict[str, float | None]]:
    """Both models' voltages for each R, and the R each pair really gives on
    the exact boundaries (None where the series voltages lie above the exact
    apex and so transmit nothing)."""
    rows: list[dict[str, float | None]] = []
    for resolution in args.resolution:
        series = rodvolt.calculate_voltages(args.r0_mm, args.mz, resolution, args.freq_mhz)
        exact_volts = exact.calculate_voltages(args.r0_mm, args.mz, resolution, args.freq_mhz)
        really: dict[str, float | None] = {}
        for name, volts in (("series", series), ("exact", exact_volts)):
            try:
                forward = exact.calculate_mass_resolution(
                    args.r0_mm, volts["rf_voltage_v"], volts["dc_voltage_v"], args.freq_mhz)
                really[name] = forward["resolution"]
            except RuntimeError:
                really[name] = None
        rows.append({
            "resolution": resolution,
            "series_rf_voltage_v": series["rf_voltage_v"],
            "series_dc_voltage_v": series["dc_voltage_v"],
            "series_exact_resolution": really["series"],
            "exact_rf_voltage_v": exact_volts["rf_voltage_v"],
            "exact_dc_voltage_v": exact_volts["dc_voltage_v"],
            "exact_resolution": really["exact"],
        })
    return rows


def run_compare(args: argparse.Namespace, out: TextIO) -> None:
    write_rows(compare_rows(args), COMPARE_COLUMNS, args.format, out)


def run_diagram(args: argparse.Namespace, out: TextIO) -> None:
    from rodvolt_tools import diagram  # matplotlib only when it is needed

    diagram.draw(args.r0_mm, args.freq_mhz, args.mz, args.resolution, args.output,
                 model=args.model, overlay=args.overlay)
    out.write(f"wrote {args.output}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="rodvolt",
        description="RF and DC operating points of a quadrupole mass filter. "
        "RF is the per-rod peak-to-peak voltage; DC is pole-to-pole.",
    )
    parser.add_argument("--version", action="version", version=f"rodvolt {rodvolt.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help_text: str,
                run: Callable[[argparse.Namespace, TextIO], None]) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.set_defaults(run=run)
        sub.add_argument("--r0-mm", type=float, required=True, metavar="R0",
                         help="field radius, axis to rod surface [mm]")
        sub.add_argument("--freq-mhz", type=float, required=True, metavar="F",
                         help="RF drive frequency [MHz]")
        sub.add_argument("--model", choices=tuple(MODEL_FUNCTIONS), default="series",
                         help="stability region: the rodvolt module's series (default) or the "
                              "exact Mathieu boundaries")
        return sub

    sub = command("voltages", "RF and DC voltages for a target m/z and resolving power", run_voltages)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    sub.add_argument("--json", action="store_true", help="print the result as JSON")
    sub.add_argument("--details", action="store_true",
                     help="print the whole operating point: the window's edges in q and m/z, "
                          "q and a at its centre, DC/RF")

    sub = command("mass", "m/z and resolving power transmitted at RF and DC voltages", run_mass)
    sub.add_argument("--rf-v", type=float, required=True, metavar="V",
                     help="per-rod peak-to-peak RF voltage [V]")
    sub.add_argument("--dc-v", type=float, required=True, metavar="U",
                     help="pole-to-pole DC voltage [V]")
    sub.add_argument("--json", action="store_true", help="print the result as JSON")
    sub.add_argument("--details", action="store_true",
                     help="print the whole operating point: the window's edges in q and m/z, "
                          "q and a at its centre, DC/RF")

    sub = command("scan", "a voltage table over an m/z range", run_scan)
    sub.add_argument("--mz-start", type=float, required=True, metavar="A", help="first m/z")
    sub.add_argument("--mz-stop", type=float, required=True, metavar="B",
                     help="last m/z (included when on the grid)")
    sub.add_argument("--mz-step", type=positive_step, required=True, metavar="S", help="m/z step")
    mode = sub.add_mutually_exclusive_group(required=True)
    mode.add_argument("--resolution", type=float, metavar="R", help="constant resolving power")
    mode.add_argument("--peak-width", type=float, metavar="W",
                      help="constant peak width in m/z: R = m/z / W on each row")
    sub.add_argument("--format", choices=FORMATS, default="table", help="output format")

    sub = command("compare", "both models' voltages for a target m/z, and the resolution each "
                  "really gives on the exact boundaries", run_compare)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, nargs="+", metavar="R",
                     help="one or more resolving powers")
    sub.add_argument("--format", choices=FORMATS, default="table", help="output format")

    sub = command("diagram", "draw the stability region and the operating point", run_diagram)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    sub.add_argument("--output", required=True, metavar="FILE", help="a .png, .svg or .pdf file")
    sub.add_argument("--overlay", action="store_true",
                     help="also draw the other model's edge, to show where they differ")
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    """Run the command; return its exit status (0, 1 for a failure)."""
    out = out or sys.stdout
    err = err or sys.stderr
    args = build_parser().parse_args(argv)  # usage errors exit 2 from here
    try:
        args.run(args, out)
    except (ValueError, RuntimeError, CommandError, OSError) as error:
        err.write(f"rodvolt: error: {error}\n")
        return 1
    return 0


def entry_point() -> None:
    sys.exit(main())
