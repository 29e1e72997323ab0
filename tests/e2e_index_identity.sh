#!/usr/bin/env bash
# The render tool writes the same PNG with and without the acceleration
# index: both scenes, depths 0 to 4, four views, at 160 x 160. Then, unless
# SOLVANE_SIMD already holds it to SSE2, the index's image from runs of
# eight pixels in AVX2 lanes against the reference traced pixel by pixel on
# the SSE2 path, at a width that leaves a short run at each row's end.
# Usage: e2e_index_identity.sh <folder of the built programs>
set -euo pipefail

bin="$1"
tool="$bin/solvane_render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

views=(
  "start_up|"
  "oblique|--eye 20,-20,14"
  "low|--eye -13,9,4 --target 0,0,3"
  "grazing|--eye 0.5,-22,2 --target 0,0,2"
)

failures=0
checked=0

# compare CASE SIZE REFERENCE_SIMD WHAT ARGS...: the index's image of ARGS
# against the reference's, traced with SOLVANE_SIMD=REFERENCE_SIMD when set.
compare() {
  local case_name=$1 size=$2 reference_simd=$3 what=$4
  shift 4
  "$tool" "$@" --size "$size" --out "$work/$case_name-index.png"
  env ${reference_simd:+SOLVANE_SIMD="$reference_simd"} \
    "$tool" "$@" --size "$size" --reference --out "$work/$case_name-reference.png"
  if ! cmp -s "$work/$case_name-index.png" "$work/$case_name-reference.png"; then
    echo "FAIL: $case_name: $what write different images" >&2
    failures=$((failures + 1))
  fi
  checked=$((checked + 1))
}

for scene in menger basic; do
  for view in "${views[@]}"; do
    name="${view%%|*}"
    args="${view#*|}"
    for depth in 0 1 2 3 4; do
      # shellcheck disable=SC2086 # the view's arguments are words
      compare "$scene-$name-$depth" 160x160 "" "the index and the reference" \
        --scene "$scene" --depth "$depth" $args
    done
  done
done

if [ "${SOLVANE_SIMD:-}" != sse2 ]; then
  for scene in menger basic; do
    for view in "${views[@]}"; do
      name="${view%%|*}"
      args="${view#*|}"
      for depth in 0 1; do
        # shellcheck disable=SC2086
        compare "$scene-$name-$depth-runs" 165x131 sse2 "the runs in AVX2 and the pixels on SSE2" \
          --scene "$scene" --depth "$depth" $args
      done
    done
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "e2e_index_identity: $failures of $checked cases differ" >&2
  exit 1
fi
echo "e2e_index_identity: $checked cases identical"
