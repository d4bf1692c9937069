#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (only what is missing), then configures and
# builds into the directory given as $1 with the CMake options that follow. Unless those turn the
# tests off, the tools the tests check against are installed too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev libdeflate-dev libopenexr-dev libimath-dev
          libtiff-dev libopencolorio-dev libgtest-dev binutils python3)
case " $* " in
  *" -DTARVOLUX_BUILD_TESTS=OFF "*) ;;
  # vips: an independent Radiance reader and writer, with pngcheck an independent PNG reader,
  # oiiotool an independent OpenEXR reader and writer; ocioconvert (opencolorio-tools) applies
  # OpenColorIO's views on its own. The TIFF fixtures' script also runs ImageMagick and tiffcp
  # (imagemagick, libtiff-tools); Blender's views are checked only where Blender is installed (not
  # installed here: hundreds of megabytes). The package test makes a .deb (dpkg-dev, file), renders
  # the man page (man-db, groff-base) and asks pkg-config (pkgconf). The farm tests run the
  # README's recipes with GNU parallel and on a Slurm cluster of their own (slurm-wlm, munge).
  *) packages+=(libvips-tools pngcheck openimageio-tools opencolorio-tools dpkg-dev file man-db groff-base
                pkgconf parallel slurm-wlm munge) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build="${1:-build}"
shift || true
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
