"""rodvolt serve without a browser: the page's model (inputs to numbers,
the command line that repeats them, the exports) and the command's options."""

import csv
import html
import io
import json
import math
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

pytest.importorskip("panel", reason="rodvolt serve needs the 'serve' extra (Panel)")

import rodvolt_tools  # noqa: E402
from commands import run  # noqa: E402
from rodvolt_tools.serve import model as m  # noqa: E402

POINTS = [
    m.PointInputs(),
    m.PointInputs(model="exact", mz=1234.5, resolution=900.0, r0_mm=3.2, freq_mhz=2.1),
    m.PointInputs(mode="voltages", rf_v=812.25, dc_v=130.5),
    m.PointInputs(mode="voltages", rf_v=406.125, dc_v=65.25, model="exact",
                  rf_convention="rod-0p", dc_convention="rod"),
    m.PointInputs(mz=250.0, resolution=50.0, rf_convention="pole-pp"),
    # Values of every digit a field holds: the command must get them all.
    m.PointInputs(r0_mm=4.000123456789, freq_mhz=1.1234567891, mz=733.1234567891234,
                  resolution=287.65432109876),
    m.PointInputs(mode="voltages", rf_v=1023.456789012345, dc_v=0.1 + 0.2, model="exact"),
]


def command_numbers(argv):
    """What the command line the page shows gives, run as a shell would
    split it."""
    words = shlex.split(m.command_line(argv))
    assert words[0] == "rodvolt"
    status, out, err = run(*words[1:])
    assert status == 0, err
    return json.loads(out)


@pytest.mark.parametrize("inputs", POINTS, ids=lambda i: f"{i.mode}-{i.model}-{i.rf_convention}")
def test_point_view_is_its_command(inputs):
    view = m.operating_point(inputs)
    assert view.error is None
    record = command_numbers(m.point_argv(inputs))
    # Every number the page shows, to the last bit.
    for name, value in view.numbers().items():
        assert record[name] == value, name


def test_point_view_voltages_are_the_library_s():
    inputs = m.PointInputs(mz=733.0, resolution=321.0)
    point = rodvolt_tools.voltages(inputs.r0_mm, 733.0, 321.0, inputs.freq_mhz)
    numbers = m.operating_point(inputs).numbers()
    assert (numbers["rf_voltage_v"], numbers["dc_voltage_v"]) == (point.rf_voltage_v,
                                                                  point.dc_voltage_v)


@pytest.mark.parametrize("field, value, message", [
    ("mz", math.nan, "--mz must be finite and positive"),
    ("mz", -math.inf, "--mz must be finite and positive"),
    ("mz", 0.0, "--mz must be finite and positive"),
    ("r0_mm", -4.0, "--r0-mm must be finite and positive"),
    ("r0_mm", math.inf, "--r0-mm must be finite and positive"),
    ("freq_mhz", 0.0, "--freq-mhz must be finite and positive"),
    ("resolution", 1e300, None),  # above the model's reach: a warning, not an error
    ("resolution", -1.0, "resolution"),
    ("mz", "500", "must be a real number"),
    ("mz", None, "must be a real number"),  # an emptied field
    ("model", "exactish", "model must be 'series' or 'exact'"),
    ("rf_convention", "rms", "rf must be one of"),
])
def test_bad_input_gives_one_line_and_no_numbers(field, value, message):
    view = m.operating_point(m.PointInputs(**{field: value}))
    if message is None:
        assert view.error is None and view.warnings
        assert "above the highest" in view.warnings[0]
        return
    assert view.point is None and view.numbers() == {}
    assert message in view.error and "\n" not in view.error
    assert m.diagram_data(view) is None


def test_diagram_puts_the_point_on_its_scan_line_inside_the_region():
    view = m.operating_point(m.PointInputs(mz=600.0, resolution=150.0))
    d = m.diagram_data(view)
    ratio = view.point.dc_voltage_v / view.point.rf_voltage_v
    assert d.scan_dc[1] == pytest.approx(ratio * d.scan_rf[1], rel=1e-15)
    assert d.window_rf[0] < d.point_rf < d.window_rf[1]
    # The window is where the scan line crosses the region: its ends lie on
    # the outline, whose highest DC is the apex above them.
    assert max(d.outline_dc) > d.window_dc[1]
    assert (d.outline_rf[0], d.outline_dc[0]) == (0.0, 0.0)


# Drives other than zone 1 of the sine: the exact model's point in that
# zone and waveform, whatever the model field says.
DRIVES = [
    m.PointInputs(zone=2),
    m.PointInputs(zone=3, mz=250.0, resolution=50.0, model="exact", rf_convention="rod-0p"),
    m.PointInputs(waveform="rectangular:0.4,0.2,0.4", mz=733.25, resolution=321.0),
    m.PointInputs(zone=2, mode="voltages", rf_v=12351.5, dc_v=10.25),
    # The DC may be negative in a zone, and a rectangular wave's zone 1 is
    # given explicitly.
    m.PointInputs(zone=1, waveform="rectangular:0.3,0.0,0.7", mode="voltages", rf_v=900.0,
                  dc_v=-150.0, dc_convention="rod"),
]


def library_point(inputs):
    """The point as rodvolt_tools.stability gives it, called here directly."""
    from rodvolt_tools import stability
    from rodvolt_tools.conventions import Conventions

    waveform = stability.parse_waveform(inputs.waveform)
    if inputs.mode == "mass":
        return stability.voltages(inputs.r0_mm, inputs.mz, inputs.resolution, inputs.freq_mhz,
                                  zone=inputs.zone, waveform=waveform)
    conv = Conventions(inputs.rf_convention, inputs.dc_convention)
    return stability.mass_resolution(inputs.r0_mm, conv.rf_in(inputs.rf_v),
                                     conv.dc_in(inputs.dc_v), inputs.freq_mhz,
                                     zone=inputs.zone, waveform=waveform)


@pytest.mark.parametrize("inputs", DRIVES, ids=lambda i: f"{i.mode}-zone{i.zone}-{i.waveform}")
def test_a_zone_s_point_is_the_library_s_and_its_command_s(inputs):
    view = m.operating_point(inputs)
    assert view.error is None, view.error
    point = library_point(inputs)
    numbers = view.numbers()
    conv = m.conventions(inputs)
    assert numbers[conv.rf_name] == conv.rf_out(point.rf_voltage_v)
    assert numbers[conv.dc_name] == conv.dc_out(point.dc_voltage_v)
    for name in ("m_over_q_amu_per_z", "resolution", "beta_x", "beta_y",
                 "secular_frequency_x_khz", "secular_frequency_y_khz"):
        assert numbers[name] == getattr(point, name), name
    assert (numbers["zone"], numbers["model"]) == (inputs.zone, "exact")
    # The model field does not apply in the zone: said when it names another.
    assert [w for w in view.warnings if "the exact model's point" in w] == \
        ([] if inputs.model == "exact" else [view.warnings[0]])
    # "Copy as command" names the drive, and gives every number to the bit.
    argv = m.point_argv(inputs)
    assert ("--zone" in argv) == (inputs.zone != 1)
    assert ("--waveform" in argv) == (inputs.waveform != "sine")
    assert command_numbers(argv) == numbers


