"""The rodvolt command: its output is the module's, in every format."""

import csv
import io
import json
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import rodvolt
import rodvolt_tools
from rodvolt_tools import exact
from rodvolt_tools.cli import main

COMMON = ["--r0-mm", "4", "--freq-mhz", "1"]


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = main(list(argv), out, err)
    return status, out.getvalue(), err.getvalue()


def parse_table(text):
    header, *rows = [line.split() for line in text.splitlines()]
    return [dict(zip(header, map(float, row))) for row in rows]


def parse(text, fmt):
    if fmt == "json":
        return json.loads(text)
    if fmt == "csv":
        return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(io.StringIO(text))]
    return parse_table(text)


def test_the_installed_command_prints_the_modules_result_as_json():
    script = Path(sysconfig.get_path("scripts")) / "rodvolt"
    done = subprocess.run(
        [script, "voltages", *COMMON, "--mz", "100", "--resolution", "1000", "--json"],
        capture_output=True, text=True, check=True,
    )
    assert done.stdout == json.dumps(rodvolt.calculate_voltages(4, 100, 1000, 1)) + "\n"
    assert json.loads(done.stdout) == {
        "rf_voltage_v": 231.1026518421835, "dc_voltage_v": 38.76763734822119}


def test_the_installed_command_with_the_exact_model_prints_the_exact_function_as_json():
    script = Path(sysconfig.get_path("scripts")) / "rodvolt"
    done = subprocess.run(
        [script, "voltages", *COMMON, "--mz", "100", "--resolution", "1000", "--model", "exact",
         "--json"], capture_output=True, text=True, check=True,
    )
    assert json.loads(done.stdout) == exact.calculate_voltages(4, 100, 1000, 1)
    assert json.loads(done.stdout) != rodvolt.calculate_voltages(4, 100, 1000, 1)


@pytest.mark.parametrize("model", ["series", "exact"])
@pytest.mark.parametrize(
    "argv, call",
    [(["voltages", *COMMON, "--mz", "100", "--resolution", "300"],
      lambda model: rodvolt_tools.voltages(4, 100, 300, 1, model=model)),
     (["mass", *COMMON, "--rf-v", "200", "--dc-v", "30"],
      lambda model: rodvolt_tools.mass_resolution(4, 200, 30, 1, model=model))],
)
def test_details_show_the_whole_operating_point(argv, call, model):
    expected = call(model).as_dict()
    status, out, _ = run(*argv, "--model", model, "--details", "--json")
    assert status == 0 and json.loads(out) == expected
    status, out, _ = run(*argv, "--model", model, "--details")
    lines = dict(line.split(None, 1) for line in out.splitlines())
    assert lines["model"] == model
    for name, value in expected.items():
        if name != "model":
            assert float(lines[name].split()[0]) == value, name


def test_python_m_runs_the_command():
    done = subprocess.run([sys.executable, "-m", "rodvolt_tools", "--version"],
                          capture_output=True, text=True, check=True)
    assert done.stdout == f"rodvolt {rodvolt.__version__}\n"


@pytest.mark.parametrize("as_json", [False, True])
@pytest.mark.parametrize(
    "argv, expected",
    [
        (["voltages", *COMMON, "--mz", "100", "--resolution", "100"],
         rodvolt.calculate_voltages(4, 100, 100, 1)),
        (["voltages", *COMMON, "--mz", "1e3", "--resolution", "2.5"],
         rodvolt.calculate_voltages(4, 1e3, 2.5, 1)),
        (["mass", *COMMON, "--rf-v", "200", "--dc-v", "30"],
         rodvolt.calculate_mass_resolution(4, 200, 30, 1)),
    ],
)
def test_single_results_equal_the_module(argv, expected, as_json):
    status, out, err = run(*argv, *(["--json"] if as_json else []))
    assert (status, err) == (0, "")
    got = json.loads(out) if as_json else parse_table(out)[0]
    assert list(got.items()) == list(expected.items())
    # The series model is the default.
    assert run(*argv, "--model", "series", *(["--json"] if as_json else [])) == (status, out, err)


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["voltages", *COMMON, "--mz", "100", "--resolution", "100"],
         exact.calculate_voltages(4, 100, 100, 1)),
        (["mass", *COMMON, "--rf-v", "200", "--dc-v", "30"],
         exact.calculate_mass_resolution(4, 200, 30, 1)),
    ],
)
def test_exact_model_results_equal_the_exact_functions(argv, expected):
    for as_json in (False, True):
        status, out, err = run(*argv, "--model", "exact", *(["--json"] if as_json else []))
        assert (status, err) == (0, "")
        got = json.loads(out) if as_json else parse_table(out)[0]
        assert list(got.items()) == list(expected.items())


