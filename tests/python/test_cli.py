"""The rodvolt command: its numbers are the models' own, in every format and
convention; scans stream; every failure is one line with the right status."""

import contextlib
import csv
import io
import json
import math
import re
import os
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from children import sigint_default

import rodvolt
import rodvolt_tools
from rodvolt_tools import cli, exact, field, transmission
from rodvolt_tools.cli import main

COMMON = ["--r0-mm", "4", "--freq-mhz", "1"]
SCRIPT = Path(sysconfig.get_path("scripts")) / "rodvolt"


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stderr(err):  # where argparse writes its usage errors
            status = main(list(argv), out, err)
    except SystemExit as exit_:
        status = exit_.code
    return status, out.getvalue(), err.getvalue()


def parse_record(text, fmt):
    """A single result in any format, as a dict of its printed values."""
    if fmt == "json":
        return json.loads(text)
    if fmt == "csv":
        (row,) = csv.DictReader(io.StringIO(text))
        return {k: v if k == "model" else float(v) for k, v in row.items()}
    record = {}
    for line in text.splitlines():
        name, value, *_ = line.split()
        record[name] = value if name == "model" else float(value)
    return record


def provenance_of(text, fmt):
    """What a scan's or simulation's output records to repeat it."""
    if fmt == "json":
        return json.loads(text)["provenance"]
    lines = [line[2:] for line in text.splitlines() if line.startswith("# ")]
    return {key: json.loads(value) for key, value in (line.split(": ", 1) for line in lines)}


def parse_rows(text, fmt):
    if fmt == "json":
        return json.loads(text)["rows"]
    data = [line for line in text.splitlines() if not line.startswith("#")]
    if fmt == "csv":
        return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(data)]
    header, _units, *rows = data
    names = header.split()
    return [dict(zip(names, map(float, row.split()))) for row in rows]


# ------------------------------------------------------------ the models' numbers

def test_the_installed_command_prints_the_models_operating_point_as_json():
    for model, module in (("series", rodvolt), ("exact", exact)):
        done = subprocess.run(
            [SCRIPT, "voltages", *COMMON, "--mz", "100", "--resolution", "1000", "--model", model,
             "--json"], capture_output=True, text=True, check=True)
        got = json.loads(done.stdout)
        assert got == rodvolt_tools.voltages(4, 100, 1000, 1, model=model).as_dict()
        assert {k: got[k] for k in ("rf_voltage_v", "dc_voltage_v")} == \
            module.calculate_voltages(4, 100, 1000, 1)


def test_python_m_runs_the_command():
    done = subprocess.run([sys.executable, "-m", "rodvolt_tools", "--version"],
                          capture_output=True, text=True, check=True)
    assert done.stdout == f"rodvolt {rodvolt.__version__}\n"


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
@pytest.mark.parametrize("model", ["series", "exact"])
@pytest.mark.parametrize("argv, call", [
    (["voltages", *COMMON, "--mz", "100", "--resolution", "300"],
     lambda model: rodvolt_tools.voltages(4, 100, 300, 1, model=model)),
    (["mass", *COMMON, "--rf-v", "200", "--dc-v", "30"],
     lambda model: rodvolt_tools.mass_resolution(4, 200, 30, 1, model=model)),
])
def test_single_results_are_the_whole_operating_point(argv, call, model, fmt):
    status, out, err = run(*argv, "--model", model, "--format", fmt)
    assert (status, err) == (0, "")
    assert parse_record(out, fmt) == call(model).as_dict()


def test_json_is_a_shorthand_and_series_the_default():
    argv = ["voltages", *COMMON, "--mz", "100", "--resolution", "300"]
    assert run(*argv, "--json") == run(*argv, "--format", "json", "--model", "series")


@pytest.mark.parametrize("rf_convention, rf_scale, rf_name", [
    ("rod-pp", 1.0, "rf_voltage_v"), ("rod-0p", 0.5, "rf_voltage_v_rod_0p"),
    ("pole-pp", 2.0, "rf_voltage_v_pole_pp")])
@pytest.mark.parametrize("dc_convention, dc_scale, dc_name", [
    ("pole", 1.0, "dc_voltage_v"), ("rod", 0.5, "dc_voltage_v_rod")])
def test_voltage_conventions_in_and_out(rf_convention, rf_scale, rf_name, dc_convention,
                                        dc_scale, dc_name):
    conventions = ["--rf-convention", rf_convention, "--dc-convention", dc_convention]
    module = rodvolt.calculate_voltages(4, 100, 1000, 1)
    _, out, _ = run("voltages", *COMMON, "--mz", "100", "--resolution", "1000", "--json",
                    *conventions)
    got = json.loads(out)
    assert got[rf_name] == module["rf_voltage_v"] * rf_scale
    assert got[dc_name] == module["dc_voltage_v"] * dc_scale
    # The same voltages, given in those conventions, transmit m/z 100 again.
    _, out, _ = run("mass", *COMMON, "--rf-v", repr(got[rf_name]), "--dc-v", repr(got[dc_name]),
                    "--json", *conventions)
    assert json.loads(out)["m_over_q_amu_per_z"] == 100.0
    # The table names the convention in its unit column.
    _, out, _ = run("voltages", *COMMON, "--mz", "100", "--resolution", "1000", *conventions)
    assert cli.RF_CONVENTIONS[rf_convention][1] in out
    assert cli.DC_CONVENTIONS[dc_convention][1] in out