def test_the_plain_drive_keeps_the_model_s_region_and_a_plain_command():
    # Zone 1 of the sine is the model's own region, not the exact model's.
    inputs = m.PointInputs(model="series", zone=1, waveform="sine")
    view = m.operating_point(inputs)
    assert view.numbers() == m.operating_point(m.PointInputs()).numbers()
    assert "--zone" not in m.point_argv(inputs) and "--waveform" not in m.point_argv(inputs)
    assert m.diagram_data(view).axes == "voltages"


@pytest.mark.parametrize("field, value, message", [
    ("zone", math.nan, "zone must be an integer, not float"),
    ("zone", math.inf, "zone must be an integer, not float"),
    ("zone", 0, "zone 0 is not offered for the sine"),
    ("zone", -2, "zone -2 is not offered for the sine"),
    ("zone", 4, "zone 4 is not offered for the sine: its zones are 1, 2 and 3"),
    ("zone", 10**30, "is not offered"),
    ("zone", "2", "zone must be an integer, not str"),
    ("zone", True, "zone must be an integer, not bool"),
    ("zone", None, "zone must be an integer, not NoneType"),
    ("waveform", "square", "waveform must be 'sine' or 'rectangular:T1,T2,T3', not 'square'"),
    ("waveform", "", "waveform must be 'sine' or 'rectangular:T1,T2,T3'"),
    ("waveform", "rectangular:0.5,0.5", "waveform must be 'sine' or 'rectangular:T1,T2,T3'"),
    ("waveform", "rectangular:nan,0.5,0.5", "t1 must be finite and not negative"),
    ("waveform", "rectangular:inf,0,0", "t1 must be finite and not negative"),
    ("waveform", "rectangular:-0.2,0.7,0.5", "t1 must be finite and not negative"),
    ("waveform", "rectangular:0,0,0", "must be 1"),
    ("waveform", "rectangular:1e400,0,0", "t1 must be finite"),
    ("waveform", "rectangular:0.3,0.3,0.3", "t1 + t2 + t3 must be 1"),
    ("waveform", 2, "waveform must be text, not int"),
])
def test_a_bad_drive_gives_the_library_s_line_beside_its_field(field, value, message):
    view = m.operating_point(m.PointInputs(**{field: value}))
    assert view.point is None and view.numbers() == {} and m.diagram_data(view) is None
    assert message in view.error and "\n" not in view.error
    assert view.error_fields == (field,)


def test_a_zone_the_waveform_does_not_offer_is_the_zone_s_fault():
    view = m.operating_point(m.PointInputs(zone=2, waveform="rectangular:0.4,0.2,0.4"))
    assert view.error == "zone 2 is not offered for a rectangular wave: its zone is 1"
    assert view.error_fields == ("zone",)


def test_an_unreachable_r_in_a_zone_is_the_library_s_range():
    view = m.operating_point(m.PointInputs(zone=2, resolution=1e9))
    assert view.point is None and "outside the range of zone 2 of the sine" in view.error


@pytest.mark.parametrize("inputs", DRIVES[:3], ids=["zone2", "zone3", "rectangular"])
def test_the_diagram_draws_the_chosen_zone_around_the_point(inputs):
    from rodvolt_tools import stability

    view = m.operating_point(inputs)
    d = m.diagram_data(view)
    point = view.point
    assert d.axes == "qa" and f"zone {inputs.zone}" in d.title
    zone = stability.zone(inputs.zone, stability.parse_waveform(inputs.waveform))
    # The outline passes through the zone's four tips, and the point sits
    # at its window's centre on the scan line, with stable motion there.
    outline = set(zip(d.outline_rf, d.outline_dc))
    assert all(tip in outline for tip in zone.tips)
    assert (d.point_rf, d.point_dc) == (point.q_center, point.a_center)
    assert d.window_rf[0] < d.point_rf < d.window_rf[1]
    assert d.window_dc == [point.slope * q for q in d.window_rf]
    bx, by = stability.beta(point.a_center, point.q_center, zone.waveform)
    assert (zone.band_x < bx < zone.band_x + 1) and (zone.band_y < by < zone.band_y + 1)
    assert min(d.outline_rf) <= d.window_rf[0] and d.window_rf[1] <= max(d.outline_rf)


def test_the_design_refuses_a_drive_other_than_zone_1_of_the_sine():
    from rodvolt_tools.profile import FilterProfile

    inputs = m.DesignInputs(peak=m.PeakInputs(point=m.PointInputs(zone=2), ions=40, points=5),
                            windows=2)
    with pytest.raises(ValueError) as caught:
        m.run_design(inputs)
    with pytest.raises(ValueError) as library:
        FilterProfile(4.0, 1.0, 200.0, 5.0, zone=2).peak_arguments()
    assert str(caught.value) == str(library.value)
    assert m.fields_of(caught.value) == ("zone",)
    assert "--zone" not in m.design_argv(inputs) and "--zone" not in m.reach_argv(inputs)


def test_a_zone_refused_for_a_real_filter_names_the_drive():
    inputs = m.PeakInputs(point=m.PointInputs(zone=2), ions=20, points=5, fringe=True)
    with pytest.raises(ValueError) as caught:
        m.run_peak(inputs)
    assert "ideal filter" in str(caught.value)
    assert m.fields_of(caught.value) == ("zone", "waveform")


PEAKS = [
    m.PeakInputs(ions=300, points=21),
    m.PeakInputs(point=m.PointInputs(mode="voltages", rf_v=1150.123456789, dc_v=192.0987654321,
                                     rf_convention="rod-0p"), ions=200, points=15,
                 rod_length_mm=120.0, transverse_energy_ev=0.1, beam_radius_mm=0.3),
    m.PeakInputs(ions=60, points=11, rod_radius_ratio=1.13, fringe=True, fringe_alpha=2.0,
                 prefilter_length_mm=10.0, rod_length_mm=100.0, seed=7),
    m.PeakInputs(point=m.PointInputs(zone=2), ions=200, points=11, rod_length_mm=100.0),
]


@pytest.mark.parametrize("inputs", PEAKS, ids=["ideal", "by-voltages", "real", "zone2"])
def test_peak_view_is_its_command(inputs):
    result, ideal = m.run_peak(inputs)
    record = command_numbers(m.peak_argv(inputs))
    assert {k: record[k] for k in m.peak_numbers(result, inputs.point)} == \
        m.peak_numbers(result, inputs.point)
    assert [row["transmission"] for row in record["profile"]] == list(result.transmission)
    if m.is_ideal(inputs):
        assert ideal is result
    else:  # the ideal filter beside it: the same source through hyperbolic rods
        plain = m.PeakInputs(point=inputs.point, rod_length_mm=inputs.rod_length_mm,
                             ions=inputs.ions, points=inputs.points, seed=inputs.seed)
        assert list(ideal.transmission) == list(m.run_peak(plain)[0].transmission)


class Stop(Exception):
    pass


