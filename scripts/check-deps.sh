#!/usr/bin/env bash
# Fails when a compilation unit calls upward in the layer table below, when a format unit calls
# another format's unit, or when units of one layer need each other (a cycle); prints each.
#
#   bash scripts/check-deps.sh [build-dir] [--graph] [--source dir]
#
# A unit is one object file (one .cpp) built from a folder of the table. From `nm` of the
# objects, each undefined symbol of a unit is joined to the unit that defines it, which makes an
# edge. Weak definitions (inline functions and templates, emitted by every unit that uses them)
# belong to no unit and make no edge. --graph also prints every edge with one symbol that makes
# it. --source names the source tree the build was made from (default: this one): objects of
# sources that no longer exist there are not looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build"
source="."
graph=0
while [ $# -gt 0 ]; do
  case "$1" in
    --graph) graph=1 ;;
    --source) source="$2"; shift ;;
    *) build="$1" ;;
  esac
  shift
done

# The layers, lowest first: a unit may call units of its own layer and of the layers before it.
# In formats/, a unit may call only the files of its own format (the name up to the first '_').
layers=(image formats dispatch plugin tool)

# <unit> <object>, one line each, for every target built from a folder of the table.
objects() {
  local layer dir
  for layer in "${layers[@]}"; do
    for dir in "$build/$layer"/CMakeFiles/*.dir; do
      [ -d "$dir" ] || continue
      find "$dir" -name '*.cpp.o' | sort | sed "s#^$dir/\(.*\)\.cpp\.o\$#$layer/\1 &#"
    done
  done
  return 0
}

list="$(objects | while read -r unit object; do
  [ -f "$source/$unit.cpp" ] && echo "$unit $object"
done || true)"
if [ -z "$list" ]; then
  echo "check-deps: no object files under $build (build it first)" >&2
  exit 2
fi

# nm -P: name, type, [value, size]. One line per symbol: <unit> <type> <name>. In a file: as
# one argument they outgrow the 128 KiB the kernel lets an argument have.
symbols="$(mktemp)"
trap 'rm -f "$symbols"' EXIT
while read -r unit object; do
  nm -P "$object" | awk -v unit="$unit" '{ print unit, $2, $1 }'
done <<<"$list" >"$symbols"

GRAPH="$graph" LAYERS="${layers[*]}" python3 - "$symbols" <<'PY'
import os, subprocess, sys

layers = os.environ["LAYERS"].split()
rank = {name: i for i, name in enumerate(layers)}

defined = {}      # symbol -> units that define it strongly
undefined = []    # (unit, symbol)
units = set()
for line in open(sys.argv[1]).read().splitlines():
    unit, kind, name = line.split(" ", 2)
    units.add(unit)
    if kind == "U":
        undefined.append((unit, name))
    elif kind in "TDBRC":  # strong global definitions; weak (W, V), unique (u) and local ones make no edge
        defined.setdefault(name, set()).add(unit)

edges = {u: {} for u in units}  # unit -> {unit it needs: one symbol that makes the edge}
for unit, name in undefined:
    for owner in defined.get(name, ()):
        if owner != unit:
            edges[unit].setdefault(owner, name)

def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names

def layer(unit):
    return unit.split("/", 1)[0]

def format_of(unit):
    return unit.split("/", 1)[1].split("_", 1)[0]

# Edges that break the table: upward, or from one format to another.
wrong = []
for u in sorted(edges):
    for v, name in sorted(edges[u].items()):
        if rank[layer(v)] > rank[layer(u)]:
            wrong.append((u, v, name, f"{layer(u)}/ calls up into {layer(v)}/"))
        elif layer(u) == layer(v) == "formats" and format_of(u) != format_of(v):
            wrong.append((u, v, name, "one format's unit calls another's"))

# Tarjan's strongly connected components, iteratively.
index, low, onstack, stack, comps, counter = {}, {}, set(), [], [], [0]
for root in sorted(units):
    if root in index:
        continue
    work = [(root, iter(sorted(edges[root])))]
    index[root] = low[root] = counter[0]; counter[0] += 1
    stack.append(root); onstack.add(root)
    while work:
        node, it = work[-1]
        advanced = False
        for nxt in it:
            if nxt not in index:
                index[nxt] = low[nxt] = counter[0]; counter[0] += 1
                stack.append(nxt); onstack.add(nxt)
                work.append((nxt, iter(sorted(edges[nxt]))))
                advanced = True
                break
            if nxt in onstack:
                low[node] = min(low[node], index[nxt])
        if advanced:
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[node])
        if low[node] == index[node]:
            comp = []
            while True:
                w = stack.pop(); onstack.discard(w); comp.append(w)
                if w == node:
                    break
            comps.append(sorted(comp))

def cycle_in(comp):
    # A shortest way back to the first unit, through the component (breadth first).
    members, start = set(comp), comp[0]
    previous, frontier = {start: None}, [start]
    while frontier:
        following = []
        for u in frontier:
            for v in sorted(edges[u]):
                if v == start:
                    path = [u]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if v in members and v not in previous:
                    previous[v] = u
                    following.append(v)
        frontier = following
    return comp

count = sum(len(e) for e in edges.values())
if os.environ.get("GRAPH") == "1":
    pairs = [(u, v, s) for u in sorted(edges) for v, s in sorted(edges[u].items())]
    for (u, v, _), name in zip(pairs, demangle([s for _, _, s in pairs])):
        print(f"{u} -> {v}    ({name})")

cycles = [c for c in comps if len(c) > 1]
if not cycles and not wrong:
    print(f"check-deps: {len(units)} units in {len(layers)} layers, {count} dependencies between them, "
          "none upward, no cycle")
    sys.exit(0)
for (u, v, _, why), name in zip(wrong, demangle([w[2] for w in wrong])):
    print(f"check-deps: {why}: {u} -> {v}    ({name})", file=sys.stderr)
for comp in cycles:
    path = cycle_in(comp)
    print("check-deps: these units need each other: " + ", ".join(comp), file=sys.stderr)
    names = demangle([edges[a][b] for a, b in zip(path, path[1:])])
    for (a, b), name in zip(zip(path, path[1:]), names):
        print(f"  {a} -> {b}    ({name})", file=sys.stderr)
sys.exit(1)
PY
