"""Long native work stops on Ctrl-C within about half a second, and a
thread that cannot start is an error, not an abort of the interpreter."""

import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
import sysconfig

import pytest

from children import sigint_default

SCRIPT = Path(sysconfig.get_path("scripts")) / "rodvolt"

# Each prints "running" just before its native call, which would run for
# minutes without the signal. No progress callback: the signal must reach
# the native loop by itself, not through Python code that a callback runs.
LONG_PEAK = """
from rodvolt_tools import transmission
print("running", flush=True)
# 1,000,000 MHz: a frequency typed in Hz, 10^9 RF cycles an ion.
transmission.peak(4.0, 1e6, 200.0, 5.0, m_over_q_amu_per_z=100.0, resolution=10.0,
                  ions=1000, points=201, max_ion_cycles=float("inf"))
"""

# Round rods with the entrance fringe: the integrated path, 10^9 cycles.
LONG_REAL_PEAK = """
from rodvolt_tools import field, transmission
rods = field.multipoles(1.13)
print("running", flush=True)
transmission.peak(4.0, 1e6, 200.0, 5.0, m_over_q_amu_per_z=100.0, resolution=10.0,
                  ions=1000, points=201, max_ion_cycles=float("inf"), multipoles=rods,
                  fringe=transmission.Fringe())
"""

LONG_ARRAY = """
import os
import numpy as np
import rodvolt_tools
# About 6 s of work whatever the cores, well past the signal (on 15 cores
# the 2-core amount was done before it); larger arrays only make the exit
# that the test also times slower (freeing them).
n = 8_000_000 * max(1, (os.cpu_count() or 2) // 2)
r0, mz, resolution = np.full(n, 4.0), np.full(n, 100.0), np.linspace(2.0, 1e4, n)
print("running", flush=True)
rodvolt_tools.voltages_array(r0, mz, resolution, 1.0, model="exact")
"""

LONG_BETA = """
import os
import numpy as np
from rodvolt_tools import stability
# Exponents of the sine in zone 2, about 2 us a point: seconds of work on
# any number of cores.
n = 4_000_000 * max(1, (os.cpu_count() or 2) // 2)
a, q = np.linspace(-0.02, 0.02, n), np.full(n, 7.55)
print("running", flush=True)
stability.beta(a, q)
"""


def seconds_to_stop(source: str) -> float:
    """From the signal to the KeyboardInterrupt in the child: it says
    "stopped" as it catches it. The exit that follows is not timed: freeing
    the gigabytes of arrays that keep many cores busy for seconds took over
    a second itself on a loaded machine of 15 cores."""
    wrapped = ("try:\n" + "".join(f"    {line}\n" for line in source.strip().splitlines())
               + "except KeyboardInterrupt:\n    print('stopped', flush=True)\n    raise\n")
    process = subprocess.Popen([sys.executable, "-c", wrapped], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    try:
        assert process.stdout.readline() == "running\n"
        time.sleep(1.0)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        ready, _, _ = select.select([process.stdout], [], [], 30.0)
        if not ready:
            pytest.fail("still running 30 s after SIGINT")
        line = process.stdout.readline()
        took = time.monotonic() - sent
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("still running 30 s after it stopped")
        assert line == "stopped\n", line
        assert process.returncode != 0 and "KeyboardInterrupt" in err
        return took
    finally:
        process.kill()  # never leave a run behind, whatever failed
        process.communicate()  # and close its pipes


@pytest.mark.parametrize("source", [LONG_PEAK, LONG_REAL_PEAK, LONG_ARRAY, LONG_BETA],
                         ids=["peak", "real-filter peak", "array", "exponents"])
def test_ctrl_c_stops_long_native_work_promptly(source):
    took = seconds_to_stop(source)
    # About half a second at most, with room for a loaded machine.
    assert took < 1.5, f"stopped {took:.2f} s after SIGINT"


def test_the_command_exits_130_promptly_on_ctrl_c():
    process = subprocess.Popen(
        [SCRIPT, "peak", "--r0-mm", "4", "--freq-mhz", "1000000", "--rod-length-mm", "200",
         "--ion-energy-ev", "5", "--mz", "100", "--resolution", "10", "--max-ion-cycles", "inf"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    try:
        time.sleep(1.5)  # past start-up and into the simulation
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
        assert process.returncode == 130 and "Traceback" not in err
        assert time.monotonic() - sent < 1.5
    finally:
        process.kill()
        process.communicate()  # and close its pipes


THREADS_FAIL = """
import resource
from rodvolt_tools import transmission
# Room for the interpreter as it is and a few thread stacks, not for 64.
with open("/proc/self/status") as status:
    vm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
limit = (vm_kb + 40_000) * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    transmission.peak(4.0, 1.0, 200.0, 5.0, m_over_q_amu_per_z=100.0, resolution=10.0,
                      ions=10, points=200, threads=64)
except RuntimeError as error:
    print(error)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs far more address space than the limit leaves")
def test_a_thread_that_cannot_start_raises_instead_of_aborting():
    done = subprocess.run([sys.executable, "-c", THREADS_FAIL], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "cannot start worker thread" in done.stdout


@pytest.mark.parametrize("fmt", ["table", "csv"])
def test_ctrl_c_keeps_the_rows_a_tune_table_has_designed(fmt):
    # Rows of about 0.1 s each on the ideal filter: some are done at 1.5 s,
    # the rest would take minutes.
    process = subprocess.Popen(
        [SCRIPT, "tune", "--r0-mm", "4", "--freq-mhz", "1.2", "--rod-length-mm", "100",
         "--ion-energy-ev", "5", "--ions", "2000", "--mz-start", "50", "--mz-stop", "5000",
         "--mz-step", "10", "--resolution-fwhm", "60", "--format", fmt],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    try:
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        assert process.returncode == 130 and "Traceback" not in err
        rows = [line for line in out.splitlines() if re.match(r"\s*\d+\.\d+[ ,]", line)]
        assert len(rows) >= 2, out
        assert ("DC = k RF - c" in out) if fmt == "table" else ("residual_dc_v" in out)
    finally:
        process.kill()
        process.communicate()