def test_a_progress_callback_that_raises_stops_the_run():
    seen = []

    def progress(done, total):
        seen.append((done, total))
        raise Stop

    inputs = m.PeakInputs(ions=200_000, points=41)  # some 20 s of work
    start = time.perf_counter()
    with pytest.raises(Stop):
        m.run_peak(inputs, progress)
    # The whole run is minutes of work; stopped at the first report.
    assert time.perf_counter() - start < 10.0
    assert seen and seen[0][1] == inputs.points


def test_exports_carry_the_numbers_and_the_command():
    inputs = PEAKS[0]
    result, _ = m.run_peak(inputs)
    numbers, argv, rows = m.peak_numbers(result, inputs.point), m.peak_argv(inputs), \
        m.profile_rows(result)
    record = json.loads(m.export_json(numbers, argv, inputs, rows))
    assert record["provenance"]["command_line"] == m.command_line(argv)
    assert record["provenance"]["inputs"]["points"] == 21
    assert record["resolution_fwhm"] == result.resolution_fwhm
    text = m.export_csv(numbers, argv, inputs, rows)
    comments = [line for line in text.splitlines() if line.startswith("#")]
    assert any(line.startswith("# command_line: ") for line in comments)
    table = list(csv.DictReader(io.StringIO("\n".join(
        line for line in text.splitlines() if not line.startswith("#")))))
    assert [float(r["transmission"]) for r in table] == list(result.transmission)
    # The point view: one row of numbers.
    view = m.operating_point(POINTS[1])
    text = m.export_csv(view.numbers(), m.point_argv(view.inputs), view.inputs)
    (row,) = csv.DictReader(io.StringIO("\n".join(
        line for line in text.splitlines() if not line.startswith("#"))))
    assert float(row["rf_voltage_v"]) == view.numbers()["rf_voltage_v"]


def test_a_profile_fills_the_inputs_and_names_what_the_page_leaves_out(tmp_path):
    from rodvolt_tools.cli.serve import page_inputs

    status, template, _ = run("filter", "init")
    assert status == 0
    path = tmp_path / "filter.toml"
    path.write_text(template.replace("energy_spread_ev = 0.0", "energy_spread_ev = 0.2"))
    point, peak, notice = page_inputs(str(path))
    assert (point.r0_mm, point.freq_mhz) == (4.0, 1.2)
    assert (peak.rod_radius_ratio, peak.fringe, peak.fringe_alpha, peak.beam_radius_mm) == \
        (1.13, True, 2.21, 0.4)
    assert "energy_spread_ev" in notice
    # Its peak is the one the command gives from the profile itself.
    small = m.PeakInputs(**{**peak.__dict__, "ions": 40, "points": 9})
    record = command_numbers(m.peak_argv(small))
    status, out, err = run("peak", "--filter", str(path), "--mz", "500.0", "--resolution",
                           "200.0", "--ions", "40", "--points", "9", "--energy-spread-ev",
                           "0", "--format", "json")
    assert status == 0, err
    assert json.loads(out)["resolution_fwhm"] == record["resolution_fwhm"]


def test_a_profile_s_drive_fills_the_zone_and_waveform(tmp_path):
    from rodvolt_tools.cli.serve import page_inputs

    status, template, _ = run("filter", "init")
    assert status == 0
    path = tmp_path / "filter.toml"
    path.write_text(template.replace("# zone = 1", "zone = 2"))
    point, peak, notice = page_inputs(str(path))
    assert (point.zone, point.waveform, peak.point.zone) == (2, "sine", 2)
    assert "zone" not in notice
    path.write_text(template.replace('# waveform = "sine"', 'waveform = "rectangular:0.4,0.2,0.4"'))
    point, _, _ = page_inputs(str(path))
    assert (point.zone, point.waveform) == (1, "rectangular:0.4,0.2,0.4")
    assert "--waveform" in m.point_argv(point)


@pytest.mark.parametrize("argv, message", [
    (["--port", "0"], "--port: must be an integer from 1 to 65535, not 0"),
    (["--port", "-1"], "--port: must be an integer from 1 to 65535"),
    (["--port", "70000"], "not 70000"),
    (["--port", "NaN"], "not 'NaN'"),
    (["--port", "inf"], "not 'inf'"),
    (["--port", "-inf"], "--port: expected one argument"),
    (["--port", "8080.5"], "not '8080.5'"),
    (["--port", "9" * 400], "--port: must be an integer from 1 to 65535"),
    (["--port", "x"], "not 'x'"),
    (["--port", ""], "not ''"),
    (["--host", ""], "--host: must be an address or a host name"),
    (["--host", "a b"], "--host: must be an address or a host name"),
    (["--filter", "/nonexistent/filter.toml"], "cannot read the filter profile"),
    (["--no-browser=1"], "ignored explicit argument"),
])
def test_hostile_options(argv, message):
    status, out, err = run("serve", "--no-browser", *argv)
    assert status == 2 and out == ""
    assert message in err and err.count("\n") == 1


# A profile with every required key, its [filter] table open last.
FILTER = ("[rods]\nr0_mm = 4.0\n[source]\nion_energy_ev = 5.0\n"
          "[filter]\nrf_frequency_mhz = 1.0\nrod_length_mm = 200.0\n")


@pytest.mark.parametrize("content, message", [
    ("[rods]\nr0_mm = nan\n", "r0_mm"),
    ("[rods]\nr0_mm = -4.0\n[filter]\nrf_frequency_mhz = 1.0\n", "r0_mm"),
    ("[rods]\nr0_mm = 'four'\n", "r0_mm"),
    ("[filter]\nrf_frequency_mhz = inf\n", "rf_frequency_mhz"),
    ("[filter]\nrod_length_mm = 1e999\n", "rod_length_mm"),
    (FILTER + "zone = 4\n", "filter.zone: zone 4 is not offered"),
    (FILTER + "zone = nan\n", "filter.zone"),
    (FILTER + "zone = 2.0\n", "filter.zone"),
    (FILTER + "zone = -1\n", "filter.zone"),
    (FILTER + "zone = 1e400\n", "filter.zone"),
    (FILTER + "zone = '2'\n", "filter.zone"),
    (FILTER + "waveform = 'square'\n", "filter.waveform"),
    (FILTER + "waveform = 3\n", "filter.waveform"),
    (FILTER + "waveform = 'rectangular:inf,0,0'\n", "filter.waveform"),
    (FILTER + "waveform = 'rectangular:0.4,0.2,0.4'\nzone = 2\n", "filter.zone"),
    ("not toml at all [", "not a TOML file"),
])
def test_hostile_profiles(tmp_path, content, message):
    path = tmp_path / "bad.toml"
    path.write_text(content)
    status, out, err = run("serve", "--no-browser", "--filter", str(path))
    assert status == 2 and out == ""
    assert message in err and err.count("\n") == 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_port_in_use_is_one_line_and_status_1():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        status, _, err = run("serve", "--no-browser", "--port", str(port))
    assert status == 1 and f"cannot listen on 127.0.0.1:{port}" in err


