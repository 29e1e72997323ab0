#!/usr/bin/env bash
# End to end: the programs find their shaders beside themselves or in an
# installed prefix, from any working folder; a missing or broken shader and a
# context below 3.3 each end the program with one clear message and a failure
# status, without a crash or a hang.
set -u
bin=$(cd "$1" && pwd)
build=$(cd "$bin/.." && pwd)
tmp=$(mktemp -d)
. "$(dirname "$0")/window_helpers.sh"
trap 'rm -rf "$tmp"' EXIT
fail=0

# A copy of the program in a folder of its own, with its own shaders beside it.
# The copy still finds libTessera in the build tree through its RPATH.
make_copy() {
  local dir=$1
  mkdir -p "$dir"
  cp "$bin/solvane" "$dir/"
  cp -r "$bin/shaders" "$dir/"
}

# expect_failure LABEL EXPECTED_TEXT COMMAND...: status non-zero, no signal,
# no timeout, the expected text once on stderr.
expect_failure() {
  local label=$1 expected=$2
  shift 2
  local err="$tmp/err" status
  (cd / && timeout 60 "$@" >/dev/null 2>"$err")
  status=$?
  local count
  count=$(grep -cF -- "$expected" "$err")
  if [ "$status" = 0 ] || [ "$status" = 124 ] || [ "$status" -ge 128 ]; then
    echo "FAIL $label: exit status $status"; cat "$err"; fail=1
  elif [ "$count" != 1 ]; then
    echo "FAIL $label: expected one line with '$expected' on stderr, got:"; cat "$err"; fail=1
  else
    echo "ok $label: status $status: $(grep -F -- "$expected" "$err")"
  fi
}

# expect_running LABEL COMMAND...: a window appears, Escape ends it with 0.
expect_running() {
  local label=$1
  shift
  local err="$tmp/run_err"
  (cd / && exec "$@" >/dev/null 2>"$err") &
  local pid=$! window exit_status
  wait_for_window "$pid"
  if [ -z "$window" ]; then
    echo "FAIL $label: no window appeared"; cat "$err"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fail=1; return
  fi
  sleep 0.5
  xdotool key --window "$window" Escape 2>/dev/null
  wait_for_exit "$pid"
  local status=$exit_status
  if [ "$status" != 0 ] || grep -qi "shader" "$err"; then
    echo "FAIL $label: status $status"; cat "$err"; fail=1
  else
    echo "ok $label"
  fi
}

make_copy "$tmp/missing"
rm "$tmp/missing/shaders/flatshader.frag"
expect_failure "missing shader" "$tmp/missing/shaders/flatshader.frag" "$tmp/missing/solvane"

make_copy "$tmp/no_impostor"
rm "$tmp/no_impostor/shaders/impostorshader.frag"
expect_failure "missing impostor shader" "$tmp/no_impostor/shaders/impostorshader.frag" "$tmp/no_impostor/solvane"

make_copy "$tmp/missing_frame"
rm "$tmp/missing_frame/shaders/frameshader.vert"
expect_failure "missing live view shader" "$tmp/missing_frame/shaders/frameshader.vert" "$tmp/missing_frame/solvane"

make_copy "$tmp/broken"
printf '#version 330 core\nvoid main() { gl_Position = vec4(0.0) }\n' >"$tmp/broken/shaders/flatshader.vert"
expect_failure "broken shader" '"flatshader.vert"' "$tmp/broken/solvane"

expect_failure "context below 3.3" "solvane_basic: an OpenGL 3.3" env MESA_GL_VERSION_OVERRIDE=3.0 "$bin/solvane_basic"

make_copy "$tmp/copy"
expect_running "copy with its own shaders" "$tmp/copy/solvane"

# An installed tree at a prefix chosen only at install time.
prefix="$tmp/prefix"
if cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  if ldd "$prefix/bin/solvane_basic" | grep -q "libTessera.so => $prefix/"; then
    expect_running "installed program" "$prefix/bin/solvane_basic"
  else
    echo "FAIL installed program does not take libTessera from its prefix:"; ldd "$prefix/bin/solvane_basic"; fail=1
  fi
else
  echo "FAIL cmake --install:"; cat "$tmp/install.log"; fail=1
fi

exit $fail