SCAN = ["scan", *COMMON, "--mz-start", "100", "--mz-stop", "101"]


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_peak_width_scan_row_by_row(fmt):
    status, out, _ = run(*SCAN, "--mz-step", "0.25", "--peak-width", "0.7", "--format", fmt)
    assert status == 0
    rows = parse(out, fmt)
    assert [r["mz"] for r in rows] == [100.0, 100.25, 100.5, 100.75, 101.0]
    for r in rows:
        assert r["resolution"] == r["mz"] / 0.7
        expected = rodvolt.calculate_voltages(4.0, r["mz"], r["mz"] / 0.7, 1.0)
        assert (r["rf_voltage_v"], r["dc_voltage_v"]) == tuple(expected.values())


def test_exact_model_scan():
    status, out, _ = run(*SCAN, "--mz-step", "0.5", "--resolution", "2000", "--model", "exact",
                         "--format", "json")
    assert status == 0
    rows = json.loads(out)
    assert [r["mz"] for r in rows] == [100.0, 100.5, 101.0]
    for r in rows:
        assert {k: r[k] for k in ("rf_voltage_v", "dc_voltage_v")} == exact.calculate_voltages(
            4.0, r["mz"], 2000.0, 1.0)


def test_constant_resolution_scan_with_a_step_that_does_not_divide_the_range():
    status, out, _ = run(*SCAN, "--mz-step", "0.3", "--resolution", "500", "--format", "csv")
    rows = parse(out, "csv")
    assert [r["mz"] for r in rows] == [100.0, 100 + 0.3, 100 + 2 * 0.3, 100 + 3 * 0.3]
    assert all(r["resolution"] == 500.0 for r in rows)
    assert rows[-1]["rf_voltage_v"] == rodvolt.calculate_voltages(4, 100 + 3 * 0.3, 500, 1)[
        "rf_voltage_v"]


def test_scan_includes_a_stop_reached_only_up_to_rounding():
    status, out, _ = run("scan", *COMMON, "--mz-start", "0.3", "--mz-stop", "0.6",
                         "--mz-step", "0.1", "--resolution", "10", "--format", "json")
    assert [r["mz"] for r in json.loads(out)] == [0.3, 0.4, 0.5, 0.3 + 3 * 0.1]


