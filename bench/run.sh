#!/bin/bash
# Averages the same inputs with tarvolux and with general image tools side by side, checks each
# tool's picture against tarvolux's, and prints wall time, CPU time and peak memory, for two
# workloads (tarvolux's own encoders, and files written by independent encoders) at two sizes.
#
#   bash bench/run.sh [--install] [--count N] [--sizes "1920x1080 3840x2160"] [--runs R]
#                     [--sets "hdr png jpg oiio-hdr oiio-png oiio-exr im-jpg420 im-jpg444 im-jpgprog"]
#                     [--peers "vips magick oiiotool"] [--memory "8 256"] [--work DIR] [--build DIR]
#
# --install   installs what the build needs, the peers, the independent encoders and
#             /usr/bin/time through apt (libvips-tools, imagemagick, openimageio-tools, time);
#             without it a peer that is absent is skipped, and a set whose encoder is absent too
# --count     inputs per set (default 64); --sizes the picture sizes (default 1080p and 4K;
#             --size WxH is one size)
# --runs      timed rounds, interleaved, medians reported (default 5)
# --peers     general tools run beside tarvolux (default vips; the ratios need vips; magick and
#             oiiotool take several times longer than vips)
# --memory    other input counts tarvolux runs once on, for its peak memory (default 8 256; the
#             extra inputs are links to the same files)
#
# Sets, each --count noisy render passes of one scene, made once under --work (default
# /tmp/tarvolux-bench):
#   hdr, png, jpg   by tarvolux's own encoders (bench/make_workload.cpp): RLE Radiance with values
#                   above 1.0, 8-bit RGB PNG at libpng's defaults, baseline 4:2:0 JPEG quality 90
#   oiio-hdr        the hdr passes written again by OpenImageIO (oiiotool): RLE Radiance
#   oiio-png        the png passes written again by OpenImageIO: gAMA, cHRM, sRGB, text chunks,
#                   its own filters
#   oiio-exr        the hdr passes written by OpenImageIO as OpenEXR: half RGB, ZIP, as renderers
#                   write their passes
#   im-jpg420, im-jpg444, im-jpgprog
#                   the png passes written by ImageMagick at quality 90: baseline 4:2:0,
#                   baseline 4:4:4, progressive 4:2:0
# Every tool averages a set and writes an 8-bit PNG with gamma 2.2:
#   tarvolux     -filespec=DIR/*.EXT -outfile=OUT -gamma=2.2, once with the default -threads (the
#                machine's hardware threads) and once with each -threads=1 .. cores - 1
#   vips         vips sum, then pow 1/2.2 (math2_const), then linear x 255 / N^(1/2.2) to uchar
#   ImageMagick  convert FILES -evaluate-sequence mean -evaluate pow 1/2.2 -depth 8 OUT
#                (Debian's build clamps HDR values to 1.0, so its HDR average differs)
#   oiiotool     oiiotool F1 F2 --add F3 --add ... --mulc 1/N --powc 1/2.2 -d uint8 -o OUT
# The floor line is what tarvolux cannot go below on all threads: decoding and adding alone (the
# same run writing a BMP, less the BMP's write) plus writing the PNG alone (bench/write_alone.cpp
# on tarvolux's picture), both medians of the same rounds. The write-alone line times that write
# (libdeflate on all threads) against zlib: libpng's one-thread write (the -threads=1 file), and
# the compression alone of runs by zlib primed with the 32 KiB before each (the writer before
# libdeflate) and by libdeflate, one run per core (bench/deflate_runs.cpp). Timing and memory come from
# /usr/bin/time (peak: the largest process of the command); the load average is printed with
# each set, since other work on the machine skews the figures.
set -euo pipefail

count=64
sizes="1920x1080 3840x2160"
runs=5
sets="hdr png jpg oiio-hdr oiio-png oiio-exr im-jpg420 im-jpg444 im-jpgprog"
wanted="vips"
memory="8 256"
install=0
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=/tmp/tarvolux-bench
build="$here/build-bench"

while [ $# -gt 0 ]; do
    case "$1" in
        --install) install=1 ;;
        --count) count="$2"; shift ;;
        --size) sizes="$2"; shift ;;
        --sizes) sizes="$2"; shift ;;
        --runs) runs="$2"; shift ;;
        --sets) sets="$2"; shift ;;
        --formats) sets="$2"; shift ;;
        --peers) wanted="$2"; shift ;;
        --memory) memory="$2"; shift ;;
        --work) work="$2"; shift ;;
        --build) build="$2"; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
