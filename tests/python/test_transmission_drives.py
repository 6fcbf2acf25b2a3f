"""The simulator's flights in other drives than the first zone of the sine,
against scipy's DOP853: zone II of the sine, and rectangular drives, whose
reference is integrated stretch by stretch between the drive's edges (each
stretch has constant coefficients, so DOP853 keeps its order there)."""

import json
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from rodvolt_tools import _native

STEPS = _native.STEPS_PER_CYCLE


class Drive:
    """w(xi) of one drive and the points where it jumps, written here apart
    from the library: the sine (no jumps) or +1, 0, -1 over the fractions
    t1, t2, t3 of each period pi."""

    def __init__(self, fractions=None):
        self.fractions = fractions

    @property
    def native(self):
        return ("sine", 0.0, 0.0, 0.0) if self.fractions is None else ("rectangular",
                                                                         *self.fractions)

    def w(self, xi):
        if self.fractions is None:
            return math.cos(2 * xi)
        t1, t2, _ = self.fractions
        f = (xi % math.pi) / math.pi
        return 1.0 if f < t1 else 0.0 if f < t1 + t2 else -1.0

    def stretches(self, start, end):
        """[start, end] cut at the drive's jumps."""
        cuts = [start, end]
        if self.fractions is not None:
            t1, t2, _ = self.fractions
            for k in range(math.floor(start / math.pi), math.ceil(end / math.pi) + 1):
                for edge in (k * math.pi, (k + t1) * math.pi, (k + t1 + t2) * math.pi):
                    if start < edge < end:
                        cuts.append(edge)
        cuts = sorted(set(cuts))
        return list(zip(cuts[:-1], cuts[1:]))


def reference(a, q, drive, xi0, x0, dx0, end):
    """DOP853 (rtol 1e-12) from xi0 to end, restarted at every jump of the
    drive: the dense solutions of the stretches."""
    state = np.array([x0, dx0])
    pieces = []
    for s, e in drive.stretches(xi0, end):
        if drive.fractions is None:
            def rhs(xi, y):
                return [y[1], -(a - 2 * q * math.cos(2 * xi)) * y[0]]
        else:
            g = a - 2 * q * drive.w(0.5 * (s + e))

            def rhs(xi, y, g=g):
                return [y[1], -g * y[0]]
        sol = solve_ivp(rhs, (s, e), state, method="DOP853", dense_output=True, rtol=1e-12,
                        atol=1e-20)
        assert sol.success
        pieces.append((s, e, sol.sol))
        state = sol.y[:, -1]
    return pieces


def position(pieces, xi):
    for s, e, sol in pieces:
        if s <= xi <= e:
            return float(sol(xi)[0])
    raise AssertionError(xi)


def largest_excursion(pieces):
    largest = 0.0
    for s, e, sol in pieces:
        grid = np.linspace(s, e, max(8, int((e - s) * 2000)))
        xs = np.abs(sol(grid)[0])
        i = int(xs.argmax())
        fine = np.linspace(grid[max(i - 1, 0)], grid[min(i + 1, len(grid) - 1)], 4001)
        largest = max(largest, float(np.abs(sol(fine)[0]).max()))
    return largest


SINE, HALVES, THIRDS = Drive(), Drive((0.5, 0.0, 0.5)), Drive((0.3, 0.4, 0.3))

