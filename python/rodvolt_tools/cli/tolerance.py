"""The tolerance command: yield of assembled filters under machining and
supply errors."""

from __future__ import annotations

import argparse
import csv
import json
from typing import Any, TextIO

from rodvolt_tools import tolerance as tol
from rodvolt_tools.design import PRECISION
from rodvolt_tools.cli.checks import UsageError, in_words, require_positive
from rodvolt_tools.cli.design import filter_of, run_size, target
from rodvolt_tools.cli.output import Progress, Writer, caption, cell, comment_lines, provenance


# The study file's parameters, as options.
STUDY_FILE = {"path": "--output", "resume": "--resume"}


def error_model(args: argparse.Namespace) -> tol.ErrorModel:
    try:
        return tol.ErrorModel(args.rod_position_sigma_um, args.rod_radius_sigma_um,
                              args.r0_sigma_um, args.frequency_sigma_ppm,
                              args.dc_rf_ratio_sigma_ppm)
    except ValueError as error:
        # The sigmas' parameters are the options' names.
        raise UsageError(in_words(error, args, {name: f"--{name.replace('_', '-')}"
                                                for name in getattr(error, "arguments", ())})
                         ) from None


def run_tolerance(args: argparse.Namespace, out: TextIO) -> None:
    require_positive("--mz", args.mz)
    if not 1 <= args.draws <= 10**6:
        raise UsageError("--draws must be between 1 and 1000000")
    if args.resume and args.output is None:
        raise UsageError("--resume needs --output, the file to continue")
    try:
        timeout = tol.check_timeout(args.dask_timeout)
    except ValueError as error:
        raise UsageError(in_words(error, args, {"timeout": "--dask-timeout"})) from None
    for option, value in (("--require-resolution-fwhm", args.require_resolution_fwhm),
                          ("--require-transmission", args.require_transmission)):
        if value is not None:
            require_positive(option, value)
    if args.dask is not None and not args.dask.strip():
        raise UsageError("--dask needs a scheduler's address, or 'local'")
    if args.dask not in (None, "local"):
        # Before the nominal design, which can take minutes.
        tol.check_scheduler(args.dask, timeout)
    errors, goal, filt = error_model(args), target(args), filter_of(args)
    size = run_size(args, filt)
    if filt.rod_radius_ratio is None and (errors.rod_position_sigma_um > 0.0
                                          or errors.rod_radius_sigma_um > 0.0):
        raise UsageError("--rod-position-sigma-um and --rod-radius-sigma-um need round rods "
                         "(--rod-radius-ratio)")
    study = tol.prepare(filt, args.mz, errors=errors, calibration=args.calibration,
                        ions=size["ions"], points=size["points"], seed=size["seed"],
                        require_resolution_fwhm=args.require_resolution_fwhm,
                        require_transmission=args.require_transmission,
                        max_ion_cycles=args.max_ion_cycles, **goal)
    store = None
    if args.output is not None:
        try:
            store = tol.StudyFile(args.output, study, args.resume)
        except ValueError as error:
            raise UsageError(in_words(error, args, STUDY_FILE)) from None
    results = list(store.done) if store is not None else []
    done = {r.draw for r in results}
    todo = [d for d in range(args.draws) if d not in done]
    progress = Progress(args.err, args.draws, "draws", out=out)
    progress.update(len(done))

    def finished(result: tol.DrawResult) -> None:
        results.append(result)
        if store is not None:
            store.add(result)
        progress.update(len(results))

    try:
        if args.dask is not None:
            tol.run_dask(study, todo, args.dask, timeout=timeout, on_draw=finished)
        else:
            tol.run(study, todo, on_draw=finished)
    finally:
        progress.close()
        if store is not None:
            store.close()
    results = sorted((r for r in results if r.draw < args.draws), key=lambda r: r.draw)
    summary = tol.summarise(study, results)
    record = provenance(args, study=study.key())
    report(out, args.format, study, results, summary, record)
    if args.plot is not None:
        from rodvolt_tools import design_plots

        design_plots.draw_tolerance(study, results, summary, args.plot, caption(record))


def summary_record(study: tol.Study, summary: tol.Summary) -> dict[str, Any]:
    return {"nominal_rf_voltage_v": study.rf_voltage_v,
            "nominal_dc_voltage_v": study.dc_voltage_v, "draws": summary.draws,
            "yield": summary.yield_fraction,
            "yield_interval_95": list(summary.yield_interval) if summary.yield_interval else None,
            "unresolved_draws": summary.unresolved,
            "distributions": summary.distributions, "sensitivity": summary.sensitivity,
            **({"sensitivity_left_out": summary.sensitivity_note}
               if summary.sensitivity_note is not None else {})}


def report(out: TextIO, fmt: str, study: tol.Study, results: list[tol.DrawResult],
           summary: tol.Summary, record: dict[str, Any]) -> None:
    rows = [r.record() for r in results]
    columns = list(rows[0]) if rows else ["draw"]
    if fmt == "json":
        out.write(json.dumps({"summary": summary_record(study, summary), "draws": rows,
                              "provenance": record}, allow_nan=False) + "\n")
        return
    out.write("".join(line + "\n" for line in comment_lines(
        {**record, **(summary_record(study, summary) if fmt == "csv" else {})})))
    if fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows([[cell(v) for v in row.values()] for row in rows])
        return
    out.write(f"nominal voltages: RF {study.rf_voltage_v!r} V, DC {study.dc_voltage_v!r} V "
              f"(designed for {study.target} {study.target_value:g}); calibration "
              f"{study.calibration}; {summary.draws} draws\n")
    if summary.yield_fraction is not None and summary.yield_interval is not None:
        low, high = summary.yield_interval
        out.write(f"yield: {summary.yield_fraction:.3f} (95 % interval {low:.3f} to "
                  f"{high:.3f}) meet the requirements\n")
    if summary.unresolved:
        out.write(f"unresolved: {summary.unresolved} of {summary.draws} draws read R at half "
                  f"height with a statistical error above {100 * PRECISION:g} % of the "
                  f"requirement; they are left out of the yield (more --ions resolve them)\n")
    out.write("\n")
    table = Writer(out, "table", ["output", "mean", "sd", "q05", "median", "q95"],
                   ["", "", "standard deviation", "5 % quantile", "", "95 % quantile"])
    table.begin()
    for name, d in summary.distributions.items():
        table.row({"output": name, **{k: d[k] for k in ("mean", "sd", "q05", "median", "q95")}})
    if summary.sensitivity:
        sources = list(next(iter(summary.sensitivity.values())))
        out.write("\nsensitivity: the standard deviation of each output that each source "
                  "explains\n")
        table = Writer(out, "table", ["output", *sources], ["", *["" for _ in sources]])
        table.begin()
        for name, by_source in summary.sensitivity.items():
            table.row({"output": name, **by_source})
    elif summary.sensitivity_note is not None:
        out.write(f"\nsensitivity: left out: {summary.sensitivity_note}\n")
