"""Tolerance studies: first-order mass shifts, the field of a displaced rod,
the trend of radial errors, yield intervals, and the same bits locally, on
Dask and after an interrupted study is resumed."""

import contextlib
import dataclasses
import itertools
import json
import os
import signal
import socket
import subprocess
import sysconfig
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from children import sigint_default
from commands import run
import field_reference
from rodvolt_tools import profile, tolerance

# n = 55 RF cycles at m/z 200: cheap peaks.
IDEAL = profile.FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=100.0,
                              ion_energy_ev=5.0, beam_radius_mm=0.4)
ROUND = dataclasses.replace(IDEAL, rod_radius_ratio=1.13)
MZ = 200.0
SCRIPT = Path(sysconfig.get_path("scripts")) / "rodvolt"


@pytest.fixture(scope="module")
def ideal_study():
    return tolerance.prepare(IDEAL, MZ, errors=tolerance.ErrorModel(), resolution_fwhm=150.0,
                             ions=2000, points=41)


@pytest.mark.parametrize("errors, predicted", [
    # m/z at fixed voltages goes as 1 / (f^2 r0^2): dm/m = -2 dr0/r0 and
    # -2 df/f to first order.
    (tolerance.ErrorModel(r0_sigma_um=8.0), lambda e: -2.0 * e["r0_um"] / 4000.0),
    (tolerance.ErrorModel(frequency_sigma_ppm=2000.0), lambda e: -2e-6 * e["frequency_ppm"]),
], ids=["r0", "frequency"])
def test_common_errors_shift_the_mass_as_first_order_theory_says(ideal_study, errors,
                                                                 predicted):
    study = dataclasses.replace(ideal_study, errors=errors)
    largest = 0.0
    for draw in range(6):
        result = tolerance.run_draw(study, draw)
        shift = 1e-6 * result.mass_shift_ppm
        expected = predicted(result.errors)
        # Second order (4e-6 here) and the centre's reading: 2 % of the
        # FWHM, as a design's centring.
        assert abs(shift - expected) <= 0.02 / 150.0 + 0.01 * abs(expected), (shift, expected)
        largest = max(largest, abs(expected))
    assert largest > 10 * 0.02 / 150.0  # shifts of several FWHM, not lost in the noise


def test_a_rod_moved_outward_has_the_dipole_and_hexapole_of_a_separate_solver():
    e = dict.fromkeys(tolerance.ERROR_COLUMNS, 0.0)
    e["rod0_radial_um"] = 40.0  # 0.01 r0, outward along +x
    _, rods = tolerance.assemble(ROUND, e)
    r = 1.13
    reference_a, reference_b = field_reference.multipoles(
        [(1 + r + 0.01, 0.0, r, 1.0), (0.0, 1 + r, r, -1.0), (-1 - r, 0.0, r, 1.0),
         (0.0, -1 - r, r, -1.0)], 6)
    # The +x rod (at +1) further away: the potential falls towards +x, a
    # negative dipole; and a hexapole of the same sign.
    assert rods.a[1] < 0 and rods.a[3] < 0
    assert rods.a[1] == pytest.approx(reference_a[1], rel=1e-4)
    assert rods.a[3] == pytest.approx(reference_a[3], rel=1e-4)
    assert abs(rods.b[1]) < 1e-12 and abs(rods.b[3]) < 1e-12


def test_radial_imperfections_lower_resolution_and_transmission():
    # Re-designed to the nominal resolution, an imperfect set transmits
    # less. (At the nominal voltages a rod moved outward narrows the peak
    # and costs transmission, one moved inward the reverse: both move along
    # the trade-off, so the comparison is at one resolution.)
    zero = dict.fromkeys(tolerance.ERROR_COLUMNS, 0.0)
    # (A rod 40 um too thick is worse still: its set reaches R = 283 +- 7 at
    # best, short of 300, which a design needs minutes of ions to show.)
    study = tolerance.prepare(ROUND, MZ, errors=tolerance.ErrorModel(), resolution_fwhm=300.0,
                              ions=1000, points=41, calibration="full")
    nominal = tolerance.evaluate(study, zero)
    for column, size in (("rod0_radial_um", 40.0), ("rod0_radial_um", -40.0)):
        worse = tolerance.evaluate(study, {**zero, column: size})
        assert worse.design_met, (column, size)
        assert abs(worse.resolution_fwhm - 300.0) <= worse.resolution_fwhm_error
        assert worse.peak_transmission < nominal.peak_transmission, (column, size)


