"""What the draws say: distributions, the yield and its interval, and each
error source's share."""

from __future__ import annotations

import math
from collections.abc import Iterable
from dataclasses import asdict, dataclass

import numpy as np
import numpy.typing as npt

from rodvolt_tools.tolerance.model import SOURCES
from rodvolt_tools.tolerance.study import OUTPUTS, DrawResult, Study

def wilson_interval(successes: int, trials: int, z: float = 1.959963984540054
                    ) -> tuple[float, float]:
    """Wilson's score interval for a binomial proportion (95 % by default;
    z is the normal quantile 0.975)."""
    if trials == 0:
        return 0.0, 1.0
    p = successes / trials
    centre = (p + z * z / (2 * trials)) / (1 + z * z / trials)
    half = z / (1 + z * z / trials) * math.sqrt(p * (1 - p) / trials + z * z / (4 * trials**2))
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclass(frozen=True)
class Summary:
    """What the draws say: each output's distribution (mean, standard
    deviation, 5 %, 50 % and 95 % quantiles), the yield with its 95 %
    Wilson interval, and each source's sensitivity: the standard deviation
    of each output that the source explains (least squares on the draws'
    standardised errors, linear and, for a group, the sum of their squares:
    much of a rod error's effect does not depend on its sign)."""

    draws: int
    distributions: dict[str, dict[str, float]]
    yield_fraction: float | None
    yield_interval: tuple[float, float] | None
    sensitivity: dict[str, dict[str, float]] | None  # output -> source -> sd explained
    # Why the sensitivity is left out, when it is.
    sensitivity_note: str | None = None
    # Draws whose R was read too roughly to judge: outside the yield.
    unresolved: int = 0


def summarise(study: Study, results: Iterable[DrawResult]) -> Summary:
    rows = sorted(results, key=lambda r: r.draw)
    distributions = {}
    for name in OUTPUTS:
        values = np.array([v for r in rows if (v := getattr(r, name)) is not None], dtype=float)
        if len(values) == 0:
            continue
        q = np.quantile(values, [0.05, 0.5, 0.95])
        distributions[name] = {"mean": float(values.mean()),
                               "sd": float(values.std(ddof=1)) if len(values) > 1 else 0.0,
                               "q05": float(q[0]), "median": float(q[1]), "q95": float(q[2]),
                               "count": float(len(values))}
    # An unresolved draw (meets None) is neither a pass nor a failure.
    judged = [r.meets for r in rows if r.meets is not None]
    yield_fraction = yield_interval = None
    if judged:
        yield_fraction = sum(judged) / len(judged)
        yield_interval = wilson_interval(sum(judged), len(judged))
    sensitivity, note = _sensitivity(study, rows)
    unresolved = sum(r.resolved is False and r.meets is None for r in rows)
    return Summary(len(rows), distributions, yield_fraction, yield_interval, sensitivity, note,
                   unresolved)


def _sensitivity(study: Study, rows: list[DrawResult]
                 ) -> tuple[dict[str, dict[str, float]] | None, str | None]:
    """The sensitivity, or None and why it is left out."""
    sigmas = asdict(study.errors)
    active = {name: cols for name, (cols, sigma) in SOURCES.items() if sigmas[sigma] > 0.0}
    if not active:
        return None, "no error source has a standard deviation above 0"
    out: dict[str, dict[str, float]] = {}
    for name in OUTPUTS:
        used = [r for r in rows if getattr(r, name) is not None]
        columns: list[npt.NDArray[np.float64]] = [np.ones(len(used))]
        layout: list[tuple[str, int, int]] = []  # source, first column, linear count
        for source, cols in active.items():
            sigma = sigmas[SOURCES[source][1]]
            z = np.array([[r.errors[c] / sigma for c in cols] for r in used])
            layout.append((source, len(columns), len(cols)))
            columns.extend(z.T)
            if len(cols) > 1:
                columns.append((z**2).sum(axis=1) - len(cols))
        x = np.stack(columns, axis=1)
        if len(used) < x.shape[1] + 5:
            return None, (f"too few draws: the fit of {name} has {x.shape[1]} terms and needs "
                          f"at least {x.shape[1] + 5} draws with a value, not {len(used)}")
        y = np.array([getattr(r, name) for r in used], dtype=float)
        coef, *_ = np.linalg.lstsq(x, y, rcond=None)
        out[name] = {}
        for source, first, count in layout:
            variance = float((coef[first:first + count] ** 2).sum())
            if count > 1:
                variance += float(coef[first + count] ** 2) * 2.0 * count
            out[name][source] = math.sqrt(variance)
    return out, None
