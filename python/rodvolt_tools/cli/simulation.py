"""The simulation commands: peak and sweep."""

from __future__ import annotations

import argparse
import csv
import json
import math
import warnings
from typing import Any, TextIO

from rodvolt_tools import transmission as sim
from rodvolt_tools.cli.checks import Row, UsageError, in_options, require_positive, voltage_in
from rodvolt_tools.cli.output import (
    Progress,
    Writer,
    caption,
    comment_lines,
    provenance,
    write_record,
)
from rodvolt_tools.conventions import Conventions


def simulation_options(args: argparse.Namespace) -> None:
    """Check the options of peak and sweep that only the command has, before
    any work (the plot's path too, so that a long run does not end in a bad
    file name). The simulation's own arguments, and the beam's default, are
    the library's, checked in C++ as it starts; its messages name these
    options."""
    if args.ions < 1 or args.ions > 10**7:
        raise UsageError("--ions must be between 1 and 10000000")
    if args.points < 3 or args.points > 10**5:
        raise UsageError("--points must be between 3 and 100000")
    if not 0 <= args.seed < 2**64:
        raise UsageError("--seed must be in [0, 2**64)")
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.check_image_path(args.plot, "the plot")


def run_simulation(args: argparse.Namespace, length: float, point: dict[str, Any],
                   what: str = "points") -> sim.Peak:
    """One peak with the command's options, its work estimated and bounded
    first, its progress shown, and what the library noted said as warnings."""
    progress = Progress(args.err, args.points, what, out=args.out)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = sim.peak(args.r0_mm, args.freq_mhz, length, args.ion_energy_ev,
                              beam_radius_mm=args.beam_radius_mm,
                              transverse_energy_ev=args.transverse_energy_ev,
                              ions=args.ions, points=args.points, span=args.mz_span,
                              seed=args.seed, max_ion_cycles=args.max_ion_cycles,
                              progress=lambda done, total: progress.update(done), **point)
    finally:
        progress.close()
    for warning in caught:
        args.err.write(f"rodvolt: warning: {in_options(str(warning.message))}\n")
    return result


PEAK_UNITS = {
    "rf_cycles": "RF cycles between the rods, at the target",
    "peak_transmission": "fraction of ions",
    "resolution_fwhm": "simulated peak's R at half height",
    "resolution_fwhm_error": "its statistical standard error (jackknife over ion groups)",
    "resolution_10pct": "simulated peak's R at 10 % height",
    "resolution_10pct_error": "its statistical standard error",
    "ion_cycles": "the run's work: ions times the RF cycles of every point",
}


def run_peak(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--rod-length-mm", args.rod_length_mm)
    simulation_options(args)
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
        point = {"rf_voltage_v": voltage_in("--rf-v", args.rf_v, conv.rf, conv.rf_in(args.rf_v)),
                 "dc_voltage_v": voltage_in("--dc-v", args.dc_v, conv.dc, conv.dc_in(args.dc_v))}
    result = run_simulation(args, args.rod_length_mm, point)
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
        "resolution_fwhm_error": result.resolution_fwhm_error,
        "resolution_10pct": result.resolution_10pct,
        "resolution_10pct_error": result.resolution_10pct_error,
        "ion_cycles": result.ion_cycles,
    }
    record = provenance(args, target_m_over_q_amu_per_z=result.target_m_over_q_amu_per_z,
                        mz_span=result.provenance["span"],
                        beam_radius_mm=result.provenance["beam_radius_mm"])
    profile = [{"mz": float(m), "transmission": float(t)}
               for m, t in zip(result.m_over_q_amu_per_z, result.transmission)]
    if args.format == "json":
        out.write(json.dumps({**summary, "profile": profile, "provenance": record},
                             allow_nan=False) + "\n")
    else:
        # In CSV the summary rides with the provenance as # lines, so that
        # the file is still a plain profile to a CSV reader.
        shown = {**record, **summary} if args.format == "csv" else record
        out.write("".join(line + "\n" for line in comment_lines(shown)))
        if args.format == "csv":
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(["m_over_q_amu_per_z", "transmission"])
            writer.writerows([[repr(p["mz"]), repr(p["transmission"])] for p in profile])
        else:
            write_record(out, "table", summary, {
                conv.rf_name: conv.rf_unit, conv.dc_name: conv.dc_unit, **PEAK_UNITS})
            out.write("\n")
            table = Writer(out, "table", ["m_over_q_amu_per_z", "transmission"],
                           ["amu/Z", "fraction"])
            table.begin()
            for p in profile:
                table.row({"m_over_q_amu_per_z": p["mz"], "transmission": p["transmission"]})
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.draw_peak(result, args.r0_mm, args.freq_mhz, args.rod_length_mm,
                          args.ion_energy_ev, args.plot, caption=caption(record))


