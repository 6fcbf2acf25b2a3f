"""The ``rodvolt`` command: quadrupole operating points from the shell.

Everything here goes through the functions of the chosen model: the
``rodvolt`` module's (``--model series``, the default) or their exact
drop-ins in ``rodvolt_tools.exact`` (``--model exact``). The command adds
argument checks in its own words, voltage conventions, streamed scans and
output formats.

Exit statuses: 0 success; 1 a request without a result (no window, no
operating point, a result that is not finite) or output that cannot be
written; 2 a bad option value; 130 interrupted; 141 the reader of the output
went away (a closed pipe).
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import os
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from decimal import Context, Decimal, InvalidOperation
from typing import Any, NoReturn, TextIO

import rodvolt
import rodvolt_tools
from rodvolt_tools import _native, exact
from rodvolt_tools import transmission as sim

FORMATS = ("table", "csv", "json")
MODELS = ("series", "exact")
MODEL_FUNCTIONS: dict[str, Any] = {"series": rodvolt, "exact": exact}

Value = float | str | None
Row = dict[str, Value]


class CommandError(Exception):
    """A request without a result: one line, exit status 1."""


class UsageError(Exception):
    """A bad option value: one line, exit status 2."""


# ------------------------------------------------------------ conventions

# Data sheets state voltages in several conventions. With rods at
# +-(U + V cos wt): RF per rod peak-to-peak is 2V (the module's), per rod
# zero-to-peak V, and between the two rod pairs (pole to pole) peak-to-peak
# 4V; DC pole to pole is 2U (the module's) and per rod U.
RF_CONVENTIONS = {
    "rod-pp": (1.0, "", "V, per rod peak-to-peak"),
    "rod-0p": (0.5, "_rod_0p", "V, per rod zero-to-peak"),
    "pole-pp": (2.0, "_pole_pp", "V, pole to pole peak-to-peak"),
}
DC_CONVENTIONS = {
    "pole": (1.0, "", "V, pole to pole"),
    "rod": (0.5, "_rod", "V, per rod"),
}


@dataclass(frozen=True)
class Conventions:
    """Scale factors from the module's conventions to the chosen ones, and the
    names and units the output shows."""

    rf: str = "rod-pp"
    dc: str = "pole"

    @property
    def rf_name(self) -> str:
        return "rf_voltage_v" + RF_CONVENTIONS[self.rf][1]

    @property
    def dc_name(self) -> str:
        return "dc_voltage_v" + DC_CONVENTIONS[self.dc][1]

    @property
    def rf_unit(self) -> str:
        return RF_CONVENTIONS[self.rf][2]

    @property
    def dc_unit(self) -> str:
        return DC_CONVENTIONS[self.dc][2]

    def rf_out(self, module_rf: float) -> float:
        return module_rf * RF_CONVENTIONS[self.rf][0]

    def dc_out(self, module_dc: float) -> float:
        return module_dc * DC_CONVENTIONS[self.dc][0]

    def rf_in(self, given: float) -> float:
        return given / RF_CONVENTIONS[self.rf][0]

    def dc_in(self, given: float) -> float:
        return given / DC_CONVENTIONS[self.dc][0]


# ------------------------------------------------------------ option checks

# The module's parameter names, as the command's options.
OPTION_OF = {
    "r0_mm": "--r0-mm",
    "rf_frequency_mhz": "--freq-mhz",
    "target_m_over_q_amu_per_z": "--mz",
    "resolution": "--resolution",
    "rf_voltage_v": "--rf-v",
    "dc_voltage_v": "--dc-v",
}


def in_options(message: str) -> str:
    """A module message with its parameter names turned into the options typed."""
    for name in sorted(OPTION_OF, key=len, reverse=True):
        message = message.replace(name, OPTION_OF[name])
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
    if not 0.05 <= args.freq_mhz <= 50.0:
        err.write(f"rodvolt: warning: --freq-mhz {args.freq_mhz!r} is outside 0.05-50 MHz; "
                  "was it given in Hz or kHz?\n")


def limits(model: str) -> tuple[float, float, float]:
    """(resolution floor, highest resolution, DC/RF limit) of a model, in the
    module's voltage conventions."""
    if model == "exact":
        return exact.FLOOR_RESOLUTION, exact.MAX_RESOLUTION, exact.APEX_DC_RF_RATIO
    return (_native.SERIES_FLOOR_RESOLUTION, math.inf, _native.SERIES_APEX_DC_RF_RATIO)


def no_operating_point(model: str, resolution: float) -> CommandError:
    floor, top, _ = limits(model)
    if resolution <= floor:
        return CommandError(f"no operating point: R = {resolution!r} is at or below the "
                            f"{model} model's floor {floor!r}")
    return CommandError(f"no operating point: R = {resolution!r} is above {top!r}, the largest "
                        f"resolution the {model} model resolves")


