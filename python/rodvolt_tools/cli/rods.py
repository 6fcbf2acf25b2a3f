"""Round-rod sets in the command: the field subcommand, and the A_2 mass
shift that voltages, mass, scan and compare apply for --rod-radius-ratio."""

from __future__ import annotations

import argparse
from typing import TextIO

import rodvolt_tools
from rodvolt_tools import field
from rodvolt_tools.cli.checks import Row, UsageError
from rodvolt_tools.cli.output import Writer, caption, provenance


def rod_set(args: argparse.Namespace) -> field.Multipoles | None:
    """The rod set of --rod-radius-ratio and --housing-radius-ratio, or None
    for hyperbolic rods."""
    ratio = getattr(args, "rod_radius_ratio", None)
    housing = getattr(args, "housing_radius_ratio", None)
    if ratio is None:
        if housing is not None:
            raise UsageError("--housing-radius-ratio needs --rod-radius-ratio")
        return None
    return field.multipoles(ratio, housing_radius_ratio=housing, order=2)


def strength(args: argparse.Namespace) -> float:
    """A_2 of the command's rod set; 1 for hyperbolic rods."""
    rods = getattr(args, "rods", None)
    return 1.0 if rods is None else rods.quadrupole_strength


def strength_columns(args: argparse.Namespace) -> tuple[Row, dict[str, str]]:
    """What a result for round rods adds: A_2 and the mass shift it makes."""
    rods = getattr(args, "rods", None)
    if rods is None:
        return {}, {}
    return ({"quadrupole_strength_a2": rods.quadrupole_strength,
             "mass_shift": rods.mass_shift},
            {"quadrupole_strength_a2": f"A_2 of rods with r/r0 = {rods.rod_radius_ratio!r}"
                                       " (voltages divided by it)",
             "mass_shift": "relative m/z shift at fixed voltages, A_2 - 1"})


def run_field(args: argparse.Namespace, out: TextIO) -> None:
    """A_n, B_n and A_n / A_2 of a rod set."""
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.check_image_path(args.plot, "the plot")
    offsets = None if args.rod_offsets is None else [args.rod_offsets[i:i + 2]
                                                      for i in range(0, 8, 2)]
    m = field.multipoles(args.rod_radius_ratio, housing_radius_ratio=args.housing_radius_ratio,
                         rod_radius_ratios=args.rod_radius_ratios, rod_offsets=offsets,
                         order=args.order)
    record = provenance(args, expansion=m.expansion, error_bound=m.error_bound)
    writer = Writer(out, args.format, ["n", "a_n", "b_n", "a_n_over_a_2"],
                    ["order", "cos n theta", "sin n theta", "relative to A_2"], record)
    writer.begin()
    try:
        relative = m.relative()
        for n in range(m.order + 1):
            writer.row({"n": n, "a_n": float(m.a[n]), "b_n": float(m.b[n]),
                        "a_n_over_a_2": float(relative[n])})
    finally:
        writer.end()
    if args.plot is not None:
        from rodvolt_tools import diagram

        diagram.draw_field(m, args.plot, caption=caption(record))


def warn_beyond_model(args: argparse.Namespace, point: rodvolt_tools.OperatingPoint) -> None:
    """A window R above the model's highest gets the highest's voltages: the
    command says so, as they are not what was asked."""
    if args.resolution > point.resolution * (1.0 + 1e-6):
        args.err.write(f"rodvolt: warning: R = {args.resolution!r} is above the highest the "
                       f"{args.model} model reaches; these voltages give its highest, "
                       f"R = {point.resolution!r}\n")