def test_another_host_warns_that_the_page_has_no_login():
    with socket.create_server(("0.0.0.0", 0)) as taken:
        port = taken.getsockname()[1]
        status, _, err = run("serve", "--no-browser", "--host", "0.0.0.0", "--port", str(port))
    assert status == 1
    assert err.startswith("rodvolt: warning: the page has no login")


def start_server(port, *extra):
    """rodvolt serve in a process of its own, once it listens."""
    env = {**os.environ, "BOKEH_ALLOW_WS_ORIGIN": f"127.0.0.1:{port}"}
    process = subprocess.Popen(
        [sys.executable, "-m", "rodvolt_tools", "serve", "--no-browser", "--port", str(port),
         *extra], stderr=subprocess.PIPE, text=True, env=env)
    line = process.stderr.readline()
    assert "serving the page at" in line, line
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise AssertionError("the server did not listen")


def test_ctrl_c_stops_the_server_within_a_second():
    port = free_port()
    process = start_server(port)
    try:
        # With a page served: its session keeps the server's threads busy.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=60) as response:
            assert b"rodvolt" in response.read()
        process.send_signal(signal.SIGINT)
        start = time.monotonic()
        status = process.wait(timeout=5)
        elapsed = time.monotonic() - start
    finally:
        process.kill()
        process.stderr.close()
    assert status == 130
    assert elapsed < 1.0


DESIGNS = [
    m.DesignInputs(peak=m.PeakInputs(ions=400, points=21), value=200.0, windows=4),
    m.DesignInputs(peak=m.PeakInputs(point=m.PointInputs(mz=321.123456789, rf_convention="rod-0p"),
                                     ions=300, points=15, rod_length_mm=150.0),
                   target="peak_width_fwhm", value=2.5, windows=3),
    m.DesignInputs(peak=m.PeakInputs(ions=40, points=11, rod_radius_ratio=1.13, fringe=True),
                   target="resolution_10pct", value=60.0, windows=3),
]


@pytest.mark.parametrize("inputs", DESIGNS, ids=lambda i: i.target)
def test_design_view_is_its_commands(inputs):
    d, r = m.run_design(inputs)
    record = command_numbers(m.design_argv(inputs))
    numbers = m.design_numbers(d, inputs.peak.point)
    assert {k: record[k] for k in numbers} == numbers
    assert command_numbers(m.reach_argv(inputs))["rows"] == m.reach_rows(r, inputs.peak.point)
    # The target is met within the designed peak's standard error (the
    # search's promise), read here off the peak itself.
    if inputs.target == "peak_width_fwhm":
        width = d.peak_mz / d.resolution_fwhm
        assert abs(width - inputs.value) <= 3 * width * d.resolution_fwhm_error / \
            d.resolution_fwhm + 1e-12
    else:
        value, error = getattr(d, inputs.target), getattr(d, inputs.target + "_error")
        assert abs(value - inputs.value) <= 3 * error


@pytest.mark.parametrize("target, value, message", [
    ("resolution_fwhm", math.nan, "resolution_fwhm"),
    ("resolution_fwhm", -5.0, "resolution_fwhm"),
    ("peak_width_fwhm", 0.0, "peak_width_fwhm"),
    ("resolution_10pct", math.inf, "resolution_10pct"),
    ("sharpness", 3.0, "target must be one of"),
])
def test_a_bad_design_target_is_refused_before_any_work(target, value, message):
    with pytest.raises((ValueError, TypeError)) as caught:
        m.run_design(m.DesignInputs(target=target, value=value))
    assert message in str(caught.value)


def running(prefix):
    import threading

    return [t for t in threading.enumerate() if t.name.startswith(prefix)]


@pytest.mark.parametrize("start, cancel, prefix", [
    ("start_peak", "cancel_peak", "peak-"),
    ("start_peak", "start_peak", "peak-"),  # a new run cancels the one before
    ("start_design", "cancel_design", "design-"),
])
def test_cancel_and_a_new_run_stop_the_work_on_the_page(start, cancel, prefix):
    from rodvolt_tools.serve.app import Page

    # Minutes of work each, were they not stopped.
    page = Page(m.PointInputs(), m.PeakInputs(ions=2_000_000, points=41))
    page.target_value.value = "900.0"
    getattr(page, start)()
    time.sleep(0.3)
    (first,) = running(prefix)
    getattr(page, cancel)()
    first.join(timeout=5.0)
    assert not first.is_alive()
    for thread in running(prefix):  # the new run, when there is one
        page.cancel_peak()
        thread.join(timeout=5.0)
        assert not thread.is_alive()


# -- the page's number fields ---------------------------------------------------

NO_NUMBER = "m/z: give a number"


@pytest.mark.parametrize("text, expected", [
    ("", NO_NUMBER),
    ("   ", NO_NUMBER),
    ("abc", NO_NUMBER),
    ("1,5", NO_NUMBER),  # a decimal comma or a thousands' one: not guessed
    ("1_000", NO_NUMBER),  # Python's float() takes it; a person means no number by it
    ("0x10", NO_NUMBER),
    ("--5", NO_NUMBER),
    ("1e", NO_NUMBER),
    ("5 5", NO_NUMBER),
    ("  5 ", 5.0),
    ("5.", 5.0),
    (".5", 0.5),
    ("-0", -0.0),
    ("+2.5E-3", 0.0025),
    ("1e400", math.inf),  # on to the library, which names what it refuses
    ("-1e400", -math.inf),
    ("nan", math.nan),
    ("-Infinity", -math.inf),
    ("733.1234567891234", 733.1234567891234),
])
def test_a_text_field_parses_to_a_number_or_says_it_holds_none(text, expected):
    parsed = m.parse_number(text, "m/z")
    if isinstance(expected, str):
        assert parsed == expected
    elif math.isnan(expected):
        assert math.isnan(parsed)
    else:
        assert (parsed, math.copysign(1.0, parsed)) == (expected, math.copysign(1.0, expected))


def page_of(**peak):
    from rodvolt_tools.serve.app import Page

    return Page(m.PointInputs(), m.PeakInputs(**peak))


def beside(page, key):
    """The message under the field `key`, or None when it shows none."""
    pane = page.errors[key]
    if not pane.object:
        return None
    assert f'role="alert" id="error-{key}"' in pane.object
    return pane.object


def others_quiet(page, key):
    return all(beside(page, other) is None for other in page.errors if other != key)


