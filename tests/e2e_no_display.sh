#!/usr/bin/env bash
# Without a display, or with one that no X server answers, the programs say
# so and fail cleanly: one message, status 1, no core dump, nothing written.
# --help and --version print without any display and open no window.
set -u
bin=$1
fail=0

# A display number with no server: no socket and no lock file.
unused=4711
while [ -e "/tmp/.X11-unix/X$unused" ] || [ -e "/tmp/.X$unused-lock" ]; do unused=$((unused + 1)); done

cases=(
  "DISPLAY unset|no display to open a window on (DISPLAY is not set)"
  "DISPLAY=:$unused|cannot open display ':$unused': no X server answers there"
)
for program in solvane solvane_basic; do
  for entry in "${cases[@]}"; do
    setting=${entry%%|*}
    message=${entry#*|}
    work=$(mktemp -d)
    err=$(mktemp)
    environment=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
    [ "$setting" = "DISPLAY unset" ] || environment+=("$setting")
    (cd "$work" && ulimit -c unlimited && exec env "${environment[@]}" "$bin/$program" >/dev/null 2>"$err")
    status=$?
    if [ "$status" != 1 ]; then
      echo "FAIL $program, $setting: status $status"; fail=1
    fi
    if [ "$(wc -l <"$err")" != 1 ] || ! grep -qF "$program: $message" "$err"; then
      echo "FAIL $program, $setting: expected the one line '$program: $message', got:"; cat "$err"; fail=1
    fi
    if [ -n "$(ls -A "$work")" ]; then
      echo "FAIL $program, $setting: left files behind:"; ls -A "$work"; fail=1
    fi
    rm -rf "$work" "$err"
  done

  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" --help 2>&1)
  status=$?
  if [ $status != 0 ] || ! grep -q "^Usage: .*$program \[options\]" <<<"$help" || ! grep -q -- '--version' <<<"$help"; then
    echo "FAIL $program --help: status $status, '$help'"; fail=1
  fi
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" --version 2>&1)
  status=$?
  if [ $status != 0 ] || ! grep -Eq "^$program [0-9]+\.[0-9]+\.[0-9]+$" <<<"$version"; then
    echo "FAIL $program --version: status $status, '$version'"; fail=1
  fi
done
[ $fail = 0 ] && echo "ok solvane, solvane_basic: ${#cases[@]} kinds of missing display, --help and --version"
exit $fail
