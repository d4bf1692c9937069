#!/bin/bash
# The cost of -reject against the plain mean, and its memory as the number of inputs grows.
#
#   bash bench/reject.sh [--count N] [--size WxH] [--runs R] [--memory "8 64 256"] [--k K]
#                        [--work DIR] [--build DIR]
#
# Makes --count (default 64) noisy render passes of --size (default 1920x1080) with tarvolux's
# own Radiance encoder (bench/make_workload.cpp) under --work (default /tmp/tarvolux-bench-reject),
# once, then averages them into an 8-bit PNG with gamma 2.2, plain and with -reject (default K),
# --runs (default 5) interleaved rounds, and prints the medians of wall time, CPU time (user +
# system) and peak memory from /usr/bin/time, and their ratio. Then it runs -reject once on each
# count of --memory inputs (links to the passes, taken round by round) for its peak memory: it
# must not grow with the number of inputs. The load average is printed: other work on the
# machine skews the times.
set -euo pipefail

count=64
size=1920x1080
runs=5
memory="8 64 256"
k="=on"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=/tmp/tarvolux-bench-reject
build="$here/build-bench"

while [ $# -gt 0 ]; do
    case "$1" in
        --count) count="$2"; shift ;;
        --size) size="$2"; shift ;;
        --runs) runs="$2"; shift ;;
        --memory) memory="$2"; shift ;;
        --k) k="=$2"; shift ;;
        --work) work="$2"; shift ;;
        --build) build="$2"; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tarvolux make_workload -j2 >/dev/null
tool="$build/tarvolux"

width=${size%x*}
height=${size#*x}
passes="$work/hdr-$size-$count"
if [ ! -f "$passes/done" ]; then
    rm -rf "$passes"
    mkdir -p "$passes"
    "$build/bench/make_workload" hdr "$count" "$width" "$height" "$passes" >&2
    touch "$passes/done"
fi

# Runs a command; appends "wall cpu peakKiB" to the named file.
measure() {
    local out="$1"
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
        { cat "$work/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$out"
}

median() {  # column of a file
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

rm -f "$work/plain.txt" "$work/reject.txt"
load_before=$(cut -d' ' -f1 /proc/loadavg)
for _ in $(seq "$runs"); do
    measure "$work/plain.txt" "$tool" -filespec="$passes/*.hdr" -outfile="$work/plain.png" -gamma=2.2
    measure "$work/reject.txt" "$tool" -filespec="$passes/*.hdr" -outfile="$work/reject.png" -gamma=2.2 \
        -reject$k
done
load_after=$(cut -d' ' -f1 /proc/loadavg)

echo "Inputs: $count Radiance passes of $size; medians of $runs interleaved rounds; gamma 2.2, PNG output;" \
     "$(nproc) cores; load average $load_before to $load_after"
printf "%-24s %8s %8s %9s\n" "run" "wall s" "cpu s" "peak MiB"
for run in plain reject; do
    printf "%-24s %8s %8s %9.1f\n" "$run" "$(median "$work/$run.txt" 1)" "$(median "$work/$run.txt" 2)" \
        "$(echo "$(median "$work/$run.txt" 3)" | awk '{ print $1 / 1024 }')"
done
awk -v p="$(median "$work/plain.txt" 1)" -v r="$(median "$work/reject.txt" 1)" \
    'BEGIN { printf "reject / plain wall time: %.2f (goal: at most 1.5)\n", r / p }'

# Peak memory with -reject as the inputs grow: links to the passes, round by round.
for n in $memory; do
    dir="$work/links-$n"
    rm -rf "$dir"
    mkdir -p "$dir"
    files=("$passes"/*.hdr)
    for i in $(seq 0 $((n - 1))); do
        ln -s "${files[$((i % ${#files[@]}))]}" "$dir/$(printf 'pass_%05d.hdr' "$i")"
    done
    rm -f "$work/memory.txt"
    measure "$work/memory.txt" "$tool" -filespec="$dir/*.hdr" -outfile="$work/memory.png" -gamma=2.2 -reject$k
    awk -v n="$n" '{ printf "-reject, %4d inputs       %8s %8s %9.1f\n", n, $1, $2, $3 / 1024 }' "$work/memory.txt"
    rm -rf "$dir"
done
