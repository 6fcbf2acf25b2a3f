"""Calibration from scans: calibrant masses, the voltage map, scan files and
their refusals, peaks, the mass fit, the command and the calibrated profile.

The scans here are Gaussian peaks written by calibration_scans (not the
module's scan code); the blind recovery on simulated filters is in
test_calibrate_blind.py."""

import json
import math
import os
import re
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
import tomllib

from calibration_scans import write_gaussian_scan
from commands import run
from rodvolt_tools import _native
from rodvolt_tools import calibrate as cb
from rodvolt_tools.conventions import Conventions
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError
from rodvolt_tools.profile import FilterProfile

pytest.importorskip("scipy")

# NIST monoisotopic masses (AME2020) and the CODATA 2018 electron mass, typed
# here from the tables, apart from the library's constants.
NIST = {"H": 1.00782503223, "C": 12.0, "N": 14.00307400443, "O": 15.99491461957,
        "F": 18.99840316273, "Ar": 39.9623831237}
ELECTRON = 0.000548579909065


def by_hand(formula):
    return sum(NIST[e] * int(n or 1) for e, n in re.findall(r"([A-Z][a-z]?)(\d*)", formula)) \
        - ELECTRON


@pytest.mark.parametrize("name, formulas, nominal", [
    ("pftba", ("CF3", "C3F5", "C4F9", "C8F16N", "C9F20N"), (69, 131, 219, 414, 502)),
    ("air", ("H2O", "N2", "O2", "Ar", "CO2"), (18, 28, 32, 40, 44)),
])
def test_calibrant_sets_have_the_monoisotopic_ion_masses(name, formulas, nominal):
    ions = cb.calibrants(name)
    assert [c.name for c in ions] == [f + "+" for f in formulas]
    for ion, formula, whole in zip(ions, formulas, nominal):
        assert ion.m_over_q_amu_per_z == pytest.approx(by_hand(formula), rel=0, abs=1e-9)
        assert round(ion.m_over_q_amu_per_z) == whole


@pytest.mark.parametrize("formula, problem", [
    ("", "no atoms"), ("c9F20N", "not elements and counts"), ("C9Xe2", "'Xe'"),
    ("C0", "count of 0"), ("C1000", "above 999"), ("C9 F20", "not elements and counts"),
])
def test_formulas_that_are_not_read_are_refused(formula, problem):
    with pytest.raises(ValueError, match=re.escape(problem)):
        _native.ion_m_over_q(formula)


@pytest.mark.parametrize("rf, dc", [("rod-pp", "pole"), ("rod-0p", "rod"), ("pole-pp", "pole")])
def test_the_map_is_gain_times_set_plus_offset_in_the_profiles_conventions(rf, dc):
    conv = Conventions(rf, dc)
    m = cb.CalibrationMap(gain=1.0021, rf_offset_v=0.75, dc_offset_v=-0.04, conventions=conv)
    rf_true, dc_true = m.true_voltages(800.0, 130.0)
    # Typed out: the set values and offsets in rodvolt's conventions.
    assert rf_true == pytest.approx(1.0021 * conv.rf_in(800.0) + conv.rf_in(0.75), rel=1e-15)
    assert dc_true == pytest.approx(1.0021 * conv.dc_in(130.0) + conv.dc_in(-0.04), rel=1e-15)
    assert m.set_voltages(rf_true, dc_true) == pytest.approx((800.0, 130.0), rel=1e-15)


@pytest.mark.parametrize("gain, rf0, dc0, name", [
    (0.0, 0.0, 0.0, "gain"), (-1.0, 0.0, 0.0, "gain"), (math.nan, 0.0, 0.0, "gain"),
    (math.inf, 0.0, 0.0, "gain"), (1.0, math.nan, 0.0, "rf_offset_v"),
    (1.0, 0.0, -math.inf, "dc_offset_v"),
])
def test_a_map_that_cannot_be_used_is_refused_naming_its_field(gain, rf0, dc0, name):
    with pytest.raises(ValueError, match=f"^{name} must be finite"):
        _native.calibrated_voltages(gain, rf0, dc0, 100.0, 10.0)
    # Refused when it is made, not at its first use, naming the field.
    with pytest.raises(ArgumentValueError, match=f"^{name} must be finite") as caught:
        cb.CalibrationMap(gain=gain, rf_offset_v=rf0, dc_offset_v=dc0)
    assert caught.value.arguments == (name,)


@pytest.mark.parametrize("fields, error, name", [
    ({"gain": "1.0"}, ArgumentTypeError, "gain"), ({"rf_offset_v": None}, ArgumentTypeError,
                                                    "rf_offset_v"),
    ({"dc_offset_v": 1 + 0j}, ArgumentTypeError, "dc_offset_v"),
    ({"gain": 10**400}, ArgumentValueError, "gain"),
])
def test_a_map_of_the_wrong_type_is_refused_naming_its_field(fields, error, name):
    with pytest.raises(error) as caught:
        cb.CalibrationMap(**fields)
    assert caught.value.arguments == (name,)


@pytest.mark.parametrize("fields, call", [
    ({"gain": 1e308}, lambda m: m.true_voltages(100.0, 10.0)),
    ({"gain": 1e-320}, lambda m: m.set_voltages(100.0, 10.0)),
    ({"rf_offset_v": 1e308}, lambda m: m.true_voltages(1e308, 0.0)),
])
def test_voltages_a_map_carries_out_of_the_doubles_are_refused(fields, call):
    with pytest.raises(ArgumentValueError, match="overflow"):
        call(cb.CalibrationMap(**fields))


# ------------------------------------------------------------------ scans

def profile_text(tmp_path):
    path = tmp_path / "filter.toml"
    path.write_text(
        "# the bench instrument\n"
        'name = "bench"  # its name\n\n'
        "[rods]\nr0_mm = 4.0  # nominal\n\n"
        "[filter]\nrf_frequency_mhz = 1.2\nrod_length_mm = 200.0\n\n"
        "[source]\nion_energy_ev = 5.0  # roughly\nbeam_radius_mm = 0.2\n")
    return path


NOMINAL = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0, ion_energy_ev=5.0,
                        beam_radius_mm=0.2)


def three_peaks(tmp_path):
    """Scans of one Gaussian peak each at m/z 69, 219 and 502."""
    return [write_gaussian_scan(tmp_path / f"s{m}.csv", m, seed=int(m))
            for m in (69.0, 219.0, 502.0)]


def good_lines(tmp_path):
    path = write_gaussian_scan(tmp_path / "good.csv", 219.0)
    return path.read_text().splitlines()


def with_row(lines, index, row):
    return lines[:index] + [row] + lines[index + 1:]


# (what, how to make the file from a good one's lines, the message's pattern)
BAD_SCANS = [
    ("no intensity", lambda ls: [ls[0], ls[1].replace("intensity", "counts")] + ls[2:],
     r"column intensity: missing"),
    ("no header", lambda ls: ["# only comments"], r"no header line"),
    ("text", lambda ls: with_row(ls, 40, "500.0,80.0,many,219.0"),
     r"row 41, column intensity: not a number: 'many'"),
    ("nan", lambda ls: with_row(ls, 40, "nan,80.0,10,219.0"),
     r"row 41, column rf_voltage_v: not finite: 'nan'"),
    ("inf", lambda ls: with_row(ls, 40, "500.0,inf,10,219.0"),
     r"row 41, column dc_voltage_v: not finite: 'inf'"),
    ("negative", lambda ls: with_row(ls, 40, "500.0,80.0,-3,219.0"),
     r"row 41, column intensity: negative: '-3'"),
    # Finite, but its square, which the noise model takes, overflows.
    ("huge intensity", lambda ls: with_row(ls, 40, "500.0,80.0,1e300,219.0"),
     r"row 41, column intensity: too large: '1e300' \(the noise model squares it"),
    ("short row", lambda ls: with_row(ls, 40, "500.0,80.0"), r"row 41: 2 cells, the header has 4"),
    ("comment in the data", lambda ls: with_row(ls, 40, "# the second sweep"),
     r"row 41: a '#' line inside the data; comments go before the header"),
    ("too few rows", lambda ls: ls[:6], r"4 rows, too few for a peak"),
    # A cell over the csv module's size limit: its error, not a traceback.
    ("huge cell", lambda ls: with_row(ls, 40, "500.0,80.0," + "9" * 200_000 + ",219.0"),
     r"row 41: not readable as CSV: field larger than field limit"),
    ("not text", None, r"not a text file"),
]


@pytest.mark.parametrize("what, make, pattern", BAD_SCANS, ids=[b[0] for b in BAD_SCANS])
def test_bad_scans_are_refused_in_one_line_naming_file_and_place(tmp_path, what, make, pattern):
    path = tmp_path / "bad.csv"
    if make is None:
        path.write_bytes(b"rf_voltage_v,dc_voltage_v,intensity\n\xff\xfe\n")
    else:
        path.write_text("\n".join(make(good_lines(tmp_path))) + "\n")
    with pytest.raises(cb.ScanError, match=re.escape(str(path)) + ": .*" + pattern):
        cb.read_scan(path)
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           str(path), "--calibrant-mz", "219", "69")
    assert status == 2 and out == ""
    assert len(err.strip().splitlines()) == 1 and str(path) in err and re.search(pattern, err)


