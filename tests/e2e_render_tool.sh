#!/usr/bin/env bash
# End to end: solvane_render writes PNGs without a display, prints its one
# line, and rejects bad input with status 2, a message and no file.
set -u
bin=$1
tool="$bin/solvane_render"
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No display at all: the tool must not need one.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

png_size() {  # width x height from the PNG header
  od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'
}

# ---- success
out=$("$tool" --scene basic --depth 2 --out "$work/b.png" 2>"$work/err")
status=$?
if [ $status != 0 ] || ! grep -Eq '^solvane_render: basic depth 2 800x800 in [0-9]+\.[0-9]{3} s$' <<<"$out" ||
   [ "$(wc -l <<<"$out")" != 1 ] || [ -s "$work/err" ]; then
  echo "FAIL basic render: status $status, stdout '$out'"; cat "$work/err"; fail=1
fi
[ "$(png_size "$work/b.png")" = 800x800 ] || { echo "FAIL basic render: size $(png_size "$work/b.png")"; fail=1; }

out=$("$tool" --stats --size 64x48 --eye 20,-15,12 --target 0,0,2 --up 0,0,1 --out "$work/m.png")
status=$?
expected_stats='scene: 14777 nodes (1 cylinders, 10800 cubes, 3976 spheres) in 29 BVH'
if [ $status != 0 ] || [ "$(sed -n 1p <<<"$out")" != "$expected_stats" ] ||
   ! sed -n 2p <<<"$out" | grep -Eq '^solvane_render: menger depth 0 64x48 in [0-9]+\.[0-9]{3} s$'; then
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

help=$("$tool" --help)
status=$?
if [ $status != 0 ] || ! grep -q '^usage: solvane_render' <<<"$help"; then echo "FAIL --help: status $status"; fail=1; fi

# ---- bad input: status 2, one line naming the problem, the usage line, no file
mkdir "$work/locked" && chmod a-w "$work/locked"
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
  "eye of two numbers|--eye 1,2 --out $work/x.png"
  "eye not finite|--eye 1,inf,2 --out $work/x.png"
  "eye not numbers|--eye a,b,c --out $work/x.png"
  "target not finite|--eye 1,2,3 --target nan,0,0 --out $work/x.png"
  "up of four numbers|--eye 1,2,3 --up 0,0,1,0 --out $work/x.png"
  "eye equal to target|--eye 1,2,3 --target 1,2,3 --out $work/x.png"
  "up along the line of sight|--eye 0,0,10 --out $work/x.png"
  "target without eye|--target 1,2,3 --out $work/x.png"
  "missing out|--scene basic"
  "stray argument|--out $work/x.png extra"
  "folder missing|--size 8x8 --out $work/none/x.png"
  "folder not writable|--size 8x8 --out $work/locked/x.png"
)
can_lock=1
touch "$work/locked/probe" 2>/dev/null && { can_lock=0; rm -f "$work/locked/probe"; }  # root ignores modes
for entry in "${bad_cases[@]}"; do
  name=${entry%%|*}
  args=${entry#*|}
  [ "$name" = "folder not writable" ] && [ $can_lock = 0 ] && continue
  # shellcheck disable=SC2086
  "$tool" $args >"$work/out" 2>"$work/err"
  status=$?
  lines=$(wc -l <"$work/err")
  if [ $status != 2 ] || [ "$lines" != 2 ] || ! grep -q '^solvane_render: ' "$work/err" ||
     ! sed -n 2p "$work/err" | grep -q '^usage: solvane_render' || [ -s "$work/out" ]; then
    echo "FAIL $name: status $status"; cat "$work/err"; fail=1
  fi
  leftovers=$(find "$work" -name 'x.png*' | head -n 1)
  [ -z "$leftovers" ] || { echo "FAIL $name: left $leftovers"; fail=1; rm -f "$leftovers"; }
done
chmod u+w "$work/locked"

# An output that cannot be written as a file: the earlier file stays as it was.
mkdir "$work/dir.png"
"$tool" --size 8x8 --out "$work/dir.png" >/dev/null 2>"$work/err"
status=$?
[ $status = 2 ] || { echo "FAIL output is a folder: status $status"; fail=1; }
[ -z "$(ls -A "$work/dir.png")" ] || { echo "FAIL output is a folder: wrote into it"; fail=1; }

[ $fail = 0 ] && echo "ok solvane_render: renders, and rejects ${#bad_cases[@]} kinds of bad input"
exit $fail