def no_window(model: str, module_dc: float, module_rf: float) -> CommandError:
    _, top, limit = limits(model)
    ratio = module_dc / module_rf
    if ratio >= limit:
        return CommandError(f"no transmitted window: DC/RF = {ratio!r} (pole-to-pole DC over "
                            f"per-rod peak-to-peak RF) is at or above the {model} model's limit "
                            f"{limit!r}")
    return CommandError(f"no transmitted window: DC/RF = {ratio!r} is so close to the {model} "
                        f"model's limit {limit!r} that its resolution is above {top!r}")


def require_finite(row: Mapping[str, Value]) -> None:
    for name, value in row.items():
        if isinstance(value, float) and not math.isfinite(value):
            raise CommandError(f"the result is not finite: {name} = {value!r}")


# ------------------------------------------------------------ output

def cell(value: Value) -> str:
    """A float as its shortest exact text (repr); a missing value as "none"."""
    if value is None:
        return "none"
    return repr(value) if isinstance(value, float) else str(value)



class Writer:
    """Writes rows in one format as they come. Tables have fixed-width
    columns, so a row can be written before the next is known."""

    def __init__(self, out: TextIO, fmt: str, columns: Sequence[str], units: Sequence[str]):
        self.out, self.fmt, self.columns, self.units = out, fmt, list(columns), list(units)
        self.rows = 0
        self.widths = [max(len(c), len(u), 20) for c, u in zip(columns, units)]
        self.csv = csv.writer(out, lineterminator="\n")

    def begin(self) -> None:
        if self.fmt == "table":
            self._line(self.columns)
            self._line(self.units)
        elif self.fmt == "csv":
            self.csv.writerow(self.columns)
        else:
            self.out.write("[")

    def _line(self, cells: Sequence[str]) -> None:
        self.out.write("  ".join(c.rjust(w) for c, w in zip(cells, self.widths)).rstrip() + "\n")

    def row(self, row: Row) -> None:
        if self.fmt == "table":
            self._line([cell(row[c]) for c in self.columns])
        elif self.fmt == "csv":
            self.csv.writerow([cell(row[c]) for c in self.columns])
        else:
            prefix = "\n  " if self.rows == 0 else ",\n  "
            self.out.write(prefix + json.dumps({c: row[c] for c in self.columns}, allow_nan=False))
        self.rows += 1

    def end(self) -> None:
        """Also after an error, so that JSON output stays valid."""
        if self.fmt == "json":
            self.out.write("\n]\n" if self.rows else "]\n")


def write_record(out: TextIO, fmt: str, record: Row, units: Mapping[str, str],
                 notes: Sequence[str] = ()) -> None:
    """One result: a name-value-unit listing, a CSV row or a JSON object."""
    require_finite(record)
    if fmt == "json":
        out.write(json.dumps(record, allow_nan=False) + "\n")
    elif fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(list(record))
        writer.writerow([cell(v) for v in record.values()])
    else:
        name_width = max(len(name) for name in record)
        value_width = max(len(cell(v)) for v in record.values())
        for name, value in record.items():
            line = f"{name:<{name_width}}  {cell(value):>{value_width}}  {units.get(name, '')}"
            out.write(line.rstrip() + "\n")
        for note in notes:
            out.write(note + "\n")


def point_record(point: rodvolt_tools.OperatingPoint, conv: Conventions) -> tuple[Row, dict[str, str]]:
    record: Row = {"model": point.model}
    units = {}
    for name, value in point.as_dict().items():
        if name == "model":
            continue
        if name == "rf_voltage_v":
            name, value, units[conv.rf_name] = conv.rf_name, conv.rf_out(point.rf_voltage_v), conv.rf_unit
        elif name == "dc_voltage_v":
            name, value, units[conv.dc_name] = conv.dc_name, conv.dc_out(point.dc_voltage_v), conv.dc_unit
        else:
            units[name] = POINT_UNITS.get(name, "")
        record[name] = value
    return record, units


POINT_UNITS = {
    "m_over_q_amu_per_z": "amu/Z, window centre",
    "resolution": "(m/q) / delta(m/q) of the window",
    "dc_rf_ratio": "pole-to-pole DC over per-rod peak-to-peak RF",
    "slope": "a/q of the scan line",
    "q_low": "window's lower q edge",
    "q_high": "window's upper q edge",
    "q_center": "Mathieu q at the window centre",
    "a_center": "Mathieu a at the window centre",
    "m_over_q_low": "amu/Z, window's lower m/z edge",
    "m_over_q_high": "amu/Z, window's upper m/z edge",
    "delta_m_over_q": "amu/Z, window's width",
}


# ------------------------------------------------------------ subcommands

