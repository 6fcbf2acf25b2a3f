"""The simulation commands: peak and sweep."""

from __future__ import annotations

import argparse
import csv
import json
import math
import warnings
from typing import Any, TextIO

import rodvolt_tools
from rodvolt_tools import field
from rodvolt_tools import transmission as sim
from rodvolt_tools.cli.checks import Row, UsageError, in_options, require_positive, voltage_in
from rodvolt_tools.cli.drives import drive_of, drive_refused
from rodvolt_tools.cli.rods import strength, warn_beyond_model
from rodvolt_tools.cli.output import (
    Progress,
    Writer,
    caption,
    comment_lines,
    provenance,
    write_record,
)
from rodvolt_tools.conventions import Conventions
from rodvolt_tools.errors import ArgumentValueError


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


def real_filter(args: argparse.Namespace, **swept: Any) -> dict[str, Any]:
    """The real filter and source of the command's options, as peak()'s
    arguments; `swept` replaces rod_radius_ratio, prefilter_length_mm or
    transverse_temperature_ev."""
    ratio = swept.get("rod_radius_ratio", args.rod_radius_ratio)
    if ratio is None and args.housing_radius_ratio is not None:
        raise UsageError("--housing-radius-ratio needs --rod-radius-ratio")
    rods = (None if ratio is None
            else field.multipoles(ratio, housing_radius_ratio=args.housing_radius_ratio))
    return {
        "multipoles": rods, "fringe": fringe_of(args),
        "prefilter_length_mm": swept.get("prefilter_length_mm", args.prefilter_length_mm),
        "beam_profile": args.beam_profile,
        "beam_offset_x_mm": args.beam_offset_mm[0], "beam_offset_y_mm": args.beam_offset_mm[1],
        "divergence_deg": args.divergence_deg,
        "transverse_temperature_ev": swept.get("transverse_temperature_ev",
                                               args.transverse_temperature_ev),
        "energy_spread_ev": args.energy_spread_ev,
    }


def fringe_of(args: argparse.Namespace) -> sim.Fringe | None:
    """The fringe of the resolved options (cli.overlay): on with --fringe or
    --exit-fringe, which its shape typed implies."""
    if not (args.fringe or args.exit_fringe):
        return None
    return sim.Fringe(alpha=sim.FRINGE_ALPHA if args.fringe_alpha is None else args.fringe_alpha,
                      beta=sim.FRINGE_BETA if args.fringe_beta is None else args.fringe_beta,
                      exit=bool(args.exit_fringe))


def is_ideal(real: dict[str, Any]) -> bool:
    """Whether the filter is the ideal one (the source aside)."""
    return (real["multipoles"] is None and real["fringe"] is None
            and real["prefilter_length_mm"] == 0.0)


def ideal_of(real: dict[str, Any]) -> dict[str, Any]:
    """The same source through the ideal filter: the plots' comparison."""
    return {**real, "multipoles": None, "fringe": None, "prefilter_length_mm": 0.0}