@pytest.mark.parametrize("model, q_zero", [("series", 0.909104), ("exact", exact.B1_ZERO_Q)])
def test_rf_only_operation_reports_the_low_mass_cutoff(model, q_zero):
    status, out, _ = run("mass", *COMMON, "--rf-v", "231", "--dc-v", "0", "--model", model)
    assert status == 0
    assert "every m/z above the low-mass cut-off is transmitted" in out
    _, out, _ = run("mass", *COMMON, "--rf-v", "231", "--dc-v", "0", "--model", model, "--json")
    got = json.loads(out)
    # q = 2 e V_rf / (m (2 pi f r0)^2) reaches q_zero at the cut-off.
    omega_r0 = 2 * math.pi * 1e6 * 4e-3
    expected = 2 * 1.602176634e-19 * 231 / (q_zero * omega_r0**2) / 1.6605390666e-27
    assert got["low_mass_cutoff_amu_per_z"] == pytest.approx(expected, rel=1e-14)
    assert got["dc_voltage_v"] == 0.0


# ------------------------------------------------------------ scans

SCAN = ["scan", *COMMON, "--mz-start", "100", "--mz-stop", "101"]


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
@pytest.mark.parametrize("model", ["series", "exact"])
def test_peak_width_scan_row_by_row(fmt, model):
    status, out, _ = run(*SCAN, "--mz-step", "0.25", "--peak-width", "0.7", "--format", fmt,
                         "--model", model)
    assert status == 0
    rows = parse_rows(out, fmt)
    assert [r["m_over_q_amu_per_z"] for r in rows] == [100.0, 100.25, 100.5, 100.75, 101.0]
    functions = rodvolt if model == "series" else exact
    for r in rows:
        assert r["resolution"] == r["m_over_q_amu_per_z"] / 0.7
        expected = functions.calculate_voltages(4.0, r["m_over_q_amu_per_z"], r["resolution"], 1.0)
        assert (r["rf_voltage_v"], r["dc_voltage_v"]) == tuple(expected.values())


@pytest.mark.parametrize("start, stop, step, expected", [
    ("0.3", "0.6", "0.1", ["0.3", "0.4", "0.5", "0.6"]),        # 0.3 + 3 * 0.1 is 0.6 here
    ("100", "101", "0.3", ["100", "100.3", "100.6", "100.9"]),  # the stop is off the grid
    ("28", "28", "1", ["28"]),
    ("1e-1", "3e-1", "1e-1", ["0.1", "0.2", "0.3"]),
    ("99.99", "100.02", "0.01", ["99.99", "100", "100.01", "100.02"]),
])
def test_the_grid_is_the_decimals_typed(start, stop, step, expected):
    status, out, _ = run("scan", *COMMON, "--mz-start", start, "--mz-stop", stop, "--mz-step",
                         step, "--resolution", "10", "--format", "csv")
    assert status == 0
    printed = [line.split(",")[0] for line in out.splitlines()
               if not line.startswith("#")][1:]
    assert [float(p) for p in printed] == [float(e) for e in expected]
    assert printed == [repr(float(e)) for e in expected]


def test_scan_rows_are_written_while_the_scan_runs(monkeypatch):
    """The first row is out before the second chunk is computed, and no
    chunk outlives its rows."""
    calls = []
    real = rodvolt_tools.voltages_array

    def counting(*args, **kwargs):
        calls.append(len(args[1]))
        return real(*args, **kwargs)

    monkeypatch.setattr(rodvolt_tools, "voltages_array", counting)

    class Out(io.StringIO):
        calls_at_first_row = None

        def write(self, text):
            if self.calls_at_first_row is None and text.startswith("1."):
                self.calls_at_first_row = len(calls)
            return super().write(text)

    out = Out()
    status = main(["scan", *COMMON, "--mz-start", "1", "--mz-stop", "10000", "--mz-step", "1",
                   "--resolution", "10", "--format", "csv"], out, io.StringIO())
    assert status == 0
    assert out.calls_at_first_row == 1
    # Streamed in chunks: more than one call, each far smaller than the scan.
    assert len(calls) > 1 and sum(calls) == 10000 and max(calls) < 10000


@pytest.mark.parametrize("argv, message", [
    (["--mz-stop", "1e300", "--mz-step", "1"],
     "the scan has about 1e+300 rows, more than --max-rows 1000000; raise --max-rows to allow it"),
    (["--mz-stop", "1000001", "--mz-step", "0.5"],
     "the scan has 2000001 rows, more than --max-rows 1000000"),
    (["--mz-stop", "30", "--mz-step", "1", "--max-rows", "20"],
     "the scan has 30 rows, more than --max-rows 20"),
])
def test_a_scan_too_long_is_refused_at_once_with_its_count(argv, message):
    status, out, err = run("scan", *COMMON, "--mz-start", "1", "--resolution", "10", *argv)
    assert (status, out) == (2, "")
    assert message in err


def test_a_failing_row_leaves_valid_json():
    # R = m/z / 1e-9 passes the exact model's limit at the second row.
    status, out, err = run("scan", *COMMON, "--mz-start", "1", "--mz-stop", "3", "--mz-step", "1",
                           "--peak-width", "1e-9", "--model", "exact", "--format", "json")
    assert status == 1
    rows = json.loads(out)["rows"]  # the rows before the failure, still valid JSON
    assert [r["m_over_q_amu_per_z"] for r in rows] == [1.0]
    assert err == (f"rodvolt scan: error: at row 2 (m/z 2.0): requested resolution is "
                   f"unreachable; no operating point exists: R = {2 / 1e-9!r} is above "
                   f"1000000000.0, the largest resolution that double precision resolves to "
                   f"1e-6 at the apex\n")


