#!/usr/bin/env bash
# One entry point for setting up and checking rodvolt on a fresh machine.
#
#   scripts/dev.sh example       set up, build, install and print a worked example
#                                and the designed peak of examples/filter.toml
#   scripts/dev.sh test          everything below, in this order
#   scripts/dev.sh check         core tests and module tests on the normal build
#   scripts/dev.sh sanitize      the same under AddressSanitizer and UBSan
#   scripts/dev.sh fuzz [SECS]   the core's libFuzzer harness, 60 s by default
#   scripts/dev.sh sdist         build the sdist and a wheel from it alone, check
#                                both with twine, and test that wheel
#
# Set-up is idempotent: a CPython 3.13 virtual environment in .venv, the
# Debian packages that the C++ tests, the benchmark and the fuzzer need, and
# the package installed from this checkout.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$root"

# Configure, build and run the C++ tests of a workflow preset
# (CMakePresets.json), in build/PRESET.
run_core_tests() {
    (cd "$root" && PATH="$venv/bin:$PATH" cmake --workflow --preset "$1")
}

check() {
    # Chromium and its driver: the browser test of rodvolt serve's page.
    ensure_debian_packages libgtest-dev libbenchmark-dev clang-14 chromium chromium-driver
    log "C++: build (with the benchmark) and test"
    run_core_tests tests
    log "module: test the installed module"
    (cd "$root" && "$venv/bin/python" -m pytest)
}

# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer: the
# core's tests, and the module in a virtual environment of its own, whose
# tests run with the ASan runtime preloaded into the interpreter (it must be
# loaded before anything else), and libstdc++ with it, so that ASan's
# interceptor of C++ throws finds the real one. Leak detection is off there: the interpreter
# itself does not free everything at exit; the module's own leak test counts
# allocations instead. A request far beyond memory returns NULL, as the
# real allocator's does, so that Python raises MemoryError where it would
# (a Dask peer's garbage read as a frame of exabytes), instead of ASan
# aborting on the size.
sanitize() {
    ensure_debian_packages libgtest-dev
    log "C++ under ASan and UBSan"
    run_core_tests sanitize

    local svenv="$root/build/sanitize-venv"
    if [ ! -x "$svenv/bin/python" ]; then
        "$venv/bin/python" -m venv "$svenv"
    fi
    log "module under ASan and UBSan"
    "$svenv/bin/python" -m pip install --quiet --upgrade pip
    "$svenv/bin/python" -m pip install --quiet "$root[test]" \
        -C cmake.build-type=RelWithDebInfo -C cmake.define.RODVOLT_SANITIZE=ON \
        -C build-dir="$root/build/sanitize-module"
    local preload
    preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
    (cd "$root" && LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$svenv/bin/python" -m pytest -m "not typing")
}

# What is published must work on its own: python -m build makes the sdist
# and then a wheel from the sdist alone, so a file missing from the sdist
# breaks that build, or the tests, which run from the unpacked sdist against
# the wheel installed in a fresh environment.
sdist() {
    log "sdist: build it and a wheel from it, check both, test the wheel"
    local dist="$root/build/dist" unpacked="$root/build/dist-src" dvenv="$root/build/dist-venv"
    rm -rf "$dist" "$unpacked"
    "$venv/bin/python" -m pip install --quiet build twine
    "$venv/bin/python" -m build --outdir "$dist" "$root" >/dev/null
    "$venv/bin/python" -m twine check --strict "$dist"/*
    local wheel
    wheel=$(ls "$dist"/*.whl)
    # The wheel alone, without the test extras, must bring what it needs to run.
    local bare="$root/build/dist-bare-venv"
    rm -rf "$bare"
    "$venv/bin/python" -m venv "$bare"
    "$bare/bin/python" -m pip install --quiet "$wheel"
    (cd "$root/build" && "$bare/bin/python" "$root/examples/worked_example.py" >/dev/null &&
        "$bare/bin/rodvolt" peak --r0-mm 4 --freq-mhz 1 --rod-length-mm 200 --ion-energy-ev 5 \
            --mz 100 --resolution 100 --points 5 --ions 50 --json >/dev/null)
    [ -x "$dvenv/bin/python" ] || "$venv/bin/python" -m venv "$dvenv"
    "$dvenv/bin/python" -m pip install --quiet --upgrade pip
    "$dvenv/bin/python" -m pip install --quiet --force-reinstall "$wheel[test]"
    mkdir -p "$unpacked"
    tar -xzf "$dist"/*.tar.gz -C "$unpacked" --strip-components=1
    (cd "$unpacked" && "$dvenv/bin/python" -m pytest -q -p no:cacheprovider -m "not typing")
}

# The fuzzer runs over a scratch copy of the committed seed corpus; what it
# adds stays in build/. A failing input is written to build/fuzz/.
fuzz() {
    local seconds=${1:-60}
    ensure_debian_packages clang-14 libclang-rt-14-dev
    local build="$root/build/fuzz"
    log "fuzzing the core for ${seconds}s"
    (cd "$root" && PATH="$venv/bin:$PATH" cmake --preset fuzz >/dev/null &&
        PATH="$venv/bin:$PATH" cmake --build --preset fuzz)
    mkdir -p "$build/corpus"
    cp -n "$root"/fuzz/corpus/* "$build/corpus/"
    if ! (cd "$build" && ./fuzz/rodvolt_core_fuzzer -max_total_time="$seconds" \
        -print_final_stats=1 corpus >fuzz.log 2>&1); then
        tail -n 40 "$build/fuzz.log" >&2
        die "the fuzzer found a failing input (saved in $build as crash-*)"
    fi
    grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec))' "$build/fuzz.log"
}

case "${1:-}" in
example)
    ensure_compiler
    setup_venv
    install_package ""
    "$venv/bin/python" "$root/examples/worked_example.py"
    echo
    # What the tool is for: a real filter's peak, designed on simulated peaks.
    "$venv/bin/python" "$root/examples/first_peak.py"
    ;;
test | check | sanitize | fuzz | sdist)
    ensure_compiler
    setup_venv
    "$venv/bin/python" -m pip install --quiet cmake ninja
    install_package "[test]"
    case "$1" in
    test) check; sdist; sanitize; fuzz 60 ;;
    *) "$@" ;;
    esac
    ;;
*)
    echo "usage: scripts/dev.sh example|test|check|sanitize|fuzz [seconds]|sdist" >&2
    exit 2
    ;;
esac
