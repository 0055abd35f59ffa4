#!/usr/bin/env bash
# serfold on arm64, as a user of a small arm64 board meets it: a Debian 12 arm64 system built
# with debootstrap and run under qemu-user, where the README's own set-up commands run
# (tools/sample-night.sh, tools/run-tests.sh), the Debian package is built, installed, run and
# removed (tests/install/deb_test.sh), and a table of option runs is made; then the FITS, CSV
# and thumbnail bytes and the PNG pixels of the sample night and of every option run are
# compared with the same runs of this machine's own build.
#
#   bash tools/arm64-check.sh [--rebuild] [--cache DIR] [--mirror URL]
#   bash tools/arm64-check.sh --shell [COMMAND...]     (a command, or a shell, in the system)
#
# --rebuild   builds the arm64 system anew instead of reusing the cached one.
# --cache     where the system is kept (default $SERFOLD_ARM64_CACHE or
#             /var/cache/serfold-arm64); it holds about 3 GB once the project's packages are in.
# --mirror    the Debian mirror (default: the one this machine's apt uses).
#
# Needs root (debootstrap, chroot, mounts) and Debian's debootstrap, qemu-user-static and
# binfmt-support, which it installs when they are missing. A run from nothing took 32 minutes
# on a shared 15-core machine (the system 5, its packages and the first build 15.5, every
# test's build and run 9.5); a later one reuses the system and its build directory and takes
# 8 to 12 (README: Small arm64 boards). Prints each step's time and ends with "arm64 check: PASSED"
# (status 0) or "arm64 check: FAILED" and what failed (status 1).
set -euo pipefail
# The whole script is read before it runs (one compound command), so that a checkout that
# changes while it runs, for an hour, cannot change what it does.
{
cd "$(dirname "$0")/.."
suite=bookworm
cache=${SERFOLD_ARM64_CACHE:-/var/cache/serfold-arm64}
mirror=
rebuild=0
shell=0
while [ $# -gt 0 ]; do
    case $1 in
    --rebuild) rebuild=1 ;;
    --cache) cache=$2; shift ;;
    --cache=*) cache=${1#*=} ;;
    --mirror) mirror=$2; shift ;;
    --mirror=*) mirror=${1#*=} ;;
    --shell) shell=1; shift; break ;;
    *) echo "usage: bash tools/arm64-check.sh [--rebuild] [--cache DIR] [--mirror URL] | --shell [CMD...]" >&2
       exit 2 ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "arm64-check: needs root (debootstrap, chroot, mount)" >&2; exit 2; }

system=$cache/$suite-arm64
inside=/work/serfold       # the checkout's copy in the system
started=$SECONDS
step_started=$SECONDS
step() {
    printf '\n== [%s, %d s in all] %s\n' "$(date +%T)" $((SECONDS - started)) "$*"
    step_started=$SECONDS
}
took() { printf '   (%d s)\n' $((SECONDS - step_started)); }

# --- The host's tools --------------------------------------------------------------------
need=()
for p in debootstrap qemu-user-static binfmt-support; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    step "installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# aarch64 executables run through qemu-aarch64-static. The F flag opens the emulator when it
# is registered, so that it works inside the chroot without a copy there.
binfmt=/proc/sys/fs/binfmt_misc
[ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt
if ! grep -qx enabled $binfmt/qemu-aarch64 2>/dev/null; then
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
fi
if ! grep -qx enabled $binfmt/qemu-aarch64 2>/dev/null; then
    # Without binfmt-support's record: the registration written directly.
    echo ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' >$binfmt/register
fi
grep -qx enabled $binfmt/qemu-aarch64 ||
    { echo "arm64-check: cannot register qemu-aarch64 with binfmt_misc" >&2; exit 1; }

# --- The Debian mirror -------------------------------------------------------------------
# The first URI of this machine's apt sources that serves the suite (one-line or deb822
# format), and the one that serves its security updates.
sources_uri() {
    local want=$1
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
        2>/dev/null || true; } | awk -v want="$want" '
        /^[ \t]*deb[ \t]/ {
            i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == want) { print $i; exit }
        }
        /^URIs:/ { n = split($0, u, /[ \t]+/); uri = u[2] }
        /^Suites:/ { for (k = 2; k <= NF; k++) if ($k == want && uri != "") { print uri; exit } }
        /^[ \t]*$/ { uri = "" }' || true
}
[ -n "$mirror" ] || mirror=$(sources_uri $suite)
[ -n "$mirror" ] || { echo "arm64-check: no $suite mirror in /etc/apt/sources.list*; give --mirror" >&2; exit 1; }
security=$(sources_uri $suite-security)

