"""Real filters: round-rod multipoles, fringe fields, a delayed-DC prefilter
and the ion source, checked against an independent DOP853 flight
(real_filter_reference.py), against the transfer matrices on hyperbolic rods,
and against the source's distributions."""

import dataclasses
import math

import numpy as np
import pytest

import rodvolt_tools
from rodvolt_tools import _native, field, transmission

import real_filter_reference as reference

E = 1.602176634e-19
AMU = 1.6605390666e-27
R0, FREQUENCY, LENGTH, ENERGY, MZ = 5.0, 1.0, 311.0, 5.0, 100.0  # 100 RF cycles


@pytest.fixture(scope="module")
def rods():
    return field.multipoles(1.13)


def round_rod_voltages(rods, resolution):
    point = rodvolt_tools.voltages(R0, MZ, resolution, FREQUENCY, model="exact",
                                   quadrupole_strength=rods.quadrupole_strength)
    return point.rf_voltage_v, point.dc_voltage_v


# (name, resolution of the voltages or "outside", filter, entry (x mm, y mm,
# vx m/s, phase), whether the ion leaves the rods); R = 20 keeps ions near
# the axis inside the region for the whole flight; "outside" puts the DC 2 %
# above the apex. The DC that a prefilter without fringe switches on at once
# throws some ions out.
FLIGHTS = [
    ("fringe, inside", 20.0, {"fringe": True}, (0.5, 0.3, 0.0, 0.4), True),
    ("fringe, inside, large", 20.0, {"fringe": True}, (1.5, -1.2, 300.0, 2.0), True),
    ("fringe, outside", "outside", {"fringe": True}, (0.2, 0.4, 0.0, 1.0), False),
    ("prefilter, inside", 20.0, {"prefilter_mm": 25.0}, (0.3, -0.2, 0.0, 1.5), True),
    ("prefilter, thrown out by the DC", 20.0, {"prefilter_mm": 25.0}, (0.5, 0.3, 0.0, 0.4),
     False),
    ("prefilter and fringe, inside", 20.0, {"prefilter_mm": 25.0, "fringe": True},
     (-0.8, 0.6, -200.0, 5.0), True),
    ("prefilter, outside", "outside", {"prefilter_mm": 25.0}, (0.2, 0.4, 0.0, 1.0), False),
    ("fringe at both ends, inside", 20.0, {"fringe": True, "exit": True},
     (0.4, -0.3, 100.0, 0.7), True),
    # 100 eV: the fringe is crossed in less than a step, so the steps follow
    # its own scale; 22 RF cycles.
    ("fringe, fast ion", 20.0, {"fringe": True, "energy": 100.0}, (0.5, 0.3, 0.0, 0.4), True),
    ("fringe at both ends, fast ion", 20.0, {"fringe": True, "exit": True, "energy": 100.0},
     (-0.6, 0.2, 0.0, 2.2), True),
    # Every order present (the long series' own evaluation).
    ("assembled rods, fringe", 20.0, {"fringe": True, "assembled": True},
     (0.5, -0.4, 150.0, 1.1), True),
]

# A rod set as assembled: every rod off by a few micrometres at r0 = 4 mm.
ASSEMBLED = {"rod_radius_ratios": [1.13, 1.1312, 1.1291, 1.1305],
             "rod_offsets": [[0.004, -0.002], [0.001, 0.003], [-0.003, 0.0], [0.002, 0.0015]]}


@pytest.mark.parametrize("name, resolution, shape, entry, survives", FLIGHTS,
                         ids=[f[0] for f in FLIGHTS])