@pytest.mark.parametrize("head", [b"\xef\xbb\xbf", b"\xef\xbb\xbf# a comment\r\n"])
def test_a_scan_saved_with_a_byte_order_mark_reads_as_without(tmp_path, head):
    """Spreadsheets save "CSV UTF-8" with a byte-order mark before the
    header (or before a comment), and often with CRLF line ends."""
    plain = write_gaussian_scan(tmp_path / "plain.csv", 219.0)
    marked = tmp_path / "marked.csv"
    body = plain.read_bytes()
    if head.startswith(b"\xef\xbb\xbf#"):
        body = body.replace(b"\n", b"\r\n")
    marked.write_bytes(head + body)
    a, b = cb.read_scan(plain), cb.read_scan(marked)
    for field in ("rf_set_v", "dc_set_v", "intensity"):
        assert np.array_equal(getattr(a, field), getattr(b, field))


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_a_scan_that_is_not_a_regular_file_is_refused(tmp_path, kind):
    path = tmp_path / "scan.csv"
    if kind == "directory":
        path.mkdir()
    else:
        os.mkfifo(path)  # reading it would hang: it must be refused first
    with pytest.raises(cb.ScanError, match="not a regular file"):
        cb.read_scan(path)
    status, _, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                         str(path), "--calibrant", "pftba")
    assert status == 2 and "not a regular file" in err


def test_a_peak_with_too_few_points_across_is_refused(tmp_path):
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, steps_per_fwhm=3, seed=int(m))
             for m in (69.0, 219.0)]
    status, _, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                         *map(str, scans), "--calibrant-mz", "69", "219")
    assert status == 2 and "points across it at half height" in err
    assert str(scans[0]) in err and len(err.strip().splitlines()) == 1


@pytest.mark.parametrize("mz, named, window", [
    ("131", "m/z 131.000000", "in m/z 129.6900 to 132.3100"),
    # Far out of any scan: six digits, not hundreds, and no negative m/z.
    ("1e308", "(m/z 1e+308)", "in m/z 9.9e+307 to 1.01e+308"),
    ("1e-300", "(m/z 1e-300)", "in m/z 0.0000 to 0.5000"),
    # Both ends in one format where one of them needs the exponent.
    ("1e7", "(m/z 1e+07)", "in m/z 9.9e+06 to 1.01e+07"),
])
def test_a_calibrant_without_a_peak_ends_the_run_naming_it_and_the_window(tmp_path, mz, named,
                                                                           window):
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, seed=int(m)) for m in (69.0, 219.0)]
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, scans), "--calibrant-mz", "69", "219", mz)
    assert status == 1 and out == ""
    assert named in err and window in err and len(err) < 200, err


@pytest.mark.parametrize("scans, calibrants", [
    ((69.0, 219.0), ("68.9", "69.1", "219")),
    # The same file twice is one measurement, not two peaks.
    ((69.0, 69.0), ("68.9", "69.1")),
])
def test_two_calibrants_on_one_peak_are_refused_naming_both(tmp_path, scans, calibrants):
    paths = [write_gaussian_scan(tmp_path / f"s{k}.csv", m, seed=5)
             for k, m in enumerate(scans)]
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, paths), "--calibrant-mz", *calibrants)
    assert status == 1 and out == ""
    assert "m/z 68.9 and m/z 69.1 both match the one peak at m/z 69.0" in err, err
    assert len(err.strip().splitlines()) == 1


# ----------------------------------------------------------------- peaks

def test_peak_centres_and_widths_with_errors_that_match_their_scatter(tmp_path):
    """Forty scans of one Gaussian (FWHM 0.7 at m/z 219, 1e4 counts): the
    half-height centre and FWHM scatter as the bootstrap errors say, about
    the true values."""
    centres, widths, errors, width_errors = [], [], [], []
    rng = np.random.default_rng(0)
    for seed in range(40):
        path = write_gaussian_scan(tmp_path / "s.csv", 219.0, seed=seed)
        scan = cb.read_scan(path)
        prepared = cb._prepare(scan)
        axis = np.loadtxt(path, delimiter=",", skiprows=2)[:, 3]
        peak = cb.find_peak(scan, prepared, axis, cb.Calibrant("x", 219.0), 2.0, rng)
        steps = np.arange(len(axis))
        centres.append(np.interp(peak.centre_step, steps, axis))
        per_step = np.interp(peak.centre_step + 0.5, steps, axis) - np.interp(
            peak.centre_step - 0.5, steps, axis)
        widths.append(np.interp(peak.right_step, steps, axis)
                      - np.interp(peak.left_step, steps, axis))
        errors.append(peak.centre_step_error * per_step)
        width_errors.append(peak.fwhm_steps_error * per_step)
    centres, widths = np.array(centres), np.array(widths)
    error, width_error = np.mean(errors), np.mean(width_errors)
    assert abs(centres.mean() - 219.0) < 3 * error / math.sqrt(40)
    assert 0.7 < centres.std(ddof=1) / error < 1.4
    # The FWHM read by linear interpolation of a Gaussian's sides, 12 points
    # across, is within a few tenths of a per cent of the true width.
    assert abs(widths.mean() - 0.7) < 0.003 * 0.7 + 3 * width_error / math.sqrt(40)
    assert 0.7 < widths.std(ddof=1) / width_error < 1.4


def _scan_of(path, expected, seed):
    steps = np.arange(len(expected), dtype=np.float64)
    counts = np.random.default_rng(seed).poisson(expected)
    rf = 1000.0 + 0.1 * steps
    path.write_text("rf_voltage_v,dc_voltage_v,intensity\n" + "".join(
        f"{a!r},{0.168 * a!r},{int(c)}\n" for a, c in zip(rf.tolist(), counts)))
    return cb._prepare(cb.read_scan(path))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_flat_topped_peak_a_few_steps_wide_is_found(tmp_path, seed):
    """A flat-topped peak six steps wide, 1e4 counts over a baseline of 20:
    the smooth misses its steep edges, so the counting term comes out
    hundreds of times the Poisson value, and the peak stood less than five
    of that noise above its surroundings. The scan's most prominent peak
    is nobody's flank bump: it is found, at its centre."""
    steps = np.arange(120, dtype=np.float64)
    flat = 20.0 + 1e4 * np.exp(-math.log(2) * np.abs((steps - 60.3) / 3.0) ** 8)
    prepared = _scan_of(tmp_path / "flat.csv", flat, seed)
    assert prepared.counting > 100.0  # the fault's condition holds
    assert len(prepared.peaks) == 1 and 59 <= prepared.peaks[0] <= 61


def test_the_smooths_ringing_beside_a_steep_edge_is_not_a_peak(tmp_path):
    """A simulated scan of C4F9+ (energy 4 eV, 24 steps a FWHM, 6000 counts
    at the top) whose high-mass edge falls to a tenth in three steps: the
    cubic smooth rings beyond it, dipping below the baseline and rising
    again to a maximum that stands five of the baseline's noise above its
    dip, on a tail that falls steadily. That maximum nearer the calibrant's
    m/z than the peak used to be taken for it, and refused as 1.2 points
    across. Only the peak is found, and it is the calibrant's."""
    from scipy.signal import find_peaks
    import rodvolt_tools
    nominal = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0,
                            ion_energy_ev=5.0, beam_radius_mm=0.2)
    instrument = replace(nominal, r0_mm=4.0 * (1 + 1.5e-3), rf_frequency_mhz=1.2 * (1 - 2.0e-3),
                         ion_energy_ev=4.0, beam_radius_mm=0.23)
    truth = cb.CalibrationMap(gain=1.0028, rf_offset_v=-0.95, dc_offset_v=0.011)
    a = rodvolt_tools.voltages(4.0, 69.0, 100.0, 1.2, model="exact")
    b = rodvolt_tools.voltages(4.0, 502.0, 700.0, 1.2, model="exact")
    k = (b.dc_voltage_v - a.dc_voltage_v) / (b.rf_voltage_v - a.rf_voltage_v)
    c = k * a.rf_voltage_v - a.dc_voltage_v
    mz = 218.98507988466093
    resolution = 100 + (mz - 69) * 600 / 433
    rf_mid = rodvolt_tools.voltages(4.0, mz, 100.0, 1.2, model="exact").rf_voltage_v
    half = 0.008 + 4 / resolution
    rf = rf_mid * np.linspace(1 - half, 1 + half, int(2 * half * 24 * resolution) + 1)
    path = cb.simulated_scan(tmp_path / "edge.csv", instrument, mz, rf, k * rf - c, truth=truth,
                             ions=20000, seed=100003, nominal=nominal)
    scan = cb.read_scan(path)
    prepared = cb._prepare(scan)
    # The fault's condition: the smooth has a second maximum that stands
    # out of the baseline's noise.
    ringing, _ = find_peaks(prepared.smooth, prominence=cb.SIGNIFICANCE * prepared.baseline_noise)
    assert len(ringing) == 2
    assert len(prepared.peaks) == 1 and prepared.peaks[0] == int(np.argmax(prepared.smooth))
    rows = [line.split(",") for line in path.read_text().splitlines() if not line.startswith("#")]
    column = rows[0].index("m_over_q_amu_per_z")
    axis = np.array([float(row[column]) for row in rows[1:]])
    peak = cb.find_peak(scan, prepared, axis, cb.Calibrant("C4F9+", mz), 0.01 * mz,
                        np.random.default_rng(0))
    assert peak is not None and peak.fwhm_steps > 5.0