# (a, q) of one axis in each drive, inside its zone: zone II of the sine
# (x and y both stable at (0.01, 7.55)), zone I of the rectangular drives.
# The sine's Runge-Kutta error at q = 7.55 is about 3.5e-7 of the excursion
# over 100 periods; the rectangular drives' stretches are exact, so only
# the reference's own error is left.
DRIVES = {
    "sine zone II, x": (0.01, 7.55, SINE, 1e-6),
    "sine zone II, y": (-0.01, -7.55, SINE, 1e-6),
    "rectangular 50:50, x": (0.1, 0.5, HALVES, 1e-9),
    "rectangular 50:50, y": (-0.1, -0.5, HALVES, 1e-9),
    "rectangular 30:40:30, x": (0.05, 0.45, THIRDS, 1e-9),
}
# Entries: phase in stored steps (on a step, between steps, and in steps
# that hold a rectangular drive's edge: 0.3 pi lies in step 614.4), position
# and velocity per unit xi.
ENTRIES = [(0, 1e-3, 0.0), (614.2, 1e-3, -2e-4), (614.7, -5e-4, 3e-4), (1024.5, 0.0, 1e-3),
           (1937.31, 8e-4, 8e-4)]


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: f"step {e[0]}")
@pytest.mark.parametrize("drive", DRIVES, ids=str)
def test_positions_after_each_period_agree_with_dop853(drive, entry):
    a, q, d, tolerance = DRIVES[drive]
    step, x0, dx0 = entry
    xi0 = step * math.pi / STEPS
    ours = _native.trajectory(a, q, xi0, x0, dx0, 100, *d.native)
    pieces = reference(a, q, d, xi0, x0, dx0, xi0 + 100 * math.pi)
    ref = np.array([position(pieces, xi0 + k * math.pi) for k in range(101)])
    scale = np.abs(ref).max()
    error = np.abs(ours[:, 0] - ref) / scale
    assert error.max() <= tolerance, (error.max(), int(error.argmax()))


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: f"step {e[0]}")
@pytest.mark.parametrize("drive", DRIVES, ids=str)
def test_lost_or_kept_as_dop853_says(drive, entry):
    """The flight's largest excursion by DOP853: a rod radius a hair under it
    loses the ion, a hair over it keeps it (the hair the path's accuracy),
    wherever within a step, or beside a drive's edge, the maximum falls."""
    a, q, d, tolerance = DRIVES[drive]
    step, x0, dx0 = entry
    xi0 = step * math.pi / STEPS
    cycles = 23.7
    pieces = reference(a, q, d, xi0, x0, dx0, xi0 + cycles * math.pi)
    largest = largest_excursion(pieces)
    hair = max(10 * tolerance, 1e-7)
    assert _native.reaches_radius(a, q, xi0, x0, dx0, cycles, largest * (1 - hair), *d.native)
    assert not _native.reaches_radius(a, q, xi0, x0, dx0, cycles, largest * (1 + hair),
                                      *d.native)


@pytest.mark.parametrize("a, q, d", [(0.3, 0.7, HALVES), (0.0, 1.2, THIRDS), (0.0, 7.6, SINE)],
                         ids=["50:50 above the apex", "30:40:30 beyond the edge",
                              "sine beyond zone II"])
def test_unstable_motion_is_lost_where_dop853_grows(a, q, d):
    """Outside the zone the excursion grows without bound: the ion is lost
    within the flight at a radius that DOP853's path reaches, and kept at
    one just beyond what it reaches."""
    xi0, x0, dx0, cycles = 0.4, 1e-3, 0.0, 30.0
    pieces = reference(a, q, d, xi0, x0, dx0, xi0 + cycles * math.pi)
    largest = largest_excursion(pieces)
    assert largest > 100 * x0
    assert _native.reaches_radius(a, q, xi0, x0, dx0, cycles, largest * (1 - 1e-5), *d.native)
    assert not _native.reaches_radius(a, q, xi0, x0, dx0, cycles, largest * (1 + 1e-5),
                                      *d.native)


# Before the 30:40:30 drive's second edge (xi = 0.7 pi, inside stored step
# 1433) the x axis has g = a > 0, after it g = a + 2q: both curve |x|
# down, so an ion at rest there (x' = 0) has its largest excursion exactly
# at the edge, where x'' jumps. Entries before it, one inside the edge's
# own step.
@pytest.mark.parametrize("before", [0.05, 0.6, 0.3 * math.pi / STEPS], ids=["0.05", "0.6",
                                                                           "0.3 step"])
def test_a_maximum_on_a_drive_edge_is_found(before):
    a, q = 0.05, 0.45
    edge, peak = 0.7 * math.pi, 1e-3
    xi0 = edge - before
    # Back from the edge to the entry: one stretch of w = 0, g = a.
    back = solve_ivp(lambda xi, y: [y[1], -a * y[0]], (edge, xi0), [peak, 0.0], method="DOP853",
                     rtol=1e-13, atol=1e-22)
    x0, dx0 = back.y[:, -1]
    cycles = (before + 0.1) / math.pi
    reaches = [_native.reaches_radius(a, q, xi0, x0, dx0, cycles, peak * (1 + s * 1e-9),
                                      *THIRDS.native) for s in (-1, 1)]
    assert reaches == [True, False]


# ---- peaks in other drives ---------------------------------------------------