def test_round_rod_flights_agree_with_dop853_to_1e_7_r0(rods, name, resolution, shape, entry,
                                                        survives):
    if shape.get("assembled"):
        rods = field.multipoles(1.13, **ASSEMBLED)
        assert abs(rods.a[1]) > 1e-4 and abs(rods.b[3]) > 1e-5
    if resolution == "outside":
        rf, dc = transmission.apex_voltages(R0, FREQUENCY, MZ)
        rf, dc = rf / rods.quadrupole_strength, 1.02 * dc / rods.quadrupole_strength
    else:
        rf, dc = round_rod_voltages(rods, resolution)
    x, y, vx, phase = entry
    fringe = transmission.Fringe(exit=shape.get("exit", False)) if shape.get("fringe") else None
    energy = shape.get("energy", ENERGY)
    ours = transmission.trajectory(
        r0_mm=R0, rf_frequency_mhz=FREQUENCY, rf_voltage_v=rf, dc_voltage_v=dc,
        m_over_q_amu_per_z=MZ, ion_energy_ev=energy, rod_length_mm=LENGTH, x_mm=x, y_mm=y,
        vx_m_per_s=vx, phase_rad=phase, multipoles=rods, fringe=fringe,
        prefilter_length_mm=shape.get("prefilter_mm", 0.0), samples=201)
    assert ours.flight_rf_cycles == pytest.approx(
        100.0 * math.sqrt(ENERGY / energy) * (LENGTH + shape.get("prefilter_mm", 0.0)) / LENGTH,
        rel=0.01)
    # The reference takes every multipole as it is, none dropped.
    times, xs, ys, loss_time = reference.fly(
        mz=MZ, rf=rf, dc=dc, r0_mm=R0, f_mhz=FREQUENCY, length_mm=LENGTH, energy_ev=energy,
        x_mm=x, y_mm=y, vx=vx, phase=phase, a=rods.a, b=rods.b, fringe=bool(fringe),
        exit_fringe=shape.get("exit", False), prefilter_mm=shape.get("prefilter_mm", 0.0),
        times=ours.t_s)
    lost = loss_time is not None
    assert ours.lost == lost == (not survives)
    common = min(len(times), len(ours.t_s))
    assert common >= (2 if lost else 200)
    np.testing.assert_array_equal(times[:common], ours.t_s[:common])
    error = max(np.max(np.abs(xs[:common] - ours.x_mm[:common])),
                np.max(np.abs(ys[:common] - ours.y_mm[:common])))
    assert error <= 1e-7 * R0, f"{error / R0:.2e} r0"
    if lost:
        # Both lose it within the same stored step of the RF period.
        assert ours.loss_time_s == pytest.approx(loss_time, abs=2.0 / 2048 / (FREQUENCY * 1e6))


def hyperbolic_as_multipoles():
    real = _native.RealRequest()
    real.multipole_a = [0.0, 0.0, 1.0]
    return real


@pytest.mark.parametrize("mz", [99.5, 99.9, 100.0, 100.2, 100.5])
def test_both_paths_give_every_ion_the_same_fate_on_hyperbolic_rods(mz):
    # A_2 = 1 given as multipoles sends the ions down the integrated path,
    # whose c never moves there: the fates must be the transfer matrices'.
    point = rodvolt_tools.voltages(4.0, 100.0, 100.0, 1.0, model="exact")
    args = (mz, point.rf_voltage_v, point.dc_voltage_v, 4.0, 1.0, 200.0, 5.0, 0.4, 0.5,
            hyperbolic_as_multipoles(), 2000, 7)
    matrices = _native.ion_fates(*args, "matrices")
    integrated = _native.ion_fates(*args, "integrated")
    assert 0 < matrices.sum() < len(matrices) or mz in (99.5, 100.5)
    np.testing.assert_array_equal(matrices, integrated)


def test_a_very_steep_fringe_is_the_hard_edge():
    point = rodvolt_tools.voltages(4.0, 100.0, 100.0, 1.0, model="exact")
    real = _native.RealRequest()
    real.entrance_fringe = True
    real.fringe_alpha, real.fringe_beta = 1e9, 0.0
    args = (100.0, point.rf_voltage_v, point.dc_voltage_v, 4.0, 1.0, 200.0, 5.0, 0.4, 0.0)
    hard = _native.ion_fates(*args, _native.RealRequest(), 2000, 3, "matrices")
    steep = _native.ion_fates(*args, real, 2000, 3, "automatic")
    assert 0.2 < hard.mean() < 0.9
    assert np.mean(hard != steep) < 0.002


def test_the_fringe_changes_the_peak():
    # The entrance fringe of the default shape lets many more ions in at
    # R = 100 (the reference flights agree: 23 of 60 without, 56 of 60 with).
    common = dict(m_over_q_amu_per_z=MZ, resolution=100.0, ions=400, points=21)
    hard = transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, **common)
    soft = transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, fringe=transmission.Fringe(),
                             **common)
    assert soft.peak_transmission > hard.peak_transmission + 0.2


def test_round_rods_centre_their_peak_through_a2(rods):
    # A_2 = 1.0018 would shift the peak by 0.18 % if the voltages ignored it.
    result = transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, m_over_q_amu_per_z=MZ,
                               resolution=100.0, multipoles=rods, ions=400, points=41)
    edges = result.edges_at(transmission.Height.HALF)
    assert edges is not None
    assert abs(0.5 * (edges[0] + edges[1]) - MZ) < 0.05
    assert result.provenance["rods"] == "multipoles"
    assert result.provenance["rod_radius_ratio"] == 1.13


