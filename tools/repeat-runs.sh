#!/usr/bin/env bash
# Runs serfold many times on one small night, many runs at once, and counts the PNG files
# that are not byte for byte those of most runs: once with the runtime's default team, once
# with one thread. A measurement by hand, not a test of CI (about a minute on 15 cores).
#
#   bash tools/repeat-runs.sh [--runs N] [--jobs J] [--build DIR]
#
# --runs: runs of each kind (default 1000); --jobs: runs at once (default 14), so that the
# machine is loaded; --build: the build tree with serfold and tools/sergen (default build/).
# Prints one line a kind and exits with status 1 when any file differed or any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=1000
jobs=14
build=build
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--jobs J] [--build DIR]" >&2; exit 2 ;;
  esac
done
serfold=$(realpath "$build/serfold")
sergen=$(realpath "$build/tools/sergen")
command -v parallel >/dev/null || { echo "repeat-runs: GNU parallel is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
night=$work/night
mkdir "$night"
# Recordings of every kind of image: noisy sky in several bands, a mono one, and small flat
# and ramp images, whose rows repeat from the first, so that the deflate of each file leans on
# what it does first (the hash buckets of a fresh stream's first bytes).
"$sergen" "$night/a.ser" --width 640 --height 480 --depth 12 --frames 4 --pattern night --seed 1
"$sergen" "$night/b.ser" --width 640 --height 480 --depth 16 --frames 3 --pattern sky --seed 2
"$sergen" "$night/c.ser" --width 400 --height 300 --depth 12 --frames 4 --pattern night \
  --seed 3 --color-id 0
for i in 1 2 3 4 5 6 7 8; do
  "$sergen" "$night/flat$i.ser" --width $((8 + 4 * i)) --height $((6 + 2 * i)) --depth 12 \
    --frames 2 --pattern const=$((300 * i))
  "$sergen" "$night/ramp$i.ser" --width $((10 + 6 * i)) --height $((4 + 3 * i)) --depth 8 \
    --frames 2 --pattern ramp --seed "$i"
done

# One run: its PNG files' digests as "run file digest" lines, then its outputs removed.
one_run() {
  local kind=$1 i=$2 out=$work/runs/$1-$2
  if ! "$serfold" --bayer=auto --night-stack --keogram --no-preview --output-dir "$out" \
    ${kind#default} 640 480 "$night" avr >/dev/null 2>"$out.err"; then
    echo "$i FAILED $(tr '\n' ' ' <"$out.err")"
  fi
  (cd "$out" && sha256sum -- *.png) | awk -v i="$i" '{ print i, $2, $1 }'
  rm -rf "$out" "$out.err"
}
export -f one_run
export work night serfold

status=0
for kind in default --threads=1; do
  mkdir -p "$work/runs"
  seq "$runs" | parallel --will-cite -j "$jobs" one_run "$kind" {} >"$work/$kind.txt"
  # The most common digest of each file, then the runs whose file has another.
  summary=$(awk -v runs="$runs" -v kind="$kind" '
    $2 == "FAILED" { failed++; next }
    { count[$2 " " $3]++; files[$2] = 1; seen[$1 " " $2] = $3 }
    END {
      for (key in count) {
        split(key, part, " ")
        if (count[key] > best[part[1]]) { best[part[1]] = count[key]; common[part[1]] = part[2] }
      }
      n = 0
      for (f in files) n++
      for (key in seen) {
        split(key, part, " ")
        if (seen[key] != common[part[2]]) { differ++; bad[part[1]] = 1 }
      }
      badruns = 0
      for (r in bad) badruns++
      printf "%s: %d runs, %d PNG files each: %d files in %d runs differ from the most " \
             "common, %d runs failed\n", kind == "default" ? "default team" : kind, runs, n,
             differ + 0, badruns, failed + 0
      exit (differ + failed > 0)
    }' "$work/$kind.txt") || status=1
  echo "$summary"
  rm -rf "$work/runs"
done
exit $status