def test_a_steps_weight_does_not_depend_on_its_own_count():
    """The shape fit weighs each step by the noise at the signal its
    neighbours predict: raising one step's count leaves its weight as it was
    (a weight from its own count would fall, and pull the fitted peak under
    the steps whose noise went high)."""
    from types import SimpleNamespace
    x = np.arange(80, dtype=np.float64)
    signal = 1e4 * np.exp(-0.5 * ((x - 40.0) / 6.0) ** 2)
    signal += np.random.default_rng(3).normal(0.0, np.sqrt(signal + 20.0))
    region = np.arange(10, 70)
    peak = SimpleNamespace(signal=signal, baseline_noise=4.5, counting=1.0)
    before = cb._weights(peak, region)
    for i in (25, 40, 52):
        bumped = signal.copy()
        bumped[i] *= 1.3
        after = cb._weights(SimpleNamespace(signal=bumped, baseline_noise=4.5, counting=1.0),
                            region)
        k = i - region[0]
        assert after[k] == pytest.approx(before[k], rel=1e-9)
        assert not np.allclose(after[k - 3:k + 4], before[k - 3:k + 4], rtol=1e-6)


@pytest.mark.parametrize("counting, quantum", [(1.0, 1.0), (2.5, 0.5)])
def test_a_step_of_a_baseline_that_reads_exactly_zero_is_weighed_at_the_datas_resolution(
        counting, quantum):
    """A detector whose zero reads exactly zero leaves the baseline without
    noise: the steps whose neighbours predict no signal are weighed at one
    step of the data's resolution, not at a variance of zero (a weight of
    1e300, which overflowed the fit); the others as before."""
    from types import SimpleNamespace
    x = np.arange(60, dtype=np.float64)
    counts = np.round(1e4 * np.exp(-0.5 * ((x - 30.0) / 4.0) ** 2) / quantum) * quantum
    peak = SimpleNamespace(signal=counts, baseline_noise=0.0, counting=counting,
                           scan=SimpleNamespace(intensity=counts, path="zero.csv"))
    region = np.arange(len(x))
    w = cb._weights(peak, region)
    assert np.all(np.isfinite(w)) and w.max() == 1.0 / (counting * quantum)
    top = int(np.argmax(counts))
    assert w[top] < 1.0 / (counting * 0.9e4)
    with pytest.raises(cb.FitError, match="zero.csv: the scan has no noise to weigh its steps"):
        cb._weights(SimpleNamespace(**{**vars(peak), "counting": 0.0}), region)


@pytest.mark.parametrize("sampling, low, high", [("random", 0.6, 1.7), ("rqmc", 0.0, 0.4)])
def test_the_models_variance_is_read_off_its_ion_groups(sampling, low, high):
    """The model's variance over the binomial one, pooled over a peak's
    steps from the spread of the eight ion groups: about 1 for independent
    draws (0.76 to 1.52 over ten seeds), about a fifth for scrambled Sobol'
    points (0.15 to 0.27); 1 where no step has ions both passed and lost."""
    import rodvolt_tools
    profile = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0,
                            ion_energy_ev=5.0, beam_radius_mm=0.2)
    point = rodvolt_tools.voltages(4.0, 219.0, 300.0, 1.2, model="exact")
    rf = point.rf_voltage_v * np.linspace(1 - 0.006, 1 + 0.006, 25)
    for seed in range(4):
        t, variance = cb._scan_steps(profile, 219.0, rf, rf * point.dc_rf_ratio, ions=4000,
                                     seed=seed, threads=0, peak_arguments=None, new_ions=False,
                                     sampling=sampling)
        assert t.max() > 0.5
        assert low <= cb._variance_scale(t, variance, 4000) <= high
    far = rf * 1.05  # far above the peak: nothing passes
    t, variance = cb._scan_steps(profile, 219.0, far, far * point.dc_rf_ratio, ions=4000, seed=0,
                                 threads=0, peak_arguments=None, new_ions=False, sampling=sampling)
    assert not t.any() and cb._variance_scale(t, variance, 4000) == 1.0


@pytest.mark.parametrize("sampling", ["random", "rqmc"])
def test_a_scans_steps_fly_as_peaks_of_one_point_each(sampling):
    """The model's steps, flown in one call with the ions drawn once, are
    each the peak of one m/z point at that step's voltages and the same
    seed: the same fraction and group spread, step by step and in order."""
    import rodvolt_tools
    from rodvolt_tools import transmission as sim
    profile = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0,
                            ion_energy_ev=5.0, beam_radius_mm=0.2, energy_spread_ev=0.3)
    point = rodvolt_tools.voltages(4.0, 219.0, 300.0, 1.2, model="exact")
    rf = point.rf_voltage_v * np.linspace(1 + 0.006, 1 - 0.006, 21)
    dc = rf * point.dc_rf_ratio
    t, variance = cb._scan_steps(profile, 219.0, rf, dc, ions=1500, seed=2**64 - 1, threads=0,
                                 peak_arguments=None, new_ions=False, sampling=sampling)
    # The steps cross the whole peak, tails and all.
    assert t[0] == t[-1] == 0.0 and t.max() > 0.4 and np.count_nonzero(t) > 8
    for k in range(len(rf)):
        request = sim.request(**profile.peak_arguments(), rf_voltage_v=float(rf[k]),
                              dc_voltage_v=float(dc[k]), ions=1500, seed=2**64 - 1, threads=1,
                              sampling=sampling)
        request.m_over_q_grid = [219.0]
        one = _native.run_peak(_native.plan_peak(request))
        groups = np.asarray(one.group_transmission)[0]
        assert t[k] == one.transmission[0]
        assert variance[k] == np.var(groups, ddof=1) / len(groups)


def test_steps_flown_with_one_draw_must_differ_in_their_voltages_alone():
    from rodvolt_tools import transmission as sim
    profile = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0,
                            ion_energy_ev=5.0, beam_radius_mm=0.2)

    def plan(rf, **changes):
        request = sim.request(**profile.peak_arguments(), rf_voltage_v=rf, dc_voltage_v=0.1 * rf,
                              ions=100, seed=3, threads=1)
        request.m_over_q_grid = [219.0]
        for name, value in changes.items():
            setattr(request, name, value)
        return _native.plan_peak(request)

    assert len(_native.run_steps([plan(600.0), plan(601.0)]).transmission) == 2
    assert _native.run_steps([]).complete
    # What does not reach the flight may differ, and a span that a grid
    # leaves unused may even be NaN, which equals nothing.
    flown = _native.run_steps([plan(600.0, span=math.nan), plan(601.0, points=7, span=math.nan,
                                                               max_ion_cycles=1e12)])
    assert list(flown.transmission) == [_native.run_peak(plan(rf)).transmission[0]
                                        for rf in (600.0, 601.0)]
    for changes, message in [
        (dict(seed=4), "the steps must differ in their voltages alone"),
        (dict(ions=101), "the steps must differ in their voltages alone"),
        (dict(ion_energy_ev=5.5), "the steps must differ in their voltages alone"),
        (dict(m_over_q_grid=[218.0, 219.0, 220.0]), "each step must be planned at one m/z point"),
    ]:
        with pytest.raises(ValueError, match=message):
            _native.run_steps([plan(600.0), plan(601.0, **changes)])
    # A progress that cannot be called is refused before the run, however
    # short it is.
    for run, argument in [(_native.run_steps, [plan(600.0)]), (_native.run_peak, plan(600.0))]:
        with pytest.raises(TypeError, match="progress must be callable or None"):
            run(argument, 5)


def test_the_models_own_variance_in_the_weights_takes_the_fit_off_the_transmissions_slope():
    """A peak of fixed shape whose parameters are its width w and a
    direction s that mostly changes its transmission (and its tails a
    little), fitted with the height free against a model of 2000 ions a
    step (the same ions at every trial, binomial counts): the data's
    weights alone slide s far up the slope of transmission, since a higher
    transmission lowers the model's own share of chi^2; with the model's
    variance in the weights s comes back unbiased, and the width keeps a
    bias of about half a single fit's error (the weights' own noise, from
    t). A grid search, so that the weights alone are tested, over 40
    samples of data and model."""
    x = np.linspace(-3.0, 3.0, 41)
    widths, slopes = np.linspace(0.94, 1.06, 25), np.linspace(-0.8, 0.8, 33)
    grid = [(w, s) for w in widths for s in slopes]

    def transmission(w, s):
        z = x / w
        return 0.3 * (1 + 0.5 * s) * np.exp(-z * z / 2) * (1 + 0.15 * s * z * z * np.exp(-z * z / 2))

    counts, ions = 3e4, 2000
    shapes = np.array([transmission(w, s) for w, s in grid])
    expected = counts * transmission(1.0, 0.0)
    found = {0.0: [], 1.0: []}
    for seed in range(40):
        rng = np.random.default_rng(seed)
        y = rng.poisson(expected).astype(np.float64)
        w = 1.0 / np.maximum(expected, 1.0)
        ranked = np.sort(rng.random((len(x), ions)), axis=1)
        model = np.stack([np.searchsorted(ranked[j], shapes[:, j]) for j in range(len(x))],
                         axis=1) / ions
        for scale, fits in found.items():
            costs = []
            for t in model:
                a, weight = cb._height_and_weights(y, w, t, ions, scale)
                costs.append(float(np.sum(weight * (y - a * t) ** 2)))
            fits.append(grid[int(np.argmin(costs))])
    plain, weighted = np.array(found[0.0]), np.array(found[1.0])

    def z(values, truth):
        return (values.mean() - truth) / (values.std(ddof=1) / math.sqrt(len(values)))

    assert z(plain[:, 1], 0.0) > 5.0
    assert abs(z(weighted[:, 1], 0.0)) <= 3.0
    assert abs(weighted[:, 0].mean() - 1.0) <= 0.75 * weighted[:, 0].std(ddof=1)