# ------------------------------------------------------------ failures

@pytest.mark.parametrize("argv, status, message", [
    (["voltages", *COMMON, "--mz", "abc", "--resolution", "10"], 2,
     "rodvolt voltages: error: argument --mz: invalid float value: 'abc'"),
    (["mass", "--r0-mm", "4", "--rf-v", "1", "--dc-v", "1"], 2,
     "rodvolt mass: error: the following arguments are required: --freq-mhz"),
    ([*SCAN, "--mz-step", "1", "--resolution", "5", "--peak-width", "1"], 2,
     "argument --peak-width: not allowed with argument --resolution"),
    ([*SCAN, "--mz-step", "0", "--resolution", "5"], 2,
     "rodvolt scan: error: --mz-step must be finite and positive"),
    ([*SCAN, "--mz-step", "1", "--peak-width", "0"], 2,
     "rodvolt scan: error: --peak-width must be finite and positive"),
    (["scan", *COMMON, "--mz-start", "nan", "--mz-stop", "2", "--mz-step", "1",
      "--resolution", "9"], 2, "rodvolt scan: error: --mz-start must be finite and positive"),
    (["scan", *COMMON, "--mz-start", "5", "--mz-stop", "2", "--mz-step", "1",
      "--resolution", "9"], 2, "rodvolt scan: error: --mz-stop 2 is below --mz-start 5"),
    (["voltages", "--r0-mm", "-4", "--freq-mhz", "1", "--mz", "100", "--resolution", "10"], 2,
     "rodvolt voltages: error: --r0-mm must be finite and positive"),
    (["voltages", *COMMON, "--mz", "-1", "--resolution", "10"], 2,
     "rodvolt voltages: error: --mz must be finite and positive"),
    (["mass", *COMMON, "--rf-v", "100", "--dc-v", "nan"], 2,
     "rodvolt mass: error: --dc-v must be finite and not negative"),
    (["voltages", "--r0-mm", "5e-324", "--freq-mhz", "1e300", "--mz", "100", "--resolution",
      "10"], 2, "rodvolt voltages: error: --r0-mm out of range: r0 in metres underflows to 0.0"),
    (["diagram", *COMMON, "--mz", "1e-300", "--resolution", "10", "--output", "x.png"], 2,
     "rodvolt diagram: error: --mz out of range: the mass in kg underflows to 0.0"),
    (["voltages", *COMMON, "--mz", "100", "--resolution", "0.4"], 1,
     "rodvolt voltages: error: requested resolution is unreachable; no operating point exists: "
     "R = 0.4 is not above 0.5000029646203545, the resolution of the series model's flattest "
     "scan line"),
    (["voltages", *COMMON, "--mz", "100", "--resolution", "2e9", "--model", "exact"], 1,
     "rodvolt voltages: error: requested resolution is unreachable; no operating point exists: "
     "R = 2000000000.0 is above 1000000000.0, the largest resolution that double precision "
     "resolves"),
    (["mass", *COMMON, "--rf-v", "100", "--dc-v", "20"], 1,
     "rodvolt mass: error: voltage ratio gives no transmitted operating window: DC/RF = 0.2 is "
     "at or above the apex ratio 0.1678772843813444"),
    (["mass", *COMMON, "--rf-v", "100", "--dc-v", "16.8", "--model", "exact"], 1,
     f"is at or above the apex ratio {exact.APEX_DC_RF_RATIO!r}"),
    (["mass", "--r0-mm", "1e-200", "--freq-mhz", "1e-200", "--rf-v", "200", "--dc-v", "30"], 1,
     "rodvolt mass: error: the result is not finite: m_over_q_amu_per_z = inf"),
    (["scan", *COMMON, "--mz-start", "0.1", "--mz-stop", "2", "--mz-step", "0.5",
      "--peak-width", "1"], 1,
     "rodvolt scan: error: at row 1 (m/z 0.1): requested resolution is unreachable; no "
     "operating point exists: R = 0.1 is not above 0.5000029646203545"),
    (["compare", *COMMON, "--mz", "100", "--resolution", "10", "0.3"], 1,
     "rodvolt compare: error: at R = 0.3: requested resolution is unreachable"),
    (["diagram", *COMMON, "--mz", "100", "--resolution", "10", "--output", "x.gif"], 2,
     "rodvolt diagram: error: the diagram is written as PNG, SVG or PDF, not 'x.gif'"),
    (["voltages", *COMMON, "--mz", "100", "--resolution", "10", "--model", "mathieu"], 2,
     "argument --model: invalid choice: 'mathieu'"),
])
def test_failures_are_one_line_with_their_status(argv, status, message):
    got, out, err = run(*argv)
    assert got == status
    errors = [line for line in err.splitlines() if not line.startswith("rodvolt: warning: ")]
    assert len(errors) == 1, err
    assert message in errors[0]
    assert "Traceback" not in err


