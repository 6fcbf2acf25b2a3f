"""rodvolt calibrate: measured scans of calibrants in, the instrument's
fitted map from set to true voltages out, and a calibrated profile."""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
from typing import Any, TextIO

from rodvolt_tools import calibrate as cb
from rodvolt_tools import profile as pf
from rodvolt_tools.cli.checks import CommandError, UsageError
from rodvolt_tools.cli.output import Progress, comment_lines, provenance
from rodvolt_tools.errors import ArgumentValueError


def add_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--scan", nargs="+", required=True, metavar="FILE",
                     help="scan CSV files: a header with rf_voltage_v, dc_voltage_v and "
                          "intensity (set values, in the profile's conventions), one row a step")
    which = sub.add_mutually_exclusive_group(required=True)
    which.add_argument("--calibrant-mz", nargs="+", type=float, metavar="M",
                       help="the calibrants' m/z [amu/Z]")
    which.add_argument("--calibrant", choices=tuple(cb.CALIBRANT_SETS),
                       help="a named set: pftba (69, 131, 219, 414, 502) or air (18, 28, 32, "
                            "40, 44), monoisotopic ion masses")
    sub.add_argument("--fit-shape", action="store_true",
                     help="also fit whole peaks against simulated ones: the ion energy, the "
                          "beam radius (or transverse temperature), round rods' radius ratio "
                          "and the DC offset")
    sub.add_argument("--output", metavar="CALIBRATED.toml",
                     help="write the profile with a [calibration] table")
    sub.add_argument("--plot", metavar="FILE",
                     help="plot each calibrant's peak and the residuals (.png, .svg or .pdf)")
    sub.add_argument("--window-mz", type=float, metavar="W",
                     help="search each calibrant's peak within W of its m/z (default 1 %% of "
                          "it, at least 0.5)")
    sub.add_argument("--ions", type=int, default=4000, metavar="N",
                     help="ions a step of the shape fit's simulated peaks (default 4000, at "
                          "least 100; below 4000 a warning)")
    sub.add_argument("--seed", type=int, default=0, help="random seed (default 0)")


