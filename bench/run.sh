#!/bin/bash
# Averages the same inputs with tarvolux and with general image tools side by side, checks each
# tool's picture against tarvolux's, and prints wall time, CPU time and peak memory.
#
#   bash bench/run.sh [--install] [--count N] [--size WxH] [--runs R] [--formats "hdr png jpg"]
#                     [--peers "vips magick oiiotool"] [--work DIR] [--build DIR]
#
# --install   installs the peers and /usr/bin/time through apt (libvips-tools, imagemagick,
#             openimageio-tools); without it a peer that is absent is skipped
# --count     inputs per workload (default 64); --size their size (default 1920x1080)
# --runs      timed runs of each command, interleaved, medians reported (default 3)
# --peers     which general tools to run beside tarvolux (default all three; the ratios need vips)
#
# Workloads (made once under --work, default /tmp/tarvolux-bench): noisy render passes as RLE
# Radiance files with values above 1.0, the same as 8-bit RGB PNGs and as quality-90 JPEGs.
# Every tool averages them and writes an 8-bit PNG with gamma 2.2:
#   tarvolux     -filespec=DIR/*.EXT -outfile=OUT -gamma=2.2
#   vips         vips sum, then pow 1/2.2 (math2_const), then linear x 255 / N^(1/2.2) to uchar
#   ImageMagick  convert FILES -evaluate-sequence mean -evaluate pow 1/2.2 -depth 8 OUT
#                (Debian's build clamps HDR values to 1.0, so its HDR average differs)
#   oiiotool     oiiotool F1 F2 --add F3 --add ... --mulc 1/N --powc 1/2.2 -d uint8 -o OUT
# Timing and memory come from /usr/bin/time (peak: the largest process of the command).
set -euo pipefail

count=64
size=1920x1080
runs=3
formats="hdr png jpg"
wanted="vips magick oiiotool"
install=0
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=/tmp/tarvolux-bench
build="$here/build-bench"

while [ $# -gt 0 ]; do
    case "$1" in
        --install) install=1 ;;
        --count) count="$2"; shift ;;
        --size) size="$2"; shift ;;
        --runs) runs="$2"; shift ;;
        --formats) formats="$2"; shift ;;
        --peers) wanted="$2"; shift ;;
        --work) work="$2"; shift ;;
        --build) build="$2"; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
width="${size%x*}"
height="${size#*x}"

if [ "$install" = 1 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time libvips-tools imagemagick openimageio-tools >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is needed (apt-get install time, or run with --install)" >&2
    exit 2
fi

echo "Building tarvolux (Release) in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tarvolux make_workload compare_png -j"$(nproc)" >/dev/null
tool="$build/tarvolux"

convert_cmd=""
for c in /usr/bin/convert-im6.q16 /usr/bin/magick; do
    if [ -x "$c" ]; then convert_cmd="$c"; break; fi
done
peers="tarvolux"
for w in $wanted; do
    case "$w" in
        vips) command -v vips >/dev/null && peers="$peers vips" || echo "vips absent: skipped (--install brings it)" ;;
        magick) [ -n "$convert_cmd" ] && peers="$peers magick" || echo "ImageMagick absent: skipped (--install brings it)" ;;
        oiiotool) command -v oiiotool >/dev/null && peers="$peers oiiotool" || echo "oiiotool absent: skipped (--install brings it)" ;;
        *) echo "unknown peer $w (vips, magick or oiiotool)" >&2; exit 2 ;;
    esac
done

mkdir -p "$work"

# The command line of one tool on one workload: "$1" tool, "$2" input dir, "$3" extension,
# "$4" output file, "$5" file name pattern.
command_for() {
    local peer="$1" dir="$2" ext="$3" out="$4" pattern="$5"
    local files n
    files=$(ls "$dir"/$pattern | tr '\n' ' ')
    n=$(echo $files | wc -w)
    case "$peer" in
        tarvolux)
            echo "$tool -filespec=\"$dir/$pattern\" -outfile=$out -gamma=2.2 >/dev/null" ;;
        vips)
            # 8-bit inputs hold 0..255 for 0..1.
            local k range=1
            [ "$ext" != hdr ] && range=255
            k=$(awk -v n="$n" -v r="$range" 'BEGIN { printf "%.10f", 255 * exp(log(1 / (n * r)) / 2.2) }')
            echo "t=\$(mktemp -d) && vips sum \"$files\" \$t/sum.v && vips math2_const \$t/sum.v \$t/pow.v pow 0.45454545454545453 && vips linear \$t/pow.v $out $k 0 --uchar; rc=\$?; rm -rf \$t; exit \$rc" ;;
        magick)
            echo "$convert_cmd $files -evaluate-sequence mean -evaluate pow 0.45454545454545453 -depth 8 $out" ;;
        oiiotool)
            local first=1 args=""
            for f in $files; do
                if [ $first = 1 ]; then args="$f"; first=0; elif [ $first = 0 ]; then args="$args $f"; first=2; else args="$args --add $f"; fi
            done
            [ "$n" -gt 1 ] && args="$args --add"
            echo "oiiotool $args --mulc $(awk -v n="$n" 'BEGIN { printf "%.10f", 1 / n }') --powc 0.45454545454545453 -d uint8 -o $out" ;;
    esac
}

