#!/usr/bin/env bash
# Replays each target's corpus (<work>/fuzz-corpus/<target>, the committed seeds and the
# regression inputs) once and prints the largest single allocation an input caused, and the
# largest ratio of allocation to input size, with the input sizes behind them. <work> is
# FUZZ_WORK when set (as for run_all.sh), otherwise the build dir.
#
#   fuzz/measure_memory.sh <build dir> [target ...]
#
# The allocations counted are all of the input's run: the reader's, libpng's or libjpeg's, and
# the harness's own (the radiance target allocates its destination buffers itself).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: measure_memory.sh <build dir> [target ...]}" && pwd)"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(options commandline radiance hdr png bmp tga jpeg exr tiff)

printf '%-12s %7s %14s %10s %14s %10s\n' target inputs "largest alloc" "(input)" "alloc/input" "(input)"
for name in "${targets[@]}"; do
  inputs=()
  for dir in "${FUZZ_WORK:-$build}/fuzz-corpus/$name" "$here/seeds/$name" "$here/regressions/$name"; do
    [ -d "$dir" ] && inputs+=("$dir")
  done
  [ ${#inputs[@]} -gt 0 ] || continue
  TVX_FUZZ_MEASURE=1 "$build/fuzz/fuzz_$name" -runs=0 -rss_limit_mb=8192 -malloc_limit_mb=8192 "${inputs[@]}" 2>&1 |
    awk -v name="$name" '
      $1 == "measure" {
        n++; size = $2; alloc = $3;
        if (alloc > maxAlloc) { maxAlloc = alloc; maxAllocSize = size }
        ratio = alloc / (size > 0 ? size : 1);
        if (ratio > maxRatio) { maxRatio = ratio; maxRatioSize = size }
      }
      END { printf "%-12s %7d %14d %10d %14.1f %10d\n", name, n, maxAlloc, maxAllocSize, maxRatio, maxRatioSize }'
done