@pytest.mark.parametrize("low, high, x0, expected", [
    (-math.inf, math.inf, 0.5, 1.0),  # both sides fly: central, 2 x
    (0.0, math.inf, 0.5, 1.0 + cb.SHAPE_STEPS),  # below zero refused: forward, 2 x + h
    (-math.inf, 1.0, 0.5, 1.0 - cb.SHAPE_STEPS),  # above 1 refused: backward, 2 x - h
    (0.0, 1.0, 0.5, None),  # neither side: FitError naming the parameter
])
def test_the_shape_fits_differences_take_the_side_the_simulator_flies(low, high, x0, expected):
    """The search can end a few units from where the simulator refuses a
    parameter (a beam or an energy near zero); the Jacobian then takes the
    one side that it flies, and says where it stands if neither flies. A
    quadratic residual tells the central, forward and backward differences
    apart."""
    def residual(x):
        if not low <= x[0] <= high:
            raise ArgumentValueError("beam_radius_mm must be finite and not negative",
                                     ("beam_radius_mm",))
        return np.array([x[0] ** 2, 3.0 * x[1]])

    x = np.array([x0, 2.0])
    if expected is None:
        with pytest.raises(cb.FitError, match="reached beam = 0.5, where the simulator flies "
                                              "neither side"):
            cb._differences(residual, x, lambda j: f"beam = {x[j]}")
        return
    edges = []
    jac = cb._differences(residual, x, lambda j: f"beam = {x[j]}", edges)
    assert jac[:, 0] == pytest.approx([expected, 0.0], abs=1e-12)
    assert jac[:, 1] == pytest.approx([0.0, 3.0], abs=1e-12)
    # A one-sided column is the edge the calibration then warns of.
    assert edges == ([] if math.isinf(low) and math.isinf(high) else [0])


@pytest.mark.parametrize("correlation", [0.0, 0.99, 0.9999])
def test_the_shape_fits_search_reaches_the_minimum_of_a_rough_valley(correlation):
    """Residuals curved in five parameters, strongly correlated and rounded
    to a staircase, as simulated peaks of a fixed set of ions are: from a
    start tens of difference steps away the search ends within a tenth of a
    standard error of the minimum that SciPy finds on the smooth residuals
    with their exact Jacobian."""
    from scipy.optimize import least_squares
    rng = np.random.default_rng(7)
    basis = rng.normal(size=(300, 5))
    basis[:, 1] = correlation * basis[:, 0] + math.sqrt(1 - correlation**2) * basis[:, 1]
    truth = np.array([30.0, -25.0, 8.0, -12.0, 4.0])

    def curved(x):
        return x + 0.005 * x * x

    data = basis @ curved(truth) + rng.normal(size=300)
    calls = [0]

    def residual(x):
        calls[0] += 1
        return basis @ curved(np.round(np.asarray(x) * 100.0) / 100.0) - data

    def jacobian(x):
        columns = []
        for j in range(5):
            up, down = np.array(x, dtype=float), np.array(x, dtype=float)
            up[j] += cb.SHAPE_STEPS
            down[j] -= cb.SHAPE_STEPS
            columns.append((residual(up) - residual(down)) / (2 * cb.SHAPE_STEPS))
        return np.column_stack(columns)

    found, converged = cb._gauss_newton(residual, jacobian, np.zeros(5))
    assert converged
    smooth = least_squares(lambda x: basis @ curved(x) - data, np.zeros(5),
                           jac=lambda x: basis * (1.0 + 0.01 * x), xtol=1e-14, ftol=1e-14)
    best = smooth.x
    jac = basis * (1.0 + 0.01 * best)
    errors = np.sqrt(np.diag(np.linalg.inv(jac.T @ jac)))
    assert np.all(np.abs(found - best) <= 0.1 * errors + 0.01), (found - best) / errors
    assert calls[0] <= cb.SHAPE_ITERATIONS * 12


@pytest.mark.parametrize("held", [(0,), (2, 0)], ids=["its valley", "another first"])
@pytest.mark.parametrize("seed", range(4))
def test_the_shape_fits_search_walks_a_curved_valley_to_its_end(seed, held):
    """A long valley, curved (e = 0.05 u^2 along its floor) and steep
    across, on a staircase of treads a tenth of a unit wide, as the DC
    offset and the energy make with simulated peaks of a fixed set of ions:
    the Levenberg-Marquardt search from the valley's far end stops on its
    wall, tens of standard errors short; walking the valley after it, the
    search ends within two standard errors of the minimum that SciPy finds
    on the smooth residuals. So it does when it is told to walk first along
    a parameter that has no valley (w, linear and alone), as the beam's
    walk follows the DC offset's."""
    from scipy.optimize import least_squares
    rng = np.random.default_rng(seed)
    across, along, other = rng.normal(size=(3, 120))
    truth = np.array([14.0, 0.05 * 14.0**2, 0.0])

    def model(x):
        u, e, w = x
        return 5.0 * (e - 0.05 * u * u) * across + 0.3 * u * along + w * other

    data = model(truth) + rng.normal(size=120)

    def residual(x):
        return model(np.round(np.asarray(x) * 10.0) / 10.0) - data

    def jacobian(x):
        columns = []
        for j in range(3):
            up, down = np.array(x, dtype=float), np.array(x, dtype=float)
            up[j] += cb.SHAPE_STEPS
            down[j] -= cb.SHAPE_STEPS
            columns.append((residual(up) - residual(down)) / (2 * cb.SHAPE_STEPS))
        return np.column_stack(columns)

    smooth = least_squares(lambda x: model(x) - data, truth, xtol=1e-14, ftol=1e-14)
    errors = np.sqrt(np.diag(np.linalg.inv(smooth.jac.T @ smooth.jac)))
    stopped, _ = cb._gauss_newton(residual, jacobian, np.zeros(3))
    assert abs(stopped[0] - smooth.x[0]) > 5.0 * errors[0]
    found, converged = cb._search(residual, jacobian, np.zeros(3), held=held)
    assert converged
    assert np.all(np.abs(found - smooth.x) <= 2.0 * errors), (found - smooth.x) / errors


@pytest.mark.parametrize("seed, start", [(0, 0.6), (1, -0.4), (2, 0.6), (3, -0.4)])
def test_the_maps_refit_takes_a_slope_where_the_searchs_differences_take_a_chord(seed, start):
    """A flat-topped peak, 12 steps a FWHM at 10^4 counts, whose position
    (one unit a twentieth of its FWHM) the data fix to about 0.01 units,
    on a staircase of 0.01 units in it: from tens of errors off, the map's
    refit ends within two errors of the minimum that SciPy finds on the
    smooth residuals. Its differences over the search's two units take a
    chord of the peak's edges, which lands it 4 to 14 errors off."""
    from scipy.optimize import least_squares
    rng = np.random.default_rng(seed)
    steps = np.arange(-36, 37) / 12.0

    def model(x):
        shift, width = x
        u = (steps - shift / 20.0) / (1.0 + 0.02 * width)
        return 1e4 * np.exp(-math.log(2.0) * (2.0 * u) ** 8)

    sigma = np.sqrt(model([0.0, 0.0]) + 20.0)
    data = model([0.0, 0.0]) + rng.normal(size=steps.size) * sigma

    def residual(x):
        x = np.asarray(x, dtype=float)
        return (model([np.round(x[0] * 100.0) / 100.0, np.round(x[1] * 10.0) / 10.0])
                - data) / sigma

    smooth = least_squares(lambda p: (model([p[0], 0.0]) - data) / sigma, [0.0],
                           xtol=1e-14, ftol=1e-14)
    error = 1.0 / math.sqrt(float(smooth.jac[:, 0] @ smooth.jac[:, 0]))
    x = np.array([start, 0.0])
    found, fall = cb._refit_map(residual, x, 1)
    assert found[1] == 0.0
    start_cost = float(residual(x) @ residual(x))
    assert fall == pytest.approx(start_cost - float(residual(found) @ residual(found)))
    assert abs(found[0] - smooth.x[0]) <= 2.0 * error, (found[0] - smooth.x[0]) / error


def test_the_maps_refit_of_a_peak_that_does_not_move_stays_put():
    """Differences that move no residual (a trial far from every peak)
    leave the point where it was, with no fall."""
    x = np.array([0.3, -1.0])
    found, fall = cb._refit_map(lambda p: np.ones(5), x, 1)
    assert fall == 0.0 and np.array_equal(found, x)


