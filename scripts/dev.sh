#!/usr/bin/env bash
# One entry point for setting up and checking rodvolt on a fresh machine.
#
#   scripts/dev.sh example   set up, build, install and print a worked example
#   scripts/dev.sh test      set up, build, install and run every test
#
# Set-up is idempotent: a CPython 3.13 virtual environment in .venv, the
# Debian packages the C++ tests need, and the package installed from this
# checkout.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv="$root/.venv"

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

is_python313() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

# python3.13 on PATH on some machines; only under pyenv on others (where a
# pyenv shim may be on PATH and still refuse to run).
find_python313() {
    local candidate
    if command -v python3.13 >/dev/null 2>&1 && is_python313 python3.13; then
        command -v python3.13
        return
    fi
    local pyenv_root
    pyenv_root=$( (pyenv root 2>/dev/null) || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in "$pyenv_root"/versions/3.13.*/bin/python3.13; do
        if [ -x "$candidate" ] && is_python313 "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    die "CPython 3.13 not found: put python3.13 on PATH or install it with pyenv"
}

# Debian packages, installed only when missing.
ensure_debian_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

setup_venv() {
    if [ ! -x "$venv/bin/python" ] || ! is_python313 "$venv/bin/python"; then
        local python
        python=$(find_python313)
        log "creating $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --upgrade pip
}

install_package() {
    log "building and installing rodvolt"
    "$venv/bin/python" -m pip install --quiet "$root$1"
}

run_core_tests() {
    ensure_debian_packages libgtest-dev libbenchmark-dev
    local build="$root/build/core-tests"
    log "building the core, its tests and its benchmark; running the tests"
    PATH="$venv/bin:$PATH" cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DRODVOLT_BUILD_TESTS=ON -DRODVOLT_BUILD_BENCHMARKS=ON \
        -DRODVOLT_WERROR=ON >/dev/null
    PATH="$venv/bin:$PATH" cmake --build "$build"
    PATH="$venv/bin:$PATH" ctest --test-dir "$build" --output-on-failure
}

run_python_tests() {
    log "running the module tests"
    (cd "$root" && "$venv/bin/python" -m pytest)
}

case "${1:-}" in
example)
    setup_venv
    install_package ""
    "$venv/bin/python" "$root/examples/worked_example.py"
    ;;
test)
    setup_venv
    "$venv/bin/python" -m pip install --quiet cmake ninja
    install_package "[test]"
    run_core_tests
    run_python_tests
    ;;
*)
    echo "usage: scripts/dev.sh example|test" >&2
    exit 2
    ;;
esac
