#!/bin/bash
# The cost of -reject against the plain mean, and its memory as the number of inputs grows.
#
#   bash bench/reject.sh [--count N] [--size WxH] [--runs R] [--memory "8 64 256"] [--k K]
#                        [--work DIR] [--build DIR] [--callgrind]
#
# Makes --count (default 64) noisy render passes of --size (default 1920x1080) with tarvolux's
# own Radiance encoder (bench/make_workload.cpp) under --work (default /tmp/tarvolux-bench-reject),
# once, and a copy of them that records weights of 1, 2 and 3 in turn (a TARVOLUX_WEIGHT= line).
# Then it averages them into an 8-bit PNG with gamma 2.2, --runs (default 5) interleaved rounds of
# four runs: plain, -reject (default K), -reject -weighted (the passes record no weight: each
# weighs 1) and -reject -weighted on the copy (weights other than 1), and prints the medians of
# wall time, CPU time (user + system) and peak memory from /usr/bin/time, and their ratios. Then
# it runs -reject once on each count of --memory inputs (links to the passes, taken round by
# round) for its peak memory: it must not grow with the number of inputs. The load average is
# printed: other work on the machine skews the times. --callgrind also counts each run's
# instructions with valgrind's callgrind on one thread, which the load does not change.
set -euo pipefail

count=64
size=1920x1080
runs=5
memory="8 64 256"
k="=on"
callgrind=0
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
        --callgrind) callgrind=1 ;;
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
weighted="$passes-weighted"
if [ ! -f "$weighted/done" ]; then
    rm -rf "$weighted"
    mkdir -p "$weighted"
    i=0
    for f in "$passes"/*.hdr; do
        { head -n 1 "$f"; echo "TARVOLUX_WEIGHT=$((i % 3 + 1))"; tail -n +2 "$f"; } >"$weighted/$(basename "$f")"
        i=$((i + 1))
    done
    touch "$weighted/done"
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

# The four runs of a round: name, then the tool's arguments.
round=(
    "plain|-filespec=$passes/*.hdr"
    "reject|-filespec=$passes/*.hdr|-reject$k"
    "reject-weighted-1|-filespec=$passes/*.hdr|-reject$k|-weighted=1"
    "reject-weighted|-filespec=$weighted/*.hdr|-reject$k|-weighted=1"
)
names=()
for entry in "${round[@]}"; do
    names+=("${entry%%|*}")
    rm -f "$work/${entry%%|*}.txt"
done
load_before=$(cut -d' ' -f1 /proc/loadavg)
for _ in $(seq "$runs"); do
    for entry in "${round[@]}"; do
        IFS='|' read -r -a args <<<"$entry"
        measure "$work/${args[0]}.txt" "$tool" "${args[@]:1}" -outfile="$work/${args[0]}.png" -gamma=2.2
    done
done
load_after=$(cut -d' ' -f1 /proc/loadavg)
cmp -s "$work/reject.png" "$work/reject-weighted-1.png" ||
    echo "reject and reject -weighted with every weight 1 wrote different files" >&2

echo "Inputs: $count Radiance passes of $size; medians of $runs interleaved rounds; gamma 2.2, PNG output;" \
     "$(nproc) cores; load average $load_before to $load_after"
printf "%-24s %8s %8s %9s\n" "run" "wall s" "cpu s" "peak MiB"
for run in "${names[@]}"; do
    printf "%-24s %8s %8s %9.1f\n" "$run" "$(median "$work/$run.txt" 1)" "$(median "$work/$run.txt" 2)" \
        "$(echo "$(median "$work/$run.txt" 3)" | awk '{ print $1 / 1024 }')"
done
ratio() {  # name, numerator run, denominator run, goal
    awk -v a="$(median "$work/$2.txt" 1)" -v b="$(median "$work/$3.txt" 1)" -v n="$1" -v g="$4" \
        'BEGIN { printf "%-40s %.2f%s\n", n ":", a / b, g == "" ? "" : " (goal: at most " g ")" }'
}
ratio "reject / plain wall time" reject plain 1.3
ratio "reject -weighted (weights 1) / reject" reject-weighted-1 reject 1.1
ratio "reject -weighted (weights 1, 2, 3) / reject" reject-weighted reject ""

if [ "$callgrind" = 1 ]; then
    command -v valgrind >/dev/null || { echo "--callgrind needs valgrind (apt-get install valgrind)" >&2; exit 2; }
    echo "Instructions (callgrind, -threads=1):"
    rm -f "$work/instructions.txt"
    for entry in "${round[@]}"; do
        IFS='|' read -r -a args <<<"$entry"
        valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$tool" "${args[@]:1}" \
            -outfile="$work/${args[0]}.png" -gamma=2.2 -threads=1 >/dev/null 2>"$work/callgrind.txt" ||
            { cat "$work/callgrind.txt" >&2; exit 1; }
        instructions=$(sed -n 's/^==[0-9]*== Collected : //p' "$work/callgrind.txt")
        echo "${args[0]} $instructions" >>"$work/instructions.txt"
        printf "%-24s %16s\n" "${args[0]}" "$instructions"
    done
    awk '{ v[$1] = $2 } END {
        printf "reject / plain: %.2f; reject -weighted (weights 1) / reject: %.2f; (weights 1, 2, 3) / reject: %.2f\n",
            v["reject"] / v["plain"], v["reject-weighted-1"] / v["reject"], v["reject-weighted"] / v["reject"] }' \
        "$work/instructions.txt"
    rm -f "$work/instructions.txt" "$work/callgrind.out"
fi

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