def test_a_single_point_scan():
    status, out, _ = run("scan", *COMMON, "--mz-start", "28", "--mz-stop", "28",
                         "--mz-step", "1", "--resolution", "10", "--format", "json")
    assert [r["mz"] for r in json.loads(out)] == [28.0]


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["voltages", *COMMON, "--mz", "abc", "--resolution", "10"], 2,
         "argument --mz: invalid float value: 'abc'"),
        (["mass", "--r0-mm", "4", "--rf-v", "1", "--dc-v", "1"], 2,
         "the following arguments are required: --freq-mhz"),
        ([*SCAN, "--mz-step", "1", "--resolution", "5", "--peak-width", "1"], 2,
         "argument --peak-width: not allowed with argument --resolution"),
        ([*SCAN, "--mz-step", "1"], 2, "one of the arguments --resolution --peak-width is required"),
        ([*SCAN, "--mz-step", "0", "--resolution", "5"], 2, "must be finite and positive: '0'"),
        ([*SCAN, "--mz-step", "1", "--resolution", "5", "--format", "xml"], 2, "invalid choice"),
        (["voltages", *COMMON, "--mz", "-1", "--resolution", "10"], 1,
         "rodvolt: error: target_m_over_q_amu_per_z must be finite and positive"),
        (["voltages", *COMMON, "--mz", "100", "--resolution", "0.5"], 1,
         "rodvolt: error: requested resolution is unreachable; no operating point exists"),
        (["mass", *COMMON, "--rf-v", "100", "--dc-v", "nan"], 1,
         "rodvolt: error: dc_voltage_v must be finite and positive"),
        (["mass", *COMMON, "--rf-v", "100", "--dc-v", "20"], 1,
         "rodvolt: error: voltage ratio gives no transmitted operating window"),
        (["scan", *COMMON, "--mz-start", "0.1", "--mz-stop", "2", "--mz-step", "0.5",
          "--peak-width", "1"], 1,
         "rodvolt: error: at m/z 0.1: requested resolution is unreachable; no operating point exists"),
        (["scan", *COMMON, "--mz-start", "5", "--mz-stop", "2", "--mz-step", "1",
          "--resolution", "9"], 1, "rodvolt: error: --mz-stop must not be below --mz-start"),
        (["diagram", *COMMON, "--mz", "100", "--resolution", "10", "--output", "x.gif"], 1,
         "rodvolt: error: the diagram is written as PNG, SVG or PDF, not 'x.gif'"),
        (["voltages", *COMMON, "--mz", "100", "--resolution", "1e10", "--model", "exact"], 1,
         "rodvolt: error: requested resolution is unreachable; no operating point exists: "
         "R = 10000000000.0 is above 1000000000.0"),
        (["mass", *COMMON, "--rf-v", "100", "--dc-v", "16.8", "--model", "exact"], 1,
         "rodvolt: error: voltage ratio gives no transmitted operating window: DC/RF = 0.168"),
        (["voltages", *COMMON, "--mz", "100", "--resolution", "10", "--model", "mathieu"], 2,
         "argument --model: invalid choice: 'mathieu'"),
    ],
)
def test_errors_are_one_clean_line(argv, status, message, capsys):
    try:
        got = main(argv)
    except SystemExit as exit_:  # argparse's usage errors
        got = exit_.code
    err = capsys.readouterr().err
    assert got == status
    assert message in err
    assert "Traceback" not in err
    # The message is one line, the last; a usage error has argparse's usage above it.
    *usage, last = err.strip().splitlines()
    assert message in last
    assert all(line.startswith(("usage:", " ")) for line in usage)
    assert usage if status == 2 else not usage


@pytest.mark.parametrize("options", [[], ["--model", "exact", "--overlay"]])
@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml"), (".pdf", b"%PDF")])
def test_diagram_writes_each_format(tmp_path, suffix, magic, options):
    path = tmp_path / f"region{suffix}"
    status, out, err = run("diagram", *COMMON, "--mz", "100", "--resolution", "1000",
                           "--output", str(path), *options)
    assert (status, err) == (0, "")
    data = path.read_bytes()
    assert data.startswith(magic) and len(data) > 5000


def test_diagram_without_matplotlib_says_how_to_get_it(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    status, out, err = run("diagram", *COMMON, "--mz", "100", "--resolution", "10",
                           "--output", str(tmp_path / "x.png"))
    assert status == 1
    assert err == "rodvolt: error: the diagram needs matplotlib: pip install 'rodvolt[plot]'\n"
    assert not (tmp_path / "x.png").exists()


def test_diagram_traces_the_region_through_the_module():
    from rodvolt_tools import diagram

    outline = diagram.region_outline(4.0, 1.0, 100.0)
    apex_rf, apex_dc = max(outline, key=lambda p: p[1])
    volts = rodvolt.calculate_voltages(4.0, 100.0, 1e9, 1.0)  # the top of the region
    assert apex_rf == pytest.approx(volts["rf_voltage_v"], rel=1e-6)
    assert apex_dc == pytest.approx(volts["dc_voltage_v"], rel=1e-6)
    low, centre, high = diagram.window_in_rf(4.0, 1.0, 100.0, 0.15)
    assert low < centre < high
    back = rodvolt.calculate_mass_resolution(4.0, centre, 0.15 * centre, 1.0)
    assert back["m_over_q_amu_per_z"] == pytest.approx(100.0, rel=1e-14)


def test_diagram_traces_the_exact_region_to_its_apex():
    from rodvolt_tools import diagram

    outline = diagram.region_outline(4.0, 1.0, 100.0, model="exact")
    apex_rf, apex_dc = max(outline, key=lambda p: p[1])
    assert apex_dc / apex_rf == pytest.approx(exact.APEX_DC_RF_RATIO, rel=1e-8)
    # The RF voltage at which m/z 100 sits at the apex's q.
    apex = rodvolt_tools.voltages(4.0, 100.0, exact.MAX_RESOLUTION, 1.0, model="exact")
    assert apex_rf == pytest.approx(apex.rf_voltage_v, rel=1e-6)
    assert apex.q_center == pytest.approx(exact.APEX_Q, rel=1e-8)