from commands import run  # noqa: E402
from rodvolt_tools import field, stability  # noqa: E402
from rodvolt_tools import transmission as sim  # noqa: E402
from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError  # noqa: E402

ZONE_TWO = {"r0_mm": 4.0, "rf_frequency_mhz": 1.0, "rod_length_mm": 100.0, "ion_energy_ev": 5.0,
            "m_over_q_amu_per_z": 100.0, "resolution": 200.0, "zone": 2, "ions": 4000,
            "points": 61, "span": 3.0, "seed": 3}


def test_a_zone_two_peak_sits_where_the_exact_model_puts_it():
    """The voltages are zone II's (q near 7.55, the exact model's solver);
    the simulated peak is centred on the target within a tenth of the
    window, and its half-height R is of the window's order (a flight of
    32 cycles rounds its edges: within a factor of two of the window's)."""
    point = stability.voltages(4.0, 100.0, 200.0, 1.0, zone=2)
    peak = sim.peak(**ZONE_TWO)
    assert (peak.rf_voltage_v, peak.dc_voltage_v) == (point.rf_voltage_v, point.dc_voltage_v)
    assert peak.provenance["zone"] == 2 and peak.provenance["model"] == "exact"
    width = 100.0 / 200.0
    assert abs(peak.half_height_centre - 100.0) < 0.1 * width
    assert peak.resolution_fwhm is not None
    assert 200.0 / 2 < peak.resolution_fwhm < 2 * 200.0


def test_a_rectangular_peak_by_voltages_is_flown_as_given():
    """A 30:40:30 drive at the voltages its zone I window centres on m/z 100
    at R 100 (a = 0.240, q = 0.798: outside the sine's first zone, whose
    apex is q = 0.706): the peak sits there, falls to nothing on both
    sides, and its half-height R is of the window's order."""
    wave = stability.Rectangular(0.3, 0.4, 0.3)
    point = stability.voltages(4.0, 100.0, 100.0, 1.0, waveform=wave)
    peak = sim.peak(r0_mm=4.0, rf_frequency_mhz=1.0, rod_length_mm=150.0, ion_energy_ev=5.0,
                    rf_voltage_v=point.rf_voltage_v, dc_voltage_v=point.dc_voltage_v, ions=2000,
                    points=41, span=5.0, seed=1, waveform=wave)
    assert peak.provenance["waveform"] == "rectangular:0.3,0.4,0.3"
    assert peak.provenance["model"] is None  # voltages given: no model chose them
    assert abs(peak.half_height_centre - 100.0) < 0.1
    assert peak.peak_transmission > 0.3
    assert peak.transmission[0] == peak.transmission[-1] == 0.0
    assert 100.0 / 2 < peak.resolution_fwhm < 2 * 100.0


def test_a_wave_whose_zone_lies_below_a_zero_is_designed_and_flown():
    """30:10:60 spends more of its period at -1 than at +1: its zone's
    operating tip has a < 0, so its windows lie on lines of negative DC.
    The solver once took the negative slope for its failure and refused
    every R, and the peak refused the negative DC. By m/z and by the
    voltages it gives, the same peak, centred on the target and closed at
    both ends of the span."""
    wave = stability.Rectangular(0.3, 0.1, 0.6)
    point = stability.voltages(4.0, 100.0, 100.0, 1.0, waveform=wave)
    assert point.dc_voltage_v < 0.0 < point.rf_voltage_v
    common = {"r0_mm": 4.0, "rf_frequency_mhz": 1.0, "rod_length_mm": 200.0,
              "ion_energy_ev": 5.0, "ions": 2000, "points": 41, "span": 3.0, "seed": 1,
              "waveform": wave}
    by_mass = sim.peak(**common, m_over_q_amu_per_z=100.0, resolution=100.0)
    by_voltage = sim.peak(**common, rf_voltage_v=point.rf_voltage_v,
                          dc_voltage_v=point.dc_voltage_v)
    assert (by_mass.rf_voltage_v, by_mass.dc_voltage_v) == (point.rf_voltage_v,
                                                            point.dc_voltage_v)
    assert by_mass.transmission.tobytes() == by_voltage.transmission.tobytes()
    assert abs(by_mass.half_height_centre - 100.0) < 0.1
    assert by_mass.transmission[0] == by_mass.transmission[-1] == 0.0
    assert 100.0 / 2 < by_mass.resolution_fwhm < 2 * 100.0
    (code, out, err) = run("peak", "--r0-mm", "4", "--freq-mhz", "1", "--rod-length-mm", "200",
                           "--ion-energy-ev", "5", "--rf-v", repr(point.rf_voltage_v),
                           f"--dc-v={point.dc_voltage_v!r}", "--waveform",
                           "rectangular:0.3,0.1,0.6", "--ions", "200", "--points", "5",
                           "--format", "json")
    assert code == 0, err


