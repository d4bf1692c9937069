#!/usr/bin/env bash
# Writes the TIFF fixtures with oiiotool (Debian's openimageio-tools), ImageMagick's convert and
# libtiff's tiffcp (libtiff-tools) and, for each, the picture as oiiotool reads it: 32-bit float
# RGBA in an uncompressed TIFF, samples as stored (alpha kept unassociated where the file says
# so), turned upright by the orientation tag, grey repeated into red, green and blue, alpha 1
# where the file has none. fixtures.txt lists each fixture with its dump; fixtures whose pictures
# read alike share one dump.
#
#   bash tests/data/tiff/make_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.tif fixtures.txt
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# 9 x 37: strips of 32 rows and tiles of 16 x 16 cut at both edges; every orientation changes
# the picture. Integers from noise over 0..1, floats over -0.5..6; alpha from 0.25 to 1.
src="$scratch/source.exr"
oiiotool --pattern noise:type=uniform:min=0:max=1:seed=7 9x37 3 --pattern fill:top=0.25:bottom=1 9x37 1 \
  --chappend --chnames R,G,B,A -d float -o "$src"
wide="$scratch/wide.exr"
oiiotool --pattern noise:type=uniform:min=-0.5:max=6:seed=9 9x37 3 --pattern fill:top=0.25:bottom=1 9x37 1 \
  --chappend --chnames R,G,B,A -d float -o "$wide"
png="$scratch/source.png"
oiiotool "$src" -d uint16 -o "$png"
png8="$scratch/source8.png"
oiiotool "$src" -d uint8 -o "$png8"

oiio() {  # name oiiotool-arguments...
  local name="$1"
  shift
  oiiotool "$@" --eraseattrib Software --nosoftwareattrib --attrib DateTime "2000:01:01 00:00:00" -o "$name"
}

magick() {  # name convert-arguments...
  local name="$1"
  shift
  convert "$@" -strip "$name"
}

dump() {  # name
  local name="$1" channels colour alpha out="$scratch/dump.tif"
  channels="$(oiiotool --info -v "$name" | sed -n 's/^ *channel list: //p' | tr -d ' ')"
  case ",$channels," in
    *,R,G,B,*) colour="R,G,B" ;;
    *) colour="${channels%%,*},${channels%%,*},${channels%%,*}" ;;
  esac
  case ",$channels," in
    *,A,*) alpha=A ;;
    *) alpha=A=1 ;;
  esac
  # oiiotool 2.4 turns orientations 5 and 7 each the other's way (its 5 mirrors across the
  # anti-diagonal); the standard's 5 is the transpose, as ImageMagick's -auto-orient has it too.
  local turn=()
  case "$(oiiotool --info -v "$name" | sed -n 's/^ *Orientation: \([0-9]\).*/\1/p')" in
    5) turn=(--orientation 7) ;;
    7) turn=(--orientation 5) ;;
  esac
  oiiotool --iconfig oiio:UnassociatedAlpha 1 "$name" "${turn[@]}" --reorient --ch "$colour,$alpha" --chnames R,G,B,A \
    --eraseattrib ".*" --attrib DateTime "2000:01:01 00:00:00" --nosoftwareattrib -d float --scanline --compression none \
    -o "$out"
  local same=""
  for existing in ./dump-*.tif; do
    [ -e "$existing" ] && cmp -s "$existing" "$out" && same="${existing#./}"
  done
  if [ -z "$same" ]; then
    same="dump-${name%.tif}.tif"
    cp "$out" "$same"
  fi
  echo "$name $same" >>fixtures.txt
}