_READ_OFF = ["peak_transmission", "resolution_fwhm", "resolution_fwhm_error", "resolution_10pct",
             "resolution_10pct_error"]
SWEEP_COLUMNS = {
    "rod-length": ["rod_length_mm", "rf_cycles", *_READ_OFF],
    "cycles": ["rf_cycles", "rod_length_mm", *_READ_OFF, "h_10pct"],
    "resolution": ["resolution", "rf_cycles", *_READ_OFF],
}
SWEEP_UNITS = {
    "rod_length_mm": "mm", "rf_cycles": "RF cycles", "resolution": "requested window R",
    "peak_transmission": "fraction", "resolution_fwhm": "peak R at half height",
    "resolution_fwhm_error": "standard error", "resolution_10pct": "peak R at 10 % height",
    "resolution_10pct_error": "standard error", "h_10pct": "n^2 / R(10 %)",
}


def run_sweep(args: argparse.Namespace, out: TextIO) -> None:
    """Peaks over a range of rod lengths, RF cycles or requested resolutions."""
    require_positive("--mz", args.mz)
    values = list(args.values)
    for value in values:
        require_positive("the swept values", value)
    if args.mz_span is not None:
        require_positive("--mz-span", args.mz_span)
    if args.quantity != "resolution":
        if args.resolution is not None:
            require_positive("--resolution", args.resolution)
        if args.rod_length_mm is not None:
            raise UsageError(f"--rod-length-mm: the rod length is what a {args.quantity} sweep "
                             "varies; leave it out")
    elif args.rod_length_mm is None:
        raise UsageError("a resolution sweep needs --rod-length-mm")
    if args.rod_length_mm is not None:
        require_positive("--rod-length-mm", args.rod_length_mm)
    simulation_options(args)
    per_mm = sim.rf_cycles(args.mz, args.freq_mhz, 1.0, args.ion_energy_ev)  # n for 1 mm
    rows: list[dict[str, float | None]] = []
    peaks: list[sim.Peak] = []
    for value in values:
        resolution = value if args.quantity == "resolution" else args.resolution
        length = {"rod-length": value, "cycles": value / per_mm}.get(args.quantity,
                                                                     args.rod_length_mm)
        if resolution is None:
            rf, dc = sim.apex_voltages(args.r0_mm, args.freq_mhz, args.mz)
            point: dict[str, Any] = {"rf_voltage_v": rf, "dc_voltage_v": dc}
        else:
            point = {"m_over_q_amu_per_z": args.mz, "resolution": resolution, "model": args.model}
        result = run_simulation(args, float(length or 0.0), point,
                                f"points, peak {len(peaks) + 1} of {len(values)}")
        row: dict[str, float | None] = {
            "rod_length_mm": length, "rf_cycles": result.rf_cycles, "resolution": resolution,
            "peak_transmission": result.peak_transmission,
            "resolution_fwhm": result.resolution_fwhm,
            "resolution_fwhm_error": result.resolution_fwhm_error,
            "resolution_10pct": result.resolution_10pct,
            "resolution_10pct_error": result.resolution_10pct_error,
            "h_10pct": (result.rf_cycles**2 / result.resolution_10pct
                        if result.resolution_10pct else None)}
        rows.append(row)
        peaks.append(result)
    columns = SWEEP_COLUMNS[args.quantity]
    beam = peaks[0].provenance["beam_radius_mm"]
    record = provenance(args, beam_radius_mm=beam)
    writer = Writer(out, args.format, columns, [SWEEP_UNITS[c] for c in columns], record)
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
        diagram.draw_sweep(args.quantity, rows, peaks, title, args.plot, caption=caption(record))
