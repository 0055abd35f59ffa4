#!/usr/bin/env bash
# The start-up, whole-run and output-stage targets, each a ratio measured in one run.
#
#   bench/targets.sh [--smoke] [--reps N] [--frames N] [--build DIR] [--serfold BIN] [DATA_DIR]
#
# Builds the release binaries in DIR (default build-bench/), writes 16-bit recordings with
# tools/sergen into DATA_DIR (default: a fresh temporary directory, removed at the end),
# warms the page cache, then times in turns within each of N repetitions (default 7) and
# prints medians, each against its yardstick measured in the same repetitions:
#   - `serfold --version`, `--help` and a usage error against trivial_opencv (a program linked
#     to OpenCV's core and imgproc that prints one line): time and peak memory (GNU time -v);
#     targets 2 x the time and 1.5 x the memory;
#   - a run on an empty directory (which still writes an empty video): target 60 ms;
#   - the whole run on 640 x 480 x F frames (F 8000 by default, --frames), sl and avr on every
#     core, start-up included, against fread_ceiling (fread of each frame into one buffer,
#     nothing else): targets 0.5 x and 0.7 x B's time;
#   - the output stage per recording in a run of one (stage_times: from the folded stack to
#     its PNG, FITS and video frame on disk, the frame's encode waited for) against its serial
#     floor (output_floor: the same outputs with plain calls one after the other, OpenCV's
#     cv::imwrite and VideoWriter), in the default codec, at 640 x 480 (target 0.5),
#     1920 x 1080 and 4096 x 3000 (target 0.25).
# Each line ends with "met" or "NOT met". --serfold times another serfold binary in place of
# the one built (an earlier build, to compare). --smoke runs each case once on tiny
# recordings and asserts nothing (CI).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
smoke=0
reps=7
frames=8000
build="$root/build-bench"
data=""
candidate=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --reps) reps=$2; shift ;;
    --frames) frames=$2; shift ;;
    --build) build=$2; shift ;;
    --serfold) candidate=$2; shift ;;
    -*) echo "usage: $0 [--smoke] [--reps N] [--frames N] [--build DIR] [--serfold BIN] [DATA_DIR]" >&2
        exit 2 ;;
    *) data=$1 ;;
  esac
  shift
done

scratch=$(mktemp -d)
cleanup() {
  rm -rf "$scratch"
  if [ -n "${own_data:-}" ]; then rm -rf "$own_data"; fi
}
trap cleanup EXIT
if [ -z "$data" ]; then
  data=$(mktemp -d)
  own_data=$data
fi
mkdir -p "$data"

if [ "$smoke" = 1 ]; then
  reps=1
  frames=20
  stage_sizes=("64 48" "96 64" "130 97")
else
  stage_sizes=("640 480" "1920 1080" "4096 3000")
fi
need=$((640 * 480 * 2 * (frames + 1)))
for s in "${stage_sizes[@]}"; do
  read -r w h <<<"$s"
  need=$((need + w * h * 2))
done
bench_need_room targets "$data" "$need"

bench_build "$root" "$build" serfold sergen fread_ceiling stage_times output_floor trivial_opencv
serfold=${candidate:-$build/serfold}
ceiling=$build/bench/fread_ceiling
sergen=$build/tools/sergen
stages=$build/bench/stage_times
floor=$build/bench/output_floor
trivial=$build/bench/trivial_opencv

whole="$data/640x480x$frames"
make_recording "$whole" 640 480 "$frames"
for s in "${stage_sizes[@]}"; do
  read -r w h <<<"$s"
  make_recording "$data/${w}x${h}x1" "$w" "$h" 1
