"""What the README and the type stubs promise holds."""

import doctest
import io
import re
import runpy
import shlex
import subprocess
import sys
from contextlib import redirect_stdout
from pathlib import Path

import pytest
from mypy import api as mypy

from rodvolt_tools.cli import main

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def test_readme_python_examples():
    result = doctest.testfile(str(ROOT / "README.md"), module_relative=False, verbose=False)
    assert result.attempted >= 2 and result.failed == 0


def console_examples():
    """(command line, expected output) of every $ rodvolt ... in the README."""
    examples = []
    for block in re.findall(r"```console\n(.*?)```", README, re.S):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = chunk.partition("\n")
            examples.append((command, output))
    return examples


@pytest.mark.parametrize("command, output", console_examples())
def test_readme_command_examples(command, output):
    argv = shlex.split(command)
    assert argv[0] == "rodvolt"
    out = io.StringIO()
    assert main(argv[1:], out) == 0
    assert out.getvalue() == output


def accuracy_tables(*argv):
    out = io.StringIO()
    with redirect_stdout(out):
        namespace = runpy.run_path(str(ROOT / "docs" / "model_accuracy.py"))
        namespace["main"](list(argv))
    return out.getvalue()


def test_readme_model_accuracy_tables_come_from_the_exact_model_and_numpy_agrees():
    tables = accuracy_tables()
    assert tables.strip() in README
    assert accuracy_tables("--numpy") == tables


GOOD = """
import rodvolt

v = rodvolt.calculate_voltages(4.0, 100, 1000.0, True)
total: float = v["rf_voltage_v"] + v["dc_voltage_v"]
m = rodvolt.calculate_mass_resolution(4, total, 30.0, 1.0)
product: float = m["m_over_q_amu_per_z"] * m["resolution"]
version: str = rodvolt.__version__
"""

BAD = {
    "misspelt key": 'rodvolt.calculate_voltages(4.0, 100, 1000.0, 1.0)["rf_voltage"]',
    "string argument": 'rodvolt.calculate_voltages("4.0", 100, 1000.0, 1.0)',
    "missing argument": "rodvolt.calculate_mass_resolution(4.0, 100.0, 10.0)",
    "unknown keyword": "rodvolt.calculate_mass_resolution(4.0, 100.0, 10.0, rf_frequency_hz=1.0)",
    "wrong result key": 'rodvolt.calculate_mass_resolution(4.0, 100.0, 10.0, 1.0)["rf_voltage_v"]',
}


def strict_mypy(tmp_path, source):
    path = tmp_path / "use.py"
    path.write_text(source)
    out, err, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                                 str(path)])
    return status, out + err


def test_mypy_strict_accepts_correct_use(tmp_path):
    status, report = strict_mypy(tmp_path, GOOD)
    assert status == 0, report


@pytest.mark.parametrize("source", BAD.values(), ids=BAD.keys())
def test_mypy_strict_rejects_wrong_use(tmp_path, source):
    status, report = strict_mypy(tmp_path, "import rodvolt\n" + source + "\n")
    assert status == 1, report
    assert "use.py:2: error" in report


GOOD_TOOLS = """
import rodvolt_tools
from rodvolt_tools import exact

v = exact.calculate_voltages(4.0, 100, 1000.0, 1)
ratio: float = v["dc_voltage_v"] / v["rf_voltage_v"]
m = exact.calculate_mass_resolution(4.0, v["rf_voltage_v"], v["dc_voltage_v"], 1.0)
edge: float = exact.mathieu_a0(0.5) + exact.mathieu_b1(0.5) + exact.APEX_DC_RF_RATIO
point = rodvolt_tools.voltages(4.0, 100.0, 1000.0, 1.0, model="exact")
width: float = point.delta_m_over_q + m["resolution"]
"""

BAD_TOOLS = {
    "unknown model": 'rodvolt_tools.voltages(4.0, 100.0, 10.0, 1.0, model="mathieu")',
    "misspelt field": "rodvolt_tools.voltages(4.0, 100.0, 10.0, 1.0).q_centre",
    "model as positional": 'rodvolt_tools.voltages(4.0, 100.0, 10.0, 1.0, "exact")',
    "misspelt key": 'rodvolt_tools.exact.calculate_voltages(4.0, 100, 10.0, 1.0)["rf_voltage"]',
    "string argument": 'rodvolt_tools.exact.mathieu_a0("0.5")',
}


def test_mypy_strict_accepts_correct_use_of_the_tools(tmp_path):
    status, report = strict_mypy(tmp_path, GOOD_TOOLS)
    assert status == 0, report


@pytest.mark.parametrize("source", BAD_TOOLS.values(), ids=BAD_TOOLS.keys())
def test_mypy_strict_rejects_wrong_use_of_the_tools(tmp_path, source):
    status, report = strict_mypy(tmp_path, "import rodvolt_tools.exact\n" + source + "\n")
    assert status == 1, report
    assert "use.py:2: error" in report


def test_the_tools_package_itself_passes_mypy_strict(tmp_path):
    out, err, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                                 "-p", "rodvolt_tools"])
    assert status == 0, out + err


@pytest.mark.parametrize("package", ["rodvolt", "rodvolt_tools"])
def test_stubtest_finds_the_stubs_consistent_with_the_runtime(package):
    allowlist = Path(__file__).with_name("stubtest_allowlist.txt")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", package, "--allowlist",
                           str(allowlist), "--ignore-unused-allowlist"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