def _check(args: argparse.Namespace) -> None:
    if args.filter is None:
        raise UsageError("--filter is required: the profile of the instrument calibrated")
    if args.calibrant_mz is not None:
        for value in args.calibrant_mz:
            if not (math.isfinite(value) and value > 0.0):
                raise UsageError(f"--calibrant-mz: {value!r} must be finite and positive")
    if args.window_mz is not None and not (math.isfinite(args.window_mz) and args.window_mz > 0):
        raise UsageError("--window-mz must be finite and positive")
    if args.ions < 1:
        raise UsageError("--ions must be at least 1")
    if args.ions >= 2**63:
        raise UsageError("--ions must be less than 2**63")
    if args.fit_shape and args.ions < cb.MIN_SHAPE_IONS:
        raise UsageError(f"--ions must be at least {cb.MIN_SHAPE_IONS} with --fit-shape")
    if args.seed < 0 or args.seed >= 2**64:
        raise UsageError("--seed must be from 0 to 2**64 - 1")
    _check_outputs(args)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse, before the fit, outputs that would be written over an input
    (a measured scan is not to be had again) or over each other, a folder
    that does not exist or is the output itself, and a plot the figure
    cannot be saved as: else a minute's fit ends in an error, or half its
    outputs written."""
    written = [(option, path) for option, path in (("--output", args.output),
                                                   ("--plot", args.plot)) if path is not None]
    inputs = [("--filter", args.filter)] + [("--scan", scan) for scan in args.scan]
    for option, path in written:
        for source, given in inputs:
            if _same_file(path, given):
                raise UsageError(f"{option} {path} is the {source} file {given}: it would be "
                                 "written over")
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise UsageError(f"{option} {path}: no folder {folder}")
        if os.path.isdir(path):
            raise UsageError(f"{option} {path} is a folder: give a file's name")
    if len(written) == 2 and _same_file(args.output, args.plot):
        raise UsageError(f"--output and --plot are the same file {args.output}")
    if args.plot is not None:
        from rodvolt_tools.diagram import check_image_path
        try:
            check_image_path(args.plot, "the plot")
        except ValueError as error:
            raise UsageError(f"--plot: {error}") from None


def record(result: cb.Calibration, args: argparse.Namespace) -> dict[str, Any]:
    """The run as one JSON record."""
    out: dict[str, Any] = {"peaks": [
        {"name": p.name, "m_over_q_amu_per_z": p.m_over_q_amu_per_z, "scan": p.scan,
         "rf_voltage_v_set": p.rf_set_v, "dc_voltage_v_set": p.dc_set_v,
         "centre_mz": p.centre_mz, "centre_mz_error": p.centre_mz_error,
         "fwhm_mz": p.fwhm_mz, "fwhm_mz_error": p.fwhm_mz_error, "resolution": p.resolution,
         "residual_mz": p.residual_mz, "residual_ppm": p.residual_ppm,
         "residual_ppm_before": p.residual_ppm_before} for p in result.peaks]}
    for name, (value, error) in result.parameters.items():
        out[name] = value
        out[name + "_error"] = error
    out["correlation"] = result.correlation
    out["rms_residual_ppm_before"] = result.rms_residual_ppm_before
    out["rms_residual_ppm"] = result.rms_residual_ppm
    out["mass_fit_chi2_per_dof"] = result.mass_fit_chi2_per_dof
    out["shape_chi2_per_dof"] = result.shape_chi2_per_dof
    out["shape_converged"] = result.shape_converged
    out["notes"] = list(result.notes)
    out["warnings"] = list(result.warnings)
    out["provenance"] = provenance(args, **result.provenance)
    return out


def _finite(value: Any) -> Any:
    """JSON has no NaN: None instead."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def run_calibrate(args: argparse.Namespace, out: TextIO) -> None:
    _check(args)
    try:
        import scipy  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        raise CommandError("calibrate needs SciPy: pip install 'rodvolt[calibrate]'") from None
    profile = pf.load(args.filter)
    calibrants = args.calibrant if args.calibrant is not None else args.calibrant_mz
    bar = Progress(args.err, cb.SHAPE_TRIALS, "simulated trials", out)
    try:
        result = cb.calibrate(profile, args.scan, calibrants, fit_shape=args.fit_shape,
                              window_mz=args.window_mz, ions=args.ions, seed=args.seed,
                              progress=lambda done, _: bar.update(min(done, bar.total)))
    except cb.ScanError as error:
        raise UsageError(str(error)) from None
    except ArgumentValueError as error:
        if error.arguments != ("ions",):
            raise
        raise UsageError("--" + str(error)) from None
    except cb.NoPeak as error:
        raise CommandError(str(error)) from None
    finally:
        bar.close()
    for warning in result.warnings:
        # Also on stderr: JSON and CSV readers may never show the notes.
        args.err.write(f"rodvolt: warning: {warning}\n")
    rec = _finite(record(result, args))
    if args.output is not None:
        try:
            cb.write_profile(args.filter, args.output, result)
        except OSError as error:
            raise CommandError(f"cannot write {args.output}: {error.strerror or error}") from None
    if args.plot is not None:
        from rodvolt_tools.calibrate_plots import plot_calibration
        plot_calibration(result, args.plot, rec["provenance"])
    if args.format == "json":
        json.dump(rec, out, indent=2)
        out.write("\n")
        return
    if args.format == "csv":
        for line in comment_lines(rec["provenance"]):
            out.write(line + "\n")
        names = [k for k in rec["peaks"][0]]
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(names)
        for peak in rec["peaks"]:
            writer.writerow([repr(v) if isinstance(v, float) else v for v in peak.values()])
        return
    out.write(f"{'calibrant':<10} {'m/z':>12} {'centre':>12} {'error':>9} {'FWHM':>8} "
              f"{'R':>7} {'before ppm':>11} {'after ppm':>10}\n")
    for p in result.peaks:
        out.write(f"{p.name:<10} {p.m_over_q_amu_per_z:12.6f} {p.centre_mz:12.6f} "
                  f"{p.centre_mz_error:9.2g} {p.fwhm_mz:8.4f} {p.resolution:7.1f} "
                  f"{p.residual_ppm_before:11.1f} {p.residual_ppm:10.2f}\n")
    out.write("\n")
    for name, (value, spread) in result.parameters.items():
        out.write(f"{name:<26} {value:.10g} ± {spread:.2g}\n")
    out.write(f"rms residual: {result.rms_residual_ppm_before:.1f} ppm before, "
              f"{result.rms_residual_ppm:.2f} ppm after\n")
    if result.shape_chi2_per_dof is not None:
        out.write(f"shape fit chi^2 per degree of freedom: {result.shape_chi2_per_dof:.3f}\n")
    for note in result.notes:
        out.write(f"note: {note}\n")