def test_real_peaks_are_the_same_bits_on_any_number_of_threads(rods):
    common = dict(m_over_q_amu_per_z=MZ, resolution=100.0, ions=60, points=9, multipoles=rods,
                  fringe=transmission.Fringe(), prefilter_length_mm=10.0, seed=5,
                  transverse_temperature_ev=0.01, energy_spread_ev=0.2)
    one = transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, threads=1, **common)
    two = transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, threads=2, **common)
    assert one.transmission.tobytes() == two.transmission.tobytes()
    assert 0.0 < one.peak_transmission < 1.0


def entries(beam=0.5, transverse=0.0, **fields):
    real = _native.RealRequest()
    for key, value in fields.items():
        setattr(real, key, value)
    return _native.sample_entries(MZ, R0, FREQUENCY, ENERGY, beam, transverse, real, 200_000, 1)


def test_the_source_draws_its_stated_distributions():
    n = 200_000
    # Uniform disc: r^2 uniform on [0, R^2].
    e = entries()
    r2 = (e["x_mm"] ** 2 + e["y_mm"] ** 2) / 0.25
    assert abs(r2.mean() - 0.5) < 4 * math.sqrt(1 / 12 / n) and r2.max() <= 1.0
    assert np.all(e["vx_m_per_s"] == 0.0) and np.all(e["energy_ev"] == ENERGY)
    # Gaussian, offset: mean the offset, standard deviation the radius.
    e = entries(beam_profile="gaussian", beam_offset_x_mm=0.7, beam_offset_y_mm=-0.2)
    assert abs(e["x_mm"].mean() - 0.7) < 4 * 0.5 / math.sqrt(n)
    assert abs(e["y_mm"].mean() + 0.2) < 4 * 0.5 / math.sqrt(n)
    assert e["x_mm"].std() == pytest.approx(0.5, rel=4 / math.sqrt(2 * n))
    assert abs(np.corrcoef(e["x_mm"], e["y_mm"])[0, 1]) < 4 / math.sqrt(n)
    # Maxwellian: each transverse velocity of variance kT / m.
    e = entries(transverse_temperature_ev=0.03)
    variance = E * 0.03 / (MZ * AMU)
    for v in (e["vx_m_per_s"], e["vy_m_per_s"]):
        assert v.var() == pytest.approx(variance, rel=4 * math.sqrt(2 / n))
    # Divergence: the angle to the axis uniform over the cone's cross-section.
    e = entries(divergence_deg=2.0)
    axial = math.sqrt(2 * E * ENERGY / (MZ * AMU))
    angle = np.degrees(np.arctan(np.hypot(e["vx_m_per_s"], e["vy_m_per_s"]) / axial))
    assert angle.max() <= 2.0 and (angle ** 2).mean() == pytest.approx(2.0, rel=0.01)
    # Energy spread: Gaussian cut at three standard deviations.
    e = entries(energy_spread_ev=0.5)
    assert abs(e["energy_ev"].mean() - ENERGY) < 4 * 0.5 / math.sqrt(n)
    assert e["energy_ev"].std() == pytest.approx(0.5 * 0.98658, rel=0.01)
    assert np.abs(e["energy_ev"] - ENERGY).max() <= 1.5


@pytest.mark.parametrize("fields, message", [
    ({"multipole_a": [0.0, 0.0, 0.0, 1e-3]}, "positive quadrupole term A_2"),
    ({"multipole_a": [0.0, 0.0, 1.0, math.nan]}, r"multipoles must be finite: multipole_a\[3\] is nan"),
    ({"multipole_a": [0.0, 0.0, 1.0], "multipole_b": [0.0, -math.inf]},
     r"multipole_b\[1\] is -inf"),
    ({"multipole_a": [0.0, 0.0, 1.0] + [0.0] * 40}, "order 40"),
    ({"fringe_alpha": 0.0, "fringe_beta": 0.0}, "must not both be zero"),
    ({"fringe_alpha": -1.0}, "fringe_alpha"),
    ({"prefilter_length_mm": math.inf}, "prefilter_length_mm"),
    ({"beam_profile": "square"}, "beam_profile must be 'uniform' or 'gaussian'"),
    ({"sampling": "sobol"}, "sampling must be 'random' or 'rqmc'"),
    ({"beam_offset_x_mm": 4.0, "beam_offset_y_mm": 3.0}, "offset must be below r0_mm"),
    ({"divergence_deg": 90.0}, "divergence_deg must be below 90"),
    ({"energy_spread_ev": 5.0 / 3.0}, "below a third of ion_energy_ev"),
    ({"transverse_temperature_ev": 0.01, "divergence_deg": 1.0}, "at most one of"),
])
def test_bad_real_filters_and_sources_raise_value_error(fields, message):
    request = transmission.request(R0, FREQUENCY, LENGTH, ENERGY, rf_voltage_v=300.0,
                                   dc_voltage_v=50.0, beam_radius_mm=0.5)
    for key, value in fields.items():
        setattr(request, key, value)
    with pytest.raises(ValueError, match=message):
        _native.plan_peak(request)