@pytest.mark.parametrize("argv, warning", [
    (["--r0-mm", "0.004", "--freq-mhz", "1"], "--r0-mm 0.004 is outside 0.5-50 mm"),
    (["--r0-mm", "4", "--freq-mhz", "1000000"], "--freq-mhz 1000000.0 is outside 0.05-50 MHz"),
])
def test_a_radius_or_frequency_in_the_wrong_unit_is_warned_of_and_answered(argv, warning):
    status, out, err = run("voltages", *argv, "--mz", "100", "--resolution", "10", "--json")
    assert status == 0 and json.loads(out)
    assert err.startswith("rodvolt: warning: ") and warning in err and len(err.splitlines()) == 1


def long_scan(stdout):
    return subprocess.Popen(
        [SCRIPT, "scan", *COMMON, "--mz-start", "1", "--mz-stop", "900000", "--mz-step", "1",
         "--resolution", "100"], stdout=stdout, stderr=subprocess.PIPE, text=True,
        preexec_fn=sigint_default)


def test_ctrl_c_exits_130_without_a_traceback():
    process = long_scan(subprocess.PIPE)
    process.stdout.readline()  # running, and past its start-up
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130
    assert "Traceback" not in err


def test_a_closed_pipe_ends_quietly():
    process = long_scan(subprocess.PIPE)
    process.stdout.readline()
    process.stdout.close()
    _, err = process.communicate(timeout=60)
    assert (process.returncode, err) == (141, "")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_stdout_gives_one_line():
    with open("/dev/full", "w") as full:
        done = subprocess.run([SCRIPT, "voltages", *COMMON, "--mz", "100", "--resolution", "10"],
                              stdout=full, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == "rodvolt voltages: error: cannot write the output: No space left on device\n"


def test_a_closed_stdout_gives_one_line():
    done = subprocess.run(f"exec {SCRIPT} voltages {' '.join(COMMON)} --mz 100 --resolution 10 >&-",
                          shell=True, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == "rodvolt voltages: error: cannot write the output: standard output is closed\n"


# ------------------------------------------------------------ compare and diagram

def test_compare_shows_both_models_and_what_they_really_give():
    status, out, _ = run("compare", *COMMON, "--mz", "100", "--resolution", "100", "10000",
                         "--json")
    low, high = json.loads(out)
    assert low["series_rf_voltage_v"] == rodvolt.calculate_voltages(4, 100, 100, 1)["rf_voltage_v"]
    assert low["exact_rf_voltage_v"] == exact.calculate_voltages(4, 100, 100, 1)["rf_voltage_v"]
    assert low["series_exact_resolution"] == pytest.approx(102.83, rel=1e-4)
    assert high["series_exact_resolution"] is None  # above the exact apex: nothing passes
    assert high["exact_resolution"] == pytest.approx(10000, rel=1e-9)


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
    assert err == ("rodvolt diagram: error: the diagram needs matplotlib: "
                   "pip install 'rodvolt[plot]'\n")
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
    apex = rodvolt_tools.voltages(4.0, 100.0, exact.MAX_RESOLUTION, 1.0, model="exact")
    assert apex_rf == pytest.approx(apex.rf_voltage_v, rel=1e-6)
    assert apex.q_center == pytest.approx(exact.APEX_Q, rel=1e-8)


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, seconds, shown", [
    (Terminal, 3.0, True), (Terminal, 1.0, False), (io.StringIO, 3.0, False)])
def test_progress_shows_only_on_a_terminal_after_two_seconds(stream, seconds, shown):
    err = stream()
    progress = cli.Progress(err, total=1000)
    progress.start -= seconds
    progress.last -= seconds
    progress.update(250)
    assert ("250/1000 rows" in err.getvalue()) == shown
    progress.close()
    assert err.getvalue().endswith("\r") == shown


# ------------------------------------------------------------ finite rods

PEAK = ["peak", *COMMON, "--rod-length-mm", "200", "--ion-energy-ev", "5", "--points", "21",
        "--ions", "300"]


@pytest.mark.parametrize("sampling", [[], ["--sampling", "rqmc"]])
def test_peak_json_has_the_documented_keys_and_the_simulators_numbers(sampling):
    status, out, err = run(*PEAK, "--mz", "100", "--resolution", "100", "--model", "exact",
                           "--json", *sampling)
    assert (status, err) == (0, "")
    got = json.loads(out)
    assert list(got) == ["rf_voltage_v", "dc_voltage_v", "rf_cycles", "peak_transmission",
                         "resolution_fwhm", "resolution_fwhm_error", "resolution_10pct",
                         "resolution_10pct_error", "ion_cycles", "profile", "provenance"]
    assert got["resolution_10pct_error"] > 0
    expected = rodvolt_tools.transmission.peak(4.0, 1.0, 200.0, 5.0, m_over_q_amu_per_z=100.0,
                                               resolution=100.0, model="exact", ions=300,
                                               points=21, sampling=sampling[-1] if sampling
                                               else "random")
    assert got["provenance"]["sampling"] == (sampling[-1] if sampling else "random")
    assert got["profile"] == [{"mz": m, "transmission": t} for m, t in
                              zip(expected.m_over_q_amu_per_z.tolist(),
                                  expected.transmission.tolist())]
    assert (got["rf_cycles"], got["resolution_10pct"]) == (expected.rf_cycles,
                                                           expected.resolution_10pct)
    point = exact.calculate_voltages(4.0, 100.0, 100.0, 1.0)
    assert (got["rf_voltage_v"], got["dc_voltage_v"]) == tuple(point.values())


