"""One overlay of a filter profile and the options typed: the run's filter,
resolved once before any work.

The profile's values stand in for the options not typed (``use_profile``);
each option typed replaces its value, and a switch typed switches it off:

- ``--no-fringe`` switches off every fringe of the profile, ``--no-exit-fringe``
  its exit fringe;
- ``--hyperbolic-rods`` replaces its round rods (and their housing),
  ``--no-housing`` its housing;
- one of the transverse energy, divergence and temperature typed replaces
  the one the profile gives: the source has at most one;
- a fringe's alpha and beta typed switch the fringe on; the profile's shape
  does not, but is kept when ``--fringe`` is typed.

``args.typed`` holds the dests typed, ``args.from_file`` the dests whose
value came from the profile, with the key: the provenance records both.
"""

from __future__ import annotations

import argparse

from rodvolt_tools.cli.checks import UsageError
from rodvolt_tools.transmission import FRINGE_ALPHA, FRINGE_BETA

# Only one of these: the source's transverse motion.
TRANSVERSE = ("transverse_energy_ev", "divergence_deg", "transverse_temperature_ev")


def resolve(args: argparse.Namespace) -> None:
    """The options as the filter of the run, in place."""
    typed: set[str] = getattr(args, "typed", set())
    from_file: dict[str, str] = getattr(args, "from_file", {})

    def drop(dest: str, value: object) -> None:
        # A value a typed switch set: the command line's.
        setattr(args, dest, value)
        from_file.pop(dest, None)
        typed.add(dest)

    if hasattr(args, "fringe"):
        shape = sorted(d for d in ("fringe_alpha", "fringe_beta") if d in typed)
        exit_on = "exit_fringe" in typed and args.exit_fringe
        if "fringe" in typed and not args.fringe:
            if shape or exit_on:
                given = [f"--{d.replace('_', '-')}" for d in shape] + (
                    ["--exit-fringe"] if exit_on else [])
                raise UsageError(f"--no-fringe switches the fringe off: leave out "
                                 f"{' and '.join(given)}")
            drop("exit_fringe", False)
        elif (shape or exit_on) and "fringe" not in typed:
            drop("fringe", True)
        elif args.exit_fringe and not args.fringe:
            # The profile's exit fringe: it is flown with the entrance's, as
            # --exit-fringe switches that on; a profile that switches the
            # entrance off says two things.
            if "fringe" in from_file:
                raise UsageError(f"{args.filter}: filter.exit_fringe = true needs the entrance "
                                 "fringe, which filter.fringe = false switches off")
            args.fringe = True
            from_file["fringe"] = from_file.get("exit_fringe", "filter.exit_fringe")
        if not (args.fringe or args.exit_fringe):
            # The shape of a fringe that is off stands for nothing: left out,
            # and the command line's only where a switch typed turned it off.
            switched = "fringe" in typed or "exit_fringe" in typed
            for dest in ("fringe_alpha", "fringe_beta"):
                if dest not in typed:
                    if switched:
                        drop(dest, None)
                    else:
                        setattr(args, dest, None)
                        from_file.pop(dest, None)
        else:
            # A fringe that is on flies a shape: the default's, where neither
            # the profile nor the command gave one, recorded as what it is.
            for dest, default in (("fringe_alpha", FRINGE_ALPHA), ("fringe_beta", FRINGE_BETA)):
                if getattr(args, dest) is None:
                    setattr(args, dest, default)
    if getattr(args, "hyperbolic_rods", False):
        for dest in ("rod_radius_ratio", "housing_radius_ratio"):
            if dest in typed and getattr(args, dest) is not None:
                raise UsageError(f"--hyperbolic-rods: leave out --{dest.replace('_', '-')}")
            drop(dest, None)
    if getattr(args, "no_housing", False):
        if "housing_radius_ratio" in typed and args.housing_radius_ratio is not None:
            raise UsageError("--no-housing: leave out --housing-radius-ratio")
        drop("housing_radius_ratio", None)
    if all(hasattr(args, d) for d in TRANSVERSE) and any(d in typed for d in TRANSVERSE):
        for dest in TRANSVERSE:
            if dest in from_file:
                drop(dest, 0.0)