@pytest.mark.parametrize("mode, key, text, message", [
    ("mass", "mz", "", "m/z: give a number"),
    ("mass", "mz", "abc", "m/z: give a number"),
    ("mass", "mz", "nan", "--mz must be finite and positive"),
    ("mass", "mz", "1e400", "--mz must be finite and positive"),
    ("mass", "mz", "-0", "--mz must be finite and positive"),
    ("mass", "r0_mm", "-4", "--r0-mm must be finite and positive"),
    ("mass", "r0_mm", "1,5", "r0 [mm]: give a number"),
    ("mass", "freq_mhz", "0", "--freq-mhz must be finite and positive"),
    ("mass", "freq_mhz", "inf", "--freq-mhz must be finite and positive"),
    ("mass", "resolution", "-1", "resolution"),
    ("mass", "resolution", " ", "R: give a number"),
    ("voltages", "rf_v", "-inf", "--rf-v"),
    ("voltages", "rf_v", "x", "RF [V]: give a number"),
    ("voltages", "dc_v", "nan", "--dc-v"),
    ("voltages", "dc_v", "", "DC [V]: give a number"),
])
def test_bad_point_input_is_told_beside_its_field_and_nothing_is_computed(mode, key, text,
                                                                         message):
    page = page_of()
    page.mode.value = mode
    assert page.point_numbers.object and page.diagram_source["point"].data["x"]
    good = page.fields[key].value
    page.fields[key].value = text
    shown = beside(page, key)
    assert shown is not None and message in shown and others_quiet(page, key)
    # Nothing of the point is left on the page: no numbers, plot, command
    # or export, and no message of the view's own besides.
    assert page.point_numbers.object == "" and page.point_message.object == ""
    assert all(not src.data["x"] for src in page.diagram_source.values())
    assert page.point_command.value == "" and page._point_png() is None
    assert page._point_json().read() == ""
    # Good again: the message goes, the numbers come back.
    page.fields[key].value = good
    assert beside(page, key) is None and page.point_numbers.object


@pytest.mark.parametrize("zone, waveform, key, message", [
    (4, "sine", "zone", "zone 4 is not offered for the sine"),
    (2, "rectangular:0.4,0.2,0.4", "zone", "zone 2 is not offered for a rectangular wave"),
    (1, "rectangular:0.3,0.3", "waveform", "waveform must be 'sine' or 'rectangular:T1,T2,T3'"),
    (1, "rectangular:nan,0.5,0.5", "waveform", "t1 must be finite and not negative"),
    (2, "", "waveform", "waveform must be 'sine'"),
])
def test_a_bad_drive_is_told_beside_its_field_and_nothing_is_computed(zone, waveform, key,
                                                                       message):
    page = page_of()
    page.zone.options = [1, 2, 3, 4]  # a profile's zone the select would add
    page.zone.value, page.waveform.value = zone, waveform
    shown = beside(page, key)
    assert shown is not None and html.escape(message) in shown and others_quiet(page, key)
    assert page.point_numbers.object == "" and page.point_command.value == ""
    assert all(not src.data["x"] for src in page.diagram_source.values())
    assert page.peak_command.value == ""


def test_zone_2_on_the_page_shows_the_library_s_point_and_draws_the_zone():
    page = page_of()
    page.zone.value = 2
    inputs = m.PointInputs(zone=2)
    point = library_point(inputs)
    assert f"<span data-name='rf_voltage_v'>{point.rf_voltage_v!r}</span>" in \
        page.point_numbers.object
    assert f"<span data-name='beta_x'>{point.beta_x!r}</span>" in page.point_numbers.object
    assert page.point_command.value == m.command_line(m.point_argv(inputs))
    assert "--zone 2" in page.point_command.value and "--zone 2" in page.peak_command.value
    assert page.diagram_figure.xaxis[0].axis_label == "Mathieu q"
    assert page.diagram_source["point"].data == {"x": [point.q_center], "y": [point.a_center]}
    page.zone.value = 1  # back to the model's region, in volts
    assert page.diagram_figure.xaxis[0].axis_label.startswith("RF voltage")
    assert "--zone" not in page.point_command.value


def wait_for_runs(prefix):
    for thread in running(prefix):
        thread.join(timeout=60.0)
        assert not thread.is_alive()


@pytest.mark.parametrize("key, value, message", [
    ("rod_length_mm", "-1", "--rod-length-mm"),
    ("rod_length_mm", "1e400", "--rod-length-mm"),
    ("ion_energy_ev", "", "ion energy [eV]: give a number"),
    ("ion_energy_ev", "0", "--ion-energy-ev"),
    ("beam_radius_mm", "abc", "beam radius [mm]: give a number"),
    ("beam_radius_mm", "-0.5", "--beam-radius-mm"),
    ("transverse_energy_ev", "nan", "--transverse-energy-ev"),
    ("prefilter_length_mm", "-3", "--prefilter-length-mm"),
    ("rod_radius_ratio", "-1.1", "--rod-radius-ratio"),
    ("ions", 0, "ions"),
    ("points", 1, "points"),
    # An emptied whole-number field: once the library's "NoneType", and for
    # points Python's own "unsupported operand" from the page's model.
    ("ions", None, "ions: give a whole number"),
    ("points", None, "points: give a whole number"),
])
def test_bad_peak_input_is_told_beside_its_field_on_run_and_nothing_is_left(key, value,
                                                                           message):
    page = page_of(ions=20, points=5)
    if key == "rod_radius_ratio":
        page.rods.value = "round"
    # An earlier run's picture, which must not stay beside the refusal.
    page.peak_sources["peak"].data = {"x": [1.0], "y": [1.0]}
    page.peak_numbers.object = "<table>stale</table>"
    page.peak_result = ("stale", "stale")
    page.fields[key].value = value
    page.start_peak()
    wait_for_runs("peak-")
    shown = beside(page, key)
    assert shown is not None and message in shown and others_quiet(page, key)
    assert page.peak_result is None and page._peak_png() is None
    assert page.peak_numbers.object == "" and not page.peak_sources["peak"].data["x"]
    assert page.progress.value == 0  # no point of it was flown
    assert "role=\"alert\"" not in page.peak_message.object
    # Another field's change leaves the message; its own field's takes it.
    page.fields["ions" if key == "points" else "points"].value = 7
    assert beside(page, key) is not None
    page.fields[key].value = "1.13" if key == "rod_radius_ratio" else (
        11 if key in ("ions", "points") else "")
    if key in ("beam_radius_mm", "transverse_energy_ev", "prefilter_length_mm",
               "rod_radius_ratio", "ions", "points"):
        assert beside(page, key) is None


@pytest.mark.parametrize("change", [
    lambda page: setattr(page.mz, "value", "700"),
    lambda page: setattr(page.fields["rod_length_mm"], "value", "150"),
    lambda page: setattr(page.ions, "value", 30),
], ids=["m/z", "rod length", "ions"])
def test_a_peak_shown_goes_when_its_inputs_change(change):
    """"Copy as command" follows the inputs as they stand, so the peak shown
    beside it must be theirs: a change of the point or of the peak's inputs
    clears a peak run from the old ones, and a run that ends after its
    inputs changed is not shown."""
    page = page_of(ions=20, points=5)
    page.start_peak()
    wait_for_runs("peak-")
    assert page.peak_result is not None and page.peak_numbers.object
    shown_command = page.peak_command.value
    change(page)
    assert page.peak_command.value != shown_command
    assert page.peak_result is None and page.peak_numbers.object == ""
    assert not page.peak_sources["peak"].data["x"] and page._peak_png() is None
    assert "inputs changed" in page.peak_message.object
    # A run that ends after its inputs changed.
    inputs = page.peak_inputs()[0]
    change_back = m.PeakInputs(**{**vars(inputs), "ions": inputs.ions + 1})
    page._run_id += 1
    page._peak_done(page._run_id, change_back, ("stale", "stale"))
    assert page.peak_result is None and "inputs changed" in page.peak_message.object