# A Multipoles whose terms are not finite is refused by peak and trajectory
# alike, as the request refuses them: a NaN is not a term within the error
# bound, to be taken as zero.
@pytest.mark.parametrize("term, value, shown", [
    ("a", math.nan, r"multipole_a\[6\] is nan"),
    ("b", -math.inf, r"multipole_b\[6\] is -inf"),
])
def test_multipoles_that_are_not_finite_are_refused(rods, term, value, shown):
    values = np.array(getattr(rods, term), dtype=float)
    values[6] = value
    bad = dataclasses.replace(rods, **{term: values})
    with pytest.raises(ValueError, match=shown):
        transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, m_over_q_amu_per_z=MZ,
                          resolution=100.0, multipoles=bad, ions=8, points=3)
    with pytest.raises(ValueError, match=shown):
        transmission.trajectory(
            r0_mm=R0, rf_frequency_mhz=FREQUENCY, rf_voltage_v=300.0, dc_voltage_v=50.0,
            m_over_q_amu_per_z=MZ, ion_energy_ev=ENERGY, rod_length_mm=LENGTH, x_mm=0.1,
            y_mm=0.0, multipoles=bad)


# Source values whose speeds overflow a double: an inf or NaN velocity makes
# no loss test fire, so every ion would pass. Each is refused, naming the
# quantity, on hyperbolic rods (transfer matrices) and round rods (the
# integrated path) alike. 5e301 eV moves an ion of m/z 100 at 1e154 m/s, so
# such energies need rods of 1e153 mm to give a normal number of RF cycles.
@pytest.mark.parametrize("source, message", [
    ({"transverse_temperature_ev": 1e305},
     "transverse_temperature_ev out of range: the thermal speed at m/z .* is inf m/s"),
    ({"transverse_temperature_ev": 1.7e308},
     "transverse_temperature_ev out of range: the thermal speed at m/z .* is inf m/s"),
    ({"transverse_temperature_ev": 1e-320},
     "transverse_temperature_ev out of range: the thermal speed at m/z .* is 0.0 m/s"),
    ({"transverse_energy_ev": 1e305},
     "transverse_energy_ev out of range: the transverse speed at m/z .* is inf m/s"),
    ({"ion_energy_ev": 5e301, "energy_spread_ev": 1.6e301, "rod_length_mm": 1e153},
     "ion_energy_ev and energy_spread_ev out of range: the fastest axial speed"),
])
@pytest.mark.parametrize("round_rods", [False, True])
def test_source_speeds_that_overflow_are_refused(rods, source, message, round_rods):
    basic = {"r0_mm": R0, "rf_frequency_mhz": FREQUENCY, "rod_length_mm": LENGTH,
             "ion_energy_ev": ENERGY}
    with pytest.raises(ValueError, match=message):
        transmission.peak(**{**basic, **source}, m_over_q_amu_per_z=MZ, resolution=100.0,
                          ions=20, points=3, multipoles=rods if round_rods else None)


# Finite but absurd sources that stay finite in flight: every ion is lost,
# none passes.
@pytest.mark.parametrize("source", [
    {"transverse_temperature_ev": 1e290},
    {"ion_energy_ev": 5e301, "energy_spread_ev": 1e301, "rod_length_mm": 1e153,
     "divergence_deg": 80.0},
])
@pytest.mark.parametrize("round_rods", [False, True])
def test_absurd_finite_sources_lose_every_ion(rods, source, round_rods):
    basic = {"r0_mm": R0, "rf_frequency_mhz": FREQUENCY, "rod_length_mm": LENGTH,
             "ion_energy_ev": ENERGY}
    peak = transmission.peak(**{**basic, **source}, m_over_q_amu_per_z=MZ, resolution=100.0,
                             ions=20, points=3, multipoles=rods if round_rods else None)
    assert peak.peak_transmission == 0.0