# --- The mounts, undone on every exit ----------------------------------------------------
mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mount_in() {  # mount_in TARGET mount-arguments...
    local target=$system$1
    shift
    mkdir -p "$target"
    mountpoint -q "$target" && return 0
    mount "$@" "$target"
    mounted+=("$target")
}
mount_system() {
    mount_in /proc -t proc proc
    mount_in /sys --bind /sys
    mount_in /dev --bind /dev
    mount_in /dev/pts --bind /dev/pts
    mount_in /dev/shm -t tmpfs -o mode=1777 tmpfs
}
# A clean environment: what a root login on the board would have, without this machine's.
in_system() {
    chroot "$system" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# --- The arm64 system --------------------------------------------------------------------
if [ $rebuild -eq 1 ] || [ ! -e "$system/.serfold-system" ]; then
    step "building a Debian $suite arm64 system in $system from $mirror"
    # Never through the mounts of a run still going on (its /dev, /sys, /proc).
    if grep -q " $system/" /proc/mounts; then
        echo "arm64-check: $system is in use (mounted by another run); not rebuilt" >&2
        exit 1
    fi
    rm -rf --one-file-system "$system"
    mkdir -p "$system"
    debootstrap --arch=arm64 --foreign --variant=minbase --include=ca-certificates \
        $suite "$system" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
    cp /usr/bin/qemu-aarch64-static "$system/usr/bin/"
    in_system /debootstrap/debootstrap --second-stage >>"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$system/debootstrap/debootstrap.log" "$cache/debootstrap.log" >&2 2>/dev/null; exit 1; }
    {
        echo "deb $mirror $suite main"
        echo "deb $mirror $suite-updates main"
        [ -z "$security" ] || echo "deb $security $suite-security main"
    } >"$system/etc/apt/sources.list"
    # No documentation or translations, and no recommended packages: a smaller system.
    printf 'path-exclude /usr/share/doc/*\npath-exclude /usr/share/locale/*\npath-include /usr/share/locale/locale.alias\n' \
        >"$system/etc/dpkg/dpkg.cfg.d/01-nodoc"
    echo 'APT::Install-Recommends "false";' >"$system/etc/apt/apt.conf.d/01-norecommends"
    touch "$system/.serfold-system"
    took
fi
cp /etc/resolv.conf "$system/etc/resolv.conf"
mount_system