cores="$(nproc)"

if [ "$install" = 1 ]; then
    apt-get update -qq
    # What the build needs (as scripts/setup.sh), then the peers and encoders.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake make g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev \
        libopenexr-dev libimath-dev libgtest-dev time libvips-tools imagemagick openimageio-tools >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is needed (apt-get install time, or run with --install)" >&2
    exit 2
fi

echo "Building tarvolux (Release) in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tarvolux make_workload compare_png write_alone deflate_runs -j"$cores" >/dev/null
tool="$build/tarvolux"

convert_cmd=""
for c in /usr/bin/convert-im6.q16 /usr/bin/magick; do
    if [ -x "$c" ]; then convert_cmd="$c"; break; fi
done
peers=""
for w in $wanted; do
    case "$w" in
        vips) command -v vips >/dev/null && peers="$peers vips" || echo "vips absent: skipped (--install brings it)" ;;
        magick) [ -n "$convert_cmd" ] && peers="$peers magick" || echo "ImageMagick absent: skipped (--install brings it)" ;;
        oiiotool) command -v oiiotool >/dev/null && peers="$peers oiiotool" || echo "oiiotool absent: skipped (--install brings it)" ;;
        *) echo "unknown peer $w (vips, magick or oiiotool)" >&2; exit 2 ;;
    esac
done

mkdir -p "$work"

extension_of() {
    case "$1" in *hdr) echo hdr ;; *exr) echo exr ;; *png) echo png ;; *) echo jpg ;; esac
}

# Makes set "$1" of "$2" x "$3" pixels (once); prints its directory. An independent set is
# written from tarvolux's own set of the same kind.
make_set() {
    local set="$1" width="$2" height="$3"
    local dir="$work/${set}_${count}_${width}x${height}"
    if [ ! -f "$dir/.complete" ]; then
        local source="" f name
        case "$set" in
            hdr | png | jpg) ;;
            oiio-hdr | oiio-exr) source=$(make_set hdr "$width" "$height") ;;
            *) source=$(make_set png "$width" "$height") ;;
        esac
        echo "Making $count $set files of $width x $height in $dir" >&2
        rm -rf "$dir" && mkdir -p "$dir"
        case "$set" in
            hdr | png | jpg) "$build/bench/make_workload" "$set" "$count" "$width" "$height" "$dir" >&2 ;;
            oiio-exr)
                command -v oiiotool >/dev/null || { echo "oiiotool absent (--install brings it)" >&2; return 1; }
                for f in "$source"/pass_*.hdr; do
                    oiiotool "$f" -d half --compression zip -o "$dir/$(basename "$f" .hdr).exr"
                done ;;
            oiio-*)
                command -v oiiotool >/dev/null || { echo "oiiotool absent (--install brings it)" >&2; return 1; }
                for f in "$source"/pass_*; do oiiotool "$f" -o "$dir/$(basename "$f")"; done ;;
            im-*)
                [ -n "$convert_cmd" ] || { echo "ImageMagick absent (--install brings it)" >&2; return 1; }
                local options="-quality 90 -sampling-factor 4:2:0"
                [ "$set" = im-jpg444 ] && options="-quality 90 -sampling-factor 4:4:4"
                [ "$set" = im-jpgprog ] && options="-quality 90 -sampling-factor 4:2:0 -interlace Plane"
                for f in "$source"/pass_*.png; do
                    name=$(basename "$f" .png)
                    $convert_cmd "$f" $options "$dir/$name.jpg"
                done ;;
        esac
        touch "$dir/.complete"
    fi
    echo "$dir"
}

# A directory of "$2" links to the files of set directory "$1", taken round by round.
linked_set() {
    local dir="$1" n="$2"
    local linked="${dir}_as_$n"
    if [ ! -f "$linked/.complete" ]; then
        rm -rf "$linked" && mkdir -p "$linked"
        local files=("$dir"/pass_*) i
        for ((i = 0; i < n; i++)); do
            local f="${files[$((i % ${#files[@]}))]}"
            ln -s "$f" "$linked/$(printf 'pass_%03d' $((i + 1))).${f##*.}"
        done
        touch "$linked/.complete"
    fi
    echo "$linked"
}

