"""A filter profile overlaid with the options typed: each option replaces
the profile's value or switches it off, the run flies what its provenance
says, profile and command take the same values, the help survives a bad
profile and states the code's defaults, and a profile file that is not one
(a FIFO, a device, a huge file, a number no double holds) is one line."""

import contextlib
import io
import json
import os
import re
import threading

import pytest

from commands import run
from rodvolt_tools import design, profile
from rodvolt_tools.cli import build_parser
from rodvolt_tools.transmission import FRINGE_ALPHA, FRINGE_BETA

BASE = ('[rods]\nr0_mm = 4.0\nrod_radius_ratio = 1.13\nhousing_radius_ratio = 3.5\n'
        '[filter]\nrf_frequency_mhz = 1.2\nrod_length_mm = 100.0\n{filter}'
        '[source]\nion_energy_ev = 5.0\nbeam_radius_mm = 0.4\n{source}')
FRINGED = BASE.format(filter="fringe = true\nfringe_alpha = 3.0\nfringe_beta = 1.0\n"
                             "exit_fringe = true\n", source="divergence_deg = 1.0\n")
PLAIN = BASE.format(filter="fringe = false\nfringe_alpha = 3.0\n", source="")
PEAK = ["peak", "--mz", "100", "--resolution", "20", "--ions", "40", "--points", "5",
        "--format", "json"]


def peak(tmp_path, text, *options):
    path = tmp_path / "f.toml"
    path.write_text(text)
    status, out, err = run(*PEAK, "--filter", str(path), *options)
    assert status == 0, err
    return json.loads(out)


RESOLVED = ("fringe", "exit_fringe", "fringe_alpha", "fringe_beta", "rod_radius_ratio",
            "housing_radius_ratio", "transverse_energy_ev", "divergence_deg")
# profile, options typed, the filter the run resolves (RESOLVED's values)
OVERLAYS = {
    "the profile": (FRINGED, [], (True, True, 3.0, 1.0, 1.13, 3.5, 0.0, 1.0)),
    "--no-fringe": (FRINGED, ["--no-fringe"], (False, False, None, None, 1.13, 3.5, 0.0, 1.0)),
    "--no-exit-fringe": (FRINGED, ["--no-exit-fringe"],
                         (True, False, 3.0, 1.0, 1.13, 3.5, 0.0, 1.0)),
    "--fringe-beta": (FRINGED, ["--fringe-beta", "2"],
                      (True, True, 3.0, 2.0, 1.13, 3.5, 0.0, 1.0)),
    "--hyperbolic-rods": (FRINGED, ["--hyperbolic-rods"],
                          (True, True, 3.0, 1.0, None, None, 0.0, 1.0)),
    "--no-housing": (FRINGED, ["--no-housing"], (True, True, 3.0, 1.0, 1.13, None, 0.0, 1.0)),
    "--rod-radius-ratio": (FRINGED, ["--rod-radius-ratio", "1.0"],
                           (True, True, 3.0, 1.0, 1.0, 3.5, 0.0, 1.0)),
    "--transverse-energy-ev": (FRINGED, ["--transverse-energy-ev", "0.2"],
                               (True, True, 3.0, 1.0, 1.13, 3.5, 0.2, 0.0)),
    "a fringe off": (PLAIN, [], (False, False, None, None, 1.13, 3.5, 0.0, 0.0)),
    # The beta neither gives is the default's, recorded.
    "--fringe keeps the profile's alpha": (PLAIN, ["--fringe"],
                                           (True, False, 3.0, FRINGE_BETA, 1.13, 3.5, 0.0, 0.0)),
    "--fringe-alpha switches it on": (PLAIN, ["--fringe-alpha", "1.5"],
                                      (True, False, 1.5, FRINGE_BETA, 1.13, 3.5, 0.0, 0.0)),
    # An exit fringe is flown with the entrance's, which the provenance says.
    "a profile's exit fringe alone": (BASE.format(filter="exit_fringe = true\n", source=""), [],
                                      (True, True, FRINGE_ALPHA, FRINGE_BETA, 1.13, 3.5, 0.0,
                                       0.0)),
}


@pytest.mark.parametrize("text, options, resolved", OVERLAYS.values(), ids=OVERLAYS)
def test_each_option_typed_replaces_or_switches_off_the_profiles_value(tmp_path, text, options,
                                                                        resolved):
    record = peak(tmp_path, text, *options)["provenance"]
    assert tuple(record.get(k) for k in RESOLVED) == resolved  # None: left out
    assert ("quadrupole_strength_a2" in record) == (resolved[4] is not None)
    sources = record["value_sources"]
    assert sources["r0_mm"] == "file: rods.r0_mm"
    for option in options:
        if option.startswith("--") and not option.startswith("--no-") and option not in (
                "--hyperbolic-rods",):
            assert sources[option[2:].replace("-", "_")] == "command line", option