@pytest.mark.parametrize("target, value, message", [
    ("resolution_fwhm", "", "target value: give a number"),
    ("resolution_fwhm", "nan", "resolution_fwhm"),
    ("peak_width_fwhm", "-1", "peak_width_fwhm"),
    ("resolution_10pct", "1e400", "resolution_10pct"),
])
def test_a_bad_design_target_is_told_beside_its_field(target, value, message):
    page = page_of(ions=20, points=5)
    page.design_result = ("stale", "stale", "stale")
    page.target.value = target
    page.target_value.value = value
    page.start_design()
    wait_for_runs("design-")
    shown = beside(page, "value")
    assert shown is not None and message in shown and others_quiet(page, "value")
    assert page.design_result is None and page._design_png(True) is None
    assert "role=\"alert\"" not in page.design_message.object


def test_the_design_reads_m_z_even_when_the_point_is_given_by_voltages():
    page = page_of(ions=20, points=5)
    page.mz.value = "abc"
    page.mode.value = "voltages"  # m/z hidden: the point view is good again
    assert page.point_numbers.object and beside(page, "mz") is None
    page.start_design()
    wait_for_runs("design-")
    # No field of the view to stand under: the view's own message, and no
    # design at the hidden field's last good value.
    assert "m/z: give a number" in page.design_message.object
    assert page.design_result is None and page.design_command.value == ""


def test_an_error_that_names_no_field_is_the_view_s():
    page = page_of()
    page.model.value = "series"
    view = m.operating_point(m.PointInputs(model="exactish"))
    # The model is chosen from a list; were it not, its message would have
    # no field of the page to go to.
    assert view.error_fields == ("model",) and m.fields_of(ValueError("x")) == ()
    page._peak_failed(page._run_id, "the run failed", ())
    assert "the run failed" in page.peak_message.object
    assert all(beside(page, key) is None for key in page.errors)


# -- PNG ------------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def captions(monkeypatch):
    """The text of each figure the drawing functions save."""
    pytest.importorskip("matplotlib")
    from rodvolt_tools import design_plots, diagram

    seen = []
    save = diagram.save

    def spy(fig, path, caption=None):
        save(fig, path, caption)
        seen.append(" ".join(t.get_text() for t in fig.texts))

    monkeypatch.setattr(diagram, "save", spy)
    monkeypatch.setattr(design_plots, "save", spy)
    return seen


def read_png(data):
    from matplotlib.image import imread

    assert data[:8] == PNG_SIGNATURE
    image = imread(io.BytesIO(data), format="png")
    assert image.ndim == 3 and image.shape[0] > 300 and image.shape[1] > 500
    # Not a blank page: the plot has ink.
    assert image[..., :3].min() < 0.2
    return image


def holds(caption, line):
    # The caption is wrapped to the figure's width at spaces.
    return "".join(line.split()) in "".join(caption.split())


@pytest.mark.parametrize("inputs", [POINTS[1], POINTS[3], DRIVES[0]],
                         ids=["by-mass", "by-voltages", "zone2"])
def test_the_point_view_s_png_is_its_diagram_with_its_command(inputs, captions, monkeypatch):
    from rodvolt_tools import diagram

    drawn = []
    for name in ("draw", "draw_zone"):
        real = getattr(diagram, name)
        monkeypatch.setattr(diagram, name, lambda *a, real=real, name=name, **k: (
            drawn.append(name), real(*a, **k))[1])
    view = m.operating_point(inputs)
    read_png(m.point_png(view))
    # A zone's point is drawn as `rodvolt diagram --zone` draws it.
    assert drawn == ["draw_zone" if inputs.zone != 1 else "draw"]
    (caption,) = captions
    assert holds(caption, m.command_line(m.point_argv(inputs)))
    assert f"rodvolt {rodvolt_tools.__version__}" in caption


@pytest.mark.parametrize("inputs", [PEAKS[0], PEAKS[2]], ids=["ideal", "real"])
def test_the_peak_view_s_png_draws_the_run_it_holds(inputs, captions, monkeypatch):
    result, ideal = m.run_peak(inputs)
    # Drawn from the result the page holds: nothing is flown again.
    monkeypatch.setattr(m.sim, "peak", lambda *a, **k: pytest.fail("simulated again"))
    read_png(m.peak_png(result, ideal, inputs))
    (caption,) = captions
    assert holds(caption, m.command_line(m.peak_argv(inputs)))


def test_the_design_view_s_pngs_carry_their_commands(captions, monkeypatch):
    inputs = DESIGNS[0]
    d, r = m.run_design(inputs)
    monkeypatch.setattr(m.sim, "peak", lambda *a, **k: pytest.fail("simulated again"))
    read_png(m.design_png(d, inputs))
    read_png(m.reach_png(r, inputs))
    assert holds(captions[0], m.command_line(m.design_argv(inputs)))
    assert holds(captions[1], m.command_line(m.reach_argv(inputs)))


def test_the_page_s_png_buttons_give_the_view_s_png_or_say_what_is_missing(monkeypatch):
    pytest.importorskip("matplotlib")
    from rodvolt_tools.serve import app

    page = page_of()
    assert page.point_png.callback().read()[:8] == PNG_SIGNATURE
    assert page.peak_png.callback().read() == b""  # no run yet: nothing stale either
    monkeypatch.setattr(app, "HAS_MATPLOTLIB", False)
    page = page_of()
    for button in (page.point_png, page.peak_png, page.design_png, page.reach_png):
        assert button.label == app.NO_PNG and button.disabled


# -- calibration ---------------------------------------------------------------

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
SCANS = [os.path.join(EXAMPLES, "calibration", f"pftba_{k}.csv") for k in (69, 219, 502)]
BENCH = os.path.join(EXAMPLES, "bench.toml")
MZ = ("68.995", "218.9856", "501.9711")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def bench_uploads():
    return m.check_uploads([os.path.basename(p) for p in SCANS],
                           [read_bytes(p) for p in SCANS])


def bench_calibration(**changes):
    from rodvolt_tools.cli.serve import page_inputs

    _, peak, _ = page_inputs(BENCH)
    return m.CalibrationInputs(**{"peak": peak, "scans": bench_uploads(),
                                  "calibrants": tuple(map(float, MZ)), **changes})


@pytest.fixture(scope="module")
def bench_view():
    return m.run_calibration(bench_calibration())


def without_date(record):
    return {k: v for k, v in record.items() if k not in ("provenance",)}


