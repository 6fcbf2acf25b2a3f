"""The operating-point commands: voltages, mass, compare and diagram."""

from __future__ import annotations

import argparse
import math
from collections.abc import Iterator
from typing import TextIO

import rodvolt_tools
from rodvolt_tools import exact, stability
from rodvolt_tools import transmission as sim
from rodvolt_tools.cli.checks import (
    CommandError,
    Row,
    UsageError,
    require_finite,
    require_positive,
    voltage_in,
)
from rodvolt_tools.cli.drives import (
    drive_of,
    zone_compare,
    zone_diagram,
    zone_mass,
    zone_voltages,
)
from rodvolt_tools.cli.output import Writer, caption, point_record, provenance, write_record
from rodvolt_tools.cli.rods import strength, strength_columns, warn_beyond_model
from rodvolt_tools.conventions import Calibrated, Conventions
from rodvolt_tools import MODELS


class Feasibility:
    """What rods of a given length resolve for ions of a given energy: given
    --rod-length-mm and --ion-energy-ev, the RF cycles n an ion spends between
    the rods, the window R beyond which a simulated peak stops narrowing
    (about n^2 / 4), and the best 10 %-height R such a peak reaches there
    (about n^2 / 17); a warning, once, for a requested R above that reach."""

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
        window = sim.best_window_resolution(cycles)
        best = sim.reachable_resolution(cycles)
        # The peak a user sees is measured at a height, so a request is judged
        # by what the finite filter's peak reaches at 10 % height, not by the
        # window R (about four times higher) where the peak stops narrowing.
        if resolution > best and not self.warned:
            self.warned = True
            args.err.write(
                f"rodvolt: warning: R = {resolution!r} at m/z {mz!r} is beyond what "
                f"{args.rod_length_mm!r} mm rods resolve for {args.ion_energy_ev!r} eV ions: "
                f"with n = {cycles:.4g} RF cycles the ideal filter's peak reaches about "
                f"R = {best:.4g} at 10 % height (n^2/{cycles**2 / best:.3g}, a fit to "
                f"simulated peaks), at a window R of about n^2/4 = {window:.4g}; rodvolt "
                f"reach gives this filter's own, and rodvolt design the voltages that "
                f"reach a resolution\n")
        return {"rf_cycles": cycles, "best_window_resolution": window,
                "reachable_resolution_10pct": best}

    UNITS = {"rf_cycles": "RF cycles between the rods",
             "best_window_resolution": "window R beyond which a simulated peak stops narrowing, "
                                       "about n^2/4",
             "reachable_resolution_10pct": "best R at 10 % height of a simulated peak, about "
                                           "n^2/17"}


