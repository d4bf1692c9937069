#!/usr/bin/env bash
# The Windows build writes the bytes the Linux build writes: both tools average the same inputs
# of every format with the same options, and both example hosts write the same files through
# their plugin. Run with Wine set up (WINEPREFIX and a running server).
#   same_bytes.sh <source dir> <linux build dir> <windows build dir> [Wine loader, default wine]
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
linux="$(cd "$2" && pwd)"
windows="$(cd "$3" && pwd)"
wine="${4:-wine}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
compared=0

differ() {
  echo "DIFFERENT: $*"
  failures=$((failures + 1))
}

# Runs both tools in folder $1 with the options that follow; compares status, console text
# (CRLF made LF; standard output, then standard error) and the output file.
compare_tools() {
  local dir="$1" out="$2"
  shift 2
  local ls ws
  compared=$((compared + 1))
  set +e
  (cd "$work/$dir" && "$linux/tarvolux" "$@" "-outfile=$work/out/linux-$out" >"$work/linux.txt" \
    2>"$work/linux-err.txt")
  ls=$?
  cat "$work/linux-err.txt" >>"$work/linux.txt"
  (cd "$work/$dir" &&
    bash "$here/wine_run.sh" "$wine" "$windows/tarvolux.exe" "$@" "-outfile=$work/out/windows-$out" \
      >"$work/windows.txt" 2>"$work/windows-err.txt")
  ws=$?
  # What Wine said when it could not start the program is not the program's console text.
  grep -v '^wine_run: ' "$work/windows-err.txt" >>"$work/windows.txt" || true
  grep '^wine_run: ' "$work/windows-err.txt" >&2 || true
  set -e
  sed -i 's/\r$//' "$work/windows.txt"
  if [ $ls -ne 0 ] || [ $ws -ne 0 ]; then
    differ "$dir $* -> $out: status $ls (Linux) and $ws (Windows)"
    sed 's/^/  Linux: /' "$work/linux.txt" | tail -3
    sed 's/^/  Windows: /' "$work/windows.txt" | tail -3
  elif ! cmp -s "$work/linux.txt" "$work/windows.txt"; then
    differ "$dir $* -> $out: console text"
    diff "$work/linux.txt" "$work/windows.txt" | head -5
  elif ! cmp -s "$work/out/linux-$out" "$work/out/windows-$out"; then
    differ "$dir $* -> $out: $(cmp "$work/out/linux-$out" "$work/out/windows-$out" | head -1)"
  else
    echo "same: $dir $* -> $out"
  fi
}

# Inputs of every format, made from the sample renders by the Linux tool itself: one file a
# pass, each with its own brightness and gamma so that the passes differ.
mkdir -p "$work/out" "$work/hdr" "$work/png" "$work/bmp" "$work/tga" "$work/jpg" "$work/mixed"
cp "$source_dir"/samples/renders/pass_*.hdr "$work/hdr/"
n=0
for pass in "$work"/hdr/pass_*.hdr; do
  n=$((n + 1))
  name="$(basename "$pass" .hdr)"
  for format in png bmp tga jpg; do
    "$linux/tarvolux" "-filespec=$pass" "-outfile=$work/$format/$name.$format" "-gamma=1.$n" \
      "-brightness=0.$((n + 3))" >/dev/null
  done
  cp "$work/png/$name.png" "$work/mixed/a_$name.png"
  cp "$work/jpg/$name.jpg" "$work/mixed/b_$name.jpg"
  cp "$pass" "$work/mixed/c_$name.hdr"
done

outputs=(png bmp tga jpg)
options=("-gamma=2.2" "-gamma=1.8 -brightness=0.5" "-BGR=1 -gamma=2.4 -brightness=3" "-threads=1"
         "-threads=4 -gamma=0.45 -brightness=1.7" "")
k=0
for input in hdr png bmp tga jpg mixed; do
  for opts in "${options[@]}"; do
    out="out$k.${outputs[$((k % 4))]}"
    k=$((k + 1))
    # shellcheck disable=SC2086  # the options are words
    compare_tools "$input" "$out" "-filespec=*" $opts
  done
