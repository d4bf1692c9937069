#!/usr/bin/env bash
# Packs what a Windows user downloads from a Windows build directory: dist/tarvolux-<arch>.zip
# (arch win64 or win32) with tarvolux.exe, tarvolux_plugin.dll, tarvolux_plugin.h and a short
# readme. scripts/test-windows.sh calls it after the suite has passed.
#
#   package-windows.sh <build dir> <win64|win32>
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
arch="$2"
case "$arch" in
  win64) triple=x86_64-w64-mingw32 title="tarvolux for 64-bit Windows" ;;
  win32) triple=i686-w64-mingw32 title="tarvolux for 32-bit Windows" ;;
  *) echo "package-windows: the architecture is win64 or win32, not '$arch'" >&2; exit 2 ;;
esac
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
folder="$stage/tarvolux-$arch"
mkdir -p "$folder" dist
cp "$build/tarvolux.exe" "$build/plugin/tarvolux_plugin.dll" plugin/tarvolux_plugin.h "$folder/"
{ echo "$title"; echo "$title" | sed 's/./=/g'; cat packaging/windows/README.txt; } >"$folder/README.txt"
# Line ends for Notepad; symbols are of no use to the user.
sed -i 's/$/\r/' "$folder/README.txt"
"$triple-strip" "$folder/tarvolux.exe" "$folder/tarvolux_plugin.dll"
rm -f "dist/tarvolux-$arch.zip"
(cd "$stage" && zip -q -X -r "$OLDPWD/dist/tarvolux-$arch.zip" "tarvolux-$arch")
echo "Wrote $(pwd)/dist/tarvolux-$arch.zip"
