"""--zone, --waveform and voltages --rf-v on the rodvolt command: the zone's
operating point as the library gives it, and every hostile value refused in
one line with the right status."""

import json

import pytest

from commands import run
from rodvolt_tools import stability as st

COMMON = ["--r0-mm", "4", "--freq-mhz", "1"]
VOLTAGES = ["voltages", *COMMON, "--mz", "100", "--resolution", "300"]
MASS = ["mass", *COMMON, "--rf-v", "2470", "--dc-v", "3"]
DIAGRAM = ["diagram", *COMMON, "--mz", "100", "--resolution", "300", "--output", "z.png"]
DIGITAL = ["voltages", "--r0-mm", "4", "--mz", "100", "--resolution", "500", "--waveform",
           "rectangular:0.5,0,0.5"]


def record(*argv):
    status, out, err = run(*argv, "--json")
    assert status == 0, err
    return json.loads(out)


@pytest.mark.parametrize("zone, waveform, resolution", [
    ("2", "sine", "300"), ("3", "sine", "150"), ("1", "rectangular:0.4,0.2,0.4", "1000"),
])
def test_voltages_and_mass_in_a_zone_are_the_librarys(zone, waveform, resolution):
    got = record("voltages", *COMMON, "--mz", "100", "--resolution", resolution, "--zone", zone,
                 "--waveform", waveform)
    want = st.voltages(4.0, 100.0, float(resolution), 1.0, zone=int(zone),
                       waveform=st.parse_waveform(waveform))
    assert got["model"] == "exact" and got["zone"] == int(zone)
    for name, value in want.as_dict().items():
        assert got[name] == value, name
    back = record("mass", *COMMON, "--rf-v", repr(got["rf_voltage_v"]), "--dc-v",
                  repr(got["dc_voltage_v"]), "--zone", zone, "--waveform", waveform)
    assert back["m_over_q_amu_per_z"] == pytest.approx(100.0, rel=1e-9)
    assert back["secular_frequency_x_khz"] == got["secular_frequency_x_khz"] or \
        back["secular_frequency_x_khz"] == pytest.approx(got["secular_frequency_x_khz"], rel=1e-6)


def test_a_digital_drives_frequency_transmits_the_target():
    got = record(*DIGITAL, "--rf-v", "1000")
    assert got["rf_voltage_v"] == 1000.0
    back = record("mass", "--r0-mm", "4", "--freq-mhz", repr(got["rf_frequency_mhz"]), "--rf-v",
                  "1000", "--dc-v", repr(got["dc_voltage_v"]), "--waveform",
                  "rectangular:0.5,0,0.5")
    assert back["m_over_q_amu_per_z"] == pytest.approx(100.0, rel=1e-12)
    assert back["resolution"] == pytest.approx(500.0, rel=1e-6)


def test_a_scan_in_a_zone_gives_the_librarys_voltages_and_its_provenance():
    status, out, err = run("scan", *COMMON, "--mz-start", "100", "--mz-stop", "102", "--mz-step",
                           "1", "--resolution", "300", "--zone", "2", "--json")
    assert status == 0, err
    document = json.loads(out)
    assert document["provenance"]["zone"] == 2 and document["provenance"]["model"] == "exact"
    for row in document["rows"]:
        want = st.voltages(4.0, row["m_over_q_amu_per_z"], 300.0, 1.0, zone=2)
        assert (row["rf_voltage_v"], row["dc_voltage_v"]) == (want.rf_voltage_v,
                                                              want.dc_voltage_v)


def test_the_diagram_of_a_zone_is_written(tmp_path):
    path = tmp_path / "zone.png"
    status, _, err = run(*DIAGRAM[:-1], str(path), "--zone", "2")
    assert status == 0, err
    assert path.read_bytes().startswith(b"\x89PNG")


COMPARE = ["compare", *COMMON, "--mz", "100", "--resolution", "300", "500"]


