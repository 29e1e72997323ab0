# Shared by the end-to-end scripts that drive a program's real window.

# wait_for_window PID [LOG]: sets `window` to the first visible window of PID,
# once LOG (when given) holds the version line; empty when none appears within
# about 30 s or when PID ends first.
wait_for_window() {
  local pid=$1 log=${2:-}
  window=""
  for _ in $(seq 1 150); do
    window=$(xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -n 1)
    if [ -n "$window" ] && { [ -z "$log" ] || grep -q "GL VERSION" "$log"; }; then return; fi
    window=""
    kill -0 "$pid" 2>/dev/null || return
    sleep 0.2
  done
}

# wait_for_exit PID: sets `exit_status` to PID's status, or 124 after killing
# it when it has not ended within about 15 s.
wait_for_exit() {
  local pid=$1
  exit_status=124
  for _ in $(seq 1 150); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; exit_status=$?; return; fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
}
