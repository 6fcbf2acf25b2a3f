"""The exact stability region against independent references: a 50-digit
mpmath implementation (mathieu_reference), scipy's Mathieu functions, and
the numpy eigenvalue script that made the README's accuracy table."""

import io
import math
import random

import mpmath as mp
import pytest
import scipy.special

import rodvolt
import rodvolt_tools
from mathieu_reference import a0 as ref_a0
from mathieu_reference import apex as ref_apex
from mathieu_reference import b1 as ref_b1
from mathieu_reference import b1_zero as ref_b1_zero
from mathieu_reference import resolution as ref_resolution
from mathieu_reference import window as ref_window
from rodvolt_tools import _native, exact

Q_GRID = [i / 200 for i in range(201)]


def within(value, reference, ulps=4, absolute=2e-16):
    """Within `ulps` of the reference's ulp, or `absolute` where it is near zero."""
    reference = float(reference)
    return abs(value - reference) <= max(ulps * math.ulp(reference), absolute)


@pytest.mark.parametrize("func, ref", [(exact.mathieu_a0, ref_a0), (exact.mathieu_b1, ref_b1)],
                         ids=["a0", "b1"])
def test_characteristic_values_match_fifty_digits_over_0_to_1(func, ref):
    misses = [(q, func(q), float(ref(q))) for q in Q_GRID if not within(func(q), ref(q))]
    assert misses == []


