"""Properties over the whole input space of both functions.

Every call must end in one of the documented ways: a dict of two floats with
its keys in order, TypeError for an argument that is not a number, or
ValueError / RuntimeError with the documented message. The oracle below
predicts which, from the same IEEE arithmetic the module does. Where a
quantity formed from the arguments leaves the normal doubles the call names
the arguments instead; in a narrow band, where that depends on the window's
q and a, the oracle accepts either outcome.
"""

import math

from hypothesis import example, given
from hypothesis import strategies as st

import rodvolt
from inputs import Float, Index

AMU = 1.6605390666e-27
APEX_SLOPE = 0.3357545687626888
FLOOR_RESOLUTION = 0.5000029646203545
REACHABLE_TOP = 1484047660.9748573
TWO_PI = 6.283185307179586
TINY = 2.2250738585072014e-308  # the smallest normal double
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


def normal(x, overflow=True):
    return TINY <= x < math.inf or (overflow and x == math.inf)


def out_of_range(names):
    return ValueError, f"{names} out of range: "


def mass_model(r0, rf, dc, f):
    slope = (dc + dc) / rf
    if not (0.0 < slope < APEX_SLOPE):
        return RuntimeError, "voltage ratio gives no transmitted operating window"
    r0_m, f_hz = r0 * 0.001, f * 1000000.0
    if not normal(r0_m):
        return out_of_range("r0_mm")
    if not normal(f_hz):
        return out_of_range("rf_frequency_mhz")
    w = (f_hz * TWO_PI) * r0_m
    w2 = w * w
    if w2 != 0.0 and not normal(w2, overflow=False):
        return out_of_range("r0_mm and rf_frequency_mhz")
    charge = rf * 3.204353268e-19
    if not normal(charge, overflow=False):
        return out_of_range("rf_voltage_v")
    result = dict, ("m_over_q_amu_per_z", "resolution")
    if w2 == 0.0:
        return result  # the mass overflows to +inf, as it always has
    # q at the window centre lies in [0.45, 0.71]: the mass is charge / q / w2.
    lowest, highest = charge / 0.71 / w2, charge / 0.45 / w2
    if normal(lowest):
        return result
    if not normal(highest):
        return out_of_range("rf_voltage_v, r0_mm and rf_frequency_mhz")
    return {result, out_of_range("rf_voltage_v, r0_mm and rf_frequency_mhz")}


def voltage_model(r0, target, resolution, f):
    r0_m, f_hz, mass = r0 * 0.001, f * 1000000.0, target * AMU
    width = mass / resolution
    if not normal(r0_m):
        return out_of_range("r0_mm")
    if not normal(f_hz):
        return out_of_range("rf_frequency_mhz")
    if not normal(mass, overflow=False):
        return out_of_range("target_m_over_q_amu_per_z")
    if resolution <= REACHABLE_TOP and not normal(width, overflow=False):
        return out_of_range("target_m_over_q_amu_per_z and resolution")
    k = (f_hz * TWO_PI) * r0_m
    if not normal(k * k):
        return out_of_range("r0_mm and rf_frequency_mhz")
    scale = (k * k) * mass
    if not normal(scale):
        return out_of_range("r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z")
    # A width that underflows makes the quotient +inf (or NaN, for a mass that
    # underflows too) in IEEE arithmetic: above the floor either way.
    if width != 0.0 and FLOOR_RESOLUTION >= mass / width:
        return RuntimeError, "requested resolution is unreachable; no operating point exists"
    result = dict, ("rf_voltage_v", "dc_voltage_v")
    # The DC voltage is divided from scale * a / 4, with a >= 4.5e-7.
    if scale > 1e-300:
        return result
    return {result, out_of_range("r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z")}


def check_outcome(func, names, model, args):
    values = [a for a, _ in args]
    predicted = expected_outcome(names, [d for _, d in args], model)
    allowed = predicted if isinstance(predicted, set) else {predicted}
    try:
        result = func(*values)
    except (TypeError, ValueError, RuntimeError) as error:
        matches = [(kind, detail) for kind, detail in allowed if type(error) is kind]
        assert matches, f"{func.__name__}{values}: {error!r}, expected {allowed}"
        (expected, detail), = matches
        if detail is not None:
            if detail.endswith(" out of range: "):
                assert str(error).startswith(detail)
            else:
                assert str(error) == detail
        if expected is TypeError:
            assert str(error).startswith(f"{func.__name__}(): incompatible function arguments.")
        return
    assert (dict, tuple(result)) in allowed, f"{func.__name__}{values} returned {result}, expected {allowed}"
    assert type(result) is dict
    assert all(type(v) is float for v in result.values())
    # Never NaN, never an underflow to zero or a subnormal.
    assert all(normal(v) for v in result.values()), result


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
