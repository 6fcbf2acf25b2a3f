"""The ``rodvolt`` command: quadrupole operating points from the shell.

Everything here goes through the two public functions of the ``rodvolt``
module; the command adds argument parsing, scans and output formats.
"""

import argparse
import csv
import json
import math
import sys

import rodvolt

SCAN_COLUMNS = ("mz", "resolution", "rf_voltage_v", "dc_voltage_v")
FORMATS = ("table", "csv", "json")


class CommandError(Exception):
    """A failure to report in one line, without a traceback."""


def positive_step(text):
    value = float(text)
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be finite and positive: {text!r}")
    return value


def scan_points(start, stop, step):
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


def scan_rows(args):
    rows = []
    for mz in scan_points(args.mz_start, args.mz_stop, args.mz_step):
        resolution = args.resolution if args.resolution is not None else mz / args.peak_width
        try:
            volts = rodvolt.calculate_voltages(args.r0_mm, mz, resolution, args.freq_mhz)
        except (ValueError, RuntimeError) as error:
            raise CommandError(f"at m/z {mz!r}: {error}") from error
        rows.append({"mz": mz, "resolution": resolution, **volts})
    return rows


def format_table(rows, columns):
    """Aligned columns; every float as its shortest exact text (repr)."""
    cells = [list(columns)] + [[repr(row[c]) for c in columns] for row in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns))]
    return "\n".join(
        "  ".join(cell.rjust(width) for cell, width in zip(line, widths)).rstrip() for line in cells
    )


def write_rows(rows, columns, fmt, out):
    if fmt == "json":
        json.dump(rows, out, indent=2)
        out.write("\n")
    elif fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows([[repr(row[c]) for c in columns] for row in rows])
    else:
        out.write(format_table(rows, columns) + "\n")


def write_result(result, as_json, out):
    if as_json:
        out.write(json.dumps(result) + "\n")
    else:
        out.write(format_table([result], tuple(result)) + "\n")


def run_voltages(args, out):
    result = rodvolt.calculate_voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz)
    write_result(result, args.json, out)


def run_mass(args, out):
    result = rodvolt.calculate_mass_resolution(args.r0_mm, args.rf_v, args.dc_v, args.freq_mhz)
    write_result(result, args.json, out)


def run_scan(args, out):
    write_rows(scan_rows(args), SCAN_COLUMNS, args.format, out)


def run_diagram(args, out):
    from rodvolt_tools import diagram  # matplotlib only when it is needed

    diagram.draw(args.r0_mm, args.freq_mhz, args.mz, args.resolution, args.output)
    out.write(f"wrote {args.output}\n")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="rodvolt",
        description="RF and DC operating points of a quadrupole mass filter. "
        "RF is the per-rod peak-to-peak voltage; DC is pole-to-pole.",
    )
    parser.add_argument("--version", action="version", version=f"rodvolt {rodvolt.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, help_text, run):
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.set_defaults(run=run)
        sub.add_argument("--r0-mm", type=float, required=True, metavar="R0",
                         help="field radius, axis to rod surface [mm]")
        sub.add_argument("--freq-mhz", type=float, required=True, metavar="F",
                         help="RF drive frequency [MHz]")
        return sub

    sub = command("voltages", "RF and DC voltages for a target m/z and resolving power", run_voltages)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    sub.add_argument("--json", action="store_true", help="print the result as JSON")

    sub = command("mass", "m/z and resolving power transmitted at RF and DC voltages", run_mass)
    sub.add_argument("--rf-v", type=float, required=True, metavar="V",
                     help="per-rod peak-to-peak RF voltage [V]")
    sub.add_argument("--dc-v", type=float, required=True, metavar="U",
                     help="pole-to-pole DC voltage [V]")
    sub.add_argument("--json", action="store_true", help="print the result as JSON")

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

    sub = command("diagram", "draw the stability region and the operating point", run_diagram)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    sub.add_argument("--output", required=True, metavar="FILE", help="a .png, .svg or .pdf file")
    return parser


def main(argv=None, out=None, err=None):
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


def entry_point():
    sys.exit(main())
