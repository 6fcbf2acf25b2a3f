"""The stability library against a separately written DOP853 reference
(stability_reference.py): exponents, boundaries and tips in every zone and
waveform, then the operating points in a zone and their failures."""

import math

import numpy as np
import pytest

from rodvolt_tools import stability as st
from rodvolt_tools import transmission as tr

import stability_reference as ref

SINE = ("sine",)
SQUARE = ("rectangular", 0.5, 0.0, 0.5)
GAPPED = ("rectangular", 0.4, 0.2, 0.4)
LOPSIDED = ("rectangular", 0.6, 0.0, 0.4)
SKEWED = ("rectangular", 0.3, 0.3, 0.4)


def wave(w):
    return st.Sine() if w[0] == "sine" else st.Rectangular(*w[1:])


# Points inside each zone, near its edges and tips, and in higher bands of
# one axis (the other unstable), for each waveform.
POINTS = [
    (SINE, 0.1, 0.5), (SINE, 0.2366, 0.7059), (SINE, 0.0, 0.9), (SINE, -0.2, 0.65),
    (SINE, 0.0, 7.54), (SINE, 0.02, 7.548), (SINE, -0.025, 7.55), (SINE, 3.05, 3.19),
    (SINE, 2.7, 3.0), (SINE, 9.0, 0.3), (SINE, 4.5, 2.0), (SINE, 12.0, 1.0), (SINE, 16.5, 1.0),
    (SINE, 0.0, 0.1),
    (SQUARE, 0.1, 0.4), (SQUARE, 0.237, 0.5528), (SQUARE, 0.0, 0.7), (SQUARE, 5.0, 1.0),
    (GAPPED, 0.1, 0.5), (GAPPED, 3.0, 1.5), (LOPSIDED, 0.4, 0.55), (LOPSIDED, 0.2, 0.6),
    (SKEWED, 0.0, 0.6), (SKEWED, 12.0, 2.5),
]


@pytest.mark.parametrize("w, a, q", POINTS)
def test_exponents_agree_with_the_reference_in_cos_and_in_band(w, a, q):
    bx, by = st.beta(a, q, wave(w))
    for axis, got in (("x", bx), ("y", by)):
        want = ref.beta(w, a, q, axis)
        assert math.isnan(got) == math.isnan(want), (axis, got, want)
        if not math.isnan(want):
            assert math.cos(math.pi * got) == pytest.approx(math.cos(math.pi * want), abs=1e-9)
            assert got == pytest.approx(want, abs=1e-6)  # the same band


# Beyond the chosen points: a fixed random sample of the plane, most of it in
# higher bands of one axis.
RNG = np.random.default_rng(7)
SAMPLE = [(w, float(a), float(q)) for w in (SINE, SKEWED)
          for a, q in zip(RNG.uniform(-3.0, 20.0, 12), RNG.uniform(0.0, 8.0, 12))]


@pytest.mark.parametrize("w, a, q", SAMPLE)
def test_exponents_agree_with_the_reference_across_the_plane(w, a, q):
    for axis, got in zip("xy", st.beta(a, q, wave(w))):
        want = ref.beta(w, a, q, axis)
        assert math.isnan(got) == math.isnan(want), (axis, got, want)
        if not math.isnan(want):
            assert got == pytest.approx(want, abs=1e-6)


def test_points_cover_every_band_of_every_zone():
    bands = {(w[0], math.floor(b)) for w, a, q in POINTS
             for b in st.beta(a, q, wave(w)) if not math.isnan(b)}
    assert {("sine", k) for k in range(5)} <= bands
    assert {("rectangular", k) for k in range(4)} <= bands


def test_arrays_give_the_floats_bits():
    a = np.array([[0.1, 0.0], [3.05, 9.0]])
    q = np.array([[0.5, 7.54], [3.19, 0.3]])
    bx, by = st.beta(a, q)
    assert bx.shape == (2, 2)
    for i in np.ndindex(a.shape):
        x, y = st.beta(float(a[i]), float(q[i]))
        assert np.array_equal([bx[i], by[i]], [x, y], equal_nan=True)


ZONES = [(1, SINE), (2, SINE), (3, SINE), (1, SQUARE), (1, GAPPED), (1, LOPSIDED), (1, SKEWED)]


@pytest.mark.parametrize("number, w", ZONES)
def test_boundaries_lie_where_the_reference_trace_is_plus_or_minus_one(number, w):
    z = st.zone(number, wave(w))
    for side in z.boundaries:
        (q0, _), (q1, _) = side.start, side.end
        for t in (0.3, 0.7):
            q = q0 + t * (q1 - q0)
            a = side.a(q)
            trace = ref.half_trace(w, a, q, side.axis)
            assert trace == pytest.approx(math.cos(math.pi * side.edge), abs=1e-9), (side, q)


