#!/usr/bin/env bash
# Builds tarvolux and averages the sample renders into average.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DTARVOLUX_BUILD_TESTS=OFF
./build/tarvolux -filespec="samples/renders/*.hdr" -outfile=average.png -gamma=2.2
echo "Wrote $(pwd)/average.png"
