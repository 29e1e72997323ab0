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
for scene in menger basic; do
  for view in "${views[@]}"; do
    name="${view%%|*}"
    args="${view#*|}"
    for depth in 0 1 2 3 4; do
      case_name="$scene-$name-$depth"
      # shellcheck disable=SC2086 # the view's arguments are words
      "$tool" --scene "$scene" --depth "$depth" --size 160x160 $args --out "$work/$case_name-index.png"
      # shellcheck disable=SC2086
      "$tool" --scene "$scene" --depth "$depth" --size 160x160 $args --reference --out "$work/$case_name-reference.png"
      if ! cmp -s "$work/$case_name-index.png" "$work/$case_name-reference.png"; then
        echo "FAIL: $case_name: the index and the reference write different images" >&2
        failures=$((failures + 1))
      fi
      checked=$((checked + 1))
    done
  done
done

if [ "${SOLVANE_SIMD:-}" != sse2 ]; then
  for scene in menger basic; do
    for view in "${views[@]}"; do
      name="${view%%|*}"
      args="${view#*|}"
      for depth in 0 1; do
        case_name="$scene-$name-$depth-runs"
        # shellcheck disable=SC2086
        "$tool" --scene "$scene" --depth "$depth" --size 165x131 $args --out "$work/$case_name-index.png"
        # shellcheck disable=SC2086
        SOLVANE_SIMD=sse2 "$tool" --scene "$scene" --depth "$depth" --size 165x131 $args --reference \
          --out "$work/$case_name-reference.png"
        if ! cmp -s "$work/$case_name-index.png" "$work/$case_name-reference.png"; then
          echo "FAIL: $case_name: the runs in AVX2 and the pixels on SSE2 write different images" >&2
          failures=$((failures + 1))
        fi
        checked=$((checked + 1))
      done
    done
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "e2e_index_identity: $failures of $checked cases differ" >&2
  exit 1
fi
echo "e2e_index_identity: $checked cases identical"