@pytest.mark.parametrize("slopes, noise, rough", [
    ((1.0, 1.0, 1.0), (0.0, 0.0, 0.1), ()),  # beam-like: noise twice its slope
    ((1.0, 0.5, 1.0), (0.0, 0.05, 0.1), ()),  # two noisy columns
    ((1.0, 1.0, 0.0), (0.0, 0.0, 0.1), (2,)),  # a column of noise alone
], ids=["one noisy", "two noisy", "noise alone"])
def test_the_errors_normal_matrix_leaves_out_the_noise_of_the_differences(slopes, noise, rough):
    """Differences on one set of ions are each parameter's slope plus the
    noise of the few ions whose fates it flips: J^T J on one Jacobian holds
    that noise squared, and its errors come out too small (here by more
    than a factor 1.5). Products of Jacobians on independent ions give the
    slopes' own errors within 15 %. A column of noise alone gives no slope:
    its parameter is marked, with an error far above the one Jacobian's,
    and the others' errors are not understated."""
    rng = np.random.default_rng(3)
    rows = 400
    basis = rng.normal(size=(rows, 3)) / math.sqrt(rows)
    basis[:, 1] += 0.6 * basis[:, 0]
    true = basis * np.array(slopes)
    jacobians = [true + rng.normal(size=(rows, 3)) * np.array(noise)
                 for _ in range(cb.ERROR_JACOBIANS)]
    share = np.full(rows, 0.8)
    normal, weighted, marks = cb._noise_free_normal(jacobians, share)
    assert tuple(np.flatnonzero(marks)) == rough
    assert np.allclose(normal, normal.T) and np.all(np.linalg.eigvalsh(normal) > 0.0)
    stated = np.sqrt(np.diag(np.linalg.inv(normal)))
    plain = np.sqrt(np.diag(np.linalg.inv(jacobians[0].T @ jacobians[0])))
    determined = [j for j in range(3) if j not in rough]
    exact = np.full(3, math.inf)
    exact[determined] = np.sqrt(np.diag(np.linalg.inv(true[:, determined].T
                                                      @ true[:, determined])))
    for j in determined:
        if noise[j] > 0.0:
            assert plain[j] < exact[j] / 1.5  # the fault the products mend
    if not rough:
        assert stated == pytest.approx(exact, rel=0.15)
    # The raised eigenvalue widens the others' errors a little, never less.
    assert np.all(stated[determined] >= 0.85 * exact[determined])
    assert np.all(stated[determined] <= 1.5 * exact[determined])
    for j in rough:
        assert stated[j] > 5.0 * plain[j]
    # The data's share: with every step's share s, J^T diag(s) J is s J^T J.
    assert weighted == pytest.approx(0.8 * normal, rel=1e-9, abs=1e-12)


def test_the_errors_normal_matrix_needs_two_sets_of_ions():
    with pytest.raises(ValueError, match="needs two Jacobians or more, not 1"):
        cb._noise_free_normal([np.eye(3)], np.ones(3))


@pytest.mark.parametrize("first_order", [0.25, 1.0],
                         ids=["walk adds three quarters", "first order all"])
def test_the_model_share_covers_the_searches_scatter(first_order):
    """Fits whose searches on other ions scatter (covariance C, a
    correlation of -0.8 between the two parameters, like the DC offset's and
    the energy's) more widely than the first-order moves see (`first_order`
    of C), with the data's share half of one search's model share, as the
    DC offset's is on filters E-J: the mean of the searches over its stated
    errors has an rms z near one for each parameter and for their
    difference, and seldom one beyond three. (Two searches' spread has one
    degree of freedom, so where the model's share is most of the error the
    rms z stays above one: 1.2 to 1.3 at a tenth first order and a data's
    share a quarter of one search's model share.) The first-order moves
    alone state the errors up to 1.4 times too small."""
    rng = np.random.default_rng(43)
    model = np.array([[4.0, -3.2], [-3.2, 4.0]])  # one search's scatter
    data = 2.0 * np.eye(2)
    fits, samples = 4000, cb.MODEL_SAMPLES
    z, alone = [], []
    for _ in range(fits):
        # Each move is two samples' difference: twice the variance.
        moves = rng.multivariate_normal(np.zeros(2), 2.0 * first_order * model, size=samples)
        searches = (rng.multivariate_normal(np.zeros(2), data)
                    + rng.multivariate_normal(np.zeros(2), model, size=cb.SHAPE_SEARCHES))
        mean = searches.mean(axis=0)
        combos = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, -1.0]])
        for stated, out in ((cb._model_share(moves, searches), z),
                            (moves.T @ moves / (2.0 * samples) / cb.SHAPE_SEARCHES, alone)):
            var = np.einsum("ij,jk,ik->i", combos, data + stated, combos)
            out.append(combos @ mean / np.sqrt(var))
    z, alone = np.array(z), np.array(alone)
    rms = np.sqrt(np.mean(z**2, axis=0))
    assert np.all(rms <= 1.15) and np.all(rms >= 0.8), rms
    assert np.mean(np.abs(z) > 3.0) < 0.015
    if first_order < 1.0:
        assert np.all(np.sqrt(np.mean(alone**2, axis=0)) > 1.2)


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_a_shape_fit_that_cannot_move_a_parameter_is_refused(tmp_path):
    """A profile's energy far from the instrument's, and so few ions that no
    simulated peak changes with it: an error of 0 would call it exact."""
    far = tmp_path / "far.toml"
    far.write_text((EXAMPLES / "bench.toml").read_text()
                   .replace("ion_energy_ev = 5.0", "ion_energy_ev = 1.0")
                   .replace("beam_radius_mm = 0.2", "beam_radius_mm = 1.5"))
    scans = [str(EXAMPLES / "calibration" / f"pftba_{m}.csv") for m in (69, 219, 502)]
    status, out, err = run("calibrate", "--filter", str(far), "--scan", *scans,
                           "--calibrant-mz", "68.99466", "218.98508", "501.97059",
                           "--fit-shape", "--ions", "100")
    assert status == 1 and out == ""
    assert "the peaks do not determine ion_energy_ev at 100 ions a step" in err, err


def test_a_mass_fit_pulled_out_of_the_model_says_so_in_its_own_words():
    """A calibrant of m/z 1e7 given the whole scans as its window takes a
    real peak; the map that fits it has no positive RF, which the model's
    words would blame on an --rf-v this command does not have."""
    scans = [str(EXAMPLES / "calibration" / f"pftba_{m}.csv") for m in (69, 219, 502)]
    status, out, err = run("calibrate", "--filter", str(EXAMPLES / "bench.toml"), "--scan",
                           *scans, "--calibrant-mz", "68.9947", "218.985", "1e7",
                           "--window-mz", "1e308")
    assert status == 1 and out == ""
    assert "the mass fit left the voltages the model can read" in err
    assert "--rf-v" not in err and len(err.strip().splitlines()) == 1


def test_a_search_that_runs_into_its_cap_says_so():
    """A Jacobian a hundred times too steep takes steps of a hundredth of
    the way: the cap ends the search far from the minimum, and it says so."""
    truth = np.array([5.0, -3.0])

    def residual(x):
        return np.asarray(x) - truth

    found, converged = cb._gauss_newton(residual, lambda x: 100.0 * np.eye(2), np.zeros(2))
    assert not converged
    assert np.all(np.abs(found - truth) > 0.5 * np.abs(truth))


def _search_at_its_cap(monkeypatch):
    monkeypatch.setattr(cb, "SHAPE_ITERATIONS", 0)


def _beam_at_the_edge(monkeypatch):
    # The beam's differences fly one side only wherever they are taken.
    differences = cb._differences

    def one_sided(residual, x, where, edges=None, *widths):
        jac = differences(residual, x, where, edges, *widths)
        if edges is not None:
            edges.append(len(x) - 1)
        return jac

    monkeypatch.setattr(cb, "_differences", one_sided)


def _checked(monkeypatch):
    # Errors checked at the ions flown, and no chi^2 too high.
    monkeypatch.setattr(cb, "SHAPE_IONS_CHECKED", 100)
    monkeypatch.setattr(cb, "POOR_FIT", math.inf)


def _marked(monkeypatch, fill):
    # The errors' normal matrix as computed, its marks replaced by `fill`.
    _checked(monkeypatch)
    normal = cb._noise_free_normal

    def marked(jacobians, share):
        n, w, marks = normal(jacobians, share)
        return n, w, fill(marks)

    monkeypatch.setattr(cb, "_noise_free_normal", marked)


def _trusted(monkeypatch):
    # ... and every parameter followed above the simulated peaks' noise,
    # which at 100 ions the energy and the beam are not.
    _marked(monkeypatch, np.zeros_like)


def _all_rough(monkeypatch):
    # Every parameter marked: the gain's and the RF offset's errors are the
    # position fit's, on tabulated peaks, and not rough.
    _marked(monkeypatch, np.ones_like)


def _poor_fit(monkeypatch):
    _trusted(monkeypatch)
    monkeypatch.setattr(cb, "POOR_FIT", 0.0)