def run_simulation(args: argparse.Namespace, length: float, point: dict[str, Any],
                   what: str = "points", real: dict[str, Any] | None = None) -> sim.Peak:
    """One peak with the command's options, its work estimated and bounded
    first, its progress shown, and what the library noted said as warnings."""
    progress = Progress(args.err, args.points, what, out=args.out)
    if real is None:
        real = real_filter(args)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = sim.peak(args.r0_mm, args.freq_mhz, length, args.ion_energy_ev,
                              beam_radius_mm=args.beam_radius_mm,
                              transverse_energy_ev=args.transverse_energy_ev,
                              ions=args.ions, points=args.points, span=args.mz_span,
                              seed=args.seed, sampling=args.sampling,
                              max_ion_cycles=args.max_ion_cycles,
                              progress=lambda done, total: progress.update(done), **point,
                              **real)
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
    # Any drive but zone 1 of the sine: the exact model's operating point in
    # that zone (--model then says nothing), flown by the ideal filter alone.
    drive = drive_of(args)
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
        if drive is None:
            warn_beyond_model(args, rodvolt_tools.voltages(
                args.r0_mm, args.mz, args.resolution, args.freq_mhz, model=args.model,
                quadrupole_strength=strength(args)))
    else:
        if args.rf_v is None or args.dc_v is None:
            raise UsageError("--rf-v and --dc-v go together")
        require_positive("--rf-v", args.rf_v)
        # Another drive's zone may lie below a = 0 (a rectangular wave with
        # more of its period at -1 than at +1): its DC is negative.
        if drive is not None:
            if not math.isfinite(args.dc_v):
                raise UsageError("--dc-v must be finite")
        elif not (math.isfinite(args.dc_v) and args.dc_v >= 0.0):
            raise UsageError("--dc-v must be finite and not negative")
        point = {"rf_voltage_v": voltage_in("--rf-v", args.rf_v, conv.rf, conv.rf_in(args.rf_v)),
                 "dc_voltage_v": voltage_in("--dc-v", args.dc_v, conv.dc, conv.dc_in(args.dc_v))}
    if drive is not None:
        point.update(zone=drive[0], waveform=str(drive[1]))
    real = real_filter(args)
    try:
        result = run_simulation(args, args.rod_length_mm, point, real=real)
    except ArgumentValueError as error:
        raise drive_refused(args, error) or error from None
    span = float(result.provenance["span"] or 0.0)
    widest = span >= sim.WIDEST_SPAN * result.target_m_over_q_amu_per_z * (1.0 - 1e-12)
    for name, value in (("half", result.resolution_fwhm), ("10 %", result.resolution_10pct)):
        if value is None and result.peak_transmission > 0.0:
            if widest:
                # No wider span is taken: the flight is what is too short.
                args.err.write(
                    f"rodvolt: warning: the profile does not fall below {name} height even "
                    f"over the widest span, {sim.WIDEST_SPAN} times the target: the ions spend "
                    f"n = {result.rf_cycles:.3g} RF cycles between the rods, too few for the "
                    "peak to fall that far; longer rods, slower ions or a higher frequency give "
                    "more\n")
            else:
                args.err.write(f"rodvolt: warning: the profile does not fall below {name} "
                               "height within the span; widen --mz-span\n")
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
                        beam_radius_mm=result.provenance["beam_radius_mm"],
                        **({} if real["multipoles"] is None else {
                            "quadrupole_strength_a2": real["multipoles"].quadrupole_strength}))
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

        # A real filter's peak beside the ideal filter's, at the same
        # request (or voltages) and with the same ions.
        reference = None
        if not is_ideal(real):
            reference = run_simulation(args, args.rod_length_mm, point, "points, ideal filter",
                                       real=ideal_of(real))
        diagram.draw_peak(result, args.r0_mm, args.freq_mhz, args.rod_length_mm,
                          args.ion_energy_ev, args.plot, caption=caption(record),
                          reference=reference, label=filter_label(real))


_READ_OFF = ["peak_transmission", "resolution_fwhm", "resolution_fwhm_error", "resolution_10pct",
             "resolution_10pct_error"]
SWEEP_COLUMNS = {
    "rod-length": ["rod_length_mm", "rf_cycles", *_READ_OFF],
    "cycles": ["rf_cycles", "rod_length_mm", *_READ_OFF, "h_10pct"],
    "resolution": ["resolution", "rf_cycles", *_READ_OFF],
    "rod-ratio": ["rod_radius_ratio", "rf_cycles", *_READ_OFF],
    "prefilter-length": ["prefilter_length_mm", "rf_cycles", *_READ_OFF],
    "temperature": ["transverse_temperature_ev", "rf_cycles", *_READ_OFF],
}
# What each sweep varies, as peak()'s argument, for those that change the
# filter or the source rather than the rods' length or the voltages.
SWEPT_ARGUMENT = {"rod-ratio": "rod_radius_ratio", "prefilter-length": "prefilter_length_mm",
                  "temperature": "transverse_temperature_ev"}
# The same quantity's option, which a sweep of it must not be given.
SWEPT_OPTION = {"rod-ratio": "--rod-radius-ratio", "prefilter-length": "--prefilter-length-mm",
                "temperature": "--transverse-temperature-ev"}
IDEAL_COLUMNS = ["ideal_peak_transmission", "ideal_resolution_10pct",
                 "ideal_resolution_10pct_error"]
