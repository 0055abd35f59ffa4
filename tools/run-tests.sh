#!/usr/bin/env bash
# Installs what building, running and testing serfold needs (tools/install-deps.sh test),
# builds serfold and its tests in build/ (the "dev" preset) and runs every test with CTest.
# The build is incremental: only what changed is rebuilt.
#
#   bash tools/run-tests.sh [--clean] [ctest arguments...]
#
# --clean removes build/ first and builds everything from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--clean" ]; then
  rm -rf build
  shift
fi
bash tools/install-deps.sh test
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
ctest --preset dev -j"$(nproc)" "$@"
