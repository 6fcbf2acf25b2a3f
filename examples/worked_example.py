"""A worked example: a 4 mm filter at 1 MHz, in both directions."""

import rodvolt

R0_MM = 4.0
FREQ_MHZ = 1.0
TARGET_MZ = 100.0
RESOLUTION = 1000.0

volts = rodvolt.calculate_voltages(R0_MM, TARGET_MZ, RESOLUTION, FREQ_MHZ)
print(f"rodvolt {rodvolt.__version__}: r0 = {R0_MM} mm, f = {FREQ_MHZ} MHz")
print(f"m/z {TARGET_MZ} at R = {RESOLUTION}:")
print(f"  RF {volts['rf_voltage_v']!r} V (per rod, peak-to-peak)")
print(f"  DC {volts['dc_voltage_v']!r} V (pole-to-pole)")

back = rodvolt.calculate_mass_resolution(
    R0_MM, volts["rf_voltage_v"], volts["dc_voltage_v"], FREQ_MHZ
)
print("those voltages transmit:")
print(f"  m/z {back['m_over_q_amu_per_z']!r} at R = {back['resolution']!r}")
