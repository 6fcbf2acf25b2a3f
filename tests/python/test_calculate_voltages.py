"""calculate_voltages: the RF and DC voltages for a target m/z and resolution."""

import pytest

from rodvolt import calculate_mass_resolution as mass
from rodvolt import calculate_voltages as volts

UNREACHABLE = "requested resolution is unreachable; no operating point exists"
FLOOR_RESOLUTION = 0.5000029646203545
TOP_OF_SEARCH = {"rf_voltage_v": 231.17886025629213, "dc_voltage_v": 38.809679150540596}


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4.0, 100.0, 1000.0, 1.0), [231.1026518421835, 38.76763734822119]),
        ((4.0, 100.0, 100.0, 1.0), [230.41892097805683, 38.391854386728035]),
        ((4, 100, 100, 1), [230.41892097805683, 38.391854386728035]),
        ((4.0, 100.0, 1e10, 1.0), list(TOP_OF_SEARCH.values())),
        ((4.0, 100.0, 1e12, 1.0), list(TOP_OF_SEARCH.values())),
        ((4.0, 100.0, 1e300, 1.0), list(TOP_OF_SEARCH.values())),
    ],
)
def test_exact_voltages_with_keys_in_order(args, expected):
    result = volts(*args)
    assert list(result) == ["rf_voltage_v", "dc_voltage_v"]
    assert list(result.values()) == expected


@pytest.mark.parametrize(
    "args, rf, dc",
    [
        ((4.0, 100.0, 0.5000029646203547, 1.0), 148.7896566, 9.821601916e-05),
        ((4.0, 1000.0, 1000.0, 2.5), 14443.91574, 2422.977334),
        ((4.0, 1000.0, 1000.0, 1.0), 2311.026518, 387.6763735),
    ],
)
def test_voltages_to_ten_digits(args, rf, dc):
    result = volts(*args)
    assert result["rf_voltage_v"] == pytest.approx(rf, rel=1e-9)
    assert result["dc_voltage_v"] == pytest.approx(dc, rel=1e-9)


def test_scaling():
    base = volts(4.0, 100.0, 100.0, 1.0)
    heavy = volts(4.0, 200.0, 100.0, 1.0)
    assert heavy == {k: 2 * v for k, v in base.items()}
    for quadrupled in (volts(8.0, 100.0, 100.0, 1.0), volts(4.0, 100.0, 100.0, 2.0)):
        assert quadrupled == {k: 4 * v for k, v in base.items()}
    ratios = {
        volts(r0, mz, 100.0, f)["dc_voltage_v"] / volts(r0, mz, 100.0, f)["rf_voltage_v"]
        for r0, mz, f in [(4.0, 100.0, 1.0), (9.5, 1000.0, 1.2), (3.0, 28.0, 2.0)]
    }
    assert max(ratios) - min(ratios) < 1e-16


@pytest.mark.parametrize("resolution", [0.5, FLOOR_RESOLUTION, 0.3, 1e-300])
def test_resolution_at_or_below_the_floor_is_unreachable(resolution):
    with pytest.raises(RuntimeError, match=f"^{UNREACHABLE}$"):
        volts(4.0, 100.0, resolution, 1.0)


def test_just_above_the_floor_is_reachable():
    assert volts(4.0, 100.0, 0.6, 1.0)["rf_voltage_v"] > 0


def test_target_whose_mass_underflows_is_refused_not_zero_volts():
    with pytest.raises(ValueError, match="^target_m_over_q_amu_per_z out of range: the mass in kg "
                                         "underflows to 0.0$"):
        volts(4.0, 1e-300, 1000.0, 1.0)


@pytest.mark.parametrize(
    "resolution, window_resolution, rel",
    [(10.0, 9.999999999, 1e-9), (100.0, 99.99999998589, 1e-12), (1000.0, 1000.000005, 1e-9)],
)
def test_round_trip_gives_the_target_and_the_windows_resolution(
    resolution, window_resolution, rel
):
    v = volts(4.0, 100.0, resolution, 1.0)
    back = mass(4.0, v["rf_voltage_v"], v["dc_voltage_v"], 1.0)
    assert back["m_over_q_amu_per_z"] == 100.0
    assert back["resolution"] == pytest.approx(window_resolution, rel=rel)


def test_round_trip_above_the_reachable_range_gives_the_top_windows_resolution():
    v = volts(4.0, 100.0, 1e10, 1.0)
    back = mass(4.0, v["rf_voltage_v"], v["dc_voltage_v"], 1.0)
    assert back["m_over_q_amu_per_z"] == pytest.approx(100.0, rel=4e-16)
    assert back["resolution"] == 1484047660.9748573