@pytest.mark.parametrize("text, options, sources", [
    (FRINGED, [], {"fringe": "file: filter.fringe", "exit_fringe": "file: filter.exit_fringe",
                   "divergence_deg": "file: source.divergence_deg", "seed": "default"}),
    # What a switch replaced is the command line's.
    (FRINGED, ["--no-fringe"], {"fringe": "command line", "exit_fringe": "command line",
                                "fringe_alpha": "command line"}),
    (FRINGED, ["--hyperbolic-rods"], {"housing_radius_ratio": "command line"}),
    (FRINGED, ["--transverse-energy-ev", "0.2"], {"divergence_deg": "command line",
                                                  "rf_convention": "default"}),
    # A profile's fringe that is off: its shape is nobody's value (None: left out).
    (PLAIN, [], {"fringe": "file: filter.fringe", "fringe_alpha": None, "fringe_beta": None}),
])
def test_the_provenance_says_where_each_value_came_from(tmp_path, text, options, sources):
    record = peak(tmp_path, text, *options)["provenance"]
    assert {k: record["value_sources"].get(k) for k in sources} == sources


def test_no_fringe_over_a_fringe_profile_flies_no_fringe(tmp_path):
    unfringed = BASE.format(filter="", source="divergence_deg = 1.0\n")
    off = peak(tmp_path, FRINGED, "--no-fringe")
    assert off["profile"] == peak(tmp_path, unfringed)["profile"]
    assert off["profile"] != peak(tmp_path, FRINGED)["profile"]


EXIT_ONLY = BASE.format(filter="fringe = false\nexit_fringe = true\n", source="")


@pytest.mark.parametrize("text, options, words", [
    (FRINGED, ["--no-fringe", "--fringe-alpha", "2"], "--no-fringe switches the fringe off"),
    (FRINGED, ["--no-fringe", "--exit-fringe"], "--no-fringe switches the fringe off"),
    (FRINGED, ["--hyperbolic-rods", "--rod-radius-ratio", "1.1"], "--hyperbolic-rods: leave out"),
    (FRINGED, ["--no-housing", "--housing-radius-ratio", "4"], "--no-housing: leave out"),
    # The same contradiction written in a profile.
    (EXIT_ONLY, [], "filter.exit_fringe = true needs the entrance fringe"),
])
def test_a_switch_off_with_what_it_switches_off_is_a_usage_error(tmp_path, text, options, words):
    path = tmp_path / "f.toml"
    path.write_text(text)
    status, out, err = run(*PEAK, "--filter", str(path), *options)
    assert (status, out) == (2, "") and err.count("\n") == 1 and words in err, err


@pytest.mark.parametrize("quantity, values, column", [
    ("rod-length", ["80", "120"], "rod_length_mm"),
    ("cycles", ["40", "50"], "rf_cycles"),
    ("rod-ratio", ["1.1", "1.2"], "rod_radius_ratio"),
    ("prefilter-length", ["0", "10"], "prefilter_length_mm"),
    ("temperature", ["0", "0.1"], "transverse_temperature_ev"),
])
def test_a_sweep_sweeps_the_quantity_the_profile_sets(tmp_path, quantity, values, column):
    path = tmp_path / "f.toml"
    path.write_text(BASE.format(filter="prefilter_length_mm = 5.0\n",
                                source="divergence_deg = 1.0\n"))
    status, out, err = run("sweep", quantity, *values, "--filter", str(path), "--mz", "100",
                           "--ions", "40", "--points", "5", "--format", "json")
    assert status == 0, err
    rows = json.loads(out)["rows"]
    # (The cycles at the target m/z, which the rod length is chosen for.)
    assert [row[column] for row in rows] == pytest.approx([float(v) for v in values], rel=1e-2)
    # Typed, the swept quantity is still refused.
    option = {"rod-length": "--rod-length-mm", "cycles": "--rod-length-mm",
              "rod-ratio": "--rod-radius-ratio", "prefilter-length": "--prefilter-length-mm",
              "temperature": "--transverse-temperature-ev"}[quantity]
    status, _, err = run("sweep", quantity, *values, "--filter", str(path), "--mz", "100",
                         option, "1.05")
    assert status == 2 and "leave it out" in err, err


# a key, and a value the library and the command take
SAME_RANGES = [
    ("rods", "rod_radius_ratio", "0.9", "--rod-radius-ratio"),
    ("filter", "fringe_alpha", "0.0", "--fringe-alpha"),
]


@pytest.mark.parametrize("table, key, value, option", SAME_RANGES)
def test_the_profile_takes_what_the_command_takes(tmp_path, table, key, value, option):
    text = ("[rods]\nr0_mm = 4.0\n[filter]\nrf_frequency_mhz = 1.2\nrod_length_mm = 100.0\n"
            "fringe = true\nfringe_beta = 1.0\n[source]\nion_energy_ev = 5.0\n")
    typed = peak(tmp_path, text, option, value)
    text = text.replace(f"[{table}]\n", f"[{table}]\n{key} = {value}\n")
    from_file = peak(tmp_path, text)
    assert from_file["profile"] == typed["profile"]
    assert from_file["provenance"][key] == typed["provenance"][key] == float(value)


def shown(*argv):
    """The status and the help argparse prints to standard output."""
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        status = run(*argv)[0]
    return status, printed.getvalue()


