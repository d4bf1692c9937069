#!/usr/bin/env bash
# Builds tarvolux for 64-bit and for 32-bit Windows, runs the test suite under Wine for each one
# this machine can run, and leaves dist/tarvolux-win64.zip and dist/tarvolux-win32.zip.
#
# The 64-bit suite always runs. Some kernels refuse every 32-bit program (no IA-32 emulation):
# there the 32-bit program and plugin are still built, the plugin's exports checked and the zip
# packed, and one line says why its suite did not run. Where the kernel runs 32-bit programs but
# Wine cannot (wine32 missing or broken), the script fails: a suite that silently did not run
# must never pass.
#
# Installs what is missing (MinGW-w64 for both architectures, Wine with 32-bit support) and
# cross-builds static libpng, libjpeg-turbo, libdeflate, Imath, OpenEXR, libtiff and GoogleTest once
# per architecture (zlib is Debian's MinGW build) into a cache outside the work tree
# ($TARVOLUX_WINDOWS_CACHE, default /opt/tarvolux-windows or ~/.cache/tarvolux-windows), shared by
# every work tree of the machine. Several work trees may run this at the same time: each build
# directory has its own Wine prefix and server, and the cache is built under a lock. Compiler
# warnings are errors, as in scripts/test.sh (TARVOLUX_WERROR=OFF lets them through).
#
# TARVOLUX_IA32_PROBE names the 32-bit Linux program that tells whether the kernel runs 32-bit
# code (default: the i386 dynamic loader that wine32 brings); a program of a foreign architecture
# there shows what the script does on a machine that cannot.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
werror="-DTARVOLUX_WERROR=${TARVOLUX_WERROR:-ON}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if [ -z "${TARVOLUX_WINDOWS_CACHE:-}" ]; then
  if [ -w /opt ] || [ -w /opt/tarvolux-windows ]; then
    TARVOLUX_WINDOWS_CACHE=/opt/tarvolux-windows
  else
    TARVOLUX_WINDOWS_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/tarvolux-windows"
  fi
fi
cache="$TARVOLUX_WINDOWS_CACHE"

say() { echo "test-windows: $*"; }
fail() { echo "test-windows: $*" >&2; exit 1; }