@pytest.mark.parametrize("successes, trials, low, high", [
    # Newcombe, Statistics in Medicine 17 (1998) 857, table I (method 3).
    (81, 263, 0.2553, 0.3662), (15, 148, 0.0624, 0.1605), (0, 20, 0.0, 0.1611),
    (1, 29, 0.0061, 0.1718),
])
def test_the_yield_interval_is_wilsons(successes, trials, low, high):
    got = tolerance.wilson_interval(successes, trials)
    assert got == pytest.approx((low, high), abs=6e-5)


def records(results):
    return [r.record() for r in sorted(results, key=lambda r: r.draw)]


SUPPLY = tolerance.ErrorModel(r0_sigma_um=2.0, frequency_sigma_ppm=100.0,
                              dc_rf_ratio_sigma_ppm=20.0)


def test_a_study_is_the_same_bits_on_any_threads_and_on_a_dask_cluster(ideal_study):
    study = dataclasses.replace(ideal_study, errors=SUPPLY, require_resolution_fwhm=140.0)
    draws = list(range(8))
    local = records(tolerance.run(study, draws))
    assert records(tolerance.run(study, draws[::-1], threads=1)) == local
    arrived = []
    # A cluster at an address, as a user's would be: the scheduler is asked
    # who it is before the study is sent.
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster:
        on_dask = tolerance.run_dask(study, draws, cluster.scheduler_address,
                                     on_draw=lambda r: arrived.append(time.monotonic()))
    assert records(on_dask) == local
    assert len({r["resolution_fwhm"] for r in local}) > 1  # the draws differ
    # Each draw is handed on as it finishes, not with others in a batch:
    # two workers finish eight draws in about four waves, milliseconds
    # apart even on many cores, where a batch's are microseconds apart.
    assert len(arrived) == 8
    assert sum(b - a > 0.001 for a, b in itertools.pairwise(arrived)) >= 3, arrived


class _Listener:
    """A TCP port that takes connections and answers with `reply` (bytes),
    or says nothing: something that is not a Dask scheduler."""

    def __init__(self, reply):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.reply, self.held = reply, []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.reply == b"close":
                conn.close()
                continue
            self.held.append(conn)
            if self.reply:
                conn.sendall(self.reply)

    def close(self):
        self.server.close()
        for conn in self.held:
            conn.close()


def _closed_port():
    with socket.create_server(("127.0.0.1", 0)) as server:
        return server.getsockname()[1]