# Tips against the reference's own Newton iteration, started from rounded
# published or approximate corners: (zone, waveform, tip index, edge_x,
# edge_y, start q, start a).
TIPS = [
    (1, SINE, 1, 1, 0, 0.70600, 0.23699),
    (1, SINE, 3, 0, 1, 0.70600, -0.23699),
    (2, SINE, 0, 1, 1, 7.514, 0.0),
    (2, SINE, 1, 2, 1, 7.547, 0.0295),
    (2, SINE, 2, 2, 2, 7.580, 0.0),
    (2, SINE, 3, 1, 2, 7.547, -0.0295),
    (3, SINE, 1, 2, 0, 3.234, 3.164),
    (1, SQUARE, 1, 1, 0, 0.553, 0.238),
    (1, SQUARE, 2, 1, 1, 0.712, 0.0),
    (1, LOPSIDED, 1, 1, 0, 0.568, 0.445),
]


@pytest.mark.parametrize("number, w, index, edge_x, edge_y, q, a", TIPS)
def test_tips_agree_with_the_reference_newton(number, w, index, edge_x, edge_y, q, a):
    got_q, got_a = st.zone(number, wave(w)).tips[index]
    want_q, want_a = ref.tip(w, edge_x, edge_y, q, a)
    assert got_q == pytest.approx(want_q, abs=1e-8)
    assert got_a == pytest.approx(want_a, abs=1e-8)


def test_the_first_zones_apex_is_the_published_one():
    q, a = st.zone(1).tips[1]
    assert (round(q, 5), round(a, 5)) == (0.70600, 0.23699)
    q, a = st.zone(1, st.Rectangular(0.5, 0.0, 0.5)).tips[1]
    assert (round(q, 3), round(a, 3)) == (0.553, 0.238)


@pytest.mark.parametrize("number, w", ZONES)
def test_windows_edges_are_on_the_reference_boundaries(number, w):
    z = st.zone(number, wave(w))
    apex_slope = z.tips[z.operating_tip][1] / z.tips[z.operating_tip][0]
    slope = z.start_slope + 0.6 * (apex_slope - z.start_slope)
    win = z.window(slope)
    assert win["valid"]
    for qe in (win["q_low"], win["q_high"]):
        traces = [ref.half_trace(w, slope * qe, qe, axis) for axis in "xy"]
        assert min(abs(abs(t) - 1.0) for t in traces) < 1e-9


# ---- operating points in a zone -------------------------------------------

@pytest.mark.parametrize("number, w, resolution", [
    (1, SINE, 100.0), (2, SINE, 300.0), (2, SINE, 1e5), (3, SINE, 200.0),
    (1, SQUARE, 500.0), (1, SKEWED, 1000.0),
])
def test_voltages_and_mass_resolution_invert_each_other(number, w, resolution):
    p = st.voltages(4.0, 100.0, resolution, 1.0, zone=number, waveform=wave(w))
    assert p.resolution == pytest.approx(resolution, rel=1e-9)
    back = st.mass_resolution(4.0, p.rf_voltage_v, p.dc_voltage_v, 1.0, zone=number,
                              waveform=wave(w))
    assert back.m_over_q_amu_per_z == pytest.approx(100.0, rel=1e-9)
    assert back.resolution == pytest.approx(resolution, rel=1e-6)
    # The centre is stable in the zone's bands, and its secular frequencies
    # are beta folded into [0, 1] times f / 2.
    z = st.zone(number, wave(w))
    assert math.floor(p.beta_x) == z.band_x and math.floor(p.beta_y) == z.band_y
    for b, f in ((p.beta_x, p.secular_frequency_x_khz), (p.beta_y, p.secular_frequency_y_khz)):
        folded = b % 2.0 if b % 2.0 <= 1.0 else 2.0 - b % 2.0
        assert f == pytest.approx(folded * 1000.0 / 2.0, rel=1e-12)


def test_the_zone_one_sine_point_is_the_exact_models():
    import rodvolt_tools

    ours = st.voltages(4.0, 100.0, 1000.0, 1.0)
    exact = rodvolt_tools.voltages(4.0, 100.0, 1000.0, 1.0, model="exact")
    assert ours.rf_voltage_v == pytest.approx(exact.rf_voltage_v, rel=1e-12)
    assert ours.dc_voltage_v == pytest.approx(exact.dc_voltage_v, rel=1e-10)


def test_a_digital_drives_frequency_puts_the_mass_at_the_centre():
    w = st.Rectangular(0.5, 0.0, 0.5)
    p = st.frequency(4.0, 100.0, 500.0, 1000.0, waveform=w)
    back = st.mass_resolution(4.0, 1000.0, p.dc_voltage_v, p.rf_frequency_mhz, waveform=w)
    assert back.m_over_q_amu_per_z == pytest.approx(100.0, rel=1e-12)
    assert back.resolution == pytest.approx(500.0, rel=1e-6)