apt() {
  # Another process may hold the package lock for a while: wait for it rather than fail.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# 1. Packages. wine32 needs the i386 architecture; the libraries are built from Debian's own
#    source packages, so source entries are added for the archive's main suites.
install_packages() {
  local wanted=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm cmake make
                dpkg-dev googletest wine wine64 wine32:i386 zip g++ libpng-dev libjpeg62-turbo-dev zlib1g-dev
                libopenexr-dev libimath-dev libgtest-dev binutils libdeflate-dev)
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

# 2. Static libraries for one architecture's cross build ($1: the MinGW triple), built once per
#    recipe (compiler and toolchain files) into a folder of their own, under a lock: a second
#    run, or one that waited for another, finds the stamp and goes on, and a work tree with
#    another recipe never pulls the libraries from under a build that is using them. Sets
#    TARVOLUX_WINDOWS_SYSROOT.
build_libraries() {
  local triple="$1" toolchain="$root/cmake/$1.cmake" recipe key dir
  recipe="recipe 4; $triple; $($triple-g++-posix --version | head -n1); $(cat "$toolchain" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-64)"
  key="$(echo "$recipe" | sha256sum | cut -c1-12)"
  dir="$cache/$key"
  export TARVOLUX_WINDOWS_SYSROOT="$dir/sysroot"
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$dir/stamp" ]; then
    build_libtiff "$triple" "$dir" || { exec 9>&-; fail "building libtiff for $triple failed"; }
    exec 9>&-
    return 0
  fi
  say "cross-building libpng, libjpeg-turbo, libdeflate, Imath, OpenEXR and GoogleTest for $triple into $dir"
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/sysroot"
  local tc=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/sysroot")
  (
    set -e
    cd "$dir/src"
    apt-get source -qq libjpeg-turbo libpng1.6 libdeflate imath openexr >/dev/null 2>&1
    local jpeg png deflate imath exr
    jpeg="$(find . -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)"
    png="$(find . -maxdepth 1 -type d -name 'libpng1.6-*' | head -n1)"
    deflate="$(find . -maxdepth 1 -type d -name 'libdeflate-*' | head -n1)"
    imath="$(find . -maxdepth 1 -type d -name 'imath-*' | head -n1)"
    exr="$(find . -maxdepth 1 -type d -name 'openexr-*' | head -n1)"
    [ -n "$jpeg" ] && [ -n "$png" ] && [ -n "$deflate" ] && [ -n "$imath" ] && [ -n "$exr" ] ||
      { echo "source packages missing" >&2; exit 1; }
    cmake -S "$jpeg" -B build-jpeg "${tc[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
      -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF >/dev/null
    cmake --build build-jpeg -j"$jobs" >/dev/null
    cmake --install build-jpeg >/dev/null
    cmake -S "$png" -B build-png "${tc[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF >/dev/null
    cmake --build build-png -j"$jobs" >/dev/null
    cmake --install build-png >/dev/null
    # libdeflate 1.14 builds with its own Makefile, which names a MinGW static library
    # libdeflatestatic.lib; installed as libdeflate.a, the name the linker looks for.
    make -s -C "$deflate" -j"$jobs" CC="$triple-gcc-posix" AR="$triple-ar" libdeflatestatic.lib >/dev/null
    mkdir -p "$dir/sysroot/include" "$dir/sysroot/lib"
    cp "$deflate/libdeflate.h" "$dir/sysroot/include/"
    cp "$deflate/libdeflatestatic.lib" "$dir/sysroot/lib/libdeflate.a"
    # The libraries alone: no tools, tests, examples or documentation.
    cmake -S "$imath" -B build-imath "${tc[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DPYTHON=OFF \
      -DDOCS=OFF >/dev/null
    cmake --build build-imath -j"$jobs" >/dev/null
    cmake --install build-imath >/dev/null
    cmake -S "$exr" -B build-exr "${tc[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DOPENEXR_BUILD_TOOLS=OFF \
      -DOPENEXR_INSTALL_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF -DDOCS=OFF >/dev/null
    # OpenEXR's own warnings fill pages; they are kept in a log, shown when the build fails.
    cmake --build build-exr -j"$jobs" >build-exr.log 2>&1 || { tail -n 40 build-exr.log >&2; exit 1; }
    cmake --install build-exr >/dev/null
    cmake -S /usr/src/googletest -B build-gtest "${tc[@]}" >/dev/null
    cmake --build build-gtest -j"$jobs" >/dev/null
    cmake --install build-gtest >/dev/null
  ) || { exec 9>&-; fail "building the Windows libraries for $triple failed"; }
  rm -rf "$dir/src"
  echo "$recipe" >"$dir/stamp"
  build_libtiff "$triple" "$dir" || { exec 9>&-; fail "building libtiff for $triple failed"; }
  # The toolchain file's default, for builds by hand: the libraries built last for this compiler.
  ln -sfn "$key/sysroot" "$cache/$triple"
  exec 9>&-
}

# libtiff, added to a sysroot of the libraries above under its own stamp (a sysroot built before
# it had libtiff gets it without the others being built again): static, with the zlib, libdeflate
# and libjpeg beside it; no other codec library, no tools. Called under the cache's lock.
build_libtiff() {
  local triple="$1" dir="$2" tiff
  [ -f "$dir/stamp-tiff" ] && return 0
  say "cross-building libtiff for $triple into $dir"
  rm -rf "$dir/src-tiff"
  mkdir -p "$dir/src-tiff"
  (
    set -e
    cd "$dir/src-tiff"
    apt-get source -qq tiff >/dev/null 2>&1
    tiff="$(find . -maxdepth 1 -type d -name 'tiff-*' | head -n1)"
    [ -n "$tiff" ] || { echo "source package tiff missing" >&2; exit 1; }
    cmake -S "$tiff" -B build-tiff -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$dir/sysroot" -DTARVOLUX_WINDOWS_SYSROOT="$dir/sysroot" -DBUILD_SHARED_LIBS=OFF \
      -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dold-jpeg=ON -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
      -Dpixarlog=ON -Dcxx=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
      >build-tiff.log 2>&1 || { tail -n 40 build-tiff.log >&2; exit 1; }
    cmake --build build-tiff -j"$jobs" >>build-tiff.log 2>&1 || { tail -n 40 build-tiff.log >&2; exit 1; }
    cmake --install build-tiff >/dev/null
  ) || return 1
  rm -rf "$dir/src-tiff"
  touch "$dir/stamp-tiff"
}

# 3. Whether this machine's kernel runs 32-bit x86 programs at all. A kernel without IA-32
#    emulation refuses them with "Exec format error" (the shell's status 126), whatever Wine has
#    installed; any other outcome means it runs them, and Wine must then run them too.
kernel_runs_32bit() {
  local probe="${TARVOLUX_IA32_PROBE:-/lib/ld-linux.so.2}" out rc
  [ -e "$probe" ] || fail "$probe is missing: is wine32:i386 installed?"
  set +e
  out="$("$probe" --version 2>&1)"
  rc=$?
  set -e
  [ $rc -eq 126 ] && [[ "$out" == *"format error"* || "$out" == *"cannot execute binary file"* ]] && return 1
  return 0
}

# 4. A build directory's own Wine prefix and server: stopping it never touches another run's.
#    $1: the build directory; $2: win32 or win64.
use_wine() {
  export WINEDEBUG=-all WINEARCH="$2" WINEPREFIX="$1/wineprefix"
  if [ "$2" = win64 ]; then wine_loader=/usr/lib/wine/wine64; else wine_loader=/usr/lib/wine/wine; fi
  # The loader Wine starts a program's children with.
  export WINELOADER="$wine_loader"
}
stop_wine() { [ -z "${WINEPREFIX:-}" ] || wineserver -k >/dev/null 2>&1 || true; }

# Wine must run a program of this architecture: a known line and exit code, or the script fails.
# Without a working wine32, a 32-bit program prints nothing and "exits 0": a test run would look
# green.
probe_wine() {
  local build="$1" triple="$2" bits="$3" out rc
  mkdir -p "$build"
  printf '#include <cstdio>\nint main() { std::puts("wine runs %s-bit programs"); return 3; }\n' "$bits" \
    >"$build/probe.cpp"
  "$triple-g++-posix" -static "$build/probe.cpp" -o "$build/probe.exe"
  set +e
  out="$(bash tests/windows/wine_run.sh "$wine_loader" "$build/probe.exe" 2>/dev/null)"
  rc=$?
  set -e
  [ "${out%$'\r'}" = "wine runs $bits-bit programs" ] && [ $rc -eq 3 ] ||
    fail "Wine cannot run a $bits-bit Windows program (output '$out', status $rc): is $( [ "$bits" = 32 ] && echo wine32:i386 || echo wine64) installed and working?"
}

# Configures and builds one architecture into $1 with the toolchain of $2 (tests on, whatever an
# earlier configure cached).
build_windows() {
  local build="$1" triple="$2"
  # Libraries found in another cache folder are not looked for again by CMake: start afresh.
  if [ -f "$build/CMakeCache.txt" ] && ! grep -qF "$TARVOLUX_WINDOWS_SYSROOT/" "$build/CMakeCache.txt"; then
    rm -f "$build/CMakeCache.txt"
  fi
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" -DCMAKE_BUILD_TYPE=Release \
    "$werror" -DTARVOLUX_BUILD_TESTS=ON -DTARVOLUX_REFERENCE_BUILD="$root/build" >/dev/null
  cmake --build "$build" -j"$jobs"
}

# Runs the whole suite of one build under Wine.
run_suite() {
  local build="$1" triple="$2" bits="$3"
  trap stop_wine EXIT
  stop_wine  # a server left running by an earlier run of this build directory would never end
  probe_wine "$build" "$triple" "$bits"
  # A server that stays up for the whole run (once the probe's own has gone), started away from
  # ctest's pipes: a server started by a test would hold its output open.
  wineserver -w
  wineserver -p >/dev/null 2>&1
  "$wine_loader" cmd /c exit >/dev/null 2>&1 || true
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" --timeout 900
  stop_wine
  trap - EXIT
}

install_packages

# The Linux build the Windows ones are compared with, byte for byte (scripts/test.sh has built it).
if [ -f "$root/build/CMakeCache.txt" ]; then
  cmake --build "$root/build" -j"$jobs" --target tarvolux tarvolux_plugin tarvolux_example_host >/dev/null
else
  bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release "$werror" >/dev/null
fi

ran=""
# 64-bit: built, run and packed on every machine of this kind.
build_libraries x86_64-w64-mingw32
build64="$root/${TARVOLUX_WIN64_BUILD:-build-win64}"
build_windows "$build64" x86_64-w64-mingw32
use_wine "$build64" win64
run_suite "$build64" x86_64-w64-mingw32 64
ran="the 64-bit suite ran"
bash scripts/package-windows.sh "$build64" win64

# 32-bit: what the tool was first made for; run where the kernel lets it.
build_libraries i686-w64-mingw32
build32="$root/${TARVOLUX_WIN32_BUILD:-build-win32}"
build_windows "$build32" i686-w64-mingw32
use_wine "$build32" win32
if kernel_runs_32bit; then
  run_suite "$build32" i686-w64-mingw32 32
  ran="$ran, the 32-bit suite ran"
else
  say "32-bit Windows suite NOT run: this machine's kernel refuses every 32-bit program" \
      "(${TARVOLUX_IA32_PROBE:-/lib/ld-linux.so.2}: Exec format error); built it and checked the plugin's exports only"
  ctest --test-dir "$build32" --output-on-failure --no-tests=error -R '^plugin_dll_exports$'
  ran="$ran, the 32-bit suite did not (the kernel refuses 32-bit programs; exports checked)"
fi
bash scripts/package-windows.sh "$build32" win32
say "done: $ran; packed dist/tarvolux-win64.zip and dist/tarvolux-win32.zip"
