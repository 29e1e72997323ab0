#!/usr/bin/env bash
# End to end: each program opens its window, prints the core-profile version
# line once, ends with status 0 on Escape and writes nothing into its folder.
set -u
bin=$1
. "$(dirname "$0")/window_helpers.sh"
fail=0

check_program() {
  local program=$1
  local work out
  work=$(mktemp -d)
  out=$(mktemp)
  (cd "$work" && exec "$bin/$program" >"$out" 2>&1) &
  local pid=$!
  local window exit_status
  wait_for_window "$pid" "$out"
  if [ -z "$window" ]; then
    echo "FAIL $program: no window appeared"; cat "$out"; kill "$pid" 2>/dev/null; fail=1; return
  fi
  sleep 0.5
  local geometry
  geometry=$(xdotool getwindowgeometry "$window")
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key --window "$window" Escape
  wait_for_exit "$pid"
  local status=$exit_status

  local lines
  lines=$(grep -c '^GL VERSION = .*(Core Profile)' "$out")
  if [ "$status" != 0 ]; then echo "FAIL $program: exit status $status after Escape"; cat "$out"; fail=1; fi
  if [ "$lines" != 1 ]; then echo "FAIL $program: expected one core-profile version line"; cat "$out"; fail=1; fi
  if ! grep -q 'Geometry: 800x800' <<<"$geometry"; then echo "FAIL $program: geometry $geometry"; fail=1; fi
  if [ -n "$(ls -A "$work")" ]; then echo "FAIL $program: wrote into its folder:"; ls -A "$work"; fail=1; fi
  [ $fail = 0 ] && echo "ok $program: $(grep "GL VERSION" "$out")"
  rm -rf "$work" "$out"
}

check_program solvane
check_program solvane_basic
exit $fail
