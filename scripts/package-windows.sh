#!/usr/bin/env bash
# Packs what a Windows user downloads from a Windows build directory (default build-win32):
# dist/tarvolux-win32.zip with tarvolux.exe, tarvolux_plugin.dll, tarvolux_plugin.h and a short
# readme. scripts/test-windows.sh calls it after the suite has passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-win32}"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/tarvolux-win32" dist
cp "$build/tarvolux.exe" "$build/plugin/tarvolux_plugin.dll" plugin/tarvolux_plugin.h "$stage/tarvolux-win32/"
cp packaging/win32/README.txt "$stage/tarvolux-win32/README.txt"
# Line ends for Notepad; symbols are of no use to the user.
sed -i 's/$/\r/' "$stage/tarvolux-win32/README.txt"
i686-w64-mingw32-strip "$stage/tarvolux-win32/tarvolux.exe" "$stage/tarvolux-win32/tarvolux_plugin.dll"
rm -f dist/tarvolux-win32.zip
(cd "$stage" && zip -q -X -r "$OLDPWD/dist/tarvolux-win32.zip" tarvolux-win32)
echo "Wrote $(pwd)/dist/tarvolux-win32.zip"
