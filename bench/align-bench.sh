#!/usr/bin/env bash
# Frame selection and alignment: the quality of --best=25 --align against the truth of
# synthetic recordings, the accuracy of its shifts, and the speed and memory of whole serfold
# runs with the options against plain avr runs of the same recordings.
#
#   bench/align-bench.sh [--smoke] [--reps N] [--build DIR] [DATA_DIR]
#
# - quality (bench/align_quality quality --serfold): a planet and a lunar surface of
#   640 x 480 x 200 16-bit frames (jitter 5 pixels RMS, drift 40), and the same in 8 bits:
#   PSNR of the plain average, of --best=25 with the alignment and of the oracle against the
#   truth, the error of the measured shifts, and the surface's three measures of a shift; the
#   binary's FITS file must hold the aligned stack;
# - speed and memory: a planet of 640 x 480 x 5000 and a surface of 1920 x 1080 x 1000 16-bit
#   frames (3 and 4 GB, written with tools/sergen into DATA_DIR, default a temporary directory
#   removed at the end, and read once to warm the page cache). REPS rounds (default 7), each
#   of one whole run of `serfold --no-preview W H DIR avr` and one with `--best=25
#   --align=disc` (the planet) or `--align=surface` (the surface), the order swapped every
#   other round, timed with /usr/bin/time (start-up, selection pass, alignment, fold and
#   outputs): the medians, their ratio against the target of 3, the median of the ratios
#   within each round, and the peak resident memory of each run; then the folds alone inside
#   one process (bench/align_quality speed), for the part of the run that the options change.
# --smoke runs everything on tiny recordings once and asserts nothing about the figures (CI).
#
# The full size writes 7 GB and reads them about 4 x REPS times: on a shared machine, run it
# once and quote its medians.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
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

bench_build "$root" "$build" serfold sergen align_quality
bench=$build/bench/align_quality
sergen=$build/tools/sergen
serfold=$build/serfold
# The team's idle members sleep, as serfold's do.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

if [ "$smoke" = 1 ]; then
  reps=1
  "$bench" quality --width 160 --height 120 --frames 12 --serfold "$serfold" "$data"
  cases=("planet 160 120 40 disc" "moon 192 128 20 surface")
else
  "$bench" quality --serfold "$serfold" "$data"
  "$bench" quality --depth 8 --serfold "$serfold" "$data"
  cases=("planet 640 480 5000 disc" "moon 1920 1080 1000 surface")
fi
rm -rf "$data"/planet "$data"/surface "$data"/planet-out "$data"/surface-out

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One whole run into a fresh output directory: "SECONDS PEAK_KB".
run() {
  local out=$1
  shift
  rm -rf "$out"
  /usr/bin/time -f "%e %M" -o "$data/time.txt" "$serfold" --no-preview --quiet \
    --output-dir="$out" "$@" >/dev/null
  cat "$data/time.txt"
}
for c in "${cases[@]}"; do
  read -r pattern w h n method <<<"$c"
  dir="$data/${pattern}_${w}x${h}x$n"
  mkdir -p "$dir"
  [ -f "$dir/r.ser" ] || "$sergen" "$dir/r.ser" --pattern "$pattern" --width "$w" --height "$h" \
    --depth 16 --frames "$n"
  cat "$dir/r.ser" >/dev/null  # warm in the page cache
  options=(--best=25 "--align=$method")
  : >"$data/plain.txt"
  : >"$data/aligned.txt"
  for r in $(seq "$reps"); do
    if [ $((r % 2)) -eq 1 ]; then
      run "$data/out" "$w" "$h" "$dir" avr >>"$data/plain.txt"
      run "$data/out" "${options[@]}" "$w" "$h" "$dir" avr >>"$data/aligned.txt"
    else
      run "$data/out" "${options[@]}" "$w" "$h" "$dir" avr >>"$data/aligned.txt"
      run "$data/out" "$w" "$h" "$dir" avr >>"$data/plain.txt"
    fi
  done
  rm -rf "$data/out"
  plain=$(cut -d' ' -f1 "$data/plain.txt" | median)
  aligned=$(cut -d' ' -f1 "$data/aligned.txt" | median)
  ratios=$(paste -d' ' "$data/plain.txt" "$data/aligned.txt" |
    awk '{ printf "%.4f\n", ($1 > 0 ? $3 / $1 : 0) }' | median)
  plain_kb=$(cut -d' ' -f2 "$data/plain.txt" | median)
  aligned_kb=$(cut -d' ' -f2 "$data/aligned.txt" | median)
  awk -v p="$plain" -v a="$aligned" -v r="$ratios" -v pk="$plain_kb" -v ak="$aligned_kb" \
    -v what="$pattern ${w}x${h}x$n" -v opts="${options[*]}" -v reps="$reps" 'BEGIN {
    printf "%s, whole runs, medians of %d alternating rounds: plain avr %.3f s, %s %.3f s: ratio %.2f (median of the rounds %.2f; target at most 3)\n",
      what, reps, p, opts, a, (p > 0 ? a / p : 0), r
    printf "%s, peak resident memory: plain %.1f MB, %s %.1f MB (%+.1f MB)\n",
      what, pk / 1024, opts, ak / 1024, (ak - pk) / 1024 }'
  "$bench" speed "$dir/r.ser" "$reps" "$method"
done
rm -f "$data/time.txt" "$data/plain.txt" "$data/aligned.txt"
