"""Both functions of both models over arrays: every element bit for bit the
scalar call's result, failures raised with their index or turned into NaN."""

import math

import numpy as np
import pytest

import rodvolt
import rodvolt_tools
from rodvolt_tools import exact

SCALAR = {
    ("series", "voltages"): rodvolt.calculate_voltages,
    ("series", "mass"): rodvolt.calculate_mass_resolution,
    ("exact", "voltages"): exact.calculate_voltages,
    ("exact", "mass"): exact.calculate_mass_resolution,
}
ARRAY = {"voltages": rodvolt_tools.voltages_array, "mass": rodvolt_tools.mass_resolution_array}


def random_arguments(direction, n, seed):
    """Mostly answerable points, with failures of every kind mixed in."""
    rng = np.random.default_rng(seed)
    r0 = 10 ** rng.uniform(-0.5, 1.5, n)
    f = 10 ** rng.uniform(-1, 1.5, n)
    if direction == "voltages":
        args = [r0, 10 ** rng.uniform(0, 4, n), 10 ** rng.uniform(-0.5, 9.5, n), f]
    else:
        rf = 10 ** rng.uniform(0, 4, n)
        args = [r0, rf, rf * rng.uniform(0, 0.18, n), f]
    bad = rng.integers(0, n, n // 20)
    args[1][bad[: len(bad) // 2]] = -1.0
    args[0][bad[len(bad) // 2:]] = 1e-310  # out of range
    return args


@pytest.mark.parametrize("model", ["series", "exact"])
@pytest.mark.parametrize("direction", ["voltages", "mass"])
def test_every_element_is_the_scalar_call(model, direction):
    # 5,000 points: split over every core.
    args = random_arguments(direction, 5000, seed=len(model) + len(direction))
    first, second = ARRAY[direction](*args, model=model, errors="nan")
    scalar = SCALAR[(model, direction)]
    failures = 0
    for i in range(len(first)):
        try:
            expected = list(scalar(*(float(a[i]) for a in args)).values())
        except (ValueError, RuntimeError):
            failures += 1
            assert math.isnan(first[i]) and math.isnan(second[i]), i
            continue
        assert [first[i].hex(), second[i].hex()] == [v.hex() for v in expected], i
    assert 0 < failures < len(first)


@pytest.mark.parametrize("direction, args, message", [
    ("voltages", ([4.0, 4.0, 4.0], [100.0, 100.0, 100.0], [1000.0, 0.4, 10.0], 1.0),
     r"^at index 1: requested resolution is unreachable; no operating point exists: "
     r"R = 0\.4 is not above 0\.5000029"),
    ("voltages", (4.0, [100.0, math.nan], 1000.0, 1.0),
     "^at index 1: target_m_over_q_amu_per_z must be finite and positive$"),
    ("mass", (4.0, 200.0, [30.0, 30.0, 40.0], 1.0),
     r"^at index 2: voltage ratio gives no transmitted operating window: "
     r"DC/RF = 0\.2 is at or above the apex ratio 0\.16787"),
    ("mass", ([4.0, 5e-324], 200.0, 30.0, 1.0),
     "^at index 1: r0_mm out of range: r0 in metres underflows to 0.0$"),
])
def test_the_first_failure_raises_with_its_index(direction, args, message):
    with pytest.raises((ValueError, RuntimeError), match=message):
        ARRAY[direction](*args)


def test_arguments_broadcast_and_the_shape_is_kept():
    mz = np.array([[100.0], [200.0]])
    resolution = np.array([10.0, 100.0, 1000.0])
    rf, dc = rodvolt_tools.voltages_array(4.0, mz, resolution, 1.0)
    assert rf.shape == dc.shape == (2, 3)
    assert rf[1, 2] == rodvolt.calculate_voltages(4.0, 200.0, 1000.0, 1.0)["rf_voltage_v"]
    mz_back, r_back = rodvolt_tools.mass_resolution_array(4.0, rf, dc, 1.0)
    assert np.allclose(mz_back, np.broadcast_to(mz, (2, 3)), rtol=1e-14)
    assert rodvolt_tools.voltages_array(4.0, 100.0, 10.0, 1.0).rf_voltage_v.shape == ()


@pytest.mark.parametrize("keyword, value, message", [
    ("model", "mathieu", "^model must be 'series' or 'exact', not 'mathieu'$"),
    ("errors", "ignore", "^errors must be 'raise' or 'nan', not 'ignore'$"),
])
def test_unknown_options_are_refused(keyword, value, message):
    with pytest.raises(ValueError, match=message):
        rodvolt_tools.voltages_array(4.0, 100.0, 10.0, 1.0, **{keyword: value})


def test_arrays_that_do_not_broadcast_are_refused():
    with pytest.raises(ValueError, match="shape mismatch"):
        rodvolt_tools.voltages_array(4.0, [1.0, 2.0], [1.0, 2.0, 3.0], 1.0)


class Floaty:
    def __float__(self):
        return 4.0


# What the scalar functions refuse, the array functions refuse with the same
# exception type; once strings converted, complex numbers only warned and
# masked arrays lost their masks.
@pytest.mark.parametrize("scalar", ["4", 4 + 0j, b"4"])
def test_arrays_refuse_what_the_scalars_refuse(scalar):
    with pytest.raises(TypeError):
        rodvolt.calculate_voltages(scalar, 100.0, 10.0, 1.0)
    for array in (scalar, [scalar], [4.0, scalar], np.array([scalar])):
        with pytest.raises(TypeError):
            rodvolt_tools.voltages_array(array, 100.0, 10.0, 1.0)


def test_masked_arrays_are_refused_rather_than_losing_their_masks():
    masked = np.ma.masked_array([4.0, 4.0], mask=[False, True])
    with pytest.raises(TypeError, match="masked arrays are not taken"):
        rodvolt_tools.mass_resolution_array(masked, 200.0, 30.0, 1.0)


@pytest.mark.parametrize("r0", [True, 4, np.int64(4), [Floaty()], np.float32(4.0)])
def test_arrays_take_what_the_scalars_take(r0):
    rf, _ = rodvolt_tools.voltages_array(r0, 100.0, 10.0, 1.0)
    scalar = r0[0] if isinstance(r0, list) else r0
    assert rf.ravel()[0] == rodvolt.calculate_voltages(scalar, 100.0, 10.0, 1.0)["rf_voltage_v"]
