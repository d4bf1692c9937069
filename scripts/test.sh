#!/usr/bin/env bash
# Builds everything and runs every test twice: an optimised build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. The optimised build's object files are also
# checked for compilation units that need each other (scripts/check-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release
bash scripts/check-deps.sh build
ctest --test-dir build --output-on-failure -j"$jobs"

bash scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLUX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
