"""The ``rodvolt`` command: quadrupole operating points from the shell.

Everything here goes through ``rodvolt_tools`` and the model chosen with
``--model``: the ``rodvolt`` module's series model (the default) or the
exact region. The command adds option checks in its own words, voltage
conventions, streamed scans and output formats; a request's failure is the
library's reason with its parameter names turned into the options typed.

Exit statuses: 0 success; 1 a request without a result (no window, no
operating point, a result that is not finite) or output that cannot be
written; 2 a bad option value; 130 interrupted; 141 the reader of the output
went away (a closed pipe).

Modules: :mod:`.parser` (subcommands and options), :mod:`.output` (formats,
writers, progress), :mod:`.checks` (errors and option checks), and one
module for each family of subcommands: :mod:`.points`, :mod:`.scans`,
:mod:`.simulation`; :mod:`.drives` adds --zone and --waveform.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
from collections.abc import Sequence
from typing import TextIO

from rodvolt_tools.cli.checks import CommandError, UsageError, in_words, require_positive, warn_about_units
from rodvolt_tools.cli.drives import refuse_profile_drive
from rodvolt_tools.cli.output import Progress
from rodvolt_tools.cli.parser import build_parser
from rodvolt_tools.cli.overlay import resolve
from rodvolt_tools.cli.rods import rod_set
from rodvolt_tools.errors import ArgumentTypeError
from rodvolt_tools.profile import OptionValue, ProfileError, option_values
from rodvolt_tools.conventions import DC_CONVENTIONS, RF_CONVENTIONS, Calibrated, Conventions

__all__ = ["DC_CONVENTIONS", "RF_CONVENTIONS", "Progress", "build_parser", "entry_point", "main"]


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    if hasattr(args, "r0_mm"):
        require_positive("--r0-mm", args.r0_mm)
        if args.freq_mhz is not None:  # voltages --rf-v finds it
            require_positive("--freq-mhz", args.freq_mhz)
        warn_about_units(args, err)
    calibration = getattr(args, "supply_map", None)
    if calibration is not None and args.command != "calibrate":
        # A calibrated profile: every voltage shown or read is the value set
        # on the instrument, and the provenance says so.
        args.conventions = Calibrated(getattr(args, "rf_convention", "rod-pp"),
                                      getattr(args, "dc_convention", "pole"), *calibration)
        args.voltages_are = "set on the calibrated instrument (the profile's [calibration])"
    else:
        args.conventions = Conventions(getattr(args, "rf_convention", "rod-pp"),
                                       getattr(args, "dc_convention", "pole"))
    args.err, args.out = err, out
    try:
        resolve(args)
        args.rods = rod_set(args)
        args.run(args, out)
    except (ValueError, ArgumentTypeError) as error:
        # The library's argument and range checks, in the command's words.
        raise UsageError(in_words(error, args)) from None
    except RuntimeError as error:
        raise CommandError(str(error)) from None


def main(argv: Sequence[str] | None = None, out: TextIO | None = None,
         err: TextIO | None = None) -> int:
    """Run the command; return its exit status."""
    err = err or sys.stderr or io.StringIO()
    parser = build_parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        profile = use_profile(parser, argv)
    except ProfileError as error:
        if not wants_help(argv):
            err.write(f"rodvolt: error: {error}\n")
            return 2
        profile = {}  # the help, without the profile's values
    args, unknown = parser.parse_known_args(argv)  # a usage error exits 2 from here
    if unknown:
        # Said by the subcommand, whose options they are not.
        args.subcommands[args.command].error(f"unrecognized arguments: {' '.join(unknown)}")
    args.argv = argv
    typed = typed_options(argv, args.command)
    args.typed = typed
    args.from_file = {dest: v.key for dest, v in profile.items()
                      if dest not in typed and hasattr(args, dest)}
    prog = f"rodvolt {args.command}"
    out = out or sys.stdout
    if out is None:  # started with standard output closed
        err.write(f"{prog}: error: cannot write the output: standard output is closed\n")
        return 1
    try:
        refuse_profile_drive(args, {dest: v.value for dest, v in profile.items()
                                    if dest in ("zone", "waveform")})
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


def use_profile(parser: argparse.ArgumentParser, argv: list[str]) -> dict[str, OptionValue]:
    """With --filter FILE, the profile's values become the defaults of the
    options they stand for, in every subcommand that has them, and those
    options are no longer required: what is typed still wins. The file's
    values by option dest; none without --filter."""
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--filter")
    known, _ = pre.parse_known_args(argv)
    if known.filter is None:
        return {}
    values = option_values(known.filter)
    subcommands: dict[str, argparse.ArgumentParser] = parser.get_default("subcommands")
    for sub in subcommands.values():
        actions = {action.dest: action for action in sub._actions}
        present = {dest: v.value for dest, v in values.items() if dest in actions}
        for dest in present:
            actions[dest].required = False
        if "supply_map" in values:
            present["supply_map"] = values["supply_map"].value
        sub.set_defaults(**present)
    return values


def wants_help(argv: list[str]) -> bool:
    words = argv[:argv.index("--")] if "--" in argv else argv
    return any(word in ("-h", "--help") for word in words)


_TYPED = object()  # an option's default while telling typed options apart


def typed_options(argv: list[str], command: str) -> set[str]:
    """The dests of the options typed on the command line (in any spelling
    argparse takes), found by parsing again with every default a marker."""
    parser = build_parser()
    sub = parser.get_default("subcommands").get(command)
    if sub is None:
        return set()
    for action in sub._actions:
        if action.option_strings:
            action.default = _TYPED
            action.required = False
    for group in sub._mutually_exclusive_groups:
        group.required = False
    parsed, _ = parser.parse_known_args(argv)
    return {action.dest for action in sub._actions
            if action.option_strings and getattr(parsed, action.dest, _TYPED) is not _TYPED}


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
