"""A filter profile's drive, [filter] zone and waveform: taken by every
command with --zone and --waveform, overlaid by what is typed, credited to
the file in the provenance, refused in one line naming the file and key
where the value is hostile or the command cannot run that drive, and a
profile that states the plain drive changes nothing."""

import json

import pytest

from commands import run
from rodvolt_tools import design, profile
from rodvolt_tools import stability as st
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError

BASE = ('[rods]\nr0_mm = 4.0\n{rods}[filter]\nrf_frequency_mhz = 1.0\nrod_length_mm = 100.0\n'
        '{drive}[source]\nion_energy_ev = 5.0\n')
ZONE2 = BASE.format(rods="", drive="zone = 2\n")
DIGITAL = BASE.format(rods="", drive='waveform = "rectangular:0.4,0.2,0.4"\n')
RECT = "rectangular:0.4,0.2,0.4"


def write(tmp_path, text):
    path = tmp_path / "drive.toml"
    path.write_text(text)
    return str(path)


def record(*argv):
    status, out, err = run(*argv, "--json")
    assert status == 0, err
    return json.loads(out)


# the profile, options typed, the drive the run must use
RUNS = {
    "zone from the file": (ZONE2, [], 2, "sine"),
    "waveform from the file": (DIGITAL, [], 1, RECT),
    "--zone typed over the file's": (ZONE2, ["--zone", "3"], 3, "sine"),
    "--waveform typed, the file's zone 1": (
        BASE.format(rods="", drive='zone = 1\nwaveform = "sine"\n'),
        ["--waveform", RECT], 1, RECT),
}


@pytest.mark.parametrize("text, options, zone, waveform", RUNS.values(), ids=RUNS.keys())
def test_voltages_mass_and_compare_take_the_profiles_drive(tmp_path, text, options, zone,
                                                           waveform):
    path = write(tmp_path, text)
    resolution = 150.0 if zone == 3 else 300.0
    want = st.voltages(4.0, 100.0, resolution, 1.0, zone=zone,
                       waveform=st.parse_waveform(waveform))
    got = record("voltages", "--filter", path, "--mz", "100", "--resolution", repr(resolution),
                 *options)
    assert (got["zone"], got["waveform"], got["model"]) == (zone, waveform, "exact")
    assert (got["rf_voltage_v"], got["dc_voltage_v"]) == (want.rf_voltage_v, want.dc_voltage_v)
    back = record("mass", "--filter", path, "--rf-v", repr(want.rf_voltage_v), "--dc-v",
                  repr(want.dc_voltage_v), *options)
    assert back["m_over_q_amu_per_z"] == pytest.approx(100.0, rel=1e-9)
    compared = record("compare", "--filter", path, "--mz", "100", "--resolution",
                      repr(resolution), *options)
    assert compared["rows"][0]["exact_rf_voltage_v"] == want.rf_voltage_v
    sources = compared["provenance"]["value_sources"]
    for dest in ("zone", "waveform"):
        if f"--{dest}" in options:
            assert sources[dest] == "command line"
        elif f"{dest} =" in text:
            assert sources[dest] == f"file: filter.{dest}"


def test_a_profile_stating_the_plain_drive_changes_nothing(tmp_path):
    plain = write(tmp_path, BASE.format(rods="", drive='zone = 1\nwaveform = "sine"\n'))
    bare = tmp_path / "bare.toml"
    bare.write_text(BASE.format(rods="", drive=""))
    argv = ["voltages", "--mz", "100", "--resolution", "300"]
    stated, without = record(*argv, "--filter", plain), record(*argv, "--filter", str(bare))
    # the series model, as without the keys: a stated default is no request
    assert stated == without and stated["model"] == "series"
    for command in (["design", "--mz", "100", "--resolution-10pct", "50", "--help"],
                    ["compare", "--mz", "100", "--resolution", "300"]):
        status, _, err = run(*command, "--filter", plain)
        assert status == 0, err


def test_the_peak_flies_the_profiles_zone_and_credits_the_file(tmp_path):
    path = write(tmp_path, ZONE2)
    got = record("peak", "--filter", path, "--mz", "100", "--resolution", "300", "--ions", "8",
                 "--points", "5")
    assert got["provenance"]["zone"] == 2
    assert got["provenance"]["value_sources"]["zone"] == "file: filter.zone"
    assert got["rf_voltage_v"] == st.voltages(4.0, 100.0, 300.0, 1.0, zone=2).rf_voltage_v


def test_the_template_offers_the_drive_keys_commented_out():
    text = profile.template()
    assert "# zone = 1 " in text and '# waveform = "sine" ' in text


