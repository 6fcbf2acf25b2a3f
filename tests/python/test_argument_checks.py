"""The argument checks both functions share, and the exact model's drop-ins
share with them: conversion first, then each argument in order must be
finite and positive."""

import pytest

from inputs import NOT_POSITIVE_FINITE
import rodvolt
from rodvolt_tools import exact

MASS_NAMES = ("r0_mm", "rf_voltage_v", "dc_voltage_v", "rf_frequency_mhz")
VOLTAGE_NAMES = ("r0_mm", "target_m_over_q_amu_per_z", "resolution", "rf_frequency_mhz")

# function, its argument names, arguments that succeed
FUNCTIONS = [
    (module.calculate_mass_resolution, MASS_NAMES, (4.0, 200.0, 30.0, 1.0))
    for module in (rodvolt, exact)
] + [
    (module.calculate_voltages, VOLTAGE_NAMES, (4.0, 100.0, 1000.0, 1.0))
    for module in (rodvolt, exact)
]
IDS = [f"{f.__module__}.{f.__name__}" for f, _, _ in FUNCTIONS]


@pytest.mark.parametrize("func, names, good", FUNCTIONS, ids=IDS)
@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("bad", NOT_POSITIVE_FINITE)
def test_a_bad_argument_is_named(func, names, good, position, bad):
    args = list(good)
    args[position] = bad
    with pytest.raises(ValueError, match=f"^{names[position]} must be finite and positive$"):
        func(*args)


@pytest.mark.parametrize("func, names, good", FUNCTIONS, ids=IDS)
def test_only_the_first_bad_argument_is_named(func, names, good):
    with pytest.raises(ValueError, match=f"^{names[0]} must be finite and positive$"):
        func(0.0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=f"^{names[2]} must be finite and positive$"):
        func(good[0], good[1], 0.0, -1.0)


@pytest.mark.parametrize("func, names, good", FUNCTIONS, ids=IDS)
@pytest.mark.parametrize("position", range(4))
def test_conversion_comes_before_the_checks(func, names, good, position):
    args = [-1.0, good[1], 0.0, good[3]]
    args[position] = "1.0"
    with pytest.raises(TypeError, match=rf"^{func.__name__}\(\): incompatible function arguments"):
        func(*args)


@pytest.mark.parametrize("func, names, good", FUNCTIONS, ids=IDS)
def test_smallest_subnormal_passes_the_check(func, names, good):
    # It may still fail later, for a physical reason or because a quantity
    # formed from it leaves the normal doubles, but never as a bad argument.
    for position in range(4):
        args = list(good)
        args[position] = 5e-324
        try:
            func(*args)
        except RuntimeError:
            pass
        except ValueError as error:
            assert f"{names[position]} " in str(error) and " out of range: " in str(error)