def run_voltages(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    require_positive("--resolution", args.resolution)
    drive = drive_of(args)
    if args.rf_v is not None and drive is None:
        raise UsageError("--rf-v finds the frequency of a drive in a --zone or --waveform")
    if (args.rf_v is None) == (args.freq_mhz is None):
        raise UsageError("give --freq-mhz, or --rf-v to find the frequency, not both"
                         if args.rf_v is not None else
                         "the following arguments are required: --freq-mhz")
    if drive is not None:
        zone_voltages(args, out, drive)
        return
    feasibility = Feasibility(args)
    point = rodvolt_tools.voltages(args.r0_mm, args.mz, args.resolution, args.freq_mhz,
                                   model=args.model, quadrupole_strength=strength(args))
    warn_beyond_model(args, point)
    record, units = point_record(point, args.conventions)
    record.update(feasibility.columns(args.mz, args.resolution))
    units.update(Feasibility.UNITS)
    shift, shift_units = strength_columns(args)
    record.update(shift)
    units.update(shift_units)
    write_record(out, args.format, record, units)


def run_mass(args: argparse.Namespace, out: TextIO) -> None:
    drive = drive_of(args)
    if drive is not None:
        zone_mass(args, out, drive)
        return
    require_positive("--rf-v", args.rf_v)
    if not (math.isfinite(args.dc_v) and args.dc_v >= 0.0):
        raise UsageError("--dc-v must be finite and not negative")
    conv: Conventions = args.conventions
    rf = voltage_in("--rf-v", args.rf_v, conv.rf, conv.rf_in(args.rf_v))
    dc = voltage_in("--dc-v", args.dc_v, conv.dc, conv.dc_in(args.dc_v))
    if isinstance(conv, Calibrated):
        # On a calibrated instrument the rods carry gain * set + offset: a
        # set value can leave them no RF, or a negative DC, which is not the
        # operation asked for.
        for name, option, typed, true in (("RF", "--rf-v", args.rf_v, rf),
                                          ("DC", "--dc-v", args.dc_v, dc)):
            if true < 0.0 or (true == 0.0 and name == "RF"):
                hint = f"; --dc-v {conv.dc_out(0.0)!r} sets none" if name == "DC" else ""
                raise UsageError(f"{args.filter}: {option} {typed!r} V leaves {true!r} V of {name} "
                                 f"on the rods through the [calibration]'s gain and "
                                 f"{name.lower()}_offset_v{hint}")
    # RF-only operation is no DC on the rods, which a calibrated instrument's
    # DC offset moves away from a set DC of 0.
    if dc == 0.0:
        cutoff = rodvolt_tools.rf_only_cutoff(args.r0_mm, rf, args.freq_mhz, model=args.model,
                                              quadrupole_strength=strength(args))
        record: Row = {"model": args.model, conv.rf_name: args.rf_v, conv.dc_name: args.dc_v,
                       "low_mass_cutoff_amu_per_z": cutoff}
        units = {conv.rf_name: conv.rf_unit, conv.dc_name: conv.dc_unit,
                 "low_mass_cutoff_amu_per_z": "amu/Z, where q reaches the right edge's zero"}
        if args.format == "json":
            record["transmits"] = "every m/z above the low-mass cut-off"
        write_record(out, args.format, record, units,
                     ["RF-only operation: every m/z above the low-mass cut-off is transmitted."])
        return
    point = rodvolt_tools.mass_resolution(args.r0_mm, rf, dc, args.freq_mhz, model=args.model,
                                          quadrupole_strength=strength(args))
    record, units = point_record(point, conv)
    shift, shift_units = strength_columns(args)
    record.update(shift)
    units.update(shift_units)
    write_record(out, args.format, record, units)


def compare_rows(args: argparse.Namespace) -> Iterator[Row]:
    """Both models' voltages for each R, and the R each pair really gives on
    the exact boundaries (None where the series voltages lie above the exact
    apex and so transmit nothing)."""
    conv: Conventions = args.conventions
    for resolution in args.resolution:
        row: Row = {"resolution": resolution}
        for model in MODELS:
            try:
                volts = rodvolt_tools.voltages(args.r0_mm, args.mz, resolution, args.freq_mhz,
                                               model=model, quadrupole_strength=strength(args))
            except RuntimeError as error:
                raise CommandError(f"at R = {resolution!r}: {error}") from None
            try:
                really: float | None = rodvolt_tools.mass_resolution(
                    args.r0_mm, volts.rf_voltage_v, volts.dc_voltage_v, args.freq_mhz,
                    model="exact", quadrupole_strength=strength(args)).resolution
            except RuntimeError:
                really = None
            row[f"{model}_{conv.rf_name}"] = conv.rf_out(volts.rf_voltage_v)
            row[f"{model}_{conv.dc_name}"] = conv.dc_out(volts.dc_voltage_v)
            row[f"{model}_exact_resolution" if model == "series" else "exact_resolution"] = really
        require_finite(row)
        yield row


def run_compare(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    for resolution in args.resolution:  # every value before the first line
        require_positive("--resolution", resolution)
    drive = drive_of(args, sets_model=False)
    if drive is not None and drive != (1, stability.Sine()):
        zone_compare(args, out, drive)
        return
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


def run_diagram(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    require_positive("--resolution", args.resolution)
    drive = drive_of(args)
    if drive is not None:
        zone_diagram(args, out, drive)
        return
    from rodvolt_tools import diagram  # matplotlib only when it is needed

    try:
        diagram.draw(args.r0_mm, args.freq_mhz, args.mz, args.resolution, args.output,
                     model=args.model, overlay=args.overlay,
                     caption=caption(provenance(args)))
    except RuntimeError as error:
        raise CommandError(str(error)) from None
    write_record(out, args.format, {"output": str(args.output)}, {"output": "written"})


