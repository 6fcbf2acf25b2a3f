"""Blind recovery: filters with hidden errors make the scans, calibrate
finds them.

Each hidden filter differs from the nominal profile (hyperbolic rods, r0 4
mm, 1.2 MHz, 200 mm, 5 eV, a beam of radius 0.2 mm) by r0 and frequency
errors of parts per thousand, a supply gain and RF zero, a DC offset of tens
of mV, an ion energy 10-20 % off and a wider or narrower beam. Its scans of
CF3+, C4F9+ and C9F20N+ are simulated step by step with new ions at every
step, about 1e4 counts at the top (binomial counting statistics) over a
Poisson baseline.

What the calibration should find is known exactly: scaling r0 and f scales
U and V alike in a and q, so on the nominal r0 and f the hidden filter is
the map with gain g k, offsets k V0 and k U0, k = (r0 f)^2 / (r0' f')^2;
the RF cycles n = f L / v on the nominal frequency need the energy
E' (f / f')^2, and the beam's radius over r0 needs b' r0 / r0'.
"""

import math
from dataclasses import replace

import numpy as np
import pytest

import rodvolt_tools
from rodvolt_tools import calibrate as cb
from rodvolt_tools import design
from rodvolt_tools import transmission as sim
from rodvolt_tools.profile import FilterProfile

pytest.importorskip("scipy")

NOMINAL = FilterProfile(r0_mm=4.0, rf_frequency_mhz=1.2, rod_length_mm=200.0, ion_energy_ev=5.0,
                        beam_radius_mm=0.2)
MASSES = [c.m_over_q_amu_per_z for c in cb.calibrants("pftba")
          if round(c.m_over_q_amu_per_z) in (69, 219, 502)]

# (r0 error, f error, gain, RF zero [V], DC offset [V], energy [eV], beam [mm])
HIDDEN = {
    "A": (+1.5e-3, -1.0e-3, 1.002, 0.8, -0.04, 5.8, 0.22),
    "B": (-2.0e-3, +0.5e-3, 0.997, -0.5, +0.03, 4.3, 0.18),
    "C": (+0.8e-3, +1.5e-3, 1.001, 0.3, +0.06, 5.9, 0.2),
    # An outside tester's: peaks narrower than the scans were planned for,
    # where the DC offset and the energy make a long, curved valley.
    "D": (+1.0e-3, -2.0e-3, 0.998, -0.3, +0.05, 4.25, 0.17),
}
KEYS = sorted(HIDDEN)
# Each filter's scans of the table, and filter D's made again with other
# counting noise: one lucky set of scans passes no fit.
SCAN_SETS = [(key, 11 + ord(key)) for key in KEYS] + [("D", seed) for seed in range(5)]


def hidden_filter(key):
    dr, df, gain, v0, u0, energy, beam = HIDDEN[key]
    filt = replace(NOMINAL, r0_mm=4.0 * (1 + dr), rf_frequency_mhz=1.2 * (1 + df),
                   ion_energy_ev=energy, beam_radius_mm=beam)
    return filt, cb.CalibrationMap(gain=gain, rf_offset_v=v0, dc_offset_v=u0)


def expected(key):
    """The parameters the calibration should find, on the nominal r0 and f."""
    filt, truth = hidden_filter(key)
    k = (NOMINAL.r0_mm * NOMINAL.rf_frequency_mhz) ** 2 / (filt.r0_mm * filt.rf_frequency_mhz) ** 2
    return {"gain": truth.gain * k, "rf_offset_v": truth.rf_offset_v * k,
            "dc_offset_v": truth.dc_offset_v * k,
            "ion_energy_ev": filt.ion_energy_ev
            * (NOMINAL.rf_frequency_mhz / filt.rf_frequency_mhz) ** 2,
            "beam_radius_mm": filt.beam_radius_mm * NOMINAL.r0_mm / filt.r0_mm}


def scan_line():
    a = rodvolt_tools.voltages(4.0, 69.0, 100.0, 1.2, model="exact")
    b = rodvolt_tools.voltages(4.0, 502.0, 700.0, 1.2, model="exact")
    k = (b.dc_voltage_v - a.dc_voltage_v) / (b.rf_voltage_v - a.rf_voltage_v)
    return k, k * a.rf_voltage_v - a.dc_voltage_v