# The command line of one tool on one set: "$1" tool, "$2" input dir, "$3" extension, "$4" output.
command_for() {
    local peer="$1" dir="$2" ext="$3" out="$4"
    local files n
    files=$(ls "$dir"/pass_*."$ext" | tr '\n' ' ')
    n=$(echo $files | wc -w)
    case "$peer" in
        tarvolux)
            echo "$tool -filespec=\"$dir/pass_*.$ext\" -outfile=$out -gamma=2.2 >/dev/null" ;;
        tarvolux-t*)
            echo "$tool -filespec=\"$dir/pass_*.$ext\" -outfile=$out -gamma=2.2 -threads=${peer#tarvolux-t} >/dev/null" ;;
        decode-add)
            echo "$tool -filespec=\"$dir/pass_*.$ext\" -outfile=${out%.png}.bmp -gamma=2.2 >/dev/null" ;;
        vips)
            # 8-bit inputs hold 0..255 for 0..1.
            local k range=1
            [ "$ext" != hdr ] && [ "$ext" != exr ] && range=255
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
load() { cut -d' ' -f1 /proc/loadavg; }

results="$work/results.txt"
: >"$results"
# The tarvolux commands of a round: the default threads, then every other count below it.
tarvolux_runs="tarvolux"
for ((t = 1; t < cores; t++)); do tarvolux_runs="$tarvolux_runs tarvolux-t$t"; done

for size in $sizes; do
    width="${size%x*}"
    height="${size#*x}"
    for set in $sets; do
        ext=$(extension_of "$set")
        dir=$(make_set "$set" "$width" "$height") || { echo "set $set skipped" >&2; continue; }
        tag="$work/$size.$set"
        commands="$tarvolux_runs decode-add $peers"
        for c in $commands; do rm -f "$tag.$c.times"; done
        before=$(load)
        echo "Timing $set at $size: $runs rounds of: $commands (load $before)"
        for run in $(seq "$runs"); do
            for c in $commands; do
                timed "$(command_for "$c" "$dir" "$ext" "$tag.$c.png")" "$tag.$c.times" || true
            done
        done
        after=$(load)
        # Writing alone, on tarvolux's own picture, as many times as there were rounds.
        read -r png_write libpng_write bmp_write < <("$build/bench/write_alone" "$tag.tarvolux.png" "$cores" "$runs" "$work")
        read -r zlib_runs zlib_bytes libdeflate_runs libdeflate_bytes < <("$build/bench/deflate_runs" "$tag.tarvolux.png" "$runs" 6 "$cores" |
            awk '$1 == "zlib-primed" { z = $5; zb = $3 } $1 == "libdeflate" { l = $5; lb = $3 } END { print z, zb, l, lb }')
        for n in $memory; do
            rm -f "$tag.tarvolux-n$n.times"
            timed "$(command_for tarvolux "$(linked_set "$dir" "$n")" "$ext" "$tag.tarvolux-n$n.png")" "$tag.tarvolux-n$n.times" || true
        done
        for c in $commands $(for n in $memory; do echo "tarvolux-n$n"; done); do
            f="$tag.$c.times"
            [ -s "$f" ] || continue
            wall=$(cut -d' ' -f1 "$f" | median)
            cpu=$(cut -d' ' -f2 "$f" | median)
            peak=$(cut -d' ' -f3 "$f" | sort -n | tail -1)
            check="-"
            case "$c" in
                vips | magick | oiiotool)
                    check=$("$build/bench/compare_png" "$tag.tarvolux.png" "$tag.$c.png" 2>&1 || true) ;;
            esac
            echo "$size $set $c $wall $cpu $peak $check" >>"$results"
        done
        decode=$(awk -v s="$size" -v e="$set" '$1 == s && $2 == e && $3 == "decode-add" { print $4 }' "$results")
        awk -v s="$size" -v e="$set" -v d="$decode" -v p="$png_write" -v b="$bmp_write" -v l1="$before" -v l2="$after" \
            'BEGIN { printf "%s %s floor %.2f - 0 decode+add %.2f s + PNG write %.2f s (load %s to %s)\n", s, e, d - b + p, d - b, p, l1, l2 }' >>"$results"
        awk -v s="$size" -v e="$set" -v p="$png_write" -v z="$libpng_write" -v c="$cores" -v zr="$zlib_runs" -v zb="$zlib_bytes" \
            -v lr="$libdeflate_runs" -v lb="$libdeflate_bytes" \
            'BEGIN { printf "%s %s write-alone %.2f - 0 PNG write: libdeflate on %d threads %.3f s, libpng (zlib) on one %.3f s; compression alone on %d threads: zlib primed %.3f s (%d bytes), libdeflate %.3f s (%d bytes)\n", s, e, p, c, p, z, c, zr, zb, lr, lb }' >>"$results"
    done