@pytest.mark.parametrize("q", [0.01, 0.3, 0.7, 0.95, 1.5, 3.0, 8.0])
def test_characteristic_values_agree_with_scipy(q):
    # scipy's own accuracy is the limit here, not ours.
    assert exact.mathieu_a0(q) == pytest.approx(scipy.special.mathieu_a(0, q), rel=1e-12, abs=1e-14)
    assert exact.mathieu_b1(q) == pytest.approx(scipy.special.mathieu_b(1, q), rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("q", [8.000001, -8.5, math.inf, math.nan])
def test_characteristic_values_refuse_q_outside_their_domain(q):
    for func in (exact.mathieu_a0, exact.mathieu_b1):
        with pytest.raises(ValueError, match=r"^q must be finite and within \[-8, 8\], not "):
            func(q)


def test_landmarks_are_the_nearest_doubles_of_fifty_digit_values():
    q, a = ref_apex()
    assert exact.APEX_Q == float(q)
    assert exact.APEX_A == float(a)
    assert exact.APEX_SLOPE == float(a / q)
    assert exact.APEX_DC_RF_RATIO == float(a / (2 * q))
    assert exact.B1_ZERO_Q == float(ref_b1_zero())


@pytest.mark.parametrize("slope", [1e-9, 1e-4, 0.05, 0.15, 0.25, 0.33, 0.3356, 0.33568])
def test_window_edges_match_fifty_digits(slope):
    w = _native.window(True, slope)
    q_low, q_high = ref_window(slope)
    assert w["valid"]
    assert within(w["q_low"], q_low) and within(w["q_high"], q_high)


@pytest.mark.parametrize("resolution", [1.0, 10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0, 1e4])
def test_exact_voltages_give_the_resolution_asked_for(resolution):
    """m/z 100, r0 4 mm, 1 MHz: the 50-digit window at the voltages' DC/RF has R."""
    volts = exact.calculate_voltages(4.0, 100.0, resolution, 1.0)
    slope = 2.0 * volts["dc_voltage_v"] / volts["rf_voltage_v"]
    # The edges are each a few ulp from the truth and the voltages' ratio
    # rounds the slope by an ulp or two, so R is known to about 5e-16 R.
    assert float(ref_resolution(slope)) == pytest.approx(resolution, rel=1e-12 + 5e-16 * resolution)
    back = exact.calculate_mass_resolution(4.0, volts["rf_voltage_v"], volts["dc_voltage_v"], 1.0)
    assert abs(back["m_over_q_amu_per_z"] - 100.0) <= 4 * math.ulp(100.0)
    assert back["resolution"] == pytest.approx(resolution, rel=1e-9)


def test_resolutions_up_to_the_documented_bound_are_resolved_to_1e_6():
    rng = random.Random(20261215)
    for _ in range(12):
        resolution = 10 ** rng.uniform(8, 9)
        point = rodvolt_tools.voltages(4.0, 100.0, resolution, 1.0, model="exact")
        assert float(ref_resolution(point.slope)) == pytest.approx(resolution, rel=1e-6)
    point = rodvolt_tools.voltages(4.0, 100.0, exact.MAX_RESOLUTION, 1.0, model="exact")
    assert float(ref_resolution(point.slope)) == pytest.approx(exact.MAX_RESOLUTION, rel=1e-6)


@pytest.mark.parametrize(
    "resolution, reason",
    [(0.5, "R = 0.5 is not above 0.5, the resolution of a scan line without DC"),
     (0.25, "R = 0.25 is not above 0.5"),
     (1.0000001e9, "R = 1000000100.0 is above 1000000000.0, the largest resolution that "
                   "double precision resolves to 1e-6 at the apex"),
     (1e300, "R = 1e+300 is above 1000000000.0")],
)
def test_unreachable_resolutions_say_why(resolution, reason):
    with pytest.raises(RuntimeError) as info:
        exact.calculate_voltages(4.0, 100.0, resolution, 1.0)
    message = str(info.value)
    assert message.startswith("requested resolution is unreachable; no operating point exists: ")
    assert reason in message


@pytest.mark.parametrize("ratio", [exact.APEX_DC_RF_RATIO, 0.1678437057084, 0.2])
def test_voltages_above_the_apex_have_no_exact_window(ratio):
    with pytest.raises(RuntimeError, match=r"^voltage ratio gives no transmitted operating window: "
                                           r"DC/RF = \S+ is (at or above|so close to) the apex ratio"):
        exact.calculate_mass_resolution(4.0, 1000.0, ratio * 1000.0, 1.0)


def test_series_voltages_past_the_exact_apex_transmit_nothing_there():
    """What the README warns of: from about R = 3800 the module's voltages lie
    above the exact apex."""
    volts = rodvolt.calculate_voltages(4.0, 100.0, 4000.0, 1.0)
    assert volts["dc_voltage_v"] / volts["rf_voltage_v"] > exact.APEX_DC_RF_RATIO
    with pytest.raises(RuntimeError):
        exact.calculate_mass_resolution(4.0, volts["rf_voltage_v"], volts["dc_voltage_v"], 1.0)


@pytest.mark.parametrize("model", rodvolt_tools.MODELS)
def test_operating_points_agree_with_the_drop_in_functions(model):
    module = rodvolt if model == "series" else exact
    point = rodvolt_tools.voltages(4.0, 100.0, 1000.0, 1.0, model=model)
    assert (point.rf_voltage_v, point.dc_voltage_v) == tuple(
        module.calculate_voltages(4.0, 100.0, 1000.0, 1.0).values())
    forward = rodvolt_tools.mass_resolution(4.0, point.rf_voltage_v, point.dc_voltage_v, 1.0,
                                            model=model)
    assert (forward.m_over_q_amu_per_z, forward.resolution) == tuple(
        module.calculate_mass_resolution(4.0, point.rf_voltage_v, point.dc_voltage_v, 1.0).values())
    for p in (point, forward):
        assert p.model == model
        assert p.q_low < p.q_center < p.q_high
        assert p.q_center == (p.q_low + p.q_high) * 0.5
        assert p.dc_rf_ratio == p.dc_voltage_v / p.rf_voltage_v
        # The m/z edges are the centre's m/z scaled by q_center / q at each edge.
        assert p.m_over_q_low == pytest.approx(p.m_over_q_amu_per_z * p.q_center / p.q_high, rel=1e-15)
        assert p.m_over_q_low < p.m_over_q_amu_per_z < p.m_over_q_high
        assert p.delta_m_over_q == p.m_over_q_high - p.m_over_q_low
        # At R = 1000 the window in m/z is close to m/z / R wide.
        assert p.delta_m_over_q == pytest.approx(0.1, rel=1e-5)
    assert list(point.as_dict())[:3] == ["model", "rf_voltage_v", "dc_voltage_v"]


def test_operating_points_refuse_an_unknown_model():
    with pytest.raises(ValueError, match="^model must be 'series' or 'exact', not 'Exact'$"):
        rodvolt_tools.voltages(4.0, 100.0, 10.0, 1.0, model="Exact")  # type: ignore[arg-type]


@pytest.mark.parametrize("resolution", [exact.MAX_RESOLUTION, 999_999_999.0,
                                        exact.MAX_RESOLUTION * (1 - 1e-12), 5e8])
def test_every_pair_the_inverse_returns_goes_back_through_the_forward_call(resolution):
    volts = exact.calculate_voltages(4.0, 100.0, resolution, 1.0)
    back = exact.calculate_mass_resolution(4.0, volts["rf_voltage_v"], volts["dc_voltage_v"], 1.0)
    assert back["resolution"] == pytest.approx(resolution, rel=1e-6)


def test_the_diagram_draws_up_to_the_documented_limit(tmp_path):
    from rodvolt_tools.cli import main

    err = io.StringIO()
    status = main(["diagram", "--r0-mm", "4", "--freq-mhz", "1", "--mz", "100", "--resolution",
                   "999999999", "--model", "exact", "--output", str(tmp_path / "d.png")],
                  io.StringIO(), err)
    assert status == 0, err.getvalue()


def test_a_slope_that_underflows_is_a_range_error_in_the_tools_and_no_window_in_the_module():
    message = ("dc_voltage_v and rf_voltage_v out of range: the scan line's slope 2 DC/RF "
               "underflows to 0.0")
    with pytest.raises(ValueError, match=message):
        exact.calculate_mass_resolution(4.0, 1e30, 1e-300, 1.0)
    with pytest.raises(ValueError, match=message):
        rodvolt_tools.mass_resolution(4.0, 1e30, 1e-300, 1.0)
    # The module answers as it always has.
    with pytest.raises(RuntimeError, match="^voltage ratio gives no transmitted operating window$"):
        rodvolt.calculate_mass_resolution(4.0, 1e30, 1e-300, 1.0)


@pytest.mark.parametrize("model", ["series", "exact"])
@pytest.mark.parametrize("resolution", [2.0, 100.0, 1e4])
def test_each_resolution_of_a_window_says_what_it_is(model, resolution):
    """The window's R in q, and m/Delta m of its edges in m/z, from an
    independent evaluation of m at both edges: m q_c / q."""
    p = rodvolt_tools.voltages(4.0, 100.0, resolution, 1.0, model=model)
    m = mp.mpf(p.m_over_q_amu_per_z)
    low = m * mp.mpf(p.q_center) / mp.mpf(p.q_high)
    high = m * mp.mpf(p.q_center) / mp.mpf(p.q_low)
    assert p.resolution_mz == pytest.approx(float(m / (high - low)), rel=1e-12)
    assert p.resolution_mz == pytest.approx(p.resolution * (1 - 1 / (4 * p.resolution**2)),
                                            rel=1e-9)
    # The edges' midpoint in m/z lies above the m/z at the window's centre in q.
    assert (low + high) / 2 > m