class Feasibility:
    """What rods of a given length reach for ions of a given energy: given
    --rod-length-mm and --ion-energy-ev, the RF cycles an ion spends between
    the rods and the 10 %-height resolution they reach at best, n^2 / h with
    the simulator's h; a warning, once, for a request beyond it."""

    def __init__(self, args: argparse.Namespace):
        length, energy = getattr(args, "rod_length_mm", None), getattr(args, "ion_energy_ev", None)
        if (length is None) != (energy is None):
            raise UsageError("--rod-length-mm and --ion-energy-ev go together")
        self.active = length is not None and energy is not None
        if length is not None and energy is not None:
            require_positive("--rod-length-mm", length)
            require_positive("--ion-energy-ev", energy)
        self.args = args
        self.warned = False

    def columns(self, mz: float, resolution: float) -> Row:
        if not self.active:
            return {}
        args = self.args
        cycles = sim.rf_cycles(mz, args.freq_mhz, args.rod_length_mm, args.ion_energy_ev)
        reachable = sim.reachable_resolution(cycles)
        if resolution > reachable and not self.warned:
            self.warned = True
            args.err.write(
                f"rodvolt: warning: R = {resolution!r} at m/z {mz!r} is beyond what "
                f"{args.rod_length_mm!r} mm rods reach for {args.ion_energy_ev!r} eV ions: "
                f"n = {cycles:.4g} RF cycles reach about R = {reachable:.4g} at 10 % height "
                f"(n^2 / {sim.H_10PCT:g}); see rodvolt peak\n")
        return {"rf_cycles": cycles, "reachable_resolution_10pct": reachable}

    UNITS = {"rf_cycles": "RF cycles between the rods",
             "reachable_resolution_10pct": "at 10 % height, n^2 / 22 at best"}


def run_voltages(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    require_positive("--resolution", args.resolution)
    feasibility = Feasibility(args)
    try:
        point = rodvolt_tools.voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz,
                                       model=args.model)
    except RuntimeError:
        raise no_operating_point(args.model, args.resolution) from None
    record, units = point_record(point, args.conventions)
    record.update(feasibility.columns(args.mz, args.resolution))
    units.update(Feasibility.UNITS)
    write_record(out, args.format, record, units)


def run_mass(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--rf-v", args.rf_v)
    if not (math.isfinite(args.dc_v) and args.dc_v >= 0.0):
        raise UsageError("--dc-v must be finite and not negative")
    conv: Conventions = args.conventions
    rf, dc = conv.rf_in(args.rf_v), conv.dc_in(args.dc_v)
    if args.dc_v == 0.0:
        cutoff = rodvolt_tools.rf_only_cutoff(args.r0_mm, rf, args.freq_mhz, model=args.model)
        record: Row = {"model": args.model, conv.rf_name: args.rf_v, conv.dc_name: 0.0,
                       "low_mass_cutoff_amu_per_z": cutoff}
        units = {conv.rf_name: conv.rf_unit, conv.dc_name: conv.dc_unit,
                 "low_mass_cutoff_amu_per_z": "amu/Z, where q reaches the right edge's zero"}
        if args.format == "json":
            record["transmits"] = "every m/z above the low-mass cut-off"
        write_record(out, args.format, record, units,
                     ["RF-only operation: every m/z above the low-mass cut-off is transmitted."])
        return
    try:
        point = rodvolt_tools.mass_resolution(args.r0_mm, rf, dc, args.freq_mhz, model=args.model)
    except RuntimeError:
        raise no_window(args.model, dc, rf) from None
    record, units = point_record(point, conv)
    write_record(out, args.format, record, units)


def decimal_option(option: str, text: str) -> Decimal:
    try:
        value = Decimal(text.strip())
    except InvalidOperation:
        raise UsageError(f"{option} must be a number, not {text!r}") from None
    if not value.is_finite() or value <= 0:
        raise UsageError(f"{option} must be finite and positive")
    return value


# Enough digits that start + i * step is exact for any grid the row limit allows.
GRID = Context(prec=200)


def scan_grid(args: argparse.Namespace) -> tuple[Decimal, Decimal, int]:
    """(start, step, row count) of the m/z grid, exact in the decimals typed.
    The stop is included when it lies on the grid."""
    start = decimal_option("--mz-start", args.mz_start)
    stop = decimal_option("--mz-stop", args.mz_stop)
    step = decimal_option("--mz-step", args.mz_step)
    if stop < start:
        raise UsageError(f"--mz-stop {args.mz_stop} is below --mz-start {args.mz_start}")
    # The quotient is exact, or rounded at the 200th digit: a stop that close
    # to a grid point counts as on it.
    steps = GRID.divide(GRID.subtract(stop, start), step)
    if steps + 1 > args.max_rows:
        shown = f"{int(steps) + 1}" if steps < Decimal("1e15") else f"about {float(steps):.3g}"
        raise UsageError(f"the scan has {shown} rows, more than --max-rows {args.max_rows}; "
                         "raise --max-rows to allow it")
    return start, step, int(steps) + 1


class Progress:
    """A progress bar on stderr, only when stderr is a terminal and the work
    has taken more than two seconds."""

    def __init__(self, err: TextIO, total: int, what: str = "rows"):
        self.err, self.total, self.what = err, total, what
        self.start = self.last = time.monotonic()
        self.shown = False
        self.enabled = err.isatty()

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < 2.0 or now - self.last < 0.2:
            return
        self.last, self.shown = now, True
        filled = 30 * done // self.total
        self.err.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] {done}/{self.total} {self.what}")
        self.err.flush()

    def close(self) -> None:
        if self.shown:
            self.err.write("\r" + " " * 60 + "\r")
            self.err.flush()


