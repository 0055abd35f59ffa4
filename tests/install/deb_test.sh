#!/usr/bin/env bash
# The Debian package of a build directory, as a user gets it: built with CPack, checked with
# dpkg-deb, installed with dpkg -i (its dependencies must already be there, as
# tools/install-deps.sh leaves them), run from /usr, used by a program built with pkg-config,
# and removed again with dpkg -r (and its record with dpkg --purge), so that the machine is
# left as it was.
#
#   bash tests/install/deb_test.sh [BUILD_DIR]     (default build/, as tools/run-tests.sh leaves it)
#
# Needs root (or sudo) for dpkg. Refuses to run when a package serfold is already installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

fail() {
    echo "deb_test: $*" >&2
    exit 1
}
installed() {
    dpkg-query -W -f='${Status}' serfold 2>/dev/null | grep -q 'install ok installed'
}

installed && fail "a package serfold is installed already; remove it first (dpkg -r serfold)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "$build is no configured build directory"

tmp=$(mktemp -d)
known() {
    dpkg-query -W serfold >/dev/null 2>&1
}
cleanup() {
    if known; then "${sudo[@]}" dpkg --purge serfold >/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$tmp/packages" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$tmp/packages/serfold_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"

# The control fields: name, the project's version, a maintainer, and the libraries that
# dpkg-shlibdeps found the binary and libserfold to need.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = serfold ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$version" ] || fail "Version is \"$(field Version)\", not $version"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "Maintainer \"$(field Maintainer)\""
depends=$(field Depends)
# The modules bring FFmpeg's codec library and OpenCV's window library; the binary itself
# needs neither (nor OpenCV's video library, which nothing uses any more).
for dep in libc6 libstdc++6 libgomp1 libopencv-core406 libopencv-highgui406 libavcodec59; do
    [[ ", $depends," == *", $dep "* ]] || fail "Depends lacks $dep: $depends"
done
[[ ", $depends," != *", libopencv-videoio"* ]] || fail "Depends has OpenCV's video library: $depends"
dpkg-deb -c "$deb" | grep ' \./usr/bin/serfold$' >/dev/null || fail "the binary is not under /usr/bin"
dpkg-deb -c "$deb" | grep ' \./usr/lib/.*serfold/libserfold-video\.so$' >/dev/null ||
    fail "the video module is not under /usr/lib"

"${sudo[@]}" dpkg -i "$deb" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }
[ "$(/usr/bin/serfold --version)" = "serfold $version" ] || fail "serfold --version"
[ "$(env -u PKG_CONFIG_PATH pkg-config --modversion serfold)" = "$version" ] ||
    fail "pkg-config does not find serfold under /usr"
test -f /usr/share/man/man1/serfold.1 || fail "no manual page"

# The installed binary stacks a recording; a program built against the installed library
# reads its FITS file.
mkdir "$tmp/night"
"$build/tools/sergen" "$tmp/night/a.ser" --width 64 --height 48 --depth 16 --frames 2 \
    --pattern const=40000
(unset DISPLAY; /usr/bin/serfold --no-preview 64 48 "$tmp/night" sd >/dev/null 2>"$tmp/err")
[ ! -s "$tmp/err" ] || { cat "$tmp/err" >&2; fail "the installed binary complained"; }
# It found its video module where the package put it.
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries \
    stream=nb_read_frames -of csv=p=0 "$tmp/night/out_sd.mp4")
[ "$frames" = 1 ] || fail "the installed binary's video holds \"$frames\" frames, not 1"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$tmp/read_fits" tests/install/consumer/read_fits.cpp \
    $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs serfold)
# (1, 1) is a blue site, which the white balance leaves alone.
out=$("$tmp/read_fits" "$tmp/night/a.fts" 1 1)
[[ "$out" == "64 x 48, sample 1, 1: 40000, "* ]] || fail "read_fits printed \"$out\""

"${sudo[@]}" dpkg -r serfold >/dev/null
installed && fail "serfold is still installed after dpkg -r"
[ ! -e /usr/bin/serfold ] && [ ! -e /usr/lib/libserfold.so ] || fail "files left after dpkg -r"
# dpkg -r keeps the package's record (and its postrm) for a later purge; drop that too.
"${sudo[@]}" dpkg --purge serfold >/dev/null
known && fail "dpkg still lists serfold after dpkg --purge"
echo "deb_test: serfold_${version} built, installed, run and removed"
