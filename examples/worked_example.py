"""A worked example: a 4 mm filter at 1 MHz, in both directions, with the
module's series model and with the exact stability region."""

import rodvolt
import rodvolt_tools
from rodvolt_tools import exact

R0_MM = 4.0
FREQ_MHZ = 1.0
TARGET_MZ = 100.0
RESOLUTION = 1000.0

print(f"rodvolt {rodvolt.__version__}: r0 = {R0_MM} mm, f = {FREQ_MHZ} MHz")
print(f"m/z {TARGET_MZ} at R = {RESOLUTION}:")
for name, model in (("series model (the rodvolt module)", rodvolt), ("exact region", exact)):
    volts = model.calculate_voltages(R0_MM, TARGET_MZ, RESOLUTION, FREQ_MHZ)
    back = model.calculate_mass_resolution(
        R0_MM, volts["rf_voltage_v"], volts["dc_voltage_v"], FREQ_MHZ
    )
    print(f"  {name}:")
    print(f"    RF {volts['rf_voltage_v']!r} V (per rod, peak-to-peak)")
    print(f"    DC {volts['dc_voltage_v']!r} V (pole-to-pole)")
    print(f"    which transmit m/z {back['m_over_q_amu_per_z']!r} at R = {back['resolution']!r}")

series = rodvolt.calculate_voltages(R0_MM, TARGET_MZ, RESOLUTION, FREQ_MHZ)
really = rodvolt_tools.mass_resolution(
    R0_MM, series["rf_voltage_v"], series["dc_voltage_v"], FREQ_MHZ, model="exact"
)
print(f"on the exact region the series model's voltages give R = {really.resolution:.6g},")
print(f"  a window from m/z {really.m_over_q_low:.6f} to {really.m_over_q_high:.6f}")