CHUNK = 4096


def scan_rows(args: argparse.Namespace, start: Decimal, step: Decimal, count: int) -> Iterator[Row]:
    """The rows, computed a chunk at a time on all cores: memory stays flat."""
    conv: Conventions = args.conventions
    functions = MODEL_FUNCTIONS[args.model]
    for first in range(0, count, CHUNK):
        texts = [GRID.add(start, GRID.multiply(step, i)) for i in range(first, min(count, first + CHUNK))]
        mz = [float(t) for t in texts]
        resolution = [args.resolution if args.resolution is not None else m / args.peak_width
                      for m in mz]
        rf, dc = rodvolt_tools.voltages_array(args.r0_mm, mz, resolution, args.freq_mhz,
                                              model=args.model, errors="nan")
        for i, (m, r, v_rf, v_dc) in enumerate(zip(mz, resolution, rf.tolist(), dc.tolist())):
            where = f"at row {first + i + 1} (m/z {m!r})"
            if math.isnan(v_rf):
                try:  # the scalar call says why
                    functions.calculate_voltages(args.r0_mm, m, r, args.freq_mhz)
                except RuntimeError:
                    raise CommandError(f"{where}: {no_operating_point(args.model, r)}") from None
                except ValueError as error:
                    raise CommandError(f"{where}: {in_options(str(error))}") from None
            row: Row = {"m_over_q_amu_per_z": m, "resolution": r,
                        conv.rf_name: conv.rf_out(v_rf), conv.dc_name: conv.dc_out(v_dc)}
            try:
                require_finite(row)
            except CommandError as error:
                raise CommandError(f"{where}: {error}") from None
            yield row


def run_scan(args: argparse.Namespace, out: TextIO) -> None:
    if args.resolution is not None:
        require_positive("--resolution", args.resolution)
    else:
        require_positive("--peak-width", args.peak_width)
    feasibility = Feasibility(args)
    start, step, count = scan_grid(args)
    conv: Conventions = args.conventions
    columns = ["m_over_q_amu_per_z", "resolution", conv.rf_name, conv.dc_name]
    units = ["amu/Z", "(m/q) / delta(m/q)", conv.rf_unit, conv.dc_unit]
    if feasibility.active:
        columns += ["rf_cycles", "reachable_resolution_10pct"]
        units += ["RF cycles", "n^2 / 22"]
    writer = Writer(out, args.format, columns, units)
    progress = Progress(args.err, count)
    writer.begin()
    last_flush = time.monotonic()
    try:
        for done, row in enumerate(scan_rows(args, start, step, count), start=1):
            row.update(feasibility.columns(float(row["m_over_q_amu_per_z"] or 0.0),
                                           float(row["resolution"] or 0.0)))
            writer.row(row)
            progress.update(done)
            if time.monotonic() - last_flush > 0.5:
                out.flush()
                last_flush = time.monotonic()
    finally:
        progress.close()
        writer.end()


COMPARE_COLUMNS = ("resolution", "series_rf_voltage_v", "series_dc_voltage_v",
                   "series_exact_resolution", "exact_rf_voltage_v", "exact_dc_voltage_v",
                   "exact_resolution")


def compare_rows(args: argparse.Namespace) -> Iterator[Row]:
    """Both models' voltages for each R, and the R each pair really gives on
    the exact boundaries (None where the series voltages lie above the exact
    apex and so transmit nothing)."""
    conv: Conventions = args.conventions
    for resolution in args.resolution:
        require_positive("--resolution", resolution)
        row: Row = {"resolution": resolution}
        for model in MODELS:
            try:
                volts = MODEL_FUNCTIONS[model].calculate_voltages(
                    args.r0_mm, args.mz, resolution, args.freq_mhz)
            except RuntimeError:
                raise CommandError(f"at R = {resolution!r}: "
                                   f"{no_operating_point(model, resolution)}") from None
            try:
                really: float | None = exact.calculate_mass_resolution(
                    args.r0_mm, volts["rf_voltage_v"], volts["dc_voltage_v"], args.freq_mhz
                )["resolution"]
            except RuntimeError:
                really = None
            row[f"{model}_{conv.rf_name}"] = conv.rf_out(volts["rf_voltage_v"])
            row[f"{model}_{conv.dc_name}"] = conv.dc_out(volts["dc_voltage_v"])
            row[f"{model}_exact_resolution" if model == "series" else "exact_resolution"] = really
        require_finite(row)
        yield row


