#!/usr/bin/env bash
# Build the core benchmark and time the installed module beside it, in one run.
#
#   scripts/bench.sh        (after scripts/dev.sh has set up .venv)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
build="$root/build/bench"
[ -x "$venv/bin/python" ] || { echo "error: run scripts/dev.sh example first" >&2; exit 1; }

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed'; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq libbenchmark-dev >/dev/null
fi

export PATH="$venv/bin:$PATH"
"$venv/bin/python" -m pip install --quiet "$root"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRODVOLT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build"
"$build/benchmarks/rodvolt_core_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$build/core.json" \
    --benchmark_out_format=json
"$venv/bin/python" "$root/benchmarks/time_module.py" --core-json "$build/core.json"