done
# The typical run: the sample renders into a PNG, every output format.
for format in "${outputs[@]}"; do
  compare_tools hdr "renders.$format" "-filespec=*.hdr" -gamma=2.2
done

# OpenEXR in and out, 16-bit PNG, -reject and -weighted: the floats, words and sums behind them
# the same on both sides.
mkdir -p "$work/exr" "$work/partial"
for pass in "$work"/hdr/pass_*.hdr; do
  "$linux/tarvolux" "-filespec=$pass" "-outfile=$work/exr/$(basename "$pass" .hdr).exr" -brightness=0.7 >/dev/null
done
"$linux/tarvolux" "-filespec=$work/hdr/pass_0[12].hdr" "-outfile=$work/partial/a.hdr" >/dev/null
"$linux/tarvolux" "-filespec=$work/hdr/pass_0[3-6].hdr" "-outfile=$work/partial/b.hdr" >/dev/null
compare_tools exr exr.png "-filespec=*.exr" -gamma=2.2
compare_tools exr exr.exr "-filespec=*.exr"
compare_tools exr exr16.png "-filespec=*.exr" -gamma=2.2 -depth=16
compare_tools hdr hdr.exr "-filespec=*.hdr" -brightness=1.5
compare_tools hdr reject.png "-filespec=*.hdr" -gamma=2.2 -reject=on
compare_tools mixed reject.hdr "-filespec=*" -reject=1.5
compare_tools partial weighted.hdr "-filespec=*.hdr" -weighted=1

# TIFF in and out: 8- and 16-bit files the Linux tool wrote, read and written on both sides; the
# sRGB view.
mkdir -p "$work/tif"
for pass in "$work"/hdr/pass_*.hdr; do
  name="$(basename "$pass" .hdr)"
  "$linux/tarvolux" "-filespec=$pass" "-outfile=$work/tif/$name.tif" -gamma=2.2 >/dev/null
  "$linux/tarvolux" "-filespec=$pass" "-outfile=$work/tif/$name-16.tif" -gamma=2.2 -depth=16 >/dev/null
done
compare_tools tif tif.tif "-filespec=*.tif"
compare_tools tif tif16.tif "-filespec=*.tif" -depth=16
compare_tools hdr view.png "-filespec=*.hdr" -view=sRGB
compare_tools hdr view16.tif "-filespec=*.hdr" -view=sRGB -depth=16

# A picture large enough for the PNG writer's runs (at least two of 1 MiB of filtered rows): the
# output is compressed by libdeflate on several threads, on both sides.
mkdir -p "$work/large"
python3 - "$work/large/large.png" <<'PY'
import random, struct, sys, zlib
width, height = 1100, 1000
random.seed(7)
rows = []
for y in range(height):
    row = bytearray([0])
    for x in range(width):
        v = (x * 255 // width + y * 255 // height) // 2
        row += bytes((v + random.randrange(7)) % 256 for _ in range(3))
    rows.append(bytes(row))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
PY
for threads in 2 4 16; do
  compare_tools large "large$threads.png" "-filespec=*.png" "-threads=$threads" -gamma=2.2
done

# The plugin: both example hosts write the same ten files.
mkdir -p "$work/host-linux" "$work/host-windows"
"$linux/plugin/tarvolux_example_host" "$linux/plugin/tarvolux_plugin.so" "$work/host-linux" >/dev/null
bash "$here/wine_run.sh" "$wine" "$windows/plugin/tarvolux_example_host.exe" "$windows/plugin/tarvolux_plugin.dll" "$work/host-windows" \
  >/dev/null
for file in "$work"/host-linux/*; do
  name="$(basename "$file")"
  if cmp -s "$file" "$work/host-windows/$name"; then
    echo "same: example host $name"
  else
    differ "example host $name"
  fi
done
[ "$(ls "$work/host-windows" | wc -l)" -eq 10 ] || differ "the Windows example host wrote $(ls "$work/host-windows" | wc -l) files, not 10"

echo "$compared runs of both tools compared; $failures differences"
[ $failures -eq 0 ]
