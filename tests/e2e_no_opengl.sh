#!/usr/bin/env bash
# A display whose X server gives no OpenGL context (here an 8-bit screen, with
# no GL visual) makes the programs say so and stop, status 1, instead of
# opening a window that stays blank; the GUI tests too, instead of hanging.
set -u
bin=$1
fail=0

number=4811
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 640x480x8 -nolisten tcp >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done

for program in solvane solvane_basic gui_test_viewer; do
  work=$(mktemp -d)
  err=$(mktemp)
  (cd "$work" && exec timeout 60 env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$number" "$bin/$program" \
     >/dev/null 2>"$err")
  status=$?
  message="$program: cannot create an OpenGL 3.3 core profile context on display ':$number'"
  if [ "$status" != 1 ]; then
    echo "FAIL $program: status $status (124: still running after 60 s)"; fail=1
  fi
  if [ "$(tail -n 1 "$err")" != "$message" ]; then
    echo "FAIL $program: expected the last line '$message', got:"; cat "$err"; fail=1
  fi
  if [ -n "$(ls -A "$work")" ]; then
    echo "FAIL $program: left files behind:"; ls -A "$work"; fail=1
  fi
  rm -rf "$work" "$err"
done
[ $fail = 0 ] && echo "ok solvane, solvane_basic, gui_test_viewer: a display without OpenGL"
exit $fail