@pytest.mark.parametrize("make, warning, converged", [
    (_search_at_its_cap, "the shape fit did not converge", False),
    (_beam_at_the_edge, "the shape fit ended at the edge of what the simulator flies "
                        "(beam_radius_mm", True),
    (lambda monkeypatch: None, "the shape fit flew 100 ions a step: its errors were checked "
                               "against hidden filters at 4000 and more", True),
    (_poor_fit, "the shape fit's chi^2 per degree of freedom is ", True),
    (_checked, "the simulated peaks change with ion_energy_ev, beam_radius_mm by no more "
               "than their own noise at 100 ions a step", True),
    (_all_rough, "the simulated peaks change with dc_offset_v, ion_energy_ev, beam_radius_mm by "
                 "no more than their own noise", True),
    (_trusted, None, True),
], ids=["cap", "edge", "few ions", "poor fit", "rough", "all rough", "none"])
def test_calibrate_warns_when_the_shape_fit_cannot_be_trusted(tmp_path, monkeypatch, make,
                                                              warning, converged):
    """A search stopped at its cap (here at once), one that ended where the
    simulator flies one side of the beam's differences only, one of fewer
    ions than its errors were checked at, one whose chi^2 says that the
    model does not follow the peaks, or one whose simulated peaks follow a
    parameter no better than their noise, is a warning on stderr, a note and a
    warning in the JSON; shape_converged says which. A trusted fit warns
    of nothing."""
    make(monkeypatch)
    scans = three_peaks(tmp_path)
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, scans), "--calibrant-mz", "69", "219", "502",
                           "--fit-shape", "--ions", "100", "--json")
    assert status == 0, err
    record = json.loads(out)
    assert record["shape_converged"] is converged
    if warning is None:
        assert "warning" not in err and record["warnings"] == []
        return
    assert f"rodvolt: warning: {warning}" in err
    assert any(note.startswith(warning) for note in record["notes"])
    assert any(w.startswith(warning) for w in record["warnings"])
    assert all(w in record["notes"] for w in record["warnings"])


def test_a_shape_fit_beyond_the_simulators_cap_names_the_ions(tmp_path):
    """Ions a step beyond the simulator's cap on one step's work: refused in
    calibrate's own words, naming the ions (calibrate has no cap of its own
    to raise), in Python and on the command line."""
    scans = three_peaks(tmp_path)
    with pytest.raises(ArgumentValueError, match="ions: 1000000000000 ions a step is more "
                       "than the simulator flies") as caught:
        cb.calibrate(NOMINAL, scans, [69.0, 219.0, 502.0], fit_shape=True, ions=10**12)
    assert caught.value.arguments == ("ions",)
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, scans), "--calibrant-mz", "69", "219", "502",
                           "--fit-shape", "--ions", str(10**12))
    assert status == 2 and out == "" and len(err.strip().splitlines()) == 1
    assert "--ions: 1000000000000 ions a step is more than" in err
    assert "max-ion-cycles" not in err


@pytest.mark.parametrize("masses, warned", [
    (["69.3", "219", "502"], True), (["69", "219", "502"], False)], ids=["wrong", "right"])
def test_a_calibrant_mass_that_does_not_fit_its_peak_is_a_warning(tmp_path, masses, warned):
    """A calibrant's mass given 0.3 off leaves the centres hundreds of ppm
    from one map: the mass fit's chi^2 says so in a warning; the right
    masses warn of nothing."""
    scans = three_peaks(tmp_path)
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, scans), "--calibrant-mz", *masses, "--json")
    assert status == 0, err
    record = json.loads(out)
    warning = "the mass fit's chi^2 per degree of freedom is "
    assert (f"rodvolt: warning: {warning}" in err) is warned
    assert any(w.startswith(warning) for w in record["warnings"]) is warned
    assert (record["mass_fit_chi2_per_dof"] > 100) is warned


@pytest.mark.parametrize("source, warned", [
    ({"transverse_temperature_ev": 0.05}, True), ({}, False)])
def test_a_fitted_transverse_temperature_comes_with_a_warning(tmp_path, source, warned):
    """The peaks' shapes fix a transverse temperature weakly: a fit of one
    says so, one of the beam's radius does not."""
    scans = three_peaks(tmp_path)
    result = cb.calibrate(replace(NOMINAL, **source), scans, [69.0, 219.0, 502.0],
                          fit_shape=True, ions=100)
    assert ("transverse_temperature_ev" in result.parameters) is warned
    assert (cb.TEMPERATURE_NOTE in result.warnings) is warned


# -------------------------------------------------------------- mass fit

TRUTHS = [(1.0, 0.0), (1.0015, 0.6), (0.9982, -1.1), (1.0007, -1.5)]


@pytest.mark.parametrize("gain, rf_offset", TRUTHS)
def test_the_mass_fit_recovers_gain_and_rf_offset_within_its_errors(tmp_path, gain, rf_offset):
    masses = [c.m_over_q_amu_per_z for c in cb.calibrants("pftba")]
    scans = [write_gaussian_scan(tmp_path / f"s{i}.csv", m, gain=gain, rf_offset=rf_offset,
                                 seed=17 + i)
             for i, m in enumerate(masses)]
    result = cb.calibrate(NOMINAL, scans, "pftba")
    for name, truth in (("gain", gain), ("rf_offset_v", rf_offset)):
        value, error = result.parameters[name]
        assert abs(value - truth) <= 3 * error, (name, value, error, truth)
    assert set(result.parameters) == {"gain", "rf_offset_v"}
    for peak in result.peaks:
        assert abs(peak.residual_mz) <= 3 * peak.centre_mz_error
    assert result.mass_fit_chi2_per_dof < 5.0
    assert any("held at" in n for n in result.notes)
    if gain != 1.0:
        assert result.rms_residual_ppm_before > 100 * result.rms_residual_ppm


def test_two_calibrants_fit_gain_and_rf_offset_and_say_so(tmp_path):
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, gain=1.001, rf_offset=0.4, seed=3)
             for m in (69.0, 502.0)]
    result = cb.calibrate(NOMINAL, scans, [69.0, 502.0])
    assert set(result.parameters) == {"gain", "rf_offset_v"}
    assert any("two calibrants" in n for n in result.notes)
    assert result.parameters["gain"][0] == pytest.approx(1.001, abs=3 * result.parameters["gain"][1])


def test_the_peaks_may_share_one_scan(tmp_path):
    """One file holding two peaks: each calibrant takes its own."""
    a = write_gaussian_scan(tmp_path / "a.csv", 69.0, gain=1.001, seed=1).read_text().splitlines()
    b = write_gaussian_scan(tmp_path / "b.csv", 219.0, gain=1.001, seed=2).read_text().splitlines()
    both = tmp_path / "both.csv"
    both.write_text("\n".join(a + b[2:]) + "\n")
    result = cb.calibrate(NOMINAL, [both], [69.0, 219.0])
    assert [p.scan for p in result.peaks] == [str(both)] * 2
    assert abs(result.parameters["gain"][0] - 1.001) <= 3 * result.parameters["gain"][1]


# --------------------------------------------------------------- command

def test_calibrate_json_has_the_peaks_parameters_residuals_and_provenance(tmp_path):
    masses = [69.0, 219.0, 502.0]
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, gain=1.001, rf_offset=0.5, seed=5)
             for m in masses]
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, scans), "--calibrant-mz", *map(str, masses),
                           "--format", "json", "--output", str(tmp_path / "cal.toml"))
    assert status == 0, err
    record = json.loads(out)
    assert [p["m_over_q_amu_per_z"] for p in record["peaks"]] == masses
    for p in record["peaks"]:
        for key in ("rf_voltage_v_set", "dc_voltage_v_set", "centre_mz", "centre_mz_error",
                    "fwhm_mz", "fwhm_mz_error", "resolution", "residual_ppm", "residual_mz"):
            assert math.isfinite(p[key])
        assert p["fwhm_mz"] == pytest.approx(0.7, rel=0.03)
    for name in ("gain", "rf_offset_v"):
        assert record[name + "_error"] > 0
    assert record["rms_residual_ppm_before"] > 500 > 50 > record["rms_residual_ppm"]
    assert record["provenance"]["scans"][0]["sha256"] == cb.read_scan(scans[0]).sha256
    assert record["provenance"]["command_line"].startswith("rodvolt calibrate")

    written = (tmp_path / "cal.toml").read_text()
    assert written.startswith("# the bench instrument\n")
    assert "ion_energy_ev = 5.0  # roughly" in written
    table = tomllib.loads(written)["calibration"]
    assert table["gain"] == record["gain"] and table["rf_offset_v_error"] == record["rf_offset_v_error"]
    assert table["calibrants"] == masses
    assert [s["sha256"] for s in table["scans"]] == [cb.read_scan(s).sha256 for s in scans]