# a value of the file, the key at fault, words of the one line
HOSTILE = [
    *[(f"zone = {value}\n", "filter.zone", words) for value, words in [
        ("nan", "must be a whole number"), ("inf", "must be a whole number"),
        ("-inf", "must be a whole number"), ("2.0", "must be a whole number"),
        ('"2"', "must be a whole number"), ("true", "must be a whole number"),
        ("[2]", "must be a whole number"),
        ("0", "zone 0 is not offered for the sine"), ("-1", "zone -1 is not offered"),
        ("4", "zone 4 is not offered for the sine: its zones are 1, 2 and 3"),
        ("99999999999999999999", "zone 99999999999999999999 is not offered")]],
    *[(f"waveform = {value}\n", "filter.waveform", words) for value, words in [
        ("nan", "must be a string"), ("inf", "must be a string"), ("-inf", "must be a string"),
        ("0", "must be a string"), ("-1", "must be a string"), ("1e308", "must be a string"),
        ("true", "must be a string"),
        ('"square"', "waveform must be 'sine' or 'rectangular:T1,T2,T3', not 'square'"),
        ('""', "waveform must be"), ('"rectangular:0.5,0.5"', "waveform must be"),
        ('"rectangular:a,b,c"', "must be numbers"),
        ('"rectangular:nan,0.5,0.5"', "t1 must be finite and not negative"),
        ('"rectangular:inf,0,0"', "t1 must be finite and not negative"),
        ('"rectangular:-inf,1,1"', "t1 must be finite and not negative"),
        ('"rectangular:0.5,-0.1,0.6"', "t2 must be finite and not negative"),
        ('"rectangular:0,0,0"', "t1 + t2 + t3 must be 1, not 0.0"),
        ('"rectangular:1e308,1e308,0"', "t1 + t2 + t3 must be 1, not inf"),
        ('"rectangular:1,0,0"', "has no tips where both axes are stable")]],
    (f'zone = 2\nwaveform = "{RECT}"\n', "filter.zone",
     "zone 2 is not offered for a rectangular wave: its zone is 1"),
]


@pytest.mark.parametrize("drive, key, words", HOSTILE, ids=[h[0].strip() for h in HOSTILE])
@pytest.mark.parametrize("command", [
    ["voltages", "--mz", "100", "--resolution", "300"],
    ["peak", "--mz", "100", "--resolution", "300", "--ions", "8"],
    ["design", "--mz", "100", "--resolution-10pct", "50"],
], ids=lambda c: c[0])
def test_a_hostile_drive_in_a_profile_is_one_line_naming_the_file_and_key(tmp_path, drive, key,
                                                                          words, command):
    path = write(tmp_path, BASE.format(rods="", drive=drive))
    status, out, err = run(*command, "--filter", path)
    assert (status, out) == (2, ""), err
    assert err.count("\n") == 1 and f"{path}: {key}: " in err and words in err, err
    with pytest.raises(profile.ProfileError) as caught:
        profile.load(path)
    assert caught.value.key == key and words in str(caught.value)


# a profile, options typed, the key or option named, words of the one line
CANNOT = {
    "design in zone 2": (ZONE2, ["design", "--mz", "100", "--resolution-10pct", "50"],
                         "filter.zone", "rodvolt design works in zone 1 of the sine only"),
    "tune in a rectangular wave": (
        DIGITAL, ["tune", "--mz-start", "100", "--mz-stop", "200", "--mz-step", "50",
                  "--resolution-fwhm", "50"], "filter.waveform",
        "rodvolt tune works in zone 1 of the sine only"),
    "sweep in zone 2": (ZONE2, ["sweep", "rod-length", "50", "100", "--mz", "100",
                                "--resolution", "300"], "filter.zone", "works in zone 1 of the sine"),
    "peak with the profile's round rods in zone 2": (
        BASE.format(rods="rod_radius_ratio = 1.13\n", drive="zone = 2\n"),
        ["peak", "--mz", "100", "--resolution", "300", "--ions", "8"], "filter.zone",
        "flown by the ideal filter's transfer matrices alone"),
    "peak with a fringe typed, the file's waveform": (
        DIGITAL, ["peak", "--mz", "100", "--resolution", "300", "--ions", "8", "--fringe"],
        "filter.waveform", "ideal filter"),
    "peak with a prefilter typed, the file's zone": (
        ZONE2, ["peak", "--mz", "100", "--resolution", "300", "--ions", "8",
                "--prefilter-length-mm", "10"], "filter.zone", "ideal filter"),
}


@pytest.mark.parametrize("text, command, key, words", CANNOT.values(), ids=CANNOT.keys())
def test_a_drive_the_command_or_filter_cannot_run_is_one_line_naming_the_key(tmp_path, text,
                                                                            command, key, words):
    path = write(tmp_path, text)
    status, out, err = run(*command, "--filter", path)
    assert (status, out) == (2, ""), err
    assert err.count("\n") == 1 and f"{path}: {key}: " in err and words in err, err


def test_the_rods_field_knows_no_drive_and_takes_any_profile(tmp_path):
    status, out, err = run("field", "--filter", write(tmp_path, ZONE2), "--json")
    assert status == 0 and out, err


def test_the_python_design_refuses_a_profile_with_another_drive(tmp_path):
    for text, name in ((ZONE2, "zone"), (DIGITAL, "waveform")):
        loaded = profile.load(write(tmp_path, text))
        with pytest.raises(ArgumentValueError, match="zone 1 of the sine only") as caught:
            design.design(loaded, 100.0, resolution_10pct=50.0)
        assert caught.value.arguments == (name,)


@pytest.mark.parametrize("field, value", [
    ("zone", 2.5), ("zone", float("nan")), ("zone", float("inf")), ("zone", True), ("zone", "2"),
    ("zone", None), ("waveform", 3), ("waveform", None), ("waveform", float("-inf")),
])
def test_a_profile_built_in_python_refuses_a_drive_of_the_wrong_type(field, value):
    with pytest.raises(ArgumentTypeError) as caught:
        profile.FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.0, rod_length_mm=100.0,
                              ion_energy_ev=5.0, **{field: value})
    assert caught.value.arguments == (field,) and "\n" not in str(caught.value)
