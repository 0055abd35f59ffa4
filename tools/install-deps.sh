#!/usr/bin/env bash
# Installs everything serfold needs to build, run and test on Debian 12.
# Safe to run again: when every package is already present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libopencv-dev libisal-dev zlib1g-dev libjpeg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg xvfb xauth x11-utils
  python3 python3-astropy python3-numpy python3-opencv python3-pil fitsverify pngcheck
  libcfitsio-dev siril
  clang-format clang libclang-rt-14-dev libomp-14-dev
  parallel time
  groff-base file dpkg-dev
  chromium
)
# The aarch64 cross compiler of tools/cross-compile-check.sh (an arm64 machine's own g++ is one).
[ "$(dpkg --print-architecture)" = arm64 ] || packages+=(g++-aarch64-linux-gnu)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
