"""Hostile input to one simulated peak and to the commands built on it, as an
outside user gives it: values that overflow what the request derives from
them, heights at the edge of (0, 1), NumPy scalars, a progress that is not
callable, options a command takes but does not honour, and provenance that
must say truly where each value came from."""

import inspect
import json
import math

import numpy as np
import pytest

from commands import run
from rodvolt_tools import transmission as sim
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError

PEAK_PARAMETERS = set(inspect.signature(sim.peak).parameters)
FILTER = ("--r0-mm", "4", "--freq-mhz", "1.2", "--ion-energy-ev", "5")
SMALL = ("--ions", "16", "--points", "21", "--format", "json")


def peak_call(**changes):
    arguments = {"r0_mm": 4.0, "rf_frequency_mhz": 1.2, "rod_length_mm": 100.0,
                 "ion_energy_ev": 5.0, "m_over_q_amu_per_z": 100.0, "resolution": 50.0,
                 "ions": 10, "points": 5, **changes}
    return lambda: sim.peak(**arguments)


APEX_RF, APEX_DC = sim.apex_voltages(4.0, 1.2, 100.0)


# what is given, the parameter the error must name
@pytest.mark.parametrize("call, culprit", [
    pytest.param(peak_call(beam_radius_mm=5.0), "beam_radius_mm", id="control: beam radius"),
    pytest.param(peak_call(m_over_q_amu_per_z=math.nan), "m_over_q_amu_per_z",
                 id="NaN m/z"),
    pytest.param(peak_call(r0_mm=1e308), "r0_mm",
                 id="r0 whose voltages overflow"),
    pytest.param(peak_call(rf_frequency_mhz=1e300, rod_length_mm=1e-300), "rf_frequency_mhz",
                 id="frequency whose voltages overflow"),
    pytest.param(peak_call(m_over_q_amu_per_z=None, resolution=None, rf_voltage_v=APEX_RF * 1e297,
                           dc_voltage_v=APEX_DC * 1e297), "rf_voltage_v",
                 id="voltages far beyond any m/z"),
    pytest.param(peak_call(m_over_q_amu_per_z=1e299, resolution=10.0), "m_over_q_amu_per_z",
                 id="an m/z whose flight takes too many cycles"),
])
def test_a_refused_peak_names_the_parameters_at_fault(call, culprit):
    with pytest.raises(ArgumentValueError) as caught:
        call()
    assert set(caught.value.arguments) <= PEAK_PARAMETERS, caught.value.arguments
    assert culprit in caught.value.arguments, (str(caught.value), caught.value.arguments)


@pytest.mark.parametrize("name", [
    "transverse_energy_ev",
    "transverse_temperature_ev",
])
def test_a_transverse_motion_that_overflows_is_refused(name):
    with pytest.raises(ArgumentValueError) as caught:
        peak_call(**{name: 1e308})()
    assert name in caught.value.arguments


def test_a_progress_that_cannot_be_called_is_refused_before_the_run():
    with pytest.raises(ArgumentTypeError) as caught:
        peak_call(progress=5, ions=2000, points=101, threads=1)()
    assert caught.value.arguments == ("progress",)


@pytest.fixture(scope="module")
def measured():
    return sim.peak(5.0, 1.0, 200.0, 10.0, m_over_q_amu_per_z=100.0, resolution=100.0,
                    ions=400, points=61, seed=1)


@pytest.mark.parametrize("height", [
    0.5, 0.999, 0.9999999999999999,
])
def test_a_resolution_is_finite_or_none(measured, height):
    resolution, error = measured.resolution_at(height)
    for value in (resolution, error):
        assert value is None or math.isfinite(value), (resolution, error)


@pytest.mark.parametrize("height", [
    np.float64(0.5), np.float32(0.5), np.float16(0.25),
])
def test_a_height_may_be_a_numpy_scalar(measured, height):
    try:
        got = measured.resolution_at(height)
    except ArgumentTypeError as refused:
        raise AssertionError(str(refused)) from None
    assert got == measured.resolution_at(float(height))


@pytest.mark.parametrize("call, exception, name", [
    (lambda: sim.resolution_of_width(100.0, 0.0), ArgumentValueError, "width"),
    (lambda: sim.resolution_of_width(100.0, -1.0), ArgumentValueError, "width"),
    (lambda: sim.resolution_of_width("100", 1.0), ArgumentTypeError, "m_over_q_amu_per_z"),
    (lambda: sim.half_height_centre("peak"), ArgumentTypeError, "peak"),
])
def test_the_reading_functions_refuse_what_they_cannot_read(call, exception, name):
    try:
        call()
    except (ArgumentValueError, ArgumentTypeError) as refused:
        assert isinstance(refused, exception) and name in refused.arguments
        return
    except Exception as other:
        raise AssertionError(f"{type(other).__name__}: {other}") from None
    raise AssertionError("accepted")