# Hostile values of the command's new options: (option values, message).
HOSTILE = [
    (["--calibrant-mz", "nan", "69"], "--calibrant-mz: nan must be finite and positive"),
    (["--calibrant-mz", "inf", "69"], "--calibrant-mz: inf must be finite and positive"),
    (["--calibrant-mz", "-inf", "69"], "--calibrant-mz: expected at least one argument"),
    (["--calibrant-mz=-inf"], "--calibrant-mz: -inf must be finite and positive"),
    (["--calibrant-mz", "0", "69"], "--calibrant-mz: 0.0 must be finite and positive"),
    (["--calibrant-mz", "-69", "69"], "--calibrant-mz: -69.0 must be finite and positive"),
    (["--calibrant-mz", "abc"], "invalid float value: 'abc'"),
    (["--calibrant-mz", "69"], "at least two are needed"),
    (["--calibrant-mz", "69", "69"], "the same m/z is given twice"),
    (["--calibrant", "xenon"], "invalid choice: 'xenon'"),
    (["--calibrant", "air", "--window-mz", "nan"], "--window-mz must be finite and positive"),
    (["--calibrant", "air", "--window-mz", "inf"], "--window-mz must be finite and positive"),
    (["--calibrant", "air", "--window-mz", "0"], "--window-mz must be finite and positive"),
    (["--calibrant", "air", "--window-mz", "-1"], "--window-mz must be finite and positive"),
    (["--calibrant", "air", "--window-mz", "x"], "invalid float value: 'x'"),
    (["--calibrant", "air", "--ions", "0"], "--ions must be at least 1"),
    (["--calibrant", "air", "--ions", "-5"], "--ions must be at least 1"),
    (["--calibrant", "air", "--ions", "1e3"], "invalid int value: '1e3'"),
    (["--calibrant", "air", "--seed", "-1"], "--seed must be from 0"),
    (["--calibrant", "air", "--seed", str(2**64)], "--seed must be from 0"),
    (["--calibrant", "air", "--ions", str(10**20)], "--ions must be less than 2**63"),
    (["--calibrant", "air", "--fit-shape", "--ions", "99"],
     "--ions must be at least 100 with --fit-shape"),
    # Outputs are refused before the fit: over an input, over each other,
    # into no folder, or as a plot of no image format.
    (["--calibrant", "air", "--output", "{scan}"], "is the --scan file"),
    (["--calibrant", "air", "--output", "{folder}/./s.csv"], "is the --scan file"),
    (["--calibrant", "air", "--output", "{filter}"], "is the --filter file"),
    (["--calibrant", "air", "--plot", "{scan}"], "is the --scan file"),
    (["--calibrant", "air", "--output", "{folder}/no/o.toml"], "no folder"),
    (["--calibrant", "air", "--output", "{folder}"], "is a folder: give a file's name"),
    (["--calibrant", "air", "--plot", "{folder}"], "is a folder: give a file's name"),
    (["--calibrant", "air", "--output", "{folder}/o.toml", "--plot", "{folder}/no/p.png"],
     "no folder"),
    (["--calibrant", "air", "--output", "{folder}/o.png", "--plot", "{folder}/o.png"],
     "--output and --plot are the same file"),
    (["--calibrant", "air", "--plot", "{folder}/p.txt"], "written as PNG, SVG or PDF"),
]


@pytest.mark.parametrize("options, message", HOSTILE, ids=[" ".join(h[0]) for h in HOSTILE])
def test_hostile_option_values_are_refused_in_one_line(tmp_path, options, message):
    scan = write_gaussian_scan(tmp_path / "s.csv", 69.0)
    profile = profile_text(tmp_path)
    before = {p.name: p.read_bytes() for p in (scan, profile)}
    options = [o.format(scan=scan, filter=profile, folder=tmp_path) for o in options]
    status, out, err = run("calibrate", "--filter", str(profile), "--scan", str(scan), *options)
    assert status == 2 and out == ""
    assert message in err and len(err.strip().splitlines()) == 1
    assert {p.name for p in tmp_path.iterdir()} == set(before)
    assert all((tmp_path / name).read_bytes() == data for name, data in before.items())


def test_the_command_needs_a_profile(tmp_path):
    scan = write_gaussian_scan(tmp_path / "s.csv", 69.0)
    status, _, err = run("calibrate", "--scan", str(scan), "--calibrant", "air")
    assert status == 2 and "--filter is required" in err


@pytest.mark.parametrize("calibrants, error, message", [
    ([69.0, math.nan], ValueError, "must be finite and positive"),
    ([69.0, -1.0], ValueError, "must be finite and positive"),
    ([69.0, True], TypeError, "not bool"),
    ([69.0, "219"], TypeError, "not str"),
    ("neon", ValueError, "calibrant must be one of pftba, air"),
    ([69.0], ValueError, "at least two"),
])
def test_python_calibrants_that_cannot_be_used_are_refused(tmp_path, calibrants, error, message):
    scan = write_gaussian_scan(tmp_path / "s.csv", 69.0)
    with pytest.raises(error, match=message):
        cb.calibrate(NOMINAL, [scan], calibrants)


# ------------------------------------------------- a calibrated profile

def calibrated_profile(tmp_path, table, conventions=""):
    path = tmp_path / "calibrated.toml"
    path.write_text(profile_text(tmp_path).read_text() + conventions + "\n[calibration]\n" + table)
    return path


MAP = "gain = 1.002\nrf_offset_v = 0.8\ndc_offset_v = -0.04\n"


@pytest.mark.parametrize("conventions, rf_factor, dc_factor", [
    ("", 1.0, 1.0), ('\n[conventions]\nrf = "rod-0p"\ndc = "rod"\n', 0.5, 0.5)])
def test_commands_on_a_calibrated_profile_give_and_read_the_voltages_set(
        tmp_path, conventions, rf_factor, dc_factor):
    """voltages prints (V_true - offset) / gain, mass reads gain V + offset
    (in the profile's conventions, the offsets too), and the provenance says
    the voltages are set values."""
    plain = tmp_path / "plain.toml"
    plain.write_text(profile_text(tmp_path).read_text() + conventions)
    cal = calibrated_profile(tmp_path, MAP, conventions)
    rf_name = "rf_voltage_v" + ("_rod_0p" if rf_factor == 0.5 else "")
    dc_name = "dc_voltage_v" + ("_rod" if dc_factor == 0.5 else "")
    _, out, _ = run("voltages", "--filter", str(plain), "--mz", "219", "--resolution", "500",
                    "--json")
    true = json.loads(out)
    status, out, err = run("voltages", "--filter", str(cal), "--mz", "219", "--resolution",
                           "500", "--json")
    assert status == 0, err
    shown = json.loads(out)
    assert shown[rf_name] == pytest.approx((true[rf_name] - 0.8) / 1.002, rel=1e-14)
    assert shown[dc_name] == pytest.approx((true[dc_name] + 0.04) / 1.002, rel=1e-14)
    assert shown["voltages_are"] == "set" and "voltages_are" not in true
    # Reading the set values back gives the m/z asked.
    status, out, err = run("mass", "--filter", str(cal), "--rf-v", repr(shown[rf_name]),
                           "--dc-v", repr(shown[dc_name]), "--json")
    assert status == 0, err
    assert json.loads(out)["m_over_q_amu_per_z"] == pytest.approx(219.0, rel=1e-12)


# A set value the map turns into no RF or a negative DC on the rods is
# refused; a DC offset alone leaves a set DC of 0 no RF-only operation.
@pytest.mark.parametrize("table, argv, expected", [
    ("gain = 1.0\nrf_offset_v = 0.0\ndc_offset_v = 5.0\n", ["--rf-v", "100", "--dc-v", "0"],
     {"dc_rf_ratio": 0.05}),
    ("gain = 1.0\nrf_offset_v = 0.0\ndc_offset_v = -0.04\n", ["--rf-v", "100", "--dc-v", "0"],
     "--dc-v 0.0 V leaves -0.04 V of DC on the rods through the [calibration]'s gain and "
     "dc_offset_v; --dc-v 0.04 sets none"),
    ("gain = 1.0\nrf_offset_v = -5.0\ndc_offset_v = 0.0\n", ["--rf-v", "3", "--dc-v", "0"],
     "--rf-v 3.0 V leaves -2.0 V of RF on the rods"),
])
def test_mass_reads_the_voltages_the_map_puts_on_the_rods(tmp_path, table, argv, expected):
    path = calibrated_profile(tmp_path, table)
    status, out, err = run("mass", "--filter", str(path), *argv, "--json")
    if isinstance(expected, dict):
        assert status == 0, err
        got = json.loads(out)
        assert "low_mass_cutoff_amu_per_z" not in got
        assert got["dc_rf_ratio"] == pytest.approx(expected["dc_rf_ratio"], rel=1e-12)
    else:
        assert status == 2 and out == ""
        assert f"{path}: {expected}" in err and len(err.strip().splitlines()) == 1, err


# Hostile [calibration] tables: (table, message).
BAD_CALIBRATIONS = [
    ("gain = nan\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be a finite number"),
    ("gain = inf\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be a finite number"),
    ("gain = -inf\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be a finite number"),
    ("gain = 0.0\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be positive"),
    ("gain = -1.0\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be positive"),
    ('gain = "1"\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n', "calibration.gain: must be a finite number"),
    ("gain = true\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n", "calibration.gain: must be a finite number"),
    ("gain = 1.0\nrf_offset_v = nan\ndc_offset_v = 0.0\n", "calibration.rf_offset_v: must be a finite number"),
    ("gain = 1.0\nrf_offset_v = 0.0\ndc_offset_v = -inf\n", "calibration.dc_offset_v: must be a finite number"),
    ("gain = 1.0\nrf_offset_v = 0.0\ndc_offset_v = [1]\n", "calibration.dc_offset_v: must be a finite number"),
    ("gain = 1.0\nrf_offset_v = 0.0\n", "calibration.dc_offset_v: missing"),
    (MAP + "gain_error = -1.0\n", "calibration.gain_error: must not be negative"),
    (MAP + "scans = 3\n", "calibration.scans: must be a list"),
    (MAP + "held = \"dc_offset_v\"\n", "calibration.held: must be a list"),
    (MAP + "warnings = nan\n", "calibration.warnings: must be a list"),
    (MAP + "colour = 1\n", "calibration.colour: unknown key"),
    # Finite but past the RF the rods need: no negative RF shown as the one to set.
    ("gain = 1.0\nrf_offset_v = 1e300\ndc_offset_v = 0.0\n", "the RF to set would be negative"),
    # Finite in the profile's zero-to-peak convention, twice that in rodvolt's.
    ('gain = 1.0\nrf_offset_v = 1.7e308\ndc_offset_v = 0.0\n[conventions]\nrf = "rod-0p"\n',
     "calibration.rf_offset_v: out of range"),
]


