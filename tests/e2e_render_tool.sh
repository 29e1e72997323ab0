#!/usr/bin/env bash
# End to end: solvane_render writes images without a display, prints its one
# line, rejects bad input with status 2, a message and no file, and fails a
# write with status 1 and one message, keeping the earlier file.
set -u
# As root, in a mount namespace of its own: a read-only folder and a full
# file system can then be made for real (root ignores a folder's modes).
if [ "$(id -u)" = 0 ] && [ -z "${SOLVANE_E2E_MOUNTS:-}" ] && unshare -m true 2>/dev/null; then
  SOLVANE_E2E_MOUNTS=1 exec unshare -m bash "$0" "$@"
fi
can_mount=${SOLVANE_E2E_MOUNTS:-}
bin=$1
tool="$bin/solvane_render"
fail=0
work=$(mktemp -d)
trap 'umount "$work/locked" "$work/small" 2>/dev/null; rm -rf "$work"' EXIT
# No display at all: the tool must not need one.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

png_size() {  # width x height from the PNG header
  od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'
}

# ---- success
out=$("$tool" --scene basic --depth 2 --out "$work/b.png" 2>"$work/err")
status=$?
if [ $status != 0 ] || ! grep -Eq '^solvane_render: basic depth 2 800x800 in [0-9]+\.[0-9]{3} s, png written in [0-9]+\.[0-9]{3} s$' <<<"$out" ||
   [ "$(wc -l <<<"$out")" != 1 ] || [ -s "$work/err" ]; then
  echo "FAIL basic render: status $status, stdout '$out'"; cat "$work/err"; fail=1
fi
[ "$(png_size "$work/b.png")" = 800x800 ] || { echo "FAIL basic render: size $(png_size "$work/b.png")"; fail=1; }

out=$("$tool" --stats --size 64x48 --eye 20,-15,12 --target 0,0,2 --up 0,0,1 --out "$work/m.png")
status=$?
expected_stats='scene: 14777 nodes (1 cylinders, 10800 cubes, 3976 spheres) in 29 BVH'
if [ $status != 0 ] || [ "$(sed -n 1p <<<"$out")" != "$expected_stats" ] ||
   ! sed -n 2p <<<"$out" | grep -Eq '^solvane_render: menger depth 0 64x48 in [0-9]+\.[0-9]{3} s, png written in'; then
  echo "FAIL stats render: status $status, stdout '$out'"; fail=1
fi
[ "$(png_size "$work/m.png")" = 64x48 ] || { echo "FAIL stats render: size $(png_size "$work/m.png")"; fail=1; }

# The index and the plain hierarchy give the same picture.
"$tool" --size 96x64 --depth 2 --out "$work/indexed.png" >/dev/null &&
  "$tool" --size 96x64 --depth 2 --reference --out "$work/reference.png" >/dev/null
cmp -s "$work/indexed.png" "$work/reference.png" || { echo "FAIL --reference gives another image"; fail=1; }

# One sample a pixel is the plain image; four smooth it.
"$tool" --size 96x64 --depth 1 --samples 1 --out "$work/one.png" >/dev/null &&
  "$tool" --size 96x64 --depth 1 --samples 4 --out "$work/four.png" >/dev/null
"$tool" --size 96x64 --depth 1 --out "$work/plain.png" >/dev/null
cmp -s "$work/plain.png" "$work/one.png" || { echo "FAIL --samples 1 is not the plain image"; fail=1; }
cmp -s "$work/plain.png" "$work/four.png" && { echo "FAIL --samples 4 is the plain image"; fail=1; }

# Any number of workers draws the same image.
for threads in 1 3 13; do
  "$tool" --size 96x64 --depth 2 --threads $threads --out "$work/threads.png" >/dev/null
  cmp -s "$work/indexed.png" "$work/threads.png" || { echo "FAIL --threads $threads gives another image"; fail=1; }
done

# The suffix names the format; "-" is PNG on standard output, the line on standard error.
for format in jpg bmp ppm; do
  "$tool" --size 32x24 --out "$work/f.$format" >/dev/null
  kind=$(file -b "$work/f.$format")
  case "$format:$kind" in
    jpg:JPEG*|bmp:PC\ bitmap*|ppm:Netpbm*) ;;
    *) echo "FAIL --out f.$format: wrote '$kind'"; fail=1 ;;
  esac
