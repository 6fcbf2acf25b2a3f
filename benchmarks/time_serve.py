"""Time what rodvolt serve's page does on an input change.

    python benchmarks/time_serve.py [--repeats N]

- an m/z change on the operating point view: the page's whole update on
  the server (the point, its command line, the diagram's outline, scan line,
  window and point put into the plot's data sources), goal 100 ms; the
  browser's redraw of those sources comes on top and is not timed here;
- the same change in zones 2 and 3 of the sine and zone 1 of a
  rectangular wave, whose diagram is the zone drawn in (q, a);
- a 41-point, 2,000-ion peak of the ideal filter as the peak view runs it,
  with its ideal-filter twin skipped (it is the same peak), goal 1 s.

Each is repeated; the median and the spread (lowest and highest) are given,
all from one run. Timings drift on a shared machine: compare within a run.
"""

import argparse
import statistics
import time

from rodvolt_tools.serve import model as m
from rodvolt_tools.serve.app import Page


def summary(name: str, times: list[float], goal: float) -> None:
    median = statistics.median(times)
    print(f"{name}: median {1e3 * median:.1f} ms (from {1e3 * min(times):.1f} to "
          f"{1e3 * max(times):.1f} ms over {len(times)}); goal {1e3 * goal:.0f} ms: "
          f"{'met' if max(times) <= goal else 'median ' + ('met' if median <= goal else 'missed')}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()

    page = Page(m.PointInputs(), m.PeakInputs())
    times = []
    for k in range(args.repeats):
        start = time.perf_counter()
        page.mz.value = repr(400.0 + 10.0 * k)  # the watcher runs the whole update
        times.append(time.perf_counter() - start)
    assert page.point_view is not None and page.point_view.point is not None
    summary("m/z change to redrawn diagram data", times, 0.1)

    for model in ("series", "exact"):
        page.model.value = model
        times = []
        for k in range(args.repeats):
            start = time.perf_counter()
            page.mz.value = repr(900.0 + 10.0 * k)
            times.append(time.perf_counter() - start)
        summary(f"  the same, {model} model", times, 0.1)

    # In another zone the diagram is the zone's outline in (q, a), each of
    # its four boundaries searched at 200 points: the same goal.
    page.model.value = "series"
    for zone, waveform in ((2, "sine"), (3, "sine"), (1, "rectangular:0.4,0.2,0.4")):
        page.zone.value, page.waveform.value = zone, waveform
        times = []
        for k in range(args.repeats):
            start = time.perf_counter()
            page.mz.value = repr(400.0 + 10.0 * k)
            times.append(time.perf_counter() - start)
        assert page.point_view is not None and page.point_view.point is not None
        summary(f"  the same, zone {zone} of the {waveform}", times, 0.1)
    page.zone.value, page.waveform.value = 1, "sine"

    inputs = m.PeakInputs(ions=2000, points=41)
    times = []
    for _ in range(max(3, args.repeats // 4)):
        start = time.perf_counter()
        m.run_peak(inputs)
        times.append(time.perf_counter() - start)
    summary("41-point 2,000-ion ideal peak", times, 1.0)


if __name__ == "__main__":
    main()
