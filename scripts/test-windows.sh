#!/usr/bin/env bash
# Builds tarvolux for 32-bit Windows and runs the test suite under Wine, then leaves
# dist/tarvolux-win32.zip. Installs what is missing (MinGW-w64, Wine with 32-bit support) and
# cross-builds static zlib, libpng, libjpeg-turbo and GoogleTest once into a cache outside the work
# tree ($TARVOLUX_WIN32_CACHE, default /opt/tarvolux-win32 or ~/.cache/tarvolux-win32), shared by
# every work tree of the machine. Several work trees may run this at the same time: each build
# directory has its own Wine prefix and server, and the cache is built under a lock.
# Compiler warnings are errors, as in scripts/test.sh (TARVOLUX_WERROR=OFF lets them through).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/${TARVOLUX_WIN32_BUILD:-build-win32}"
jobs="$(nproc)"
werror="-DTARVOLUX_WERROR=${TARVOLUX_WERROR:-ON}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if [ -z "${TARVOLUX_WIN32_CACHE:-}" ]; then
  if [ -w /opt ] || [ -w /opt/tarvolux-win32 ]; then
    TARVOLUX_WIN32_CACHE=/opt/tarvolux-win32
  else
    TARVOLUX_WIN32_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/tarvolux-win32"
  fi
fi
cache="$TARVOLUX_WIN32_CACHE"
toolchain="$root/cmake/i686-w64-mingw32.cmake"

say() { echo "test-windows: $*"; }
fail() { echo "test-windows: $*" >&2; exit 1; }

apt() {
  # Another process may hold the package lock for a while: wait for it rather than fail.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# 1. Packages. wine32 needs the i386 architecture; the libraries are built from Debian's own
#    source packages, so source entries are added for the archive's main suites.
install_packages() {
  local wanted=(g++-mingw-w64-i686-posix libz-mingw-w64-dev nasm cmake make dpkg-dev googletest
                wine wine64 wine32:i386 zip g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev libgtest-dev binutils)
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  local sources=/etc/apt/sources.list.d/debian-src.sources
  local need_src=0
  [ -f "$sources" ] || grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ || need_src=1
  [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  if [ $need_src -eq 1 ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      awk 'BEGIN { RS = ""; ORS = "\n\n" } /Suites: [a-z]+ [a-z]+-updates/ { sub(/Types: deb/, "Types: deb-src"); print }' \
        /etc/apt/sources.list.d/debian.sources | $sudo tee "$sources" >/dev/null
    else
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | grep -v security | $sudo tee "$sources.list" >/dev/null
    fi
  fi
  say "installing: ${missing[*]:-source package lists}"
  apt update -qq
  [ ${#missing[@]} -eq 0 ] || apt install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# 2. Static libraries for the cross build, built once per recipe (compiler and toolchain file)
#    into a folder of their own, under a lock: a second run, or one that waited for another,
#    finds the stamp and goes on, and a work tree with another recipe never pulls the libraries
#    from under a build that is using them.
build_libraries() {
  local recipe key dir
  recipe="recipe 1; $(i686-w64-mingw32-g++-posix --version | head -n1); $(sha256sum "$toolchain" | cut -c1-64)"
  key="$(echo "$recipe" | sha256sum | cut -c1-12)"
  dir="$cache/$key"
  export TARVOLUX_WIN32_SYSROOT="$dir/sysroot"
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$dir/stamp" ]; then
    exec 9>&-
    return 0
  fi
  say "cross-building zlib, libpng, libjpeg-turbo and GoogleTest into $dir"
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/sysroot"
  local tc=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/sysroot")
  (
    set -e
    cd "$dir/src"
    apt-get source -qq libjpeg-turbo libpng1.6 >/dev/null 2>&1
    local jpeg png
    jpeg="$(find . -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)"
    png="$(find . -maxdepth 1 -type d -name 'libpng1.6-*' | head -n1)"
    [ -n "$jpeg" ] && [ -n "$png" ] || { echo "source packages missing" >&2; exit 1; }
    cmake -S "$jpeg" -B build-jpeg "${tc[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
      -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF >/dev/null
    cmake --build build-jpeg -j"$jobs" >/dev/null
    cmake --install build-jpeg >/dev/null
    cmake -S "$png" -B build-png "${tc[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF >/dev/null
    cmake --build build-png -j"$jobs" >/dev/null
    cmake --install build-png >/dev/null
    cmake -S /usr/src/googletest -B build-gtest "${tc[@]}" >/dev/null
    cmake --build build-gtest -j"$jobs" >/dev/null
    cmake --install build-gtest >/dev/null
  ) || { exec 9>&-; fail "building the Windows libraries failed"; }
  rm -rf "$dir/src"
  echo "$recipe" >"$dir/stamp"
  # The toolchain file's default, for builds by hand: the libraries built last.
  [ ! -e "$cache/sysroot" ] || [ -L "$cache/sysroot" ] || rm -rf "$cache/sysroot" "$cache/stamp"
  ln -sfn "$key/sysroot" "$cache/sysroot"
  exec 9>&-
}

# 3. This build directory's own Wine prefix and server: stopping it never touches another run's.
export WINEDEBUG=-all WINEARCH=win32 WINEPREFIX="$build/wineprefix"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

probe_wine() {
  mkdir -p "$build"
  printf '#include <cstdio>\nint main() { std::puts("wine runs 32-bit programs"); return 3; }\n' >"$build/probe.cpp"
  i686-w64-mingw32-g++-posix -static "$build/probe.cpp" -o "$build/probe.exe"
  local out rc
  set +e
  out="$(wine "$build/probe.exe" 2>/dev/null)"
  rc=$?
  set -e
  # Without wine32 a 32-bit program prints nothing and "exits 0": a test run would look green.
  [ "${out%$'\r'}" = "wine runs 32-bit programs" ] && [ $rc -eq 3 ] ||
    fail "Wine cannot run a 32-bit Windows program (output '$out', status $rc): is wine32:i386 installed?"
}

install_packages
build_libraries
trap stop_wine EXIT
stop_wine  # a server left running by an earlier run of this build directory would never end
probe_wine
# A server that stays up for the whole run (once the probe's own has gone), started away from
# ctest's pipes: a server started by a test would hold its output open.
wineserver -w
wineserver -p >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true

# The Linux build the Windows one is compared with, byte for byte (scripts/test.sh has built it).
if [ -f "$root/build/CMakeCache.txt" ]; then
  cmake --build "$root/build" -j"$jobs" --target tarvolux tarvolux_plugin tarvolux_example_host >/dev/null
else
  bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release "$werror" >/dev/null
fi

# Libraries found in another cache folder are not looked for again by CMake: start afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qF "$TARVOLUX_WIN32_SYSROOT/" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "$werror" \
  -DTARVOLUX_REFERENCE_BUILD="$root/build" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900

# 4. What a Windows user downloads.
bash scripts/package-windows.sh "$build"