def test_help_is_printed_with_a_bad_profile_and_does_not_require_what_it_supplies(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text("[rods\n")
    status, out = shown("voltages", "--filter", str(bad), "--help")
    assert status == 0 and "--resolution R" in out
    good = tmp_path / "good.toml"
    good.write_text(FRINGED)
    usage = shown("voltages", "--filter", str(good), "--help")[1].split("\n\n")[0]
    assert "[--r0-mm R0]" in usage and "[--freq-mhz F]" in usage
    usage = shown("voltages", "--help")[1].split("\n\n")[0]
    assert "[--r0-mm R0]" not in usage and "--r0-mm R0" in usage


def test_every_subcommand_of_a_filter_takes_a_profile():
    subcommands = build_parser().get_default("subcommands")
    for name, sub in subcommands.items():
        if name != "filter":  # filter init writes one
            assert any("--filter" in a.option_strings for a in sub._actions), name


HUGE = "1" + "0" * 400


@pytest.mark.parametrize("text, message", [
    (f"[rods]\nr0_mm = {HUGE}\n", "rods.r0_mm: is too large for a double"),
    (f"[source]\nbeam_offset_mm = [{HUGE}, 0]\n", "source.beam_offset_mm:"),
    (f"[filter]\nfringe_alpha = -{HUGE}\n", "filter.fringe_alpha: is too large for a double"),
])
def test_a_number_no_double_holds_is_one_line_naming_the_file_and_key(tmp_path, text,
                                                                       message):
    path = tmp_path / "huge.toml"
    path.write_text(text)
    status, out, err = run("voltages", "--filter", str(path), "--mz", "100",
                           "--resolution", "100")
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    assert str(path) in err and message in err, err
    with pytest.raises(profile.ProfileError) as caught:
        profile.load(path)
    assert caught.value.key == message.split(":")[0] and caught.value.arguments == ("path",)


def test_a_byte_order_mark_is_taken(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbf" + FRINGED.encode())
    assert profile.load(path).rod_radius_ratio == 1.13


def not_a_profile(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "fifo.toml"
        os.mkfifo(path)
        return path, "not a regular file"
    if kind == "device":
        return "/dev/zero", "not a regular file"
    if kind == "folder":
        return tmp_path, "not a regular file"
    path = tmp_path / "huge.toml"
    path.write_bytes(b"#" * (profile.MAX_BYTES + 1))
    return path, f"larger than {profile.MAX_BYTES} bytes"


@pytest.mark.parametrize("kind", ["fifo", "device", "folder", "too large"])
def test_what_is_not_a_regular_file_of_a_profiles_size_is_refused_at_once(tmp_path, kind):
    path, message = not_a_profile(tmp_path, kind)
    answer = []
    worker = threading.Thread(target=lambda: answer.append(
        run("voltages", "--filter", str(path), "--mz", "100", "--resolution", "100")),
        daemon=True)
    worker.start()
    worker.join(20.0)
    assert answer, "the profile was read without end"
    status, out, err = answer[0]
    assert (status, out) == (2, "") and err.count("\n") == 1 and message in err, err


def defaults_stated(sub):
    """(option, the default its help states, the default the parser gives)."""
    formatter = sub._get_formatter()
    for action in sub._actions:
        if action.help and action.option_strings:
            text = formatter._expand_help(action)
            for stated in re.findall(r"default (-?[0-9][0-9.e+]*)", text):
                yield action.option_strings[0], float(stated.rstrip(".")), action.default


@pytest.mark.parametrize("name", sorted(build_parser().get_default("subcommands")))
def test_every_default_in_the_help_is_the_codes(name):
    sub = build_parser().get_default("subcommands")[name]
    for option, stated, default in defaults_stated(sub):
        if option == "--ions" and default is None:  # chosen by the filter
            assert stated in design.DEFAULT_IONS.values(), (name, option)
        elif default is not None:
            assert stated == float(default), (name, option, stated, default)


# the profile's source, options typed, the error as the command words it
PLACES = {
    "from the file": ("beam_radius_mm = 5.0\n", [],
                      "source.beam_radius_mm must be below rods.r0_mm"),
    "typed over the file": ("", ["--beam-radius-mm", "5"],
                            "--beam-radius-mm must be below rods.r0_mm"),
    "both typed": ("", ["--beam-radius-mm", "5", "--r0-mm", "4"],
                   "--beam-radius-mm must be below --r0-mm"),
    "a rule of two": ("", ["--energy-spread-ev", "2"],
                      "--energy-spread-ev must be below a third of source.ion_energy_ev"),
}


@pytest.mark.parametrize("source, options, message", PLACES.values(), ids=PLACES)
def test_an_error_names_the_option_typed_or_the_profiles_file_and_key(tmp_path, source,
                                                                       options, message):
    path = tmp_path / "f.toml"
    path.write_text(BASE.format(filter="", source="").replace("beam_radius_mm = 0.4\n", source))
    status, out, err = run(*PEAK, "--filter", str(path), *options)
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    in_file = "source." in message or "rods." in message
    assert err == f"rodvolt peak: error: {f'{path}: ' if in_file else ''}{message}\n"
