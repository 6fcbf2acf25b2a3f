"""The exact first stability region: drop-ins for the ``rodvolt`` module's
functions, and the Mathieu characteristic values that bound the region.

``calculate_voltages`` and ``calculate_mass_resolution`` take the module's
arguments, check them the same way with the same messages and return dicts
with the same keys. They differ in the model: the region lies under
min(-a0(q), b1(q)) exactly, not under the module's truncated series, so the
voltages give the resolution asked for. A request the exact model cannot
answer raises RuntimeError with the module's message and the reason after
it: a resolution not above 0.5 (:data:`FLOOR_RESOLUTION`) or above
:data:`MAX_RESOLUTION`, the largest that double precision resolves to 1e-6
at the apex; a DC/RF ratio at or above the apex's (:data:`APEX_DC_RF_RATIO`).

Landmarks of the region, each the nearest double of a 50-digit value:
:data:`APEX_Q` and :data:`APEX_A` (where -a0 = b1), :data:`APEX_SLOPE`
(a/q there), :data:`APEX_DC_RF_RATIO` (a / 2q) and :data:`B1_ZERO_Q`
(where b1 = 0, the low-mass cut-off of RF-only operation).
"""

from rodvolt_tools._native import (
    APEX_A,
    APEX_DC_RF_RATIO,
    APEX_Q,
    APEX_SLOPE,
    B1_ZERO_Q,
    FLOOR_RESOLUTION,
    MATHIEU_MAX_Q,
    MAX_RESOLUTION,
    calculate_mass_resolution,
    calculate_voltages,
    mathieu_a0,
    mathieu_b1,
)

__all__ = [
    "APEX_A",
    "APEX_DC_RF_RATIO",
    "APEX_Q",
    "APEX_SLOPE",
    "B1_ZERO_Q",
    "FLOOR_RESOLUTION",
    "MATHIEU_MAX_Q",
    "MAX_RESOLUTION",
    "calculate_mass_resolution",
    "calculate_voltages",
    "mathieu_a0",
    "mathieu_b1",
]
