"""The rodvolt module against the golden table that a separate Python
transcription of the model wrote (tests/golden), bit for bit; and the
committed table is exactly what that transcription writes today."""

import importlib.util
import sys
from pathlib import Path

import pytest

import rodvolt

GOLDEN = Path(__file__).resolve().parents[1] / "golden"
TABLE = GOLDEN / "series_model_table.txt"


def cases(kind):
    for number, text in enumerate(TABLE.read_text().splitlines(), start=1):
        name, *rest = text.split()
        if name != kind:
            continue
        arrow = rest.index("->")
        inputs = [float.fromhex(x) for x in rest[:arrow]]
        outputs = rest[arrow + 1:]
        yield number, inputs, outputs


@pytest.mark.parametrize("kind, func", [
    ("calculate_mass_resolution", rodvolt.calculate_mass_resolution),
    ("calculate_voltages", rodvolt.calculate_voltages),
])
def test_module_reproduces_every_case(kind, func):
    seen = 0
    for number, inputs, outputs in cases(kind):
        seen += 1
        if outputs == ["RuntimeError"]:
            with pytest.raises(RuntimeError):
                func(*inputs)
            continue
        got = [float.hex(v) for v in func(*inputs).values()]
        assert got == outputs, f"line {number}"
    assert seen > 0


def test_committed_table_is_what_the_transcription_writes(tmp_path):
    sys.path.insert(0, str(GOLDEN))
    try:
        spec = importlib.util.spec_from_file_location("make_table", GOLDEN / "make_table.py")
        make_table = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(make_table)
        fresh = tmp_path / "table.txt"
        make_table.main([str(fresh)])
    finally:
        sys.path.remove(str(GOLDEN))
        sys.modules.pop("series_model", None)
    assert fresh.read_text() == TABLE.read_text()