@pytest.mark.parametrize("call, error, words", [
    (lambda: st.Rectangular(0.5, 0.6, 0.0), ValueError, "t1 + t2 + t3 must be 1, not 1.1"),
    (lambda: st.Rectangular(0.5, -0.1, 0.6), ValueError, "t2 must be finite and not negative"),
    (lambda: st.Rectangular(float("nan"), 0.5, 0.5), ValueError, "t1 must be finite"),
    (lambda: st.Rectangular(float("inf"), 0.0, 0.0), ValueError, "t1 must be finite"),
    (lambda: st.Rectangular("0.5", 0.0, 0.5), TypeError, "t1 must be a number"),
    (lambda: st.zone(2, st.Rectangular(0.5, 0.0, 0.5)), ValueError, "zone 2 is not offered"),
    (lambda: st.zone(4), ValueError, "zone 4 is not offered for the sine"),
    (lambda: st.zone(0), ValueError, "zone 0 is not offered"),
    (lambda: st.zone(1.0), TypeError, "number must be an integer"),
    (lambda: st.parse_waveform("square"), ValueError, "waveform must be 'sine' or"),
    (lambda: st.parse_waveform("rectangular:0.5,0.5"), ValueError, "waveform must be"),
    (lambda: st.parse_waveform("rectangular:a,b,c"), ValueError, "must be numbers"),
    (lambda: st.beta(0.1, 0.5, "sine"), TypeError, "waveform must be Sine()"),
    (lambda: st.beta(None, 0.5), TypeError, "a is NoneType"),
    (lambda: st.beta(0.1, np.array([0.5 + 1j])), TypeError, "q is complex"),
    (lambda: st.beta(np.array(["2020-01-01"], dtype="datetime64[D]"), 0.5), TypeError,
     "a is a date"),
    (lambda: st.beta(True, 0.5), TypeError, "a is bool"),
    (lambda: st.beta([0.1, None], 0.5), TypeError, "a is not all numbers"),
    (lambda: st.beta(0.1, "0.5"), TypeError, "q is text"),
    (lambda: st.voltages(4.0, 100.0, 50.0, 1.0, zone=2), RuntimeError,
     "R = 50.0 is outside the range of zone 2 of the sine, above 114.2"),
    (lambda: st.voltages(4.0, 100.0, 1e9, 1.0, zone=3), RuntimeError, "and up to 100000000.0"),
    (lambda: st.voltages(4.0, -1.0, 100.0, 1.0, zone=2), ValueError,
     "target_m_over_q_amu_per_z must be finite and positive"),
    (lambda: st.mass_resolution(4.0, 1000.0, 300.0, 1.0, zone=2), RuntimeError,
     "outside zone 2 of the sine, whose lines have DC/RF between"),
    (lambda: st.mass_resolution(4.0, 1000.0, float("nan"), 1.0, zone=2), ValueError,
     "dc_voltage_v must be finite"),
    (lambda: st.frequency(4.0, 100.0, 500.0, 0.0, waveform=st.Rectangular(0.5, 0, 0.5)),
     ValueError, "rf_voltage_v must be finite and positive"),
])
def test_bad_requests_are_refused_in_one_line(call, error, words):
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)
    assert "\n" not in str(caught.value)


# The commands read a waveform in Python and a peak's request reads it in
# C++: both must take the same strings and refuse the same ones. The two
# readers once differed on hexadecimal fractions and Python's digit
# separators.
@pytest.mark.parametrize("text, fractions", [
    ("sine", None),
    ("rectangular:0.5,0,0.5", (0.5, 0.0, 0.5)),
    ("rectangular: 0.25 ,0.5, 0.25 ", (0.25, 0.5, 0.25)),
    ("rectangular:0x1p-1,0,0x1p-1", (0.5, 0.0, 0.5)),
    ("rectangular:5e-1,0e0,.5", (0.5, 0.0, 0.5)),
    ("rectangular:1_0,0,0", "must be numbers"),
    ("rectangular:0.5,,0.5", "waveform must be 'sine' or"),
    ("rectangular:0.5,0,0.5,0", "waveform must be 'sine' or"),
    ("Sine", "waveform must be 'sine' or"),
    ("rectangular:infinity,0,0", "t1 must be finite"),
])
def test_the_waveform_reads_alike_everywhere(text, fractions):
    arguments = {"r0_mm": 4.0, "rf_frequency_mhz": 1.0, "rod_length_mm": 100.0,
                 "ion_energy_ev": 5.0, "rf_voltage_v": 1000.0, "dc_voltage_v": 100.0,
                 "ions": 1, "points": 3, "waveform": text}
    if isinstance(fractions, str):
        with pytest.raises(ValueError, match=fractions):
            st.parse_waveform(text)
        with pytest.raises(ValueError, match=fractions):
            tr.peak(**arguments)
        return
    expected = st.Sine() if fractions is None else st.Rectangular(*fractions)
    assert st.parse_waveform(text) == expected
    recorded = tr.peak(**arguments).provenance.get("waveform", "sine")
    assert st.parse_waveform(recorded) == expected
