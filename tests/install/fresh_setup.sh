#!/usr/bin/env bash
# A new user's first steps on a fresh Debian 12: a minimal Debian made by debootstrap from the
# machine's apt mirror, this checkout copied in, and in that chroot, as root:
#
#   1. bash tools/sample-night.sh: it must name the packages before apt-get runs, install
#      only the group to build and run (tools/install-deps.sh --list run), none of the test
#      tools, show the build's progress, and stack the sample night;
#   2. the README's Install block as printed (the release build, without the test tools).
#
#   bash tests/install/fresh_setup.sh [--keep]
#
# The minimal Debian is made once and kept in $SERFOLD_CHROOT_CACHE (default
# /var/cache/serfold-tests); each run copies it afresh into /var/tmp and removes the copy at
# the end (--keep leaves it and says where). Needs root (debootstrap, chroot, a private mount
# namespace) and the network to the mirror; skips with the reason where something is missing.
# It takes minutes (the packages of OpenCV are downloaded and installed): CI runs it only
# when asked (.ci/run --fresh-setup).
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
keep=0
[ "${1:-}" = "--keep" ] && keep=1

say() { echo "fresh_setup: $*" >&2; }
fail() {
    say "$*"
    exit 1
}
skip() {
    say "skipped: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root for debootstrap, chroot and mounts"
for tool in debootstrap unshare chroot; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (bash tools/install-deps.sh test)"
done
unshare --mount true 2>/dev/null || skip "no private mount namespace can be made here (unshare --mount)"

arch=$(dpkg --print-architecture)
cache=${SERFOLD_CHROOT_CACHE:-/var/cache/serfold-tests}
base=$cache/debian12-$arch
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

# The machine's Debian mirror: the first deb entry for bookworm, one-line or deb822 form.
mirror=$(/usr/bin/python3 - <<'EOF'
import glob, re
files = glob.glob("/etc/apt/sources.list") + sorted(
    glob.glob("/etc/apt/sources.list.d/*.list") + glob.glob("/etc/apt/sources.list.d/*.sources"))
for path in files:
    text = open(path).read()
    if path.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if ("deb" in fields.get("Types", "").split() and "bookworm" in fields.get("Suites", "").split()
                    and fields.get("Enabled", "yes") != "no"):
                print(fields["URIs"].split()[0]); raise SystemExit
    else:
        for line in text.splitlines():
            m = re.match(r"deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+bookworm\s", line)
            if m:
                print(m.group(1)); raise SystemExit
EOF
)
[ -n "$mirror" ] || skip "no apt source for bookworm in /etc/apt/sources.list*"

# ---- The minimal Debian, made once ---------------------------------------------------------
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || fail "$cache/.lock held for 30 minutes"
if [ ! -f "$base/.complete" ]; then
    say "debootstrap of Debian 12 ($arch, minbase) from $mirror into $base ..."
    rm -rf "$base" "$base.new"
    debootstrap --variant=minbase --arch="$arch" bookworm "$base.new" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
    touch "$base.new/.complete"
    mv "$base.new" "$base"
    say "debootstrap done after $(elapsed)"
fi
flock -u 9

# ---- A fresh copy with this checkout -------------------------------------------------------
work=$(mktemp -d /var/tmp/serfold-fresh.XXXXXX)
root=$work/root
cleanup() {
    if [ $keep -eq 1 ]; then
        say "kept $root"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
cp -a "$base" "$root"
rm "$root/.complete"
# The machine's apt sources (instead of debootstrap's) and name server; no service starts
# inside the chroot.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$root$f"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The checkout as it is now (tracked and new files, not the ignored build trees).
mkdir -p "$root/root/serfold"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null -T - | tar -x -C "$root/root/serfold"

# Runs a command in the chroot, as a login as root would, in a mount namespace of its own
# (/proc and /dev mounted for it vanish with it). The packages that apt-get downloads are
# kept in the cache for the next run, as a proxy would keep them.
archives=$cache/archives-$arch
mkdir -p "$archives/partial"
in_chroot() {
    unshare --mount --propagation private bash -c '
        root=$1 archives=$2; shift 2
        mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
        mount --bind "$archives" "$root/var/cache/apt/archives" &&
        exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' \
        in_chroot "$root" "$archives" "$@"
}
installed() {  # the installed packages of the chroot, one a line
    in_chroot dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort
}
installed >"$work/before"

# ---- 1. The sample night -------------------------------------------------------------------
say "bash tools/sample-night.sh in the chroot ..."
step=$(date +%s)
status=0
in_chroot bash -c 'cd /root/serfold && bash tools/sample-night.sh' >"$work/sample.log" 2>&1 || status=$?
say "sample-night.sh ended with status $status after $(($(date +%s) - step)) s"
[ $status -eq 0 ] || { tail -40 "$work/sample.log" >&2; fail "tools/sample-night.sh failed"; }
installed >"$work/after"

bash tools/install-deps.sh --list run | sort >"$work/run"
bash tools/install-deps.sh --list test | sort | comm -23 - "$work/run" >"$work/test_only"
# Every package of the run group is there, none of the test tools.
missing=$(comm -13 "$work/after" "$work/run" | tr '\n' ' ')
[ -z "$missing" ] || fail "not installed by sample-night.sh: $missing"
tools=$(comm -12 "$work/after" "$work/test_only" | tr '\n' ' ')
[ -z "$tools" ] || fail "sample-night.sh installed test tools: $tools"
for lib in libgtest-dev libbenchmark-dev chromium siril clang python3-astropy; do
    grep -qx "$lib" "$work/test_only" || fail "the test group lacks $lib"
done

# It named the packages it was about to install before apt-get ran, and those were the run
# group's packages that the fresh Debian lacked.
announce=$(grep -m1 -n '^Installing [0-9]* Debian packages to build and run serfold' "$work/sample.log" | cut -d: -f1)
apt_first=$(grep -m1 -nE '^(Reading package lists|Get:[0-9]|Unpacking |Setting up )' "$work/sample.log" | cut -d: -f1)
[ -n "$announce" ] && [ -n "$apt_first" ] && [ "$announce" -lt "$apt_first" ] ||
    fail "no announcement of the packages before apt-get's first line (lines ${announce:-none}, ${apt_first:-none})"
# The names are the indented lines that follow the announcement.
named=$(awk -v n="$announce" 'NR > n { if (!/^  /) exit; print }' "$work/sample.log" |
    tr -s ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
lacked=$(comm -23 "$work/run" "$work/before" | tr '\n' ' ')
[ "$named" = "$lacked" ] || fail "named \"$named\", but the fresh Debian lacked \"$lacked\""

# The build's progress, and the sample night's outputs.
grep -qE '^\[ *[0-9]+%\] Building CXX object ' "$work/sample.log" || fail "no build progress shown"
grep -qx '\[100%\] Built target serfold' "$work/sample.log" || fail "no line for the built binary"
night=$root/root/serfold/sample-night
for f in field1_imx462_2026-12-21.png field4_imx290_2026-12-21.fts out_avr.mp4; do
    test -s "$night/$f" || fail "the sample night lacks $f"
    grep -qx "sample-night/$f" "$work/sample.log" || fail "sample-night.sh does not name $f"
done
grep -qx 'BUILD_TESTING:BOOL=OFF' "$root/root/serfold/build/CMakeCache.txt" ||
    fail "build/ was configured with its tests"

# ---- 2. The README's Install block, as printed ---------------------------------------------
/usr/bin/python3 tests/install/readme_block.py install >"$root/root/install.sh"
say "the README's Install block in the chroot ..."
step=$(date +%s)
status=0
in_chroot bash -c 'cd /root/serfold && set -ex && . /root/install.sh' >"$work/install.log" 2>&1 || status=$?
say "it ended with status $status after $(($(date +%s) - step)) s"
[ $status -eq 0 ] || { tail -40 "$work/install.log" >&2; fail "the README's Install block failed"; }
prefix=$(sed -n 's/.*cmake --install build-rel --prefix \([^ ]*\).*/\1/p' "$root/root/install.sh")
[ -n "$prefix" ] || fail "no install prefix in the README's Install block"
version=$(in_chroot "$prefix/bin/serfold" --version) || fail "$prefix/bin/serfold --version failed"
[[ $version == "serfold "* ]] || fail "$prefix/bin/serfold --version printed \"$version\""
test -f "$root$prefix/lib/libserfold.so.1" || fail "no $prefix/lib/libserfold.so.1"
installed >"$work/final"
cmp -s "$work/final" "$work/after" || fail "the Install block installed packages"

say "passed after $(elapsed): sample-night.sh installed $(echo $lacked | wc -w) packages and no test tool"
