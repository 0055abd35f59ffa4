#!/usr/bin/env bash
# The Debian package as a user gets it: the README's commands run as printed (its own build
# build-deb/ for /usr, cpack, apt-get install of serfold_*.deb, apt-get remove), with checks
# between them: the control fields, no maintainer scripts, every file in Debian's layout (the
# libraries in /usr/lib/<triplet>/), the dynamic loader's cache updated by the trigger, the
# installed binary stacking a recording, programs built against the installed library with
# pkg-config and with CMake without being told where it is, and after the removal nothing
# left: no file, no cache entry and no line in dpkg -l.
#
#   bash tests/install/deb_test.sh
#
# Needs root (or sudo) for apt-get. Refuses to run when a package serfold is known to dpkg;
# waits for another run of this test on the machine (from another checkout) to end.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD

fail() {
    echo "deb_test: $*" >&2
    exit 1
}
# The README's lines say sudo: root needs none (and may have no sudo installed); sudo keeps
# the apt-get settings below.
if [ "$(id -u)" -eq 0 ]; then
    sudo() { "$@"; }
else
    sudo() { command sudo --preserve-env=APT_CONFIG,DEBIAN_FRONTEND "$@"; }
fi
known() {
    dpkg-query -W serfold >/dev/null 2>&1
}
# dpkg -l's lines for serfold (the header and packages of other names left out).
listed() {
    dpkg -l 2>/dev/null | awk '$2 == "serfold" || $2 ~ /^serfold:/'
}

exec 9>/run/lock/serfold-deb_test.lock
flock -w 1800 9 || fail "another deb_test has held /run/lock/serfold-deb_test.lock for 30 minutes"
known && fail "dpkg knows a package serfold already ($(listed)); remove or purge it first"

