#!/usr/bin/env bash
# Writes the OpenEXR fixtures with oiiotool (Debian's openimageio-tools) and, for each, the
# picture as oiiotool decodes it: its display window as 32-bit float RGBA in an uncompressed TIFF
# (alpha 1 where a file without A has pixels, 0 outside the data window). fixtures.txt lists each
# fixture with the layer to read (- for none) and its dump; fixtures whose pictures decode alike
# share one dump.
#
#   bash tests/data/exr/make_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.exr ./*.tif fixtures.txt
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# 9 x 37: ZIP's 16-line chunks, PIZ's and DWAA's 32, DWAB's one chunk; 8 x 8 tiles cut at both
# edges. Values from -0.5 to 6, alpha from 0.25 at the top to 1 at the bottom.
src="$scratch/source.exr"
oiiotool --pattern noise:type=uniform:min=-0.5:max=6:seed=7 9x37 3 --pattern fill:top=0.25:bottom=1 9x37 1 \
  --chappend --chnames R,G,B,A -d float -o "$src"
half="$scratch/half.exr"
oiiotool "$src" --mulc 0.5 -d half -o "$half"

make() {  # name oiiotool-arguments...
  local name="$1"
  shift
  oiiotool "$@" -o "$name"
}

has_channel() {  # file channel
  oiiotool --info -v "$1" | grep 'channel list:' | grep -qE "[ ,]$2(,|\$)"
}

dump() {  # name layer
  local name="$1" layer="$2" dump="$scratch/dump.tif" p="" select=()
  [ "$layer" = - ] || [ "$layer" = diffuse ] || p="$layer."
  # One picture: the first part (or the one named diffuse), level 0.
  select=(--subimage 0 --unmip)
  [ "$layer" = diffuse ] && select=(--subimage diffuse --unmip)
  # A missing A channel is 1 wherever the file has pixels: made before the padding.
  if has_channel "$name" "${p}A"; then
    select+=(--ch "${p}R,${p}G,${p}B,${p}A")
  else
    select+=(--ch "${p}R,${p}G,${p}B,A=1")
  fi
  oiiotool "$name" "${select[@]}" --chnames R,G,B,A --croptofull --eraseattrib ".*" --attrib DateTime "2000:01:01 00:00:00" --nosoftwareattrib -d float \
    --scanline --compression none -o "$dump"
  local same=""
  for existing in ./*.tif; do
    [ -e "$existing" ] && cmp -s "$existing" "$dump" && same="${existing#./}"
  done
  if [ -z "$same" ]; then
    same="${name%.exr}"; [ "$layer" = - ] || same="$same-$layer"; same="$same.tif"
    cp "$dump" "$same"
  fi
  echo "$name $layer $same" >>fixtures.txt
}

for c in none rle zips zip piz pxr24 b44 b44a dwaa dwab; do
  for d in half float; do
    make "scan-$c-$d.exr" "$src" -d "$d" --compression "$c"
    dump "scan-$c-$d.exr" -
  done
done
make tiled-zip-half.exr "$src" -d half --tile 8 8 --compression zip
dump tiled-zip-half.exr -
make tiled-piz-float.exr "$src" -d float --tile 8 8 --compression piz
dump tiled-piz-float.exr -
# A MIP-map: level 0 is the picture.
oiiotool "$src" -d half --tile 8 8 --compression zip -otex mipmap-zip-half.exr
dump mipmap-zip-half.exr -
make no-alpha.exr "$src" --ch R,G,B -d half --compression zip
dump no-alpha.exr -
# Data window inside the display window; across its corner; around it (display window smaller).
make window-inside.exr "$src" --crop 5x20+2+9 -d half --compression zip
dump window-inside.exr -
make window-across.exr "$src" --crop 8x20-3-4 -d half --compression zip
dump window-across.exr -
make window-around.exr "$src" --fullsize 5x25+2+5 -d half --compression piz
dump window-around.exr -
# Layers as Blender writes them: ViewLayer.Combined and others in one part.
make layers.exr "$src" --ch R,G,B,A "$half" --ch R,G,B --chappend "$src" --ch R --chappend \
  --chnames ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A,ViewLayer.Diffuse.R,ViewLayer.Diffuse.G,ViewLayer.Diffuse.B,ViewLayer.Depth.Z \
  -d half --compression zip
dump layers.exr ViewLayer.Combined
dump layers.exr ViewLayer.Diffuse
# Two parts named beauty and diffuse, their channels unprefixed.
make parts.exr "$src" --attrib oiio:subimagename beauty "$half" --attrib oiio:subimagename diffuse --siappend \
  -d half --compression zip
dump parts.exr -
dump parts.exr diffuse