# Runs a command under /usr/bin/time; appends "wall cpu peakKiB" to file "$2".
timed() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" sh -c "$1" >/dev/null 2>"$work/stderr.txt" || {
        echo "failed: $1" >&2
        tail -3 "$work/stderr.txt" >&2
        return 1
    }
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$2"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

results="$work/results.txt"
: >"$results"
float_mib=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.1f", w * h * 16 / 1048576 }')

for ext in $formats; do
    dir="$work/${ext}_${count}_${width}x${height}"
    if [ ! -f "$dir/.complete" ]; then
        echo "Making $count $ext files of $width x $height in $dir"
        rm -rf "$dir" && mkdir -p "$dir"
        "$build/bench/make_workload" "$ext" "$count" "$width" "$height" "$dir"
        touch "$dir/.complete"
    fi
    for peer in $peers; do rm -f "$work/$ext.$peer.times"; done
    echo "Timing $ext: $runs runs of: $peers"
    for run in $(seq "$runs"); do
        for peer in $peers; do
            cmd=$(command_for "$peer" "$dir" "$ext" "$work/$ext.$peer.png" "pass_*.$ext")
            timed "$cmd" "$work/$ext.$peer.times" || true
        done
    done
    # Memory against the number of inputs: the first 8 files alone.
    rm -f "$work/$ext.tarvolux8.times"
    for run in $(seq "$runs"); do
        cmd=$(command_for tarvolux "$dir" "$ext" "$work/$ext.tarvolux8.png" "pass_00[1-8].$ext")
        timed "$cmd" "$work/$ext.tarvolux8.times" || true
    done
    for peer in $peers tarvolux8; do
        f="$work/$ext.$peer.times"
        [ -s "$f" ] || continue
        wall=$(cut -d' ' -f1 "$f" | median)
        cpu=$(cut -d' ' -f2 "$f" | median)
        peak=$(cut -d' ' -f3 "$f" | sort -n | tail -1)
        check="-"
        if [ "$peer" != tarvolux ] && [ "$peer" != tarvolux8 ]; then
            check=$("$build/bench/compare_png" "$work/$ext.tarvolux.png" "$work/$ext.$peer.png" 2>&1 || true)
        fi
        echo "$ext $peer $wall $cpu $peak $check" >>"$results"
    done
done

echo
echo "Inputs: $count files of $width x $height per workload; medians of $runs runs; gamma 2.2, PNG output"
printf "%-5s %-10s %8s %8s %9s %10s  %s\n" input tool "wall s" "cpu s" "peak MiB" "wall/vips" "picture vs tarvolux (RGB)"
while read -r ext peer wall cpu peak check; do
    vwall=$(awk -v e="$ext" '$1 == e && $2 == "vips" { print $3 }' "$results")
    ratio="-"
    [ -n "$vwall" ] && [ "$peer" != tarvolux8 ] && ratio=$(awk -v a="$wall" -v b="$vwall" 'BEGIN { printf "%.2f", a / b }')
    label="$peer"
    [ "$peer" = tarvolux8 ] && label="tarvolux/8" && check="first 8 inputs only"
    printf "%-5s %-10s %8s %8s %9.1f %10s  %s\n" "$ext" "$label" "$wall" "$cpu" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$ratio" "$check"
done <"$results"

echo
echo "Goals (tarvolux wall / vips wall; memory at most 3 x $float_mib MiB + 16 MiB, 8 and $count inputs within 5 %):"
for ext in $formats; do
    goal=$(case "$ext" in hdr) echo 0.2 ;; png) echo 0.6 ;; jpg) echo 0.45 ;; esac)
    awk -v e="$ext" -v g="$goal" -v f="$float_mib" '
        $1 == e { wall[$2] = $3; peak[$2] = $5 / 1024 }
        END {
            if ("vips" in wall) {
                r = wall["tarvolux"] / wall["vips"]
                printf "  %-4s speed  %.2f (goal %s): %s\n", e, r, g, r <= g ? "met" : "NOT met"
            } else printf "  %-4s speed  no vips to compare with\n", e
            limit = 3 * f + 16; d = (peak["tarvolux"] - peak["tarvolux8"]) / peak["tarvolux8"]
            printf "  %-4s memory %.1f MiB (limit %.1f): %s; 8 inputs %.1f MiB, %+.1f %%: %s\n", e, peak["tarvolux"], limit,
                   peak["tarvolux"] <= limit ? "met" : "NOT met", peak["tarvolux8"], 100 * d, (d <= 0.05 && d >= -0.05) ? "met" : "NOT met"
        }' "$results"
done