@pytest.mark.parametrize("zone, waveform", [("2", "sine"), ("1", "rectangular:0.4,0.2,0.4")])
def test_compare_in_a_zone_shows_the_exact_models_voltages_alone(zone, waveform):
    got = record(*COMPARE, "--zone", zone, "--waveform", waveform)
    assert got["provenance"]["zone"] == int(zone)
    assert got["provenance"]["waveform"] == waveform
    for row, resolution in zip(got["rows"], (300.0, 500.0), strict=True):
        # no series column: that model has no zone but the sine's first
        assert not any(name.startswith("series") for name in row)
        want = st.voltages(4.0, 100.0, resolution, 1.0, zone=int(zone),
                           waveform=st.parse_waveform(waveform))
        assert (row["exact_rf_voltage_v"], row["exact_dc_voltage_v"]) == (want.rf_voltage_v,
                                                                          want.dc_voltage_v)
        assert (row["beta_x"], row["beta_y"]) == (want.beta_x, want.beta_y)
        # found again from the voltages on the zone's own boundaries
        assert row["exact_resolution"] == pytest.approx(resolution, rel=1e-9)


def test_compare_in_the_plain_drive_still_sets_both_models_side_by_side():
    status, plain, err = run(*COMPARE, "--json")
    assert status == 0, err
    for options in (["--zone", "1"], ["--waveform", "sine"]):
        assert run(*COMPARE, *options, "--json")[1] == plain