def test_peak_at_given_voltages_and_its_plot(tmp_path):
    path = tmp_path / "peak.png"
    status, out, err = run(*PEAK, "--rf-v", "230.3350908625044", "--dc-v", "38.36991753664632",
                           "--format", "csv", "--plot", str(path))
    assert (status, err) == (0, "")
    rows = list(csv.DictReader(line for line in out.splitlines() if not line.startswith("#")))
    assert len(rows) == 21 and max(float(r["transmission"]) for r in rows) > 0.3
    assert path.read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("extra, message", [
    ([], "give either --mz and --resolution, or --rf-v and --dc-v"),
    (["--mz", "100"], "--mz and --resolution go together"),
    (["--mz", "100", "--resolution", "10", "--rf-v", "10"],
     "give either --mz and --resolution, or --rf-v and --dc-v"),
    (["--mz", "100", "--resolution", "10", "--beam-radius-mm", "4"],
     "--beam-radius-mm must be below --r0-mm"),
    (["--mz", "100", "--resolution", "10", "--ions", "0"], "--ions must be between 1"),
    (["--mz", "100", "--resolution", "10", "--seed", "-1"], "--seed must be in [0, 2**64)"),
    # Anything but a choice ("-inf" reads as an option, so as none given).
    *[(["--mz", "100", "--resolution", "10", "--sampling", value], "argument --sampling: ")
      for value in ("sobol", "nan", "inf", "-inf", "0", "-1", "1e308", "RQMC", "")],
])
def test_peak_refuses_bad_requests_in_one_line(extra, message):
    status, out, err = run(*PEAK, *extra)
    assert status == 2 and out == ""
    assert err == f"rodvolt peak: error: {message}\n" or message in err


def test_voltages_and_scan_say_what_the_rods_reach():
    argv = ["--rod-length-mm", "200", "--ion-energy-ev", "5"]
    status, out, err = run("voltages", *COMMON, "--mz", "100", "--resolution", "2000", *argv,
                           "--json")
    got = json.loads(out)
    cycles = rodvolt_tools.transmission.rf_cycles(100.0, 1.0, 200.0, 5.0)
    assert got["rf_cycles"] == cycles
    # About n^2/17 at 10 % height at best, reached with a window of about n^2/4
    # (simulated, n = 100: 584 +- 20 at R = 2500).
    assert got["reachable_resolution_10pct"] == pytest.approx(cycles**2 / 17.1)
    assert got["best_window_resolution"] == pytest.approx(cycles**2 / 4)
    assert "R = 2000.0 at m/z 100.0 is beyond what 200.0 mm rods resolve" in err
    status, out, err = run("scan", *COMMON, "--mz-start", "100", "--mz-stop", "102",
                           "--mz-step", "1", "--resolution", "50", *argv, "--format", "csv")
    rows = parse_rows(out, "csv")
    assert [float(r["rf_cycles"]) for r in rows] == [
        rodvolt_tools.transmission.rf_cycles(m, 1.0, 200.0, 5.0) for m in (100.0, 101.0, 102.0)]
    assert err == ""  # R = 50 is within reach
    status, _, err = run("voltages", *COMMON, "--mz", "100", "--resolution", "10",
                         "--rod-length-mm", "200")
    assert status == 2 and "--rod-length-mm and --ion-energy-ev go together" in err


# 200 mm rods and 5 eV ions give m/z 100 n = 64 RF cycles: the peak reaches
# about n^2/17.1 = 240 at 10 % height, at a window R of n^2/4 = 1024. A request
# between the two is beyond the filter's reach and is warned of, with the
# figure and where to look further; one within reach is not.
@pytest.mark.parametrize("factor, warned", [(0.5, False), (0.98, False), (1.02, True),
                                            (2.0, True), (4.5, True), (50.0, True)])
@pytest.mark.parametrize("command", ["voltages", "scan"])
def test_a_resolution_beyond_the_reach_at_10_percent_is_warned_of(command, factor, warned):
    cycles = rodvolt_tools.transmission.rf_cycles(100.0, 1.0, 200.0, 5.0)
    reach = rodvolt_tools.transmission.reachable_resolution(cycles)
    resolution = factor * reach
    where = (["--mz", "100"] if command == "voltages"
             else ["--mz-start", "100", "--mz-stop", "100", "--mz-step", "1"])
    status, out, err = run(command, *COMMON, *where, "--resolution", repr(resolution),
                           "--rod-length-mm", "200", "--ion-energy-ev", "5", "--format", "csv")
    assert status == 0 and out
    if not warned:
        assert err == ""
        return
    assert err.count("\n") == 1 and err.startswith("rodvolt: warning: ")
    assert f"R = {resolution!r} at m/z 100.0 is beyond what 200.0 mm rods resolve" in err
    assert f"reaches about R = {reach:.4g} at 10 % height" in err
    assert "rodvolt reach" in err and "rodvolt design" in err


def test_sweep_over_rf_cycles_at_the_apex(tmp_path):
    path = tmp_path / "cycles.svg"
    status, out, err = run("sweep", "cycles", "20", "40", *COMMON, "--mz", "100",
                           "--ion-energy-ev", "5", "--ions", "300", "--points", "41",
                           "--format", "json", "--plot", str(path))
    assert (status, err) == (0, "")
    rows = json.loads(out)["rows"]
    assert [round(r["rf_cycles"], 9) for r in rows] == [20.0, 40.0]
    assert all(r["peak_transmission"] < 0.3 for r in rows)  # the apex passes few ions
    assert path.read_bytes().startswith(b"<?xml")


