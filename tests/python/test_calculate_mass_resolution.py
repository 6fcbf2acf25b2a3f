"""calculate_mass_resolution: the m/z and resolution that voltages transmit."""

import math

import pytest

from inputs import Float, Index
from rodvolt import calculate_mass_resolution as mass

NO_WINDOW = "voltage ratio gives no transmitted operating window"


def test_typical_call_is_exact_with_keys_in_order():
    result = mass(4.0, 200.0, 30.0, 1.0)
    assert list(result.items()) == [
        ("m_over_q_amu_per_z", 90.64305035795918),
        ("resolution", 6.801441908553524),
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda: mass(rf_frequency_mhz=1.0, dc_voltage_v=30.0, rf_voltage_v=200.0, r0_mm=4.0),
        lambda: mass(4.0, 200.0, dc_voltage_v=30.0, rf_frequency_mhz=1.0),
        lambda: mass(4, 200, 30, 1),
        lambda: mass(Index(4), Float(200.0), Index(30), True),
    ],
    ids=["keywords", "mixed", "ints", "index-float-bool"],
)
def test_argument_forms_agree(call):
    assert call() == {"m_over_q_amu_per_z": 90.64305035795918, "resolution": 6.801441908553524}


def test_scaling():
    base = mass(4.0, 200.0, 30.0, 1.0)
    volts = mass(4.0, 400.0, 60.0, 1.0)
    assert volts["m_over_q_amu_per_z"] == 2 * base["m_over_q_amu_per_z"]
    for doubled in (mass(8.0, 200.0, 30.0, 1.0), mass(4.0, 200.0, 30.0, 2.0)):
        assert doubled["m_over_q_amu_per_z"] == base["m_over_q_amu_per_z"] / 4
    for other in (volts, mass(8.0, 200.0, 30.0, 1.0), mass(4.0, 200.0, 30.0, 2.0)):
        assert other["resolution"] == base["resolution"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: mass(4.0, 200.0, 30.0, 10**400),
        lambda: mass(4.0, 200.0, 30.0, None),
        lambda: mass(4.0, 200.0, 30.0),
        lambda: mass(4.0, 200.0, 30.0, 1.0, 1.0),
        lambda: mass(4.0, 200.0, 30.0, rf_frequency_hz=1.0),
    ],
    ids=["int-too-large", "none", "missing", "surplus", "unknown-keyword"],
)
def test_calls_that_match_no_signature(call):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith("calculate_mass_resolution(): incompatible function arguments.")
    assert "1. (r0_mm: typing.SupportsFloat | typing.SupportsIndex, rf_voltage_v:" in message


@pytest.mark.parametrize(
    "rf, dc",
    [(100.0, 16.79), (100.0, 20.0), (1000.0, 167.8772843813444), (200.0, 5e-324)],
)
def test_ratios_without_a_window(rf, dc):
    with pytest.raises(RuntimeError, match=f"^{NO_WINDOW}$"):
        mass(4.0, rf, dc, 1.0)


def test_the_last_ratio_below_the_apex_still_transmits():
    assert mass(4.0, 100.0, 16.78, 1.0)["resolution"] > 0
    result = mass(4.0, 1000.0, 167.87728438134437, 1.0)
    assert result["m_over_q_amu_per_z"] == pytest.approx(432.5655033, rel=1e-9)
    assert result["resolution"] == pytest.approx(5.116918025e11, rel=1e-9)


def test_subnormal_passes_the_check():
    # 5e-324 in RF position is accepted; the ratio is then huge: no window.
    with pytest.raises(RuntimeError, match=NO_WINDOW):
        mass(4.0, 5e-324, 30.0, 1.0)
    # In radius position it passes the check too, and is then refused as out of
    # range, not answered with a mass that underflowed.
    with pytest.raises(ValueError, match="^r0_mm out of range: r0 in metres underflows to 0.0$"):
        mass(5e-324, 200.0, 30.0, 1.0)


def test_voltages_for_100_amu_give_it_back_exactly():
    result = mass(4.0, 230.41892097805683, 38.391854386728035, 1.0)
    assert result["m_over_q_amu_per_z"] == 100.0
    assert result["resolution"] == pytest.approx(99.99999998589, rel=1e-12)


def test_no_range_check_on_the_result():
    result = mass(1e-200, 200.0, 30.0, 1e-200)
    assert result["m_over_q_amu_per_z"] == math.inf


def test_tiny_voltage_ratio_transmits_the_wide_window():
    # DC/RF = 1e-10: the scan line passes under the boundary's low corner.
    result = mass(4.0, 1000.0, 1e-7, 1.0)
    reference = mass(4.0, 1000.0, 1e-6, 1.0)
    assert reference["m_over_q_amu_per_z"] == 672.0899775283106
    assert result["resolution"] == pytest.approx(0.5, abs=1e-5)
    assert result["m_over_q_amu_per_z"] == pytest.approx(672.09, rel=1e-4)