# Each new option with NaN, +-inf, 0, negative, huge and wrong-type values,
# and the combinations that make no sense: (argv, status, words).
HOSTILE = [
    *[([*VOLTAGES, f"--zone={value}"], 2, words) for value, words in [
        ("nan", "invalid int value"), ("inf", "invalid int value"), ("-inf", "invalid int value"),
        ("0", "zone 0 is not offered for the sine"), ("-1", "zone -1 is not offered"),
        ("4", "zone 4 is not offered for the sine: its zones are 1, 2 and 3"),
        ("99999999999999999999", "zone 99999999999999999999 is not offered"),
        ("1.5", "invalid int value"), ("two", "invalid int value")]],
    *[([*VOLTAGES, f"--waveform={value}"], 2, words) for value, words in [
        ("rectangular:0.5,0.6,0", "t1 + t2 + t3 must be 1, not 1.1"),
        ("rectangular:0.5,-0.1,0.6", "t2 must be finite and not negative"),
        ("rectangular:nan,0.5,0.5", "t1 must be finite and not negative"),
        ("rectangular:inf,0,0", "t1 must be finite and not negative"),
        ("rectangular:-inf,1,1", "t1 must be finite and not negative"),
        ("rectangular:0,0,0", "t1 + t2 + t3 must be 1, not 0.0"),
        ("rectangular:1e308,1e308,0", "t1 + t2 + t3 must be 1, not inf"),
        ("rectangular:a,b,c", "must be numbers"), ("rectangular:0.5,0.5", "waveform must be"),
        ("square", "waveform must be 'sine' or 'rectangular:T1,T2,T3', not 'square'"),
        ("", "waveform must be")]],
    *[([*COMPARE, f"--zone={value}"], 2, words) for value, words in [
        ("nan", "invalid int value"), ("inf", "invalid int value"), ("-inf", "invalid int value"),
        ("0", "--zone: zone 0 is not offered"), ("-3", "--zone: zone -3 is not offered"),
        ("4", "zone 4 is not offered for the sine"),
        ("99999999999999999999", "zone 99999999999999999999 is not offered"),
        ("2.0", "invalid int value"), ("II", "invalid int value")]],
    *[([*COMPARE, f"--waveform={value}"], 2, words) for value, words in [
        ("nan", "waveform must be"), ("inf", "waveform must be"), ("0", "waveform must be"),
        ("rectangular:nan,0.5,0.5", "t1 must be finite and not negative"),
        ("rectangular:inf,0,0", "t1 must be finite and not negative"),
        ("rectangular:0.5,-inf,0.5", "t2 must be finite and not negative"),
        ("rectangular:0,0,0", "t1 + t2 + t3 must be 1, not 0.0"),
        ("rectangular:1e308,1e308,0", "t1 + t2 + t3 must be 1, not inf"),
        ("rectangular:a,b,c", "must be numbers")]],
    ([*COMPARE, "--zone", "3", "--waveform", "rectangular:0.5,0,0.5"], 2,
     "zone 3 is not offered for a rectangular wave: its zone is 1"),
    ([*COMPARE[:-2], "50", "--zone", "2"], 1,
     "at R = 50.0: requested resolution is unreachable; no operating point exists: R = 50.0 "
     "is outside the range of zone 2 of the sine, above 114.2"),
    ([*COMPARE, "--waveform", "rectangular:1,0,0"], 1, "has no tips where both axes are stable"),
    ([*VOLTAGES, "--zone", "2", "--waveform", "rectangular:0.5,0,0.5"], 2,
     "zone 2 is not offered for a rectangular wave: its zone is 1"),
    *[([*DIGITAL, f"--rf-v={value}"], 2, words) for value, words in [
        ("nan", "--rf-v must be finite and positive"), ("inf", "--rf-v must be finite"),
        ("-inf", "--rf-v must be finite"), ("0", "--rf-v must be finite and positive"),
        ("-5", "--rf-v must be finite and positive"), ("volts", "invalid float value")]],
    ([*DIGITAL, "--rf-v", "1e308"], 2,
     "--r0-mm, --mz and --rf-v out of range: the frequency in Hz overflows"),
    ([*DIGITAL, "--rf-v", "1000", "--freq-mhz", "1"], 2, "give --freq-mhz, or --rf-v"),
    ([*DIGITAL], 2, "the following arguments are required: --freq-mhz"),
    ([*VOLTAGES, "--rf-v", "1000"], 2, "--rf-v finds the frequency of a drive in a --zone"),
    ([*MASS, "--zone", "2", "--dc-v", "nan"], 2, "--dc-v must be finite"),
    ([*MASS, "--zone", "2", "--dc-v", "inf"], 2, "--dc-v must be finite"),
    ([*DIAGRAM, "--zone", "5"], 2, "zone 5 is not offered"),
    (["scan", *COMMON, "--mz-start", "100", "--mz-stop", "101", "--mz-step", "1",
      "--resolution", "300", "--waveform", "rectangular:0.5,0.5,0.5"], 2,
     "t1 + t2 + t3 must be 1, not 1.5"),
    (["scan", *COMMON, "--mz-start", "100", "--mz-stop", "101", "--mz-step", "1",
      "--resolution", "30", "--zone", "2"], 1,
     "at row 1 (m/z 100.0): requested resolution is unreachable"),
    ([*DIAGRAM, "--waveform", "rectangular:1,1,1"], 2, "t1 + t2 + t3 must be 1, not 3.0"),
    # A request the zone cannot answer: status 1 with the zone's range.
    ([*VOLTAGES, "--waveform", "rectangular:1,0,0"], 1,
     "zone 1 of the rectangular wave (1.0, 0.0, 0.0) has no tips where both axes are stable"),
    ([*VOLTAGES[:-1], "50", "--zone", "2"], 1,
     "R = 50.0 is outside the range of zone 2 of the sine, above 114.2"),
    ([*VOLTAGES[:-1], "1e12", "--zone", "3"], 1, "and up to 100000000.0"),
    ([*MASS, "--zone", "2", "--dc-v", "300"], 1,
     "puts the scan line outside zone 2 of the sine, whose lines have DC/RF between"),
    ([*MASS, "--waveform", "rectangular:0.5,0,0.5", "--dc-v=-3000"], 1,
     "outside zone 1 of the rectangular wave (0.5, 0.0, 0.5)"),
]


@pytest.mark.parametrize("argv, status, words", HOSTILE)
def test_hostile_values_are_refused_in_one_line(argv, status, words):
    got, out, err = run(*argv)
    lines = [line for line in err.splitlines() if not line.startswith("rodvolt: warning: ")]
    assert got == status, err
    assert len(lines) == 1, err
    assert words in lines[0]
    assert "Traceback" not in err
    # A scan streams: its provenance and header may precede a failing row.
    assert out == "" or (argv[0] in ("scan", "compare") and status == 1)
