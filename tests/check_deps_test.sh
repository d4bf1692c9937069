#!/usr/bin/env bash
# scripts/check-deps.sh on a small tree of its own: a tree that calls only downward passes, and
# each planted wrong edge fails it, named in the message: a call up a layer, one format's unit
# calling another's, two units of one layer needing each other.
#
#   check_deps_test.sh <source directory> <C++ compiler>
set -euo pipefail
source_dir="$1"
cxx="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# unit <layer/name> <code>: the source and its object where a CMake build would put it.
unit() {
  mkdir -p "$work/src/$(dirname "$1")" "$work/build/$(dirname "$1")/CMakeFiles/t.dir"
  printf '%s\n' "$2" >"$work/src/$1.cpp"
  "$cxx" -c "$work/src/$1.cpp" -o "$work/build/$(dirname "$1")/CMakeFiles/t.dir/$(basename "$1").cpp.o"
}
remove() {
  rm -f "$work/src/$1.cpp" "$work/build/$(dirname "$1")/CMakeFiles/t.dir/$(basename "$1").cpp.o"
}
check() {
  bash "$source_dir/scripts/check-deps.sh" "$work/build" --source "$work/src" >"$work/out" 2>&1
}
expect_pass() {
  if check; then echo "passes: $1"; else echo "FAILED: $1 should pass"; cat "$work/out"; failures=$((failures + 1)); fi
}
# expect_fail <what> <text the message must hold>
expect_fail() {
  if check; then
    echo "FAILED: $1 should fail"; cat "$work/out"; failures=$((failures + 1))
  elif ! grep -qF -- "$2" "$work/out"; then
    echo "FAILED: $1: the message lacks \"$2\""; cat "$work/out"; failures=$((failures + 1))
  else
    echo "fails: $1"
  fi
}

unit image/base 'int base() { return 1; }'
unit formats/png_read 'int base(); int pngRead() { return base(); }'
unit formats/png_write 'int pngRead(); int pngWrite() { return pngRead(); }'
unit formats/bmp 'int base(); int bmp() { return base(); }'
unit dispatch/table 'int pngWrite(); int bmp(); int table() { return pngWrite() + bmp(); }'
unit plugin/writers 'int table(); int writers() { return table(); }'
unit tool/run 'int table(); int base(); int run() { return table() + base(); }'
unit tool/main 'int run(); int main() { return run(); }'
expect_pass "calls down the layers and within one format"

unit image/planted 'int table(); int planted() { return table(); }'
expect_fail "the base calling the dispatch layer" "image/ calls up into dispatch/: image/planted -> dispatch/table    (table())"
remove image/planted

unit plugin/planted 'int run(); int planted() { return run(); }'
expect_fail "the plugin calling the tool" "plugin/ calls up into tool/: plugin/planted -> tool/run"
remove plugin/planted

unit formats/tga 'int bmp(); int tga() { return bmp(); }'
expect_fail "one format's unit calling another's" "one format's unit calls another's: formats/tga -> formats/bmp"
remove formats/tga

unit tool/a 'int b(); int a() { return b(); }'
unit tool/b 'int a(); int b() { return a(); }'
expect_fail "two units needing each other" "these units need each other: tool/a, tool/b"
remove tool/a
remove tool/b

# An object whose source is gone is stale, whatever it calls.
unit image/stale 'int run(); int stale() { return run(); }'
rm "$work/src/image/stale.cpp"
expect_pass "an object left behind by a removed source"

[ $failures -eq 0 ]
