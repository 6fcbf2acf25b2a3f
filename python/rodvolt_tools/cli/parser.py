"""The command's parser: its subcommands, options and help."""

from __future__ import annotations

import argparse
import inspect
from collections.abc import Callable
from typing import Any, NoReturn, TextIO, get_args

import rodvolt
from rodvolt_tools import MODELS
from rodvolt_tools.cli.output import FORMATS
from rodvolt_tools.cli import calibrate as calibrate_command
from rodvolt_tools.cli.design import run_design, run_filter_init, run_reach, run_tune
from rodvolt_tools.cli.drives import COMPARE_HELP, add_drive_options
from rodvolt_tools.cli.points import run_compare, run_diagram, run_mass, run_voltages
from rodvolt_tools.cli.rods import run_field
from rodvolt_tools.cli.scans import run_scan
from rodvolt_tools.cli import serve
from rodvolt_tools.cli.tolerance import run_tolerance
from rodvolt_tools.cli.simulation import SWEEP_COLUMNS, run_peak, run_sweep
from rodvolt_tools.conventions import DC_CONVENTIONS, RF_CONVENTIONS
from rodvolt_tools.design import DEFAULT_IONS, DEFAULT_POINTS
from rodvolt_tools.tolerance import CALIBRATIONS, DEFAULT_DASK_TIMEOUT_S
from rodvolt_tools import transmission as sim
from rodvolt_tools.design import reach
from rodvolt_tools.field import multipoles
from rodvolt_tools.tolerance import prepare
from rodvolt_tools.transmission import DEFAULT_MAX_ION_CYCLES, FRINGE_ALPHA, FRINGE_BETA


# Defaults of the library's functions, which the options share and the help
# states: taken from the functions' signatures, not restated.
def _default(function: Callable[..., object], name: str) -> Any:
    return inspect.signature(function).parameters[name].default


PEAK_IONS, PEAK_POINTS = _default(sim.peak, "ions"), _default(sim.peak, "points")
REACH_WINDOWS = _default(reach, "windows")
FIELD_RATIO, FIELD_ORDER = _default(multipoles, "rod_radius_ratio"), _default(multipoles, "order")
STUDY_IONS, STUDY_POINTS = _default(prepare, "ions"), _default(prepare, "points")


