#!/usr/bin/env bash
# Checks the layout of the C++ sources (scripts/check-format.sh), then builds everything and runs
# every test: an optimised build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows builds under Wine (scripts/test-windows.sh: the
# 64-bit suite, and the 32-bit one where the kernel runs 32-bit programs). The optimised build's
# object files are also checked against the layer table: no unit calls up a layer or into another
# format, none need each other (scripts/check-deps.sh). Every build is configured with the tests
# on, whatever an earlier command cached there (scripts/sample.sh builds without them), and ctest
# fails when it finds no test. Where clang with libFuzzer is at hand, every
# fuzz target then runs for a short while (scripts/fuzz-smoke.sh). TARVOLUX_SKIP_FUZZ=1 leaves the
# fuzz run out and TARVOLUX_SKIP_WINDOWS=1 the Windows suite, for a quick run.
# Every build treats compiler warnings as errors; TARVOLUX_WERROR=OFF lets a newer compiler's new
# warnings through.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
export TARVOLUX_WERROR="${TARVOLUX_WERROR:-ON}"

bash scripts/check-format.sh

bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_TESTS=ON -DTARVOLUX_WERROR="$TARVOLUX_WERROR"
bash scripts/check-deps.sh build
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

bash scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLUX_BUILD_TESTS=ON -DTARVOLUX_SANITIZE=ON \
  -DTARVOLUX_WERROR="$TARVOLUX_WERROR"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs"

if [ "${TARVOLUX_SKIP_FUZZ:-0}" = 1 ]; then
  echo "Fuzz smoke run skipped (TARVOLUX_SKIP_FUZZ=1)"
else
  bash scripts/fuzz-smoke.sh build-fuzz
fi

if [ "${TARVOLUX_SKIP_WINDOWS:-0}" = 1 ]; then
  echo "Windows suite skipped (TARVOLUX_SKIP_WINDOWS=1)"
else
  bash scripts/test-windows.sh
fi