@pytest.mark.parametrize("rf_v", ["1", "231"])
def test_the_rf_only_cutoff_checks_its_own_ranges_before_any_result(rf_v):
    status, out, err = run("mass", "--r0-mm", "5e-324", "--freq-mhz", "1", "--rf-v", rf_v,
                           "--dc-v", "0")
    assert (status, out) == (2, "")
    assert err.endswith("rodvolt mass: error: --r0-mm out of range: r0 in metres underflows "
                        "to 0.0\n")


def test_peak_in_another_rf_convention_is_the_same_peak():
    volts = exact.calculate_voltages(4.0, 100.0, 100.0, 1.0)
    rf, dc = volts["rf_voltage_v"], volts["dc_voltage_v"]
    _, own, _ = run(*PEAK, "--rf-v", repr(rf), "--dc-v", repr(dc), "--json")
    status, other, err = run(*PEAK, "--rf-v", repr(rf / 2), "--dc-v", repr(dc / 2),
                             "--rf-convention", "rod-0p", "--dc-convention", "rod", "--json")
    assert (status, err) == (0, "")
    own_peak, other_peak = json.loads(own), json.loads(other)
    assert other_peak["profile"] == own_peak["profile"]
    assert (other_peak["rf_voltage_v_rod_0p"], other_peak["dc_voltage_v_rod"]) == (rf / 2, dc / 2)


@pytest.mark.parametrize("extra, warning", [
    (["--mz", "100", "--resolution", "100", "--mz-span", "0.01"],
     "the profile does not fall below half height within the span; widen --mz-span"),
    (["--rf-v", "100", "--dc-v", "20"], "no ion passes at any m/z of the profile"),
    # Rods so short that no span helps: the advice is the flight's, with n.
    (["--mz", "100", "--resolution", "100", "--rod-length-mm", "0.5"],
     "the profile does not fall below half height even over the widest span, 1.9 times the "
     "target: the ions spend n = 0.161 RF cycles between the rods"),
    (["--mz", "100", "--resolution", "100", "--rod-length-mm", "15"],
     "the profile does not fall below 10 % height even over the widest span, 1.9 times the "
     "target: the ions spend n = 4.83 RF cycles between the rods"),
])
def test_peak_warns_of_a_profile_that_cannot_be_read(extra, warning):
    status, out, err = run(*PEAK, *extra, "--json")
    assert status == 0 and json.loads(out)
    assert f"rodvolt: warning: {warning}" in err
    if "widest span" in warning:
        assert "--mz-span" not in err  # no span can help


def test_sweep_rod_length_and_resolution():
    status, out, err = run("sweep", "rod-length", "100", "200", *COMMON, "--mz", "100",
                           "--resolution", "30", "--ion-energy-ev", "5", "--ions", "200",
                           "--points", "31", "--format", "json")
    assert (status, err) == (0, "")
    rows = json.loads(out)["rows"]
    assert [r["rod_length_mm"] for r in rows] == [100.0, 200.0]
    n = [rodvolt_tools.transmission.rf_cycles(100.0, 1.0, length, 5.0) for length in (100, 200)]
    assert [r["rf_cycles"] for r in rows] == n

    status, out, err = run("sweep", "resolution", "10", "60", *COMMON, "--mz", "100",
                           "--rod-length-mm", "300", "--ion-energy-ev", "5", "--ions", "400",
                           "--points", "41", "--format", "json")
    assert (status, err) == (0, "")
    rows = json.loads(out)["rows"]
    assert [r["resolution"] for r in rows] == [10.0, 60.0]
    # Long rods: the peak follows the window asked for.
    assert rows[0]["resolution_fwhm"] < rows[1]["resolution_fwhm"]
    assert rows[0]["peak_transmission"] > rows[1]["peak_transmission"]

    status, _, err = run("sweep", "resolution", "10", *COMMON, "--mz", "100",
                         "--ion-energy-ev", "5")
    assert status == 2 and "a resolution sweep needs --rod-length-mm" in err


def test_a_run_beyond_the_work_bound_is_refused_at_once_with_its_estimate():
    # A frequency typed in Hz: 10^6 MHz, 10^9 RF cycles an ion.
    status, out, err = run("peak", "--r0-mm", "4", "--freq-mhz", "1000000", "--rod-length-mm",
                           "200", "--ion-energy-ev", "5", "--mz", "100", "--resolution", "10")
    assert (status, out) == (2, "")
    assert re.search(r"rodvolt peak: error: the run follows [0-9.e+]+ ion-cycles \(ions times the "
                     r"RF cycles of every point; about \d+ s on \d+ cores?\), more than "
                     r"--max-ion-cycles = 30000000000\.0; raise --max-ion-cycles", err), err