def drive_call(**changes):
    arguments = {"r0_mm": 4.0, "rf_frequency_mhz": 1.2, "rod_length_mm": 100.0,
                 "ion_energy_ev": 5.0, "m_over_q_amu_per_z": 100.0, "resolution": 300.0,
                 "ions": 10, "points": 5, **changes}
    return lambda: sim.peak(**arguments)


RECT = "rectangular:0.5,0,0.5"


# what is given, the error, the parameter it names, words of its message
@pytest.mark.parametrize("changes, error, culprit, words", [
    ({"zone": math.nan}, ArgumentTypeError, "zone", "integer"),
    ({"zone": math.inf}, ArgumentTypeError, "zone", "integer"),
    ({"zone": -math.inf}, ArgumentTypeError, "zone", "integer"),
    ({"zone": 2.5}, ArgumentTypeError, "zone", "integer"),
    ({"zone": "2"}, ArgumentTypeError, "zone", "integer"),
    ({"zone": 0}, ArgumentValueError, "zone", "1, 2 or 3"),
    ({"zone": -1}, ArgumentValueError, "zone", "1, 2 or 3"),
    ({"zone": 4}, ArgumentValueError, "zone", "1, 2 or 3"),
    ({"zone": 2**40}, ArgumentValueError, "zone", "1, 2 or 3"),
    ({"zone": 2**70}, ArgumentValueError, "zone", "2**63"),
    ({"zone": 2, "waveform": RECT}, ArgumentValueError, "zone", "its zone is 1"),
    ({"waveform": 3}, ArgumentTypeError, "waveform", "string"),
    ({"waveform": ""}, ArgumentValueError, "waveform", "'sine' or 'rectangular:T1,T2,T3'"),
    ({"waveform": "square"}, ArgumentValueError, "waveform", "'sine' or"),
    ({"waveform": "rectangular:0.5,0.5"}, ArgumentValueError, "waveform", "'sine' or"),
    ({"waveform": "rectangular:a,b,c"}, ArgumentValueError, "waveform", "must be numbers"),
    ({"waveform": "rectangular:nan,0,1"}, ArgumentValueError, "waveform", "finite"),
    ({"waveform": "rectangular:inf,0,1"}, ArgumentValueError, "waveform", "finite"),
    ({"waveform": "rectangular:0,0,-inf"}, ArgumentValueError, "waveform", "finite"),
    ({"waveform": "rectangular:-0.5,1,0.5"}, ArgumentValueError, "waveform", "not negative"),
    ({"waveform": "rectangular:0.5,0,0.6"}, ArgumentValueError, "waveform", "must be 1"),
    ({"waveform": "rectangular:0,0,0"}, ArgumentValueError, "waveform", "must be 1"),
    ({"waveform": "rectangular:1e308,0,1"}, ArgumentValueError, "waveform", "must be 1"),
    ({"waveform": "rectangular:1,0,0"}, ArgumentValueError, "waveform", "no tips"),
    ({"zone": 2, "fringe": sim.Fringe()}, ArgumentValueError, "zone", "ideal filter"),
    ({"waveform": RECT, "prefilter_length_mm": 10.0}, ArgumentValueError, "waveform",
     "ideal filter"),
    ({"zone": 3, "multipoles": None, "fringe": sim.Fringe(exit=True)}, ArgumentValueError,
     "zone", "ideal filter"),
], ids=lambda v: repr(v) if isinstance(v, dict) else "")
def test_a_bad_drive_is_refused_in_one_line_naming_it(changes, error, culprit, words):
    with pytest.raises(error) as caught:
        drive_call(**changes)()
    message = str(caught.value)
    assert "\n" not in message and words in message, message
    assert culprit in caught.value.arguments, caught.value.arguments


