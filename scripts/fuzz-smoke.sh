#!/usr/bin/env bash
# A short run of every fuzz target (fuzz/run_all.sh, TARVOLUX_FUZZ_SECONDS each, default 30)
# from the committed seeds and regression inputs, in a scratch folder outside the work tree.
# Fails on a crash, leak, timeout, out-of-memory or failed check and keeps the scratch folder
# with the reproducer and the logs. Needs clang with libFuzzer: installs Debian's clang when
# clang++ is missing; where it still cannot build a fuzz target, says so and succeeds.
#
#   bash scripts/fuzz-smoke.sh [build dir, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${TARVOLUX_FUZZ_SECONDS:-30}"

say() { echo "fuzz-smoke: $*"; }

if ! command -v clang++ >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  say "installing clang"
  { $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      clang libclang-rt-dev >/dev/null; } || say "could not install clang"
fi

# A distribution's clang may come without the libFuzzer runtime: try the flags on a stub target.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarvolux-fuzz.XXXXXX")"
keep=0
trap '[ $keep = 1 ] || rm -rf "$scratch"' EXIT
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
  >"$scratch/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" >/dev/null 2>&1; then
  say "clang++ with -fsanitize=fuzzer is not usable here: fuzz smoke run skipped"
  exit 0
fi
rm -f "$scratch/probe" "$scratch/probe.cpp"

CC=clang CXX=clang++ cmake -S . -B "$build" -DTARVOLUX_BUILD_FUZZ=ON -DTARVOLUX_BUILD_TESTS=OFF \
  -DTARVOLUX_WERROR="${TARVOLUX_WERROR:-ON}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_all

say "every target ${seconds} s from the seeds and regression inputs, in $scratch"
if ! FUZZ_WORK="$scratch" bash fuzz/run_all.sh "$build" "$seconds"; then
  keep=1
  say "FAILED: reproducers in $scratch/fuzz-artifacts/<target>/, logs in $scratch/fuzz-logs/;"
  say "replay one with $build/fuzz/fuzz_<target> <reproducer>"
  exit 1
fi
