#!/usr/bin/env bash
# Build the core benchmark and time the installed module beside it, in one run.
#
#   scripts/bench.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/bench"

setup_venv
"$venv/bin/python" -m pip install --quiet cmake ninja
ensure_debian_packages libbenchmark-dev

export PATH="$venv/bin:$PATH"
install_package ""
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench
"$build/benchmarks/rodvolt_core_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$build/core.json" \
    --benchmark_out_format=json
"$venv/bin/python" "$root/benchmarks/time_module.py" --core-json "$build/core.json"