done

echo
echo "Inputs: $count files per set; medians of $runs interleaved rounds; gamma 2.2, PNG output; $cores cores"
printf "%-9s %-10s %-14s %7s %7s %9s %9s  %s\n" size set tool "wall s" "cpu s" "peak MiB" "wall/vips" "picture vs tarvolux (RGB), notes"
while read -r size set c wall cpu peak check; do
    vwall=$(awk -v s="$size" -v e="$set" '$1 == s && $2 == e && $3 == "vips" { print $4 }' "$results")
    ratio="-"
    case "$c" in
        tarvolux | vips | magick | oiiotool | floor) [ -n "$vwall" ] && ratio=$(awk -v a="$wall" -v b="$vwall" 'BEGIN { printf "%.2f", a / b }') ;;
    esac
    label="$c"
    case "$c" in
        tarvolux) label="tarvolux"; check="-threads default ($cores)" ;;
        tarvolux-t*) label="tarvolux"; check="-threads=${c#tarvolux-t}" ;;
        tarvolux-n*) label="tarvolux"; check="${c#tarvolux-n} inputs (links to the same files)" ;;
        decode-add) check="BMP output: decoding and adding, converting, writing a BMP" ;;
    esac
    mib="-"
    [ "$peak" != 0 ] && mib=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
    printf "%-9s %-10s %-14s %7s %7s %9s %9s  %s\n" "$size" "$set" "$label" "$wall" "$cpu" "$mib" "$ratio" "$check"
done <"$results"

echo
echo "Goals (wall / vips: hdr 0.15, png 0.6, jpg 0.4; exr 0.3 of the faster of vips and oiiotool; tarvolux at most 1.1 x the floor; peak memory flat from 8 to 256 inputs, within 5 %):"
awk '
    { key = $1 " " $2; wall[key, $3] = $4; peak[key, $3] = $6; keys[key] = 1 }
    END {
        for (key in keys) order[++n] = key
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (order[j] < order[i]) { t = order[i]; order[i] = order[j]; order[j] = t }
        for (i = 1; i <= n; i++) {
            key = order[i]; split(key, part, " "); set = part[2]
            goal = set ~ /hdr$/ ? 0.15 : set ~ /png$/ ? 0.6 : 0.4
            line = sprintf("  %-20s", key)
            if (set ~ /exr$/) {
                goal = 0.3; peer = ""
                if ((key, "vips") in wall) peer = "vips"
                if ((key, "oiiotool") in wall && (peer == "" || wall[key, "oiiotool"] < wall[key, "vips"])) peer = "oiiotool"
                if (peer != "") {
                    r = wall[key, "tarvolux"] / wall[key, peer]
                    line = line sprintf(" speed %.2f of %s (goal %.2f) %-7s", r, peer, goal, r <= goal ? "met" : "NOT met")
                } else line = line " speed: no vips or oiiotool"
            } else if ((key, "vips") in wall) {
                r = wall[key, "tarvolux"] / wall[key, "vips"]
                line = line sprintf(" speed %.2f (goal %.2f) %-7s", r, goal, r <= goal ? "met" : "NOT met")
            } else line = line " speed: no vips"
            f = wall[key, "tarvolux"] / wall[key, "floor"]
            line = line sprintf(" floor %.2f %-7s", f, f <= 1.1 ? "met" : "NOT met")
            lo = peak[key, "tarvolux"]; hi = lo
            for (c in peak) { split(c, q, SUBSEP); if (q[1] == key && q[2] ~ /^tarvolux-n/) { if (peak[c] < lo) lo = peak[c]; if (peak[c] > hi) hi = peak[c] } }
            line = line sprintf(" memory %.1f..%.1f MiB %s", lo / 1024, hi / 1024, hi <= lo * 1.05 ? "met" : "NOT met")
            print line
        }
    }' "$results"