def make_scans(directory, key, seed):
    """One scan a calibrant along the line, about 12 steps a FWHM, wide
    enough for the hidden filter's shifts and a baseline either side."""
    filt, truth = hidden_filter(key)
    k, c = scan_line()
    paths = []
    for i, m in enumerate(MASSES):
        resolution = 100 + (m - 69) * 600 / 433
        rf_mid = rodvolt_tools.voltages(4.0, m, 100.0, 1.2, model="exact").rf_voltage_v
        half = 0.008 + 4 / resolution
        rf = rf_mid * np.linspace(1 - half, 1 + half, int(2 * half * 12 * resolution) + 1)
        paths.append(cb.simulated_scan(directory / f"{key}{i}.csv", filt, m, rf, k * rf - c,
                                       truth=truth, ions=20000, seed=seed + 100000 * i,
                                       nominal=NOMINAL))
    return paths


_RESULTS: dict[tuple[str, int], cb.Calibration] = {}


def calibrated(key, tmp_path_factory, seed=None):
    seed = 11 + ord(key) if seed is None else seed
    if (key, seed) not in _RESULTS:
        directory = tmp_path_factory.mktemp(f"hidden{key}{seed}")
        scans = make_scans(directory, key, seed=seed)
        _RESULTS[key, seed] = cb.calibrate(NOMINAL, scans, MASSES, fit_shape=True)
    return _RESULTS[key, seed]


def z_scores(key, tmp_path_factory, seed=None):
    result = calibrated(key, tmp_path_factory, seed)
    truth = expected(key)
    z = {name: (value - truth[name]) / error for name, (value, error) in result.parameters.items()}
    for name, (value, error) in result.parameters.items():
        print(f"{key} {name:<15} hidden {truth[name]:.8g} fitted {value:.8g} ± {error:.2g} "
              f"z {z[name]:+.2f}")
    assert set(z) == set(truth)
    return result, truth, z


@pytest.mark.parametrize("key, seed", SCAN_SETS)
def test_every_fitted_parameter_agrees_with_the_hidden_one_within_its_error(
        key, seed, tmp_path_factory):
    """|z| <= 3 for the map, the energy and the beam of every hidden
    filter, on each of its sets of scans."""
    _, _, z = z_scores(key, tmp_path_factory, seed)
    assert all(abs(value) <= 3.0 for value in z.values()), z


@pytest.mark.parametrize("key", KEYS)
def test_the_dc_offset_and_the_energy_come_close_to_the_hidden_ones(key, tmp_path_factory):
    """The DC offset within 10 mV and the ion energy within 10 %: what a
    design at another m/z needs, whatever errors the fit states."""
    result, truth, _ = z_scores(key, tmp_path_factory)
    assert abs(result.parameters["dc_offset_v"][0] - truth["dc_offset_v"]) <= 0.010
    assert abs(result.parameters["ion_energy_ev"][0] / truth["ion_energy_ev"] - 1.0) <= 0.10


def fly(filt, truth, rf_set, dc_set, width):
    """The peak that set voltages give on the hidden filter: its centre and
    FWHM in m/z."""
    rf, dc = truth.true_voltages(rf_set, dc_set)
    p = sim.peak(**filt.peak_arguments(), rf_voltage_v=rf, dc_voltage_v=dc, ions=20000,
                 points=81, span=4.5 * width, seed=99)
    centre = sim.half_height_centre(p)
    return centre, centre / p.resolution_fwhm


def test_a_design_on_the_calibrated_profile_works_on_the_hidden_filter(tmp_path_factory):
    """A FWHM of 0.7 at m/z 300, not a calibrant, designed on filter A's
    calibration and set on filter A: centred within 5 % of the FWHM asked,
    the FWHM within 8 %. The same design on the nominal profile misses
    both by far."""
    result = calibrated("A", tmp_path_factory)
    filt, truth = hidden_filter("A")
    mz, width = 300.0, 0.7
    d = design.design(result.profile, mz, peak_width_fwhm=width)
    centre, fwhm = fly(filt, truth, *result.map.set_voltages(d.rf_voltage_v, d.dc_voltage_v),
                       width)
    print(f"calibrated: centre miss {(centre - mz) / width:+.4f} FWHM, FWHM {fwhm / width:.4f}")
    assert abs(centre - mz) <= 0.05 * width
    assert abs(fwhm - width) <= 0.08 * width
    plain = design.design(NOMINAL, mz, peak_width_fwhm=width)
    centre, fwhm = fly(filt, truth, plain.rf_voltage_v, plain.dc_voltage_v, width)
    print(f"nominal: centre miss {(centre - mz) / width:+.4f} FWHM, FWHM {fwhm / width:.4f}")
    assert abs(centre - mz) > 0.5 * width
    assert abs(fwhm - width) > 0.3 * width