# oiiotool: every sample type, grey to RGBA and extra samples, strips and tiles, contiguous and
# separate planes, its compressions with their predictors (2 for integers, 3 for floats), alpha
# associated (its default) and unassociated, every orientation.
oiio o-u8-rgb-none.tif "$src" --ch R,G,B -d uint8 --compression none
oiio o-u8-rgba-lzw.tif "$src" -d uint8 --compression lzw
oiio o-u16-rgba-zip.tif "$src" -d uint16 --compression zip
oiio o-u32-rgb-zip.tif "$src" --ch R,G,B -d uint32 --compression zip
oiio o-half-rgba-zip.tif "$wide" -d half --attrib tiff:half 1 --compression zip
oiio o-float-rgba-lzw.tif "$wide" -d float --compression lzw
oiio o-double-rgb-none.tif "$wide" --ch R,G,B -d double --compression none
oiio o-u8-grey-packbits.tif "$src" --ch G -d uint8 --compression packbits
oiio o-u16-greyalpha-zip.tif "$src" --ch G,A --chnames Y,A -d uint16 --compression zip
oiio o-u8-rgb-jpeg.tif "$src" --ch R,G,B -d uint8 --compression jpeg:90
oiio o-u16-rgba-tiles.tif "$src" -d uint16 --tile 16 16 --compression zip
oiio o-float-rgba-separate.tif "$wide" -d float --planarconfig separate --compression zip
oiio o-u8-rgba-tiles-separate.tif "$src" -d uint8 --tile 16 16 --planarconfig separate --compression lzw
oiio o-u16-rgba-unassociated.tif "$src" --attrib oiio:UnassociatedAlpha 1 -d uint16 --compression zip
oiio o-u8-rgbaz-extra.tif "$src" "$src" --ch R --chappend --chnames R,G,B,A,Z -d uint8 --compression zip
oiio o-u8-rgbz-unspecified.tif "$src" --ch R,G,B --pattern fill:top=0.25:bottom=1 9x37 1 --chappend \
  --chnames R,G,B,Z -d uint8 --compression zip
for o in 2 3 4 5 6 7 8; do
  oiio "o-u8-rgba-orientation$o.tif" "$src" --orientation "$o" -d uint8 --compression zip
done

# ImageMagick: big-endian files, its compressions (LZMA, Zstandard, WebP, its JPEG, PackBits),
# separate planes, tiles, half and float samples, associated alpha, an orientation.
magick m-u16-rgba-lzma.tif "$png" -type TrueColorAlpha -depth 16 -compress LZMA
magick m-u8-rgb-zstd.tif "$png8" -alpha off -type TrueColor -depth 8 -compress Zstd
magick m-u8-rgba-webp.tif "$png8" -type TrueColorAlpha -depth 8 -define webp:lossless=true -compress WebP
magick m-u16-rgb-msb-zip.tif "$png" -alpha off -type TrueColor -depth 16 -define tiff:endian=msb -compress Zip \
  -define tiff:predictor=2
# Big-endian floats without a predictor: libtiff 4.5 writes big-endian files with the
# floating-point predictor that it (and so oiiotool) cannot read back. ImageMagick says it cannot
# set the predictor of an uncompressed file, and writes it.
magick m-float-rgba-msb.tif "$png" -type TrueColorAlpha -define quantum:format=floating-point -depth 32 \
  -define tiff:endian=msb -compress None 2>/dev/null || [ -s m-float-rgba-msb.tif ]
magick m-half-rgb.tif "$png" -alpha off -type TrueColor -define quantum:format=floating-point -depth 16 -compress LZW
magick m-u8-rgba-associated.tif "$png8" -type TrueColorAlpha -depth 8 -define tiff:alpha=associated -compress LZW
magick m-u8-rgb-planes.tif "$png8" -alpha off -type TrueColor -depth 8 -interlace Plane -compress LZW
magick m-u16-rgba-tiles.tif "$png" -type TrueColorAlpha -depth 16 -define tiff:tile-geometry=16x16 -compress Zip
magick m-u8-rgb-jpeg.tif "$png8" -alpha off -type TrueColor -depth 8 -quality 90 -compress JPEG
magick m-u8-grey-packbits.tif "$png8" -alpha off -colorspace Gray -type Grayscale -depth 8 -compress RLE
magick m-u8-rgb-orientation6.tif "$png8" -alpha off -type TrueColor -depth 8 -orient RightTop -compress Zip

# libtiff's own copier: LERC (lossless), and Zstandard over floats with the floating-point
# predictor.
tiffcp -c lerc o-float-rgba-lzw.tif t-float-rgba-lerc.tif
tiffcp -c zstd:p3 o-float-rgba-lzw.tif t-float-rgba-zstd.tif

for f in ./*.tif; do
  case "$f" in ./dump-*) continue ;; esac
  dump "${f#./}"
done
