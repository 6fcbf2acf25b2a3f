"""The simulation commands: peak and sweep."""

from __future__ import annotations

import argparse
import csv
import json
import math
from typing import Any, TextIO

from rodvolt_tools import transmission as sim
from rodvolt_tools.cli.checks import Row, UsageError, require_positive
from rodvolt_tools.cli.output import Progress, Writer, write_record
from rodvolt_tools.conventions import Conventions


def simulation_options(args: argparse.Namespace) -> float:
    """Check the options of peak and sweep that only the command has, before
    any work (the plot's path too, so that a long run does not end in a bad
    file name), and return the beam radius, 0.1 r0 by default. The
    simulation's own arguments are checked by the library, in C++, as it
    starts, and its messages name these options."""
    beam = 0.1 * args.r0_mm if args.beam_radius_mm is None else args.beam_radius_mm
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
        result = sim.peak(args.r0_mm, args.freq_mhz, float(length or 0.0), args.ion_energy_ev,
                          beam_radius_mm=beam, ions=args.ions, points=args.points,
                          seed=args.seed, **point)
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