done
cat "$data"/*/*.ser >/dev/null
mkdir -p "$scratch/empty"

times="$scratch/times"
: >"$times"
# Runs a command once and records "label seconds peak-KiB"; `status` is the exit status
# the command must end with.
run() {  # label status command...
  local label=$1 want=$2
  shift 2
  local t0=$EPOCHREALTIME
  local got=0
  /usr/bin/time -v -o "$scratch/mem" "$@" >/dev/null 2>"$scratch/err" || got=$?
  local t1=$EPOCHREALTIME
  if [ "$got" != "$want" ]; then
    echo "targets: exit status $got, not $want: $*" >&2
    cat "$scratch/err" >&2
    exit 1
  fi
  local kib
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/mem")
  echo "$label $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $kib" >>"$times"
}
median() {  # label [column] -> the median of the label's column (2: seconds, 3: KiB)
  awk -v l="$1" -v c="${2:-2}" '$1 == l { print $c }' "$times" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
verdict() {  # value target -> met / NOT met
  awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "NOT met" }'
}

echo "serfold targets: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
  "load $(cut -d' ' -f1 /proc/loadavg)"
echo "medians of $reps alternating runs, warm page cache"
echo

for rep in $(seq "$reps"); do
  # ---- Start-up: each case right after its yardstick.
  for c in version help usage; do
    run "trivial:$c" 0 "$trivial" --version
    case $c in
      version) run "start:$c" 0 "$serfold" --version ;;
      help) run "start:$c" 0 "$serfold" --help ;;
      usage) run "start:$c" 1 "$serfold" 640 480 ;;
    esac
  done
  run empty 0 "$serfold" 640 480 "$scratch/empty" sl
  # ---- The whole run against the fread loop.
  run "whole:B" 0 "$ceiling" "$whole/r.ser"
  for m in sl avr; do
    run "whole:$m" 0 "$serfold" --no-preview 640 480 "$whole" "$m"
  done
  # ---- The output stage of a run of one recording, against its serial floor.
  for s in "${stage_sizes[@]}"; do
    read -r w h <<<"$s"
    one="$data/${w}x${h}x1"
    "$stages" "$w" "$h" "$one" sl 2>/dev/null | awk -v l="stage:$w:$h" '{ print l, $4, 0 }' >>"$times"
    "$floor" "$w" "$h" "$one" sl 2>/dev/null | awk -v l="floor:$w:$h" '{ print l, $4, 0 }' >>"$times"
  done
done

printf '%-24s %10s %9s %12s %9s %7s %7s %s\n' case "serfold s" "peak MB" "yardstick s" "peak MB" \
  "x time" "x mem" "targets 2 and 1.5"
for c in version help usage; do
  awk -v c="$c" -v s="$(median "start:$c")" -v sm="$(median "start:$c" 3)" \
    -v y="$(median "trivial:$c")" -v ym="$(median "trivial:$c" 3)" 'BEGIN {
    rt = s / y; rm = sm / ym
    printf "%-24s %10.4f %9.1f %12.4f %9.1f %7.2f %7.2f %s\n", "serfold --" c, s, sm / 1024,
           y, ym / 1024, rt, rm, (rt <= 2 && rm <= 1.5) ? "met" : "NOT met" }'
done
e=$(median empty)
echo "empty run (an empty video written): $(awk -v e="$e" 'BEGIN { printf "%.4f", e }') s," \
  "peak $(awk -v m="$(median empty 3)" 'BEGIN { printf "%.1f", m / 1024 }') MB;" \
  "target 0.060 s: $(verdict "$e" 0.060)"
echo

b=$(median whole:B)
for m in sl avr; do
  target=0.5
  [ "$m" = avr ] && target=0.7
  s=$(median "whole:$m")
  r=$(awk -v s="$s" -v b="$b" 'BEGIN { printf "%.2f", s / b }')
  echo "whole run 640 x 480 x $frames, $m, every core: serfold $s s / B $b s = $r;" \
    "target $target: $(verdict "$r" "$target")"
done
echo

printf '%-16s %12s %12s %8s %8s\n' "output stage" "serfold s" "floor s" ratio target
for s in "${stage_sizes[@]}"; do
  read -r w h <<<"$s"
  target=0.25
  [ "$w" -le 640 ] && target=0.5
  awk -v c="${w}x${h}" -v s="$(median "stage:$w:$h")" -v f="$(median "floor:$w:$h")" \
    -v t="$target" 'BEGIN {
    r = s / f
    printf "%-16s %12.4f %12.4f %8.2f %8s %s\n", c, s, f, r, t, r <= t ? "met" : "NOT met" }'
done
echo "(per recording in a run of one, the default codec; the floor writes the video with"
echo " OpenCV's VideoWriter)"
