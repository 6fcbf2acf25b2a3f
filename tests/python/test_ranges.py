"""Finite, positive arguments whose SI conversion, or a quantity formed from
them, leaves the normal doubles: the call names the arguments responsible
instead of returning NaN, a silent 0.0 or a number that lost its precision as
a subnormal. Results that overflow to +inf through normal quantities, and
requests whose precision does not matter, still answer as before."""

import math

import pytest

import rodvolt
from rodvolt_tools import exact

MODULES = [rodvolt, exact]
IDS = ["series", "exact"]

VOLTAGE_CASES = [
    # (r0_mm, target, resolution, f_mhz), message
    ((5e-324, 100.0, 1000.0, 1.7e308), "r0_mm out of range: r0 in metres underflows to 0.0"),
    ((1e-306, 100.0, 1000.0, 1.0), "r0_mm out of range: r0 in metres underflows to 1e-309"),
    ((4.0, 100.0, 1000.0, 5e-324), "rf_frequency_mhz out of range: the frequency in Hz underflows to"),
    ((4.0, 1e-300, 1000.0, 1.0),
     "target_m_over_q_amu_per_z out of range: the mass in kg underflows to 0.0"),
    ((4.0, 6e-274, 1e8, 1.0),
     "target_m_over_q_amu_per_z and resolution out of range: the mass width in kg underflows to"),
    ((1e-100, 100.0, 1000.0, 1e-60),
     "r0_mm and rf_frequency_mhz out of range: (2 pi f r0)^2 underflows to 3.9478417604e-313"),
    ((1e-100, 100.0, 1000.0, 1e-50),
     "r0_mm, rf_frequency_mhz and target_m_over_q_amu_per_z out of range: (2 pi f r0)^2 times the "
     "mass underflows to"),
]


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("args, message", VOLTAGE_CASES)
def test_voltages_name_what_left_the_normal_range(module, args, message):
    with pytest.raises(ValueError) as info:
        module.calculate_voltages(*args)
    assert str(info.value).startswith(message)


MASS_CASES = [
    # (r0_mm, rf, dc, f_mhz), message
    ((5e-324, 200.0, 30.0, 1.7e308), "r0_mm out of range: r0 in metres underflows to 0.0"),
    ((1e200, 200.0, 30.0, 1e200), "r0_mm and rf_frequency_mhz out of range: (2 pi f r0)^2 overflows"),
    ((1e-100, 200.0, 30.0, 1e-59),
     "r0_mm and rf_frequency_mhz out of range: (2 pi f r0)^2 underflows to"),
    ((4.0, 1e-300, 1e-301, 1.0), "rf_voltage_v out of range: the RF voltage times 2e underflows to"),
    ((1e-50, 1e-289, 1e-290, 1e150),
     "rf_voltage_v, r0_mm and rf_frequency_mhz out of range: the mass in kg underflows to"),
]


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("args, message", MASS_CASES)
def test_mass_names_what_left_the_normal_range(module, args, message):
    with pytest.raises(ValueError) as info:
        module.calculate_mass_resolution(*args)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_an_overflow_to_infinity_is_still_returned(module):
    # (2 pi f r0)^2 underflows to exactly 0: the mass is +inf, as it always was.
    assert module.calculate_mass_resolution(1e-200, 200.0, 30.0, 1e-200)["m_over_q_amu_per_z"] \
        == math.inf
    volts = module.calculate_voltages(1e150, 100.0, 1000.0, 1e150)
    assert volts == {"rf_voltage_v": math.inf, "dc_voltage_v": math.inf}


def test_a_width_that_underflows_above_the_reachable_range_changes_nothing():
    # 100 amu / 1e300 underflows; every request above ~1.484e9 gets the top voltages.
    assert rodvolt.calculate_voltages(4.0, 100.0, 1e300, 1.0) == {
        "rf_voltage_v": 231.17886025629213, "dc_voltage_v": 38.809679150540596}


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("exponent", range(-300, 301, 25))
def test_no_nan_zero_or_subnormal_ever_comes_back(module, exponent):
    """Across the whole double range of radius and frequency together."""
    scale = 10.0 ** exponent
    for call in (lambda: module.calculate_voltages(scale, 100.0, 1000.0, 1.0 / scale ** 0.5),
                 lambda: module.calculate_mass_resolution(scale, 200.0, 30.0, scale)):
        try:
            result = call()
        except ValueError as error:
            assert " out of range: " in str(error)
            continue
        for value in result.values():
            assert math.isinf(value) or math.isfinite(value) and value > 2.2250738585072014e-308