def test_the_calibration_is_the_command_s_on_the_same_files(bench_view, tmp_path):
    """The page's fit, its command line run on the same scans with the
    page's profile, and the command on the bench's own profile file: the
    same numbers to the bit."""
    record = m.calibration_record(bench_view)
    argv = m.calibration_argv(bench_view.inputs)
    assert argv[:2] == ["calibrate", "--filter"] and "--calibrant-mz" in argv
    (tmp_path / "profile.toml").write_text(
        m.profile_toml(m.filter_profile(bench_view.inputs.peak)))
    for scan in SCANS:
        (tmp_path / os.path.basename(scan)).write_bytes(read_bytes(scan))
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        words = shlex.split(m.command_line(argv))
        status, out, err = run(*words[1:], "--output", "calibrated.toml")
    finally:
        os.chdir(cwd)
    assert status == 0, err
    assert without_date(json.loads(out)) == record
    status, out, err = run("calibrate", "--filter", BENCH, "--scan", *SCANS, "--calibrant-mz",
                           *MZ, "--format", "json")
    assert status == 0, err
    theirs = without_date(json.loads(out))
    assert {k: v for k, v in theirs.items() if k != "peaks"} == \
        {k: v for k, v in record.items() if k != "peaks"}
    assert [{**p, "scan": os.path.basename(p["scan"])} for p in theirs["peaks"]] == \
        record["peaks"]
    # The calibrated profile is the command's --output, but for its date.
    def undated(text):
        return [line for line in text.splitlines() if not line.startswith("date = ")]
    assert undated(bench_view.calibrated_toml) == \
        undated((tmp_path / "calibrated.toml").read_text())
    # It is a profile the library reads, with the fitted map.
    from rodvolt_tools.profile import load

    (tmp_path / "page.toml").write_text(bench_view.calibrated_toml)
    gain = bench_view.result.parameters["gain"][0]
    assert load(tmp_path / "page.toml").calibration[0] == gain


def test_the_fit_finds_the_supplies_the_scans_were_made_with(bench_view):
    # The example scans are simulated with gain 1.002 on a filter of r0
    # 4.006 mm and 1.1988 MHz, which the profile states as 4 mm and 1.2
    # MHz: one mass scale (r0 f)^2 / gain, which the fitted gain takes.
    drawn, true = (4.0 * 1.2) ** 2, (4.006 * 1.1988) ** 2
    expected = 1.002 * drawn / true
    gain, error = bench_view.result.parameters["gain"]
    assert abs(gain - expected) < 5 * error + 1e-4  # a few ppm of centring, bounded
    assert bench_view.result.rms_residual_ppm < 30.0 < bench_view.result.rms_residual_ppm_before


def test_the_calibration_s_exports_carry_its_provenance(bench_view):
    record = json.loads(m.calibration_json(bench_view))
    prov = record["provenance"]
    assert prov["command_line"] == m.command_line(m.calibration_argv(bench_view.inputs))
    assert [s["file"] for s in prov["scans"]] == ["pftba_69.csv", "pftba_219.csv",
                                                 "pftba_502.csv"]
    import hashlib

    assert prov["scans"][0]["sha256"] == hashlib.sha256(read_bytes(SCANS[0])).hexdigest()
    assert "r0_mm = 4.0" in prov["profile_toml"]
    # No path of the server's in any output: names only.
    for text in (m.calibration_json(bench_view), m.calibration_csv(bench_view),
                 bench_view.calibrated_toml):
        assert "rodvolt-serve-" not in text and tempfile_root() not in text
    rows = list(csv.DictReader(line for line in io.StringIO(m.calibration_csv(bench_view))
                               if not line.startswith("#")))
    assert [float(r["centre_mz"]) for r in rows] == [p["centre_mz"] for p in record["peaks"]]
    assert m.calibration_png(bench_view).startswith(PNG_SIGNATURE)


def tempfile_root():
    import tempfile

    return tempfile.gettempdir()


def test_uploads_are_written_only_into_a_temporary_folder_that_goes(monkeypatch, tmp_path):
    import tempfile

    made = []
    real = tempfile.TemporaryDirectory

    def recorded(*args, **kwargs):
        folder = real(*args, **kwargs)
        made.append(folder.name)
        return folder

    monkeypatch.setattr(tempfile, "TemporaryDirectory", recorded)
    monkeypatch.chdir(tmp_path)
    uploads = m.check_uploads(["../../../etc/evil.csv"], [read_bytes(SCANS[0])])
    assert uploads[0].name == "evil.csv"
    assert m.read_uploads(uploads) is None
    with pytest.raises(ValueError):
        m.run_calibration(bench_calibration(calibrants=(math.nan, 100.0)))
    m.run_calibration(bench_calibration())
    # One folder to read the uploads; two for each fit: the uploads', and
    # the profiles' apart from them.
    assert len(made) == 5 and not any(os.path.exists(f) for f in made)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, expected", [
    ("pftba_69.csv", "pftba_69.csv"),
    ("../../etc/passwd", "passwd"),
    ("C:\\Users\\me\\scan 1.csv", "scan_1.csv"),
    (".hidden.csv", "hidden.csv"),
    ("", "scan.csv"),
    (None, "scan.csv"),
    ("..", "scan.csv"),
    ("a" * 300 + ".csv", "a" * 100),
])
def test_an_upload_s_name_is_a_plain_file_name(name, expected):
    assert m.upload_name(name) == expected


BIG = m.MAX_UPLOAD_BYTES