tmp=$(mktemp -d)
cleanup() {
    if known; then sudo dpkg --purge serfold >/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
# apt-get as the README runs it, without its question (standard input is no terminal here),
# waiting for another apt-get on the machine instead of failing.
printf 'APT::Get::Assume-Yes "true";\nDPkg::Lock::Timeout "600";\n' >"$tmp/apt.conf"
export APT_CONFIG=$tmp/apt.conf DEBIAN_FRONTEND=noninteractive

mapfile -t lines < <(/usr/bin/python3 tests/install/readme_block.py deb-package)
[ ${#lines[@]} -eq 3 ] || fail "the README's package block has ${#lines[@]} lines, not 3"
[[ ${lines[1]} == "sudo apt-get install ./build-deb/serfold_*.deb" ]] || fail "install line: ${lines[1]}"
[[ ${lines[2]} == "sudo apt-get remove serfold" ]] || fail "remove line: ${lines[2]}"
run_line() {
    echo "deb_test: $1" >&2
    eval "$1" >"$tmp/line.log" 2>&1 || { cat "$tmp/line.log" >&2; fail "failed: $1"; }
}

# ---- Built --------------------------------------------------------------------------------
rm -f build-deb/serfold_*.deb
run_line "${lines[0]}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-deb/CMakeCache.txt)
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=(build-deb/serfold_*.deb)
[ "${debs[*]}" = "build-deb/serfold_${version}_${arch}.deb" ] || fail "packages made: ${debs[*]}"
deb=${debs[0]}

# The control fields: name, the project's version, a maintainer, and the libraries that
# dpkg-shlibdeps found the binary and libserfold to need.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = serfold ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$version" ] || fail "Version is \"$(field Version)\", not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is \"$(field Architecture)\""
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "Maintainer \"$(field Maintainer)\""
depends=$(field Depends)
# The modules bring FFmpeg's codec library and OpenCV's window library; the binary itself
# needs neither (nor OpenCV's video library, which nothing uses any more).
for dep in libc6 libstdc++6 libgomp1 libopencv-core406 libopencv-highgui406 libavcodec59; do
    [[ ", $depends," == *", $dep "* ]] || fail "Depends lacks $dep: $depends"
done
# No maintainer scripts and no conffiles: the ldconfig trigger, and the library's shlibs.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v '^\./$' | sort | tr '\n' ' ')
[ "$control" = "./control ./md5sums ./shlibs ./triggers " ] || fail "control members: $control"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)" = "activate-noawait ldconfig" ] ||
    fail "triggers: $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs)" = "libserfold 1 serfold (>= $version)" ] ||
    fail "shlibs: $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs)"
[[ ", $depends," != *", libopencv-videoio"* ]] || fail "Depends has OpenCV's video library: $depends"
dpkg-deb -c "$deb" | grep ' \./usr/bin/serfold$' >/dev/null || fail "the binary is not under /usr/bin"
dpkg-deb -c "$deb" | grep ' \./usr/lib/.*serfold/libserfold-video\.so$' >/dev/null ||
    fail "the video module is not under /usr/lib"

# Every file in Debian's layout: the binary, headers, manual page, and all the rest in the
# multiarch directory (nothing in /usr/lib/ itself, nothing in /usr/local or /etc).
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' >"$tmp/files"
grep -vE "^usr/(bin/serfold|include/serfold/.+\.h|share/man/man1/serfold\.1|lib/$triplet/.+)$" \
    "$tmp/files" >"$tmp/stray" && fail "files outside Debian's layout: $(tr '\n' ' ' <"$tmp/stray")"
for f in bin/serfold lib/$triplet/libserfold.so.1 lib/$triplet/libserfold.so \
    lib/$triplet/libserfold.a lib/$triplet/pkgconfig/serfold.pc \
    lib/$triplet/cmake/serfold/serfoldConfig.cmake include/serfold/fits/fits_reader.h; do
    grep -qx "usr/$f" "$tmp/files" || fail "the package lacks /usr/$f"
done

# ---- Installed ----------------------------------------------------------------------------
run_line "${lines[1]}"
[ "$(dpkg-query -W -f='${Status}' serfold)" = "install ok installed" ] || fail "not installed"
[ "$(/usr/bin/serfold --version)" = "serfold $version" ] || fail "serfold --version"
ldconfig -p >"$tmp/cache"
grep -qE "libserfold\.so\.1 .*=> (/usr)?/lib/$triplet/libserfold\.so\.1$" "$tmp/cache" ||
    fail "the ldconfig trigger did not put libserfold.so.1 in the loader's cache"
[ "$(env -u PKG_CONFIG_PATH pkg-config --modversion serfold)" = "$version" ] ||
    fail "pkg-config does not find serfold under /usr"
libdir=$(env -u PKG_CONFIG_PATH pkg-config --variable=libdir serfold)
[ "$(realpath -m "$libdir")" = "/usr/lib/$triplet" ] || fail "serfold.pc's libdir: $libdir"
test -f /usr/share/man/man1/serfold.1 || fail "no manual page"

# The installed binary stacks a recording; programs built against the installed library,
# with pkg-config and with CMake's find_package (no prefix given), read its FITS file.
mkdir "$tmp/night"
build-deb/tools/sergen "$tmp/night/a.ser" --width 64 --height 48 --depth 16 --frames 2 \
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
cmake -S tests/install/consumer -B "$tmp/consumer" -DCMAKE_BUILD_TYPE=Release \
    >"$tmp/consumer.log" 2>&1 && cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
    { cat "$tmp/consumer.log" >&2; fail "the CMake consumer does not build against /usr"; }
for program in "$tmp/read_fits" "$tmp/consumer/read_fits"; do
    # (1, 1) is a blue site, which the white balance leaves alone.
    out=$("$program" "$tmp/night/a.fts" 1 1)
    [[ "$out" == "64 x 48, sample 1, 1: 40000, "* ]] || fail "$program printed \"$out\""
    readelf -d "$program" >"$tmp/dynamic"
    grep -q 'NEEDED.*\[libserfold\.so\.1\]' "$tmp/dynamic" ||
        fail "$program does not link libserfold.so.1"
done
# A package of that program gets its dependency on serfold from the shlibs file.
mkdir -p "$tmp/shlibdeps/debian"
printf 'Source: read-fits\n\nPackage: read-fits\nArchitecture: any\n' >"$tmp/shlibdeps/debian/control"
needs=$(cd "$tmp/shlibdeps" && dpkg-shlibdeps -O "$tmp/consumer/read_fits" 2>&1) ||
    fail "dpkg-shlibdeps: $needs"
[[ "$needs" == *"serfold (>= $version)"* ]] || fail "dpkg-shlibdeps: $needs"

# ---- Removed ------------------------------------------------------------------------------
run_line "${lines[2]}"
left=$(listed)
[ -z "$left" ] || fail "dpkg -l still lists after apt-get remove: $left"
known && fail "dpkg still knows serfold after apt-get remove"
while read -r f; do
    [ ! -e "/$f" ] || fail "/$f is left after apt-get remove"
done <"$tmp/files"
[ ! -e /usr/lib/"$triplet"/cmake/serfold ] && [ ! -e /usr/include/serfold ] ||
    fail "directories left after apt-get remove"
ldconfig -p >"$tmp/cache"
! grep -q 'libserfold\.so' "$tmp/cache" || fail "the loader's cache still lists libserfold"
echo "deb_test: $deb built, installed, used and removed without a trace"