@pytest.mark.parametrize("argv, message", [
    (["compare", *COMMON, "--mz", "100", "--resolution", "10", "-1"],
     "rodvolt compare: error: --resolution must be finite and positive"),
    (["compare", *COMMON, "--mz", "100", "--resolution", "10", "--model", "exact"],
     "rodvolt compare: error: unrecognized arguments: --model exact"),
    (["diagram", *COMMON, "--mz", "100", "--resolution", "10", "--output", "x.png",
      "--rf-convention", "rod-0p"], "rodvolt diagram: error: unrecognized arguments"),
    (["sweep", "cycles", "20", *COMMON, "--mz", "100", "--ion-energy-ev", "5",
      "--dc-convention", "rod"], "rodvolt sweep: error: unrecognized arguments"),
    (["sweep", "rod-length", "100", *COMMON, "--mz", "100", "--ion-energy-ev", "5",
      "--rod-length-mm", "200"], "rodvolt sweep: error: --rod-length-mm: the rod length is what"),
    (["voltages", *COMMON, "--mz", "100", "--resolution", "10", "--bogus"],
     "rodvolt voltages: error: unrecognized arguments: --bogus"),
    ([*["scan", *COMMON, "--mz-start", "1", "--mz-stop", "2", "--mz-step", "1"],
      "--resolution", "10", "--max-rows", "0"], "rodvolt scan: error: --max-rows must be positive"),
    (["scan", *COMMON, "--mz-start", "1e308", "--mz-stop", "1e309", "--mz-step", "1e308",
      "--resolution", "10"], "rodvolt scan: error: --mz-stop and --mz-step: the scan's last m/z"),
    (["scan", *COMMON, "--mz-start", "1e17", "--mz-stop", "1.00000000000000001e17",
      "--mz-step", "1", "--resolution", "10", "--max-rows", "100"],
     "rodvolt scan: error: --mz-step 1 is below the spacing of doubles near m/z"),
    (["mass", *COMMON, "--rf-v", "1e308", "--dc-v", "1", "--rf-convention", "rod-0p"],
     "rodvolt mass: error: --rf-v out of range: 1e+308 V rod-0p is inf V"),
    (["peak", *COMMON, "--rod-length-mm", "200", "--ion-energy-ev", "5", "--mz", "100",
      "--resolution", "10", "--plot", "/no/such/folder/peak.png"],
     "rodvolt peak: error: the plot cannot be written to '/no/such/folder/peak.png'"),
])
def test_every_option_is_checked_before_the_first_line_and_named(argv, message):
    status, out, err = run(*argv)
    assert status == 2 and out == ""
    assert message in err, err


@pytest.mark.parametrize("suffix, magic", [(".svg", b"<?xml"), (".pdf", b"%PDF"),
                                           (".png", b"\x89PNG")])
def test_a_plot_is_the_file_named_in_the_format_named(tmp_path, suffix, magic):
    path = tmp_path / f"peak{suffix}"
    status, out, err = run(*PEAK, "--mz", "100", "--resolution", "10", "--plot", str(path),
                           "--json")
    assert status == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]
    assert path.read_bytes().startswith(magic)


@pytest.mark.parametrize("fmt", ["json", "csv", "table"])
def test_simulations_and_scans_record_what_repeats_them(fmt):
    status, out, _ = run(*PEAK, "--mz", "100", "--resolution", "10", "--seed", "7",
                         "--format", fmt, "--rf-convention", "rod-0p")
    assert status == 0
    record = provenance_of(out, fmt)
    assert record["command_line"].startswith("rodvolt peak --r0-mm 4")
    assert (record["seed"], record["ions"], record["points"], record["rf_convention"],
            record["model"], record["rodvolt_version"]) == (7, 300, 21, "rod-0p", "series",
                                                             rodvolt.__version__)
    assert record["target_m_over_q_amu_per_z"] == 100.0 and record["mz_span"] > 0
    if fmt == "csv":  # the voltages, n and the resolutions ride along as # lines
        assert {"rf_voltage_v_rod_0p", "rf_cycles", "resolution_10pct",
                "resolution_10pct_error"} <= set(record)
    status, out, _ = run("scan", *COMMON, "--mz-start", "100", "--mz-stop", "101",
                         "--mz-step", "1", "--resolution", "10", "--format", fmt)
    assert provenance_of(out, fmt)["command_line"].startswith("rodvolt scan")


def test_the_progress_bar_stays_off_a_terminal_that_shows_the_data():
    class Tty(io.StringIO):
        def isatty(self):
            return True

    both = Tty()
    bar = cli.Progress(both, total=10, out=both)
    bar.start -= 10
    bar.update(5)
    assert both.getvalue() == ""


@pytest.mark.parametrize("extra, warning", [
    (["--mz-span", "500"], "the span 500.0 would reach m/z 0; narrowed to 1.9 times the target"),
    (["--beam-radius-mm", "0"], "a beam of radius 0 without transverse energy keeps every ion"),
])
def test_what_a_peak_adjusts_it_says(extra, warning):
    status, out, err = run(*PEAK, "--mz", "100", "--resolution", "10", *extra, "--json")
    assert status == 0 and json.loads(out)
    assert f"rodvolt: warning: {warning}" in err


@pytest.mark.parametrize("command", [
    ["voltages", *COMMON],
    # A peak flies the same voltages, so it says the same.
    [*PEAK, "--ions", "20", "--points", "5"],
])
def test_a_resolution_beyond_the_series_model_is_said(command):
    status, out, err = run(*command, "--mz", "100", "--resolution", "1e300", "--json")
    assert status == 0
    record = json.loads(out)
    if command[0] == "voltages":
        assert record["resolution"] < 2e9
    assert "R = 1e+300 is above the highest the series model reaches" in err


def test_a_plot_caption_is_the_command_line_and_version():
    from rodvolt_tools.cli.output import caption, provenance

    argv = ["peak", *COMMON, "--rod-length-mm", "200", "--ion-energy-ev", "5", "--mz", "100",
            "--resolution", "10"]
    args = cli.build_parser().parse_args(argv)
    args.argv = argv
    assert caption(provenance(args)) == (f"rodvolt {' '.join(argv)}  "
                                         f"(rodvolt {rodvolt.__version__})")


