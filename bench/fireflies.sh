#!/bin/bash
# Weighs rules for -reject on Cycles renders: the plain mean, the tool's -reject=on (the tarvolux
# binary itself, its output written as OpenEXR and read back) and the candidate rules of
# bench/firefly_rules.cpp, on three caustic scenes, a room without fireflies and Gaussian noise.
#
#   bash bench/fireflies.sh [--work DIR] [--build DIR] [--scenes "spheres lens rings"] [--rule RULE]...
#
# Renders what is not yet under --work (default /tmp/tarvolux-fireflies) with
# scripts/render/scene.py, 240 x 135, OpenEXR of 32-bit floats:
#   <scene>-passes  224 passes of 4 samples, seeds 1 to 224: 7 sets of 32
#   <scene>-truth   one render of 2048 samples, seed 9001
#   room-passes     the diffuse room, 32 passes of 8 samples
# spheres is the scene the rule was tuned on; lens was kept apart to check it, then used to revise
# the rule (its compact highlights); rings was kept apart from both. Set s's truth is
# the other 192 passes and the long render, weighted by their samples. Then prints, for each scene,
# the table of bench/firefly_rules.cpp (energy, caustic, local energy error, relative L1, isolated
# bright pixels, averaged over the 7 sets) and the change each rule makes to the room and to 4 and
# 5 inputs of Gaussian noise. Each --rule (see bench/firefly_rules.cpp) adds a row; without one,
# the rule proposed for -reject ("new"). On 2 busy cores (load average near 17) the renders took
# 6 to 7 minutes for each scene's passes, 10 to 12 for each long render and 1.5 for the room.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=/tmp/tarvolux-fireflies
build="$here/build-bench"
scenes="spheres lens rings"
rules=()
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work="$2"; shift ;;
        --build) build="$2"; shift ;;
        --scenes) scenes="$2"; shift ;;
        --rule) rules+=("$2"); shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ ${#rules[@]} -gt 0 ] || rules=("new")
command -v blender >/dev/null || { echo "needs Blender (apt-get install blender)" >&2; exit 2; }

# The patch of real caustic light each scene's "caustic" column measures: x0,y0,x1,y1 (the end
# excluded), found on the long render.
declare -A caustic=([spheres]="86,77,99,84" [lens]="107,80,117,85" [rings]="143,97,150,101")

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_BENCH=ON -DTARVOLUX_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target tarvolux firefly_rules -j2 >/dev/null
tool="$build/tarvolux"
rules_bin="$build/bench/firefly_rules"
mkdir -p "$work"

# render <scene> <name> <first seed> <passes> <samples>
render() {
    [ -f "$work/$2/done" ] && return
    rm -rf "${work:?}/$2"
    local start
    start=$(date +%s)
    nice blender -b --factory-startup --python "$here/scripts/render/scene.py" -- --scene "$1" --first "$3" \
        --passes "$4" --samples "$5" --size 240x135 --format exr --out "$work/$2" >"$work/$2.log" 2>&1 ||
        { tail -20 "$work/$2.log" >&2; exit 1; }
    touch "$work/$2/done"
    echo "rendered $2 ($4 x $5 samples) in $(($(date +%s) - start)) s" >&2
}

for scene in $scenes; do
    render "$scene" "$scene-passes" 1 224 4
    render "$scene" "$scene-truth" 9001 1 2048
done
render diffuse room-passes 1 32 8

# The tool's -reject=on, made afresh by the binary just built: set s is passes 32 s + 1 to 32 s + 32.
for scene in $scenes; do
    out="$work/$scene-tool"
    rm -rf "$out"
    mkdir -p "$out"
    for s in 0 1 2 3 4 5 6; do
        links="$work/links"
        rm -rf "$links"
        mkdir -p "$links"
        for j in $(seq 1 32); do ln -s "$work/$scene-passes/$(printf 'pass_%04d.exr' $((32 * s + j)))" "$links/"; done
        "$tool" -filespec="$links/*.exr" -outfile="$out/set_$s.exr" -reject=on >/dev/null 2>&1
        rm -rf "$links"
    done
done
"$tool" -filespec="$work/room-passes/*.exr" -outfile="$work/room-tool.exr" -reject=on >/dev/null 2>&1
for n in 4 5; do
    [ -d "$work/noise-$n" ] || "$rules_bin" make-noise "$work/noise-$n" "$n" "$n"
    "$tool" -filespec="$work/noise-$n/*.hdr" -outfile="$work/noise-$n-tool.exr" -reject=on >/dev/null 2>&1
done

for scene in $scenes; do
    echo
    echo "$scene: 7 sets of 32 passes of 4 samples, 240 x 135; truth: the other 192 passes and 2048 samples;" \
        "caustic box ${caustic[$scene]}"
    "$rules_bin" scene "$work/$scene-passes" "$work/$scene-truth/pass_9001.exr" 7 32 "${caustic[$scene]}" \
        "$work/$scene-tool" "${rules[@]}"
done
echo
echo "room without fireflies (goal: at most 0.05 levels on average)"
"$rules_bin" steady "$work/room-passes" "$work/room-tool.exr" "${rules[@]}"
for n in 4 5; do
    echo
    echo "Gaussian noise (goal: at most 2 % of the pixels moved by more than one level)"
    "$rules_bin" steady "$work/noise-$n" "$work/noise-$n-tool.exr" "${rules[@]}"
done
