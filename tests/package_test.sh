#!/usr/bin/env bash
# The Debian package as a user meets it: made by cpack from the build tree, unpacked into a
# scratch root, its tool run on the sample renders (the same bytes as the built tool), its man
# page rendered by man without a warning, and the example host compiled against the installed
# header and run with the installed module, both found through the installed pkg-config file.
#
#   package_test.sh <build directory> <source directory>
set -euo pipefail
build="$1"
source="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack -B "$scratch/package" --config "$build/CPackConfig.cmake" >/dev/null 2>&1 || fail "cpack failed"
debs=("$scratch"/package/tarvolux_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb"
deb="${debs[0]}"
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libpng16-16 libjpeg62-turbo zlib1g libdeflate0 libopenexr-3-1; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# The installed tool gives what the built one gives, for an 8-bit and a Radiance output.
for out in avg.png avg.hdr; do
  "$root/usr/bin/tarvolux" -filespec="$source/samples/renders/*.hdr" -outfile="$scratch/$out" -gamma=2.2 \
    > "$scratch/installed.txt" || fail "installed tarvolux failed for $out"
  "$build/tarvolux" -filespec="$source/samples/renders/*.hdr" -outfile="$scratch/built-$out" -gamma=2.2 \
    > "$scratch/built.txt"
  [ "$(wc -l < "$scratch/installed.txt")" -eq 6 ] || fail "not six progress lines: $(cat "$scratch/installed.txt")"
  cmp -s "$scratch/installed.txt" "$scratch/built.txt" || fail "progress lines differ"
  cmp -s "$scratch/$out" "$scratch/built-$out" || fail "$out differs from the built tool's"
done

# The man page: rendered, and without a warning from groff.
page="$root/usr/share/man/man1/tarvolux.1.gz"
[ -f "$page" ] || fail "no man page"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > "$scratch/page.txt")"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
grep -q 'EXIT STATUS' "$scratch/page.txt" || fail "man page not rendered"

# A host built and run as the pkg-config file tells it.
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
read -r -a cflags <<< "$(pkg-config --define-prefix --cflags tarvolux)"
plugin="$(pkg-config --define-prefix --variable=plugin tarvolux)"
[ -f "$plugin" ] || fail "pkg-config names $plugin, which is not there"
examples="$root/usr/share/doc/tarvolux/examples"
c++ -std=c++20 "${cflags[@]}" "$examples/example_host.cpp" "$examples/module_loader_posix.cpp" -o "$scratch/host" -ldl
mkdir "$scratch/written"
"$scratch/host" "$plugin" "$scratch/written" > /dev/null || fail "the example host could not write its files"
[ "$(ls "$scratch/written" | wc -l)" -eq 10 ] || fail "the host wrote $(ls "$scratch/written")"
echo "package: $(basename "$deb") installs and works"
