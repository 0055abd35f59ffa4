#!/usr/bin/env bash
# Installs what building and running serfold needs (not the test tools: tools/run-tests.sh
# installs those), builds serfold in build/, writes a sample night of recordings to
# sample-night/ (once) and runs serfold on it.
#
#   bash tools/sample-night.sh [sl|sd|avr]     (default avr, the running average)
#
# The night is four 12-bit Bayer recordings of a star field with sky noise, hot pixels and
# a bright object crossing the frames: the maximum (sl) shows its track, the minimum (sd)
# leaves it out, the average (avr) shows it faintly; and one of a planet that wanders through
# changing seeing, whose plain stack is a smear (README: "Frame selection and alignment"
# stacks it sharp with --best=25 --align=disc). With a display the previews show in a
# window; without one the run is headless.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-avr}
bash tools/install-deps.sh run
echo "Building serfold in build/ ..."
# build/ is also the test build of tools/run-tests.sh: one configured with its tests stays so;
# a new one is configured without them, so that GoogleTest and the test tools are not needed.
if grep -qx 'BUILD_TESTING:BOOL=ON' build/CMakeCache.txt 2>/dev/null; then
  cmake --preset dev >/dev/null
else
  cmake --preset dev -DBUILD_TESTING=OFF -DSERFOLD_BENCHMARKS=OFF >/dev/null
fi
cmake --build --preset dev -j"$(nproc)" --target serfold sergen

night=sample-night
# The marker names the night's version: a night written by an earlier version is written anew.
version=3
if [ "$(cat "$night/.complete" 2>/dev/null)" != "$version" ]; then
  echo "Writing the sample night's five recordings to $night/ ..."
  rm -rf "$night"
  mkdir -p "$night"
  gen=build/tools/sergen
  # Four fields on three cameras through the night, as a night's capture software leaves them.
  "$gen" "$night/field1_imx462_2026-12-21.ser" --width 640 --height 480 --depth 12 --frames 6 --pattern night --seed 1 --instrument "ZWO ASI462MC" --date-utc 2026-12-21T19:42:10
  "$gen" "$night/field2_imx585_2026-12-21.ser" --width 480 --height 360 --depth 12 --frames 10 --pattern night --seed 2 --instrument "ZWO ASI585MC" --date-utc 2026-12-21T21:15:32
  "$gen" "$night/field3_imx585_2026-12-21.ser" --width 320 --height 240 --depth 12 --frames 12 --pattern night --seed 3 --instrument "ZWO ASI585MC" --date-utc 2026-12-21T23:58:04
  "$gen" "$night/field4_imx290_2026-12-21.ser" --width 256 --height 192 --depth 12 --frames 8 --pattern night --seed 4 --instrument "ZWO ASI290MC" --date-utc 2026-12-22T02:31:47
  # A planet before dawn (tools/make-align-pictures.py draws the same one).
  "$gen" "$night/planet_imx462_2026-12-22.ser" --width 256 --height 192 --depth 12 --frames 80 --pattern planet --seed 5 --instrument "ZWO ASI462MC" --date-utc 2026-12-22T05:48:20
  echo "$version" >"$night/.complete"
fi

build/serfold 640 480 "$night" "$mode"
echo
echo "PNG and FITS files beside each recording, and the run video:"
ls -1 "$night"/*.png "$night"/*.fts "$night/out_$mode.mp4"
