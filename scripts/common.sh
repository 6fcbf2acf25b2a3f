# Shared by the scripts in this folder: where things are, and the set-up
# steps that make a fresh machine ready. Sourced, not run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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

# A C++20 compiler and Eigen's headers build the extension modules. On
# Debian or Ubuntu what is missing is installed like the test command's
# packages; elsewhere the set-up stops and says what to install.
ensure_compiler() {
    local have_eigen=no
    [ -f /usr/include/eigen3/Eigen/Dense ] && have_eigen=yes
    command -v c++ >/dev/null 2>&1 && [ "$have_eigen" = yes ] && return
    if command -v apt-get >/dev/null 2>&1; then
        ensure_debian_packages g++ libeigen3-dev
    elif ! command -v c++ >/dev/null 2>&1; then
        die "no C++ compiler: install a C++20 compiler (g++ 10 or newer, or clang++ 12 or newer)"
    else
        die "no Eigen 3 headers: install Eigen 3.3 or newer (libeigen3-dev, eigen3-devel, eigen)"
    fi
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
