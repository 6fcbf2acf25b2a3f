"""Under load: threads, long runs and sub-interpreters."""

import gc
import math
import sys
import threading

import pytest

import rodvolt

MASS = rodvolt.calculate_mass_resolution
VOLTS = rodvolt.calculate_voltages

# One call for every way a call can end.
EVERY_OUTCOME = [
    (MASS, (4.0, 200.0, 30.0, 1.0)),
    (MASS, (4.0, 1000.0, 1e-7, 1.0)),
    (MASS, (0.0, 200.0, 30.0, 1.0)),
    (MASS, (4.0, math.nan, 30.0, 1.0)),
    (MASS, (4.0, 200.0, -1.0, 1.0)),
    (MASS, (4.0, 200.0, 30.0, math.inf)),
    (MASS, (4.0, 100.0, 20.0, 1.0)),
    (MASS, (4.0, 100.0, "20", 1.0)),
    (VOLTS, (4.0, 100.0, 1000.0, 1.0)),
    (VOLTS, (4.0, 100.0, 1e12, 1.0)),
    (VOLTS, (-0.0, 100.0, 1000.0, 1.0)),
    (VOLTS, (4.0, 0.0, 1000.0, 1.0)),
    (VOLTS, (4.0, 100.0, -math.inf, 1.0)),
    (VOLTS, (4.0, 100.0, 1000.0, -2.0)),
    (VOLTS, (4.0, 100.0, 0.5, 1.0)),
    (VOLTS, (4.0, 100.0, None, 1.0)),
]


def outcome(func, args):
    """The result with its floats as exact hex text, or the error."""
    try:
        return {key: value.hex() for key, value in func(*args).items()}
    except (TypeError, ValueError, RuntimeError) as error:
        return type(error), str(error)


def test_the_table_covers_every_outcome():
    outcomes = [outcome(f, a) for f, a in EVERY_OUTCOME]
    kinds = {dict if isinstance(o, dict) else o[0] for o in outcomes}
    assert kinds == {dict, TypeError, ValueError, RuntimeError}


def test_threads_get_the_serial_results_bit_for_bit():
    table = [(f, a) for f, a in EVERY_OUTCOME]
    table += [(VOLTS, (4.0, mz, r, 1.0)) for mz in (28.0, 100.0, 500.0) for r in (1.0, 300.0, 5e4)]
    table += [(MASS, (4.0, rf, rf * k, 1.0)) for rf in (50.0, 900.0) for k in (1e-6, 0.1, 0.16)]
    serial = [outcome(f, a) for f, a in table]

    results = {}
    barrier = threading.Barrier(8)

    def worker(index):
        barrier.wait()
        order = list(range(len(table)))[index:] + list(range(len(table)))[:index]
        mine = {}
        for _ in range(20):
            for i in order:
                got = outcome(*table[i])
                if mine.setdefault(i, got) != got:
                    mine[i] = ("changed", got)
        results[index] = mine

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)

    assert len(results) == 8
    for mine in results.values():
        assert [mine[i] for i in range(len(table))] == serial


def test_a_hundred_thousand_calls_allocate_nothing_that_stays():
    def run(rounds):
        for _ in range(rounds):
            for func, args in EVERY_OUTCOME:
                try:
                    func(*args)
                except (TypeError, ValueError, RuntimeError):
                    pass

    rounds = 100_000 // len(EVERY_OUTCOME) + 1
    run(200)  # warm caches: interned strings, pybind11's internals
    gc.collect()
    before = sys.getallocatedblocks()
    run(rounds)
    gc.collect()
    after = sys.getallocatedblocks()
    # A reference leaked per call would leave ~100,000 blocks behind.
    assert after - before < 100, f"{after - before} blocks left after {rounds * len(EVERY_OUTCOME)} calls"


def test_sub_interpreters_are_refused_and_the_main_one_keeps_working():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("isolated")  # own GIL, own allocator
    try:
        error = interpreters.run_string(interp, "import rodvolt")
    finally:
        interpreters.destroy(interp)
    assert error is not None
    assert error.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in error.msg
    assert VOLTS(4.0, 100.0, 1000.0, 1.0) == {
        "rf_voltage_v": 231.1026518421835,
        "dc_voltage_v": 38.76763734822119,
    }