@pytest.mark.parametrize("kind, reason", [
    ("refused", "connection refused"),
    ("silent", "it takes the connection but gives no scheduler's answer within 1 s"),
    # An HTTP server's first bytes, read by Dask as a frame length, asked it
    # for exabytes.
    ("http", "it answers, but not in Dask's protocol"),
    ("unknown host", "unknown host nosuchhost.invalid"),
    ("no port", "missing port number"),
    ("port out of range", "port 99999 is not between 1 and 65535"),
    ("not an address", "invalid address"),
    ("closes at once", "it closed the connection without a scheduler's answer"),
    ("in-process scheme", "a study reaches a scheduler over tcp, tls, ws, wss, not inproc"),
    ("port not a number", "the port 'abc' is not a number"),
    ("host too long", "the host is not a valid name"),
])
def test_an_address_without_a_scheduler_fails_in_one_line_within_the_timeout(kind, reason):
    listener = None
    if kind in ("silent", "http", "closes at once"):
        listener = _Listener({"silent": b"", "closes at once": b"close"}.get(
            kind, b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"))
    address = {"refused": f"tcp://127.0.0.1:{_closed_port()}",
               "silent": f"tcp://127.0.0.1:{listener.port if listener else 0}",
               "http": f"tcp://127.0.0.1:{listener.port if listener else 0}",
               "unknown host": "tcp://nosuchhost.invalid:8786",
               "no port": "tcp://127.0.0.1", "port out of range": "tcp://127.0.0.1:99999",
               "not an address": "foo::bar",
               "closes at once": f"tcp://127.0.0.1:{listener.port if listener else 0}",
               "in-process scheme": "inproc://foo", "port not a number": "tcp://127.0.0.1:abc",
               "host too long": f"tcp://{'a' * 300}:1"}[kind]
    try:
        start = time.monotonic()
        status, out, err = run(*STUDY, "--dask", address, "--dask-timeout", "1")
        took = time.monotonic() - start
    finally:
        if listener is not None:
            listener.close()
    assert status == 1 and out == ""
    assert err.startswith(f"rodvolt tolerance: error: cannot reach a Dask scheduler at "
                          f"{address}: ") and reason in err and err.count("\n") == 1, err
    assert took < 5.0  # the stated second, not Dask's own 30 s or minutes


@pytest.mark.parametrize("value", ["nan", "inf", "-inf", "0", "-1", "1e300", "ten"])
def test_the_dask_timeout_is_a_positive_number_of_seconds(value):
    status, _, err = run(*STUDY, "--dask", "local", f"--dask-timeout={value}")
    assert status == 2 and "--dask-timeout" in err and err.count("\n") == 1, err


@pytest.mark.parametrize("address", ["", " "])
def test_an_empty_dask_address_is_a_usage_error(address):
    status, _, err = run(*STUDY, f"--dask={address}")
    assert status == 2 and "--dask needs a scheduler's address" in err, err


@pytest.mark.parametrize("arguments, error", [
    ({"timeout": float("nan")}, ValueError), ({"timeout": 0.0}, ValueError),
    ({"timeout": -1.0}, ValueError), ({"timeout": float("inf")}, ValueError),
    ({"timeout": 1e300}, ValueError), ({"timeout": 10**400}, ValueError),
    ({"timeout": "10"}, TypeError), ({"address": 8786}, TypeError),
    ({"address": " "}, ValueError),
])
def test_run_dask_refuses_a_bad_timeout_or_address_naming_it(ideal_study, arguments, error):
    kwargs = {"address": "local", **arguments}
    with pytest.raises(error) as caught:
        tolerance.run_dask(ideal_study, [0], kwargs.pop("address"), **kwargs)
    assert caught.value.arguments == tuple(arguments)
    assert "\n" not in str(caught.value)


def test_ctrl_c_stops_a_study_on_a_local_cluster_at_once_and_quietly(tmp_path):
    path = tmp_path / "study.jsonl"
    # Another cluster's dashboard on Dask's default port, which Dask warns
    # about on the terminal.
    try:
        busy = socket.create_server(("", 8787))
    except OSError:  # taken already: the same case
        busy = None
    # Draws of several seconds each: 40 of them would take minutes.
    process = subprocess.Popen(
        [SCRIPT, *STUDY, "--ions", "20000", "--draws", "40", "--dask", "local",
         "--output", str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        preexec_fn=sigint_default)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and (
                not path.exists() or len(path.read_text().splitlines()) < 2):
            time.sleep(0.05)  # the header and a first draw: the cluster is at work
        assert process.poll() is None, process.communicate()
        sent = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)  # as a terminal does: workers too
        _, err = process.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        if busy is not None:
            busy.close()
    assert process.returncode == 130
    assert err.strip() == "", err  # no traceback, no Dask log
    assert took < 1.5, f"stopped {took:.2f} s after SIGINT"
    lines = path.read_text().splitlines()
    assert all(json.loads(line) for line in lines) and len(lines) >= 2



STUDY = ["tolerance", "--r0-mm", "4", "--freq-mhz", "1.2", "--rod-length-mm", "100",
         "--ion-energy-ev", "5", "--beam-radius-mm", "0.4", "--mz", "200",
         "--resolution-fwhm", "150", "--ions", "1000", "--r0-sigma-um", "2",
         "--frequency-sigma-ppm", "100", "--dc-rf-ratio-sigma-ppm", "20", "--draws", "6",
         "--require-resolution-fwhm", "140", "--format", "json"]


def test_an_interrupted_study_resumes_to_the_same_bits(tmp_path, monkeypatch):
    status, whole, err = run(*STUDY, "--output", str(tmp_path / "whole.jsonl"))
    assert status == 0, err
    original = tolerance.run_draw

    def stop_at_three(study, draw, *args, **kwargs):
        if draw == 3:
            raise KeyboardInterrupt
        return original(study, draw, *args, **kwargs)

    path = tmp_path / "part.jsonl"
    monkeypatch.setattr(tolerance.engine, "run_draw", stop_at_three)
    assert run(*STUDY, "--output", str(path))[0] == 130
    monkeypatch.setattr(tolerance.engine, "run_draw", original)
    lines = path.read_text().splitlines()
    assert len(lines) == 4 and all(json.loads(line) for line in lines)  # valid as it is
    with path.open("a") as handle:
        handle.write('{"draw": 3, "rod0_rad')  # a machine that stopped mid-line
    status, resumed, err = run(*STUDY, "--output", str(path), "--resume")
    assert status == 0, err
    assert json.loads(resumed)["draws"] == json.loads(whole)["draws"]
    assert json.loads(resumed)["summary"] == json.loads(whole)["summary"]
    # The file itself: the header and every draw once, each line whole.
    written = [json.loads(line) for line in path.read_text().splitlines()]
    assert sorted(d["draw"] for d in written[1:]) == list(range(6))
    summary = json.loads(whole)["summary"]
    meets = [d["meets"] for d in json.loads(whole)["draws"]]
    assert summary["yield"] == sum(meets) / 6
    assert summary["yield_interval_95"] == list(tolerance.wilson_interval(sum(meets), 6))


def test_resume_refuses_another_studys_file(tmp_path):
    path = tmp_path / "study.jsonl"
    assert run(*STUDY, "--draws", "1", "--output", str(path))[0] == 0
    status, _, err = run(*STUDY, "--draws", "1", "--output", str(path), "--seed", "1",
                         "--resume")
    assert status == 2 and "from a different study (it differs in" in err
    assert "seed" in err.split("differs in")[1]
    status, _, err = run(*STUDY, "--draws", "1", "--output", str(path))
    assert status == 2 and "the file exists; --resume continues its study" in err


# A study's file as a resumed study reads it, without simulating: a study
# record and draws' records written by hand.
CHEAP = tolerance.Study(profile=IDEAL, m_over_q_amu_per_z=MZ, target="resolution_fwhm",
                        target_value=150.0, errors=tolerance.ErrorModel(), calibration="none",
                        ions=10, points=5, seed=0, rf_voltage_v=600.0, dc_voltage_v=100.0,
                        window_ratio=1.0, span=2.0)


def draw_record(index, /, **changes):
    result = tolerance.DrawResult(
        draw=index, errors=dict.fromkeys(tolerance.ERROR_COLUMNS, 0.5), a1=0.0, b1=0.0, a2=1.0,
        a3=0.0, b3=0.0, rf_voltage_v=600.0, dc_voltage_v=100.0, peak_mz=200.0,
        mass_shift_ppm=1.0, resolution_fwhm=150.0, resolution_fwhm_error=2.0,
        resolution_10pct=90.0, resolution_10pct_error=3.0, peak_transmission=0.5, meets=None)
    record = result.record()
    record.update(changes)
    return {k: v for k, v in record.items() if v is not DROP}


DROP = object()


def study_file(tmp_path, *lines):
    path = tmp_path / "study.jsonl"
    tolerance.StudyFile(str(path), CHEAP, resume=False).close()
    with path.open("a") as handle:
        for line in lines:
            handle.write((line if isinstance(line, str) else json.dumps(line)) + "\n")
    return path


# Each damaged line is named with the file and its line (the header is line
# 1), in one line of words; none becomes a KeyError, a TypeError or a NaN
# that breaks the JSON written later.
@pytest.mark.parametrize("lines, words", [
    ([draw_record(0), '{"draw": 1, "a1": }', draw_record(2)], "line 3: not a JSON record"),
    ([draw_record(0), "[1, 2]"], "line 3: not a draw's record"),
    ([draw_record(0, a1=DROP)], "line 2: draw 0 lacks 'a1'"),
    ([draw_record(0, r0_um=DROP, meets=DROP)], "line 2: draw 0 lacks 'r0_um', 'meets'"),
    ([draw_record(0, draw=DROP)], "line 2: the record has no key 'draw'"),
    ([draw_record(0, draw="3")], "line 2: 'draw' must be a whole number from 0, not '3'"),
    ([draw_record(0, draw=-1)], "line 2: 'draw' must be a whole number from 0, not -1"),
    ([draw_record(0, draw=True)], "line 2: 'draw' must be a whole number from 0, not True"),
    ([draw_record(0, extra=1.0)], "line 2: draw 0 has unknown keys 'extra'"),
    ([draw_record(0), draw_record(1, peak_transmission="0.5")],
     "line 3: draw 1: 'peak_transmission' must be a number, not '0.5'"),
    ([draw_record(0, a2=None)], "line 2: draw 0: 'a2' must be a number, not None"),
    ([draw_record(0, meets="yes")], "line 2: draw 0: 'meets' must be true, false or null"),
    ([draw_record(0, resolution_fwhm=float("nan"))],
     "line 2: draw 0: 'resolution_fwhm' must be finite, not nan"),
    ([draw_record(0, r0_um=float("-inf"))], "line 2: draw 0: 'r0_um' must be finite, not -inf"),
    ([draw_record(0), draw_record(1), draw_record(0, peak_transmission=0.25)],
     "line 4: draw 0 again, with other results than on line 2"),
])
def test_a_damaged_study_file_is_refused_naming_file_and_line(tmp_path, lines, words):
    path = study_file(tmp_path, *lines)
    with pytest.raises(ValueError) as caught:
        tolerance.StudyFile(str(path), CHEAP, resume=True)
    message = str(caught.value)
    assert f"{path}, {words}" in message and "\n" not in message


def test_a_draw_written_twice_alike_counts_once(tmp_path):
    path = study_file(tmp_path, draw_record(0), draw_record(1), draw_record(0))
    store = tolerance.StudyFile(str(path), CHEAP, resume=True)
    store.close()
    assert [r.draw for r in store.done] == [0, 1]


def test_two_studies_never_write_one_file_at_once(tmp_path):
    path = study_file(tmp_path, draw_record(0))
    for first_resumes in (False, True):
        if not first_resumes:
            path.unlink()
        first = tolerance.StudyFile(str(path), CHEAP, resume=first_resumes)
        try:
            with pytest.raises(ValueError, match="another study is writing it"):
                tolerance.StudyFile(str(path), CHEAP, resume=True)
        finally:
            first.close()
        # Once the first has closed, the file is free again.
        tolerance.StudyFile(str(path), CHEAP, resume=True).close()


def test_the_command_names_a_damaged_line_in_one_line(tmp_path):
    path = tmp_path / "study.jsonl"
    assert run(*STUDY, "--draws", "2", "--output", str(path))[0] == 0
    lines = path.read_text().splitlines()
    path.write_text("\n".join([lines[0], lines[1][:40], lines[2]]) + "\n")
    status, out, err = run(*STUDY, "--draws", "3", "--output", str(path), "--resume")
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and f"{path}, line 2: not a JSON record" in err


# Sampled errors that give no filter: the draw is named with its errors and
# why, as a run that failed (RuntimeError, exit 1), never as a usage error
# about an option the user did not type.
@pytest.mark.parametrize("errors, why", [
    ({"rod2_radius_um": -5000.0}, "rod 2's radius would be -0.12"),
    ({"rod0_radial_um": -2500.0, "rod1_radial_um": -2500.0}, ": rods 0 and 1 overlap"),
    ({"rod0_tangential_um": 6000.0}, ": rods 0 and 1 overlap"),
    ({"rod0_radial_um": -4000.0}, ": rod 0 covers the axis"),
    ({"r0_um": -4000.0}, "an r0 error of -r0 or less"),
])
def test_a_draw_that_cannot_be_built_names_itself_and_its_errors(errors, why):
    study = dataclasses.replace(CHEAP, profile=ROUND)
    e = {**dict.fromkeys(tolerance.ERROR_COLUMNS, 0.0), **errors}
    with pytest.raises(tolerance.DrawFailed) as caught:
        tolerance.evaluate(study, e, draw=7)
    message = str(caught.value)
    assert message.startswith("draw 7 cannot be built: ") and why in message
    sampled = message.split("its sampled errors: ")[1]
    assert sampled == ", ".join(f"{k} {v:.4g}" for k, v in errors.items())
    assert "rod_radius_ratios" not in message and "\n" not in message


def test_the_command_fails_a_draw_that_cannot_be_built_with_exit_1():
    status, out, err = run("tolerance", "--r0-mm", "4", "--freq-mhz", "1.2", "--rod-length-mm",
                           "100", "--ion-energy-ev", "5", "--rod-radius-ratio", "1.13", "--mz",
                           "200", "--resolution-fwhm", "100", "--ions", "60", "--points", "21",
                           "--rod-radius-sigma-um", "20000", "--draws", "2")
    assert status == 1
    assert err.count("\n") == 1 and "rodvolt tolerance: error: draw 0 cannot be built: " in err
    assert "--rod-radius-ratios" not in err and "rod0_radius_um" in err


def test_a_draw_that_cannot_be_tuned_to_the_target_fails_it_and_the_study_goes_on(ideal_study):
    # R(FWHM) = 480 is near this filter's reach (about 550 at n = 55); 15 %
    # less frequency gives 15 % fewer cycles and about 30 % less reach.
    study = tolerance.prepare(IDEAL, MZ, errors=tolerance.ErrorModel(), resolution_fwhm=480.0,
                              ions=2000, points=41, calibration="full",
                              require_resolution_fwhm=470.0)
    zero = dict.fromkeys(tolerance.ERROR_COLUMNS, 0.0)
    assert tolerance.evaluate(study, zero).design_met is True
    slow = tolerance.evaluate(study, {**zero, "frequency_ppm": -150000.0})
    assert slow.design_met is False and slow.meets is False
    assert 0 < slow.resolution_fwhm < 480.0


def test_reports_and_plots_of_the_design_and_tolerance_commands(tmp_path):
    common = ["--r0-mm", "4", "--freq-mhz", "1.2", "--rod-length-mm", "100",
              "--ion-energy-ev", "5", "--ions", "500"]
    runs = {
        "tolerance": ["tolerance", *common, "--mz", "200", "--resolution-fwhm", "150",
                      "--r0-sigma-um", "2", "--draws", "3", "--format", "csv"],
        "reach": ["reach", *common, "--mz", "200", "--windows", "4", "--format", "csv"],
        "tune": ["tune", *common, "--mz-start", "100", "--mz-stop", "200", "--mz-step", "100",
                 "--peak-width-fwhm", "1", "--format", "csv"],
    }
    for name, argv in runs.items():
        plot = tmp_path / f"{name}.png"
        status, out, err = run(*argv, "--plot", str(plot))
        assert status == 0, (name, err)
        assert plot.stat().st_size > 10_000, name
        rows = [line for line in out.splitlines() if not line.startswith("#")]
        assert len(rows) == 1 + {"tolerance": 3, "reach": 4, "tune": 2}[name], (name, out)
        # Every output says how to repeat it.
        assert f'# command_line: "rodvolt {name}' in out, name


@pytest.mark.parametrize("resolution, error, transmission, require_r, require_t, ions, judged", [
    (1440.0, 900.0, 0.5, 500.0, None, 2000, (None, False)),  # ragged: not a pass
    (520.0, 10.0, 0.5, 500.0, None, 2000, (True, True)),
    (480.0, 10.0, 0.5, 500.0, None, 2000, (False, True)),
    (520.0, 16.0, 0.5, 500.0, None, 2000, (None, False)),    # 3.2 % of the requirement
    (520.0, None, 0.5, 500.0, None, 2000, (None, False)),    # no error: not judged
    (None, None, 0.0, 500.0, None, 2000, (False, True)),     # no peak fails
    # Ragged, but more than two errors from the requirement: judged on
    # both sides alike, so that the yield leans neither way.
    (400.0, 40.0, 0.5, 500.0, None, 2000, (False, False)),
    (700.0, 40.0, 0.5, 500.0, None, 2000, (True, False)),
    (440.0, 40.0, 0.5, 500.0, None, 2000, (None, False)),    # within two errors of it
    # A missed transmission fails the draw whatever its R.
    (1440.0, 900.0, 0.28, 500.0, 0.9, 2000, (False, True)),
    (1440.0, 900.0, 0.5, None, 0.3, 2000, (True, True)),     # transmission alone
    (1440.0, 900.0, 0.5, None, None, 2000, (None, None)),    # nothing required
    # On 60 ions a point the error itself is too rough to judge by.
    (520.0, 10.0, 0.5, 500.0, None, 60, (None, False)),
    (700.0, 40.0, 0.5, 500.0, None, 60, (None, False)),
])
def test_a_draw_meets_a_resolution_only_when_it_is_read_to_3_percent(
        ideal_study, resolution, error, transmission, require_r, require_t, ions, judged):
    study = dataclasses.replace(ideal_study, require_resolution_fwhm=require_r,
                                require_transmission=require_t, ions=ions)
    peak = type("Peak", (), {"resolution_fwhm": resolution, "resolution_fwhm_error": error,
                             "peak_transmission": transmission})()
    assert tolerance.judge(study, peak) == judged


def test_a_resumed_older_study_judges_its_draws_as_new_ones_are(tmp_path):
    path = tmp_path / "study.jsonl"
    ragged = [*STUDY, "--ions", "300", "--require-resolution-fwhm", "100", "--output",
              str(path)]
    status, whole, err = run(*ragged, "--draws", "4")
    assert status == 0, err
    # As a study written before the rule: no "resolved", every draw passing.
    lines = path.read_text().splitlines()
    old = [lines[0]]
    for line in lines[1:3]:
        record = json.loads(line)
        del record["resolved"]
        record["meets"] = True
        old.append(json.dumps(record))
    path.write_text("\n".join(old) + "\n")
    status, resumed, err = run(*ragged, "--draws", "4", "--resume")
    assert status == 0, err
    assert json.loads(resumed)["draws"] == json.loads(whole)["draws"]
    assert json.loads(resumed)["summary"] == json.loads(whole)["summary"]


def test_unresolved_draws_are_counted_apart_from_the_yield():
    # 40 ions a point: too few for an error to judge by, every draw
    # unresolved, and no yield rather than one of passes alone.
    status, out, err = run(*STUDY, "--ions", "40", "--draws", "8")
    assert status == 0, err
    got = json.loads(out)
    draws, summary = got["draws"], got["summary"]
    unresolved = [d for d in draws if d["meets"] is None]
    assert len(unresolved) == 8 and summary["unresolved_draws"] == 8
    assert all(d["resolved"] is False for d in unresolved)
    assert summary["yield"] is None and summary["yield_interval_95"] is None
    status, table, _ = run(*STUDY, "--ions", "40", "--draws", "8", "--format", "table")
    assert f"unresolved: {len(unresolved)} of 8 draws" in table


def test_a_scheduler_that_goes_away_ends_the_study_in_one_line(ideal_study):
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0")
    got = []

    def close_after_the_first(result):
        got.append(result)
        if len(got) == 1:
            cluster.close()

    try:
        with pytest.raises(RuntimeError) as caught:
            tolerance.run_dask(ideal_study, list(range(6)), cluster.scheduler_address,
                               on_draw=close_after_the_first)
    finally:
        cluster.close()
    assert str(caught.value) == (f"the Dask scheduler at {cluster.scheduler_address} went "
                                 f"away after 1 of 6 draws; resuming the study's file "
                                 f"continues it")


@pytest.mark.parametrize("draws, error", [([-1], ValueError), ([1.5], TypeError),
                                          (["1"], TypeError)])
def test_draws_are_non_negative_integers(ideal_study, draws, error):
    for call in (lambda: tolerance.run(ideal_study, draws),
                 lambda: tolerance.run_dask(ideal_study, draws, "tcp://127.0.0.1:1")):
        with pytest.raises(error) as caught:
            call()
        assert caught.value.arguments == ("draws",)
