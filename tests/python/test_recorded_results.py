"""Results recorded before a change of how peaks are requested and read
keep every bit: peaks by m/z and by voltages, ideal and real, with their
resolutions and jackknife errors, a design and two tolerance draws.

The two tolerance draws were recorded again when a design stopped taking a
resolution read to more than 3 % of its target: their study's nominal design
(R = 100 on 300 ions) read 4 %, and now doubles the ions, so their nominal
voltages moved. Every other entry is as first recorded."""

import json

import pytest

import record_results


@pytest.fixture(scope="module")
def now():
    return record_results.results()


RECORDED = json.loads(record_results.HERE.read_text())


@pytest.mark.parametrize("case", sorted(RECORDED))
def test_results_keep_their_bits(now, case):
    assert now[case] == RECORDED[case]