@pytest.mark.parametrize("command", [
    ("reach", "--rod-length-mm", "100", "--mz", "100", "--windows", "3"),
    ("tolerance", "--rod-length-mm", "100", "--mz", "100", "--resolution-fwhm", "40",
     "--draws", "2"),
])
@pytest.mark.parametrize("bound", ["0", "nan"])
def test_a_work_bound_typed_is_honoured(command, bound):
    status, _, err = run(*command, *FILTER, *SMALL, "--max-ion-cycles", bound)
    assert status == 2, (status, err)
    assert "--max-ion-cycles" in err


def test_the_provenance_records_a_default_fringe_shape():
    status, out, err = run("peak", *FILTER, "--rod-length-mm", "100", "--mz", "100",
                           "--resolution", "50", "--fringe", *SMALL)
    assert status == 0, err
    record = json.loads(out)["provenance"]
    assert (record.get("fringe_alpha"), record.get("fringe_beta")) == (
        sim.FRINGE_ALPHA, sim.FRINGE_BETA)


PROFILE = """\
[rods]
r0_mm = 4.0
rod_radius_ratio = 1.13
[filter]
rf_frequency_mhz = 1.2
rod_length_mm = 100.0
prefilter_length_mm = 10.0
[source]
ion_energy_ev = 5.0
divergence_deg = 1.0
"""
FILE_VALUES = {"rod_radius_ratio": 1.13, "rod_length_mm": 100.0, "prefilter_length_mm": 10.0,
               "divergence_deg": 1.0}


# the sweep, and the profile's value it replaces
@pytest.mark.parametrize("sweep", [
    pytest.param(("rod-ratio", "1.10", "1.16"), id="rod-ratio replaces rod_radius_ratio"),
    pytest.param(("prefilter-length", "0", "20"), id="prefilter-length replaces its length"),
    pytest.param(("cycles", "10", "20"), id="cycles replaces rod_length_mm"),
    pytest.param(("temperature", "0", "0.05"), id="temperature replaces divergence_deg"),
])
def test_a_value_the_provenance_credits_to_the_file_is_the_files(tmp_path, sweep):
    path = tmp_path / "filter.toml"
    path.write_text(PROFILE)
    status, out, err = run("sweep", *sweep, "--filter", str(path), "--mz", "100",
                           "--resolution", "40", *SMALL)
    assert status == 0, err
    record = json.loads(out)["provenance"]
    wrong = {dest: record.get(dest) for dest, value in FILE_VALUES.items()
             if record["value_sources"].get(dest, "").startswith("file:")
             and record.get(dest) != value}
    swept_dest = {"rod-ratio": "rod_radius_ratio", "prefilter-length": "prefilter_length_mm",
                  "cycles": "rod_length_mm"}.get(sweep[0])
    if swept_dest is not None and record["value_sources"].get(swept_dest, "").startswith("file:"):
        wrong[swept_dest] = "swept, credited to the file"
    assert not wrong, wrong


@pytest.mark.parametrize("command", [
    ("peak", "--rod-length-mm", "100", "--resolution", "50"),
    ("sweep", "rod-length", "100", "150", "--resolution", "50"),
    ("design", "--rod-length-mm", "100", "--resolution-fwhm", "40"),
])
def test_an_overflowing_r0_is_named_as_the_option_typed(command):
    status, _, err = run(*command, "--r0-mm", "1e308", "--freq-mhz", "1.2", "--ion-energy-ev",
                         "5", "--mz", "100", *SMALL)
    assert status == 2, err
    # The unit warning names --r0-mm too: read the error's own line.
    (error,) = [line for line in err.splitlines() if ": error: " in line]
    assert "--rf-v" not in error and "--r0-mm" in error, error


def test_a_simulated_requests_provenance_is_the_requests_filter():
    from rodvolt_tools import field

    request = sim.request(4.0, 1.2, 100.0, 5.0, m_over_q_amu_per_z=100.0, resolution=50.0,
                          ions=16, points=11, multipoles=field.multipoles(1.13),
                          fringe=sim.Fringe())
    record = sim.simulate(request).provenance
    assert (record["rods"], record["fringe_alpha"]) == ("multipoles", sim.FRINGE_ALPHA), record


def test_a_peak_built_without_groups_reads_its_resolution_without_an_error():
    # A profile of its own (a measured one, say): R from the crossings of
    # half the top, 99.6 and 100.4, and no groups to give an error.
    mz = np.linspace(99.0, 101.0, 11)
    transmission = np.array([0.0, 0.0, 0.1, 0.5, 0.9, 1.0, 0.9, 0.5, 0.1, 0.0, 0.0])
    peak = sim.Peak(mz, transmission, 1.0, 0.0, 100.0, 10.0, 1.0, None, None, None, None, 10, 0,
                    0.0, {}, ())
    assert peak.resolution_at(0.5) == (pytest.approx(100.0 / 0.8, rel=1e-12), None)
