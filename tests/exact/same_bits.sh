#!/usr/bin/env bash
# The exact model uses only +, -, *, / in a fixed order, so every compiler
# and optimisation level must print the same bits. Builds print_bits.cpp with
# each compiler found, at several levels (and with FMA instructions allowed
# where the CPU has them, which -ffp-contract=off must keep unused), and
# compares the outputs byte for byte.
#
#   tests/exact/same_bits.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root=$1
work=$2
mkdir -p "$work"
sources=("$root/tests/exact/print_bits.cpp" "$root/exact/mathieu.cpp" "$root/exact/exact_model.cpp"
         "$root/core/stability_model.cpp" "$root/core/operating_point.cpp")
flags=(-std=c++20 -ffp-contract=off -fno-fast-math -I"$root/core" -I"$root/exact")

builds=()
for cxx in g++ clang++-14 clang++; do
    command -v "$cxx" >/dev/null || continue
    for level in -O0 -O1 -O2 -O3; do
        builds+=("$cxx $level")
    done
    grep -qw fma /proc/cpuinfo && builds+=("$cxx -O3 -mfma -mavx2")
done
compilers=$(printf '%s\n' "${builds[@]}" | cut -d' ' -f1 | sort -u | wc -l)
if [ "$compilers" -lt 2 ]; then
    echo "same_bits: need two compilers (g++ and clang++), found: ${builds[*]:-none}" >&2
    exit 1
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
