"""Python bindings for QMF voltage calculations."""

from typing import SupportsFloat, SupportsIndex, TypedDict, type_check_only

__version__: str

_Number = SupportsFloat | SupportsIndex

@type_check_only
class Voltages(TypedDict):
    """Result of calculate_voltages."""

    rf_voltage_v: float
    dc_voltage_v: float

@type_check_only
class MassResolution(TypedDict):
    """Result of calculate_mass_resolution."""

    m_over_q_amu_per_z: float
    resolution: float

def calculate_voltages(
    r0_mm: _Number,
    target_m_over_q_amu_per_z: _Number,
    resolution: _Number,
    rf_frequency_mhz: _Number,
) -> Voltages:
    """Calculate QMF RF and DC electrode voltages."""

def calculate_mass_resolution(
    r0_mm: _Number,
    rf_voltage_v: _Number,
    dc_voltage_v: _Number,
    rf_frequency_mhz: _Number,
) -> MassResolution:
    """Calculate the transmitted mass-to-charge value and resolution from QMF voltages."""
