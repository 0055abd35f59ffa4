#!/usr/bin/env bash
# The aligned fold's benchmark: its quality against the truth of synthetic recordings, the
# accuracy of its shifts, and its speed and memory against the plain average.
#
#   bench/align-bench.sh [--smoke] [--reps N] [--build DIR] [DATA_DIR]
#
# - quality (bench/align_quality quality): a planet and a lunar surface of 640 x 480 x 200
#   16-bit frames (jitter 5 pixels RMS, drift 40), and the same in 8 bits: PSNR of the plain
#   average, of --best=25 with the alignment and of the oracle against the truth, the error of
#   the measured shifts, and the surface's three measures of a shift;
# - speed (bench/align_quality speed, inside one process, REPS alternating rounds): a planet of
#   640 x 480 x 5000 and a surface of 1920 x 1080 x 1000 16-bit frames (3 and 4 GB, written
#   with tools/sergen into DATA_DIR, default a temporary directory removed at the end), each
#   folded as the plain average and with --best=25 --align, medians and their ratio, with the
#   peak resident memory; then whole serfold runs of the plain average of each (start-up, fold
#   and outputs, /usr/bin/time), from which the ratio of a whole run with the alignment
#   follows: (run - plain fold + aligned fold) / run.
# --smoke runs everything on tiny recordings once and asserts nothing about the figures (CI).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
reps=7
build="$root/build-bench"
data=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --reps) reps=$2; shift ;;
    --build) build=$2; shift ;;
    -*) echo "usage: $0 [--smoke] [--reps N] [--build DIR] [DATA_DIR]" >&2; exit 2 ;;
    *) data=$1 ;;
  esac
  shift
done
if [ -z "$data" ]; then
  data=$(mktemp -d)
  trap 'rm -rf "$data"' EXIT
fi
mkdir -p "$data"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target serfold sergen align_quality >/dev/null
bench=$build/bench/align_quality
sergen=$build/tools/sergen
serfold=$build/serfold
# The team's idle members sleep, as serfold's do.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

if [ "$smoke" = 1 ]; then
  reps=1
  "$bench" quality --width 160 --height 120 --frames 12 "$data"
  cases=("planet 160 120 40 disc" "moon 192 128 20 surface")
else
  "$bench" quality "$data"
  "$bench" quality --depth 8 "$data"
  cases=("planet 640 480 5000 disc" "moon 1920 1080 1000 surface")
fi
rm -f "$data"/planet.ser "$data"/surface.ser

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for c in "${cases[@]}"; do
  read -r pattern w h n method <<<"$c"
  dir="$data/${pattern}_${w}x${h}x$n"
  mkdir -p "$dir"
  [ -f "$dir/r.ser" ] || "$sergen" "$dir/r.ser" --pattern "$pattern" --width "$w" --height "$h" \
    --depth 16 --frames "$n"
  cat "$dir/r.ser" >/dev/null  # warm in the page cache
  line=$("$bench" speed "$dir/r.ser" "$reps" "$method")
  echo "$line"
  plain=$(sed -E 's/.*plain fold ([0-9.]+) s.*/\1/' <<<"$line")
  aligned=$(sed -E 's/.*--align=[a-z]+ ([0-9.]+) s.*/\1/' <<<"$line")
  runs=$(for r in $(seq "$reps"); do
    rm -f "$dir"/*.png "$dir"/*.fts "$dir"/*.mp4
    /usr/bin/time -f "%e" "$serfold" --no-preview "$w" "$h" "$dir" avr 2>&1 >/dev/null | tail -1
  done | median)
  awk -v run="$runs" -v p="$plain" -v a="$aligned" -v what="$pattern ${w}x${h}x$n" 'BEGIN {
    printf "%s: whole plain avr run %.3f s; with --best=25 --align, (run - plain fold + aligned fold) / run = %.2f\n",
      what, run, (run - p + a) / run }'
  rm -f "$dir"/*.png "$dir"/*.fts "$dir"/*.mp4
done
