#!/usr/bin/env bash
# Installs the dependencies, builds serfold, writes a sample night of recordings to
# sample-night/ and runs serfold on it in the running-average mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target serfold sergen >/dev/null

night=sample-night
rm -rf "$night"
mkdir -p "$night"
gen=build/tools/sergen
# Three planets on three cameras, as a night's capture software leaves them.
"$gen" "$night/jupiter_imx462_2026-12-21.ser" --width 640 --height 480 --depth 12 --frames 60 --pattern sky --seed 1 --instrument "ZWO ASI462MC"
"$gen" "$night/mars_imx585_2026-12-21.ser" --width 800 --height 600 --depth 16 --frames 40 --pattern sky --seed 2 --instrument "ZWO ASI585MC"
"$gen" "$night/saturn_imx290_2026-12-21.ser" --width 640 --height 480 --depth 8 --frames 80 --pattern sky --seed 3 --instrument "ZWO ASI290MC"

build/serfold 640 480 "$night" avr
echo "outputs in $night/:"
ls -l "$night"