done
"$tool" --size 32x24 --stats --out - >"$work/stdout.png" 2>"$work/err"
status=$?
if [ $status != 0 ] || [ "$(png_size "$work/stdout.png")" != 32x24 ] || [ "$(wc -l <"$work/err")" != 2 ] ||
   ! grep -q '^solvane_render: menger depth 0 32x24 in' "$work/err"; then
  echo "FAIL --out -: status $status, size $(png_size "$work/stdout.png")"; cat "$work/err"; fail=1
fi
[ -e "$work/-" ] && { echo "FAIL --out - wrote a file named -"; fail=1; }

# A progress bar only on a terminal: none above, where standard error is a file.
if command -v script >/dev/null; then
  script -qec "$tool --size 256x256 --depth 4 --out $work/tty.png" /dev/null >"$work/tty" 2>&1
  grep -q 'tracing \[' "$work/tty" || { echo "FAIL no progress bar on a terminal"; cat -v "$work/tty"; fail=1; }
  grep -Eq 'menger depth 4 256x256 in .* png written in' "$work/tty" || { echo "FAIL terminal run: no result line"; fail=1; }
  # No image data onto a terminal.
  script -qec "$tool --size 8x8 --out -; echo status \$?" /dev/null >"$work/tty" 2>&1
  if ! grep -q 'solvane_render: standard output is a terminal' "$work/tty" || ! grep -q 'status 2' "$work/tty"; then
    echo "FAIL --out - on a terminal:"; cat -v "$work/tty"; fail=1
  fi
fi

help=$("$tool" --help)
status=$?
if [ $status != 0 ] || ! grep -q '^Usage: .*solvane_render' <<<"$help" || ! grep -q -- '--threads' <<<"$help"; then
  echo "FAIL --help: status $status"; fail=1
fi
version=$("$tool" --version)
status=$?
if [ $status != 0 ] || ! grep -Eq '^solvane_render [0-9]+\.[0-9]+\.[0-9]+$' <<<"$version"; then
  echo "FAIL --version: status $status, '$version'"; fail=1
fi