@pytest.mark.parametrize("table, message", BAD_CALIBRATIONS)
def test_hostile_calibration_tables_are_refused_naming_the_key(tmp_path, table, message):
    path = calibrated_profile(tmp_path, table)
    status, out, err = run("voltages", "--filter", str(path), "--mz", "219", "--resolution", "500")
    assert status == 2 and out == ""
    assert message in err and str(path) in err and len(err.strip().splitlines()) == 1


def test_a_huge_gain_is_a_number_like_any_other(tmp_path):
    path = calibrated_profile(tmp_path, "gain = 1e300\nrf_offset_v = 0.0\ndc_offset_v = 0.0\n")
    status, out, err = run("voltages", "--filter", str(path), "--mz", "219", "--resolution",
                           "500", "--json")
    assert status == 0, err
    assert 0.0 < json.loads(out)["rf_voltage_v"] < 1e-290


def test_the_written_calibrated_profile_is_read_back_with_its_map(tmp_path):
    masses = [69.0, 219.0, 502.0]
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, gain=1.001, rf_offset=0.5, seed=9)
             for m in masses]
    source = profile_text(tmp_path)
    result = cb.calibrate(NOMINAL, scans, masses)
    cb.write_profile(source, tmp_path / "out.toml", result)
    from rodvolt_tools.profile import load
    loaded = load(tmp_path / "out.toml")
    assert loaded.calibration == (result.map.gain, result.map.rf_offset_v, result.map.dc_offset_v)
    assert loaded.r0_mm == 4.0 and loaded.ion_energy_ev == 5.0
    # The DC offset the mass fit held has no error to write (0 would call
    # it exact), and says it was held; a fit without warnings writes none.
    table = tomllib.loads((tmp_path / "out.toml").read_text())["calibration"]
    assert "dc_offset_v_error" not in table and table["held"] == ["dc_offset_v"]
    assert table["gain_error"] > 0.0 and "warnings" not in table


def test_a_calibrated_profile_of_a_fit_not_to_be_trusted_carries_its_warnings(tmp_path):
    masses = [69.0, 219.0, 502.0]
    scans = [write_gaussian_scan(tmp_path / f"s{m}.csv", m, seed=9) for m in masses]
    result = cb.calibrate(NOMINAL, scans, [69.3, 219.0, 502.0])
    assert result.warnings
    cb.write_profile(profile_text(tmp_path), tmp_path / "out.toml", result)
    table = tomllib.loads((tmp_path / "out.toml").read_text())["calibration"]
    assert table["warnings"] == list(result.warnings)
    from rodvolt_tools.profile import load
    assert load(tmp_path / "out.toml").calibration is not None


def test_tune_on_a_calibrated_profile_gives_the_line_of_the_values_set(tmp_path):
    """The same designs (same ions) on the plain and the calibrated profile:
    each row's set values are (true - offset) / gain, and the line through
    them is the true line mapped: k the same, c' = (c + U0 - k V0) / gain,
    residuals over the gain; the provenance says the voltages are set
    values."""
    plain = profile_text(tmp_path)
    cal = calibrated_profile(tmp_path, MAP)
    options = ("--mz-start", "150", "--mz-stop", "350", "--mz-step", "100",
               "--peak-width-fwhm", "1.0", "--ions", "2000", "--json")
    status, out, err = run("tune", "--filter", str(plain), *options)
    assert status == 0, err
    true = json.loads(out)
    status, out, err = run("tune", "--filter", str(cal), *options)
    assert status == 0, err
    shown = json.loads(out)
    for t, s in zip(true["rows"], shown["rows"]):
        assert s["rf_voltage_v"] == pytest.approx((t["rf_voltage_v"] - 0.8) / 1.002, rel=1e-13)
        assert s["dc_voltage_v"] == pytest.approx((t["dc_voltage_v"] + 0.04) / 1.002, rel=1e-13)
    k, c = true["fit"]["slope_k"], true["fit"]["offset_c"]
    assert shown["fit"]["slope_k"] == pytest.approx(k, rel=1e-9)
    assert shown["fit"]["offset_c"] == pytest.approx((c - 0.04 - k * 0.8) / 1.002, rel=1e-9,
                                                     abs=1e-9)
    for t, s in zip(true["rows"], shown["rows"]):
        assert s["residual_dc_v"] == pytest.approx(t["residual_dc_v"] / 1.002, abs=1e-9)
    assert "calibrated" in shown["provenance"]["voltages_are"]
    assert "voltages_are" not in true["provenance"]


@pytest.mark.parametrize("keyword, value, error, message", [
    ("window_mz", math.nan, ValueError, "window_mz must be finite and positive"),
    ("window_mz", math.inf, ValueError, "window_mz must be finite and positive"),
    ("window_mz", 0.0, ValueError, "window_mz must be finite and positive"),
    ("window_mz", -1.0, ValueError, "window_mz must be finite and positive"),
    ("window_mz", True, ValueError, "window_mz must be finite and positive"),
    ("window_mz", "1", ValueError, "window_mz must be finite and positive"),
    ("ions", 0, ValueError, "ions must be at least 1"),
    ("ions", 1.5, TypeError, "ions must be an integer"),
    ("ions", True, TypeError, "ions must be an integer, not bool"),
    ("seed", -1, ValueError, "seed must be at least 0"),
    ("seed", 2**64, ValueError, r"seed must be below 2\*\*64"),
])
def test_python_options_that_cannot_be_used_are_refused(tmp_path, keyword, value, error, message):
    scan = write_gaussian_scan(tmp_path / "s.csv", 69.0)
    with pytest.raises(error, match=message):
        cb.calibrate(NOMINAL, [scan], [69.0, 219.0], **{keyword: value})


def test_the_top_seed_fits_the_shapes(tmp_path):
    """The seeds that a fit derives from its own (each peak's, the second
    search's, the errors' other sets of ions) wrap past the top of the
    simulator's 64-bit seeds: the last seed the command takes ended in an
    internal error."""
    top = 2**64 - 1
    status, out, err = run("calibrate", "--filter", str(profile_text(tmp_path)), "--scan",
                           *map(str, three_peaks(tmp_path)), "--calibrant-mz", "69", "219", "502",
                           "--fit-shape", "--ions", "100", "--seed", str(top), "--json")
    assert status == 0, err
    assert json.loads(out)["provenance"]["seed"] == top


def test_a_simulated_scan_takes_the_top_seed(tmp_path):
    """New ions at every step take the seeds after the scan's own."""
    import rodvolt_tools
    from calibration_scans import scan_line
    k, c = scan_line()
    rf = np.linspace(0.995, 1.005, 30) * rodvolt_tools.voltages(4.0, 219.0, 100.0, 1.2,
                                                                 model="exact").rf_voltage_v
    path = cb.simulated_scan(tmp_path / "top.csv", NOMINAL, 219.0, rf, k * rf - c, ions=50,
                             seed=2**64 - 1)
    assert len(cb.read_scan(path).intensity) == 30


@pytest.mark.parametrize("ions", [1, 7, 99])
def test_a_shape_fit_of_too_few_ions_is_refused_before_it_flies(tmp_path, monkeypatch, ions):
    """At a few tens of ions a step the shape fit's values lay up to 12 errors
    from a hidden filter's, with nothing in chi^2 to show it: refused before
    any simulated peak is flown."""
    scan = write_gaussian_scan(tmp_path / "s.csv", 69.0)
    monkeypatch.setattr(cb, "shape_fit", lambda *a, **k: pytest.fail("the fit ran"))
    with pytest.raises(ValueError, match=f"ions must be at least 100 for the shape fit, not {ions}"):
        cb.calibrate(NOMINAL, [scan], [69.0, 219.0], fit_shape=True, ions=ions)


def test_a_simulated_scan_says_so_and_counts_about_the_ions_sent(tmp_path):
    """A short scan across C4F9+ on the nominal filter: the first line says
    it is simulated, the columns are the scan format's, the top counts
    about the ions a step times the peak transmission of the same filter's
    simulated peak, and the step's m/z is the nominal axis."""
    from rodvolt_tools import transmission as sim
    import rodvolt_tools
    from calibration_scans import scan_line
    k, c = scan_line()
    rf_mid = rodvolt_tools.voltages(4.0, 218.98508, 300.0, 1.2, model="exact").rf_voltage_v
    rf = rf_mid * np.linspace(0.996, 1.004, 41)
    path = cb.simulated_scan(tmp_path / "sim.csv", NOMINAL, 218.98508, rf, k * rf - c,
                             ions=5000, seed=3, baseline_counts=0.0)
    lines = path.read_text().splitlines()
    assert lines[0].startswith("# SIMULATED scan, not a measurement")
    scan = cb.read_scan(path)
    assert scan.rf_set_v == pytest.approx(rf, rel=1e-15)
    top = int(np.argmax(scan.intensity))
    peak = sim.peak(**NOMINAL.peak_arguments(), rf_voltage_v=rf[top], dc_voltage_v=k * rf[top] - c,
                    ions=20000, points=81)
    expected = 5000 * peak.peak_transmission
    assert abs(scan.intensity[top] - expected) < 5 * math.sqrt(expected) + 0.05 * expected
    axis = np.loadtxt(path, delimiter=",", comments="#", skiprows=5)[:, 3]
    assert axis[top] == pytest.approx(218.98508, rel=2e-3)

