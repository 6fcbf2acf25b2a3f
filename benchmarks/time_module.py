"""Time the rodvolt module's functions and the exact drop-ins per call, and set
them beside the core.

    python benchmarks/time_module.py [--core-json FILE]

With the JSON output of rodvolt_core_bench (--benchmark_out=FILE), also
prints the speed-up of each fast core routine over its reference and the
module's cost per call beyond the core's solve. Timings drift on a shared
machine; the ratios, taken within one run, are the figures to compare.
"""

import argparse
import json
import os
import time
import timeit

import numpy as np

import rodvolt
import rodvolt_tools
from rodvolt_tools import exact

# The same typical calls the core benchmark makes of the solvers.
CALLS = {
    "calculate_mass_resolution": (
        rodvolt.calculate_mass_resolution, (4.0, 200.0, 30.0, 1.0), "solve_mass_resolution/fast"),
    "calculate_voltages": (
        rodvolt.calculate_voltages, (4.0, 100.0, 1000.0, 1.0), "solve_voltages/fast"),
    "exact.calculate_mass_resolution": (
        exact.calculate_mass_resolution, (4.0, 200.0, 30.0, 1.0), "exact/solve_mass_resolution"),
    "exact.calculate_voltages": (
        exact.calculate_voltages, (4.0, 100.0, 1000.0, 1.0), "exact/solve_voltages"),
    "exact.mathieu_a0": (exact.mathieu_a0, (0.706,), "exact/mathieu_a0/1"),
}


def per_call_ns(func, args, repeat=7, budget_s=0.2):
    timer = timeit.Timer(lambda: func(*args))
    number, _ = timer.autorange()
    number = max(1, int(number * budget_s / 0.2))
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def core_times(path):
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    # The fastest repetition where there are several, as for the module.
    times = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "min":
            continue
        if b.get("run_type") == "iteration" and name in times:
            continue
        times[name] = b["real_time"] * scale[b["time_unit"]]
    return times


def array_throughput(points):
    """Seconds for `points` calls as one array call and as a Python loop over
    the module, in each direction (the same inputs, the same results)."""
    rng = np.random.default_rng(1)
    mz = 10 ** rng.uniform(0, 3, points)
    resolution = 10 ** rng.uniform(0, 4, points)
    rows = []
    start = time.perf_counter()
    rf, dc = rodvolt_tools.voltages_array(4.0, mz, resolution, 1.0)
    array_s = time.perf_counter() - start
    start = time.perf_counter()
    for m, r in zip(mz.tolist(), resolution.tolist()):
        rodvolt.calculate_voltages(4.0, m, r, 1.0)
    loop_s = time.perf_counter() - start
    rows.append(("calculate_voltages", array_s, loop_s))
    start = time.perf_counter()
    rodvolt_tools.mass_resolution_array(4.0, rf, dc, 1.0)
    array_s = time.perf_counter() - start
    start = time.perf_counter()
    for v_rf, v_dc in zip(rf.tolist(), dc.tolist()):
        rodvolt.calculate_mass_resolution(4.0, v_rf, v_dc, 1.0)
    loop_s = time.perf_counter() - start
    rows.append(("calculate_mass_resolution", array_s, loop_s))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core-json", help="JSON output of rodvolt_core_bench")
    parser.add_argument("--array-points", type=int, default=10**6,
                        help="points of the array-against-loop comparison (0: skip it)")
    args = parser.parse_args()

    module = {name: per_call_ns(func, call_args) for name, (func, call_args, _) in CALLS.items()}
    core = core_times(args.core_json) if args.core_json else {}

    print(f"{'Python function':32} {'ns/call':>9} {'core solve ns':>14} {'beyond the core ns':>19}")
    for name, (_, _, core_name) in CALLS.items():
        solve = core.get(core_name)
        line = f"{name:32} {module[name]:9.0f}"
        if solve:
            line += f" {solve:14.0f} {module[name] - solve:19.0f}"
        print(line)
    ratio = module["calculate_voltages"] / module["exact.calculate_voltages"]
    print(f"\nexact.calculate_voltages is {ratio:.1f}x as fast as rodvolt.calculate_voltages")

    profile_all = core.get("transmission/profile/0")
    profile_one = core.get("transmission/profile/1")
    stepwise = core.get("transmission/stepwise_point/iterations:1")
    if profile_all and profile_one and stepwise:
        print("\nA peak of 200 m/z points x 1000 ions at about 100 RF cycles (core benchmark):")
        print(f"  transfer matrices, every core: {profile_all / 1e6:8.1f} ms")
        print(f"  transfer matrices, one thread: {profile_one / 1e6:8.1f} ms")
        print(f"  step by step, per point:       {stepwise / 1e6:8.1f} ms "
              f"(x200: {stepwise * 200 / 1e9:.0f} s)")
        print(f"  speed-up per point on one thread {stepwise * 200 / profile_one:,.0f}x; "
              f"the whole peak on every core against step by step on one "
              f"{stepwise * 200 / profile_all:,.0f}x")

    if args.array_points:
        print(f"\n{args.array_points} points on {os.cpu_count()} cores: one array call against a "
              f"Python loop over the module")
        print(f"{'function':28} {'array s':>9} {'loop s':>9} {'speed-up':>9}")
        for name, array_s, loop_s in array_throughput(args.array_points):
            print(f"{name:28} {array_s:9.2f} {loop_s:9.2f} {loop_s / array_s:8.2f}x")

    if core:
        print()
        print(f"{'core routine (fast/argument)':40} {'fast ns':>8} {'reference ns':>14} {'speed-up':>9}")
        for name, fast in core.items():
            if "/fast" not in name:
                continue
            ref = core.get(name.replace("/fast", "/reference"))
            if ref:
                print(f"{name:40} {fast:8.0f} {ref:14.0f} {ref / fast:9.1f}x")


if __name__ == "__main__":
    main()
