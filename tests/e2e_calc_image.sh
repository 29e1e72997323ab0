#!/usr/bin/env bash
# End to end: in solvane, key 2 opens a window titled with the depth, the
# size and the time, holding an image of the viewer's size.
set -u
bin=$1
. "$(dirname "$0")/window_helpers.sh"
fail=0
work=$(mktemp -d)
out=$(mktemp)
(cd "$work" && exec "$bin/solvane" >"$out" 2>&1) &
pid=$!
wait_for_window "$pid" "$out"
if [ -z "$window" ]; then
  echo "FAIL: no viewer window"; cat "$out"; kill "$pid" 2>/dev/null; exit 1
fi
sleep 0.5
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" 2

result=""
for _ in $(seq 1 300); do
  result=$(xdotool search --all --pid "$pid" --onlyvisible --name 'Ray traced' 2>/dev/null | head -n 1)
  [ -n "$result" ] && break
  sleep 0.2
done
if [ -z "$result" ]; then
  echo "FAIL: key 2 opened no image window"; fail=1
else
  title=$(xdotool getwindowname "$result")
  if ! grep -Eq $'^Ray traced \u00b7 depth 2 \u00b7 800 \u00d7 800 \u00b7 [0-9]+\\.[0-9]{2} s$' <<<"$title"; then
    echo "FAIL: title '$title'"; fail=1
  fi
  geometry=$(xdotool getwindowgeometry "$result")
  grep -q 'Geometry: 800x800' <<<"$geometry" || { echo "FAIL: image window $geometry"; fail=1; }
fi

xdotool key --window "$window" Escape
wait_for_exit "$pid"
[ "$exit_status" = 0 ] || { echo "FAIL: status $exit_status after Escape"; fail=1; }
[ -z "$(ls -A "$work")" ] || { echo "FAIL: wrote into its folder"; fail=1; }
[ $fail = 0 ] && echo "ok solvane: key 2 opened '$title'"
rm -rf "$work" "$out"
exit $fail