@pytest.mark.parametrize("cycles, words", [
    ("1e20", "is above 1e12"),        # once cast to an integer that overflowed: T = 1 everywhere
    ("1e300", "out of range"),
])
def test_a_sweep_of_impossible_cycles_is_refused_in_one_line(cycles, words):
    status, out, err = run("sweep", "cycles", cycles, *COMMON, "--mz", "100", "--ion-energy-ev",
                           "5", "--ions", "10", "--points", "5")
    assert (status, out) == (2, "")
    assert err.startswith("rodvolt sweep: error: ") and words in err
    assert len(err.splitlines()) == 1


REAL = ["--rod-radius-ratio", "1.13", "--fringe", "--prefilter-length-mm", "5",
        "--beam-profile", "gaussian", "--beam-offset-mm", "0.1", "-0.1",
        "--transverse-temperature-ev", "0.01", "--energy-spread-ev", "0.2"]


def test_peak_on_a_real_filter_matches_the_library_and_plots_the_ideal_beside_it(tmp_path):
    path = tmp_path / "real.png"
    status, out, err = run(*PEAK, "--mz", "100", "--resolution", "100", *REAL, "--ions", "100",
                           "--json", "--plot", str(path))
    assert (status, err) == (0, "")
    got = json.loads(out)
    rods = field.multipoles(1.13)
    expected = transmission.peak(
        4.0, 1.0, 200.0, 5.0, m_over_q_amu_per_z=100.0, resolution=100.0, ions=100, points=21,
        multipoles=rods, fringe=transmission.Fringe(), prefilter_length_mm=5.0,
        beam_profile="gaussian", beam_offset_x_mm=0.1, beam_offset_y_mm=-0.1,
        transverse_temperature_ev=0.01, energy_spread_ev=0.2)
    assert [p["transmission"] for p in got["profile"]] == expected.transmission.tolist()
    assert got["provenance"]["quadrupole_strength_a2"] == rods.quadrupole_strength
    assert got["provenance"]["beam_offset_mm"] == [0.1, -0.1]
    assert path.read_bytes().startswith(b"\x89PNG")


def test_sweeps_of_the_filter_carry_the_ideal_filters_numbers(tmp_path):
    path = tmp_path / "prefilter.svg"
    status, out, err = run("sweep", "prefilter-length", "0", "10", *COMMON, "--mz", "100",
                           "--resolution", "100", "--rod-length-mm", "200",
                           "--ion-energy-ev", "5", "--fringe", "--ions", "100", "--points", "21",
                           "--format", "json", "--plot", str(path))
    assert (status, err) == (0, "")
    rows = json.loads(out)["rows"]
    assert [r["prefilter_length_mm"] for r in rows] == [0.0, 10.0]
    # The ideal filter's numbers are the same in every row: one source, one
    # filter, whatever the prefilter.
    assert rows[0]["ideal_peak_transmission"] == rows[1]["ideal_peak_transmission"] > 0.0
    assert path.read_bytes().startswith(b"<?xml")
    status, out, err = run("sweep", "rod-ratio", "1.12", "1.14", *COMMON, "--mz", "100",
                           "--resolution", "100", "--rod-length-mm", "200",
                           "--ion-energy-ev", "5", "--ions", "50", "--points", "21",
                           "--format", "csv")
    assert (status, err) == (0, "")
    rows = list(csv.DictReader(line for line in out.splitlines() if not line.startswith("#")))
    assert [r["rod_radius_ratio"] for r in rows] == ["1.12", "1.14"]


@pytest.mark.parametrize("argv, message", [
    ([*PEAK, "--mz", "100", "--resolution", "100", "--housing-radius-ratio", "3"],
     "--housing-radius-ratio needs --rod-radius-ratio"),
    ([*PEAK, "--mz", "100", "--resolution", "100", "--fringe-alpha", "-1"],
     "--fringe-alpha must be finite and not negative"),
    ([*PEAK, "--mz", "100", "--resolution", "100", "--divergence-deg", "1",
      "--transverse-temperature-ev", "0.1"], "give at most one of --transverse-energy-ev, "
     "--divergence-deg and --transverse-temperature-ev"),
    ([*PEAK, "--mz", "100", "--resolution", "100", "--beam-offset-mm", "3", "3"],
     "the beam's offset must be below --r0-mm"),
    (["sweep", "rod-ratio", "1.1", *COMMON, "--mz", "100", "--ion-energy-ev", "5",
      "--rod-length-mm", "200", "--rod-radius-ratio", "1.13"],
     "--rod-radius-ratio: it is what a rod-ratio sweep varies; leave it out"),
    (["sweep", "temperature", "-0.1", *COMMON, "--mz", "100", "--ion-energy-ev", "5",
      "--rod-length-mm", "200"], "the swept values must be finite and not negative"),
    (["sweep", "prefilter-length", "10", *COMMON, "--mz", "100", "--ion-energy-ev", "5"],
     "a prefilter-length sweep needs --rod-length-mm"),
])
def test_real_filter_options_refuse_bad_values_in_one_line(argv, message):
    status, out, err = run(*argv)
    assert status == 2 and out == ""
    assert err.endswith(f"error: {message}\n"), err