def test_bad_trajectories_raise():
    base = dict(r0_mm=R0, rf_frequency_mhz=FREQUENCY, rf_voltage_v=300.0, dc_voltage_v=50.0,
                m_over_q_amu_per_z=MZ, ion_energy_ev=ENERGY, rod_length_mm=LENGTH, x_mm=0.1,
                y_mm=0.1)
    with pytest.raises(ValueError, match="must be finite"):
        transmission.trajectory(**{**base, "phase_rad": math.inf})
    with pytest.raises(ValueError, match="more than the 1e6"):
        transmission.trajectory(**{**base, "rod_length_mm": 1e7})
    with pytest.raises(ValueError, match="samples must be from 2 to 1000000"):
        transmission.trajectory(**base, samples=1)
    with pytest.raises(TypeError, match="multipoles must be"):
        transmission.trajectory(**base, multipoles=[0.0, 0.0, 1.0])
    # An ion that starts outside r0 is lost at once.
    flight = transmission.trajectory(**{**base, "x_mm": 5.0})
    assert flight.lost and flight.loss_time_s == 0.0 and len(flight.t_s) == 1


def test_a_peak_on_round_rods_says_its_work_in_integrated_ion_cycles(rods):
    with pytest.raises(ValueError, match="integrated ion-cycles.*each worth 150"):
        transmission.peak(R0, FREQUENCY, LENGTH, ENERGY, m_over_q_amu_per_z=MZ,
                          resolution=100.0, multipoles=rods, ions=2000, points=201,
                          max_ion_cycles=1e9)


def test_the_default_fringe_is_the_fit_to_laplaces_equation():
    # docs/fringe_fit.py solves the entrance exactly and fits the form; the
    # simulator's defaults are its alpha and beta to three digits.
    import runpy
    from pathlib import Path

    fit = runpy.run_path(str(Path(__file__).resolve().parents[2] / "docs" / "fringe_fit.py"))
    alpha, beta, deviation = fit["fit"]()
    assert (round(alpha, 2), round(beta, 2)) == (transmission.FRINGE_ALPHA,
                                                 transmission.FRINGE_BETA)
    assert deviation < 0.005
    # The exact solution's slope at the plate: (2 / pi) int k^2 / (8 I_2(k)) dk.
    assert fit["strength_on_axis"](1e-3) == pytest.approx(2.1195e-3, rel=2e-3)


@pytest.mark.parametrize("phase", [1.3, 0.2, 2.9])
def test_the_integrated_path_finds_a_crossing_between_stored_steps(phase):
    # An ion on the x axis whose largest excursion just reaches r0: on
    # hyperbolic rods its path is linear in its entry, so the transfer
    # matrices' loss test, bisected, gives the grazing entry x*. Its largest
    # excursion falls between the stored steps, where only the interpolation
    # between steps sees it; the integrated path must lose the ion 1e-9
    # above x* and keep it 1e-9 below, as the matrices do.
    mz, length = 100.0, 60.0  # 19 RF cycles
    point = rodvolt_tools.voltages(R0, mz, 20.0, FREQUENCY, model="exact")
    rf, dc = point.rf_voltage_v, point.dc_voltage_v
    a, q = _native.mathieu_parameters(mz, rf, dc, R0, FREQUENCY)
    cycles = _native.rf_cycles(mz, FREQUENCY, length, ENERGY)
    xi0 = math.fmod((phase + math.pi) / 2, math.pi)  # cos(w t + phase) = -cos 2 xi

    def matrices(x0):
        return _native.reaches_radius(a, q, xi0, x0, 0.0, cycles, R0)

    def integrated(x0):
        return _native.fly_ion(mz, rf, dc, R0, FREQUENCY, length, ENERGY, x0, 0.0, 0.0, 0.0,
                               phase, hyperbolic_as_multipoles(), 2)["lost"]

    kept, lost = 0.01, 0.99 * R0
    assert not matrices(kept) and matrices(lost)
    for _ in range(60):
        middle = 0.5 * (kept + lost)
        kept, lost = (kept, middle) if matrices(middle) else (middle, lost)
    assert integrated(lost * (1 + 1e-9))
    assert not integrated(kept * (1 - 1e-9))