def run_compare(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    conv: Conventions = args.conventions
    columns = ["resolution", f"series_{conv.rf_name}", f"series_{conv.dc_name}",
               "series_exact_resolution", f"exact_{conv.rf_name}", f"exact_{conv.dc_name}",
               "exact_resolution"]
    units = ["requested", conv.rf_unit, conv.dc_unit, "on the exact region", conv.rf_unit,
             conv.dc_unit, "on the exact region"]
    writer = Writer(out, args.format, columns, units)
    writer.begin()
    try:
        for row in compare_rows(args):
            writer.row(row)
    finally:
        writer.end()


def simulation_options(args: argparse.Namespace) -> float:
    """Check the options peak and sweep share, before any work (the plot's
    path too, so that a long run does not end in a bad file name); return
    the beam radius, 0.1 r0 by default."""
    require_positive("--ion-energy-ev", args.ion_energy_ev)
    beam = 0.1 * args.r0_mm if args.beam_radius_mm is None else args.beam_radius_mm
    if not (math.isfinite(beam) and 0.0 <= beam < args.r0_mm):
        raise UsageError("--beam-radius-mm must be finite, not negative and below --r0-mm")
    transverse = getattr(args, "transverse_energy_ev", 0.0)
    if not (math.isfinite(transverse) and transverse >= 0.0):
        raise UsageError("--transverse-energy-ev must be finite and not negative")
    if args.ions < 1 or args.ions > 10**7:
        raise UsageError("--ions must be between 1 and 10000000")
    if args.points < 3 or args.points > 10**5:
        raise UsageError("--points must be between 3 and 100000")
    if not 0 <= args.seed < 2**64:
        raise UsageError("--seed must be in [0, 2**64)")
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.check_image_path(args.plot, "the plot")
    return float(beam)


def run_peak(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--rod-length-mm", args.rod_length_mm)
    beam = simulation_options(args)
    if args.mz_span is not None:
        require_positive("--mz-span", args.mz_span)
    conv: Conventions = args.conventions
    by_mass = args.mz is not None or args.resolution is not None
    by_voltage = args.rf_v is not None or args.dc_v is not None
    if by_mass == by_voltage:
        raise UsageError("give either --mz and --resolution, or --rf-v and --dc-v")
    if by_mass:
        if args.mz is None or args.resolution is None:
            raise UsageError("--mz and --resolution go together")
        require_positive("--mz", args.mz)
        require_positive("--resolution", args.resolution)
        point: dict[str, Any] = {"m_over_q_amu_per_z": args.mz, "resolution": args.resolution,
                                 "model": args.model}
    else:
        if args.rf_v is None or args.dc_v is None:
            raise UsageError("--rf-v and --dc-v go together")
        require_positive("--rf-v", args.rf_v)
        if not (math.isfinite(args.dc_v) and args.dc_v >= 0.0):
            raise UsageError("--dc-v must be finite and not negative")
        point = {"rf_voltage_v": conv.rf_in(args.rf_v), "dc_voltage_v": conv.dc_in(args.dc_v)}
    progress = Progress(args.err, args.points, "points")
    try:
        result = sim.peak(args.r0_mm, args.freq_mhz, args.rod_length_mm, args.ion_energy_ev,
                          beam_radius_mm=beam, transverse_energy_ev=args.transverse_energy_ev,
                          ions=args.ions, points=args.points, span=args.mz_span, seed=args.seed,
                          progress=lambda done, total: progress.update(done), **point)
    except RuntimeError:
        if by_mass:
            raise no_operating_point(args.model, args.resolution) from None
        raise
    finally:
        progress.close()
    for name, value in (("half", result.resolution_fwhm), ("10 %", result.resolution_10pct)):
        if value is None and result.peak_transmission > 0.0:
            args.err.write(f"rodvolt: warning: the profile does not fall below {name} height "
                           "within the span; widen --mz-span\n")
    if result.peak_transmission == 0.0:
        args.err.write("rodvolt: warning: no ion passes at any m/z of the profile\n")
    summary: Row = {
        conv.rf_name: conv.rf_out(result.rf_voltage_v),
        conv.dc_name: conv.dc_out(result.dc_voltage_v),
        "rf_cycles": result.rf_cycles,
        "peak_transmission": result.peak_transmission,
        "resolution_fwhm": result.resolution_fwhm,
        "resolution_10pct": result.resolution_10pct,
    }
    profile = [{"mz": float(m), "transmission": float(t)}
               for m, t in zip(result.m_over_q_amu_per_z, result.transmission)]
    if args.format == "json":
        out.write(json.dumps({**summary, "profile": profile}, allow_nan=False) + "\n")
    elif args.format == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["m_over_q_amu_per_z", "transmission"])
        writer.writerows([[repr(p["mz"]), repr(p["transmission"])] for p in profile])
    else:
        write_record(out, "table", summary, {
            conv.rf_name: conv.rf_unit, conv.dc_name: conv.dc_unit,
            "rf_cycles": "RF cycles between the rods, at the target",
            "peak_transmission": "fraction of ions",
            "resolution_fwhm": "at half height", "resolution_10pct": "at 10 % height"})
        out.write("\n")
        table = Writer(out, "table", ["m_over_q_amu_per_z", "transmission"], ["amu/Z", "fraction"])
        table.begin()
        for p in profile:
            table.row({"m_over_q_amu_per_z": p["mz"], "transmission": p["transmission"]})
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.draw_peak(result, args.r0_mm, args.freq_mhz, args.rod_length_mm,
                          args.ion_energy_ev, args.plot)


SWEEP_COLUMNS = {
    "rod-length": ["rod_length_mm", "rf_cycles", "peak_transmission", "resolution_fwhm",
                   "resolution_10pct"],
    "cycles": ["rf_cycles", "rod_length_mm", "peak_transmission", "resolution_fwhm",
               "resolution_10pct", "h_10pct"],
    "resolution": ["resolution", "rf_cycles", "peak_transmission", "resolution_fwhm",
                   "resolution_10pct"],
}


def run_sweep(args: argparse.Namespace, out: TextIO) -> None:
    """Peaks over a range of rod lengths, RF cycles or requested resolutions."""
    require_positive("--mz", args.mz)
    values = list(args.values)
    for value in values:
        require_positive("the swept values", value)
    if args.quantity != "resolution":
        if args.resolution is not None:
            require_positive("--resolution", args.resolution)
    elif args.rod_length_mm is None:
        raise UsageError("a resolution sweep needs --rod-length-mm")
    if args.rod_length_mm is not None:
        require_positive("--rod-length-mm", args.rod_length_mm)
    beam = simulation_options(args)
    speed_per_mm = sim.rf_cycles(args.mz, args.freq_mhz, 1.0, args.ion_energy_ev)  # n for 1 mm
    rows: list[dict[str, float | None]] = []
    peaks = []
    progress = Progress(args.err, len(values), "peaks")
    for done, value in enumerate(values, start=1):
        resolution = value if args.quantity == "resolution" else args.resolution
        length = {"rod-length": value, "cycles": value / speed_per_mm}.get(
            args.quantity, args.rod_length_mm)
        if resolution is None:
            rf, dc = sim.apex_voltages(args.r0_mm, args.freq_mhz, args.mz)
            point: dict[str, Any] = {"rf_voltage_v": rf, "dc_voltage_v": dc}
        else:
            point = {"m_over_q_amu_per_z": args.mz, "resolution": resolution, "model": args.model}
        try:
            result = sim.peak(args.r0_mm, args.freq_mhz, float(length or 0.0), args.ion_energy_ev,
                              beam_radius_mm=beam, ions=args.ions, points=args.points,
                              seed=args.seed, **point)
        except RuntimeError:
            raise no_operating_point(args.model, float(resolution or 0.0)) from None
        row: dict[str, float | None] = {
            "rod_length_mm": length, "rf_cycles": result.rf_cycles, "resolution": resolution,
            "peak_transmission": result.peak_transmission,
            "resolution_fwhm": result.resolution_fwhm,
            "resolution_10pct": result.resolution_10pct,
            "h_10pct": (result.rf_cycles**2 / result.resolution_10pct
                        if result.resolution_10pct else None)}
        rows.append({c: row[c] for c in SWEEP_COLUMNS[args.quantity]} | {
            "rod_length_mm": length, "rf_cycles": result.rf_cycles, "resolution": resolution})
        peaks.append(result)
        progress.update(done)
    progress.close()
    columns = SWEEP_COLUMNS[args.quantity]
    writer = Writer(out, args.format, columns, ["" for _ in columns])
    writer.begin()
    for r in rows:
        writer.row({c: r[c] for c in columns})
    writer.end()
    if args.plot is not None:
        from rodvolt_tools import diagram

        at = ("at the exact apex" if args.quantity != "resolution" and args.resolution is None
              else f"{args.model} model")
        title = (f"m/z {args.mz:g}, {at}; r0 {args.r0_mm:g} mm, {args.freq_mhz:g} MHz, "
                 f"{args.ion_energy_ev:g} eV, beam {beam:g} mm, {args.ions} ions a point")
        diagram.draw_sweep(args.quantity, rows, peaks, title, args.plot)


def run_diagram(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    require_positive("--resolution", args.resolution)
    from rodvolt_tools import diagram  # matplotlib only when it is needed

    try:
        diagram.draw(args.r0_mm, args.freq_mhz, args.mz, args.resolution, args.output,
                     model=args.model, overlay=args.overlay)
    except RuntimeError as error:
        if "matplotlib" in str(error):
            raise CommandError(str(error)) from None
        raise no_operating_point(args.model, args.resolution) from None
    write_record(out, args.format, {"output": str(args.output)}, {"output": "written"})


# ------------------------------------------------------------ parser

class Parser(argparse.ArgumentParser):
    """Usage errors in one line: the message, and where to find the usage."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="rodvolt",
        description="RF and DC operating points of a quadrupole mass filter. By default RF is "
        "the per-rod peak-to-peak voltage and DC the pole-to-pole voltage (see "
        "--rf-convention and --dc-convention).",
        epilog="Exit status: 0 success; 1 no result for the request, or output that cannot be "
        "written; 2 a bad option value; 130 interrupted; 141 the output's reader went away.",
    )
    parser.add_argument("--version", action="version", version=f"rodvolt {rodvolt.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)

    def command(name: str, help_text: str,
                run: Callable[[argparse.Namespace, TextIO], None]) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.set_defaults(run=run)
        sub.add_argument("--r0-mm", type=float, required=True, metavar="R0",
                         help="field radius, axis to rod surface [mm]")
        sub.add_argument("--freq-mhz", type=float, required=True, metavar="F",
                         help="RF drive frequency [MHz]")
        sub.add_argument("--model", choices=MODELS, default="series",
                         help="stability region: the rodvolt module's series (default) or the "
                              "exact Mathieu boundaries")
        sub.add_argument("--format", choices=FORMATS, default="table", help="output format")
        sub.add_argument("--json", dest="format", action="store_const", const="json",
                         help="the same as --format json")
        sub.add_argument("--rf-convention", choices=tuple(RF_CONVENTIONS), default="rod-pp",
                         help="RF voltages in and out: per rod peak-to-peak (default), per rod "
                              "zero-to-peak, or pole to pole peak-to-peak")
        sub.add_argument("--dc-convention", choices=tuple(DC_CONVENTIONS), default="pole",
                         help="DC voltages in and out: pole to pole (default) or per rod")
        return sub

    def feasibility(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--rod-length-mm", type=float, metavar="L",
                         help="with --ion-energy-ev: also print the RF cycles an ion spends "
                              "between rods of this length [mm], and the resolution they reach")
        sub.add_argument("--ion-energy-ev", type=float, metavar="E",
                         help="axial ion energy [eV], with --rod-length-mm")

    sub = command("voltages", "RF and DC voltages for a target m/z and resolving power, with "
                  "the window they give", run_voltages)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    feasibility(sub)

    sub = command("mass", "m/z and resolving power transmitted at RF and DC voltages, with the "
                  "window; --dc-v 0 gives RF-only operation's low-mass cut-off", run_mass)
    sub.add_argument("--rf-v", type=float, required=True, metavar="V", help="RF voltage [V]")
    sub.add_argument("--dc-v", type=float, required=True, metavar="U", help="DC voltage [V]")

    sub = command("scan", "a voltage table over an m/z range, streamed row by row", run_scan)
    sub.add_argument("--mz-start", required=True, metavar="A", help="first m/z")
    sub.add_argument("--mz-stop", required=True, metavar="B",
                     help="last m/z (included when it lies on the grid)")
    sub.add_argument("--mz-step", required=True, metavar="S", help="m/z step")
    mode = sub.add_mutually_exclusive_group(required=True)
    mode.add_argument("--resolution", type=float, metavar="R", help="constant resolving power")
    mode.add_argument("--peak-width", type=float, metavar="W",
                      help="constant peak width in m/z: R = m/z / W on each row")
    sub.add_argument("--max-rows", type=int, default=10**6, metavar="N",
                     help="refuse scans of more rows (default 1000000)")
    feasibility(sub)

    sub = command("peak", "simulate the peak that rods of finite length give: transmission "
                  "against m/z at fixed voltages", run_peak)
    sub.add_argument("--rod-length-mm", type=float, required=True, metavar="L",
                     help="rod length [mm]")
    sub.add_argument("--ion-energy-ev", type=float, required=True, metavar="E",
                     help="axial ion energy [eV]")
    sub.add_argument("--beam-radius-mm", type=float, metavar="B",
                     help="radius of the entrance beam disc [mm] (default 0.1 r0)")
    sub.add_argument("--transverse-energy-ev", type=float, default=0.0, metavar="ET",
                     help="transverse ion energy, in a random direction [eV] (default 0)")
    sub.add_argument("--mz", type=float, help="target m/z [amu/Z], with --resolution")
    sub.add_argument("--resolution", type=float, metavar="R",
                     help="resolving power of the voltages (--model chooses the model)")
    sub.add_argument("--rf-v", type=float, metavar="V", help="RF voltage [V], with --dc-v")
    sub.add_argument("--dc-v", type=float, metavar="U", help="DC voltage [V], with --rf-v")
    sub.add_argument("--ions", type=int, default=2000, metavar="N",
                     help="ions at each m/z point (default 2000)")
    sub.add_argument("--points", type=int, default=201, metavar="P",
                     help="m/z points of the profile (default 201)")
    sub.add_argument("--mz-span", type=float, metavar="W",
                     help="full width of the profile in m/z (default: the window and the "
                          "finite-cycle broadening, with room)")
    sub.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    sub.add_argument("--plot", metavar="FILE",
                     help="also draw the peak into a .png, .svg or .pdf file")

    sub = command("compare", "both models' voltages for a target m/z, and the resolution each "
                  "really gives on the exact boundaries", run_compare)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, nargs="+", metavar="R",
                     help="one or more resolving powers")

    sub = command("sweep", "peaks over rod lengths, RF cycles or requested resolutions: what "
                  "finite rods cost in resolution and transmission", run_sweep)
    sub.add_argument("quantity", choices=tuple(SWEEP_COLUMNS),
                     help="what to vary: rod-length [mm], cycles (RF cycles at the target, "
                          "by rod length) or resolution (requested R)")
    sub.add_argument("values", type=float, nargs="+", metavar="VALUE", help="the values")
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, metavar="R",
                     help="requested resolution when it is not swept (default: the exact apex)")
    sub.add_argument("--rod-length-mm", type=float, metavar="L",
                     help="rod length when it is not swept [mm]")
    sub.add_argument("--ion-energy-ev", type=float, required=True, metavar="E",
                     help="axial ion energy [eV]")
    sub.add_argument("--beam-radius-mm", type=float, metavar="B",
                     help="radius of the entrance beam disc [mm] (default 0.1 r0)")
    sub.add_argument("--ions", type=int, default=2000, metavar="N", help="ions a point")
    sub.add_argument("--points", type=int, default=201, metavar="P", help="m/z points a peak")
    sub.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    sub.add_argument("--plot", metavar="FILE", help="also plot into a .png, .svg or .pdf file")

    sub = command("diagram", "draw the stability region and the operating point", run_diagram)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R",
                     help="resolving power (m/q) / delta(m/q)")
    sub.add_argument("--output", required=True, metavar="FILE", help="a .png, .svg or .pdf file")
    sub.add_argument("--overlay", action="store_true",
                     help="also draw the other model's edge, to show where they differ")
    return parser


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    require_positive("--r0-mm", args.r0_mm)
    require_positive("--freq-mhz", args.freq_mhz)
    warn_about_units(args, err)
    args.conventions = Conventions(args.rf_convention, args.dc_convention)
    args.err = err
    try:
        args.run(args, out)
    except ValueError as error:
        # The module's argument and range checks, in the command's words.
        raise UsageError(in_options(str(error))) from None
    except RuntimeError as error:
        raise CommandError(str(error)) from None


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    """Run the command; return its exit status."""
    err = err or sys.stderr or io.StringIO()
    parser = build_parser()
    args = parser.parse_args(argv)  # a usage error exits 2 from here
    prog = f"rodvolt {args.command}"
    out = out or sys.stdout
    if out is None:  # started with standard output closed
        err.write(f"{prog}: error: cannot write the output: standard output is closed\n")
        return 1
    try:
        run(args, out, err)
        out.flush()
    except UsageError as error:
        err.write(f"{prog}: error: {error}\n")
        return 2
    except CommandError as error:
        err.write(f"{prog}: error: {error}\n")
        return 1
    except KeyboardInterrupt:
        err.write("\n")
        return 130
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, and keep the
        # interpreter from complaining when it flushes stdout at exit.
        quiet_stdout()
        return 141
    except OSError as error:
        err.write(f"{prog}: error: cannot write the output: {error.strerror or error}\n")
        quiet_stdout()
        return 1
    except Exception as error:  # a fault of ours: still one line, never a traceback
        err.write(f"{prog}: internal error: {type(error).__name__}: {error}\n")
        return 1
    return 0


def quiet_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        pass


def entry_point() -> None:
    try:
        status = main()
    except KeyboardInterrupt:  # during start-up or argument parsing
        status = 130
    sys.exit(status)