# ---- bad input: status 2, one line naming the problem, the usage line, no file
bad_cases=(
  "unknown flag|--frobnicate"
  "missing value|--out $work/x.png --depth"
  "depth above 4|--depth 5 --out $work/x.png"
  "negative depth|--depth -1 --out $work/x.png"
  "depth not a number|--depth two --out $work/x.png"
  "no samples|--samples 0 --out $work/x.png"
  "too many samples|--samples 65 --out $work/x.png"
  "unknown scene|--scene teapot --out $work/x.png"
  "size without x|--size 800 --out $work/x.png"
  "size zero|--size 0x10 --out $work/x.png"
  "size too big|--size 16385x10 --out $work/x.png"
  "size not numbers|--size axb --out $work/x.png"
  "no threads|--threads 0 --out $work/x.png"
  "too many threads|--threads 257 --out $work/x.png"
  "eye of two numbers|--eye 1,2 --out $work/x.png"
  "eye not finite|--eye 1,inf,2 --out $work/x.png"
  "eye beyond single precision|--eye 1e39,0,0 --out $work/x.png"
  "eye not numbers|--eye a,b,c --out $work/x.png"
  "target not finite|--eye 1,2,3 --target nan,0,0 --out $work/x.png"
  "target beyond single precision|--eye 1,2,3 --target 0,-4e38,0 --out $work/x.png"
  "up of four numbers|--eye 1,2,3 --up 0,0,1,0 --out $work/x.png"
  "up beyond single precision|--eye 1,2,3 --up 0,0,1e39 --out $work/x.png"
  "eye equal to target|--eye 1,2,3 --target 1,2,3 --out $work/x.png"
  "up along the line of sight|--eye 0,0,10 --out $work/x.png"
  "target without eye|--target 1,2,3 --out $work/x.png"
  "missing out|--scene basic"
  "unknown suffix|--out $work/x.png.xyz"
  "no suffix|--out $work/x_png"
  "stray argument|--out $work/x.png extra"
)
for entry in "${bad_cases[@]}"; do
  name=${entry%%|*}
  args=${entry#*|}
  # shellcheck disable=SC2086
  "$tool" $args >"$work/out" 2>"$work/err"
  status=$?
  lines=$(wc -l <"$work/err")
  if [ $status != 2 ] || [ "$lines" != 2 ] || ! grep -q '^solvane_render: [a-z-]' "$work/err" ||
     ! sed -n 2p "$work/err" | grep -q '^usage: solvane_render' || [ -s "$work/out" ]; then
    echo "FAIL $name: status $status"; cat "$work/err"; fail=1
  fi
  leftovers=$(find "$work" -name 'x*png*' | head -n 1)
  [ -z "$leftovers" ] || { echo "FAIL $name: left $leftovers"; fail=1; rm -f "$leftovers"; }
done

# ---- write failures: status 1, one line naming the cause, no usage line; an
# earlier file stays byte for byte and no temporary file is left.
earlier="$work/earlier.png"
"$tool" --scene basic --size 16x16 --out "$earlier" >/dev/null

# write_fails NAME FOLDER CAUSE COMMAND...: the command writes FOLDER/x.png.
# Standard error goes through a pipe, which a file size limit does not stop.
write_fails() {
  local name=$1 folder=$2 cause=$3
  shift 3
  local before
  before=$(ls -A "$folder" 2>/dev/null)
  "$@" 2>&1 >"$work/out" | cat >"$work/err"
  local status=${PIPESTATUS[0]}
  if [ "$status" != 1 ] || [ "$(wc -l <"$work/err")" != 1 ] || [ -s "$work/out" ] ||
     ! grep -q "^solvane_render: cannot write .*: .*$cause" "$work/err"; then
    echo "FAIL $name: status $status, expected one line naming '$cause'"; cat "$work/err"; fail=1
  fi
  if [ -e "$folder/x.png" ] && ! cmp -s "$folder/x.png" "$earlier"; then
    echo "FAIL $name: the earlier file changed"; fail=1
  fi
  local after
  after=$(ls -A "$folder" 2>/dev/null)
  [ "$after" = "$before" ] || { echo "FAIL $name: the folder went from '$before' to '$after'"; fail=1; }
  write_cases=$((write_cases + 1))
}
write_cases=0
notes=()

write_fails "folder missing" "$work/none" "the folder $work/none does not exist" \
  "$tool" --size 8x8 --out "$work/none/x.png"

mkdir "$work/locked" && cp "$earlier" "$work/locked/x.png"
if [ "$(id -u)" != 0 ]; then
  chmod a-w "$work/locked"
  write_fails "folder not writable" "$work/locked" "is not writable" "$tool" --size 8x8 --out "$work/locked/x.png"
  chmod u+w "$work/locked"
elif [ -n "$can_mount" ] && mount --bind "$work/locked" "$work/locked" &&
     mount -o remount,bind,ro "$work/locked"; then
  write_fails "folder not writable" "$work/locked" "is not writable" "$tool" --size 8x8 --out "$work/locked/x.png"
  umount "$work/locked"
else
  # Root without mounts: /proc takes no new files either.
  write_fails "folder not writable" /proc "takes no new files" "$tool" --size 8x8 --out /proc/x.png
fi

mkdir "$work/dir.png"
write_fails "output is a folder" "$work/dir.png" "it is a folder" "$tool" --size 8x8 --out "$work/dir.png"

# A file size limit: the final flush of a small image, and the writes while
# a larger one is encoded, both fail after the temporary file exists.
mkdir "$work/limit" && cp "$earlier" "$work/limit/x.png"
for size in 2x2 400x400; do
  write_fails "file size limit, $size" "$work/limit" "File too large" \
    bash -c 'trap "" XFSZ; ulimit -f 0; exec "$0" "$@"' "$tool" --scene basic --size $size --out "$work/limit/x.png"
done

write_fails "standard output full" "$work" "No space left on device" \
  bash -c 'exec "$0" "$@" >/dev/full' "$tool" --size 8x8 --out -

if [ -n "$can_mount" ] && mkdir "$work/small" && mount -t tmpfs -o size=16k tmpfs "$work/small"; then
  cp "$earlier" "$work/small/x.png"
  dd if=/dev/zero of="$work/small/fill" bs=1k count=64 2>/dev/null
  write_fails "full file system" "$work/small" "No space left on device" \
    "$tool" --scene basic --size 64x64 --out "$work/small/x.png"
  umount "$work/small"
else
  notes+=("no full file system case: cannot mount a tmpfs here")
fi

[ $fail = 0 ] && echo "ok solvane_render: renders, rejects ${#bad_cases[@]} kinds of bad input, fails $write_cases kinds of write"
for note in "${notes[@]}"; do echo "note: $note"; done
exit $fail