# How the operating point is given is checked alike in every drive: the sine's
# first zone, its second, and a digital wave.
@pytest.mark.parametrize("drive", [{}, {"zone": 2}, {"waveform": RECT}],
                         ids=["zone 1", "zone 2", "rectangular"])
@pytest.mark.parametrize("point, culprit, words", [
    ({"resolution": None}, "resolution", "go together"),
    ({"rf_voltage_v": 100.0}, "rf_voltage_v", "give either"),
    ({"m_over_q_amu_per_z": None, "resolution": None, "rf_voltage_v": 100.0}, "dc_voltage_v",
     "go together"),
    ({"m_over_q_amu_per_z": math.nan}, "m_over_q_amu_per_z", "finite and positive"),
    ({"resolution": -math.inf}, "resolution", "finite and positive"),
    ({"resolution": 0.0}, "resolution", "finite and positive"),
], ids=["no R", "mixed", "RF alone", "m/z NaN", "R -inf", "R 0"])
def test_the_operating_point_is_given_one_way_in_every_drive(drive, point, culprit, words):
    """None drops the argument."""
    arguments = {"r0_mm": 4.0, "rf_frequency_mhz": 1.2, "rod_length_mm": 100.0,
                 "ion_energy_ev": 5.0, "m_over_q_amu_per_z": 100.0, "resolution": 300.0,
                 "ions": 10, "points": 5, **drive, **point}
    with pytest.raises(ArgumentValueError) as caught:
        sim.peak(**{k: v for k, v in arguments.items() if v is not None})
    message = str(caught.value)
    assert "\n" not in message and words in message, message
    assert culprit in caught.value.arguments, caught.value.arguments


def test_round_rods_with_zone_two_are_refused():
    rods = field.multipoles(1.13)
    with pytest.raises(ArgumentValueError, match="ideal filter") as caught:
        drive_call(zone=2, multipoles=rods)()
    assert "zone" in caught.value.arguments


PEAK = ("peak", "--r0-mm", "4", "--freq-mhz", "1.2", "--ion-energy-ev", "5",
        "--rod-length-mm", "100", "--mz", "100", "--resolution", "300", "--ions", "16",
        "--points", "21", "--format", "json")


# options, exit status, words of the one line
@pytest.mark.parametrize("options, status, words", [
    (("--zone", "nan"), 2, "--zone"),
    (("--zone", "inf"), 2, "--zone"),
    (("--zone", "-inf"), 2, "--zone"),
    (("--zone", "2.5"), 2, "--zone"),
    (("--zone", "0"), 2, "--zone"),
    (("--zone", "-1"), 2, "--zone"),
    (("--zone", "4"), 2, "--zone"),
    (("--zone", "99999999999999999999999"), 2, "--zone"),
    (("--waveform", "square"), 2, "--waveform"),
    (("--waveform", ""), 2, "--waveform"),
    (("--waveform", "rectangular:nan,0,1"), 2, "--waveform"),
    (("--waveform", "rectangular:inf,0,1"), 2, "--waveform"),
    (("--waveform", "rectangular:-inf,0,1"), 2, "--waveform"),
    (("--waveform", "rectangular:-1,1,1"), 2, "--waveform"),
    (("--waveform", "rectangular:1e308,0,1"), 2, "--waveform"),
    (("--waveform", "rectangular:0,0,0"), 2, "--waveform"),
    (("--waveform", "rectangular:a,b,c"), 2, "--waveform"),
    (("--zone", "2", "--waveform", RECT), 2, "--zone"),
    (("--zone", "2", "--fringe"), 2, "ideal filter"),
    (("--waveform", RECT, "--rod-radius-ratio", "1.13"), 2, "ideal filter"),
])
def test_the_peak_command_refuses_a_bad_drive_in_one_line(options, status, words):
    code, out, err = run(*PEAK, *options)
    assert code == status, (code, err)
    assert out == "" and err.count("\n") <= 2 and words in err, err


def test_the_peak_command_flies_zone_two_and_records_it():
    code, out, err = run(*PEAK, "--zone", "2")
    assert code == 0, err
    record = json.loads(out)
    assert record["provenance"]["zone"] == 2 and record["provenance"]["model"] == "exact"
    assert record["rf_voltage_v"] == pytest.approx(
        stability.voltages(4.0, 100.0, 300.0, 1.2, zone=2).rf_voltage_v, rel=1e-12)