@pytest.mark.parametrize("names, datas, message", [
    (None, None, "scan: upload one or more scan CSV files"),
    ([], [], "scan: upload one or more scan CSV files"),
    (["a.csv"], ["text, not bytes"], "scan: an upload is not a file's bytes"),
    (["a.csv"], 42, "scan: upload one or more scan CSV files"),
    (["a.csv"], [b"x" * (BIG + 1)], f"scan: {BIG + 1} bytes uploaded, more than the {BIG}"),
    (["a.csv", "b.csv"], [b"x" * (BIG // 2 + 1)] * 2, f"scan: {BIG + 2} bytes uploaded"),
])
def test_uploads_over_the_cap_or_not_files_are_refused_before_reading(names, datas, message):
    refused = m.check_uploads(names, datas)
    assert isinstance(refused, str) and refused.startswith(message) and "\n" not in refused


def test_an_upload_at_the_cap_is_read_as_a_scan():
    head = b"rf_voltage_v,dc_voltage_v,intensity\n"
    data = head + b"#" * (BIG - len(head))
    uploads = m.check_uploads(["full.csv"], [data])
    assert not isinstance(uploads, str)
    assert m.read_uploads(uploads) == ("full.csv: row 2: not readable as CSV: field larger than "
                                       "field limit (131072)")


HEADER = "rf_voltage_v,dc_voltage_v,intensity\n"
ROWS = "".join(f"{100 + k},{16 + k / 6},{10 + k}\n" for k in range(12))


@pytest.mark.parametrize("content, message", [
    (b"", "scan.csv: no header line (rf_voltage_v, dc_voltage_v, intensity)"),
    (b"\xff\xfe\x00binary", "scan.csv: not a text file (UTF-8)"),
    (b"rf_voltage_v,dc_voltage_v\n1,2\n", "scan.csv: column intensity: missing from the header"),
    ((HEADER + "nan,1,1\n" + ROWS).encode(), "scan.csv: row 2, column rf_voltage_v: not finite"),
    ((HEADER + "1,inf,1\n" + ROWS).encode(), "scan.csv: row 2, column dc_voltage_v: not finite"),
    ((HEADER + "1,1,-5\n" + ROWS).encode(), "scan.csv: row 2, column intensity: negative"),
    ((HEADER + "1,1,abc\n" + ROWS).encode(), "scan.csv: row 2, column intensity: not a number"),
    ((HEADER + "1,1,1e400\n" + ROWS).encode(), "scan.csv: row 2, column intensity: not finite"),
    ((HEADER + "1,1\n" + ROWS).encode(), "scan.csv: row 2: 2 cells, the header has 3"),
    ((HEADER + "0,0,0\n").encode(), "scan.csv: 1 rows, too few for a peak"),
])
def test_a_bad_scan_gives_the_library_s_line_with_the_upload_s_name(content, message):
    uploads = m.check_uploads(["scan.csv"], [content])
    refused = m.read_uploads(uploads)
    assert refused is not None and refused.startswith(message), refused
    assert "\n" not in refused and "rodvolt-serve-" not in refused


@pytest.mark.parametrize("name, text, expected", [
    ("pftba", "", "pftba"),
    ("", "68.995 218.9856, 501.9711", [68.995, 218.9856, 501.9711]),
    ("", "", "calibrant: choose a named set or give m/z values"),
    ("air", "18", "calibrant: give a named set or m/z values, not both"),
    ("", "69 abc", "calibrant m/z: 'abc' is not a number"),
    ("", "69 1,5", None),  # a comma separates: 1 and 5
])
def test_the_calibrants_are_a_set_or_m_z_values(name, text, expected):
    given = m.parse_calibrants(name, text)
    if expected is None:
        assert given == [69.0, 1.0, 5.0]
    else:
        assert given == expected


@pytest.mark.parametrize("calibrants, message", [
    ((math.nan, 219.0), "calibrants: the m/z nan must be finite and positive"),
    ((math.inf, 219.0), "calibrants: the m/z inf must be finite and positive"),
    ((-69.0, 219.0), "calibrants: the m/z -69.0 must be finite and positive"),
    ((0.0, 219.0), "calibrants: the m/z 0.0 must be finite and positive"),
    ((69.0,), "calibrants: at least two are needed"),
    ((69.0, 69.0), "calibrants: the same m/z is given twice"),
    ((69.0, 1e300), "no significant peak of m/z 1e+300"),
    ("argon", "calibrant must be one of pftba, air, not 'argon'"),
    ("pftba", "no significant peak of C3F5+"),
])
def test_bad_calibrants_give_the_library_s_line(calibrants, message):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        m.run_calibration(bench_calibration(calibrants=calibrants))
    assert str(caught.value).startswith(message) and "\n" not in str(caught.value)


@pytest.mark.parametrize("name", ["profile.toml", "calibrated.toml"])
def test_an_upload_named_as_the_page_s_own_files_is_fitted_as_a_scan(bench_view, name):
    """A scan uploaded under the name the page gives its profile files is
    the scan that is fitted, not the profile written over it."""
    inputs = bench_calibration()
    renamed = (m.Upload(name, inputs.scans[0].data), *inputs.scans[1:])
    view = m.run_calibration(m.CalibrationInputs(peak=inputs.peak, scans=renamed,
                                                 calibrants=inputs.calibrants))
    assert view.result.peaks[0].scan == name
    assert view.result.parameters == bench_view.result.parameters


def test_the_calibration_refuses_a_drive_other_than_zone_1_of_the_sine():
    inputs = bench_calibration()
    inputs = m.CalibrationInputs(
        peak=m.PeakInputs(**{**inputs.peak.__dict__,
                             "point": m.PointInputs(**{**inputs.peak.point.__dict__,
                                                       "zone": 2})}),
        scans=inputs.scans, calibrants=inputs.calibrants)
    with pytest.raises(ValueError, match="zone: the design, tuning and calibration work in "
                                         "zone 1 of the sine only"):
        m.run_calibration(inputs)


def calibration_page():
    from rodvolt_tools.cli.serve import page_inputs
    from rodvolt_tools.serve.app import Page

    point, peak, _ = page_inputs(BENCH)
    return Page(point, peak)


def test_the_page_s_calibration_shows_the_fit_and_a_bad_scan_beside_its_field():
    page = calibration_page()
    page.scan_input.filename = [os.path.basename(p) for p in SCANS]
    page.scan_input.value = [read_bytes(p) for p in SCANS]
    page.calibrant_mz.value = " ".join(MZ)
    assert page.cal_errors["scan"].object == "" and page.cal_errors["calibrant"].object == ""
    page.start_calibration()
    wait_for_runs("calibrate-")
    view = page.cal_view
    gain, error = view.result.parameters["gain"]
    assert f"<span data-name='cal-gain'>{gain!r}</span>" in page.cal_numbers.object
    assert f"<span data-name='cal-gain_error'>{error!r}</span>" in page.cal_numbers.object
    assert len(page.cal_peaks.objects) == 3 and len(page.cal_residual_source.data["x"]) == 3
    assert page.cal_command.value == m.command_line(m.calibration_argv(view.inputs))
    assert page.cal_toml.callback().read() == view.calibrated_toml
    # A bad scan: the library's line under the upload, and nothing left of
    # the fit before it.
    page.scan_input.filename = ["bad.csv"]
    page.scan_input.value = [b"rf_voltage_v,dc_voltage_v\n1,2\n"]
    shown = page.cal_errors["scan"].object
    assert 'id="error-scan"' in shown and \
        "bad.csv: column intensity: missing from the header" in shown
    assert page.cal_view is None and page.cal_numbers.object == "" and \
        page.cal_command.value == "" and not page.cal_peaks.objects
    page.start_calibration()
    assert page.cal_view is None and "bad.csv" in page.cal_errors["scan"].object
    # Calibrants in neither or both fields.
    page.calibrant.value = "pftba"
    assert "not both" in page.cal_errors["calibrant"].object


def test_a_new_calibration_or_cancel_drops_the_one_before():
    page = calibration_page()
    page.scan_input.filename = [os.path.basename(p) for p in SCANS]
    page.scan_input.value = [read_bytes(p) for p in SCANS]
    page.calibrant_mz.value = " ".join(MZ)
    page.start_calibration()
    page.cancel_calibration()
    wait_for_runs("calibrate-")
    assert page.cal_view is None and "cancelled" in page.cal_message.object
    page.start_calibration()
    page.calibrant_mz.value = " ".join(MZ[:2])
    page.start_calibration()
    wait_for_runs("calibrate-")
    assert [c for c in page.cal_view.inputs.calibrants] == [68.995, 218.9856]


def test_without_scipy_calibrate_says_what_is_missing(monkeypatch):
    import importlib.util

    page = calibration_page()
    page.scan_input.filename = [os.path.basename(p) for p in SCANS]
    page.scan_input.value = [read_bytes(p) for p in SCANS]
    page.calibrant_mz.value = " ".join(MZ)
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name == "scipy" else real(name, *a))
    page.start_calibration()
    assert "calibration needs SciPy: pip install 'rodvolt[calibrate]'" in \
        html.unescape(page.cal_message.object)
    assert not running("calibrate-") and page.cal_view is None
