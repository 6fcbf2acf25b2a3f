#!/usr/bin/env bash
# The exact model uses only +, -, *, / in a fixed order, so every compiler
# and optimisation level must print the same bits. Builds print_bits.cpp with
# each compiler found, at several levels (and with FMA instructions allowed
# where the CPU has them, which -ffp-contract=off must keep unused), and
# compares the outputs byte for byte.
#
#   tests/exact/same_bits.sh SOURCE_ROOT WORK_DIR
#
# Exits 77, which CTest counts as skipped, where only one compiler exists.
set -euo pipefail
root=$1
work=$2
mkdir -p "$work"
sources=("$root/tests/exact/print_bits.cpp" "$root/exact/mathieu.cpp" "$root/exact/exact_model.cpp"
         "$root/core/stability_model.cpp" "$root/core/operating_point.cpp")
flags=(-std=c++20 -ffp-contract=off -fno-fast-math -I"$root/base" -I"$root/core" -I"$root/exact")

# g++ and whichever clang++ is installed: the plain name, or the newest
# versioned one.
clang=$(command -v clang++ || compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n | tail -n 1 || true)
builds=()
for cxx in g++ $clang; do
    command -v "$cxx" >/dev/null || continue
    for level in -O0 -O1 -O2 -O3; do
        builds+=("$cxx $level")
    done
    grep -qw fma /proc/cpuinfo && builds+=("$cxx -O3 -mfma -mavx2")
done
compilers=$(printf '%s\n' "${builds[@]}" | cut -d' ' -f1 | sort -u | wc -l)
if [ "$compilers" -lt 2 ]; then
    # Exit 77: CTest reports the test as skipped (SKIP_RETURN_CODE).
    echo "same_bits: skipped: needs two compilers (g++ and a clang++), found: ${builds[*]:-none}" >&2
    exit 77
fi

reference=""
for build in "${builds[@]}"; do
    read -r cxx opts <<<"$build"
    name=$(echo "$build" | tr ' +' '__')
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" $opts "${sources[@]}" -o "$work/$name"
    "$work/$name" >"$work/$name.txt"
    if [ -z "$reference" ]; then
        reference=$name
    elif ! cmp -s "$work/$reference.txt" "$work/$name.txt"; then
        echo "same_bits: '$build' differs from '${reference//_/ }':" >&2
        diff "$work/$reference.txt" "$work/$name.txt" | head -5 >&2
        exit 1
    fi
done
echo "same_bits: ${#builds[@]} builds with $compilers compilers print identical results ($(wc -l <"$work/$reference.txt") lines)"
