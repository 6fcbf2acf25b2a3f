"""Properties over the whole input space of both functions.

Every call must end in one of the documented ways: a dict of two floats with
its keys in order, TypeError for an argument that is not a number, or
ValueError / RuntimeError with the documented message. The oracle below
predicts which, from the same IEEE arithmetic the module does.
"""

import math

from hypothesis import example, given
from hypothesis import strategies as st

import rodvolt
from inputs import Float, Index

AMU = 1.6605390666e-27
APEX_SLOPE = 0.3357545687626888
FLOOR_RESOLUTION = 0.5000029646203545
NOT_A_NUMBER = object()  # what an argument that pybind11 cannot convert becomes

MASS_ARGS = ("r0_mm", "rf_voltage_v", "dc_voltage_v", "rf_frequency_mhz")
VOLT_ARGS = ("r0_mm", "target_m_over_q_amu_per_z", "resolution", "rf_frequency_mhz")


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


def as_double(i):
    try:
        return float(i)
    except OverflowError:
        return NOT_A_NUMBER


huge_ints = st.integers(min_value=-(2**1100), max_value=2**1100)

# (argument, the double it becomes or NOT_A_NUMBER)
arguments = st.one_of(
    st.floats().map(lambda f: (f, f)),
    st.sampled_from([0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                     math.inf, -math.inf, math.nan]).map(lambda f: (f, f)),
    huge_ints.map(lambda i: (i, as_double(i))),
    st.integers(min_value=-(10**6), max_value=10**6).map(lambda i: (i, float(i))),
    st.booleans().map(lambda b: (b, float(b))),
    huge_ints.map(lambda i: (Index(i), as_double(i))),
    st.floats().map(lambda f: (Float(f), f)),
    st.just((FloatRaises(), NOT_A_NUMBER)),
    st.text(max_size=4).map(lambda s: (s, NOT_A_NUMBER)),
    st.just((None, NOT_A_NUMBER)),
)
# Arguments that mostly convert and pass the checks, so that the calls get
# past them often enough to exercise the model.
plausible = st.one_of(
    st.floats(min_value=1e-3, max_value=1e5).map(lambda f: (f, f)),
    st.floats(min_value=5e-324, max_value=1e300).map(lambda f: (f, f)),
    arguments,
)
four_arguments = st.tuples(plausible, plausible, plausible, plausible)


def expected_outcome(names, doubles, model):
    if any(d is NOT_A_NUMBER for d in doubles):
        return TypeError, None
    for name, d in zip(names, doubles):
        if not (math.isfinite(d) and d > 0.0):
            return ValueError, f"{name} must be finite and positive"
    return model(*doubles)


def mass_model(r0, rf, dc, f):
    slope = (dc + dc) / rf
    if not (0.0 < slope < APEX_SLOPE):
        return RuntimeError, "voltage ratio gives no transmitted operating window"
    return dict, ("m_over_q_amu_per_z", "resolution")


def voltage_model(r0, target, resolution, f):
    mass = target * AMU
    width = mass / resolution
    # A width that underflows makes the quotient +inf (or NaN, for a mass that
    # underflows too) in IEEE arithmetic: above the floor either way.
    if width != 0.0 and FLOOR_RESOLUTION >= mass / width:
        return RuntimeError, "requested resolution is unreachable; no operating point exists"
    return dict, ("rf_voltage_v", "dc_voltage_v")


def check_outcome(func, names, model, args):
    values = [a for a, _ in args]
    expected, detail = expected_outcome(names, [d for _, d in args], model)
    try:
        result = func(*values)
    except (TypeError, ValueError, RuntimeError) as error:
        assert type(error) is expected, f"{func.__name__}{values}: {error!r}"
        if detail is not None:
            assert str(error) == detail
        if expected is TypeError:
            assert str(error).startswith(f"{func.__name__}(): incompatible function arguments.")
        return
    assert expected is dict, f"{func.__name__}{values} returned {result}, expected {expected}"
    assert type(result) is dict
    assert tuple(result) == detail
    assert all(type(v) is float for v in result.values())


@given(four_arguments)
@example(((4.0, 4.0), (200.0, 200.0), (30.0, 30.0), (1.0, 1.0)))
@example(((-1.0, -1.0), (200.0, 200.0), (30.0, 30.0), ("x", NOT_A_NUMBER)))
def test_mass_resolution_ends_only_in_documented_ways(args):
    check_outcome(rodvolt.calculate_mass_resolution, MASS_ARGS, mass_model, args)


@given(four_arguments)
@example(((4.0, 4.0), (100.0, 100.0), (FLOOR_RESOLUTION, FLOOR_RESOLUTION), (1.0, 1.0)))
@example(((4.0, 4.0), (1e-300, 1e-300), (1000.0, 1000.0), (1.0, 1.0)))
def test_voltages_end_only_in_documented_ways(args):
    check_outcome(rodvolt.calculate_voltages, VOLT_ARGS, voltage_model, args)


radii = st.floats(min_value=0.5, max_value=20.0)
frequencies = st.floats(min_value=0.1, max_value=20.0)
targets = st.floats(min_value=1.0, max_value=5000.0)


@given(radii, targets, st.floats(min_value=0.6, max_value=1e4), frequencies)
def test_voltages_fed_back_give_the_target_and_resolution(r0, target, resolution, f):
    v = rodvolt.calculate_voltages(r0, target, resolution, f)
    back = rodvolt.calculate_mass_resolution(r0, v["rf_voltage_v"], v["dc_voltage_v"], f)
    assert abs(back["m_over_q_amu_per_z"] - target) <= 4 * math.ulp(target)
    assert math.isclose(back["resolution"], resolution, rel_tol=1e-6)


voltages = st.floats(min_value=1e-3, max_value=1e5)
ratios = st.floats(min_value=1e-9, max_value=0.1678)


@given(radii, voltages, ratios, frequencies, st.integers(min_value=-20, max_value=20))
def test_scaling_is_exact(r0, rf, ratio, f, k):
    dc = rf * ratio
    base = rodvolt.calculate_mass_resolution(r0, rf, dc, f)
    mz = base["m_over_q_amu_per_z"]
    doubled = rodvolt.calculate_mass_resolution(r0, 2 * rf, 2 * dc, f)
    assert doubled == {"m_over_q_amu_per_z": 2 * mz, "resolution": base["resolution"]}
    for wider in (rodvolt.calculate_mass_resolution(2 * r0, rf, dc, f),
                  rodvolt.calculate_mass_resolution(r0, rf, dc, 2 * f)):
        assert wider == {"m_over_q_amu_per_z": mz / 4, "resolution": base["resolution"]}
    # The resolution depends on the ratio alone: any power-of-two scale of
    # both voltages, any radius, any frequency.
    scaled = rodvolt.calculate_mass_resolution(r0 * 1.7, math.ldexp(rf, k), math.ldexp(dc, k), f * 3.1)
    assert scaled["resolution"] == base["resolution"]