SWEEP_UNITS = {
    "rod_radius_ratio": "rod radius / r0", "prefilter_length_mm": "mm",
    "transverse_temperature_ev": "kT [eV]",
    "ideal_peak_transmission": "the ideal filter's, same ions",
    "ideal_resolution_10pct": "the ideal filter's R at 10 %",
    "ideal_resolution_10pct_error": "standard error",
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
        if args.quantity in ("prefilter-length", "temperature"):
            # No prefilter and a cold beam are points of these sweeps.
            if not (math.isfinite(value) and value >= 0.0):
                raise UsageError("the swept values must be finite and not negative")
        else:
            require_positive("the swept values", value)
    if args.mz_span is not None:
        require_positive("--mz-span", args.mz_span)
    if args.quantity != "resolution" and args.resolution is not None:
        require_positive("--resolution", args.resolution)
    typed: set[str] = getattr(args, "typed", set())
    if args.quantity in ("rod-length", "cycles"):
        if "rod_length_mm" in typed:
            raise UsageError(f"--rod-length-mm: the rod length is what a {args.quantity} sweep "
                             "varies; leave it out")
        args.rod_length_mm = None  # a profile's: the sweep replaces it
        args.swept = {"rod_length_mm"}
    elif args.rod_length_mm is None:
        raise UsageError(f"a {args.quantity} sweep needs --rod-length-mm")
    if args.quantity in SWEPT_OPTION:
        option = SWEPT_OPTION[args.quantity]
        dest = SWEPT_ARGUMENT[args.quantity]
        if dest in typed:
            raise UsageError(f"{option}: it is what a {args.quantity} sweep varies; leave it out")
        # The rows carry the swept values: a profile's is not the run's.
        args.swept = {dest}
        if args.quantity == "temperature":
            # The swept temperature is the source's transverse motion: it
            # replaces a profile's other one.
            for other in ("transverse_energy_ev", "divergence_deg"):
                if other not in typed:
                    setattr(args, other, 0.0)
                    args.swept.add(other)
    if args.rod_length_mm is not None:
        require_positive("--rod-length-mm", args.rod_length_mm)
    simulation_options(args)
    per_mm = sim.rf_cycles(args.mz, args.freq_mhz, 1.0, args.ion_energy_ev)  # n for 1 mm
    rows: list[dict[str, float | None]] = []
    peaks: list[sim.Peak] = []
    compare = None
    for value in values:
        swept = ({SWEPT_ARGUMENT[args.quantity]: value} if args.quantity in SWEPT_ARGUMENT
                 else {})
        real = real_filter(args, **swept)
        resolution = value if args.quantity == "resolution" else args.resolution
        length = {"rod-length": value, "cycles": value / per_mm}.get(args.quantity,
                                                                     args.rod_length_mm)
        if resolution is None:
            rf, dc = sim.apex_voltages(args.r0_mm, args.freq_mhz, args.mz)
            point: dict[str, Any] = {"rf_voltage_v": rf, "dc_voltage_v": dc}
        else:
            point = {"m_over_q_amu_per_z": args.mz, "resolution": resolution, "model": args.model}
        result = run_simulation(args, float(length or 0.0), point,
                                f"points, peak {len(peaks) + 1} of {len(values)}", real=real)
        # A real filter's rows also carry the ideal filter's, same ions.
        ideal = None
        if compare is not False and not is_ideal(real):
            compare = True
            ideal = run_simulation(args, float(length or 0.0), point,
                                   f"points, ideal filter {len(peaks) + 1} of {len(values)}",
                                   real=ideal_of(real))
        elif compare is None:
            compare = False
        row: dict[str, float | None] = {
            "rod_length_mm": length, "rf_cycles": result.rf_cycles, "resolution": resolution,
            "peak_transmission": result.peak_transmission,
            "resolution_fwhm": result.resolution_fwhm,
            "resolution_fwhm_error": result.resolution_fwhm_error,
            "resolution_10pct": result.resolution_10pct,
            "resolution_10pct_error": result.resolution_10pct_error,
            "h_10pct": (result.rf_cycles**2 / result.resolution_10pct
                        if result.resolution_10pct else None),
            "rod_radius_ratio": real["multipoles"].rod_radius_ratio if real["multipoles"] else None,
            "prefilter_length_mm": real["prefilter_length_mm"],
            "transverse_temperature_ev": real["transverse_temperature_ev"],
            "ideal_peak_transmission": ideal.peak_transmission if ideal else None,
            "ideal_resolution_10pct": ideal.resolution_10pct if ideal else None,
            "ideal_resolution_10pct_error": ideal.resolution_10pct_error if ideal else None}
        rows.append(row)
        peaks.append(result)
    columns = SWEEP_COLUMNS[args.quantity] + (IDEAL_COLUMNS if compare else [])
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
        label = filter_label(real_filter(args))
        if args.quantity == "rod-ratio":
            label = label.replace("hyperbolic rods", "round rods, r/r0 swept")
        title = (f"m/z {args.mz:g}, {at}; r0 {args.r0_mm:g} mm, {args.freq_mhz:g} MHz, "
                 f"{args.ion_energy_ev:g} eV, beam {beam:g} mm, {args.ions} ions a point\n"
                 f"{label}")
        diagram.draw_sweep(args.quantity, rows, peaks, title, args.plot, caption=caption(record))


def filter_label(real: dict[str, Any]) -> str:
    """The filter in a few words, for plots."""
    rods = real["multipoles"]
    parts = ["hyperbolic rods" if rods is None else f"round rods r/r0 {rods.rod_radius_ratio:g}"]
    fringe = real["fringe"]
    if fringe is not None:
        parts.append(f"fringe alpha {fringe.alpha:g} beta {fringe.beta:g}"
                     + (" at both ends" if fringe.exit else ""))
    if real["prefilter_length_mm"]:
        parts.append(f"prefilter {real['prefilter_length_mm']:g} mm")
    return ", ".join(parts)
