#!/usr/bin/env bash
# Installs the Debian 12 packages that serfold needs, in one of two groups:
#
#   bash tools/install-deps.sh run      to build and run serfold (tools/sample-night.sh)
#   bash tools/install-deps.sh [test]   that and everything the tests, the benchmarks and CI
#                                       use (tools/run-tests.sh, .ci/run; the default)
#   bash tools/install-deps.sh --list run|test    prints the group's packages, one a line
#
# It names the missing packages before apt-get runs (as root, or through sudo), and does
# nothing when every package of the group is present. Each package stands on a line of its
# own with what needs it: add a new one to the group it belongs to.
set -euo pipefail

# To build and run: the compilers, CMake and the libraries the product links.
run_packages=(
  build-essential   # g++, make and dpkg-dev (dpkg-shlibdeps for the Debian package)
  cmake             # the build
  pkg-config        # finds ISA-L for the build, serfold.pc for library users
  file              # CPack's check of the binaries for the Debian package
  libopencv-dev     # images (core, imgproc) and the preview window (highgui)
  libisal-dev       # the PNG encoder's deflate
  zlib1g-dev        # the PNG files' checksums
  libjpeg-dev       # the night report's thumbnails
  libpng-dev        # the PNG file of a resumed recording read back
  libavcodec-dev    # the run video's module: FFmpeg's codecs (outputs/video_module.cpp)
  libavutil-dev     # the run video's module
  libswscale-dev    # the run video's module: the frames' colour conversion
)
# The aarch64 cross compiler of tools/cross-compile-check.sh (an arm64 machine's own g++ is one).
[ "$(dpkg --print-architecture)" = arm64 ] || packages+=(g++-aarch64-linux-gnu)

# To test, benchmark and run CI, on top of the group above.
test_packages=(
  git               # CI's format check and the fresh set-up test list the tracked files
  libgtest-dev      # the unit tests
  libgmock-dev      # the unit tests' matchers
  googletest        # the unit tests (GoogleTest's CMake package)
  libbenchmark-dev  # the benchmarks (Google Benchmark)
  ffmpeg            # ffprobe reads the run video back
  xvfb              # a real preview window on a virtual display
  xauth             # xvfb-run
  x11-utils         # xdpyinfo: waits for the virtual display
  python3           # the end-to-end tests
  python3-astropy   # FITS files read by another program
  python3-numpy     # the reference computations
  python3-opencv    # PNG files and video frames read back
  python3-pil       # PNG files read by another decoder
  fitsverify        # the standard FITS files checked
  pngcheck          # the PNG files checked
  libcfitsio-dev    # FITS files read by cfitsio
  siril             # FITS files read by Siril
  clang-format      # the format check
  clang             # the fuzz targets
  libclang-rt-14-dev  # libFuzzer and clang's sanitizers
  libomp-14-dev     # OpenMP for the clang build of the fuzz targets
  parallel          # the many-nights test, as the README runs a season
  time              # /usr/bin/time -v in the benchmarks
  groff-base        # the manual page rendered by man
  chromium          # the night report in a headless browser
  debootstrap       # tests/install/fresh_setup.sh: a fresh Debian in a chroot
  systemd           # systemd-analyze verify of the README's service unit
  e2fsprogs         # chattr: the night report's test makes an earlier PNG file immutable
)
# The fold's unit tests built for arm64 and run under emulation (tests/recording/arm64_fold_test.sh);
# on an arm64 machine its own g++ builds them and they run without an emulator.
[ "$(dpkg --print-architecture)" = arm64 ] || test_packages+=(g++-aarch64-linux-gnu qemu-user-static)

usage() {
  echo "usage: bash tools/install-deps.sh [run|test] | --list run|test" >&2
  exit 2
}
list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
  [ $# -eq 1 ] || usage
fi
[ $# -le 1 ] || usage
group=${1:-test}
case $group in
  run) packages=("${run_packages[@]}") what="to build and run serfold" ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") what="to build, run and test serfold" ;;
  *) usage ;;
esac
if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
echo "Installing ${#missing[@]} Debian packages $what (apt-get install, this can take some minutes):"
echo "  ${missing[*]}" | fold -s -w 96 | sed '2,$s/^/  /'
# Another apt-get on the machine holds the lock for a while: wait for it instead of failing.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
