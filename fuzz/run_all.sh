#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a given time each, one after the other in one
# process each, and prints executions and findings per target.
#
#   fuzz/run_all.sh <build dir> <seconds per target> [target ...]
#
# The build dir is a clang build with -DTARVOLUX_BUILD_FUZZ=ON. Each target starts from its
# corpus in <work>/fuzz-corpus/<target> (seeded by fuzz_make_corpus when missing) plus the
# committed seeds and regression inputs, which it replays first; new inputs go into the corpus
# folder only. Findings are written to <work>/fuzz-artifacts/<target>/; copy each into
# fuzz/regressions/<target>/ under a name that says what it was. Logs: <work>/fuzz-logs/<target>.log.
# <work> is FUZZ_WORK when set, otherwise the build dir.
# Inputs are at most MAX_LEN bytes (default 4096). One allocation may take at most what the
# reader's own bound allows for an input of that size (the table below; MALLOC_LIMIT_MB overrides
# it): anything larger is reported as out-of-memory. Environment: MAX_LEN, MALLOC_LIMIT_MB,
# RSS_LIMIT_MB (default 2048), TIMEOUT (seconds per input, default 10), FUZZ_FLAGS (more flags).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run_all.sh <build dir> <seconds> [target ...]}" && pwd)"
seconds="${2:?usage: run_all.sh <build dir> <seconds> [target ...]}"
shift 2
max_len="${MAX_LEN:-4096}"
rss_mb="${RSS_LIMIT_MB:-2048}"
timeout="${TIMEOUT:-10}"
work="${FUZZ_WORK:-$build}"
mkdir -p "$work" || exit 2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    name="$(basename "$exe")"
    name="${name#fuzz_}"
    [ "$name" = make_corpus ] && continue
    [ -x "$exe" ] && targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz (build the fuzz_all target)" >&2
  exit 2
fi

if [ ! -d "$work/fuzz-seeds" ]; then
  "$build/fuzz/fuzz_make_corpus" "$work/fuzz-seeds" >/dev/null || exit 2
fi

# Largest single allocation (MB) each reader can justify for a 4096-byte input:
#   png   1-bit gray inflates at most 1032:1 into 8 pixels a byte, 16 bytes each as floats: 541 MB
#   jpeg  the harness caps the image at 2^14 pixels: 256 KB as floats, libjpeg's whole-image
#         coefficients a few MB
#   hdr   an encoded scanline takes 8 bytes per 127 pixels: under 1 MB; tga runs 64 pixels a byte
#   bmp   a one-row 8-bit file read packed: 1024 pixels a byte, 4 bytes each: 16 MB
#   exr   DWA unpacks at most 66048 bytes of samples a byte (270 MB), the chunk rows as floats
#         up to that much; the picture (the display window, 16 bytes a pixel) up to 2^24 pixels
#         (268 MB) whatever the input, more only where the data window fills a quarter of it,
#         which in 4096 bytes no compression but DWA can claim
#   tiff  a strip or tile of what a byte can give at the largest ratio (65536, LZMA, Zstandard,
#         WebP, LERC: 268 MB), or 64 MB whatever the size; the harness caps the picture at 2^20
#         pixels (16 MB)
#   radiance  the harness's own destination buffers, at most 2^20 pixels
malloc_limit() {
  if [ -n "${MALLOC_LIMIT_MB:-}" ]; then echo "$MALLOC_LIMIT_MB"; return; fi
  case "$1" in
    png | tiff) echo $((600 * max_len / 4096 > 64 ? 600 * max_len / 4096 : 64)) ;;
    exr) echo $((600 * max_len / 4096 > 300 ? 600 * max_len / 4096 : 300)) ;;
    *) echo 64 ;;
  esac
}

status=0
printf '%-12s %8s %12s %9s %8s  %s\n' target seconds executions "exec/s" corpus result
for name in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  if [ ! -x "$exe" ]; then
    printf '%-12s %s\n' "$name" "no such target"
    status=1
    continue
  fi
  corpus="$work/fuzz-corpus/$name"
  artifacts="$work/fuzz-artifacts/$name"
  log="$work/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  inputs=("$corpus")
  for dir in "$work/fuzz-seeds/$name" "$here/seeds/$name" "$here/regressions/$name"; do
    [ -d "$dir" ] && inputs+=("$dir")
  done
  before="$(ls "$artifacts" | wc -l)"
  start=$SECONDS
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$seconds" -timeout="$timeout" -max_len="$max_len" \
    -malloc_limit_mb="$(malloc_limit "$name")" \
    -rss_limit_mb="$rss_mb" -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_FLAGS:-} \
    "${inputs[@]}" >"$log" 2>&1
  rc=$?
  elapsed=$((SECONDS - start))
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  [ -n "$execs" ] || execs="$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  units="$(ls "$corpus" | wc -l)"
  after="$(ls "$artifacts" | wc -l)"
  result="ok"
  if [ $rc -ne 0 ] || [ "$after" -gt "$before" ]; then
    kind="$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer): [a-z-]+|runtime error: .*|fuzz check failed: .{0,80}|out-of-memory \([^)]*\)' "$log")"
    newest="$(ls -t "$artifacts" | head -1)"
    result="FAILED (exit $rc): ${kind:-see log} -> $artifacts/$newest"
    status=1
  fi
  printf '%-12s %8s %12s %9s %8s  %s\n' "$name" "$elapsed" "${execs:-?}" "${rate:-?}" "$units" "$result"
done
exit $status