if [ $shell -eq 1 ]; then
    [ $# -gt 0 ] || set -- bash
    in_system bash -c 'cd '"$inside"' 2>/dev/null; exec "$@"' bash "$@"
    exit
fi

# --- The checkout, copied (its build directories in the system stay for the next run) -----
# A file whose bytes changed is copied with the time of the copy, so that the build there
# takes it as new whatever its time here (a file edited before that build's last run but
# copied after it would otherwise look older than its object); an unchanged file keeps its
# time, so that only what changed is built again. Files of the checkout no longer here go.
step "copying the checkout to $inside"
dest=$system$inside
mkdir -p "$dest"
declare -A listed=()
copied=0
while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue  # tracked, but deleted here
    listed[$f]=1
    if ! cmp -s "$f" "$dest/$f"; then
        mkdir -p "$dest/$(dirname "$f")"
        rm -f "$dest/$f"
        cp --preserve=mode "$f" "$dest/$f"
        copied=$((copied + 1))
    fi
done < <(git ls-files -z --cached --others --exclude-standard)
while IFS= read -r -d '' f; do
    f=${f#"$dest"/}
    [ -n "${listed[$f]:-}" ] || rm -f "$dest/$f"
done < <(find "$dest" -path "$dest/build*" -prune -o \( -type f -o -type l \) -print0)
echo "   $copied files copied, ${#listed[@]} in the checkout"
took

failures=()
logs=$cache/logs
rm -rf "$logs"
mkdir -p "$logs"
inside_run() {  # inside_run NAME COMMAND...: runs in the checkout's copy, logged
    local name=$1
    shift
    if in_system bash -c 'cd '"$inside"' && "$@"' bash "$@" >"$logs/$name.log" 2>&1; then
        return 0
    fi
    failures+=("$name (its output: $logs/$name.log)")
    tail -30 "$logs/$name.log"
    return 1
}

# --- The README's set-up commands, in the system ------------------------------------------
step "bash tools/sample-night.sh (installs the packages, builds, runs the sample night)"
inside_run sample-night bash tools/sample-night.sh || true
tail -8 "$logs/sample-night.log"
in_system apt-get clean  # the downloaded packages (half a gigabyte), once installed
took

step "bash tools/run-tests.sh (builds everything, runs every test)"
inside_run run-tests bash tools/run-tests.sh || true
grep -E 'tests passed|tests failed|Total Test time' "$logs/run-tests.log" || true
/usr/bin/python3 tools/test-skips.py "$dest/build/Testing/Temporary/LastTest.log" >"$logs/skips.txt" ||
    echo "(no test log)" >"$logs/skips.txt"
took

step "the Debian package: bash tests/install/deb_test.sh build (cpack -G DEB, dpkg -i, run, dpkg -r)"
inside_run deb-package bash tests/install/deb_test.sh build && tail -1 "$logs/deb-package.log" || true
took

# --- The same runs on both sides ----------------------------------------------------------
step "the option runs, here (amd64) and in the system (arm64), on the same inputs"
bash tools/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target serfold sergen >/dev/null
# The sample night as the set-up command leaves it, here too.
(unset DISPLAY; bash tools/sample-night.sh >/dev/null)
amd64=$cache/runs-amd64
arm64=$system/tmp/runs-arm64
rm -rf "$amd64" "$arm64"
runs=(/usr/bin/python3 tools/option-runs.py run build/serfold build/tools/sergen)
"${runs[@]}" "$amd64" >"$logs/runs-amd64.log" 2>&1 ||
    { failures+=("the option runs on amd64 ($logs/runs-amd64.log)"); tail -20 "$logs/runs-amd64.log"; }
cp -a "$amd64/input" "$system/tmp/runs-input"
inside_run runs-arm64 "${runs[@]}" /tmp/runs-arm64 --input /tmp/runs-input || true
rm -rf "$system/tmp/runs-input"
tail -1 "$logs/runs-arm64.log"
took

step "comparing the outputs of amd64 and arm64"
compare=(/usr/bin/python3 tools/option-runs.py compare)
"${compare[@]}" sample-night "$dest/sample-night" --name "the sample night (each side's own)" \
    >"$logs/compare.log" 2>&1 || failures+=("the sample nights differ ($logs/compare.log)")
"${compare[@]}" "$amd64" "$arm64" --name "the option runs" >>"$logs/compare.log" 2>&1 ||
    failures+=("the option runs differ ($logs/compare.log)")
cat "$logs/compare.log"
took

# --- The result ---------------------------------------------------------------------------
step "result after $((SECONDS - started)) s"
echo "tests: $(grep -E 'tests passed' "$logs/run-tests.log" || echo 'no summary')"
echo "skipped in the system (each test and the reason it printed):"
sed 's/^/  /' "$logs/skips.txt"
if [ ${#failures[@]} -eq 0 ]; then
    echo "arm64 check: PASSED in $((SECONDS - started)) s"
    exit 0
fi
echo "arm64 check: FAILED in $((SECONDS - started)) s"
for f in "${failures[@]}"; do echo "  $f"; done
exit 1
}
