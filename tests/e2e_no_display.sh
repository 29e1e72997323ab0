#!/usr/bin/env bash
# Without any display the programs say so and fail cleanly: one message,
# a non-zero status, no core dump, nothing written.
set -u
bin=$1
fail=0
for program in solvane solvane_basic; do
  work=$(mktemp -d)
  err=$(mktemp)
  (cd "$work" && ulimit -c unlimited && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
      "$bin/$program" >/dev/null 2>"$err")
  status=$?
  if [ "$status" = 0 ] || [ "$status" -ge 128 ]; then
    echo "FAIL $program: status $status without a display"; fail=1
  fi
  if [ "$(wc -l <"$err")" != 1 ] || ! grep -q "no display" "$err"; then
    echo "FAIL $program: expected one line about the missing display, got:"; cat "$err"; fail=1
  fi
  if [ -n "$(ls -A "$work")" ]; then
    echo "FAIL $program: left files behind:"; ls -A "$work"; fail=1
  fi
  [ $fail = 0 ] && echo "ok $program: $(cat "$err")"
  rm -rf "$work" "$err"
done
exit $fail