class Parser(argparse.ArgumentParser):
    """Usage errors in one line: the message, and where to find the usage."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# What each resolution is, for the help texts.
WINDOW_R = ("the model's window resolution R = q_center / width in q (the module's "
            "(m/q) / delta(m/q))")


def build_parser() -> argparse.ArgumentParser:
    """The parser, and in ``parser.subcommands`` each subcommand's own."""
    parser = Parser(
        prog="rodvolt",
        description="RF and DC operating points of a quadrupole mass filter. By default RF is "
        "the per-rod peak-to-peak voltage and DC the pole-to-pole voltage (see "
        "--rf-convention and --dc-convention). Three resolutions appear: the model's window "
        "R in q (requests and 'resolution'), the window's m/z over its width in m/z "
        "('resolution_mz'), and a simulated peak's R at half and at 10 % of its height "
        "('resolution_fwhm', 'resolution_10pct').",
        epilog="Exit status: 0 success; 1 no result for the request, or output that cannot be "
        "written; 2 a bad option value; 130 interrupted; 141 the output's reader went away.",
    )
    parser.add_argument("--version", action="version", version=f"rodvolt {rodvolt.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)
    subcommands: dict[str, argparse.ArgumentParser] = {}

    def command(name: str, help_text: str, run: Callable[[argparse.Namespace, TextIO], None],
                *, model: bool = True, conventions: bool = True,
                filter_: bool = True) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        subcommands[name] = sub
        # A calibrated profile's map, from --filter only.
        sub.set_defaults(run=run, supply_map=None)
        sub.add_argument("--filter", metavar="FILE",
                         help="a filter profile (TOML, see 'rodvolt filter init'): its values "
                              "stand in for the options not typed")
        if filter_:
            sub.add_argument("--r0-mm", type=float, required=True, metavar="R0",
                             help="field radius, axis to rod surface [mm]")
            sub.add_argument("--freq-mhz", type=float, required=True, metavar="F",
                             help="RF drive frequency [MHz]")
        if model:
            sub.add_argument("--model", choices=MODELS, default="series",
                             help="stability region: the rodvolt module's series (default) or "
                                  "the exact Mathieu boundaries")
        sub.add_argument("--format", choices=FORMATS, default="table", help="output format")
        sub.add_argument("--json", dest="format", action="store_const", const="json",
                         help="the same as --format json")
        if conventions:
            sub.add_argument("--rf-convention", choices=tuple(RF_CONVENTIONS), default="rod-pp",
                             help="RF voltages in and out: per rod peak-to-peak (default), per "
                                  "rod zero-to-peak, or pole to pole peak-to-peak")
            sub.add_argument("--dc-convention", choices=tuple(DC_CONVENTIONS), default="pole",
                             help="DC voltages in and out: pole to pole (default) or per rod")
        return sub

    def round_rods(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--rod-radius-ratio", type=float, metavar="R/R0",
                         help="round rods of this radius over r0 (default: hyperbolic rods): "
                              "voltages are divided by the set's A_2, masses multiplied")
        sub.add_argument("--housing-radius-ratio", type=float, metavar="RH/R0",
                         help="a grounded housing of this radius over r0 around the round rods "
                              "(default none)")
        switches_off(sub)

    def switches_off(sub: argparse.ArgumentParser) -> None:
        """What switches a profile's rods back: every value a profile sets
        can be replaced or switched off from the command line."""
        sub.add_argument("--hyperbolic-rods", action="store_true",
                         help="hyperbolic rods, over a filter profile's round rods")
        sub.add_argument("--no-housing", action="store_true",
                         help="no housing, over a filter profile's")

    def feasibility(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--rod-length-mm", type=float, metavar="L",
                         help="with --ion-energy-ev: also print the RF cycles an ion spends "
                              "between rods of this length [mm], and the resolution a "
                              "simulated peak reaches with them")
        sub.add_argument("--ion-energy-ev", type=float, metavar="E",
                         help="axial ion energy [eV], with --rod-length-mm")

    def source(sub: argparse.ArgumentParser, points: int = PEAK_POINTS) -> None:
        """The ion source and the run's size, shared by peak and sweep."""
        sub.add_argument("--beam-radius-mm", type=float, metavar="B",
                         help="radius of the entrance beam disc [mm] (default 0.1 r0)")
        sub.add_argument("--beam-profile", choices=("uniform", "gaussian"), default="uniform",
                         help="uniform disc of --beam-radius-mm (default), or Gaussian with "
                              "--beam-radius-mm the standard deviation of x and of y")
        sub.add_argument("--beam-offset-mm", type=float, nargs=2, default=[0.0, 0.0],
                         metavar=("DX", "DY"), help="the beam's centre off the axis [mm]")
        sub.add_argument("--transverse-energy-ev", type=float, default=0.0, metavar="ET",
                         help="transverse ion energy, in a random direction [eV] "
                              "(default %(default)s)")
        sub.add_argument("--divergence-deg", type=float, default=0.0, metavar="A",
                         help="divergence half-angle [degrees], instead (default %(default)s)")
        sub.add_argument("--transverse-temperature-ev", type=float, default=0.0, metavar="KT",
                         help="transverse temperature kT [eV], Maxwellian, instead "
                              "(default %(default)s)")
        sub.add_argument("--energy-spread-ev", type=float, default=0.0, metavar="S",
                         help="standard deviation of the axial energy [eV], below a third of "
                              "it (default %(default)s)")
        # The real filter.
        sub.add_argument("--rod-radius-ratio", type=float, metavar="R/R0",
                         help="round rods of this radius over r0, their multipoles to order 14 "
                              "(default: hyperbolic rods); model voltages are divided by A_2")
        sub.add_argument("--housing-radius-ratio", type=float, metavar="RH/R0",
                         help="a grounded housing of this radius over r0 around the round rods")
        switches_off(sub)
        sub.add_argument("--fringe", action=argparse.BooleanOptionalAction, default=False,
                         help="the entrance fringe field f(z) = 1 - exp(-alpha z/r0 - "
                              "beta (z/r0)^2) (default: none)")
        sub.add_argument("--fringe-alpha", type=float, metavar="ALPHA",
                         help=f"the fringe's alpha (default {FRINGE_ALPHA:g}); implies --fringe")
        sub.add_argument("--fringe-beta", type=float, metavar="BETA",
                         help=f"the fringe's beta (default {FRINGE_BETA:g}); implies --fringe")
        sub.add_argument("--exit-fringe", action=argparse.BooleanOptionalAction, default=False,
                         help="the same fringe at the rods' exit; implies --fringe")
        sub.add_argument("--prefilter-length-mm", type=float, default=0.0, metavar="LP",
                         help="a delayed-DC (RF-only) prefilter of this length before the rods "
                              "[mm] (default %(default)s)")
        if points == PEAK_POINTS:
            sub.add_argument("--ions", type=int, default=PEAK_IONS, metavar="N",
                             help="ions at each m/z point (default %(default)s)")
        else:
            sub.add_argument("--ions", type=int, metavar="N",
                             help="ions at each m/z point of a trial (default "
                                  f"{DEFAULT_IONS['ideal']} on hyperbolic rods without fringe "
                                  f"or prefilter, else {DEFAULT_IONS['integrated']})")
        sub.add_argument("--points", type=int, default=points, metavar="P",
                         help="m/z points of each profile (default %(default)s)")
        if points == PEAK_POINTS:
            sub.add_argument("--mz-span", type=float, metavar="W",
                             help="full width of each profile in m/z (default: the window and "
                                  "the finite-cycle broadening, with room)")
        sub.add_argument("--seed", type=int, default=0, help="random seed (default %(default)s)")
        if points == PEAK_POINTS:
            sub.add_argument("--sampling", choices=get_args(sim.Sampling.__value__),
                             default=_default(sim.peak, "sampling"),
                             help="the ions' draws: independent (random), or each group of "
                                  "ions one scramble of a Sobol' sequence (rqmc: randomized "
                                  "quasi-Monte Carlo, less scatter at the same ions) "
                                  "(default %(default)s)")
        sub.add_argument("--max-ion-cycles", type=float, default=DEFAULT_MAX_ION_CYCLES,
                         metavar="W", help="refuse runs that follow more ion-cycles (ions times "
                         "the RF cycles of every point; default %(default)g, a few minutes)")

    sub = command("voltages", "RF and DC voltages for a target m/z and resolving power, with "
                  "the window they give", run_voltages)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R", help=WINDOW_R)
    sub.add_argument("--rf-v", type=float, metavar="V",
                     help="with --zone or --waveform: a fixed RF voltage [V]; the drive "
                          "frequency (and DC) that transmit --mz at R are found instead of the "
                          "voltages, as a digital drive scans, and --freq-mhz is left out")
    add_drive_options(sub)
    feasibility(sub)
    round_rods(sub)
    # With --rf-v the frequency is the answer; run_voltages asks for one of the two.
    next(a for a in sub._actions if a.dest == "freq_mhz").required = False

    sub = command("mass", "m/z and resolving power transmitted at RF and DC voltages, with the "
                  "window; --dc-v 0 gives RF-only operation's low-mass cut-off", run_mass)
    sub.add_argument("--rf-v", type=float, required=True, metavar="V", help="RF voltage [V]")
    sub.add_argument("--dc-v", type=float, required=True, metavar="U", help="DC voltage [V]")
    add_drive_options(sub)
    round_rods(sub)

    sub = command("scan", "a voltage table over an m/z range, streamed row by row", run_scan)
    sub.add_argument("--mz-start", required=True, metavar="A", help="first m/z")
    sub.add_argument("--mz-stop", required=True, metavar="B",
                     help="last m/z (included when it lies on the grid)")
    sub.add_argument("--mz-step", required=True, metavar="S", help="m/z step")
    add_drive_options(sub)
    mode = sub.add_mutually_exclusive_group(required=True)
    mode.add_argument("--resolution", type=float, metavar="R",
                      help="constant " + WINDOW_R)
    mode.add_argument("--peak-width", type=float, metavar="W",
                      help="constant peak width in m/z: R = m/z / W on each row")
    sub.add_argument("--max-rows", type=int, default=10**6, metavar="N",
                     help="refuse scans of more rows (default %(default)s)")
    feasibility(sub)
    round_rods(sub)

    sub = command("peak", "simulate the peak that rods of finite length give: transmission "
                  "against m/z at fixed voltages", run_peak)
    sub.add_argument("--rod-length-mm", type=float, required=True, metavar="L",
                     help="rod length [mm]")
    sub.add_argument("--ion-energy-ev", type=float, required=True, metavar="E",
                     help="axial ion energy [eV]")
    sub.add_argument("--mz", type=float, help="target m/z [amu/Z], with --resolution")
    sub.add_argument("--resolution", type=float, metavar="R",
                     help=WINDOW_R + " of the voltages (--model chooses the model)")
    sub.add_argument("--rf-v", type=float, metavar="V", help="RF voltage [V], with --dc-v")
    sub.add_argument("--dc-v", type=float, metavar="U", help="DC voltage [V], with --rf-v")
    source(sub)
    sub.add_argument("--plot", metavar="FILE",
                     help="also draw the peak into a .png, .svg or .pdf file")
    add_drive_options(sub)

    sub = command("compare", "both models' voltages for a target m/z, and the resolution each "
                  "really gives on the exact boundaries", run_compare, model=False)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, nargs="+", metavar="R",
                     help="one or more window resolutions R (q_center / width in q)")
    round_rods(sub)
    add_drive_options(sub, zone_help=COMPARE_HELP)

    sub = command("field", "the field of four round rods as multipoles: A_n, B_n and A_n/A_2",
                  run_field, model=False, conventions=False, filter_=False)
    sub.add_argument("--rod-radius-ratio", type=float, default=FIELD_RATIO, metavar="R/R0",
                     help="rod radius over r0 (default %(default)s)")
    sub.add_argument("--housing-radius-ratio", type=float, metavar="RH/R0",
                     help="a grounded housing's radius over r0 (default none)")
    sub.add_argument("--rod-radius-ratios", type=float, nargs=4, metavar="R",
                     help="the four rods' radii over r0 (+x, +y, -x, -y), instead")
    sub.add_argument("--rod-offsets", type=float, nargs=8, metavar="D",
                     help="dx dy of each rod over r0, in the order +x, +y, -x, -y")
    sub.add_argument("--order", type=int, default=FIELD_ORDER,
                     help="highest n (default %(default)s)")
    sub.add_argument("--plot", metavar="FILE",
                     help="also draw the rods, equipotentials and the deviation from the ideal "
                          "quadrupole into a .png, .svg or .pdf file")

    sub = command("sweep", "peaks over rod lengths, RF cycles, requested resolutions, rod radii, "
                  "prefilter lengths or source temperatures: what a real filter costs in "
                  "resolution and transmission", run_sweep,
                  conventions=False)
    sub.add_argument("quantity", choices=tuple(SWEEP_COLUMNS),
                     help="what to vary: rod-length [mm], cycles (RF cycles at the target, "
                          "by rod length), resolution (requested window R), rod-ratio (round "
                          "rods' r/r0), prefilter-length [mm] or temperature (transverse kT "
                          "[eV])")
    sub.add_argument("values", type=float, nargs="+", metavar="VALUE", help="the values")
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, metavar="R",
                     help="requested window R when it is not swept (default: the exact apex)")
    sub.add_argument("--rod-length-mm", type=float, metavar="L",
                     help="rod length [mm], when neither it nor the cycles are swept")
    sub.add_argument("--ion-energy-ev", type=float, required=True, metavar="E",
                     help="axial ion energy [eV]")
    source(sub)
    sub.add_argument("--plot", metavar="FILE", help="also plot into a .png, .svg or .pdf file")

    sub = command("diagram", "draw the stability region and the operating point", run_diagram,
                  conventions=False)
    sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
    sub.add_argument("--resolution", type=float, required=True, metavar="R", help=WINDOW_R)
    sub.add_argument("--output", required=True, metavar="FILE", help="a .png, .svg or .pdf file")
    sub.add_argument("--overlay", action="store_true",
                     help="also draw the other model's edge, to show where they differ")
    add_drive_options(sub)
    def on_filter(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--rod-length-mm", type=float, required=True, metavar="L",
                         help="rod length [mm]")
        sub.add_argument("--ion-energy-ev", type=float, required=True, metavar="E",
                         help="axial ion energy [eV]")
        source(sub, points=DEFAULT_POINTS)
        sub.add_argument("--plot", metavar="FILE", help="also plot into a .png, .svg or .pdf file")

    def targets(sub: argparse.ArgumentParser, fwhm_only: bool = False) -> None:
        goal = sub.add_mutually_exclusive_group(required=True)
        goal.add_argument("--resolution-fwhm", type=float, metavar="R",
                          help="the simulated peak's resolution at half height")
        if not fwhm_only:
            goal.add_argument("--resolution-10pct", type=float, metavar="R",
                              help="the simulated peak's resolution at 10 %% height")
        goal.add_argument("--peak-width-fwhm", type=float, metavar="W",
                          help="the simulated peak's full width at half height [m/z]")

    def designed(name: str, help_text: str,
                 run: Callable[[argparse.Namespace, TextIO], None]) -> argparse.ArgumentParser:
        """A subcommand that designs voltages for a target at --mz."""
        sub = command(name, help_text, run, model=False)
        sub.add_argument("--mz", type=float, required=True, help="target m/z [amu/Z]")
        targets(sub)
        on_filter(sub)
        return sub

    designed("design", "the RF and DC that make this filter show a peak of the target "
             "resolution centred at --mz, searched on simulated peaks of the filter", run_design)

    sub = command("reach", "the best this filter resolves at --mz: resolution and "
                  "transmission of simulated peaks from wide windows to past the limit",
                  run_reach, model=False)
    sub.add_argument("--mz", type=float, required=True, help="m/z [amu/Z]")
    sub.add_argument("--windows", type=int, default=REACH_WINDOWS, metavar="K",
                     help="peaks, over the exact model's window R from n^2/400 to n^2/2 "
                          "(default %(default)s)")
    on_filter(sub)

    sub = command("tune", "a tune table: a design at each m/z of a grid, and the scan line "
                  "DC = k RF - c fitted through them", run_tune, model=False)
    sub.add_argument("--mz-start", required=True, metavar="A", help="first m/z")
    sub.add_argument("--mz-stop", required=True, metavar="B",
                     help="last m/z (included when it lies on the grid)")
    sub.add_argument("--mz-step", required=True, metavar="S", help="m/z step")
    sub.add_argument("--max-rows", type=int, default=1000, metavar="N",
                     help="refuse tables of more rows (default %(default)s)")
    targets(sub, fwhm_only=True)
    on_filter(sub)

    sub = designed("tolerance", "yield of assembled filters: Monte Carlo over rod, r0, "
                   "frequency and supply errors, each draw's field solved and peak simulated",
                   run_tolerance)
    # A study's draws are many: smaller peaks than a design's.
    sub.set_defaults(ions=STUDY_IONS, points=STUDY_POINTS)
    for action in sub._actions:
        if action.dest == "ions":
            action.help = "ions at each m/z point of a draw (default %(default)s)"
    for option, unit, what in (("--rod-position-sigma-um", "um", "each rod's position, "
                                "radially and tangentially"),
                               ("--rod-radius-sigma-um", "um", "each rod's radius"),
                               ("--r0-sigma-um", "um", "a common scale error of the assembly"),
                               ("--frequency-sigma-ppm", "ppm", "the drive frequency"),
                               ("--dc-rf-ratio-sigma-ppm", "ppm", "the supply's DC/RF ratio")):
        sub.add_argument(option, type=float, default=0.0, metavar="S",
                         help=f"standard deviation of {what} [{unit}] (default %(default)s)")
    sub.add_argument("--draws", type=int, default=100, metavar="N",
                     help="assembled filters to draw (default %(default)s)")
    sub.add_argument("--calibration", choices=CALIBRATIONS, default="none",
                     help="each draw at the nominal voltages (default), re-centred in mass, or "
                          "re-designed")
    sub.add_argument("--require-resolution-fwhm", type=float, metavar="R",
                     help="required: R at half height at least this")
    sub.add_argument("--require-transmission", type=float, metavar="T",
                     help="required: peak transmission at least this")
    sub.add_argument("--output", metavar="FILE",
                     help="append each draw to this JSON Lines file as it finishes")
    sub.add_argument("--resume", action="store_true",
                     help="continue the study in --output, skipping the draws it holds")
    sub.add_argument("--dask", metavar="ADDRESS",
                     help="run the draws on a Dask cluster at ADDRESS, or 'local' for a "
                          "local cluster of two workers (pip install 'rodvolt[cluster]')")
    sub.add_argument("--dask-timeout", type=float, metavar="SECONDS",
                     default=DEFAULT_DASK_TIMEOUT_S,
                     help="give up on a scheduler that has not answered after this long "
                          "(default %(default)g s)")

    sub = command("calibrate", "fit the instrument to measured scans of calibrants: the map from "
                  "set to true voltages (a gain, the RF and DC offsets) and, with --fit-shape, "
                  "the ion source", calibrate_command.run_calibrate, model=False,
                  conventions=False, filter_=False)
    calibrate_command.add_options(sub)

    subcommands["serve"] = serve.add_parser(commands)

    profiles = commands.add_parser("filter", help="filter profiles: 'rodvolt filter init' "
                                   "writes a commented template", description="filter profiles")
    actions = profiles.add_subparsers(dest="action", required=True, metavar="ACTION",
                                      parser_class=Parser)
    sub = actions.add_parser("init", help="write a commented filter profile",
                             description="write a commented filter profile (TOML) to standard "
                                         "output or --output")
    sub.set_defaults(run=run_filter_init)
    sub.add_argument("--output", metavar="FILE",
                     help="a new file to write (default: standard output)")
    subcommands["filter"] = sub
    parser.set_defaults(subcommands=subcommands)
    return parser
