#!/usr/bin/env bash
# The Windows tool on a full disk: every output format, writes refused at several sizes, the old
# output byte for byte as it was afterwards and no new file left behind. Windows has no file size
# limit of its own; the Linux one (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails
# instead of ending Wine) stops the writes of the Windows program under Wine, which reports
# the failed write with an error the C runtime takes for a bad argument ("Invalid argument" in
# the tool's line), where a full Windows disk gives "No space left on device". The write that crosses the limit is not refused
# under Wine but cut short and reported whole (Windows itself refuses a write that does not fit),
# so only a write after it fails: the limits stop short of the last write (not at the last byte).
# Run with Wine set up (WINEPREFIX and a running server).
#   full_disk.sh <windows build dir> [Wine loader, default wine]
set -euo pipefail
windows="$(cd "$1" && pwd)"
wine="${2:-wine}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Uncompressed 24-bit TGAs of noise, which no output format compresses much: 96 x 64 pixels in
# small/, and 1024 x 520 in large/, rows enough for a PNG to be compressed in runs on several
# threads.
mkdir -p "$work/small" "$work/large"
{
  printf '\0\0\2\0\0\0\0\0\0\0\0\0\140\0\100\0\30\0'
  head -c $((96 * 64 * 3)) /dev/urandom
} >"$work/small/noise.tga"
{
  printf '\0\0\2\0\0\0\0\0\0\0\0\0\0\4\10\2\30\0'
  head -c $((1024 * 520 * 3)) /dev/urandom
} >"$work/large/noise.tga"

# Runs the tool in $work; $1: the file size limit in bytes, 0 for none. Sets status, out and err
# (CRLF made LF). wine_run.sh keeps the program's output on pipes of its own (a limit would cut a
# file) and writes it out once the program has ended, so the limit holds for the program only
# and both files are whole when it returns.
run() {
  local limit="$1"
  shift
  local limiter=()
  [ "$limit" -eq 0 ] || limiter=(prlimit --fsize="$limit")
  set +e
  (cd "$work" && trap '' XFSZ &&
    bash "$here/wine_run.sh" "${limiter[@]}" "$wine" "$windows/tarvolux.exe" "$@" >"$work/out" 2>"$work/err")
  status=$?
  set -e
  out="$(tr -d '\r\0' <"$work/out")"
  # What wine_run.sh said about a run it tried again is not the program's.
  grep '^wine_run: ' "$work/err" >&2 || true
  err="$({ grep -v '^wine_run: ' "$work/err" || true; } | tr -d '\r\0')"
}

old="the average of an earlier run"
for format in ".png -threads=1 small" ".png -threads=3 large" ".bmp -threads=1 small" ".tga -threads=1 small" \
  ".jpg -threads=1 small" ".hdr -threads=1 small" ".png -depth=16 small" ".exr -threads=1 small"; do
  read -r ext threads input <<<"$format"
  name="avg$ext"
  if [ "$input" = small ]; then progress="small/noise.tga: 96 x 64"; else progress="large/noise.tga: 1024 x 520"; fi
  rm -rf "$work/reference" && mkdir -p "$work/reference"
  run 0 "-filespec=$input/*.tga" "-outfile=reference/$name" "$threads"
  [ "$status" -eq 0 ] || { fail "$format: the reference run gave status $status: $err"; continue; }
  size="$(stat -c %s "$work/reference/$name")"
  for limit in 1 100 $((size / 3)) $((size / 2)); do
    what="$format, writes stopped at $limit of $size bytes"
    cases=$((cases + 1))
    rm -rf "$work/out.d" && mkdir -p "$work/out.d"
    printf '%s' "$old" >"$work/out.d/$name"
    run "$limit" "-filespec=$input/*.tga" "-outfile=out.d/$name" "$threads"
    [ "$status" -eq 1 ] || fail "$what: status $status"
    [ "$out" = "$progress"$'\nError writing output file.' ] || fail "$what: standard output: $out"
    case "$err" in
      *"out.d/$name: cannot write: "*) ;;
      *) fail "$what: standard error: $err" ;;
    esac
    listing="$(ls -A "$work/out.d")"
    [ "$listing" = "$name" ] || fail "$what: the folder holds $(echo $listing)"
    [ "$(cat "$work/out.d/$name")" = "$old" ] || fail "$what: the old output changed"
  done
done

echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
